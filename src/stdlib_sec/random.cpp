// Uniform integers for random_int, drawn from the runtime's one random
// source (stdlib_math::os_random: getrandom(2), raising rather than falling
// back).
#include "stdlib_sec/random.h"

#include "stdlib_math/random.h"

namespace tavun::stdlib_sec {

using stdlib_math::random_u64;

int64_t random_range(int64_t min, int64_t max) {
    if (min == max) return min;
    // range = max - min + 1 in 128 bits; it is 2^64 for the whole int range,
    // where every draw is accepted.
    const unsigned __int128 range = static_cast<unsigned __int128>(static_cast<__int128>(max) - min) + 1;
    if (range == (static_cast<unsigned __int128>(1) << 64)) return static_cast<int64_t>(random_u64());
    const uint64_t r = static_cast<uint64_t>(range);
    // Draws at or above the largest multiple of r below 2^64 are rejected,
    // so every value is equally likely.
    const uint64_t rem = (UINT64_MAX % r + 1) % r;  // 2^64 mod r
    const uint64_t limit = UINT64_MAX - rem + 1;    // 2^64 - rem (0 stands for 2^64 when rem is 0)
    uint64_t v;
    do {
        v = random_u64();
    } while (rem != 0 && v >= limit);
    return static_cast<int64_t>(static_cast<uint64_t>(min) + v % r);
}

}  // namespace tavun::stdlib_sec
