// The digest dispatcher: the twelve names, the incremental state over any of
// them, Adler-32 and FNV, and hex_to_bytes.
#include <array>
#include <cstring>
#include <new>

#include "crypto/digest.h"

namespace tavun::crypto {

namespace {

// Runs every digest through one tagged state with the same sequence: construct, update, finish.
// The order of the names here must match LENGTHS and the enumerators of Algo, because algo_of
// casts the index it finds and digest_length indexes with the cast back. The tag set by the
// DigestState constructor picks the union member that update and finish use. HMAC nests two such
// states, and PBKDF2 copies a keyed HMAC state. Since finish spends a state, a caller that wants
// an intermediate result copies it first.
constexpr std::array<std::string_view, 12> NAMES = {"md5",    "sha1",    "sha224",  "sha256",
                                                     "sha384", "sha512",  "crc32b",  "adler32",
                                                     "fnv132", "fnv1a32", "fnv164",  "fnv1a64"};
constexpr size_t LENGTHS[12] = {16, 20, 28, 32, 48, 64, 4, 4, 4, 4, 8, 8};

constexpr uint32_t ADLER_MOD = 65521;
// With s1 and s2 both at 65520 and then 5552 bytes of 255, s2 grows to 255 * 5552 * 5553 / 2 +
// 5553 * 65520 = 4294690200, just under 2^32 = 4294967296. One more byte could wrap, and the later
// modulo would give a wrong sum.
constexpr size_t ADLER_CHUNK = 5552;  // the most bytes before s2 could pass 2^32
constexpr uint32_t FNV32_BASIS = 0x811C9DC5u, FNV32_PRIME = 16777619u;
constexpr uint64_t FNV64_BASIS = 0xCBF29CE484222325ull, FNV64_PRIME = 0x100000001B3ull;

// Writes the low `bytes` bytes of v, most significant first, and drops the rest. For v =
// 0x00620062 and bytes = 4 the shifts are 24, 16, 8 and 0, giving 00 62 00 62.
std::string big_endian(uint64_t v, int bytes) {
    std::string out(static_cast<size_t>(bytes), '\0');
    for (int i = 0; i < bytes; ++i) out[i] = static_cast<char>(v >> (8 * (bytes - 1 - i)));
    return out;
}

}  // namespace

std::span<const std::string_view> algorithm_names() { return NAMES; }

std::optional<Algo> algo_of(std::string_view name) {
    for (size_t i = 0; i < NAMES.size(); ++i)
        if (NAMES[i] == name) return static_cast<Algo>(i);
    return std::nullopt;
}

size_t digest_length(Algo a) { return LENGTHS[static_cast<size_t>(a)]; }
size_t block_length(Algo a) { return a == Algo::Sha384 || a == Algo::Sha512 ? 128 : 64; }

// One union member comes to life here, and algo_ records which. The truncated SHA variants share a
// member with their longer sibling and differ in the flag passed.
DigestState::DigestState(Algo a) : algo_(a) {
    switch (a) {
        case Algo::Md5: new (&md5) crypto::Md5State(); break;
        case Algo::Sha1: new (&sha1) crypto::Sha1State(); break;
        case Algo::Sha224: new (&sha256) Sha256State(true); break;
        case Algo::Sha256: new (&sha256) Sha256State(false); break;
        case Algo::Sha384: new (&sha512) Sha512State(true); break;
        case Algo::Sha512: new (&sha512) Sha512State(false); break;
        // finish complements this register, so empty input gives ~0xFFFFFFFF = 0.
        case Algo::Crc32b: crc = 0xFFFFFFFFu; break;
        case Algo::Adler32: adler = {1, 0}; break;
        case Algo::Fnv132:
        case Algo::Fnv1a32: fnv32 = FNV32_BASIS; break;
        case Algo::Fnv164:
        case Algo::Fnv1a64: fnv64 = FNV64_BASIS; break;
    }
}

void DigestState::update(const uint8_t* p, size_t n) {
    switch (algo_) {
        case Algo::Md5: crypto::md5_update(md5, p, n); break;
        case Algo::Sha1: crypto::sha1_update(sha1, p, n); break;
        case Algo::Sha224:
        case Algo::Sha256: sha256_update(sha256, p, n); break;
        case Algo::Sha384:
        case Algo::Sha512: sha512_update(sha512, p, n); break;
        case Algo::Crc32b: crc = crc32_update(crc, p, n); break;
        case Algo::Adler32: {
            uint32_t s1 = adler.s1, s2 = adler.s2;
            // Both sums are below ADLER_MOD again before the next chunk starts, which the chunk
            // limit relies on. For the single byte 0x61, s1 = 1 + 97 = 98 and s2 = 0 + 98 = 98.
            while (n > 0) {
                const size_t chunk = n < ADLER_CHUNK ? n : ADLER_CHUNK;
                for (size_t i = 0; i < chunk; ++i) {
                    s1 += p[i];
                    s2 += s1;
                }
                s1 %= ADLER_MOD;
                s2 %= ADLER_MOD;
                p += chunk;
                n -= chunk;
            }
            adler = {s1, s2};
            break;
        }
        case Algo::Fnv132:
            // This variant multiplies before the XOR, the 1a form after it. From the basis, the
            // byte 0x61 gives 0x050C5D7E here and 0xE40C292C there; the unsigned wrap-around is
            // part of the algorithm.
            for (size_t i = 0; i < n; ++i) fnv32 = (fnv32 * FNV32_PRIME) ^ p[i];
            break;
        case Algo::Fnv1a32:
            for (size_t i = 0; i < n; ++i) fnv32 = (fnv32 ^ p[i]) * FNV32_PRIME;
            break;
        case Algo::Fnv164:
            for (size_t i = 0; i < n; ++i) fnv64 = (fnv64 * FNV64_PRIME) ^ p[i];
            break;
        case Algo::Fnv1a64:
            for (size_t i = 0; i < n; ++i) fnv64 = (fnv64 ^ p[i]) * FNV64_PRIME;
            break;
    }
}

std::string DigestState::finish() {
    switch (algo_) {
        case Algo::Md5: {
            uint8_t out[16];
            crypto::md5_finish(md5, out);
            return std::string(reinterpret_cast<const char*>(out), 16);
        }
        case Algo::Sha1: {
            uint8_t out[20];
            crypto::sha1_finish(sha1, out);
            return std::string(reinterpret_cast<const char*>(out), 20);
        }
        case Algo::Sha224:
        case Algo::Sha256: return sha256_finish(sha256);
        case Algo::Sha384:
        case Algo::Sha512: return sha512_finish(sha512);
        case Algo::Crc32b: return big_endian(~crc, 4);
        case Algo::Adler32: return big_endian((uint64_t(adler.s2) << 16) | adler.s1, 4);
        case Algo::Fnv132:
        case Algo::Fnv1a32: return big_endian(fnv32, 4);
        case Algo::Fnv164:
        case Algo::Fnv1a64: return big_endian(fnv64, 8);
    }
    return {};
}

std::string digest(Algo a, std::string_view data) {
    DigestState s(a);
    s.update(data);
    return s.finish();
}

std::optional<std::string> digest(std::string_view name, std::string_view data) {
    std::optional<Algo> a = algo_of(name);
    if (!a) return std::nullopt;
    return digest(*a, data);
}

std::string hex_to_bytes(std::string_view hex) {
    auto nibble = [](char c) -> uint8_t {
        if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
        return 0;
    };
    std::string out(hex.size() / 2, '\0');
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char>((nibble(hex[2 * i]) << 4) | nibble(hex[2 * i + 1]));
    return out;
}

// ---- HMAC and PBKDF2 -----------------------------------------------------------

HmacState::HmacState(Algo a, std::string_view key) : inner_(a) {
    const size_t b = block_length(a);
    // Zero-filled because HMAC pads a short key with zeros. 128 bytes hold the largest block; only
    // the first b are used.
    uint8_t k[128] = {};
    // A key of exactly b bytes is used as it is. Under SHA-256 a 65-byte key becomes its 32-byte
    // digest followed by 32 zeros.
    if (key.size() > b) {
        const std::string d = digest(a, key);
        std::memcpy(k, d.data(), d.size());
    } else {
        std::memcpy(k, key.data(), key.size());
    }
    uint8_t ipad[128];
    for (size_t i = 0; i < b; ++i) {
        ipad[i] = k[i] ^ 0x36;
        outer_key_[i] = k[i] ^ 0x5C;
    }
    inner_.update(ipad, b);
}

std::string HmacState::finish() {
    const std::string inner = inner_.finish();
    DigestState outer(inner_.algo());
    // Only the first block_length bytes of outer_key_ were filled by the constructor, so the same
    // length must be used here.
    outer.update(outer_key_, block_length(inner_.algo()));
    outer.update(inner);
    return outer.finish();
}

std::string hmac(Algo a, std::string_view key, std::string_view data) {
    HmacState s(a, key);
    s.update(data);
    return s.finish();
}

std::optional<std::string> hmac(std::string_view name, std::string_view key, std::string_view data) {
    std::optional<Algo> a = algo_of(name);
    if (!a) return std::nullopt;
    return hmac(*a, key, data);
}

std::string pbkdf2(Algo a, std::string_view password, std::string_view salt, int64_t iterations, size_t length) {
    // The keyed state is made once and copied for every HMAC: the same
    // result as rebuilding it, at half the compressions for short inputs.
    const HmacState keyed(a, password);
    std::string out;
    out.reserve(length + digest_length(a));
    // Blocks count from 1, as the standard requires. For SHA-256 and length 40, two blocks give 64
    // bytes and the resize cuts them to 40; length 0 never enters the loop.
    for (uint32_t block = 1; out.size() < length; ++block) {
        HmacState first = keyed;
        first.update(salt);
        const uint8_t counter[4] = {static_cast<uint8_t>(block >> 24), static_cast<uint8_t>(block >> 16),
                                    static_cast<uint8_t>(block >> 8), static_cast<uint8_t>(block)};
        first.update(counter, 4);
        std::string u = first.finish();
        // t already holds the first HMAC, so the chain starts at j = 2 and iterations = 1 skips
        // it. Each round runs the HMAC over the previous u and XORs the result into t.
        std::string t = u;
        for (int64_t j = 2; j <= iterations; ++j) {
            HmacState next = keyed;
            next.update(u);
            u = next.finish();
            for (size_t i = 0; i < t.size(); ++i) t[i] ^= u[i];
        }
        out += t;
    }
    out.resize(length);
    return out;
}

bool constant_time_equals(std::string_view known, std::string_view user) {
    if (known.size() != user.size()) return false;
    // Every byte pair is read; no branch depends on the contents.
    volatile uint8_t acc = 0;
    // XOR leaves zero for equal bytes and OR keeps any bit once set, so diff ends at zero only
    // when every pair matched. Two empty views compare equal.
    uint8_t diff = 0;
    for (size_t i = 0; i < known.size(); ++i)
        diff |= static_cast<uint8_t>(known[i]) ^ static_cast<uint8_t>(user[i]);
    acc = diff;
    return acc == 0;
}

}  // namespace tavun::crypto
