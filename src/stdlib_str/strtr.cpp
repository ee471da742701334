// strtr's translation tables and the per-thread cache.
#include "stdlib_str/strtr.h"

#include <algorithm>
#include <cstring>

#include "gc/binding.h"
#include "value/convert.h"
#include "stdlib_str/str.h"
#include "value/array.h"
#include "value/pval.h"

namespace tavun::stdlib_str {

namespace {

// The sort key's second byte: a one-byte key counts as 256, after every
// longer key with the same first byte.
unsigned second_of(const std::string& k) { return k.size() > 1 ? static_cast<unsigned char>(k[1]) : 256u; }

// A table is found again by the array's block address together with its entry count; the contents
// are not compared.
struct CacheEntry {
    const TavunArray* block;
    uint64_t count;
    std::shared_ptr<const StrtrTable> table;
};
thread_local std::vector<CacheEntry> t_cache;  // least recently used first

}  // namespace

// Sorts the pairs so that the first match met in a lookup is also the longest. Keys that differ in
// the second byte can't match the same input, longer keys come first among those that share it,
// and one-byte keys come last. For "abc" the order tried is "abc", "ab", "a".
std::shared_ptr<const StrtrTable> StrtrTable::build(const TavunArray& array) {
    auto t = std::make_shared<StrtrTable>();
    t->pairs.reserve(array.count());
    for (const Entry& e : array.entries) {
        std::string key = type_code(e.key) == TAVUN_T_STRING ? std::string(value::string_bytes(e.key))
                                                             : std::to_string(value::int_of(e.key));
        // An empty key would match everywhere without consuming input, and the sort and the
        // buckets both read the first byte.
        if (key.empty()) continue;
        t->pairs.emplace_back(std::move(key), value::PhpBytes(e.value).take());
    }
    std::stable_sort(t->pairs.begin(), t->pairs.end(), [](const auto& a, const auto& b) {
        unsigned char fa = static_cast<unsigned char>(a.first[0]), fb = static_cast<unsigned char>(b.first[0]);
        if (fa != fb) return fa < fb;
        unsigned sa = second_of(a.first), sb = second_of(b.first);
        if (sa != sb) return sa < sb;
        return a.first.size() > b.first.size();
    });
    // Bucket offsets by first byte.
    uint32_t counts[256] = {};
    for (const auto& p : t->pairs) counts[static_cast<unsigned char>(p.first[0])]++;
    // Running sums turn the counts into offsets, so the keys starting with byte b are
    // pairs[buckets[b]] up to, but not including, pairs[buckets[b + 1]].
    for (int b = 0; b < 256; b++) t->buckets[b + 1] = t->buckets[b] + counts[b];
    // Second-level indexes for the crowded buckets.
    for (int b = 0; b < 256; b++) {
        uint32_t lo = t->buckets[b], hi = t->buckets[b + 1];
        if (hi - lo <= STRTR_SECOND_LEVEL_ABOVE) continue;
        std::array<uint32_t, 258> idx{};
        uint32_t per[257] = {};
        for (uint32_t i = lo; i < hi; i++) per[second_of(t->pairs[i].first)]++;
        for (int s = 0; s < 257; s++) idx[s + 1] = idx[s] + per[s];
        t->seconds.push_back(idx);
        // Stored after the push, so the number is one more than the position and 0 is left to mean
        // that the bucket has no second level.
        t->second_index[b] = static_cast<uint16_t>(t->seconds.size());
    }
    return t;
}

std::string StrtrTable::apply(std::string_view in) const {
    std::string out;
    apply_into(in, out);
    return out;
}

// Scans left to right and copies unmatched stretches in one go. Replacements are never scanned
// again, so swapping a and b turns "ab" into "ba". The input must not point into out, which is
// cleared first.
void StrtrTable::apply_into(std::string_view in, std::string& out) const {
    out.clear();
    out.reserve(in.size());
    bool present[256] = {};
    for (int b = 0; b < 256; b++) present[b] = buckets[b] != buckets[b + 1];
    const size_t n = in.size();
    size_t p = 0, run = 0;  // [run, p) is copied input not yet appended
    auto matches = [&](const std::string& key) {
        // The length test comes first, so the comparison never reads past the end of the input.
        return key.size() <= n - p && std::memcmp(in.data() + p, key.data(), key.size()) == 0;
    };
    while (p < n) {
        unsigned char b = static_cast<unsigned char>(in[p]);
        if (!present[b]) {
            p++;
            continue;
        }
        const std::pair<std::string, std::string>* hit = nullptr;
        uint32_t lo = buckets[b], hi = buckets[b + 1];
        if (uint16_t si = second_index[b]; si != 0) {
            const auto& idx = seconds[si - 1];
            // The last input byte has no successor, so there only a one-byte key can match.
            if (n - p >= 2) {
                unsigned char s = static_cast<unsigned char>(in[p + 1]);
                for (uint32_t i = lo + idx[s]; i < lo + idx[s + 1] && !hit; i++)
                    if (matches(pairs[i].first)) hit = &pairs[i];
            }
            // Slot 256 holds the one-byte key. It needs no comparison, since its only byte is the
            // one that chose the bucket, and it is tried last so that longer keys win.
            if (!hit && idx[256] != idx[257]) hit = &pairs[lo + idx[256]];
        } else {
            for (uint32_t i = lo; i < hi && !hit; i++)
                if (matches(pairs[i].first)) hit = &pairs[i];
        }
        if (!hit) {
            p++;
            continue;
        }
        out.append(in.data() + run, p - run);
        // Called for its size check alone: a result beyond MAX_STRING ends in the runtime's error
        // before the append.
        stdlib_str::size_sum(out.size(), hit->second.size());
        out.append(hit->second);
        p += hit->first.size();
        run = p;
    }
    out.append(in.data() + run, n - run);
}

std::shared_ptr<const StrtrTable> table_for(Pval array) {
    const TavunArray* a = value::array_block(array);
    // In these cases the table is built for this call only, and the cache is neither read nor
    // changed.
    if (gc::allocation::has_heap() || !a->shared) return StrtrTable::build(*a);
    for (size_t i = 0; i < t_cache.size(); i++) {
        if (t_cache[i].block == a && t_cache[i].count == a->count()) {
            // The entry is moved out before the erase and put back at the end, which keeps the
            // order by use. With A, B, C stored, a hit on A leaves B, C, A, so B is the next to
            // go.
            CacheEntry hit = std::move(t_cache[i]);
            t_cache.erase(t_cache.begin() + static_cast<ptrdiff_t>(i));
            t_cache.push_back(std::move(hit));
            return t_cache.back().table;
        }
    }
    auto table = StrtrTable::build(*a);
    if (t_cache.size() >= STRTR_CACHE_ENTRIES) t_cache.erase(t_cache.begin());
    t_cache.push_back(CacheEntry{a, a->count(), table});
    return table;
}

// The swap also frees the vector's storage. A table that a caller still holds stays alive through
// its shared pointer.
void clear_strtr_cache() { std::vector<CacheEntry>().swap(t_cache); }
size_t strtr_cache_size() { return t_cache.size(); }

}  // namespace tavun::stdlib_str
