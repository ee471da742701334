// p256: the NIST P-256 curve (secp256r1) - key generation, public keys,
// ECDSA signing (deterministic nonces, RFC 6979) and verification of a
// 32-byte hash, Diffie-Hellman, the DER form of signatures and the reading of
// P-256 keys from PEM text (SEC 1, PKCS#8, SubjectPublicKeyInfo, X.509).
//
// Byte conventions: scalars, coordinates, hashes, r and s are 32-byte
// big-endian strings; a public point is 64 bytes, x then y, without the 0x04
// prefix. Every function is pure: nothing is cached and no state is shared.
// Scalar multiplication uses complete projective formulas with a fixed
// window and a table read that touches every entry, so its timing does not
// depend on the scalar; field and scalar arithmetic choose by masks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavun::p256 {

// A private scalar d with 1 <= d < n from the operating system's random source.
std::string generate_key();
// d*G as x || y; none when d*G is the point at infinity (d = 0 or a multiple of n).
std::optional<std::string> public_key(std::string_view d);
// The x coordinate of d*(x, y); none when the peer point is not on the curve
// or the product is at infinity.
std::optional<std::string> ecdh(std::string_view d, std::string_view x, std::string_view y);
// r || s for a 32-byte hash; none when d is 0 or >= n or a degenerate value occurs.
std::optional<std::string> sign_hash(std::string_view d, std::string_view hash);
// Whether (r, s) - unsigned big-endian of any length - signs the 32-byte hash
// under the public point (x, y).
bool verify_hash(std::string_view x, std::string_view y, std::string_view hash, std::string_view r, std::string_view s);

// The DER SEQUENCE of the two INTEGERs r and s (32 bytes each).
std::string der_signature(std::string_view r, std::string_view s);
// The INTEGER contents (r, s) of a DER signature. Only the exact
// distinguished encoding is accepted: one SEQUENCE with nothing after it,
// minimal lengths, two minimal non-negative INTEGERs of at most 33 bytes.
std::optional<std::pair<std::string, std::string>> parse_der_signature(std::string_view der);

struct PemKey {
    bool is_private = false;
    std::string d;  // private keys only
    std::string x, y;
};
// The P-256 key of a PEM block ("EC PRIVATE KEY", "PRIVATE KEY",
// "PUBLIC KEY", "CERTIFICATE"); none for anything else.
std::optional<PemKey> parse_pem(std::string_view text);

}  // namespace tavun::p256
