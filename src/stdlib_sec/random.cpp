// The random source: the kernel's getrandom(2) and nothing weaker. A source
// that cannot deliver is an error the caller sees, never a silent fallback.
#include <atomic>
#include <cerrno>
#include <sys/random.h>

#include "errors/errors.h"
#include "stdlib_sec/digest.h"

namespace tavun::stdlib_sec {

namespace {

long kernel_getrandom(void* buf, size_t n, unsigned flags) { return getrandom(buf, n, flags); }

std::atomic<RandomSource> g_source{&kernel_getrandom};

}  // namespace

void set_random_source(RandomSource source) {
    g_source.store(source ? source : &kernel_getrandom, std::memory_order_release);
}

void os_random(uint8_t* buf, size_t n) {
    const RandomSource source = g_source.load(std::memory_order_acquire);
    size_t got = 0;
    while (got < n) {
        // getrandom hands out at most 32 MiB per call; larger requests loop.
        const long r = source(buf + got, n - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) errors::throw_error("Exception", "Could not gather sufficient random data");
        got += static_cast<size_t>(r);
    }
}

uint64_t random_u64() {
    uint8_t b[8];
    os_random(b, sizeof b);
    uint64_t v = 0;
    for (uint8_t x : b) v = (v << 8) | x;
    return v;
}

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
