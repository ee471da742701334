// The array key hashes, under a per-process random key: SipHash-1-3
// (hash_key) and the faster keyed hashes the key index probes with
// (slot_hash).
#include <cstring>
#include <mutex>
#include <sys/random.h>

#include "support/fatal.h"
#include "value/array.h"

namespace tavun {

namespace {

// The one secret of both hashes (see index_hash_key).
struct HashKey {
    uint64_t k0, k1;
};
HashKey process_key() {
    const IndexHashKey& k = index_hash_key();
    return HashKey{k.k0, k.k1};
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

inline uint64_t load_le(const unsigned char* p) {
    uint64_t m;
    std::memcpy(&m, p, 8);  // x86-64 and the other targets are little-endian
    return m;
}

// SipHash-1-3 of the message `tag` byte followed by `bytes`, one compression
// round per 8-byte word.
uint64_t siphash13(uint64_t k0, uint64_t k1, unsigned char tag, const unsigned char* bytes, size_t len) {
    SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
               k1 ^ 0x7465646279746573ULL};
    const uint64_t total = len + 1;
    auto compress = [&](uint64_t m) {
        s.v3 ^= m;
        s.round();
        s.v0 ^= m;
    };
    // The message is shifted by the tag byte: word i is tag-or-previous byte
    // followed by seven bytes of the key.
    unsigned char first[8] = {tag, 0, 0, 0, 0, 0, 0, 0};
    size_t take = len < 7 ? len : 7;
    // An empty key may come with a null pointer, which memcpy must never see.
    if (take) std::memcpy(first + 1, bytes, take);
    size_t pos = take;
    uint64_t last;
    if (total < 8) {
        last = load_le(first) | (total & 0xFF) << 56;
    } else {
        compress(load_le(first));
        while (len - pos >= 8) {
            compress(load_le(bytes + pos));
            pos += 8;
        }
        unsigned char tail[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        if (len > pos) std::memcpy(tail, bytes + pos, len - pos);
        last = load_le(tail) | (total & 0xFF) << 56;
    }
    compress(last);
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

namespace {

inline uint64_t fold(uint64_t a, uint64_t b) { return index_fold(a, b); }

// The bytes hash's starting word for a key of `len` bytes.
inline uint64_t length_seed(uint64_t k0, uint64_t k1, uint64_t len) {
    return k0 ^ fold(len ^ k1, 0x9E3779B97F4A7C15ULL);
}

// The index hash of a bytes key of 16 bytes or more (a shorter one is
// TavunArray::short_words_slot_hash's): one folded multiply per 16 bytes, each
// word offset by a secret word, the chain seeded with the secret and the
// length (so keys that differ only by trailing zero bytes differ). Keyed
// from the random source, so keys that meet in one slot cannot be chosen
// without the secret; about a quarter of SipHash's work on short keys.
uint64_t keyed_fold(uint64_t k0, uint64_t k1, const unsigned char* bytes, size_t len) {
    uint64_t seed = length_seed(k0, k1, len);
    size_t pos = 0;
    while (len - pos >= 16) {
        seed = fold(load_le(bytes + pos) ^ k1, load_le(bytes + pos + 8) ^ seed);
        pos += 16;
    }
    // The last 0 to 15 bytes as two little-endian words padded with zeros,
    // read in place with fixed-size loads that stay inside the key (a byte
    // copy into a stack buffer read back as words stalls on store
    // forwarding, and most keys end here). An empty key may come with a
    // null pointer, which is never read.
    const size_t rest = len - pos;
    const char* t = reinterpret_cast<const char*>(bytes + pos);
    uint64_t lo = 0, hi = 0;
    if (rest >= 8) {
        lo = load_le(bytes + pos);
        hi = value::detail::inline_payload(t + 8, rest - 8);
    } else {
        lo = value::detail::inline_payload(t, rest);
    }
    uint64_t h = fold(lo ^ k1, hi ^ seed);
    return fold(h ^ k0, k1 | 1);
}

}  // namespace

IndexHashKey draw_index_hash_key() {
    uint64_t words[2];
    size_t got = 0;
    auto* p = reinterpret_cast<unsigned char*>(words);
    while (got < sizeof(words)) {
        ssize_t n = getrandom(p + got, sizeof(words) - got, 0);
        if (n < 0) fatal("cannot read the system random source");
        got += static_cast<size_t>(n);
    }
    IndexHashKey key{words[0], words[1], {}};
    for (uint64_t len = 0; len < 16; len++) key.short_seed[len] = length_seed(key.k0, key.k1, len);
    return key;
}

uint64_t TavunArray::bytes_slot_hash(const ArrayKey& key) {
    std::string_view b = key.bytes();
    if (b.size() < 16) return short_bytes_slot_hash(b.data(), b.size());
    HashKey k = process_key();
    return keyed_fold(k.k0, k.k1, reinterpret_cast<const unsigned char*>(b.data()), b.size());
}

}  // namespace tavun
