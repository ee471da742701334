// gzcompress and gzuncompress of a 100 MB corpus at level 6 against zlib's
// compress2 and uncompress at level 6: time, and the compressed size as the
// counter "ratio" (input bytes / output bytes). The built-ins run through
// their exported entries, in a request scope per iteration so the 100 MB
// results are freed. zlib is linked into this program only.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdlib>
#include <string>

#include "arena/arena.h"
#include "tavun.h"
#include "value/pval.h"

using namespace tavun;

namespace {

// Text, runs, noise and long repeats, as archives hold.
const std::string& corpus() {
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

std::string zlib6(const std::string& in) {
    uLongf n = compressBound(in.size());
    std::string out(n, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(in.data()), in.size(), 6) !=
        Z_OK)
        std::abort();
    out.resize(n);
    return out;
}

void BM_GzcompressOurs(benchmark::State& state) {
    const std::string& in = corpus();
    size_t out_size = 0;
    for (auto _ : state) {
        arena::begin_request_scope();
        Pval r = tavun_fn_gzcompress(value::from_str(in), value::integer(6), value::absent());
        if (type_code(r) != TAVUN_T_STRING) state.SkipWithError("gzcompress failed");
        else out_size = value::string_bytes(r).size();
        arena::end_request_scope();
    }
    state.counters["ratio"] = static_cast<double>(in.size()) / static_cast<double>(out_size ? out_size : 1);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_GzcompressZlib(benchmark::State& state) {
    const std::string& in = corpus();
    size_t out_size = 0;
    for (auto _ : state) {
        std::string z = zlib6(in);
        out_size = z.size();
        benchmark::DoNotOptimize(z);
    }
    state.counters["ratio"] = static_cast<double>(in.size()) / static_cast<double>(out_size);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_GzuncompressOurs(benchmark::State& state) {
    const std::string& in = corpus();
    static const std::string z = zlib6(in);
    for (auto _ : state) {
        arena::begin_request_scope();
        Pval r = tavun_fn_gzuncompress(value::from_str(z), value::absent());
        if (type_code(r) != TAVUN_T_STRING || value::string_bytes(r).size() != in.size())
            state.SkipWithError("gzuncompress failed");
        arena::end_request_scope();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_GzuncompressZlib(benchmark::State& state) {
    const std::string& in = corpus();
    static const std::string z = zlib6(in);
    for (auto _ : state) {
        // uncompress needs the size in advance; gzuncompress finds it.
        std::string out(in.size(), '\0');
        uLongf n = out.size();
        if (uncompress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(z.data()), z.size()) !=
            Z_OK)
            state.SkipWithError("uncompress failed");
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

}  // namespace

BENCHMARK(BM_GzcompressOurs)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GzcompressZlib)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GzuncompressOurs)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_GzuncompressZlib)->Unit(benchmark::kMillisecond)->Iterations(5);
