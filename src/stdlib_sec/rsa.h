// stdlib_sec/rsa: RSA keys read from PEM text (PKCS#1 public and private,
// SubjectPublicKeyInfo, PKCS#8, X.509 certificates), the RSA primitive, the
// PKCS#1 v1.5 signature encoding and encryption padding, and the PHP openssl
// key, signature and encryption functions built on them (with P-256 keys
// handed to module p256).
//
// No key is kept in parsed form between calls: every function reads its key
// argument anew. Private-key operations are blinded with a fresh random
// factor and use a fixed exponentiation schedule.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stdlib_sec/bignum.h"
#include "stdlib_sec/der.h"
#include "tavun.h"

namespace tavun::stdlib_sec {

struct RsaKey {
    BigNum n;
    BigNum e;
    std::optional<BigNum> d;  // private keys only
};

// n and e from the elements of a SubjectPublicKeyInfo.
std::optional<RsaKey> rsa_public_from_spki(const std::vector<DerElement>& spki);
// The key in PEM (or bare Base64) text; none for anything else, an
// encrypted key included.
std::optional<RsaKey> parse_rsa_key_text(std::string_view text);
// The same of a script value's string form.
std::optional<RsaKey> parse_rsa_key(Pval key);

// The longest modulus rsa_apply works with.
// OpenSSL's own largest modulus (OPENSSL_RSA_MAX_MODULUS_BITS); larger keys are refused.
inline constexpr size_t RSA_MAX_MODULUS_BITS = 16384;

// input^e mod n, or input^d mod n when `use_private`, as k bytes (k the byte
// length of n). None when input >= n, n is even or zero, the private
// exponent is missing, n is longer than RSA_MAX_MODULUS_BITS or the
// exponent longer than n.
std::optional<std::string> rsa_apply(const RsaKey& key, std::string_view input, bool use_private);

// The digest name of an openssl algorithm argument (an OPENSSL_ALGO_ number
// or a name such as "SHA256", "RSA-SHA256", "sha256WithRSAEncryption"); none
// for an algorithm number that names no supported digest.
std::optional<std::string> signature_algorithm(Pval algorithm);
// Whether the name is one of md5, sha1, sha224, sha256, sha384, sha512.
bool is_signature_digest(std::string_view name);
// EMSA-PKCS1-v1_5 of the data's digest as k bytes; none for another digest
// name or a k too small for it.
std::optional<std::string> emsa_pkcs1_v15(std::string_view name, std::string_view data, size_t k);
// The encryption block of data: padding 3 takes exactly k bytes as they are;
// padding 1 is PKCS#1 v1.5 with block type 1 (0xFF bytes) or 2 (random
// non-zero bytes) for at most k - 11 bytes. None otherwise.
std::optional<std::string> pkcs1_pad(std::string_view data, size_t k, int block_type, int64_t padding);
// The data of a decrypted PKCS#1 v1.5 block of the given type (type 1 needs
// all 0xFF padding bytes, type 2 non-zero ones; at least 8 of them).
std::optional<std::string> pkcs1_unpad(std::string_view block, int block_type);

// The PHP functions. The by-reference ones return [new output, result].
Pval openssl_pkey_get_private(Pval key);
// With PHP's passphrase: an unencrypted key ignores it; an encrypted PKCS#8
// key (PBES2 with PBKDF2 and AES-CBC) opened with it gives its unencrypted
// text, one the passphrase does not open gives false.
Pval openssl_pkey_get_private_passphrase(Pval key, Pval passphrase);
Pval openssl_pkey_get_public(Pval key);
Pval openssl_pkey_get_details(Pval key);
Pval openssl_sign(Pval data, Pval key, Pval algorithm);
Pval openssl_verify(Pval data, Pval signature, Pval key, Pval algorithm);
Pval rsa_crypt(Pval data, Pval key, Pval padding, bool use_private, bool encrypt, std::string_view function);
// The same with PHP's parameters: the by-reference output's incoming value
// (the second parameter) is not read.
Pval openssl_sign(Pval data, Pval signature, Pval key, Pval algorithm);
Pval openssl_public_encrypt(Pval data, Pval encrypted_data, Pval key, Pval padding);
Pval openssl_private_decrypt(Pval data, Pval decrypted_data, Pval key, Pval padding);
Pval openssl_private_encrypt(Pval data, Pval encrypted_data, Pval key, Pval padding);
Pval openssl_public_decrypt(Pval data, Pval decrypted_data, Pval key, Pval padding);

}  // namespace tavun::stdlib_sec
