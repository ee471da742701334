// Walks over values never recurse on the value's depth: comparison (==, ===,
// <=>), persisting, the deep copy for threads and the dump writers each take
// an array nested a million levels deep on a thread whose stack is 256 KiB,
// where one native frame per level would overflow long before the bottom.
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <functional>
#include <string>

#include "arena/arena.h"
#include "dump/dump.h"
#include "gc/binding.h"
#include "ops/operators.h"
#include "parallel/parallel.h"
#include "persist/persist.h"
#include "value/array.h"
#include "value/pval.h"
#include "dump/export.h"

using namespace tavun;

namespace {

constexpr size_t SMALL_STACK = 256 * 1024;
constexpr int DEEP = 1000000;

// Runs `body` on a new thread with a 256 KiB stack and waits for it.
void on_small_stack(const std::function<void()>& body) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, SMALL_STACK), 0);
    pthread_t t;
    auto run = [](void* f) -> void* {
        (*static_cast<const std::function<void()>*>(f))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&t, &attr, run, const_cast<std::function<void()>*>(&body)), 0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
}

// [[[ ... [leaf] ... ]]], `depth` arrays around the leaf.
Pval nest(int depth, Pval leaf) {
    Pval v = leaf;
    for (int i = 0; i < depth; i++) {
        TavunArray a = TavunArray::with_capacity(1);
        a.push(v);
        v = value::from_array(a);
    }
    return v;
}

// The number of arrays around the innermost value, and that value.
int depth_of(Pval v, Pval& leaf) {
    int d = 0;
    while (type_code(v) == TAVUN_T_ARRAY) {
        const TavunArray* a = value::array_block(v);
        if (!a || a->count() != 1) break;
        v = a->entries[0].value;
        d++;
    }
    leaf = v;
    return d;
}

}  // namespace

TEST(DeepWalks, ComparisonOfAMillionLevels) {
    on_small_stack([] {
        const Pval a = nest(DEEP, value::integer(1));
        const Pval b = nest(DEEP, value::integer(1));
        const Pval c = nest(DEEP, value::integer(2));
        EXPECT_TRUE(ops::php_loose_eq(a, b));
        EXPECT_TRUE(ops::php_identical(a, b));
        EXPECT_EQ(ops::php_compare(a, b), ops::Cmp::EQUAL);
        EXPECT_FALSE(ops::php_loose_eq(a, c));
        EXPECT_FALSE(ops::php_identical(a, c));
        EXPECT_EQ(ops::php_compare(a, c), ops::Cmp::LESS);
        EXPECT_EQ(ops::php_compare(c, a), ops::Cmp::GREATER);
        // "1" == 1 at the bottom, but not identical.
        const Pval s = nest(DEEP, value::from_str("1"));
        EXPECT_TRUE(ops::php_loose_eq(a, s));
        EXPECT_FALSE(ops::php_identical(a, s));
    });
}

TEST(DeepWalks, DeepCopyOfAMillionLevels) {
    on_small_stack([] {
        const Pval a = nest(DEEP, value::from_str("a leaf longer than seven bytes"));
        const Pval copy = parallel::tavun_pval_deep_clone(a);
        EXPECT_NE(copy.payload, a.payload);
        Pval leaf;
        EXPECT_EQ(depth_of(copy, leaf), DEEP);
        EXPECT_EQ(value::string_bytes(leaf), "a leaf longer than seven bytes");
        EXPECT_TRUE(ops::php_identical(copy, a));
    });
}

TEST(DeepWalks, PersistingAMillionLevels) {
    if (!arena::arena_enabled()) GTEST_SKIP() << "TAVUN_REQUEST_ARENA is off in this environment";
    on_small_stack([] {
        ASSERT_FALSE(gc::allocation::has_heap());
        arena::begin_request_scope();
        const Pval a = nest(DEEP, value::from_str("made in the request arena"));
        ASSERT_TRUE(arena::in_current_arena(value::array_block(a)));
        const Pval kept = persist::persist_value(a);
        EXPECT_FALSE(arena::in_current_arena(value::array_block(kept)));
        arena::end_request_scope();
        Pval leaf;
        EXPECT_EQ(depth_of(kept, leaf), DEEP);
        EXPECT_EQ(value::string_bytes(leaf), "made in the request arena");
    });
}

// The dumps: print_r and var_export of a million levels (print_r stops at
// its depth limit; var_export and var_dump write every level). Written to an
// output as they go, the buffer never holds much more than one flush: the
// whole text grows with the square of the depth, since every line is
// indented by its level.
TEST(DeepWalks, DumpsWriteAsTheyGo) {
    on_small_stack([] {
        size_t largest = 0, total = 0;
        bool recursion = false;
        const dump::Flush flush = [&](std::string_view text) {
            largest = std::max(largest, text.size());
            total += text.size();
            recursion = recursion || text.find("*RECURSION*") != std::string_view::npos;
        };
        std::string rest;
        // print_r of 3000 levels that are not recursive: printed whole, as
        // php-cli prints it (each level indented 8 more spaces), in pieces.
        const int print_levels = 3000;
        dump::print_r_into(rest, nest(print_levels, value::integer(5)), 0, &flush);
        EXPECT_FALSE(recursion || rest.find("*RECURSION*") != std::string::npos);
        EXPECT_LE(largest, size_t{128} * 1024);
        EXPECT_GT(total + rest.size(), size_t{4} * print_levels * print_levels);
        ASSERT_GE(rest.size(), size_t{2});
        EXPECT_EQ(rest.substr(rest.size() - 2), ")\n");

        // var_dump of 10000 levels: about 300 MB of text in all.
        const int levels = 10000;
        const Pval d = nest(levels, value::integer(5));
        largest = total = 0;
        rest.clear();
        dump::var_dump_into(rest, d, 0, &flush);
        total += rest.size();
        EXPECT_LE(largest, size_t{128} * 1024);
        // Level k writes "array(1) {\n" and "}\n" indented 2k spaces and
        // "[0]=>\n" indented 2k + 2: 6k + 21 bytes; then "int(5)\n" indented
        // 2 * levels.
        const size_t l = levels;
        const size_t expected = 3 * l * (l - 1) + 21 * l + 2 * l + 7;
        EXPECT_EQ(total, expected);
        EXPECT_EQ(rest.substr(rest.size() - 2), "}\n");

        largest = total = 0;
        rest.clear();
        dump::var_export_value(rest, d, 0, &flush);
        EXPECT_LE(largest, size_t{128} * 1024);
        EXPECT_GT(total + rest.size(), size_t{levels} * size_t{levels});
    });
}
