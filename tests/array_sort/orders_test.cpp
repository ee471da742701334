// The flag orders of the sorts on their own, mode by mode: the results are
// PHP's (`<=>` for the regular mode, strcmp for the string mode, the float
// forms for the numeric mode), including the edges where the modes differ.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "builtins/array/sort_order.h"
#include "tavun.h"
#include "value/pval.h"

using namespace tavun;

namespace {

Pval I(int64_t v) { return value::integer(v); }
Pval F(double v) { return value::floating(v); }
Pval S(const char* s) { return value::from_str(s); }

TEST(CompareByFlags, EachModeByItsRule) {
    struct Case {
        int64_t flags;
        Pval a, b;
        int expected;
        const char* why;
    } cases[] = {
        {1, S("10"), S("9"), 1, "numeric: numeric strings by value"},
        {9, S("10"), S("9"), 1, "numeric with the case bit is still numeric"},
        {1, F(1.5), S("1.5"), 0, "numeric: a float and its text are equal"},
        {1, F(std::nan("")), I(1), 0, "numeric: NaN counts as equal"},
        {1, I(9007199254740993), I(9007199254740992), 0, "numeric: ints beyond 2^53 as float approximations"},
        {2, I(10), I(9), -1, "string: ints by their decimal text"},
        {10, S("B"), S("a"), -1, "string with the case bit does not fold case"},
        {2, S("ab"), S("abc"), -1, "string: the shorter text first"},
        {0, S("10"), S("9"), 1, "regular: numeric strings compare as numbers"},
        {0, S("abc"), I(0), 1, "regular: a non-numeric string against an int compares as strings"},
        {0, S(" 1"), S("1"), 0, "regular: leading white space of a numeric string"},
        {0, value::null(), value::boolean(false), 0, "regular: null and false"},
        {6, S("img12"), S("img10"), 1, "natural (6) is regular here"},
        {5, S("1e1"), S("10"), 0, "an unknown mode is regular"},
        {14, S("B"), S("a"), -1, "natural with the case bit is regular"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(builtins::compare_by_flags(c.flags, c.a, c.b), c.expected) << c.why;
        EXPECT_EQ(builtins::compare_by_flags(c.flags, c.b, c.a), -c.expected) << c.why << " (swapped)";
    }
}

}  // namespace
