// AES (FIPS 197), counter mode and GCM (SP 800-38D): the key schedule, the
// dispatch between the two forms, and the portable constant-time form.
//
// The portable form keeps no S-box table: SubBytes computes the inverse in
// GF(2^8) as x^254 on eight bytes per 64-bit word (shift-and-mask
// multiplication), followed by the affine map, so no memory access depends
// on key or data. MixColumns works on whole 32-bit columns with xtime. GHASH
// multiplies bit by bit with masks instead of branches.
#include "stdlib_sec/aes.h"

#include <cstring>
#include <stdexcept>

#include "crypto/crypto.h"
#include "stdlib_sec/aes_internal.h"

namespace tavun::stdlib_sec {

namespace {

constexpr uint64_t LOW_BITS = 0x0101010101010101ull;

// ---- GF(2^8) on eight bytes at once ---------------------------------------------

inline uint64_t xtime8(uint64_t a) { return ((a & 0x7f7f7f7f7f7f7f7full) << 1) ^ (((a >> 7) & LOW_BITS) * 0x1b); }

// Multiplies byte by byte, lowest bit of b first. Each selected bit is 0 or 1 in its own byte, so
// times 0xff it becomes a full-byte mask and no carry crosses into the next byte.
inline uint64_t gf_mul8(uint64_t a, uint64_t b) {
    uint64_t r = 0;
    for (int i = 0; i < 8; ++i) {
        r ^= a & (((b >> i) & LOW_BITS) * 0xff);
        a = xtime8(a);
    }
    return r;
}

inline uint64_t gf_square8(uint64_t a) { return gf_mul8(a, a); }

// x^254, the inverse of every non-zero byte and 0 for 0.
inline uint64_t gf_inv8(uint64_t x) {
    const uint64_t x2 = gf_square8(x);
    const uint64_t x3 = gf_mul8(x2, x);
    const uint64_t x6 = gf_square8(x3);
    const uint64_t x12 = gf_square8(x6);
    const uint64_t x15 = gf_mul8(x12, x3);
    const uint64_t x30 = gf_square8(x15);
    const uint64_t x60 = gf_square8(x30);
    const uint64_t x120 = gf_square8(x60);
    const uint64_t x240 = gf_square8(x120);
    // Exponents add up when powers are multiplied: 240 + 12 = 252, and 252 + 2 = 254. The chain is
    // the same for every input, so its running time tells nothing about x.
    const uint64_t x252 = gf_mul8(x240, x12);
    return gf_mul8(x252, x2);
}

// Left rotation of every byte by k (1 .. 7).
inline uint64_t rotl8(uint64_t x, int k) {
    // The masks drop the bits that a 64-bit shift moves in from the neighbouring byte. For k = 1,
    // `hi` keeps 0xfe and `lo` keeps 0x01 of each byte.
    const uint64_t hi = ((0xffu << k) & 0xffu) * LOW_BITS;
    const uint64_t lo = (0xffu >> (8 - k)) * LOW_BITS;
    return ((x << k) & hi) | ((x >> (8 - k)) & lo);
}

inline uint64_t sub_bytes8(uint64_t x) {
    const uint64_t b = gf_inv8(x);
    // The affine map is the byte XORed with four of its own rotations and 0x63. A zero byte has
    // inverse 0 here and so becomes 0x63.
    return b ^ rotl8(b, 1) ^ rotl8(b, 2) ^ rotl8(b, 3) ^ rotl8(b, 4) ^ (0x63 * LOW_BITS);
}

inline uint64_t inv_sub_bytes8(uint64_t s) {
    // Undoes the affine map first, then inverts. For 0x63 the rotations are 0xc6, 0x1b and 0xd8,
    // which XOR to 0x05; the constant cancels that to 0, and the inverse of 0 is 0.
    return gf_inv8(rotl8(s, 1) ^ rotl8(s, 3) ^ rotl8(s, 6) ^ (0x05 * LOW_BITS));
}

// ---- the portable block operations --------------------------------------------------

void sub_bytes(uint8_t s[16]) {
    uint64_t w[2];
    // Both words get the same treatment in every byte, so the host's byte order does not affect
    // the result.
    std::memcpy(w, s, 16);
    w[0] = sub_bytes8(w[0]);
    w[1] = sub_bytes8(w[1]);
    std::memcpy(s, w, 16);
}

void inv_sub_bytes(uint8_t s[16]) {
    uint64_t w[2];
    std::memcpy(w, s, 16);
    w[0] = inv_sub_bytes8(w[0]);
    w[1] = inv_sub_bytes8(w[1]);
    std::memcpy(s, w, 16);
}

// State byte r + 4c is row r, column c.
void shift_rows(uint8_t s[16]) {
    // A separate copy is needed because source bytes are read after their places would have been
    // overwritten. Row r moves left by r columns: t[1] comes from s[5].
    uint8_t t[16];
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) t[r + 4 * c] = s[r + 4 * ((c + r) & 3)];
    std::memcpy(s, t, 16);
}

void inv_shift_rows(uint8_t s[16]) {
    uint8_t t[16];
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) t[r + 4 * ((c + r) & 3)] = s[r + 4 * c];
    std::memcpy(s, t, 16);
}

inline uint32_t rotr32(uint32_t w, int k) { return (w >> k) | (w << (32 - k)); }
inline uint32_t xtime4(uint32_t a) { return ((a & 0x7f7f7f7fu) << 1) ^ (((a >> 7) & 0x01010101u) * 0x1b); }

// Column as a little-endian word: byte i is row i. Byte i of rotr32(w, 8)
// is row i + 1.
inline uint32_t mix_column(uint32_t w) {
    const uint32_t r1 = rotr32(w, 8);
    // Row i becomes 2(a_i ^ a_{i+1}) ^ a_{i+1} ^ a_{i+2} ^ a_{i+3}, which is the 2, 3, 1, 1 matrix
    // row with a single doubling.
    return xtime4(w ^ r1) ^ r1 ^ rotr32(w, 16) ^ rotr32(w, 24);
}

void mix_columns(uint8_t s[16]) {
    uint32_t w[4];
    std::memcpy(w, s, 16);
    for (uint32_t& c : w) c = mix_column(c);
    std::memcpy(s, w, 16);
}

// InvMixColumns = MixColumns after adding 4·(a_i XOR a_{i+2}) to every row.
void inv_mix_columns(uint8_t s[16]) {
    uint32_t w[4];
    std::memcpy(w, s, 16);
    for (uint32_t& c : w) {
        // This turns a_i into 5a_i ^ 4a_{i+2}. Passing that through the 2, 3, 1, 1 row yields the
        // inverse coefficients 14, 11, 13 and 9; the first, for instance, is 10 ^ 4 = 14.
        c ^= xtime4(xtime4(c ^ rotr32(c, 16)));
        c = mix_column(c);
    }
    std::memcpy(s, w, 16);
}

inline void add_round_key(uint8_t s[16], const uint8_t k[16]) {
    for (int i = 0; i < 16; ++i) s[i] ^= k[i];
}

void portable_encrypt(const uint8_t rk[15][16], int nr, uint8_t s[16]) {
    add_round_key(s, rk[0]);
    for (int round = 1; round <= nr; ++round) {
        sub_bytes(s);
        shift_rows(s);
        // The last round has no MixColumns, and portable_decrypt relies on that by skipping the
        // inverse step at round 0.
        if (round != nr) mix_columns(s);
        add_round_key(s, rk[round]);
    }
}

void portable_decrypt(const uint8_t rk[15][16], int nr, uint8_t s[16]) {
    add_round_key(s, rk[nr]);
    for (int round = nr - 1; round >= 0; --round) {
        inv_shift_rows(s);
        inv_sub_bytes(s);
        // The round key goes in before inv_mix_columns, which lets decryption use the encryption
        // keys unchanged in reverse order. Swapping the two steps would require keys transformed
        // by InvMixColumns.
        add_round_key(s, rk[round]);
        if (round != 0) inv_mix_columns(s);
    }
}

// ---- counters ----------------------------------------------------------------------

void increment(Block& c, bool only32) {
    // Constant time in the counter's value: every byte of the range is
    // touched and the carry is a mask.
    unsigned carry = 1;
    // With `only32`, bytes 12 to 15 wrap from ff ff ff ff to zero and the carry is dropped,
    // leaving the first twelve bytes as they were.
    const int stop = only32 ? 12 : 0;
    for (int i = 15; i >= stop; --i) {
        const unsigned v = c[i] + carry;
        c[i] = static_cast<uint8_t>(v);
        carry = v >> 8;
    }
}

// ---- GHASH, portable -------------------------------------------------------------------

struct U128 {
    uint64_t hi, lo;  // big-endian halves: hi holds bytes 0..7
};

inline U128 load128(const uint8_t* p) {
    U128 r{0, 0};
    for (int i = 0; i < 8; ++i) {
        r.hi = (r.hi << 8) | p[i];
        r.lo = (r.lo << 8) | p[8 + i];
    }
    return r;
}

inline void store128(U128 v, uint8_t* p) {
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<uint8_t>(v.hi);
        p[8 + i] = static_cast<uint8_t>(v.lo);
        v.hi >>= 8;
        v.lo >>= 8;
    }
}

// X·H in GF(2^128) with GCM's bit order: 128 steps, most significant bit of
// X first; the reduction constant 0xE1 enters the top byte through a mask.
U128 gf128_mul(U128 x, U128 h) {
    U128 z{0, 0};
    U128 v = h;
    for (int i = 0; i < 128; ++i) {
        const uint64_t word = i < 64 ? x.hi : x.lo;
        const uint64_t mask = 0 - ((word >> (63 - (i & 63))) & 1);
        z.hi ^= v.hi & mask;
        z.lo ^= v.lo & mask;
        // The bit about to be shifted out must be read before v.lo changes, and v.lo must take its
        // top bit from v.hi before v.hi is shifted.
        const uint64_t fell = 0 - (v.lo & 1);
        v.lo = (v.lo >> 1) | (v.hi << 63);
        v.hi = (v.hi >> 1) ^ (0xE100000000000000ull & fell);
    }
    return z;
}

void portable_ghash_blocks(const uint8_t h[16], uint8_t y[16], const uint8_t* data, size_t blocks) {
    const U128 hv = load128(h);
    U128 acc = load128(y);
    for (size_t b = 0; b < blocks; ++b) {
        const U128 x = load128(data + 16 * b);
        acc.hi ^= x.hi;
        acc.lo ^= x.lo;
        // Each block is XORed into the accumulator before the multiplication by H. Since y is both
        // read and written back, successive calls continue one hash.
        acc = gf128_mul(acc, hv);
    }
    store128(acc, y);
}

bool use_hw() { return crypto::acceleration_allowed() && aes_hw::supported(); }

// Feeds `data` (zero-padded to whole blocks) into the running GHASH value.
void ghash_update(const uint8_t h[16], uint8_t y[16], std::string_view data, bool hw) {
    const auto* p = reinterpret_cast<const uint8_t*>(data.data());
    const size_t whole = data.size() / 16;
    if (whole) {
        if (hw)
            aes_hw::ghash_blocks(h, y, p, whole);
        else
            portable_ghash_blocks(h, y, p, whole);
    }
    const size_t rest = data.size() % 16;
    // A partial block is padded at once, so of several calls over the same section only the last
    // may have a length that is not a multiple of 16.
    if (rest) {
        uint8_t last[16] = {};
        std::memcpy(last, p + 16 * whole, rest);
        if (hw)
            aes_hw::ghash_blocks(h, y, last, 1);
        else
            portable_ghash_blocks(h, y, last, 1);
    }
}

void put_be64(uint8_t* p, uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

}  // namespace

// ---- key schedule ----------------------------------------------------------------------

int aes_key_expansion(std::string_view key, uint8_t out[15][16]) {
    const size_t nk = key.size() / 4;
    if (key.size() != 16 && key.size() != 24 && key.size() != 32)
        throw std::invalid_argument("AES key must be 16, 24 or 32 bytes");
    // A 16-byte key has nk = 4, giving 10 rounds and 44 words; a 32-byte key has nk = 8, giving 14
    // rounds and 60 words, which fills w exactly.
    const int nr = static_cast<int>(nk) + 6;
    const size_t words = 4 * (static_cast<size_t>(nr) + 1);
    uint8_t w[60][4];
    std::memcpy(w, key.data(), key.size());
    uint8_t rcon = 0x01;
    for (size_t i = nk; i < words; ++i) {
        uint8_t t[4];
        std::memcpy(t, w[i - 1], 4);
        const bool rot = i % nk == 0;
        // Keys of 32 bytes get an extra substitution in the middle of each group of eight words,
        // without the rotation or the round constant.
        if (rot || (nk > 6 && i % nk == 4)) {
            if (rot) {
                const uint8_t first = t[0];
                t[0] = t[1];
                t[1] = t[2];
                t[2] = t[3];
                t[3] = first;
            }
            // Only the first four bytes are copied in and out; the other four are substituted as
            // well and then ignored.
            uint64_t word = 0;
            std::memcpy(&word, t, 4);
            word = sub_bytes8(word);
            std::memcpy(t, &word, 4);
            if (rot) {
                t[0] ^= rcon;
                // Doubles the constant in GF(2^8): after 0x80 comes 0x1b, a step that 16-byte keys
                // reach with their ninth constant.
                rcon = static_cast<uint8_t>((rcon << 1) ^ ((rcon >> 7) * 0x1b));
            }
        }
        for (int j = 0; j < 4; ++j) w[i][j] = w[i - nk][j] ^ t[j];
    }
    for (int r = 0; r <= nr; ++r) std::memcpy(out[r], w[4 * r], 16);
    return nr;
}

uint8_t aes_sbox(uint8_t x) { return static_cast<uint8_t>(sub_bytes8(x)); }
uint8_t aes_inv_sbox(uint8_t x) { return static_cast<uint8_t>(inv_sub_bytes8(x)); }

bool aes_hardware_available() { return use_hw(); }

// ---- AesKey ------------------------------------------------------------------------------

AesKey::AesKey(std::string_view key) {
    rounds_ = aes_key_expansion(key, enc_);
    // The choice is made once per key. dec_ is filled only when hw_ is set, so decrypt_block must
    // go by hw_ and not by a new use_hw() call.
    hw_ = use_hw();
    if (hw_) aes_hw::make_decryption_keys(enc_, rounds_, dec_);
}

void AesKey::encrypt_block(uint8_t block[16]) const {
    if (hw_)
        aes_hw::encrypt_block(enc_, rounds_, block);
    else
        portable_encrypt(enc_, rounds_, block);
}

void AesKey::decrypt_block(uint8_t block[16]) const {
    if (hw_)
        aes_hw::decrypt_block(dec_, rounds_, block);
    else
        portable_decrypt(enc_, rounds_, block);
}

std::string AesKey::ctr(const Block& counter, std::string_view data) const {
    // Works on a copy, so the caller's counter block does not move. The increment then runs over
    // all 16 bytes, unlike GCM's.
    Block c = counter;
    return aes_ctr_xor(*this, c, data, false);
}

void aes_ctr_xor_into(const AesKey& key, Block& counter, const uint8_t* in, uint8_t* o, size_t len, bool inc32) {
    if (key.hardware()) {
        aes_hw::ctr_xor(reinterpret_cast<const uint8_t(*)[16]>(key.round_key(0)), key.rounds(), counter.data(), in,
                        o, len, inc32);
        return;
    }
    for (size_t pos = 0; pos < len; pos += 16) {
        uint8_t ks[16];
        std::memcpy(ks, counter.data(), 16);
        key.encrypt_block(ks);
        // A short final block uses only the first n keystream bytes, yet the counter still
        // advances: 20 bytes move it by two. To continue a stream over several calls, each piece
        // but the last must be a multiple of 16 bytes.
        const size_t n = len - pos < 16 ? len - pos : 16;
        for (size_t i = 0; i < n; ++i) o[pos + i] = in[pos + i] ^ ks[i];
        increment(counter, inc32);
    }
}

std::string aes_ctr_xor(const AesKey& key, Block& counter, std::string_view data, bool inc32) {
    std::string out(data.size(), '\0');
    aes_ctr_xor_into(key, counter, reinterpret_cast<const uint8_t*>(data.data()),
                     reinterpret_cast<uint8_t*>(out.data()), data.size(), inc32);
    return out;
}

Block inc32(Block b) {
    increment(b, true);
    return b;
}

Block ghash(const Block& h, std::string_view aad, std::string_view ciphertext) {
    const bool hw = use_hw();
    Block y{};
    ghash_update(h.data(), y.data(), aad, hw);
    ghash_update(h.data(), y.data(), ciphertext, hw);
    uint8_t lengths[16];
    // The closing block holds both lengths in bits, additional data first: 20 bytes are written as
    // 160. It keeps apart inputs that look alike once padded with zeros.
    put_be64(lengths, static_cast<uint64_t>(aad.size()) * 8);
    put_be64(lengths + 8, static_cast<uint64_t>(ciphertext.size()) * 8);
    if (hw)
        aes_hw::ghash_blocks(h.data(), y.data(), lengths, 1);
    else
        portable_ghash_blocks(h.data(), y.data(), lengths, 1);
    return y;
}

GcmInit gcm_init(const AesKey& key, std::string_view iv) {
    GcmInit r{};
    // r.h is still all zero bytes here, so encrypting it in place gives the hash key H.
    key.encrypt_block(r.h.data());
    // A 12-byte nonce is used directly, followed by a 32-bit counter of 1. Other lengths are
    // hashed into j0, which starts at zero as the running GHASH value.
    if (iv.size() == 12) {
        std::memcpy(r.j0.data(), iv.data(), 12);
        r.j0[15] = 1;
        return r;
    }
    const bool hw = use_hw();
    ghash_update(r.h.data(), r.j0.data(), iv, hw);
    uint8_t lengths[16] = {};
    put_be64(lengths + 8, static_cast<uint64_t>(iv.size()) * 8);
    if (hw)
        aes_hw::ghash_blocks(r.h.data(), r.j0.data(), lengths, 1);
    else
        portable_ghash_blocks(r.h.data(), r.j0.data(), lengths, 1);
    return r;
}

Block gcm_tag(const AesKey& key, const GcmInit& init, std::string_view aad, std::string_view ciphertext) {
    Block s = ghash(init.h, aad, ciphertext);
    // The hash is masked with the encryption of j0 itself. Data encryption starts at inc32(j0), so
    // this keystream block does not also cover the first data block.
    Block e = init.j0;
    key.encrypt_block(e.data());
    for (int i = 0; i < 16; ++i) s[i] ^= e[i];
    return s;
}

Block gcm_encrypt_into(const AesKey& key, const GcmInit& init, std::string_view aad, const uint8_t* in,
                       uint8_t* out, size_t len) {
    const bool hw = use_hw();
    Block y{};
    ghash_update(init.h.data(), y.data(), aad, hw);
    Block counter = inc32(init.j0);
    // 8 KiB pieces: counter mode and GHASH each pass over a piece while it is still in L1.
    constexpr size_t PIECE = 16 * 512;
    for (size_t pos = 0; pos < len; pos += PIECE) {
        // PIECE is a multiple of 16, so only the final piece can end in a partial block; earlier
        // ones leave the counter and the hash at a block boundary.
        const size_t n = len - pos < PIECE ? len - pos : PIECE;
        aes_ctr_xor_into(key, counter, in + pos, out + pos, n, true);
        // GHASH covers the ciphertext, so it has to read `out` after counter mode has written this
        // piece.
        ghash_update(init.h.data(), y.data(), std::string_view(reinterpret_cast<const char*>(out + pos), n), hw);
    }
    uint8_t lengths[16];
    put_be64(lengths, static_cast<uint64_t>(aad.size()) * 8);
    put_be64(lengths + 8, static_cast<uint64_t>(len) * 8);
    if (hw)
        aes_hw::ghash_blocks(init.h.data(), y.data(), lengths, 1);
    else
        portable_ghash_blocks(init.h.data(), y.data(), lengths, 1);
    Block e = init.j0;
    key.encrypt_block(e.data());
    for (int i = 0; i < 16; ++i) y[static_cast<size_t>(i)] ^= e[static_cast<size_t>(i)];
    return y;
}

std::string AesKey::gcm_seal(std::string_view nonce, std::string_view aad, std::string_view plaintext) const {
    const GcmInit init = gcm_init(*this, nonce);
    // The result is the ciphertext, as long as the plaintext, followed by the 16-byte tag;
    // gcm_open splits it the same way.
    std::string out(plaintext.size() + 16, '\0');
    auto* o = reinterpret_cast<uint8_t*>(out.data());
    const Block tag = gcm_encrypt_into(*this, init, aad, reinterpret_cast<const uint8_t*>(plaintext.data()), o,
                                       plaintext.size());
    std::memcpy(o + plaintext.size(), tag.data(), tag.size());
    return out;
}

std::optional<std::string> AesKey::gcm_open(std::string_view nonce, std::string_view aad,
                                            std::string_view sealed) const {
    if (sealed.size() < 16) return std::nullopt;
    const std::string_view ciphertext = sealed.substr(0, sealed.size() - 16);
    const std::string_view received = sealed.substr(sealed.size() - 16);
    const GcmInit init = gcm_init(*this, nonce);
    // The tag is computed over the ciphertext and checked before anything is decrypted, so a
    // mismatch returns nullopt without producing plaintext.
    const Block tag = gcm_tag(*this, init, aad, ciphertext);
    uint8_t diff = 0;
    // Differences are collected over all 16 bytes with no early exit, so the time taken does not
    // show where the first wrong byte is.
    for (int i = 0; i < 16; ++i) diff |= static_cast<uint8_t>(tag[i] ^ static_cast<uint8_t>(received[i]));
    if (diff != 0) return std::nullopt;
    Block counter = inc32(init.j0);
    return aes_ctr_xor(*this, counter, ciphertext, true);
}

}  // namespace tavun::stdlib_sec
