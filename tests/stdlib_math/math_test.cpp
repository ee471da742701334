// The two-value short forms of max and min, and round's treatment of values
// whose scaled product overflows or is already integral.
#include <gtest/gtest.h>

#include <cmath>

#include "stdlib_math/math.h"
#include "tavun.h"
#include "value/array.h"
#include "value/pval.h"

using namespace tavun;

namespace {

// Feeds max and min a table of operand pairs, with a flag choosing the function, then passes
// round_to a table of doubles that must come back equal. Array operands are built through list,
// and single checks for NAN and ordinary rounding close the second test.
Pval list(std::initializer_list<Pval> items) { return value::list_from_values(std::vector<Pval>(items)); }

TEST(MathShortForms, MaxAndMinOfTwoValues) {
    Pval one = value::integer(1), one_s = value::from_str("1"), one_f = value::floating(1.0);
    struct Case {
        Pval a, b;
        bool greatest;
        Pval expected;
    } cases[] = {
        {value::integer(3), value::integer(7), true, value::integer(7)},
        {value::integer(3), value::integer(7), false, value::integer(3)},
        {list({value::integer(5)}), value::integer(100), true, value::integer(5)},  // b is ignored
        {list({one, one_s, one_f}), value::null(), true, one},                      // ties keep the first
        {list({}), value::integer(1), true, value::null()},
        {value::from_str("apple"), value::from_str("banana"), false, value::from_str("apple")},
        {value::floating(NAN), value::integer(1), true, value::floating(NAN)},  // uncomparable: a stays
    };
    for (const Case& c : cases) {
        Pval r = c.greatest ? tavun_max(c.a, c.b) : tavun_min(c.a, c.b);
        // Comparing the printed forms lets the NAN row match, since NAN is unequal to itself under
        // ==.
        EXPECT_EQ(value::debug_form(r), value::debug_form(c.expected)) << value::debug_form(c.a);
    }
}

TEST(MathRound, ValuesBeyondTheScaleComeBackUnchanged) {
    struct Case {
        double x;
        int64_t precision;
    } cases[] = {{1e300, 10}, {-1e300, 5}, {1.7976931348623157e308, 2}, {123456.789, 400}, {4503599627370497.0, 1},
                 {-9007199254740993.0, 3}, {INFINITY, 2}};
    // 1e300 at precision 10 would scale to 1e310, past the largest double, and 4503599627370497 is
    // 2^52 + 1, which has no fraction left to round.
    for (const Case& c : cases) EXPECT_EQ(stdlib_math::round_to(c.x, c.precision), c.x) << c.x << " " << c.precision;
    EXPECT_TRUE(std::isnan(stdlib_math::round_to(NAN, 2)));
    EXPECT_EQ(stdlib_math::round_to(1234.5678, 2), 1234.57);
    // Halves go away from zero: -2.5 gives -3, not -2.
    EXPECT_EQ(stdlib_math::round_to(-2.5, 0), -3.0);
}

}  // namespace
