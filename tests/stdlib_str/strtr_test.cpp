// strtr's table: the longest-match order, the second-level index, and the
// per-thread cache of tables for shared arrays.
#include <string>
#include <vector>

#include "arena/arena.h"
#include "gc/binding.h"
#include "stdlib_str/strtr.h"
#include "stdlib_str/str.h"
#include "support/php_oracle.h"
#include "value/array.h"

using namespace oracle;
using namespace tavun;

namespace {

Pval shared(Pval array) {
    value::array_block(array)->shared = 1;
    return array;
}

// Keys a, ab, abc plus enough two-byte keys starting with "a" that the
// bucket of "a" gets a second-level index (more than 8 pairs).
Pval crowded() {
    std::vector<std::pair<Pval, Pval>> pairs = {{S("a"), S("1")}, {S("ab"), S("2")}, {S("abc"), S("3")}};
    for (char c : std::string("defghijkl")) pairs.push_back({S(std::string("a") + c), S(std::string(1, c))});
    TavunArray a = TavunArray::with_capacity(pairs.size());
    for (auto& [k, v] : pairs) a.set(k, v);
    return value::from_array(a);
}

TEST(StrtrTable, SecondLevelIndexKeepsTheLongestMatch) {
    Pval from = crowded();
    auto table = stdlib_str::StrtrTable::build(*value::array_block(from));
    EXPECT_EQ(table->second_index[static_cast<unsigned char>('a')], 1);
    EXPECT_EQ(table->seconds.size(), 1u);
    // a-bucket pairs: second byte order, then longer first; one-byte "a" last.
    EXPECT_EQ(table->pairs.front().first, "abc");
    EXPECT_EQ(table->pairs.back().first, "a");
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"abcd", "3d"}, {"abd", "2d"}, {"a", "1"}, {"aa", "11"}, {"ae", "e"}, {"xaz", "x1z"}, {"", ""},
        {"ab", "2"},   {"aabc", "13"},
    };
    for (const Case& c : cases) EXPECT_EQ(table->apply(c.in), c.out) << c.in;
}

TEST(StrtrTable, SmallBucketsNeedNoSecondLevel) {
    Pval from = M({{S("ab"), S("x")}, {S("a"), S("y")}, {S("b"), S("z")}});
    auto table = stdlib_str::StrtrTable::build(*value::array_block(from));
    EXPECT_TRUE(table->seconds.empty());
    EXPECT_EQ(table->apply("abba"), "xzy");
}

TEST(StrtrCache, KeepsTheLast16SharedTablesAndEndsWithTheRequest) {
    if (gc::allocation::has_heap()) GTEST_SKIP() << "the cache serves threads without a heap";
    arena::begin_request_scope();
    std::vector<Pval> arrays;
    for (int i = 0; i < 17; i++) arrays.push_back(shared(M({{S("k"), S(std::to_string(i))}})));
    for (int i = 0; i < 17; i++) EXPECT_EQ(str(tavun_fn_strtr(S("k!"), arrays[i], value::absent())), std::to_string(i) + "!");
    EXPECT_EQ(stdlib_str::strtr_cache_size(), stdlib_str::STRTR_CACHE_ENTRIES);
    // The first array's table was dropped; the second's is a hit (same object).
    auto again = stdlib_str::table_for(arrays[1]);
    EXPECT_EQ(again, stdlib_str::table_for(arrays[1]));
    EXPECT_EQ(stdlib_str::strtr_cache_size(), stdlib_str::STRTR_CACHE_ENTRIES);
    // An unshared array is never cached.
    Pval own = M({{S("a"), S("b")}});
    EXPECT_NE(stdlib_str::table_for(own), stdlib_str::table_for(own));
    arena::end_request_scope();
    EXPECT_EQ(stdlib_str::strtr_cache_size(), 0u);
}

TEST(StrtrCache, ClearEmptiesTheThreadsList) {
    if (gc::allocation::has_heap()) GTEST_SKIP() << "the cache serves threads without a heap";
    Pval a = shared(M({{S("x"), S("y")}}));
    stdlib_str::table_for(a);
    EXPECT_GE(stdlib_str::strtr_cache_size(), 1u);
    stdlib_str::end_request();
    EXPECT_EQ(stdlib_str::strtr_cache_size(), 0u);
}

}  // namespace
