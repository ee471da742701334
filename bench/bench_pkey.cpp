// Public-key operations: RSA-2048 signing and verification through
// openssl_sign / openssl_verify's C++ bodies (key parsing included, as every
// call does it), P-256 ECDSA sign_hash / verify_hash, Ed25519 sign / verify.
// The RSA key is made by the openssl command when the program starts.
// bench/compare_pkey.sh runs this beside `openssl speed`.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ed25519/ed25519.h"
#include "p256/p256.h"
#include "crypto/digest.h"
#include "stdlib_sec/rsa.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"

using namespace tavun;
namespace sec = tavun::stdlib_sec;

namespace {

// Times public-key signing and verification, with keys, hashes and the signatures to be verified
// made before each timed loop. The RSA keys are text printed by an external command: this helper
// collects a command's standard output, and each key is kept in a function-local static, so one
// pair serves every RSA benchmark. The P-256 and Ed25519 benchmarks make their own keys on each
// call. A command that cannot start gives an empty string, and its exit status is not looked at,
// so a failure shows only in the text returned.
std::string command_output(const char* cmd) {
    std::string out;
    if (FILE* p = popen(cmd, "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

// The key is generated on the first call and reused afterwards, which keeps the slow generation to
// one run per process.
const std::string& rsa_private() {
    static const std::string k = command_output("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 2>/dev/null");
    return k;
}
const std::string& rsa_public() {
    // Derived from the text rsa_private() returns, so the two always belong together; PEM holds no
    // single quote, so the shell passes its lines through echo unchanged.
    static const std::string k = [] {
        const std::string cmd = "echo '" + rsa_private() + "' | openssl pkey -pubout 2>/dev/null";
        return command_output(cmd.c_str());
    }();
    return k;
}

// RSA and Ed25519 take these 40 bytes as they are; the P-256 benchmarks take their SHA-256 digest,
// made before timing.
const std::string MESSAGE = "a message of some forty bytes, signed...";

void BM_rsa2048_sign(benchmark::State& state) {
    const Pval key = value::from_str(rsa_private()), data = value::from_str(MESSAGE), algo = value::integer(7);
    for (auto _ : state) {
        const Pval r = sec::openssl_sign(data, key, algo);
        // The result is an array: element 1 tells whether signing worked and element 0, which
        // BM_rsa2048_verify reads, is the signature.
        if (!value::is_truthy(tavun_array_get_quiet(r, value::integer(1)))) state.SkipWithError("sign failed");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_rsa2048_sign)->Unit(benchmark::kMicrosecond);

void BM_rsa2048_verify(benchmark::State& state) {
    const Pval data = value::from_str(MESSAGE), algo = value::integer(7);
    const Pval sig = tavun_array_get_quiet(sec::openssl_sign(data, value::from_str(rsa_private()), algo), value::integer(0));
    const Pval key = value::from_str(rsa_public());
    for (auto _ : state) {
        // Only 1 counts as a match, so any other result is reported as an error.
        if (value::to_int(sec::openssl_verify(data, sig, key, algo)) != 1) state.SkipWithError("verify failed");
    }
}
BENCHMARK(BM_rsa2048_verify)->Unit(benchmark::kMicrosecond);

void BM_p256_sign(benchmark::State& state) {
    const std::string d = p256::generate_key(), h = *crypto::digest("sha256", MESSAGE);
    for (auto _ : state) {
        std::optional<std::string> rs = p256::sign_hash(d, h);
        if (!rs) state.SkipWithError("sign failed");
        benchmark::DoNotOptimize(rs);
    }
}
BENCHMARK(BM_p256_sign)->Unit(benchmark::kMicrosecond);

void BM_p256_verify(benchmark::State& state) {
    const std::string d = p256::generate_key(), h = *crypto::digest("sha256", MESSAGE);
    const std::string q = *p256::public_key(d), rs = *p256::sign_hash(d, h);
    for (auto _ : state) {
        // The public key and the signature are each two 32-byte numbers joined together: q splits
        // into x and y, rs into r and s. The splitting is timed too.
        if (!p256::verify_hash(q.substr(0, 32), q.substr(32), h, rs.substr(0, 32), rs.substr(32))) state.SkipWithError("verify failed");
    }
}
BENCHMARK(BM_p256_verify)->Unit(benchmark::kMicrosecond);

void BM_ed25519_sign(benchmark::State& state) {
    // A fixed seed gives the same key pair on every run, and Ed25519 signatures are deterministic,
    // so each iteration signs identically.
    const ed25519::Keypair kp = ed25519::keypair_from_seed(std::string(32, '\x42'));
    for (auto _ : state) {
        std::string sig = ed25519::sign(kp.secret_key, MESSAGE);
        // An Ed25519 signature is always 64 bytes; this checks the length alone.
        if (sig.size() != 64) state.SkipWithError("sign failed");
        benchmark::DoNotOptimize(sig);
    }
}
BENCHMARK(BM_ed25519_sign)->Unit(benchmark::kMicrosecond);

void BM_ed25519_verify(benchmark::State& state) {
    const ed25519::Keypair kp = ed25519::keypair_from_seed(std::string(32, '\x42'));
    const std::string sig = ed25519::sign(kp.secret_key, MESSAGE);
    for (auto _ : state) {
        if (!ed25519::verify(kp.public_key, MESSAGE, sig)) state.SkipWithError("verify failed");
    }
}
BENCHMARK(BM_ed25519_verify)->Unit(benchmark::kMicrosecond);

}  // namespace
