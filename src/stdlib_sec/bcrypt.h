// stdlib_sec bcrypt: OpenBSD's eksblowfish password hash as 60-character
// "$2y$cc$salt...hash..." strings, and the PHP functions password_hash and
// password_verify over it. Blowfish's initial tables (the hexadecimal
// digits of pi) are computed once per process from Machin's formula.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavun.h"

namespace tavun::stdlib_sec {

// The cost range password_hash accepts, as PHP's (the format's two digits, 2^cost rounds).
inline constexpr int BCRYPT_MIN_COST = 4;
inline constexpr int BCRYPT_MAX_COST = 31;

// Blowfish's initial state: P[0..17] then S0..S3 (1,042 words).
struct BlowfishState {
    uint32_t p[18];
    uint32_t s[4][256];
};
const BlowfishState& blowfish_initial_state();

// The 60-character hash of `password` (cost 4 .. 31, 16-byte salt,
// two-letter variant such as "2y").
std::string bcrypt(std::string_view password, int cost, const std::array<uint8_t, 16>& salt,
                   std::string_view variant);

// bcrypt's Base64: "./A-Za-z0-9", three bytes to four characters, no padding.
std::string bcrypt_base64_encode(const uint8_t* bytes, size_t n);
// 22 characters to the 16 salt bytes; none for a character outside the
// alphabet.
std::optional<std::array<uint8_t, 16>> bcrypt_decode_salt(std::string_view text);

Pval password_hash(Pval password, Pval algo, Pval options);
Pval password_verify(Pval password, Pval hash);

}  // namespace tavun::stdlib_sec
