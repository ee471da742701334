// The array key hash: SipHash-1-3 under a per-process random key.
#include <mutex>
#include <sys/random.h>

#include "support/fatal.h"
#include "value/array.h"

namespace tavun {

namespace {

struct HashKey {
    uint64_t k0, k1;
};

HashKey process_key() {
    // Drawn once, at first use, from the operating system's random source;
    // read-only afterwards.
    static const HashKey key = [] {
        uint64_t words[2];
        size_t got = 0;
        auto* p = reinterpret_cast<unsigned char*>(words);
        while (got < sizeof(words)) {
            ssize_t n = getrandom(p + got, sizeof(words) - got, 0);
            if (n < 0) fatal("cannot read the system random source");
            got += static_cast<size_t>(n);
        }
        return HashKey{words[0], words[1]};
    }();
    return key;
}

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
    uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
};

// SipHash-1-3 of the message `tag` byte followed by `bytes`.
uint64_t siphash13(uint64_t k0, uint64_t k1, unsigned char tag, const unsigned char* bytes, size_t len) {
    SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
               k1 ^ 0x7465646279746573ULL};
    uint64_t total = len + 1;
    // Stream the message (tag, bytes...) in 8-byte little-endian words.
    unsigned char block[8];
    size_t fill = 0;
    auto feed = [&](unsigned char c) {
        block[fill++] = c;
        if (fill == 8) {
            uint64_t m = 0;
            for (int i = 7; i >= 0; i--) m = (m << 8) | block[i];
            s.v3 ^= m;
            s.round();
            s.v0 ^= m;
            fill = 0;
        }
    };
    feed(tag);
    for (size_t i = 0; i < len; i++) feed(bytes[i]);
    uint64_t last = (total & 0xFF) << 56;
    for (size_t i = 0; i < fill; i++) last |= static_cast<uint64_t>(block[i]) << (8 * i);
    s.v3 ^= last;
    s.round();
    s.v0 ^= last;
    s.v2 ^= 0xFF;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

uint64_t siphash13_for_test(uint64_t k0, uint64_t k1, unsigned char tag, const unsigned char* bytes, size_t len) {
    return siphash13(k0, k1, tag, bytes, len);
}

uint64_t TavunArray::hash_key(const ArrayKey& key) {
    HashKey k = process_key();
    if (key.is_int) {
        unsigned char le[8];
        uint64_t u = static_cast<uint64_t>(key.i);
        for (int i = 0; i < 8; i++) le[i] = static_cast<unsigned char>(u >> (8 * i));
        return siphash13(k.k0, k.k1, 0, le, 8);
    }
    std::string_view b = key.bytes();
    return siphash13(k.k0, k.k1, 1, reinterpret_cast<const unsigned char*>(b.data()), b.size());
}

}  // namespace tavun
