// crypto/digest: the runtime's digests and the one dispatcher that turns an
// algorithm name into a digest (the twelve names of hash_algos), HMAC and
// PBKDF2 over any of them, and the constant-time comparison of the PHP
// hashing functions. The PHP entry points of hashing live in src/stdlib_sec.
//
// Every digest has an incremental state (plain data: copying one forks it),
// so one-shot digests, HMAC and the hash contexts of scripts all run in
// constant memory over the same code. SHA-1 and SHA-256 use the processor's
// SHA instructions and CRC-32 its carry-less multiply when present (chosen at
// run time, crypto::use_sha_instructions / use_pclmul), the portable code
// otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "crypto/crypto.h"

namespace tavun::crypto {

// ---- SHA-224 / SHA-256 ----------------------------------------------------------

struct Sha256State {
    uint32_t h[8];
    uint8_t buffer[64] = {};
    uint64_t buffered = 0;  // below 64 between operations
    uint64_t total = 0;     // message bytes taken in
    bool is224 = false;
    explicit Sha256State(bool is224 = false);
};
// Compresses every 64-byte block of data (its length a multiple of 64) into
// the chaining value; buffer, buffered and total are not touched.
void sha256_compress(Sha256State& s, const uint8_t* data, size_t n);
void sha256_update(Sha256State& s, const uint8_t* data, size_t n);
// 32 bytes, 28 for SHA-224. The state is spent.
std::string sha256_finish(Sha256State& s);
std::string sha256(std::string_view data, bool is224);

void sha256_blocks_portable(uint32_t h[8], const uint8_t* data, size_t blocks);
void sha256_blocks_sha_ni(uint32_t h[8], const uint8_t* data, size_t blocks);

// ---- SHA-384 / SHA-512 ------------------------------------------------------------

struct Sha512State {
    uint64_t h[8];
    uint8_t buffer[128] = {};
    uint64_t buffered = 0;  // below 128 between operations
    uint64_t total = 0;     // message bytes (the bit length fits 128 bits)
    bool is384 = false;
    explicit Sha512State(bool is384 = false);
};
void sha512_update(Sha512State& s, const uint8_t* data, size_t n);
std::string sha512_finish(Sha512State& s);  // 64 bytes, 48 for SHA-384
std::string sha512(std::string_view data, bool is384);

// ---- CRC-32 (ISO 3309 / zlib) ---------------------------------------------------------

// Advances the register (start 0xFFFFFFFF, not complemented) over data.
uint32_t crc32_update(uint32_t reg, const uint8_t* data, size_t n);
uint32_t crc32_update_portable(uint32_t reg, const uint8_t* data, size_t n);  // slicing by eight
uint32_t crc32_update_pclmul(uint32_t reg, const uint8_t* data, size_t n);    // needs the instructions
uint32_t crc32_bytewise(uint32_t reg, const uint8_t* data, size_t n);         // the byte table alone
// The CRC-32 value of data (the complemented register).
uint32_t crc32(std::string_view data);

// ---- the dispatcher ---------------------------------------------------------------------

// The twelve names, in the order hash_algos lists them.
std::span<const std::string_view> algorithm_names();

enum class Algo : uint8_t { Md5, Sha1, Sha224, Sha256, Sha384, Sha512, Crc32b, Adler32, Fnv132, Fnv1a32, Fnv164, Fnv1a64 };

// The algorithm of an exact lower-case name; nothing for any other text.
std::optional<Algo> algo_of(std::string_view name);
size_t digest_length(Algo a);
size_t block_length(Algo a);  // HMAC block size: 128 for SHA-384/512, 64 otherwise

// An incremental digest under any of the twelve algorithms. Plain data.
class DigestState {
public:
    explicit DigestState(Algo a);
    Algo algo() const { return algo_; }
    void update(const uint8_t* data, size_t n);
    void update(std::string_view data) { update(reinterpret_cast<const uint8_t*>(data.data()), data.size()); }
    std::string finish();  // the raw digest; the state is spent

private:
    Algo algo_;
    union {
        crypto::Md5State md5;
        crypto::Sha1State sha1;
        Sha256State sha256;
        Sha512State sha512;
        uint32_t crc;
        struct {
            uint32_t s1, s2;
        } adler;
        uint32_t fnv32;
        uint64_t fnv64;
    };
};

// The raw digest of data under an exact lower-case name; nothing for a name
// that is not one of the twelve (no case folding, no aliases).
std::optional<std::string> digest(std::string_view name, std::string_view data);
std::string digest(Algo a, std::string_view data);

// Each pair of hex digits as one byte, high digit first; a trailing odd
// character is ignored.
std::string hex_to_bytes(std::string_view hex);

// ---- HMAC (RFC 2104) and PBKDF2 (RFC 8018) ---------------------------------------------

// An HMAC in progress: the inner digest keyed with key XOR 0x36, and the outer
// key block kept for the finish. Plain data, so it can be copied.
class HmacState {
public:
    HmacState(Algo a, std::string_view key);
    void update(std::string_view data) { inner_.update(data); }
    void update(const uint8_t* data, size_t n) { inner_.update(data, n); }
    std::string finish();

private:
    DigestState inner_;
    uint8_t outer_key_[128];
};

std::optional<std::string> hmac(std::string_view name, std::string_view key, std::string_view data);
std::string hmac(Algo a, std::string_view key, std::string_view data);
// The first `length` bytes of PBKDF2 with HMAC under `a` (iterations >= 1).
std::string pbkdf2(Algo a, std::string_view password, std::string_view salt, int64_t iterations, size_t length);

// ---- comparisons -------------------------------------------------------------------

// Equal length and equal bytes; the time depends only on the lengths.
bool constant_time_equals(std::string_view known, std::string_view user);

}  // namespace tavun::crypto
