// The 100 MB compression corpus the DEFLATE and gzip benchmarks share (text,
// runs, noise and long-distance repeats: roughly what web pages, archives and
// images hold), and zlib's compress2 at a level as the reference.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace bench_support {

inline const std::string& deflate_corpus() {
    static const std::string s = [] {
        std::string out;
        out.reserve(100u << 20);
        uint32_t x = 12345;
        const char* words[] = {"the ", "quick ", "brown ", "fox ", "jumps ", "over ", "lazy ", "dog ",
                               "<div class=\"", "\">", "</div>\n"};
        while (out.size() < (100u << 20)) {
            x = x * 1103515245u + 12345u;
            switch ((x >> 16) % 8) {
                case 0: case 1: case 2: case 3:
                    for (int i = 0; i < 12; ++i) out += words[(x >> (i + 3)) % 11];
                    break;
                case 4: out.append(1 + (x >> 20) % 200, static_cast<char>('a' + (x >> 8) % 26)); break;
                case 5:
                    for (int i = 0; i < 48; ++i) out.push_back(static_cast<char>((x = x * 1664525u + 1013904223u) >> 24));
                    break;
                default:
                    if (out.size() > 40000) out += out.substr(out.size() - 30000 + (x >> 20) % 1000, 64 + (x >> 8) % 500);
                    break;
            }
        }
        out.resize(100u << 20);
        return out;
    }();
    return s;
}

inline std::string zlib_compress(const std::string& in, int level) {
    uLongf n = compressBound(in.size());
    std::string out(n, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(in.data()), in.size(), level) !=
        Z_OK)
        std::abort();
    out.resize(n);
    return out;
}

}  // namespace bench_support
