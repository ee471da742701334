// stdlib_sec/random: the uniform integers of random_int.
#pragma once

#include <cstdint>

namespace tavun::stdlib_sec {

// Uniform in [min, max] (min <= max) by rejection sampling over
// stdlib_math::random_u64, the runtime's one random source (getrandom(2),
// raising instead of falling back).
int64_t random_range(int64_t min, int64_t max);

}  // namespace tavun::stdlib_sec
