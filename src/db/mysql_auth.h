// db/mysql_auth: the password proofs of the MySQL driver.
//
// The two scrambles (mysql_native_password's SHA-1 one and
// caching_sha2_password's SHA-256 one) and the RSA encryption of a password
// for the SHA-256 plugins: RSAES-OAEP with SHA-1 and MGF1-SHA-1 over a key
// read from PEM (PKCS #1 RSAPublicKey or X.509 SubjectPublicKeyInfo), with
// its own small big-number arithmetic. Nothing here touches a socket.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavun::db::mysql_auth {

std::string sha1(std::string_view bytes);
std::string sha256(std::string_view bytes);

// SHA1(password) XOR SHA1(nonce[0..20] . SHA1(SHA1(password))); empty for
// an empty password.
std::string native_password(std::string_view password, std::string_view nonce);
// SHA256(password) XOR SHA256(SHA256(SHA256(password)) . nonce[0..20]);
// empty for an empty password.
std::string caching_sha2(std::string_view password, std::string_view nonce);

// The password with a NUL, XORed with the nonce and encrypted for the PEM
// key; none without a nonce or when the key cannot take it.
std::optional<std::string> encrypt_password(std::string_view password, std::string_view nonce, std::string_view pem);
// RSAES-OAEP (SHA-1, MGF1-SHA-1, empty label): k bytes, or none.
std::optional<std::string> rsa_oaep_encrypt(std::string_view pem, std::string_view message);

// n bytes from the system's random source; none when it cannot deliver.
std::optional<std::string> random_bytes(size_t n);

std::string mgf1_sha1(std::string_view seed, size_t length);

// Big unsigned numbers: 32-bit limbs, least significant first, no leading
// zero limbs (zero is the empty list).
using Big = std::vector<uint32_t>;
Big big_from_be(std::string_view bytes);
std::string big_to_be(const Big& a, size_t length);
Big big_mul(const Big& a, const Big& b);
Big big_mod(const Big& a, const Big& n);
Big big_mod_pow(const Big& base, const Big& exponent, const Big& n);
size_t big_bits(const Big& a);

// One DER tag-length-value item at `pos`: its tag and content, the
// position moved past it; none when it runs past the end.
struct Tlv {
    uint8_t tag;
    std::string_view content;
};
std::optional<Tlv> der_tlv(std::string_view bytes, size_t& pos);

// The modulus and exponent of a PEM RSA public key, big-endian bytes.
struct RsaKey {
    Big n, e;
};
std::optional<RsaKey> read_public_key(std::string_view pem);

}  // namespace tavun::db::mysql_auth
