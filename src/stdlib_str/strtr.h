// stdlib_str/strtr: the translation table of strtr's array form and the
// calling thread's cache of tables for shared arrays.
//
// A table holds the (key, replacement) pairs of one array sorted so that the
// first pair matching at a position is the longest match: by first byte, then
// by second byte (a one-byte key after every longer key with its first byte),
// then longer keys first. Bucket offsets give the pairs of each first byte;
// a bucket of more than 8 pairs also gets a second-level index by second byte.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavun.h"

namespace tavun {
class TavunArray;
}

namespace tavun::stdlib_str {

struct StrtrTable {
    std::vector<std::pair<std::string, std::string>> pairs;
    uint32_t buckets[257] = {};          // pairs with first byte b: [buckets[b], buckets[b + 1])
    uint16_t second_index[256] = {};     // 0, or 1 + the bucket's slot in `seconds`
    std::vector<std::array<uint32_t, 258>> seconds;  // relative to the bucket's start

    // Keys of the array in their string form (int keys in decimal), values in
    // theirs; empty keys are skipped.
    static std::shared_ptr<const StrtrTable> build(const TavunArray& array);

    // The input with every longest match replaced, scanned left to right; a
    // replacement is never translated again.
    std::string apply(std::string_view input) const;
    // The same into `out` (cleared first; its capacity is reused).
    void apply_into(std::string_view input, std::string& out) const;
};

// The table for `array`: from the calling thread's cache when the thread has
// no collector heap and the array block is marked shared (same block, same
// element count), else built for this call.
std::shared_ptr<const StrtrTable> table_for(Pval array);

// Empties the calling thread's cache (the end of each request scope).
void clear_strtr_cache();
// Entries now cached on the calling thread (at most 16).
size_t strtr_cache_size();

// A loop reuses a handful of tables; 16 keep them without holding memory for long.
inline constexpr size_t STRTR_CACHE_ENTRIES = 16;
inline constexpr size_t STRTR_SECOND_LEVEL_ABOVE = 8;

}  // namespace tavun::stdlib_str
