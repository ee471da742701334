#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <variant>

#include "errors/errors.h"
#include "gc/alloc.h"
#include "support/php_cli.h"
#include "support/work_count.h"
#include "support/rooted.h"
#include "value/array.h"

using namespace tavun;
using testsupport::Rooted;

namespace {

Pval S(std::string_view s) { return value::from_str(s); }

// Arrays under test live in real array blocks, as script arrays do, so their
// storage is owned by the allocator like any other block's.
TavunArray& hold(const TavunArray& contents) { return *value::array_block(value::from_array(contents)); }
TavunArray& fresh() { return hold(TavunArray::with_capacity(0)); }
Pval I(int64_t i) { return value::integer(i); }

std::string key_text(const Pval& k) {
    if (type_code(k) == TAVUN_T_INT) return "i:" + std::to_string(value::int_of(k));
    return "s:" + std::string(value::string_bytes(k));
}

std::string dump_keys(const TavunArray& a) {
    std::string out;
    for (const Entry& e : a.entries) out += key_text(e.key) + " ";
    return out;
}

TEST(ArrayKeys, NormalisationTable) {
    struct Case {
        Pval key;
        const char* expect;  // "i:N" or "s:bytes"
    } cases[] = {
        {I(1), "i:1"},
        {S("1"), "i:1"},
        {value::floating(1.7), "i:1"},
        {value::boolean(true), "i:1"},
        {value::boolean(false), "i:0"},
        {S("01"), "s:01"},
        {S("-0"), "s:-0"},
        {S(" 1"), "s: 1"},
        {S("1 "), "s:1 "},
        {S("+7"), "s:+7"},
        {S("1e3"), "s:1e3"},
        {S("-7"), "i:-7"},
        {S("0"), "i:0"},
        {S("-9223372036854775808"), "i:-9223372036854775808"},
        {S("9223372036854775807"), "i:9223372036854775807"},
        {S("9223372036854775808"), "s:9223372036854775808"},
        {S("-9223372036854775809"), "s:-9223372036854775809"},
        {S(""), "s:"},
        {S("-"), "s:-"},
        // Around the first-byte test that lets most strings skip the digit
        // scan: '/' and ':' border the digits, and long forms are blocks.
        {S("00"), "s:00"},
        {S("1.0"), "s:1.0"},
        {S("-01"), "s:-01"},
        {S("9"), "i:9"},
        {S("/1"), "s:/1"},
        {S(":1"), "s::1"},
        {S("a1"), "s:a1"},
        {S("12345678901"), "i:12345678901"},
        {S("-12345678901"), "i:-12345678901"},
        {S("123456789012345678901"), "s:123456789012345678901"},
        {S("key12345678"), "s:key12345678"},
        {value::null(), "s:"},
        {value::absent(), "s:"},
        {value::floating(NAN), "i:0"},
        {value::floating(1e20), "i:9223372036854775807"},
        {value::floating(-1e20), "i:-9223372036854775808"},
        {value::floating(-1.9), "i:-1"},
        {Pval{0, TAVUN_T_ARRAY}, "s:Array"},
    };
    for (const Case& c : cases) {
        TavunArray& a = fresh();
        a.set(c.key, I(1));
        ASSERT_EQ(a.count(), 1u);
        EXPECT_EQ(key_text(a.entries[0].key), c.expect) << value::debug_form(c.key);
        EXPECT_TRUE(a.key_exists(c.key));
        // The same key added to a block with a key index, where a string key
        // takes the one-pass set (a digit-first string that is no canonical
        // integer stays on it); set again, it is found, not added twice.
        TavunArray& b = fresh();
        for (int i = 0; i < 16; i++) b.set(S("k" + std::to_string(i)), I(i));
        ASSERT_NE(b.slots.len, 0u);
        b.set(c.key, I(1));
        b.set(c.key, I(2));
        ASSERT_EQ(b.count(), 17u) << value::debug_form(c.key);
        EXPECT_EQ(key_text(b.entries[16].key), c.expect) << value::debug_form(c.key);
        EXPECT_EQ(value::int_of(b.get(c.key)), 2) << value::debug_form(c.key);
    }
}

TEST(ArrayKeys, OneKeyManyForms) {
    TavunArray& a = fresh();
    a.set(I(1), S("int"));
    a.set(S("1"), S("string"));
    a.set(value::floating(1.7), S("float"));
    a.set(value::boolean(true), S("bool"));
    EXPECT_EQ(a.count(), 1u);
    EXPECT_EQ(value::string_bytes(a.entries[0].value), "bool");
    for (const char* k : {"01", "-0", " 1", "1 "}) a.set(S(k), S(k));
    EXPECT_EQ(a.count(), 5u);
    a.set(value::null(), S("n"));
    Pval got = a.get(value::absent());
    EXPECT_EQ(value::string_bytes(got), "n");
}

// The same keys through php-cli, when it is installed: each key's normalised
// form must match what PHP stores.
TEST(ArrayKeys, MatchesPhpCli) {
    TAVUN_REQUIRE_PHP();
    const char* script =
        "php -r '$a=[]; foreach ([\"1\",\"01\",\"-0\",\" 1\",\"1 \",\"+7\",\"-7\",\"0\",\"1e3\","
        "\"-9223372036854775808\",\"9223372036854775808\",\"\"] as $k) { $a=[$k=>1]; "
        "foreach($a as $kk=>$v) echo (is_int($kk)?\"i:\":\"s:\").$kk, \"|\"; }'";
    FILE* p = popen(script, "r");
    ASSERT_NE(p, nullptr);
    std::string php;
    char buf[256];
    while (fgets(buf, sizeof buf, p)) php += buf;
    pclose(p);
    std::string ours;
    for (const char* k : {"1", "01", "-0", " 1", "1 ", "+7", "-7", "0", "1e3", "-9223372036854775808",
                          "9223372036854775808", ""}) {
        TavunArray& a = fresh();
        a.set(S(k), I(1));
        ours += key_text(a.entries[0].key) + "|";
    }
    EXPECT_EQ(ours, php);
}

TEST(ArrayModes, PackedUnindexedIndexed) {
    TavunArray& a = fresh();
    for (int i = 0; i < 20; i++) a.push(I(i));
    EXPECT_TRUE(a.packed);
    EXPECT_EQ(a.slots.len, 0u);

    TavunArray& s = fresh();
    for (int i = 0; i < 8; i++) s.set(S("key" + std::to_string(i)), I(i));
    EXPECT_FALSE(s.packed);
    EXPECT_EQ(s.slots.len, 0u);
    s.set(S("key8"), I(8));
    EXPECT_EQ(s.slots.len, 32u);
    for (int i = 9; i < 16; i++) s.set(S("key" + std::to_string(i)), I(i));
    EXPECT_EQ(s.slots.len, 32u);
    s.set(S("key16"), I(16));
    EXPECT_EQ(s.slots.len, 64u);
    for (int i = 0; i < 17; i++) EXPECT_EQ(value::int_of(s.get(S("key" + std::to_string(i)))), i);
    EXPECT_FALSE(s.key_exists(S("key17")));
}

TEST(ArrayModes, OverwriteKeepsPosition) {
    TavunArray& a = fresh();
    a.set(S("a"), I(1));
    a.set(S("b"), I(2));
    a.set(S("a"), I(3));
    EXPECT_EQ(dump_keys(a), "s:a s:b ");
    EXPECT_EQ(value::int_of(a.get(S("a"))), 3);
}

// $a[count($a)] = v on a list appends in place of a lookup: the list stays
// packed, and next_free moves only when the key reaches it (after the last
// entry was unset it is already past the end, as PHP keeps it).
TEST(ArrayModes, SetAtTheEndOfAList) {
    TavunArray& a = fresh();
    for (int64_t i = 0; i < 3; i++) a.set(I(i), I(i * 10));
    EXPECT_TRUE(a.packed);
    EXPECT_EQ(a.next_free, 3);
    EXPECT_TRUE(a.remove(I(2)));
    EXPECT_TRUE(a.remove(I(1)));
    EXPECT_EQ(a.next_free, 3);
    a.set(I(1), I(6));
    EXPECT_TRUE(a.packed);
    EXPECT_EQ(a.next_free, 3);
    a.set(I(2), I(7));
    EXPECT_EQ(a.next_free, 3);
    a.push(I(8));
    a.set(I(4), I(9));
    EXPECT_TRUE(a.packed);
    EXPECT_EQ(dump_keys(a), "i:0 i:1 i:2 i:3 i:4 ");
    EXPECT_EQ(value::int_of(a.get(I(2))), 7);
    EXPECT_EQ(value::int_of(a.get(I(4))), 9);
    EXPECT_EQ(a.next_free, 5);
    // One past the end is not the end: the list takes a key index.
    a.set(I(6), I(1));
    EXPECT_FALSE(a.packed);
    EXPECT_EQ(dump_keys(a), "i:0 i:1 i:2 i:3 i:4 i:6 ");
    EXPECT_EQ(a.next_free, 7);
}

TEST(ArrayRemoval, NextFreeAndModes) {
    TavunArray& a = fresh();
    a.push(S("a"));
    a.push(S("b"));
    a.push(S("c"));
    EXPECT_TRUE(a.remove(I(2)));
    EXPECT_TRUE(a.packed);
    EXPECT_EQ(a.next_free, 3);
    a.push(S("d"));
    EXPECT_FALSE(a.packed);
    EXPECT_EQ(dump_keys(a), "i:0 i:1 i:3 ");
    EXPECT_FALSE(a.remove(I(2)));

    TavunArray& p = fresh();
    for (const char* v : {"a", "b", "c"}) p.push(S(v));
    Pval popped = p.pop();
    EXPECT_EQ(value::string_bytes(popped), "c");
    p.push(S("z"));
    EXPECT_EQ(dump_keys(p), "i:0 i:1 i:2 ");

    TavunArray& n = fresh();
    n.set(I(-5), S("a"));
    n.set(I(-3), S("b"));
    EXPECT_EQ(n.next_free, 0);
    n.pop();
    EXPECT_EQ(n.next_free, -4);

    TavunArray& e = fresh();
    EXPECT_EQ(type_code(e.pop()), TAVUN_T_NULL);
    EXPECT_EQ(type_code(e.shift()), TAVUN_T_NULL);
}

TEST(ArrayRemoval, PopEmptiesAPackedListAndRefills) {
    TavunArray& a = fresh();
    for (int64_t i = 0; i < 20; i++) a.push(I(i * 10));
    for (int64_t i = 19; i >= 0; i--) {
        EXPECT_EQ(value::int_of(a.pop()), i * 10);
        EXPECT_TRUE(a.packed);
        EXPECT_EQ(a.next_free, i);
        if (i > 0) {
            EXPECT_EQ(value::int_of(a.get(I(i - 1))), (i - 1) * 10);
        }
        EXPECT_EQ(type_code(a.get(I(i))), TAVUN_T_NULL);
    }
    EXPECT_EQ(type_code(a.pop()), TAVUN_T_NULL);
    for (int64_t i = 0; i < 12; i++) a.push(I(i));
    EXPECT_TRUE(a.packed);
    EXPECT_EQ(a.count(), 12u);
    EXPECT_EQ(value::int_of(a.get(I(11))), 11);
    // Past the unindexed size, a popped hashed array keeps its index.
    TavunArray& h = fresh();
    for (int64_t i = 0; i < 12; i++) h.set(S("k" + std::to_string(i)), I(i));
    h.push(I(99));
    EXPECT_EQ(value::int_of(h.pop()), 99);
    EXPECT_EQ(h.next_free, 0);
    EXPECT_EQ(value::int_of(h.get(S("k11"))), 11);
}

// unset of the first key of a run of ascending int keys (a list unset from
// its front), to the last entry: after every removal the block is in the
// mode a rebuild of its index derives from the remaining entries (a run, a
// packed list once the keys are 0 .. m-1, unindexed at 8 entries or fewer),
// the removed key is gone, the rest are found, and next_free and the order
// are kept. Runs from 0 (the first removal turns the list into a run), from
// below 0 (the run becomes the list 0 .. m-1), from far above, and one with
// the other keys removed from its back in between.
TEST(ArrayRemoval, UnsetFromTheFrontOfARun) {
    struct Run {
        int64_t first;
        int64_t count;
        bool also_from_back;  // the last key removed after every second front removal
    };
    const Run runs[] = {{0, 9, false}, {0, 10, false}, {0, 40, false}, {-6, 20, false},
                        {-1, 12, false}, {1000, 33, false}, {0, 60, true}, {-30, 40, true}};
    for (const Run& r : runs) {
        SCOPED_TRACE(std::to_string(r.first) + " x " + std::to_string(r.count));
        TavunArray& a = fresh();
        for (int64_t i = 0; i < r.count; i++) a.set(I(r.first + i), I(i));
        const int64_t next_free = a.next_free;
        int64_t lo = r.first, hi = r.first + r.count;  // the keys left: lo .. hi-1
        for (int step = 0; lo < hi; step++) {
            ASSERT_TRUE(a.remove(I(lo)));
            lo++;
            if (r.also_from_back && step % 2 && lo < hi) {
                ASSERT_TRUE(a.remove(I(hi - 1)));
                hi--;
            }
            ASSERT_EQ(a.count(), static_cast<uint64_t>(hi - lo));
            TavunArray& derived = hold(a.clone());
            derived.rebuild_index();
            EXPECT_EQ(a.packed, derived.packed) << lo;
            EXPECT_EQ(a.ranged, derived.ranged) << lo;
            EXPECT_EQ(a.index_log2, derived.index_log2) << lo;
            EXPECT_EQ(a.slots.len, derived.slots.len) << lo;
            EXPECT_EQ(a.next_free, next_free);
            EXPECT_EQ(type_code(a.get(I(lo - 1))), TAVUN_T_NULL);
            EXPECT_FALSE(a.remove(I(lo - 1)));
            for (int64_t k = lo; k < hi; k++) {
                ASSERT_EQ(value::int_of(a.entries[static_cast<uint64_t>(k - lo)].key), k);
                ASSERT_EQ(value::int_of(a.get(I(k))), k - r.first);
            }
        }
        EXPECT_TRUE(a.packed);
    }
}

TEST(ArrayRemoval, ShiftUnshiftRenumber) {
    TavunArray& a = fresh();
    a.set(S("x"), I(1));
    a.set(I(5), I(2));
    a.set(I(9), I(3));
    EXPECT_EQ(value::int_of(a.shift()), 1);
    EXPECT_EQ(dump_keys(a), "i:0 i:1 ");
    EXPECT_EQ(a.next_free, 2);
    EXPECT_TRUE(a.packed);

    TavunArray& b = fresh();
    b.set(S("a"), I(1));
    b.set(I(3), I(2));
    EXPECT_EQ(b.unshift(I(0)), 3u);
    EXPECT_EQ(dump_keys(b), "i:0 s:a i:1 ");
}

TEST(ArrayNextFree, Negative) {
    TavunArray& a = fresh();
    a.set(I(-5), I(1));
    a.push(I(2));
    EXPECT_EQ(dump_keys(a), "i:-5 i:0 ");
}

// next_free stops at PHP_INT_MAX, as PHP's does: an append after that key is
// taken raises PHP's Error and leaves the array as it was, never storing under
// PHP_INT_MIN nor overwriting an entry. The keys each case holds before the
// appends, and what the appends leave (php -r checks: [PHP_INT_MAX => 1] then
// $a[] = 2 throws; [PHP_INT_MAX - 1 => 1] takes one append, then throws).
TEST(ArrayNextFree, StopsAtIntMax) {
    const std::string occupied = "Cannot add element to the array as the next element is already occupied";
    struct Case {
        std::vector<int64_t> keys;  // set with value 1, in order
        bool remove_max;            // unset PHP_INT_MAX before appending
        int appends;                // appends of 2 tried
        const char* after;          // keys after the appends
        int refused;                // appends that raised the Error
    } cases[] = {
        {{INT64_MAX}, false, 1, "i:9223372036854775807 ", 1},
        {{INT64_MAX - 1}, false, 3, "i:9223372036854775806 i:9223372036854775807 ", 2},
        {{INT64_MAX, 0}, false, 1, "i:9223372036854775807 i:0 ", 1},
        {{INT64_MIN, INT64_MAX}, false, 2, "i:-9223372036854775808 i:9223372036854775807 ", 2},
        {{INT64_MAX}, true, 2, "i:9223372036854775807 ", 1},
    };
    for (const Case& c : cases) {
        TavunArray& a = fresh();
        for (int64_t k : c.keys) a.set(I(k), I(1));
        if (c.remove_max) a.remove(I(INT64_MAX));
        int refused = 0;
        for (int i = 0; i < c.appends; i++) {
            try {
                a.push(I(2));
            } catch (const errors::Raise& e) {
                EXPECT_EQ(e.class_name(), "Error");
                EXPECT_EQ(e.message(), occupied);
                refused++;
            }
        }
        EXPECT_EQ(dump_keys(a), c.after) << c.keys.front();
        EXPECT_EQ(refused, c.refused) << c.keys.front();
        EXPECT_EQ(a.next_free, INT64_MAX);
        EXPECT_FALSE(a.try_push(I(3)));
    }
    // pop recomputes next_free from the greatest key without wrapping either.
    TavunArray& p = fresh();
    p.set(I(INT64_MAX), I(1));
    p.set(S("x"), I(2));
    p.pop();
    EXPECT_EQ(p.next_free, INT64_MAX);
    EXPECT_FALSE(p.try_push(I(3)));
}

TEST(ArraySlice, Table) {
    TavunArray& a = fresh();
    for (const char* v : {"a", "b", "c"}) a.push(S(v));
    struct Case {
        int64_t off;
        bool has_len;
        int64_t len;
        bool keep;
        const char* keys;
    } cases[] = {
        {-2, false, 0, false, "i:0 i:1 "}, {1, true, -1, false, "i:0 "},
        {5, false, 0, false, ""},          {1, true, INT64_MAX, false, "i:0 i:1 "},
        {1, true, INT64_MAX, true, "i:1 i:2 "}, {-10, true, 1, false, "i:0 "},
        {2, true, -5, false, ""},
    };
    for (const Case& c : cases) {
        TavunArray& r = hold(a.slice(c.off, c.has_len, c.len, c.keep));
        EXPECT_EQ(dump_keys(r), c.keys) << c.off << "," << c.len;
    }
    TavunArray& m = fresh();
    m.set(S("x"), I(1));
    m.set(I(7), I(2));
    EXPECT_EQ(dump_keys(hold(m.slice(0, false, 0, false))), "s:x i:0 ");
}

TEST(ArrayCopies, KeysValuesCloneSnapshot) {
    TavunArray& e = fresh();
    TavunArray& k = hold(e.keys());
    EXPECT_TRUE(k.packed);
    EXPECT_EQ(k.count(), 0u);

    TavunArray& a = fresh();
    a.set(S("x"), I(1));
    a.set(I(4), I(2));
    a.shared = 1;
    a.position = 1;
    TavunArray& c = hold(a.clone());
    EXPECT_EQ(c.shared, 0);
    EXPECT_EQ(c.position, 1u);
    c.set(S("y"), I(3));
    EXPECT_EQ(a.count(), 2u);
    EXPECT_EQ(dump_keys(hold(a.keys())), "i:0 i:1 ");
    TavunArray& ks = hold(a.keys());
    EXPECT_EQ(value::string_bytes(ks.entries[0].value), "x");

    std::vector<Entry> pairs{{I(3), I(1)}, {S("z"), I(2)}};
    TavunArray& snap = hold(TavunArray::iteration_snapshot(std::move(pairs)));
    EXPECT_EQ(snap.next_free, 4);
    EXPECT_EQ(snap.packed, 0);

    TavunArray& r = fresh();
    r.replace_entries({{S("a"), I(1)}, {S("b"), I(2)}, {S("a"), I(3)}});
    EXPECT_EQ(dump_keys(r), "s:a s:b ");
    EXPECT_EQ(value::int_of(r.get(S("a"))), 3);
}

TEST(ArrayCopies, ExternalBytesCountCapacities) {
    TavunArray& a = hold(TavunArray::with_capacity(10));
    EXPECT_EQ(a.external_bytes(), 320u);
    for (int i = 0; i < 9; i++) a.set(S("k" + std::to_string(i)), I(i));
    // Indexed: the slots and one kept hash word per place of the entries.
    ASSERT_GT(a.slots.len, 0u);
    EXPECT_EQ(a.external_bytes(), a.entries.cap * 32 + a.slots.cap * 4 + a.entries.cap * 8);
}

// A randomized model test against std::map plus an insertion-order list.
TEST(ArrayModel, RandomOperationsMatchReference) {
    std::mt19937_64 rng(12345);
    for (int round = 0; round < 40; round++) {
        // The array is rooted and each step ends at a safepoint, as a loop of
        // compiled code does: under collector stress every step collects.
        Rooted held = value::from_array(TavunArray::with_capacity(0));
        TavunArray& a = *value::array_block(held);
        std::vector<std::pair<std::string, int64_t>> model;  // key text, value
        int64_t next_free = 0;
        auto model_find = [&](const std::string& k) {
            for (size_t i = 0; i < model.size(); i++)
                if (model[i].first == k) return static_cast<int64_t>(i);
            return int64_t{-1};
        };
        for (int step = 0; step < 400; step++) {
            int op = static_cast<int>(rng() % 10);
            int64_t kv = static_cast<int64_t>(rng() % 40) - 5;
            bool str = rng() % 3 == 0;
            Pval key = str ? S("k" + std::to_string(kv)) : I(kv);
            std::string kt = str ? "s:k" + std::to_string(kv) : "i:" + std::to_string(kv);
            int64_t val = static_cast<int64_t>(rng() % 1000);
            if (op < 5) {
                a.set(key, I(val));
                int64_t p = model_find(kt);
                if (p >= 0) {
                    model[p].second = val;
                } else {
                    model.push_back({kt, val});
                    if (!str && kv >= next_free) next_free = kv + 1;
                }
            } else if (op < 7) {
                a.push(I(val));
                model.push_back({"i:" + std::to_string(next_free), val});
                next_free++;
            } else if (op < 9) {
                bool removed = a.remove(key);
                int64_t p = model_find(kt);
                EXPECT_EQ(removed, p >= 0);
                if (p >= 0) model.erase(model.begin() + p);
            } else {
                int64_t p = model_find(kt);
                EXPECT_EQ(a.key_exists(key), p >= 0);
                if (p >= 0) {
                    EXPECT_EQ(value::int_of(a.get(key)), model[p].second);
                }
            }
            ASSERT_EQ(a.count(), model.size());
            tavun_gc_safepoint();
        }
        for (size_t i = 0; i < model.size(); i++) {
            EXPECT_EQ(key_text(a.entries[i].key), model[i].first);
            EXPECT_EQ(value::int_of(a.entries[i].value), model[i].second);
        }
        EXPECT_EQ(a.next_free, next_free);
        // Index invariant: every key is found at its own position.
        for (size_t i = 0; i < a.count(); i++) {
            auto f = a.find(value::to_array_key(a.entries[i].key));
            EXPECT_TRUE(f.found);
            EXPECT_EQ(f.position, i);
        }
    }
}

}  // namespace

namespace tavun {
uint64_t siphash13_for_test(uint64_t k0, uint64_t k1, unsigned char tag, const unsigned char* bytes, size_t len);
}

namespace {
// SipHash-1-3 reference vectors are not published with the algorithm, so the
// check is against SipHash's defining structure computed byte by byte here.
uint64_t reference_siphash13(uint64_t k0, uint64_t k1, const std::string& msg) {
    auto rotl = [](uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
    uint64_t v0 = k0 ^ 0x736f6d6570736575ULL, v1 = k1 ^ 0x646f72616e646f6dULL, v2 = k0 ^ 0x6c7967656e657261ULL,
             v3 = k1 ^ 0x7465646279746573ULL;
    auto round = [&] {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    };
    size_t n = msg.size(), i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t m = 0;
        for (int b = 7; b >= 0; b--) m = (m << 8) | static_cast<unsigned char>(msg[i + b]);
        v3 ^= m; round(); v0 ^= m;
    }
    uint64_t m = static_cast<uint64_t>(n & 0xFF) << 56;
    for (size_t b = 0; i + b < n; b++) m |= static_cast<uint64_t>(static_cast<unsigned char>(msg[i + b])) << (8 * b);
    v3 ^= m; round(); v0 ^= m;
    v2 ^= 0xFF; round(); round(); round();
    return v0 ^ v1 ^ v2 ^ v3;
}

TEST(ArrayHash, WordwiseSipHashMatchesBytewiseReference) {
    std::mt19937_64 rng(7);
    for (size_t len = 0; len < 40; len++) {
        std::string key;
        for (size_t i = 0; i < len; i++) key += static_cast<char>(rng());
        uint64_t k0 = rng(), k1 = rng();
        EXPECT_EQ(siphash13_for_test(k0, k1, 1, reinterpret_cast<const unsigned char*>(key.data()), len),
                  reference_siphash13(k0, k1, std::string(1, '\1') + key))
            << len;
    }
}

// The index hash of bytes keys spreads keys as a random function would: the
// keys a script typically builds fill the low bits (home slots) and the high
// bits (slot tags) of a 2^18-slot index about as a random function fills
// them (about 83,100 distinct of 10^5), and keys that differ only by
// trailing zero bytes or by one bit never meet.
TEST(ArrayHash, IndexHashOfBytesKeysSpreadsKeys) {
    auto h = [](std::string_view k) { return TavunArray::slot_hash(ArrayKey::of_bytes(k)); };
    for (const char* prefix : {"key", "user-", "", "a/very/long/common/path/prefix/of/forty/bytes/"}) {
        std::set<uint64_t> low, high;
        for (int i = 0; i < 100000; i++) {
            std::string k = prefix + std::to_string(i);
            uint64_t v = h(k);
            low.insert(v & 0x3FFFF);
            high.insert((v >> 40) & 0x3FFFF);
        }
        EXPECT_GT(low.size(), 81000u) << prefix;
        EXPECT_GT(high.size(), 81000u) << prefix;
    }
    std::set<uint64_t> seen;
    std::string zeros;
    for (int n = 0; n < 40; n++, zeros.push_back('\0')) seen.insert(h(zeros));
    EXPECT_EQ(seen.size(), 40u);
    // Every bit of every byte counts at every length, the bytes of the last
    // partial 16-byte block included. Each key sits in a heap block of its
    // exact size, so a read past its end shows under the address sanitizer.
    for (size_t len = 1; len <= 40; len++) {
        std::unique_ptr<char[]> base(new char[len]);
        std::memset(base.get(), 'q', len);
        const uint64_t want = h(std::string_view(base.get(), len));
        EXPECT_EQ(want, h(std::string(len, 'q'))) << len;
        for (size_t byte = 0; byte < len; byte++)
            for (int bit = 0; bit < 8; bit++) {
                std::unique_ptr<char[]> k(new char[len]);
                std::memcpy(k.get(), base.get(), len);
                k[byte] = static_cast<char>(k[byte] ^ (1 << bit));
                EXPECT_NE(h(std::string_view(k.get(), len)), want) << len << ":" << byte << ":" << bit;
            }
    }
}
}  // namespace

namespace {

// A one-piece string block of `s` even when it would fit inline (a block
// made the way make_block lays it out), so short keys meet in both forms.
Pval block_form(std::string_view s) {
    auto* h = static_cast<TavunString*>(gc::alloc_bytes(8, sizeof(TavunString) + s.size()));
    char* b = reinterpret_cast<char*>(h + 1);
    if (!s.empty()) std::memcpy(b, s.data(), s.size());
    h->length = s.size();
    h->data = b;
    h->buffer = nullptr;
    return Pval{reinterpret_cast<uint64_t>(h), TAVUN_T_STRING};
}

// The same bytes made by appending (a header into an append buffer once 8
// bytes or more).
Pval appended_form(std::string_view s) {
    if (s.size() < 2) return value::concat_values(value::empty_string(), s);
    Pval first = value::concat_values(block_form(s.substr(0, 1)), s.substr(1, 1));
    return s.size() == 2 ? first : value::concat_values(first, s.substr(2));
}

uint64_t index_hash(const Pval& v) { return TavunArray::slot_hash(value::to_array_key(v)); }

std::vector<std::string> kept_hash_keys() {
    std::vector<std::string> keys = {"",
                                     "a",
                                     "01",
                                     "-0",
                                     " 1",
                                     "1e3",
                                     "key",
                                     "abcdefg",
                                     "abcdefgh",
                                     "abcdefghijklmno",
                                     "abcdefghijklmnop",
                                     "abcdefghijklmnopq",
                                     "9223372036854775808",
                                     std::string("a\0b", 3),
                                     std::string("\0\0\0\0\0\0\0", 7),
                                     std::string("\0\0\0\0\0\0\0\0", 8),
                                     std::string("\xff\xfe\x80\x00\x01", 5),
                                     std::string(300, 'z'),
                                     std::string(299, 'z') + "y"};
    return keys;
}

}  // namespace

// A string's index hash is the same in every form it takes (inline, a
// one-piece block, made by appending) and every time it is asked for; the
// string's block is never written (it has no room for a hash).
TEST(ArrayKeptHash, EveryFormHashesAlike) {
    for (const std::string& k : kept_hash_keys()) {
        const uint64_t want = TavunArray::slot_hash(ArrayKey::of_bytes(k));
        Rooted block(block_form(k)), appended(appended_form(k)), made(value::from_str(k));
        const std::string image(reinterpret_cast<const char*>(value::string_block(block.get())),
                                sizeof(TavunString) + k.size());
        for (const Pval v : {block.get(), appended.get(), made.get()}) {
            ASSERT_EQ(value::string_bytes(v), k);
            EXPECT_EQ(index_hash(v), want) << value::debug_form(v);
            EXPECT_EQ(index_hash(v), want) << "again: " << value::debug_form(v);
        }
        EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(value::string_block(block.get())), image.size()),
                  image);
    }
}

// The short form of the bytes hash (keys of up to 15 bytes, the form compiled
// code computes too) is the loop's hash of the same bytes, at every length
// and whatever bytes lie around the key.
TEST(ArrayKeptHash, ShortFormIsTheBytesHash) {
    const std::string pool = std::string("\xff\x00k1-9zq\x80 ", 11) + std::string(40, '\xee');
    for (size_t len = 0; len < 16; len++)
        for (size_t at : {size_t{0}, size_t{3}, size_t{9}}) {
            const std::string_view b(pool.data() + at, len);
            EXPECT_EQ(TavunArray::short_bytes_slot_hash(b.data(), b.size()),
                      TavunArray::bytes_slot_hash(ArrayKey::of_bytes(b)))
                << len << " at " << at;
        }
}

// Keys stored in one form are found in every other, stay distinct from each
// other in every form, and a key hashed for one array is found by its bytes
// in another.
TEST(ArrayKeptHash, KeysMatchAcrossForms) {
    const std::vector<std::string> keys = kept_hash_keys();
    using Make = Pval (*)(std::string_view);
    const Make forms[] = {block_form, appended_form, [](std::string_view s) { return value::from_str(s); }};
    for (Make store : forms)
        for (Make look : forms) {
            Rooted a(value::from_array(TavunArray::with_capacity(0)));
            Rooted stored(value::from_array(TavunArray::with_capacity(0)));
            for (size_t i = 0; i < keys.size(); i++) {
                Pval k = store(keys[i]);
                value::array_block(stored.get())->push(k);
                value::array_block(a.get())->set(k, I(static_cast<int64_t>(i)));
            }
            TavunArray& arr = *value::array_block(a.get());
            ASSERT_EQ(arr.count(), keys.size());
            for (size_t i = 0; i < keys.size(); i++) {
                Pval k = look(keys[i]);
                EXPECT_EQ(value::int_of(arr.get(k)), static_cast<int64_t>(i)) << i;
                // The stored key, whose hash is kept by now, finds its entry in
                // a second array too.
                Pval again = value::array_block(stored.get())->get(I(static_cast<int64_t>(i)));
                Rooted other(value::from_array(TavunArray::with_capacity(0)));
                value::array_block(other.get())->set(look(keys[i]), I(7));
                EXPECT_EQ(value::int_of(value::array_block(other.get())->get(again)), 7) << i;
            }
            // Near misses are absent: one byte more, one byte less, one changed.
            const std::set<std::string> table(keys.begin(), keys.end());
            for (const std::string& k : keys) {
                if (k.size() > 1 && !table.count(k.substr(1))) {
                    EXPECT_EQ(type_code(arr.get(look(k.substr(1)))), TAVUN_T_NULL) << k;
                }
                EXPECT_EQ(type_code(arr.get(look(k + "!"))), TAVUN_T_NULL) << k;
            }
        }
}

// `.=` on a key already used: the appended value (in place in the same
// append buffer once the buffer is its own) is a new key, and the shorter
// value it was made from still finds its own entry.
TEST(ArrayKeptHash, AppendAfterUseIsANewKey) {
    Rooted a(value::from_array(TavunArray::with_capacity(0)));
    Rooted k(value::from_str("prefix-long-key"));
    Rooted history(value::from_array(TavunArray::with_capacity(0)));
    int in_place = 0;
    for (int step = 0; step < 40; step++) {
        TavunArray& arr = *value::array_block(a.get());
        arr.set(k.get(), I(step));
        value::array_block(history.get())->push(k.get());
        EXPECT_EQ(value::int_of(arr.get(k.get())), step);
        Pval before = k.get();
        k = value::concat_values(k.get(), step % 3 ? "x" : "yz");
        if (value::append_buffer_of(before) && value::append_buffer_of(k.get()) == value::append_buffer_of(before))
            in_place++;  // the longer value shares the used key's buffer
        EXPECT_EQ(type_code(arr.get(k.get())), TAVUN_T_NULL) << step;
        EXPECT_EQ(value::int_of(arr.get(before)), step);
    }
    EXPECT_GT(in_place, 30);
    TavunArray& arr = *value::array_block(a.get());
    ASSERT_EQ(arr.count(), 40u);
    for (int step = 0; step < 40; step++) {
        Pval used = value::array_block(history.get())->get(I(step));
        EXPECT_EQ(value::int_of(arr.get(used)), step);
        EXPECT_EQ(value::int_of(arr.get(value::from_str(value::string_bytes(used)))), step);
    }
}

// Growth to 2 * 10^5 keys of every form, an index rebuilt over the kept
// hashes, and a full rebuild: every key is found once, by another form.
TEST(ArrayKeptHash, GrowthAndRebuildFindEveryKey) {
    constexpr int N = 200000;
    Rooted a(value::from_array(TavunArray::with_capacity(0)));
    for (int i = 0; i < N; i++) {
        std::string k = "key" + std::to_string(i);
        Pval v = i % 3 == 0 ? block_form(k) : i % 3 == 1 ? appended_form(k) : value::from_str(k);
        value::array_block(a.get())->set(v, I(i));
        if (i % 4096 == 0) tavun_gc_safepoint();
    }
    for (int pass = 0; pass < 2; pass++) {
        TavunArray& arr = *value::array_block(a.get());
        ASSERT_EQ(arr.count(), static_cast<uint64_t>(N));
        for (int i = 0; i < N; i++) {
            std::string k = "key" + std::to_string(i);
            Pval v = i % 3 == 2 ? block_form(k) : value::from_str(k);
            ASSERT_EQ(value::int_of(arr.get(v)), i) << k << " pass " << pass;
        }
        EXPECT_EQ(type_code(arr.get(value::from_str("key" + std::to_string(N)))), TAVUN_T_NULL);
        arr.rebuild_index();
    }
}

// An index past 2^20 slots (its slots, entries and kept hashes are then
// mappings of their own, grown by moving their pages): every key is found
// through its growths, in a copy of the grown index and in a copy of an
// index larger than its count needs (after removals), in insertion order,
// and new keys are appended after the removals.
TEST(ArrayKeptHash, LargeIndexThroughGrowthsCopiesAndRemovals) {
    constexpr int N = 600000;
    auto key = [](int i) { return "key" + std::to_string(i); };
    Rooted a(value::from_array(TavunArray::with_capacity(0)));
    for (int i = 0; i < N; i++) {
        Pval v = i % 3 == 0 ? block_form(key(i)) : i % 3 == 1 ? appended_form(key(i)) : value::from_str(key(i));
        value::array_block(a.get())->set(v, I(i));
        if (i % 8192 == 0) tavun_gc_safepoint();
    }
    ASSERT_GE(value::array_block(a.get())->slots.len * sizeof(uint32_t), uint64_t{4} << 20);
    // What the array holds, read through get and in order: keys 0..N-1
    // minus the removed ones, then the added ones.
    auto expect_keys = [&](const TavunArray& arr, const std::set<int>& removed, int added, const char* what) {
        SCOPED_TRACE(what);
        ASSERT_EQ(arr.count(), static_cast<uint64_t>(N - static_cast<int>(removed.size()) + added));
        uint64_t p = 0;
        for (int i = 0; i < N + added; i++) {
            const bool gone = removed.count(i) > 0;
            Pval v = i % 3 == 2 ? block_form(key(i)) : value::from_str(key(i));
            const Pval got = arr.get(v);
            if (gone) {
                ASSERT_EQ(type_code(got), TAVUN_T_NULL) << key(i);
                continue;
            }
            ASSERT_EQ(value::int_of(got), i) << key(i);
            ASSERT_EQ(value::string_bytes(arr.entries[p++].key), key(i));
        }
        EXPECT_EQ(type_code(arr.get(value::from_str(key(N + added)))), TAVUN_T_NULL);
    };
    expect_keys(*value::array_block(a.get()), {}, 0, "grown");
    Rooted copy(value::from_array(value::array_block(a.get())->clone()));
    expect_keys(*value::array_block(copy.get()), {}, 0, "copy");
    // Removals from the front and a few from the middle (each of those
    // rewrites every slot) leave fewer entries than the index was made for:
    // a copy gets the index a rebuild gives.
    std::set<int> removed;
    for (int i = 0; i < 120000; i++) removed.insert(i);
    for (int i = 200000; i < 500000; i += 9973) removed.insert(i);
    for (int i : removed) ASSERT_TRUE(value::array_block(a.get())->remove(value::from_str(key(i))));
    tavun_gc_safepoint();
    Rooted smaller(value::from_array(value::array_block(a.get())->clone()));
    ASSERT_LT(value::array_block(smaller.get())->slots.len, value::array_block(a.get())->slots.len);
    expect_keys(*value::array_block(smaller.get()), removed, 0, "copy after removals");
    constexpr int ADDED = 600000;  // past 2^21 slots: a growth with the front removed
    for (int i = N; i < N + ADDED; i++) value::array_block(a.get())->set(value::from_str(key(i)), I(i));
    expect_keys(*value::array_block(a.get()), removed, ADDED, "appended after removals");
    expect_keys(*value::array_block(copy.get()), {}, 0, "first copy unchanged");
}

// Threads hashing the same strings at once all get the bytes' hash: the
// first computation of each races with the others, and each stores the
// same word into the header.
TEST(ArrayKeptHash, ThreadsHashingOneStringAgree) {
    constexpr int KEYS = 200, THREADS = 8;
    Rooted keys(value::from_array(TavunArray::with_capacity(0)));
    std::vector<uint64_t> want;
    for (int i = 0; i < KEYS; i++) {
        std::string k = "shared-key-" + std::to_string(i);
        value::array_block(keys.get())->push(value::from_str(k));
        want.push_back(TavunArray::slot_hash(ArrayKey::of_bytes(k)));
    }
    const TavunArray& list = *value::array_block(keys.get());
    std::vector<int> wrong(THREADS, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; round++)
                for (int i = 0; i < KEYS; i++) {
                    const int j = (i + t * 7) % KEYS;
                    if (index_hash(list.entries.ptr[j].value) != want[j]) wrong[t]++;
                }
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < THREADS; t++) EXPECT_EQ(wrong[t], 0) << t;
}

namespace {

// The index probes (slots read past a key's home, support/work_count.h) of
// setting every key that `make` lists and then reading each back. The keys
// are kept in a rooted list, made after every root frame the call opens.
double probes_of_set_and_get(void (*make)(TavunArray& keys, int scale), int scale) {
    Rooted keys_held(value::from_array(TavunArray::with_capacity(0)));
    Rooted a(value::from_array(TavunArray::with_capacity(0)));
    TavunArray& keys = *value::array_block(keys_held.get());
    make(keys, scale);
    TavunArray& arr = *value::array_block(a.get());
    const uint64_t n = keys.count();
    const uint64_t probes = support::work::of(support::work::ARRAY_INDEX_PROBES, [&] {
        for (uint64_t i = 0; i < n; i++) arr.set(keys.entries[i].value, I(static_cast<int64_t>(i)));
        for (uint64_t i = 0; i < n; i++)
            EXPECT_EQ(value::int_of(arr.get(keys.entries[i].value)), static_cast<int64_t>(i));
    });
    EXPECT_EQ(arr.count(), n);
    EXPECT_GT(n, 10u);
    return static_cast<double>(probes) / static_cast<double>(2 * n);
}

}  // namespace

// Hash flooding: key sets an outside party can choose so that they meet in
// an unkeyed hash (php's times-33 string hash, an int key's own value as
// its slot) or in the short-key hash's structure (keys differing only in
// the low bits of their last byte share a hash of the rest and take homes
// two slots apart) cost a linear probe a small constant per set or read, at
// two sizes alike (a flood grows with the count: keys that all met in a few
// slots would take thousands of probes each). Random keys, the yardstick,
// take under one probe past the home slot on average (bounded by two, as
// the secret varies); keys in groups of eight homes two apart take about
// four. A string key below 16 bytes and a
// longer one take different hashes; both are here.
TEST(ArrayHash, ChosenKeysKeepProbesShort) {
    struct Row {
        const char* what;
        void (*keys)(TavunArray& keys, int scale);  // scale 1 or 8: the count grows eightfold
        double most;                                 // probes past the home slot per set or read
    };
    const Row rows[] = {
        {"random 12-byte keys",
         [](TavunArray& k, int scale) {
             std::mt19937_64 rng(5);
             for (int i = 0; i < scale * (1 << 14); i++) {
                 std::string s(12, ' ');
                 for (char& c : s) c = static_cast<char>('a' + rng() % 26);
                 k.push(value::from_str(s));
             }
         },
         2.0},
        {"every last byte after each prefix",
         [](TavunArray& k, int scale) {
             for (int p = 0; p < scale * 64; p++)
                 for (int c = 0; c < 256; c++) k.push(value::from_str("p" + std::to_string(p) + char(c)));
         },
         6.0},
        {"sequential string keys (\"key\" . $i)",
         [](TavunArray& k, int scale) {
             for (int i = 0; i < scale * (1 << 14); i++) k.push(value::from_str("key" + std::to_string(i)));
         },
         6.0},
        // All of one last byte: the part of the home slot that the last
        // byte's bits set is the same for every key, so the rest of the hash
        // alone must spread them as it spreads random keys (a home that kept
        // those bits apart from a position fixed by them would crowd all
        // such keys into a few slots of every cache line of the index).
        {"keys ending in the same byte ($i . \"key\")",
         [](TavunArray& k, int scale) {
             for (int i = 0; i < scale * (1 << 14); i++) k.push(value::from_str(std::to_string(i) + "key"));
         },
         2.0},
        {"times-33 collisions, 14 bytes (Ez and FY blocks)",
         [](TavunArray& k, int scale) {
             for (int m = 0; m < scale * (1 << 4); m++) {
                 std::string s;
                 for (int b = 0; b < 7; b++) s += (m >> b & 1) ? "FY" : "Ez";
                 k.push(value::from_str(s));
             }
         },
         6.0},
        {"times-33 collisions, 28 bytes",
         [](TavunArray& k, int scale) {
             for (int m = 0; m < scale * (1 << 11); m++) {
                 std::string s;
                 for (int b = 0; b < 14; b++) s += (m >> b & 1) ? "FY" : "Ez";
                 k.push(value::from_str(s));
             }
         },
         2.0},
        {"int keys, multiples of 2^20",
         [](TavunArray& k, int scale) {
             for (int64_t i = 0; i < scale * (1 << 14); i++) k.push(I(i << 20));
         },
         2.0},
        {"int keys, equal low 32 bits",
         [](TavunArray& k, int scale) {
             for (int64_t i = 0; i < scale * (1 << 14); i++) k.push(I((i << 32) | 12345));
         },
         2.0},
    };
    for (const Row& row : rows) {
        const double small = probes_of_set_and_get(row.keys, 1), large = probes_of_set_and_get(row.keys, 8);
        EXPECT_LE(small, row.most) << row.what;
        EXPECT_LE(large, row.most) << row.what;
        // Eight times the keys: a flood would probe about eight times as far.
        EXPECT_LE(large, 2 * small + 1) << row.what << ": grows with the count";
    }
}

// The order of iteration is the order of first insertion across removals
// and reinsertions, at sizes on both sides of each growth of the entries
// and of the index (8 entries unindexed, then 16, 32, ... slots): every
// third key removed, half of those set again (they go to the end) with new
// keys between, against a plain list of the expected order.
TEST(ArrayOrder, UnsetAndReinsertKeepFirstInsertionOrder) {
    for (int n : {8, 9, 16, 17, 31, 33, 64, 65, 1023, 1025, 4097}) {
        for (bool string_keys : {false, true}) {
            SCOPED_TRACE(std::to_string(n) + (string_keys ? " string keys" : " int keys"));
            auto key = [&](int i) { return string_keys ? value::from_str("k" + std::to_string(i)) : I(i * 7919); };
            Rooted a(value::from_array(TavunArray::with_capacity(0)));
            TavunArray& arr = *value::array_block(a.get());
            std::vector<std::string> want;
            for (int i = 0; i < n; i++) {
                arr.set(key(i), I(i));
                want.push_back(key_text(key(i)));
            }
            std::vector<int> removed;
            for (int i = 0; i < n; i += 3) {
                ASSERT_TRUE(arr.remove(key(i)));
                removed.push_back(i);
                want.erase(std::find(want.begin(), want.end(), key_text(key(i))));
            }
            for (size_t j = 0; j < removed.size(); j += 2) {
                arr.set(key(removed[j]), I(-removed[j]));
                want.push_back(key_text(key(removed[j])));
                arr.set(key(n + static_cast<int>(j)), I(n));
                want.push_back(key_text(key(n + static_cast<int>(j))));
            }
            std::string got, expected;
            for (const Entry& e : arr.entries) got += key_text(e.key) + " ";
            for (const std::string& k : want) expected += k + " ";
            ASSERT_EQ(got, expected);
            for (size_t j = 0; j < removed.size(); j++) {
                const bool back = j % 2 == 0;
                EXPECT_EQ(arr.key_exists(key(removed[j])), back) << removed[j];
                if (back) {
                    EXPECT_EQ(value::int_of(arr.get(key(removed[j]))), -removed[j]);
                }
            }
        }
    }
}
