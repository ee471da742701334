// The array block against a plain model of its algorithm: entries moved on
// every removal, the index rebuilt from scratch on every change that the
// description rebuilds on. The block may keep its entries and index
// differently (a removed front, a larger index, a key run without slots) but
// every result must be the model's: entries, next_free, the packed flag, and
// the capacities reported to the collector (external_bytes, beside the
// block's kept key hashes; a key run is charged the index it stands for),
// for the block and for its clone. An indexed block
// keeps each entry's index hash at the entry's storage position, one word per
// place of the entry storage: every kept word must be its key's hash after
// every step, since growths and removals use it instead of the key.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/rooted.h"
#include "value/array.h"

using namespace tavun;
using testsupport::Rooted;

namespace {

Pval S(std::string_view s) { return value::from_str(s); }
Pval I(int64_t i) { return value::integer(i); }
TavunArray& hold(const TavunArray& contents) { return *value::array_block(value::from_array(contents)); }

struct ModelKey {
    bool is_int;
    int64_t i;
    std::string s;
    bool operator==(const ModelKey& o) const { return is_int == o.is_int && (is_int ? i == o.i : s == o.s); }
};

std::string text(const ModelKey& k) { return k.is_int ? "i:" + std::to_string(k.i) : "s:" + k.s; }
std::string text(const Pval& k) {
    if (type_code(k) == TAVUN_T_INT) return "i:" + std::to_string(value::int_of(k));
    return "s:" + std::string(value::string_bytes(k));
}

// The block as the plain algorithm keeps it: only what is observable.
struct Model {
    std::vector<std::pair<ModelKey, int64_t>> entries;
    int64_t next_free = 0;
    bool packed = true;
    uint64_t entry_cap = 0;
    uint64_t slot_len = 0, slot_cap = 0;
    // Int keys that follow each other (not a list, more than 8): the block
    // keeps no slots for them, and is charged the index they stand for.
    bool run = false;

    static uint64_t index_size(uint64_t n) {
        uint64_t l = 1;
        while (l < 2 * n) l <<= 1;
        return l;
    }
    bool keys_are_positions() const {
        for (size_t i = 0; i < entries.size(); i++)
            if (!entries[i].first.is_int || entries[i].first.i != static_cast<int64_t>(i)) return false;
        return true;
    }
    bool keys_are_a_run() const {
        if (entries.empty() || !entries[0].first.is_int) return false;
        const uint64_t first = static_cast<uint64_t>(entries[0].first.i);
        if (static_cast<uint64_t>(INT64_MAX) - first < entries.size() - 1) return false;
        for (size_t i = 1; i < entries.size(); i++)
            if (!entries[i].first.is_int || static_cast<uint64_t>(entries[i].first.i) != first + i) return false;
        return true;
    }
    void rebuild() {
        slot_len = 0;
        run = false;
        packed = keys_are_positions();
        if (packed || entries.size() < 9) return;
        slot_len = index_size(entries.size());
        run = keys_are_a_run();
        if (!run && slot_len > slot_cap) slot_cap = slot_len;
    }
    void grow_entries() {
        if (entries.size() == entry_cap) entry_cap = entry_cap < 4 ? 4 : entry_cap * 2;
    }
    void append(const ModelKey& k, int64_t v) {
        grow_entries();
        entries.push_back({k, v});
        uint64_t n = entries.size();
        if (packed) {
            if (k.is_int && k.i == static_cast<int64_t>(n - 1)) return;
            rebuild();
        } else if (slot_len == 0) {
            if (n > 8) rebuild();
        } else if (slot_len < 2 * n || (run && !keys_are_a_run())) {
            rebuild();
        }
    }
    int64_t find(const ModelKey& k) const {
        for (size_t i = 0; i < entries.size(); i++)
            if (entries[i].first == k) return static_cast<int64_t>(i);
        return -1;
    }
    void set(const ModelKey& k, int64_t v) {
        int64_t p = find(k);
        if (p >= 0) {
            entries[p].second = v;
            return;
        }
        if (k.is_int && k.i >= next_free) next_free = TavunArray::next_after(k.i);
        append(k, v);
    }
    void push(int64_t v) {
        ModelKey k{true, next_free, {}};
        next_free = TavunArray::next_after(next_free);
        append(k, v);
    }
    bool remove(const ModelKey& k) {
        int64_t p = find(k);
        if (p < 0) return false;
        entries.erase(entries.begin() + p);
        rebuild();
        return true;
    }
    void pop() {
        if (entries.empty()) return;
        entries.pop_back();
        if (packed) {
            next_free = static_cast<int64_t>(entries.size());
            return;
        }
        bool any = false;
        int64_t max = 0;
        for (auto& e : entries)
            if (e.first.is_int && (!any || e.first.i > max)) {
                max = e.first.i;
                any = true;
            }
        next_free = any ? TavunArray::next_after(max) : 0;
        rebuild();
    }
    void renumber() {
        int64_t k = 0;
        for (auto& e : entries)
            if (e.first.is_int) e.first.i = k++;
        next_free = k;
        rebuild();
    }
    void shift() {
        if (entries.empty()) return;
        entries.erase(entries.begin());
        renumber();
    }
    void unshift(int64_t v) {
        grow_entries();
        entries.insert(entries.begin(), {ModelKey{true, 0, {}}, v});
        renumber();
    }
    uint64_t external_bytes() const { return entry_cap * 32 + (run && slot_len > slot_cap ? slot_len : slot_cap) * 4; }
    Model clone() const {
        Model r = *this;
        r.entry_cap = entries.size();
        r.slot_cap = run ? 0 : slot_len;
        return r;
    }
};

void expect_same(const TavunArray& a, const Model& m, const std::string& where) {
    ASSERT_EQ(a.count(), m.entries.size()) << where;
    for (size_t i = 0; i < m.entries.size(); i++) {
        ASSERT_EQ(text(a.entries[i].key), text(m.entries[i].first)) << where << " entry " << i;
        ASSERT_EQ(value::int_of(a.entries[i].value), m.entries[i].second) << where << " entry " << i;
    }
    ASSERT_EQ(a.next_free, m.next_free) << where;
    ASSERT_EQ(a.packed != 0, m.packed) << where;
    ASSERT_EQ(a.external_bytes(), m.external_bytes() + 8 * a.hash_cap) << where;
    if (a.slots.len > 0) {
        ASSERT_GE(a.hash_cap, a.entries.cap + a.head) << where;
        for (size_t i = 0; i < m.entries.size(); i++)
            ASSERT_EQ(a.hashes[a.head + i], TavunArray::slot_hash(value::to_array_key(a.entries[i].key)))
                << where << " hash of entry " << i;
    }
    for (size_t i = 0; i < m.entries.size(); i++) {
        TavunArray::Found f = a.find(value::to_array_key(a.entries[i].key));
        ASSERT_TRUE(f.found) << where << " key " << text(m.entries[i].first);
        ASSERT_EQ(f.position, i) << where << " key " << text(m.entries[i].first);
    }
}

// Operation mixes, each a table row: how often each kind of key and
// operation comes up. The runs cover lists emptied from the front and the
// back (the key run and the front removal), queues (removal at the front,
// appends at the back, so the storage is compacted), hashed arrays with
// holes anywhere, string keys whose index grows while the front is removed,
// and shift/unshift renumbering.
struct Mix {
    const char* name;
    int key_range;     // keys drawn from [-4, key_range)
    int string_share;  // one in string_share keys is a string (0: none)
    int set, push, remove_front, remove_back, remove_any, pop, shift, unshift, probe;
};

TEST(ArrayLayout, OperationsMatchThePlainAlgorithm) {
    const Mix mixes[] = {
        {"list emptied from the front", 400, 0, 0, 6, 5, 0, 0, 0, 0, 0, 1},
        {"list emptied from the back", 400, 0, 0, 6, 0, 5, 0, 0, 0, 0, 1},
        {"queue", 400, 0, 0, 5, 5, 0, 0, 0, 0, 0, 1},
        {"sparse ints", 300, 0, 6, 2, 1, 1, 3, 1, 0, 0, 2},
        {"strings and ints", 120, 2, 6, 2, 1, 1, 3, 2, 0, 0, 2},
        {"strings", 150, 1, 6, 0, 1, 1, 3, 2, 0, 0, 2},
        {"string queue", 2000, 1, 6, 0, 3, 0, 0, 0, 0, 0, 1},
        {"renumbering", 60, 3, 5, 3, 1, 1, 1, 1, 1, 1, 1},
    };
    for (const Mix& mix : mixes) {
        std::mt19937_64 rng(99);
        for (int round = 0; round < 6; round++) {
            // The array is rooted, and every tenth step ends at a safepoint
            // as a loop of compiled code does: under collector stress those
            // steps collect, and the array and its keys must survive them.
            Rooted held = value::from_array(TavunArray::with_capacity(0));
            TavunArray* a = value::array_block(held);
            Model m;
            const int total = mix.set + mix.push + mix.remove_front + mix.remove_back + mix.remove_any + mix.pop +
                              mix.shift + mix.unshift + mix.probe;
            for (int step = 0; step < 1500; step++) {
                const std::string where = std::string(mix.name) + " round " + std::to_string(round) + " step " +
                                          std::to_string(step);
                int64_t kv = static_cast<int64_t>(rng() % static_cast<uint64_t>(mix.key_range + 4)) - 4;
                bool str = mix.string_share && rng() % static_cast<uint64_t>(mix.string_share) == 0;
                ModelKey mk = str ? ModelKey{false, 0, "k" + std::to_string(kv)} : ModelKey{true, kv, {}};
                Pval key = str ? S(mk.s) : I(kv);
                int64_t val = static_cast<int64_t>(rng() % 1000);
                int op = static_cast<int>(rng() % static_cast<uint64_t>(total));
                if ((op -= mix.set) < 0) {
                    a->set(key, I(val));
                    m.set(mk, val);
                } else if ((op -= mix.push) < 0) {
                    a->push(I(val));
                    m.push(val);
                } else if ((op -= mix.remove_front) < 0) {
                    if (m.entries.empty()) continue;
                    Pval first = a->entries[0].key;
                    ASSERT_TRUE(a->remove(first)) << where;
                    ASSERT_TRUE(m.remove(m.entries[0].first)) << where;
                } else if ((op -= mix.remove_back) < 0) {
                    if (m.entries.empty()) continue;
                    Pval last = a->entries[a->count() - 1].key;
                    ASSERT_TRUE(a->remove(last)) << where;
                    ASSERT_TRUE(m.remove(m.entries.back().first)) << where;
                } else if ((op -= mix.remove_any) < 0) {
                    ASSERT_EQ(a->remove(key), m.remove(mk)) << where;
                } else if ((op -= mix.pop) < 0) {
                    Pval v = a->pop();
                    if (!m.entries.empty()) {
                        ASSERT_EQ(value::int_of(v), m.entries.back().second) << where;
                    } else {
                        ASSERT_EQ(type_code(v), TAVUN_T_NULL) << where;
                    }
                    m.pop();
                } else if ((op -= mix.shift) < 0) {
                    a->shift();
                    m.shift();
                } else if ((op -= mix.unshift) < 0) {
                    a->unshift(I(val));
                    m.unshift(val);
                } else {
                    int64_t p = m.find(mk);
                    ASSERT_EQ(a->key_exists(key), p >= 0) << where;
                    if (p >= 0) {
                        ASSERT_EQ(value::int_of(a->get(key)), m.entries[p].second) << where;
                    }
                }
                ASSERT_NO_FATAL_FAILURE(expect_same(*a, m, where));
                if (step % 10 == 0) tavun_gc_safepoint();
                if (step % 97 == 0) {
                    // A copy reports what a copy of the plain block would, and
                    // goes on from there as its own array.
                    held = value::from_array(a->clone());
                    a = value::array_block(held);
                    m = m.clone();
                    ASSERT_NO_FATAL_FAILURE(expect_same(*a, m, where + " (clone)"));
                }
            }
        }
    }
}

// An unset loop over a long list goes through the key run and the removed
// front without ever hashing; the lookups stay exact at every step, and the
// list comes back to packed when its last hole is gone.
TEST(ArrayLayout, FrontRemovalsThenRefill) {
    TavunArray& a = hold(TavunArray::with_capacity(0));
    for (int64_t i = 0; i < 1000; i++) a.push(I(i * 3));
    for (int64_t i = 0; i < 990; i++) {
        ASSERT_TRUE(a.remove(I(i)));
        ASSERT_EQ(value::int_of(a.get(I(i + 1))), (i + 1) * 3);
        ASSERT_FALSE(a.key_exists(I(i)));
    }
    EXPECT_EQ(a.count(), 10u);
    EXPECT_EQ(a.next_free, 1000);
    EXPECT_FALSE(a.packed);
    // Popping the run keeps next_free one past the greatest key left.
    EXPECT_EQ(value::int_of(a.pop()), 999 * 3);
    EXPECT_EQ(a.next_free, 999);
    a.push(S("x"));
    EXPECT_EQ(value::int_of(a.get(I(998))), 998 * 3);
    Pval x = a.get(I(999));
    EXPECT_EQ(value::string_bytes(x), "x");
    // shift renumbers what is left: 0 .. 9, packed again.
    a.shift();
    EXPECT_TRUE(a.packed);
    EXPECT_EQ(a.count(), 9u);
    Pval moved = a.get(I(8));
    EXPECT_EQ(value::string_bytes(moved), "x");
}

}  // namespace
