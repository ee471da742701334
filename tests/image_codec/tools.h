// External oracles of the image codec tests: Python 3 (zlib, struct),
// ImageMagick, dwebp and netpbm, run as child processes over temporary
// files. A missing tool makes its test skip (under CI: fail).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace image_test {

inline bool have(const char* command) {
    std::string probe = std::string("command -v ") + command + " >/dev/null 2>&1";
    return std::system(probe.c_str()) == 0;
}

inline bool ci() {
    const char* v = std::getenv("CI");
    return v && *v && std::strcmp(v, "0") != 0;
}

#define IMAGE_REQUIRE_TOOL(cmd)                                                   \
    do {                                                                          \
        if (!::image_test::have(cmd)) {                                           \
            if (::image_test::ci()) FAIL() << cmd " missing (scripts/setup.sh)";   \
            GTEST_SKIP() << cmd " not installed";                                 \
        }                                                                         \
    } while (0)

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/tavun_image_XXXXXX";
        const char* d = mkdtemp(tmpl);
        path_ = d ? d : "/tmp";
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

inline void write_file(const std::string& path, std::string_view bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Runs `command` through the shell; its standard output, or nothing when it
// exits with a failure.
inline std::optional<std::string> run(const std::string& command) {
    FILE* p = popen(command.c_str(), "r");
    if (!p) return std::nullopt;
    std::string out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = pclose(p);
    if (st != 0) return std::nullopt;
    return out;
}

// Runs a Python 3 program (written to a file in `dir`) and returns its
// standard output.
inline std::optional<std::string> python(const TempDir& dir, const std::string& program,
                                         const std::string& args = "") {
    std::string script = dir.file("prog.py");
    write_file(script, program);
    return run("python3 '" + script + "' " + args);
}

// Splits records written as a 4-byte big-endian length and the bytes.
inline std::vector<std::string> records(std::string_view all) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos + 4 <= all.size()) {
        auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(all[pos + i])); };
        uint32_t n = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
        pos += 4;
        out.emplace_back(all.substr(pos, n));
        pos += n;
    }
    return out;
}

inline std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

// A corpus with literal text, long repeats, short-distance runs and noise.
inline std::string mixed_corpus(size_t size) {
    std::string s;
    uint32_t x = 12345;
    while (s.size() < size) {
        x = x * 1103515245u + 12345u;
        switch ((x >> 16) % 4) {
            case 0: s += "the quick brown fox jumps over the lazy dog "; break;
            case 1: s.append(1 + (x >> 20) % 300, static_cast<char>('a' + (x >> 8) % 26)); break;
            case 2:
                for (int i = 0; i < 64; ++i) {
                    x = x * 1103515245u + 12345u;
                    s.push_back(static_cast<char>(x >> 24));
                }
                break;
            default:
                if (s.size() > 40000) s += s.substr(s.size() - 32768 + (x >> 20) % 1000, 100 + (x >> 8) % 400);
                break;
        }
    }
    s.resize(size);
    return s;
}

}  // namespace image_test
