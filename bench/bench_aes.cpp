// AES-256-GCM sealing and AES-128-CTR over 100 MB on the processor's AES
// and carry-less multiply instructions, the same over 1 MB in the portable
// constant-time form, and bcrypt at cost 10. bench/compare_aes.sh puts
// `openssl speed -evp` and php-cli's password_hash beside these figures.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "crypto/crypto.h"
#include "stdlib_sec/aes.h"
#include "stdlib_sec/bcrypt.h"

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

// Argument: 1 instructions allowed (100 MB), 0 portable form (1 MB).
std::string_view input(benchmark::State& state) {
    crypto::set_acceleration(state.range(0) != 0);
    return state.range(0) ? std::string_view(data()) : std::string_view(data()).substr(0, 1u << 20);
}

void BM_aes256_gcm_seal(benchmark::State& state) {
    const std::string_view d = input(state);
    const stdlib_sec::AesKey key(std::string(32, 'k'));
    const stdlib_sec::GcmInit init = stdlib_sec::gcm_init(key, "twelve bytes");
    // One output buffer for every iteration, as openssl speed keeps its own:
    // the figure is the cipher's, not the allocator's.
    std::string out(d.size(), '\0');
    for (auto _ : state) {
        const stdlib_sec::Block tag =
            stdlib_sec::gcm_encrypt_into(key, init, "", reinterpret_cast<const uint8_t*>(d.data()),
                                         reinterpret_cast<uint8_t*>(out.data()), d.size());
        benchmark::DoNotOptimize(tag);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
    crypto::set_acceleration(true);
}

void BM_aes128_ctr(benchmark::State& state) {
    const std::string_view d = input(state);
    const stdlib_sec::AesKey key(std::string(16, 'k'));
    std::string out(d.size(), '\0');
    for (auto _ : state) {
        stdlib_sec::Block counter{};
        stdlib_sec::aes_ctr_xor_into(key, counter, reinterpret_cast<const uint8_t*>(d.data()),
                                     reinterpret_cast<uint8_t*>(out.data()), d.size(), false);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
    crypto::set_acceleration(true);
}

void BM_bcrypt_cost10(benchmark::State& state) {
    std::array<uint8_t, 16> salt{};
    for (auto _ : state) {
        std::string h = stdlib_sec::bcrypt("correct horse battery staple", 10, salt, "2y");
        benchmark::DoNotOptimize(h);
    }
}

}  // namespace

BENCHMARK(BM_aes256_gcm_seal)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_aes128_ctr)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_bcrypt_cost10)->Unit(benchmark::kMillisecond);
