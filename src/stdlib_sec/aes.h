// stdlib_sec AES: the runtime's own AES block cipher (128-, 192- and 256-bit
// keys), counter mode and GCM with its GHASH. No cryptographic library is
// used.
//
// Nothing here indexes memory by secret data: where the processor has the
// AES and carry-less multiply instructions (chosen at run time, and only when
// crypto::acceleration_allowed()) they do the work; otherwise a portable form
// computes the S-box arithmetically (inversion in GF(2^8) on sixteen bytes at
// once) and GHASH bit by bit with masks instead of branches. Both forms give
// the same results and are tested against the same vectors.
//
// An AesKey is immutable once built and may be shared between threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavun::stdlib_sec {

using Block = std::array<uint8_t, 16>;

class AesKey {
public:
    // key: 16, 24 or 32 bytes (the callers cut or pad user keys first; any
    // other length is refused with std::invalid_argument).
    explicit AesKey(std::string_view key);

    void encrypt_block(uint8_t block[16]) const;
    void decrypt_block(uint8_t block[16]) const;
    // data XOR keystream from a copy of `counter`, full 128-bit counter.
    std::string ctr(const Block& counter, std::string_view data) const;
    // 12-byte nonce; ciphertext followed by the 16-byte tag.
    std::string gcm_seal(std::string_view nonce, std::string_view aad, std::string_view plaintext) const;
    // None when the input is shorter than 16 bytes or the tag does not match.
    std::optional<std::string> gcm_open(std::string_view nonce, std::string_view aad,
                                        std::string_view sealed) const;

    int rounds() const { return rounds_; }
    // Round key i (0 .. rounds()), 16 bytes.
    const uint8_t* round_key(int i) const { return enc_[i]; }

    // Whether this key's operations run on the processor's AES instructions.
    bool hardware() const { return hw_; }

private:
    friend struct AesAccess;
    alignas(16) uint8_t enc_[15][16] = {};
    // Decryption round keys in the form the AES instructions need
    // (InvMixColumns applied to rounds 1 .. Nr-1, in reverse order).
    alignas(16) uint8_t dec_[15][16] = {};
    int rounds_ = 0;
    bool hw_ = false;
};

// FIPS 197 KeyExpansion into `out` (Nr + 1 round keys); returns Nr.
int aes_key_expansion(std::string_view key, uint8_t out[15][16]);

// Counter mode: data XOR keystream; `counter` is advanced in place once per
// 16-byte chunk (the last, shorter one too). With inc32 only its last four
// bytes count (modulo 2^32), otherwise the whole block (modulo 2^128).
std::string aes_ctr_xor(const AesKey& key, Block& counter, std::string_view data, bool inc32);

// The same into a caller's buffer of `len` bytes (out may equal in).
void aes_ctr_xor_into(const AesKey& key, Block& counter, const uint8_t* in, uint8_t* out, size_t len, bool inc32);

// GHASH under H of the additional data and the ciphertext, with the length
// block; each zero-padded to whole blocks.
Block ghash(const Block& h, std::string_view aad, std::string_view ciphertext);

struct GcmInit {
    Block j0;
    Block h;
};
// H = E(0); J0 from an initialisation vector of any length.
GcmInit gcm_init(const AesKey& key, std::string_view iv);

// The full 16-byte GCM tag of aad and ciphertext.
Block gcm_tag(const AesKey& key, const GcmInit& init, std::string_view aad, std::string_view ciphertext);

// GCM encryption into a caller's buffer (out may equal in): the ciphertext
// of `len` bytes and the full tag, in one pass (each piece is hashed while
// it is still in the cache).
Block gcm_encrypt_into(const AesKey& key, const GcmInit& init, std::string_view aad, const uint8_t* in,
                       uint8_t* out, size_t len);

// The counter block after one inc32 step.
Block inc32(Block b);

// The AES S-box and its inverse of one byte, computed without tables (for
// tests and for anyone needing a single value).
uint8_t aes_sbox(uint8_t x);
uint8_t aes_inv_sbox(uint8_t x);

// Whether the processor's AES and carry-less multiply instructions are used
// now (processor support and crypto::acceleration_allowed()).
bool aes_hardware_available();

}  // namespace tavun::stdlib_sec
