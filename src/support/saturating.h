// support/saturating: 64-bit arithmetic that stops at the bounds instead of
// wrapping (unsigned), or of overflowing (signed, worked in 128 bits and
// taken back by `sat_i64`).
#pragma once

#include <cstdint>

namespace tavun {

inline uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
inline uint64_t sat_mul(uint64_t a, uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }
inline uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
inline int64_t sat_i64(__int128 v) { return v > INT64_MAX ? INT64_MAX : v < INT64_MIN ? INT64_MIN : int64_t(v); }
inline uint64_t sat_u64(__int128 v) {
    return v < 0 ? 0 : v > static_cast<__int128>(UINT64_MAX) ? UINT64_MAX : uint64_t(v);
}

}  // namespace tavun
