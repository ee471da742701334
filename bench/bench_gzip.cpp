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
#include "deflate_corpus.h"

using namespace tavun;

namespace {

const std::string& corpus() { return bench_support::deflate_corpus(); }
std::string zlib6(const std::string& in) { return bench_support::zlib_compress(in, 6); }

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
