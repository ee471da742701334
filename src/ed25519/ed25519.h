// ed25519: Ed25519 signatures (RFC 8032, pure Ed25519) and X25519 key
// agreement (RFC 7748) over Curve25519, and the hex text of keys (the
// X25519 built-ins over them: x25519_builtins.h).
//
// Field elements are sixteen signed 64-bit limbs of radix 2^16. Scalar
// multiplication and the X25519 ladder swap by masks and always run the same
// number of steps, so their timing does not depend on secret bits. Every
// operation is a pure function of its arguments.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavun::ed25519 {

struct Keypair {
    std::string public_key;  // 32 bytes
    std::string secret_key;  // 64 bytes: seed then public key
};

Keypair keypair_from_seed(std::string_view seed);  // seed: 32 bytes
// The 64-byte signature R || S of the message under a 64-byte secret key
// (a shorter key is read zero-padded).
std::string sign(std::string_view secret_key, std::string_view message);
// Whether the signature is valid. Non-canonical encodings are refused: S must
// be below L, the public key's y below p and not x = 0 with the sign bit set.
bool verify(std::string_view public_key, std::string_view message, std::string_view signature);

// X25519 of a 32-byte scalar (clamped inside) and a 32-byte u-coordinate
// (shorter inputs are read zero-padded).
std::string x25519(std::string_view scalar, std::string_view u);
std::string x25519_base(std::string_view scalar);
struct X25519Keypair {
    std::string private_key;  // the clamped seed
    std::string public_key;
};
X25519Keypair x25519_keypair(std::string_view seed);
// Clears the low three bits, clears bit 255 and sets bit 254.
void clamp(std::string& scalar);

// Two lower-case hex digits per byte.
std::string hex(std::string_view bytes);
// The bytes of hex text (white space at both ends ignored); none for an odd
// length or a pair that is not two hex digits or "+" and one digit.
std::optional<std::string> unhex(std::string_view text);

}  // namespace tavun::ed25519
