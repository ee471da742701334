// Digest throughput over 100 MB: MD5, SHA-1, SHA-256, SHA-512 and CRC-32,
// each with the accelerated paths allowed and with the portable code alone.
// bench/compare_crypto.sh puts OpenSSL (through Python's hashlib) and zlib
// beside these figures.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "crypto/crypto.h"
#include "crypto/digest.h"

using namespace tavun;

namespace {

const std::string& data() {
    static const std::string d = [] {
        std::string s(100u << 20, '\0');
        std::mt19937_64 gen(1);
        for (size_t i = 0; i + 8 <= s.size(); i += 8) {
            const uint64_t v = gen();
            s.replace(i, 8, reinterpret_cast<const char*>(&v), 8);
        }
        return s;
    }();
    return d;
}

void run(benchmark::State& state, crypto::Algo a) {
    crypto::set_acceleration(state.range(0) != 0);
    const std::string& d = data();
    for (auto _ : state) {
        std::string out = crypto::digest(a, d);
        if (out.size() != crypto::digest_length(a)) state.SkipWithError("wrong digest length");
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
    crypto::set_acceleration(true);
}

void BM_md5(benchmark::State& s) { run(s, crypto::Algo::Md5); }
void BM_sha1(benchmark::State& s) { run(s, crypto::Algo::Sha1); }
void BM_sha256(benchmark::State& s) { run(s, crypto::Algo::Sha256); }
void BM_sha512(benchmark::State& s) { run(s, crypto::Algo::Sha512); }
void BM_crc32(benchmark::State& s) { run(s, crypto::Algo::Crc32b); }

}  // namespace

// Argument 1: accelerated paths allowed; 0: portable code.
BENCHMARK(BM_md5)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sha1)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sha256)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sha512)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_crc32)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
