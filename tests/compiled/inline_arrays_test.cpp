// List reads and writes, string-key reads (and writes, which take the entry
// point), the by-value lend, the foreach steps and the new holder's share
// written inline on the front of the array block (compiled.h: array_get,
// array_set_cow, share_arg, share_arg_end, array_iter_*, share)
// against the exported entry points they stand for: the same values, the
// same containers, a copy exactly where the entry point copies,
// for every kind of container and key, whether the inline condition holds or
// the step falls back. And the loop they exist for,
//
//   function first($x) { return $x[0]; }
//   for (...) { $s += first($a); $a[$i] = $i + 1; }
//
// with callees that keep their argument somewhere (a property, a global, a
// static, a reference, the result), or write the caller's array while it is
// lent: a write afterwards copies exactly when another holder may exist.
#include <gtest/gtest.h>

#include <climits>
#include <iterator>
#include <string>
#include <vector>

#include "callframes/callframes.h"
#include "bound_heap.h"
#include "compiled.h"
#include "cow/cow.h"
#include "value/pval.h"

using namespace tavun::compiled;
namespace cow = tavun::cow;

namespace {

constexpr uint32_t BOX = 3;

std::string dump(Pval v) {
    switch (type_of(v)) {
        case TAVUN_T_NULL: return "null";
        case TAVUN_T_INT: return std::to_string(static_cast<int64_t>(v.payload));
        case TAVUN_T_STRING: {
            size_t n = 0;
            const char* p = tavun_string_bytes(&v, &n);
            return "\"" + std::string(p, n) + "\"";
        }
        case TAVUN_T_ARRAY: {
            std::string s = "[";
            for (uint64_t i = 0; i < tavun_array_iter_len(v); i++)
                s += dump(tavun_array_iter_key(v, i)) + "=>" + dump(tavun_array_iter_val(v, i)) + ",";
            return s + "]";
        }
        default: return "type " + std::to_string(type_of(v));
    }
}

uint8_t shared_of(Pval a) { return cow::block_of(a)->shared; }

// $a = [10, 11, 12] and the other containers the cases start from.
Pval list3() {
    Pval a = tavun_new_array();
    for (int64_t i = 0; i < 3; i++) a = tavun_array_push_cow(a, integer(10 + i));
    return a;
}
Pval hashed() {
    Pval a = tavun_array_set_cow(tavun_new_array(), str("k"), integer(1));
    return tavun_array_set_cow(a, integer(0), integer(2));
}
// A list unset from its front: keys 1.. in order, not packed.
Pval ranged() {
    Pval a = tavun_new_array();
    for (int64_t i = 0; i < 12; i++) a = tavun_array_push_cow(a, integer(i));
    return tavun_array_unset_cow(a, integer(0));
}
// [0 => 5, 2 => 7]: int keys, not a list.
Pval gapped() {
    Pval a = tavun_array_set_cow(tavun_new_array(), integer(0), integer(5));
    return tavun_array_set_cow(a, integer(2), integer(7));
}

class InlineArrays : public ::testing::Test {
protected:
    void SetUp() override {
        register_program();
        tavun_register_class(BOX, "Box", 3, 0, "+v", 2, "", 0, 0);
    }
};

// How the container is held when the step runs.
enum class Held { once, shared_for_good, lent };

// Every kind of container the cases start from.
struct Container {
    const char* name;
    Pval (*make)();
};
const Container CONTAINERS[] = {
    {"list", list3},
    {"empty array", [] { return tavun_new_array(); }},
    {"hashed", hashed},
    {"ranged", ranged},
    {"gapped int keys", gapped},
    {"null", [] { return null(); }},
};

TEST_F(InlineArrays, ReadsAndWritesAgreeWithTheEntryPoints) {
    const auto& containers = CONTAINERS;
    const Pval keys[] = {integer(0),  integer(2),  integer(3),       integer(1000), integer(-1),
                         integer(INT64_MIN), integer(INT64_MAX), str("1"), str("k"), boolean(true)};
    const Held helds[] = {Held::once, Held::shared_for_good, Held::lent};
    Frame<4> f;  // the container through the entry point, inline, another holder, the general write
    f.enter();
    for (const Container& c : containers) {
        for (Pval key : keys) {
            for (Held held : helds) {
                SCOPED_TRACE(std::string(c.name) + " key " + dump(key) + " held " +
                             std::to_string(static_cast<int>(held)));
                // Reads: the inline step, the entry point and the general
                // lookup (no fast path of either) agree.
                f[0] = c.make();
                const std::string read = dump(cow::get(f[0], key));
                EXPECT_EQ(dump(array_get(f[0], key)), read);
                EXPECT_EQ(dump(tavun_array_get(f[0], key)), read);
                EXPECT_EQ(dump(tavun_array_get_quiet(f[0], key)), read);
                // The list read alone answers exactly an int key in range
                // of a list, and nothing else.
                const Pval* listed = list_value(f[0], key);
                const bool in_list = c.make == list3 && type_of(key) == TAVUN_T_INT && key.payload < 3;
                EXPECT_EQ(listed != nullptr, in_list);
                if (listed) {
                    EXPECT_EQ(dump(*listed), read);
                }
                // Writes: the same start each way, the same holder made; the
                // general write (cow::set_cow) is the oracle of the result.
                for (int way : {0, 1, 3}) {
                    f[way] = c.make();
                    if (held == Held::shared_for_good) f[2] = tavun_share(f[way]);
                    if (held == Held::lent) f[2] = way == 1 ? share_arg(f[way]) : tavun_share_arg(f[way]);
                }
                f[3] = cow::set_cow(f[3], key, integer(99));
                const std::string start = dump(f[0]);
                const uint64_t copies_before = cow::separation_copies();
                const Pval was = f[0];
                f[0] = tavun_array_set_cow(f[0], key, integer(99));
                EXPECT_EQ(dump(f[0]), dump(f[3]));
                const uint64_t entry_copies = cow::separation_copies() - copies_before;
                const bool entry_same = f[0].payload == was.payload;
                const Pval inline_was = f[1];
                const uint64_t inline_before = cow::separation_copies();
                f[1] = array_set_cow(f[1], key, integer(99));
                EXPECT_EQ(dump(f[1]), dump(f[0]));
                EXPECT_EQ(cow::separation_copies() - inline_before, entry_copies);
                EXPECT_EQ(f[1].payload == inline_was.payload, entry_same);
                if (held != Held::once && type_of(inline_was) == TAVUN_T_ARRAY) {
                    // The other holder keeps the array as it was.
                    EXPECT_EQ(dump(inline_was), start);
                    EXPECT_NE(f[1].payload, inline_was.payload);
                }
                f[2] = null();
            }
        }
    }
    f.leave();
}

// The foreach steps and the new holder's share (compiled.h: array_iter_len,
// array_iter_key, array_iter_val, share) against the entry points, for
// every kind of container, indexes in range and past it, and every state of
// the block's shared flag (held once, shared for good, lent once or many
// times): the same values, the same flag afterwards.
TEST_F(InlineArrays, ForeachAndShareAgreeWithTheEntryPoints) {
    const std::pair<const char*, Pval (*)()> containers[] = {
        {"list", list3},     {"empty array", [] { return tavun_new_array(); }},
        {"hashed", hashed},  {"ranged", ranged},
        {"gapped", gapped},  {"null", [] { return null(); }},
        {"string", [] { return str("not an array"); }},
    };
    Frame<2> f;  // through the entry points, inline
    f.enter();
    for (const auto& [name, make] : containers) {
        SCOPED_TRACE(name);
        f[0] = make();
        const uint64_t n = tavun_array_iter_len(f[0]);
        EXPECT_EQ(array_iter_len(f[0]), n);
        for (uint64_t i : {uint64_t{0}, uint64_t{1}, n > 0 ? n - 1 : 0, n, n + 1, ~uint64_t{0}}) {
            EXPECT_EQ(dump(array_iter_key(f[0], i)), dump(tavun_array_iter_key(f[0], i))) << i;
            EXPECT_EQ(dump(array_iter_val(f[0], i)), dump(tavun_array_iter_val(f[0], i))) << i;
        }
        for (int lends : {0, 1, 3, 300}) {
            f[0] = make();
            f[1] = make();
            for (int l = 0; l < lends; l++) {
                f[0] = tavun_share_arg(f[0]);
                f[1] = tavun_share_arg(f[1]);
            }
            const Pval entry = tavun_share(f[0]), in = share(f[1]);
            EXPECT_TRUE(same(entry, f[0]) && same(in, f[1]));
            if (cow::is_array(f[0])) {
                EXPECT_EQ(shared_of(f[1]), shared_of(f[0])) << lends;
            }
            EXPECT_EQ(dump(f[1]), dump(f[0]));
        }
    }
    f.leave();
}

// String keys: an array of string keys (with some int keys among them) at
// sizes across several growths of its index, with its first entries removed
// (the entries then start past the storage's front), read and overwritten
// inline and through the entry points (a write takes the entry point either
// way; its copies and result are checked all the same) by keys stored in
// one form and looked up in another: the very stored value, a new block with the same bytes,
// inline strings, a string made by appending, numeric strings that are the
// int keys ("12") and ones that stay strings ("012", "-0"), binary bytes,
// the empty key, near misses. The general lookup (cow::get, cow::set_cow)
// is the oracle, and each found key's value is also known from the table.
TEST_F(InlineArrays, StringKeysAgreeWithTheEntryPoints) {
    using tavun::compiled::detail::array_head;
    using tavun::compiled::detail::string_key_entry;
    // Keys stored: the fixed ones first, then generated ones up to the size.
    const std::string fixed[] = {"",         "a",          "abcdefg" /* 7 bytes */, "abcdefgh" /* 8 */,
                                 "012",      "-0",         std::string("n\0l", 3),  std::string("\xff\x00\x01", 3),
                                 "key-long-enough-for-two-words-of-hash",          "12" /* stored as int 12 */};
    const int64_t nfixed = static_cast<int64_t>(std::size(fixed));
    struct Lookup {
        const char* what;
        Pval (*make)(Pval stored);
    };
    const Lookup lookups[] = {
        {"the stored value", [](Pval k) { return k; }},
        {"a new block of the same bytes",
         [](Pval k) {
             size_t n = 0;
             const char* p = tavun_string_bytes(&k, &n);
             return tavun_pval_string(p, n);
         }},
        {"made by appending",
         [](Pval k) {
             size_t n = 0;
             const char* p = tavun_string_bytes(&k, &n);
             Pval head = tavun_pval_string(p, n ? n - 1 : 0);
             return n ? tavun_concat(head, tavun_pval_string(p + n - 1, 1)) : head;
         }},
    };
    const std::string absent[] = {"b",     "abcdefh", "abcdefgi", std::string("n\0m", 3), "n",
                                  "0012",  "-00",     "key-long-enough-for-two-words-of-hasi", "-", "1a"};
    const Held helds[] = {Held::once, Held::shared_for_good, Held::lent};
    Frame<7> f;  // the array, the keys, a lookup key, the entry point's container, inline's, their other holders
    f.enter();
    for (int64_t size : {16, 200, 1500}) {
        // The keys: the fixed ones, generated ones of 2 to 12 bytes, an int
        // key every 7th.
        f[1] = tavun_new_array();
        for (const std::string& k : fixed) f[1] = tavun_array_push_cow(f[1], str(k));
        for (int64_t i = nfixed; i < size; i++) {
            if (i % 7 == 0) {
                f[1] = tavun_array_push_cow(f[1], integer(i * 3));
            } else {
                const std::string k = "g" + std::string(static_cast<size_t>(i % 8), '.') + std::to_string(i);
                f[1] = tavun_array_push_cow(f[1], str(k));
            }
        }
        // $a[$keys[$i]] = $i for all, then the last three and the first
        // three unset, then every key read once (so every kept hash is there).
        auto build = [&]() {
            Pval a = tavun_new_array();
            for (int64_t i = 0; i < size; i++) a = tavun_array_set_cow(a, array_get(f[1], integer(i)), integer(i));
            for (int64_t i = 0; i < 3; i++) a = tavun_array_unset_cow(a, array_get(f[1], integer(size - 1 - i)));
            for (int64_t i = 0; i < 3; i++) a = tavun_array_unset_cow(a, array_get(f[1], integer(i)));
            for (int64_t i = 0; i < size; i++) tavun_array_get(a, array_get(f[1], integer(i)));
            return a;
        };
        f[0] = build();
        ASSERT_GT(array_head(f[0])->slot_count, 0u);
        ASSERT_GT(array_head(f[0])->head, 0u);  // removed from the front: positions count past it
        int64_t n_checked = 0;
        auto check = [&](Pval key, const std::string& want, const std::string& trace, bool canonical = false,
                         bool sampled = false) {
            SCOPED_TRACE(trace + " key " + dump(key) + " size " + std::to_string(size));
            const std::string read = dump(cow::get(f[0], key));
            EXPECT_EQ(read, want);
            EXPECT_EQ(dump(array_get(f[0], key)), read);
            EXPECT_EQ(dump(tavun_array_get(f[0], key)), read);
            if (sampled && n_checked++ % 53) return;  // writes for a sample of the stored keys: each builds its arrays
            for (Held held : helds) {
                SCOPED_TRACE(static_cast<int>(held));
                f[3] = build();
                f[4] = build();
                if (held == Held::shared_for_good) f[5] = tavun_share(f[4]), f[6] = tavun_share(f[3]);
                if (held == Held::lent) f[5] = share_arg(f[4]), tavun_share_arg(f[3]);
                const Pval entry_was = f[3], inline_was = f[4];
                uint64_t copies = cow::separation_copies();
                f[3] = tavun_array_set_cow(f[3], key, integer(77));
                const uint64_t entry_copies = cow::separation_copies() - copies;
                copies = cow::separation_copies();
                f[4] = array_set_cow(f[4], key, integer(77));
                EXPECT_EQ(cow::separation_copies() - copies, entry_copies);
                EXPECT_EQ(entry_copies, held == Held::once ? 0u : 1u);
                EXPECT_EQ(f[4].payload == inline_was.payload, f[3].payload == entry_was.payload);
                EXPECT_EQ(dump(f[4]), dump(f[3]));
                EXPECT_EQ(dump(array_get(f[4], key)), "77");
                // A found key keeps its place; a new one comes last, an int
                // when its bytes are a canonical integer.
                const uint64_t count = tavun_array_count(f[0]);
                ASSERT_EQ(tavun_array_count(f[4]), count + (want == "null" ? 1 : 0));
                if (want == "null") {
                    const Pval last = tavun_array_iter_key(f[4], count);
                    EXPECT_EQ(type_of(last), canonical ? TAVUN_T_INT : TAVUN_T_STRING);
                    EXPECT_EQ(dump(last), canonical ? dump(key).substr(1, dump(key).size() - 2) : dump(key));
                } else {
                    for (uint64_t p = 0; p < count; p++)
                        EXPECT_EQ(dump(tavun_array_iter_key(f[4], p)), dump(tavun_array_iter_key(f[0], p)));
                }
                if (held != Held::once) {
                    EXPECT_EQ(dump(inline_was), dump(f[0]));  // the other holder's
                }
                f[5] = f[6] = null();
            }
        };
        for (int64_t i = 3; i < size - 3; i++) {
            const Pval stored = array_get(f[1], integer(i));
            if (type_of(stored) != TAVUN_T_STRING) {
                check(stored, std::to_string(i), "int key", false, true);
                continue;
            }
            for (const Lookup& l : lookups) {
                f[2] = l.make(stored);
                check(f[2], std::to_string(i), l.what, false, true);
                // Found inline when the lookup key is hashed there (inline,
                // or with a head of 8 to 15 bytes) and is a string key; left
                // to the entry point for an int key, for "12" and for longer
                // keys.
                const uint32_t form = static_cast<uint32_t>(f[2].tag >> 32);
                size_t len = 0;
                const char* p = tavun_string_bytes(&stored, &len);
                const bool hashed_inline = (form & TAVUN_AUX_INLINE_STRING) || (len >= 8 && len <= 15);
                if (std::string(p, len) == "12") {
                    EXPECT_EQ(string_key_entry(array_head(f[0]), f[2]), nullptr);
                } else if (hashed_inline) {
                    EXPECT_NE(string_key_entry(array_head(f[0]), f[2]), nullptr) << l.what << " " << dump(f[2]);
                }
            }
        }
        // Removed keys and keys never stored (hashed by a read first, so
        // the inline probe runs and misses); "12" finds the int key 12.
        for (int64_t i : {int64_t{0}, int64_t{1}, size - 1}) check(array_get(f[1], integer(i)), "null", "removed");
        for (const std::string& a : absent) {
            f[2] = str(a);
            tavun_array_get(f[0], f[2]);
            EXPECT_EQ(string_key_entry(array_head(f[0]), f[2]), nullptr);
            check(f[2], "null", "absent");
        }
        f[2] = str("12");
        check(f[2], "9", "numeric string of an int key");
        // Canonical integers that are no key yet, inline and with a head.
        for (const char* digits : {"13", "-5", "12345678901"}) {
            f[2] = str(digits);
            tavun_array_get(f[0], f[2]);
            check(f[2], "null", "canonical integer", true);
        }
    }
    f.leave();
}

// The lend counts the same either way, through its wrap into "shared for
// good" past 254 open lends, and ends the same way, mixed with the entry
// points.
TEST_F(InlineArrays, LendCountsMatchTheEntryPoints) {
    Frame<3> f;
    f.enter();
    f[0] = list3();
    f[1] = list3();
    for (int i = 0; i < 300; i++) {
        SCOPED_TRACE(i);
        tavun_share_arg(f[0]);
        if (i % 2)
            share_arg(f[1]);
        else
            tavun_share_arg(f[1]);
        EXPECT_EQ(shared_of(f[1]), shared_of(f[0]));
    }
    EXPECT_EQ(shared_of(f[1]), 1);  // wrapped: shared for good

    const Pval results[] = {integer(0), null(), tavun_new_array()};
    for (Pval result : results) {
        SCOPED_TRACE(dump(result));
        f[0] = list3();
        f[1] = list3();
        for (int i = 0; i < 3; i++) {
            tavun_share_arg(f[0]);
            share_arg(f[1]);
        }
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(dump(share_arg_end(f[1], result)), dump(tavun_share_arg_end(f[0], result)));
            EXPECT_EQ(shared_of(f[1]), shared_of(f[0]));
        }
        EXPECT_EQ(shared_of(f[1]), 0);
        // Not lent (held once, shared for good): the end changes nothing.
        share_arg_end(f[1], result);
        EXPECT_EQ(shared_of(f[1]), 0);
        f[2] = tavun_share(f[1]);
        share_arg_end(f[1], result);
        EXPECT_EQ(shared_of(f[1]), 1);
    }
    // A call that returns its lent argument makes it shared for good.
    f[0] = list3();
    f[1] = list3();
    share_arg(f[1]);
    share_arg(f[1]);
    tavun_share_arg(f[0]);
    tavun_share_arg(f[0]);
    share_arg_end(f[1], f[1]);
    tavun_share_arg_end(f[0], f[0]);
    EXPECT_EQ(shared_of(f[1]), 1);
    EXPECT_EQ(shared_of(f[0]), 1);
    // Values that are no array pass through.
    EXPECT_EQ(dump(share_arg(str("s"))), "\"s\"");
    EXPECT_EQ(dump(share_arg_end(integer(4), integer(5))), "5");
    f.leave();
}

// A read under a key built for it ($a["key" . $i], $a[$i . "key"]) answers
// what the read of the concatenation answers, for keys of every length
// around the stack key's 8 to 15 bytes, pieces of every kind, keys that
// are canonical integers once joined ("1234567" . 8 is int key 12345678),
// missing keys and containers with no index or no array at all.
// (On a heap of its own, whose count of blocks made shows that a key found
// on the stack was never made as a string.)
using BuiltKeyReads = compiled_test::BoundHeap;
uint64_t blocks_made() { return tavun::gc::allocation::active_heap_core()->core().allocation_count(); }

TEST_F(BuiltKeyReads, MatchTheReadOfTheConcatenation) {
    Frame<4> f;  // the indexed array, the small one, a piece, the other piece
    f.enter();
    f[0] = tavun_new_array();
    const char* stored[] = {"key12345", "12345key", "key-9876543210", "key123456789012", "key1234567890123",
                            "k7",       "abcdefgh", "x"};
    int64_t v = 0;
    for (const char* k : stored) f[0] = tavun_array_set_cow(f[0], str(k), integer(++v));
    for (int64_t i = 0; i < 20; i++) f[0] = tavun_array_set_cow(f[0], tavun_concat(str("key"), integer(i)), integer(100 + i));
    f[0] = tavun_array_set_cow(f[0], integer(12345678), str("the int key"));
    f[0] = tavun_array_set_cow(f[0], integer(12345), str("the short int key"));
    f[0] = tavun_array_set_cow(f[0], str(""), str("the empty key"));
    ASSERT_GT(reinterpret_cast<const TavunArrayHead*>(f[0].payload)->slot_count, 0u);
    f[1] = tavun_array_set_cow(tavun_new_array(), str("key12345"), integer(1));  // few keys: no index
    struct Pieces {
        Pval (*left)();
        Pval (*right)();
        bool on_stack;  // found in the indexed array with no string made (on the stack or inline)
    };
    const Pieces pieces[] = {
        {[] { return str("key"); }, [] { return integer(12345); }, true},
        {[] { return integer(12345); }, [] { return str("key"); }, true},
        {[] { return str("key"); }, [] { return integer(-9876543210); }, true},
        {[] { return str("key"); }, [] { return integer(123456789012); }, true},
        {[] { return str("key"); }, [] { return integer(1234567890123); }, false},  // 16 bytes
        {[] { return str("key"); }, [] { return integer(7); }, false},              // inline, missing
        {[] { return str("k"); }, [] { return integer(7); }, true},                 // inline, found
        {[] { return str("12"); }, [] { return integer(345); }, false},             // inline, the int key 12345
        {[] { return str(""); }, [] { return str(""); }, false},                    // the empty key
        {[] { return str("abcd"); }, [] { return str("efgh"); }, true},
        {[] { return str(""); }, [] { return str("abcdefgh"); }, true},
        {[] { return str("abcdefgh"); }, [] { return str(""); }, true},
        {[] { return str("1234567"); }, [] { return integer(8); }, false},  // the int key 12345678
        {[] { return str("key"); }, [] { return integer(99999); }, false},  // missing
        {[] { return str("key"); }, [] { return integer(19); }, true},
        {[] { return str("ke"); }, [] { return str("y19"); }, true},
        {[] { return floating(1.5); }, [] { return str("key"); }, false},
        {[] { return null(); }, [] { return str("key12345"); }, false},
        {[] { return tavun_concat(str("key1234"), str("5")); }, [] { return str(""); }, true},  // an appended head
    };
    const Pval containers[] = {f[0], f[1], list3(), null()};
    for (Pval c : containers) {
        for (const Pieces& p : pieces) {
            f[2] = p.left();
            f[3] = p.right();
            SCOPED_TRACE(dump(f[2]) + " . " + dump(f[3]) + " in " + dump(c));
            const uint64_t made = blocks_made();
            const std::string read = dump(array_get_concat(c, f[2], f[3]));
            if (p.on_stack && same(c, f[0])) {
                EXPECT_EQ(blocks_made(), made) << "the key was made as a string";
            }
            EXPECT_EQ(read, dump(tavun_array_get(c, tavun_concat(f[2], f[3]))));
        }
    }
    EXPECT_EQ(dump(array_get_concat(f[0], str("key"), integer(12345))), "1");
    EXPECT_EQ(dump(array_get_concat(f[0], integer(12345), str("key"))), "2");
    EXPECT_EQ(dump(array_get_concat(f[0], str("1234567"), integer(8))), "\"the int key\"");
    EXPECT_EQ(dump(array_get_concat(f[0], str("12"), integer(345))), "\"the short int key\"");
    EXPECT_EQ(dump(array_get_concat(f[0], str("k"), integer(7))), "6");
    f.leave();
}

// function first($x) { return $x[0]; } (line 21 of /app/a.php) in its two
// forms: its frames entered at its entry, and its list read alone with a
// tail call of that full form for everything else, as the workload suite
// emits it.
constexpr TavunFunctionInfo FIRST = function_info("first", "/app/a.php");
Pval first_full(Pval x) {
    Frame<1> f;
    f.enter_with({x});
    enter_function(FIRST, 21);
    Pval r = array_get(f[0], integer(0));
    leave_function();
    return f.leave(r);
}
Pval first_inline(Pval x) {
    if (leaf_runs_inline())
        if (const Pval* v = list_value(x, integer(0))) return *v;
    return first_full(x);
}
struct FirstOutcome {
    std::string value;
    uint64_t calls, roots;  // the depths after the call
};
FirstOutcome call_first(bool inline_form, Pval x) {
    const std::string value = dump(inline_form ? first_inline(x) : first_full(x));
    return FirstOutcome{value, tavun_get_call_stack_depth(), tavun_gc_roots_depth()};
}

// Every kind of argument: a list (the inline read), arrays whose key 0 is
// missing or not a list entry and values that are no array (read by the
// full form through the entry point): both forms agree in result and in
// the depths left behind.
TEST_F(InlineArrays, ListReadLeafMatchesItsFullForm) {
    std::vector<Container> args(std::begin(CONTAINERS), std::end(CONTAINERS));
    args.push_back({"string", [] { return str("abc"); }});
    args.push_back({"object", [] { return tavun_new_object(BOX, 1, "Box", 3); }});
    tavun_push_call_frame("{main}", 6, "/app/a.php", 10, 1);
    tavun_update_current_line(40);
    const uint64_t calls = tavun_get_call_stack_depth(), roots = tavun_gc_roots_depth();
    for (const Container& a : args) {
        SCOPED_TRACE(a.name);
        const FirstOutcome full = call_first(false, a.make());
        const FirstOutcome in_line = call_first(true, a.make());
        EXPECT_EQ(in_line.value, full.value);
        EXPECT_EQ(full.value, dump(tavun_array_get(a.make(), integer(0))));
        for (const FirstOutcome* o : {&full, &in_line}) {
            EXPECT_EQ(o->calls, calls);
            EXPECT_EQ(o->roots, roots);
        }
    }
    EXPECT_EQ(call_first(true, list3()).value, "10");
    EXPECT_EQ(tavun::callframes::current_line(), 40u);
    tavun_pop_call_frame();
}

// The callee of the loop, kept in a slot of the test so that each case
// decides what it does with its parameter.
GlobalsBlock* g_globals = nullptr;
Pval g_box = {0, 0};
int g_kind = 0;
enum : int { READS, STORES_IN_PROPERTY, STORES_IN_GLOBAL, STORES_IN_STATIC, MAKES_REFERENCE, RETURNS_IT,
             WRITES_CALLERS_ARRAY, WRITES_ITS_PARAMETER };
constexpr uint32_t GLOBAL_A = GLOBAL_FIRST_SCRIPT_SLOT, GLOBAL_KEPT = GLOBAL_FIRST_SCRIPT_SLOT + 1,
                   STATIC_KEPT = GLOBAL_FIRST_SCRIPT_SLOT + 2;

Pval callee(Pval x) {
    Frame<2> f;  // $x, a reference
    f.enter_with({x});
    Pval r = array_get(f[0], integer(0));
    switch (g_kind) {
        case STORES_IN_PROPERTY: tavun_object_set_prop(g_box.payload, g_box.tag, 0, tavun_share(f[0])); break;
        case STORES_IN_GLOBAL: g_globals->slots[GLOBAL_KEPT] = tavun_share(f[0]); break;
        case STORES_IN_STATIC: g_globals->slots[STATIC_KEPT] = tavun_share(f[0]); break;
        case MAKES_REFERENCE:  // $r = &$x; kept in a global
            f[1] = tavun_pval_reference(tavun_ref_new(f[0]));
            f[0] = f[1];
            g_globals->slots[GLOBAL_KEPT] = f[1];
            break;
        case RETURNS_IT: r = f[0]; break;
        case WRITES_CALLERS_ARRAY:  // global $a; $a[0] = -1;
            g_globals->slots[GLOBAL_A] = array_set_cow(g_globals->slots[GLOBAL_A], integer(0), integer(-1));
            break;
        case WRITES_ITS_PARAMETER: f[0] = array_set_cow(f[0], integer(1), integer(-2)); break;
        default: break;
    }
    return f.leave(r);
}

TEST_F(InlineArrays, PassThenWriteCopiesOnlyWhileAnotherHolderLives) {
    struct Case {
        const char* what;
        int kind;
        uint64_t copies;  // made by the loop's writes and the callee's own
    };
    static const Case cases[] = {
        {"reads only", READS, 0},
        {"stores it in a property", STORES_IN_PROPERTY, 1},
        {"stores it in a global", STORES_IN_GLOBAL, 1},
        {"stores it in a static", STORES_IN_STATIC, 1},
        {"makes a reference of it", MAKES_REFERENCE, 1},
        {"returns it", RETURNS_IT, 1},
        {"writes the caller's array while it is lent", WRITES_CALLERS_ARRAY, 1},
        {"writes its parameter", WRITES_ITS_PARAMETER, 1},
    };
    g_globals = current_globals();
    Frame<3> f;  // $s, the box, the result
    f.enter();
    f[1] = tavun_new_object(BOX, 1, "Box", 3);
    g_box = f[1];
    for (const Case& c : cases) {
        for (bool inline_steps : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (inline_steps ? ", inline" : ", entry points"));
            g_kind = c.kind;
            Pval* a = &g_globals->slots[GLOBAL_A];  // $a, global so that the callee can write it
            *a = list3();
            f[0] = integer(0);
            const uint64_t before = cow::separation_copies();
            // Only the first call does what the case says; the loop's later
            // passes read only, so every copy is the first pass's.
            for (int64_t i = 0; i < 3; i++) {
                const Pval passed = *a;
                f[2] = callee(inline_steps ? share_arg(passed) : tavun_share_arg(passed));
                f[2] = inline_steps ? share_arg_end(*a, f[2]) : tavun_share_arg_end(*a, f[2]);
                f[0] = tavun_add(f[0], c.kind == RETURNS_IT ? integer(0) : f[2]);
                *a = inline_steps ? array_set_cow(*a, integer(i), integer(i + 1))
                                  : tavun_array_set_cow(*a, integer(i), integer(i + 1));
                g_kind = READS;
            }
            EXPECT_EQ(cow::separation_copies() - before, c.copies);
            EXPECT_EQ(dump(*a), "[0=>1,1=>2,2=>3,]");
            // What the callee kept holds the array as it was passed.
            Pval kept = c.kind == STORES_IN_PROPERTY ? tavun_object_get_prop(g_box.payload, g_box.tag, 0)
                        : c.kind == STORES_IN_STATIC  ? g_globals->slots[STATIC_KEPT]
                                                      : g_globals->slots[GLOBAL_KEPT];
            if (type_of(kept) == TAVUN_T_REFERENCE) kept = *reinterpret_cast<Pval*>(kept.payload);
            if (c.kind == STORES_IN_PROPERTY || c.kind == STORES_IN_GLOBAL || c.kind == STORES_IN_STATIC ||
                c.kind == MAKES_REFERENCE) {
                EXPECT_EQ(dump(kept), "[0=>10,1=>11,2=>12,]");
            }
            // The sum of first($a): 10 (read before any write, also where the
            // callee then sets $a[0] to -1), then 1 twice, written by the loop.
            if (c.kind != RETURNS_IT) {
                EXPECT_EQ(dump(f[0]), "12");
            }
            tavun_object_set_prop(g_box.payload, g_box.tag, 0, null());
            g_globals->slots[GLOBAL_KEPT] = null();
            g_globals->slots[STATIC_KEPT] = null();
            g_globals->slots[GLOBAL_A] = null();
        }
    }
    f.leave();
}

}  // namespace
