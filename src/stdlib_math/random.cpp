/*
 * Produces random numbers from three separate generators: the system source, read through a
 * replaceable function pointer, a Mersenne Twister kept per thread, and one xorshift word shared
 * by the whole process. Twister draws go through mt_next, which seeds itself on first use and
 * refills its 624-word table once it is used up; the range functions then reduce those words to a
 * bounded integer by rejection, or by scaling in the legacy mode. The rand path shares no state
 * with the twister, so seeding one leaves the other untouched. The Pval functions at the end
 * convert script arguments and call these generators.
 */
#include "stdlib_math/random.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "errors/errors.h"
#include "value/convert.h"
#include "value/pval.h"
#include "support/script_local.h"

namespace tavun::stdlib_math {

// ---- system source ---------------------------------------------------------------

namespace {
long kernel_getrandom(void* buf, size_t n, unsigned flags) { return getrandom(buf, n, flags); }
std::atomic<RandomSource> g_source{&kernel_getrandom};
}  // namespace

void set_random_source(RandomSource source) {
    g_source.store(source ? source : &kernel_getrandom, std::memory_order_release);
}

void os_random(void* buffer, size_t length) {
    // Loaded once per call, so a source swapped in meanwhile cannot supply part of the same
    // buffer.
    const RandomSource source = g_source.load(std::memory_order_acquire);
    auto* p = static_cast<unsigned char*>(buffer);
    size_t got = 0;
    while (got < length) {
        // getrandom hands out at most 32 MiB per call; larger requests loop.
        const long n = source(p + got, length - got, 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as a failure too: it would never advance `got`, and the loop would not end.
        if (n <= 0) errors::throw_error("Exception", "Could not gather sufficient random data");
        got += static_cast<size_t>(n);
    }
}

uint64_t random_u64() {
    unsigned char b[8];
    os_random(b, sizeof b);
    uint64_t v = 0;
    // b[0] ends up as the lowest byte whatever the host's byte order: bytes 1, 2, 0, ... give
    // 0x0201.
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
    return v;
}

// ---- Mersenne Twister ------------------------------------------------------------

namespace {

constexpr int N = 624, M = 397;

struct Twister {
    uint32_t state[N];
    uint32_t* next = nullptr;
    int left = 0;
    bool seeded = false;
    MtMode mode = MtMode::MT19937;
};
const support::ScriptLocal<Twister> MT;

inline uint32_t hi_bit(uint32_t u) { return u & 0x80000000u; }
inline uint32_t lo_bit(uint32_t u) { return u & 0x00000001u; }
inline uint32_t lo_bits(uint32_t u) { return u & 0x7FFFFFFFu; }
inline uint32_t mix_bits(uint32_t u, uint32_t v) { return hi_bit(u) | lo_bits(v); }
// Negating the low bit gives a mask of all ones or zero, so the constant is mixed in without a
// branch.
inline uint32_t twist(uint32_t m, uint32_t u, uint32_t v) {
    return m ^ (mix_bits(u, v) >> 1) ^ (static_cast<uint32_t>(-static_cast<int32_t>(lo_bit(v))) & 0x9908b0dfu);
}
// PHP's legacy mode takes the low bit of u instead of v.
inline uint32_t twist_legacy(uint32_t m, uint32_t u, uint32_t v) {
    return m ^ (mix_bits(u, v) >> 1) ^ (static_cast<uint32_t>(-static_cast<int32_t>(lo_bit(u))) & 0x9908b0dfu);
}

void reload(Twister& t) {
    uint32_t* s = t.state;
    uint32_t* p = s;
    auto tw = t.mode == MtMode::MT19937 ? twist : twist_legacy;
    // Refills in place: 227 words read p[M], still from the old table, then 396 words read p[M -
    // N], already rewritten. The 624th word wraps round to s[0], so the order of the loops fixes
    // the sequence.
    for (int i = N - M; i--; ++p) *p = tw(p[M], p[0], p[1]);
    for (int i = M; --i; ++p) *p = tw(p[M - N], p[0], p[1]);
    *p = tw(p[M - N], p[0], s[0]);
    t.left = N;
    t.next = s;
}

}  // namespace

void mt_seed(uint32_t seed, MtMode mode) {
    Twister& t = *MT;
    t.mode = mode;
    t.state[0] = seed;
    for (int i = 1; i < N; ++i)
        t.state[i] = 1812433253u * (t.state[i - 1] ^ (t.state[i - 1] >> 30)) + static_cast<uint32_t>(i);
    reload(t);
    t.seeded = true;
}

uint32_t mt_next() {
    Twister& t = *MT;
    // Self-seeding selects MT19937 whatever mode was set before, and it fills the table, so the
    // reload check below does not fire again.
    if (!t.seeded) mt_seed(static_cast<uint32_t>(fresh_seed() >> 32), MtMode::MT19937);
    if (t.left == 0) reload(t);
    --t.left;
    uint32_t s1 = *t.next++;
    s1 ^= s1 >> 11;
    s1 ^= (s1 << 7) & 0x9d2c5680u;
    s1 ^= (s1 << 15) & 0xefc60000u;
    return s1 ^ (s1 >> 18);
}

// The old mode stays in place, which is why mt_range tests `seeded` before it looks at `mode`.
void mt_reset() { MT->seeded = false; }

namespace {

uint64_t range32(uint32_t umax) {
    uint32_t result = mt_next();
    // `umax` is inclusive. The full range must return here, since ++umax would wrap to 0 and the
    // modulo below would divide by zero.
    if (umax == UINT32_MAX) return result;
    ++umax;
    if ((umax & (umax - 1)) != 0) {
        // Draws above the last whole multiple of umax are rejected to keep the result uniform. For
        // six values the limit is 4294967291, so the top four draws are thrown away. Powers of two
        // divide the range evenly and skip this.
        uint32_t limit = UINT32_MAX - (UINT32_MAX % umax) - 1;
        while (result > limit) result = mt_next();
    }
    return result % umax;
}

// Two draws, the first one the low half, as PHP combines them.
uint64_t next64() {
    // Drawn in its own statement because the operands of | have no fixed evaluation order.
    uint64_t lo = mt_next();
    return lo | (static_cast<uint64_t>(mt_next()) << 32);
}

uint64_t range64(uint64_t umax) {
    uint64_t result = next64();
    if (umax == UINT64_MAX) return result;
    ++umax;
    if ((umax & (umax - 1)) != 0) {
        uint64_t limit = UINT64_MAX - (UINT64_MAX % umax) - 1;
        while (result > limit) result = next64();
    }
    return result % umax;
}

}  // namespace

int64_t mt_range(int64_t min, int64_t max) {
    if (MT->seeded && MT->mode == MtMode::PHP) {
        // The legacy mode scales a 31-bit draw into the range.
        int64_t n = static_cast<int64_t>(mt_next() >> 1);
        // For 1 to 6, a draw n of 2^30 gives 6 * 0.5 = 3 and so returns 4.
        return min + static_cast<int64_t>((static_cast<double>(max) - static_cast<double>(min) + 1.0) *
                                          (static_cast<double>(n) / (2147483647.0 + 1.0)));
    }
    // Unsigned arithmetic keeps wide ranges from overflowing: -5 to 5 gives 10, and adding `min`
    // back below wraps to the right signed value.
    uint64_t umax = static_cast<uint64_t>(max) - static_cast<uint64_t>(min);
    uint64_t r = umax > UINT32_MAX ? range64(umax) : range32(static_cast<uint32_t>(umax));
    return static_cast<int64_t>(static_cast<uint64_t>(min) + r);
}

// ---- rand --------------------------------------------------------------------------

namespace {

constexpr uint64_t UNSEEDED = 0x123456789ABCDEF0ull;
std::atomic<uint64_t> RAND_STATE{UNSEEDED};

uint64_t clock_seed() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec < 0) return 0x123456789ABCDEDAull;
    return (static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec)) ^ UNSEEDED;
}

uint64_t xorshift(uint64_t x) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
}

}  // namespace

int64_t rand_range(int64_t min, int64_t max) {
    // One compare-and-swap per call: concurrent callers each advance the
    // shared word once.
    uint64_t old = RAND_STATE.load(std::memory_order_relaxed);
    uint64_t next;
    do {
        // A failed exchange reloads `old`, so the step is computed again from the value another
        // thread stored.
        next = xorshift(old == UNSEEDED ? clock_seed() : old);
    } while (!RAND_STATE.compare_exchange_weak(old, next, std::memory_order_relaxed));
    // Tested after the exchange, so even an empty range advances the shared state.
    if (max <= min) return min;
    uint64_t span = static_cast<uint64_t>(max) - static_cast<uint64_t>(min) + 1;
    // The whole 64-bit range: every state is already a uniform draw.
    if (span == 0) return static_cast<int64_t>(next);
    return static_cast<int64_t>(static_cast<uint64_t>(min) + next % span);
}

uint64_t rand_state_for_tests() { return RAND_STATE.load(); }

Pval mt_rand_value(Pval min, Pval max) {
    if (tavun::type_code(min) == TAVUN_T_ABSENT) return value::integer(mt_next() >> 1);
    const int64_t lo = value::to_int(min);
    const int64_t hi = tavun::type_code(max) == TAVUN_T_ABSENT ? 2147483647 : value::to_int(max);
    if (hi < lo)
        errors::throw_error("ValueError", "mt_rand(): Argument #2 ($max) must be greater than or equal to argument #1 ($min)");
    return value::integer(mt_range(lo, hi));
}

Pval mt_srand_value(Pval seed, Pval mode) {
    // An integer seed keeps its low 32 bits only: 4294967297 seeds the same sequence as 1.
    const uint32_t s = value::is_nullish(seed) ? static_cast<uint32_t>(fresh_seed() >> 32)
                                               : static_cast<uint32_t>(value::to_int(seed));
    const MtMode m = !value::is_nullish(mode) && value::to_int(mode) == 1 ? MtMode::PHP : MtMode::MT19937;
    mt_seed(s, m);
    return value::null();
}

Pval rand_value(Pval min, Pval max) {
    // Bounds that are not ints are not converted; they take the default, as absent ones do.
    const int64_t lo = tavun::type_code(min) == TAVUN_T_INT ? value::int_of(min) : 0;
    const int64_t hi = tavun::type_code(max) == TAVUN_T_INT ? value::int_of(max) : 2147483647;
    return value::integer(rand_range(lo, hi));
}

}  // namespace tavun::stdlib_math
