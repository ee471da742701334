// The seed stream: unpredictable 64-bit values for generators that seed
// themselves.
#include <atomic>
#include <cstdint>

#include "stdlib_math/random.h"

namespace tavun::stdlib_math {

namespace {

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
}

// SipHash-1-3 of one 8-byte message.
uint64_t siphash13_u64(uint64_t k0, uint64_t k1, uint64_t m) {
    uint64_t v0 = k0 ^ 0x736f6d6570736575ull, v1 = k1 ^ 0x646f72616e646f6dull;
    uint64_t v2 = k0 ^ 0x6c7967656e657261ull, v3 = k1 ^ 0x7465646279746573ull;
    v3 ^= m; sip_round(v0, v1, v2, v3); v0 ^= m;
    // The closing word carries the message length, 8, in its top byte. No message bytes are left
    // over to fill the rest.
    uint64_t last = uint64_t{8} << 56;
    v3 ^= last; sip_round(v0, v1, v2, v3); v0 ^= last;
    v2 ^= 0xff;
    sip_round(v0, v1, v2, v3); sip_round(v0, v1, v2, v3); sip_round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

struct SeedKeys {
    bool ready = false;
    uint64_t k0 = 0, k1 = 0;
};
thread_local SeedKeys SEED_KEYS;
std::atomic<uint64_t> SEED_COUNTER{0};

}  // namespace

uint64_t fresh_seed() {
    SeedKeys& keys = SEED_KEYS;
    // `ready` is set only after os_random has returned, so when it throws, the keys stay unset and
    // the thread's next call tries again.
    if (!keys.ready) {
        uint64_t k[2];
        os_random(k, sizeof k);
        keys.k0 = k[0];
        keys.k1 = k[1];
        keys.ready = true;
    }
    uint64_t k0 = keys.k0++;
    // Relaxed order is enough: each call needs a counter value of its own, but no other memory is
    // published through it. The increment is atomic, so two threads cannot receive the same value
    // until the counter wraps.
    uint64_t c = SEED_COUNTER.fetch_add(1, std::memory_order_relaxed);
    return siphash13_u64(k0, keys.k1, c);
}

}  // namespace tavun::stdlib_math
