// stdlib_sec symmetric encryption: openssl_encrypt, openssl_decrypt and
// openssl_cipher_iv_length over the runtime's own AES (aes.h), for the
// twelve names aes-{128,192,256}-{ecb,cbc,ctr,gcm} in any letter case.
//
// C++ bodies that raise errors::Raise; exports.cpp wraps them.
#pragma once

#include <optional>
#include <string_view>

#include "tavun.h"

namespace tavun::stdlib_sec {

enum class CipherMode { Ecb = 0, Cbc = 1, Ctr = 2, Gcm = 3 };

struct Cipher {
    size_t key_length;  // 16, 24 or 32
    CipherMode mode;
};

// "aes-<bits>-<mode>", ASCII letters in any case; none for any other name.
std::optional<Cipher> parse_cipher_name(std::string_view name);

// The shortest GCM tag accepted in either direction, in bytes.
// The shortest GCM tag OpenSSL accepts, as openssl_encrypt's tag_length.
inline constexpr size_t MIN_GCM_TAG = 4;

Pval openssl_cipher_iv_length(Pval cipher);
// [tag or null, ciphertext or false]: entry 0 goes to the by-reference tag.
Pval openssl_encrypt(Pval data, Pval cipher, Pval passphrase, Pval options, Pval iv, Pval aad, Pval tag_length);
// The same with PHP's parameters: the by-reference tag's incoming value is
// not read.
Pval openssl_encrypt(Pval data, Pval cipher, Pval passphrase, Pval options, Pval iv, Pval tag, Pval aad,
                     Pval tag_length);
Pval openssl_decrypt(Pval data, Pval cipher, Pval passphrase, Pval options, Pval iv, Pval tag, Pval aad);

}  // namespace tavun::stdlib_sec
