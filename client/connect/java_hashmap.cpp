// The iteration order of java.util.HashMap for a set of String keys: tables
// of powers of two grown at a load factor of 0.75, the bucket from the
// String hash spread by its high half, each bucket in insertion order.
#include <algorithm>
#include <numeric>

#include "login.h"
#include "std_lib.h"

namespace halvex::connect {

uint32_t java_hash(std::string_view key) {
    auto at = [&](size_t i) -> uint32_t { return i < key.size() ? static_cast<uint8_t>(key[i]) : 0; };
    uint32_t h = 0;
    for (size_t i = 0; i < key.size();) {
        const uint32_t b = at(i);
        uint32_t c;
        if (b < 0x80) {
            c = b;
            i += 1;
        } else if (b < 0xE0) {
            c = ((b & 0x1F) << 6) | (at(i + 1) & 0x3F);
            i += 2;
        } else if (b < 0xF0) {
            c = ((b & 0x0F) << 12) | ((at(i + 1) & 0x3F) << 6) | (at(i + 2) & 0x3F);
            i += 3;
        } else {
            c = ((b & 0x07) << 18) | ((at(i + 1) & 0x3F) << 12) | ((at(i + 2) & 0x3F) << 6) | (at(i + 3) & 0x3F);
            i += 4;
        }
        if (c >= 0x10000) {
            h = h * 31 + (0xD800 + ((c - 0x10000) >> 10));
            h = h * 31 + (0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            h = h * 31 + c;
        }
    }
    return h;
}

std::vector<size_t> java_hashmap_order(const std::vector<std::string>& keys, int64_t expected) {
    // The sizes follow PHP's integer rules, so that every expected size
    // ends as the same program in php-cli ends: a start size that does not
    // fit an integer wraps (a negative one leaves the capacity at 1), and
    // the doubling past 2^62 leaves the integers for the float 2^63, which
    // is above every start size and whose mask keeps only the sign bit, so
    // every key falls into bucket 0.
    constexpr uint64_t FLOAT_TOP = uint64_t{1} << 63;
    uint64_t capacity = 16;
    if (expected > 0) {
        const int64_t t = tavun::std_lib::intval(tavun_pval_float(static_cast<double>(expected) / 0.75 + 1.0));
        capacity = 1;
        while (capacity < FLOAT_TOP && static_cast<int64_t>(capacity) < t) capacity <<= 1;
    }
    for (uint64_t n = 1; n <= keys.size(); n++)
        if (n > static_cast<uint64_t>(static_cast<double>(capacity) * 0.75)) capacity <<= 1;
    const uint64_t mask = capacity == FLOAT_TOP ? 0 : capacity - 1;
    std::vector<uint64_t> bucket(keys.size());
    for (size_t i = 0; i < keys.size(); i++) {
        const uint32_t h = java_hash(keys[i]);
        bucket[i] = (h ^ (h >> 16)) & mask;
    }
    std::vector<size_t> order(keys.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return bucket[a] < bucket[b]; });
    return order;
}

}  // namespace halvex::connect
