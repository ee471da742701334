// DEFLATE against zlib: inflate of a 100 MB corpus against zlib's
// uncompress, and the compressor against zlib level 1 (sizes shown as
// counters). zlib is linked into this program only.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdlib>
#include <string>

#include "deflate/deflate.h"
#include "deflate_corpus.h"

namespace {

const std::string& corpus() { return bench_support::deflate_corpus(); }
std::string zlib_level(const std::string& in, int level) { return bench_support::zlib_compress(in, level); }

// One level 6 stream, made by zlib on the first call and kept for the whole run. Both inflate
// benchmarks read it, so they decode identical input.
const std::string& corpus_z6() {
    static const std::string z = zlib_level(corpus(), 6);
    return z;
}

void BM_InflateOurs(benchmark::State& st) {
    const std::string& z = corpus_z6();  // built before the timing starts
    for (auto _ : st) {
        auto r = tavun::deflate::zlib_decompress(z);
        // The error test comes before value(), which needs a result to be there. The check
        // compares the length, not the bytes.
        if (!r || r.value().size() != corpus().size()) std::abort();
        benchmark::DoNotOptimize(r.value().data());
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * corpus().size()));
}

void BM_InflateZlib(benchmark::State& st) {
    const std::string& z = corpus_z6();
    // Sized once ahead of the loop, so the allocation of the output is not part of zlib's time.
    std::string out(corpus().size(), '\0');
    for (auto _ : st) {
        // uncompress reads n as the room in the buffer and overwrites it with the length it wrote,
        // so it must be set again on each pass.
        uLongf n = out.size();
        if (uncompress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(z.data()), z.size()) != Z_OK ||
            n != corpus().size())
            std::abort();
        benchmark::DoNotOptimize(out.data());
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * corpus().size()));
}

const std::string& sample() {
    // The first 16 MiB (16777216 bytes) of the corpus, or all of it if it is shorter.
    static const std::string s = corpus().substr(0, 16u << 20);
    return s;
}

void BM_CompressOurs(benchmark::State& st) {
    // Called only to build the static string now. Otherwise the first timed pass would also pay
    // for making the corpus and copying the sample.
    sample();
    size_t size = 0;
    for (auto _ : st) {
        std::string z = tavun::deflate::zlib_compress(sample());
        size = z.size();
        benchmark::DoNotOptimize(z.data());
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * sample().size()));
    // Input size over compressed size, so higher means smaller output: 16 MiB packed into 4 MiB
    // shows 4. The input is the same on each pass, so the last size stands for all.
    st.counters["ratio"] = static_cast<double>(sample().size()) / static_cast<double>(size);
}

void BM_CompressZlibLevel1(benchmark::State& st) {
    sample();
    size_t size = 0;
    for (auto _ : st) {
        std::string z = zlib_level(sample(), 1);
        size = z.size();
        benchmark::DoNotOptimize(z.data());
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * sample().size()));
    st.counters["ratio"] = static_cast<double>(sample().size()) / static_cast<double>(size);
}

}  // namespace

BENCHMARK(BM_InflateOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InflateZlib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompressOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompressZlibLevel1)->Unit(benchmark::kMillisecond);
