// stream/srt_crypto: the passphrase encryption of SRT streams. The key
// material message the caller sends in KMREQ and accepts later in a KMREQ
// from the server, the key-encrypting key (PBKDF2 with HMAC-SHA1, 2048
// iterations over the salt's last 8 bytes), the AES key wrap of RFC 3394,
// and the AES-CTR transform of data-packet payloads. AES and PBKDF2 are the
// runtime's own (stdlib_sec/aes.h, crypto/digest.h); salts and keys come
// from the system random source only, and a source that cannot be read
// fails the generation instead of leaving a predictable key.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stdlib_sec/aes.h"
#include "support/result.h"

namespace tavun::stream::srt_crypto {

using Bytes = std::vector<uint8_t>;

// Nothing, or the failure's text.
using Error = std::optional<std::string>;

// The passphrase length (bytes) and key length check of srt:// URLs.
Error check_params(size_t passphrase_bytes, uint32_t pbkeylen);

// The KEK of a passphrase: PBKDF2-HMAC-SHA1 over `salt8` (the last 8 bytes
// of the 16-byte salt), 2048 iterations, the first `klen` bytes.
std::string derive_kek_bytes(std::string_view passphrase, std::string_view salt8, size_t klen);
stdlib_sec::AesKey derive_kek(std::string_view passphrase, std::string_view salt8, size_t klen);

// RFC 3394 key wrap and unwrap (initial value A6A6A6A6A6A6A6A6). Wrap
// takes a multiple of 8 bytes, at least 16; unwrap gives nothing for an
// input shorter than 24 bytes, not a multiple of 8, or whose integrity
// block does not come out as the initial value.
std::string wrap_key(const stdlib_sec::AesKey& kek, std::string_view key);
std::optional<std::string> unwrap_key(const stdlib_sec::AesKey& kek, std::string_view wrapped);

// Fills `out` from the system random source; false when it cannot be read.
bool random_bytes(void* out, size_t length);

class SrtCrypto {
public:
    // New key material for a passphrase and key length: a random salt and
    // stream key, the key wrapped under the passphrase's KEK. Fails only
    // when the random source cannot be read.
    static support::TextResult<SrtCrypto> generate(std::string_view passphrase, uint32_t klen);

    // The payload under the even (kk 1) or odd (kk 2) key, with the data
    // packet's first 4 bytes as the packet index; nothing for another
    // selector or a key not held. Encrypting and decrypting are one.
    std::optional<Bytes> crypt(uint8_t kk, const uint8_t index[4], const uint8_t* payload, size_t len) const;

    // Takes key material a server sent; on failure nothing changes.
    Error accept_km(std::string_view passphrase, const uint8_t* km, size_t len);

    const Bytes& km() const { return km_; }
    uint32_t klen() const { return klen_; }
    bool has_even() const { return even_.has_value(); }
    bool has_odd() const { return odd_.has_value(); }
    const uint8_t* salt() const { return salt_; }

private:
    SrtCrypto(stdlib_sec::AesKey kek, uint32_t klen) : kek_(kek), klen_(klen) {}

    stdlib_sec::AesKey kek_;
    Bytes km_;
    std::optional<stdlib_sec::AesKey> even_, odd_;
    uint8_t salt_[16] = {};
    uint32_t klen_ = 16;
};

}  // namespace tavun::stream::srt_crypto
