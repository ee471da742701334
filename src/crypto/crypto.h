// crypto: the small codecs and one-shot digests the rest of the runtime calls
// most often - Base64 (an encoder, a strict and a lenient decoder), hex text,
// and MD5, SHA-1 and SHA-256 as lower-case hex (SHA-1 also as raw bytes) -
// together with the incremental MD5 and SHA-1 states behind them and the
// processor-feature switch the digest code uses to pick its accelerated
// paths. Everything here is a pure function of its arguments; the only
// process-wide state is the feature probe (made once) and the test switch
// that turns the accelerated paths off. Every other digest (SHA-224 to
// SHA-512, CRC-32, Adler-32, FNV), the dispatcher by algorithm name, HMAC and
// PBKDF2 are in digest.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavun::crypto {

// ---- processor features ------------------------------------------------------

// What the processor offers, probed once per process with cpuid.
struct CpuFeatures {
    bool sha = false;     // SHA-1 / SHA-256 instructions (SHA-NI), with SSE4.1 and SSSE3
    bool pclmul = false;  // carry-less multiply, with SSE4.1
};
const CpuFeatures& cpu_features();

// The accelerated paths run only when the processor has the instructions and
// they are allowed; tests turn them off to exercise the portable code. The
// switch is process-wide and atomic; it never changes a result.
void set_acceleration(bool allowed);
bool acceleration_allowed();
inline bool use_sha_instructions() { return acceleration_allowed() && cpu_features().sha; }
inline bool use_pclmul() { return acceleration_allowed() && cpu_features().pclmul; }

// ---- MD5 and SHA-1 --------------------------------------------------------------

// Incremental MD5 (RFC 1321). Plain data: copying a state forks the digest.
struct Md5State {
    uint32_t h[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
    uint8_t buffer[64] = {};
    uint64_t buffered = 0;  // bytes waiting in buffer, below 64 between calls
    uint64_t total = 0;     // message bytes taken in
};
void md5_update(Md5State& s, const uint8_t* data, size_t n);
void md5_finish(Md5State& s, uint8_t out[16]);

// Incremental SHA-1 (FIPS 180-4).
struct Sha1State {
    uint32_t h[5] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u, 0xc3d2e1f0u};
    uint8_t buffer[64] = {};
    uint64_t buffered = 0;
    uint64_t total = 0;
};
void sha1_update(Sha1State& s, const uint8_t* data, size_t n);
void sha1_finish(Sha1State& s, uint8_t out[20]);
// The compression function over whole 64-byte blocks: the portable form, the
// SHA-NI form (only on a processor that has it) and the one chosen at run time.
void sha1_blocks_portable(uint32_t h[5], const uint8_t* data, size_t blocks);
void sha1_blocks_sha_ni(uint32_t h[5], const uint8_t* data, size_t blocks);
void sha1_blocks(uint32_t h[5], const uint8_t* data, size_t blocks);

// ---- hex digests ----------------------------------------------------------------

std::string md5_hex(std::string_view data);     // 32 lower-case hex digits
std::string sha1_hex(std::string_view data);    // 40
std::string sha256_hex(std::string_view data);  // 64
std::string sha1_bytes(std::string_view data);  // 20 raw bytes

// Lower-case hex text of bytes, two digits per byte.
std::string hex_encode(std::string_view bytes);

// ---- Base64 (RFC 4648 standard alphabet) ------------------------------------------

std::string base64_encode_str(std::string_view bytes);
// Strict: ASCII white space (space, tab, LF, FF, CR) is ignored anywhere; the
// rest must be whole groups of four; absent for anything else.
std::optional<std::string> base64_decode_bytes(std::string_view text);
// Lenient: alphabet characters contribute, the first "=" ends the input,
// everything else is skipped; never fails.
std::string base64_decode_lenient(std::string_view text);

}  // namespace tavun::crypto
