// stdlib_math/random: the random sources and generators. `os_random` and
// `random_u64` read the system source (getrandom(2)) and raise rather than
// fall back to anything predictable: keys, salts and nonces are drawn from
// them (the seed stream of self-seeding generators is fresh_seed). `mt_rand`
// is the Mersenne Twister with PHP's sequences for a seeded generator; `rand`
// is a small xorshift generator seeded from the clock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "value/pval.h"

namespace tavun::stdlib_math {

// Fills `buffer` with `length` bytes from the system source (getrandom(2)),
// retrying interrupted and short reads; throws errors::Raise ("Exception"
// "Could not gather sufficient random data") when the source cannot deliver.
// The one random source of the runtime: hashing, keys and nonces use it too.
void os_random(void* buffer, size_t length);
uint64_t random_u64();

// Test seam: replaces the kernel call (same contract as getrandom(buf, n, 0));
// null restores it.
using RandomSource = long (*)(void* buf, size_t n, unsigned flags);
void set_random_source(RandomSource source);

// ---- seeds (seed.cpp) ----------------------------------------------------------

// The next value of an unpredictable 64-bit stream: SipHash-1-3 under the
// calling thread's key pair (taken from os_random on the thread's first call;
// k0 advances by one per call) over a process-wide counter, so no two calls
// in any threads give the same input. Raises as os_random does when the
// system source fails.
uint64_t fresh_seed();

// ---- the Mersenne Twister of mt_rand -----------------------------------------

enum class MtMode : uint8_t { MT19937 = 0, PHP = 1 };

// Seeds the calling thread's generator (the low 32 bits of seed).
void mt_seed(uint32_t seed, MtMode mode);
// One 32-bit output; an unseeded generator seeds itself from
// fresh_seed.
uint32_t mt_next();
// mt_rand(min, max) for min <= max, uniform, the full 64-bit range included.
int64_t mt_range(int64_t min, int64_t max);
// Forgets the thread's seed (end of request): the next draw reseeds.
void mt_reset();

// ---- rand ----------------------------------------------------------------------

// rand(min, max) with both bounds given: max <= min gives min; the full
// 64-bit range gives the generator's state itself.
int64_t rand_range(int64_t min, int64_t max);
// The built-ins over the generators: mt_rand(min, max), mt_srand(seed,
// mode) and rand(min, max) with absent bounds as PHP reads them.
Pval mt_rand_value(Pval min, Pval max);
Pval mt_srand_value(Pval seed, Pval mode);
Pval rand_value(Pval min, Pval max);

// The state word, for tests: 0x123456789ABCDEF0 until the first draw.
uint64_t rand_state_for_tests();

}  // namespace tavun::stdlib_math
