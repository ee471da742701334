// `+` and `-` written inline (compiled.h: add, sub) against the exported
// entry points they stand for: for ints that fit, ints that overflow either
// way, the int-like values that carry a marker, floats, numeric and
// non-numeric strings, arrays, null and bools, the same value comes back
// (type, bits and contents), and an operand pair the entry point rejects
// raises the same exception with the same message through the try chain.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "compiled.h"

using namespace tavun::compiled;

namespace {

std::string text(Pval v) {
    size_t n = 0;
    const char* p = tavun_string_bytes(&v, &n);
    return std::string(p, n);
}

// A value as type, aux word and contents: floats by their bits, arrays
// entry by entry.
std::string dump(Pval v) {
    std::string head = std::to_string(type_of(v)) + "/" + std::to_string(TAVUN_AUX(v)) + ":";
    switch (type_of(v)) {
        case TAVUN_T_STRING: return head + "\"" + text(v) + "\"";
        case TAVUN_T_ARRAY: {
            std::string s = head + "[";
            for (uint64_t i = 0; i < tavun_array_iter_len(v); i++)
                s += dump(tavun_array_iter_key(v, i)) + "=>" + dump(tavun_array_iter_val(v, i)) + ",";
            return s + "]";
        }
        default: return head + std::to_string(v.payload);
    }
}

// What one operator gives: its value, or the class and message it raised.
std::string outcome(Pval (*op)(Pval, Pval), Pval a, Pval b) {
    Frame<3> f;
    f.enter_with({a, b});
    Try t;
    TAVUN_TRY(t) {
        f[2] = op(f[0], f[1]);
        t.close();
        std::string s = dump(f[2]);
        f.leave();
        return s;
    } else {
        Pval e = t.caught();
        f[2] = e;
        std::string s = "threw " + text(tavun_fn_get_class(f[2])) + ": " + text(tavun_exception_get_message(f[2]));
        f.leave();
        return s;
    }
}

Pval inline_add(Pval a, Pval b) { return add(a, b); }
Pval inline_sub(Pval a, Pval b) { return sub(a, b); }

Pval list2() { return tavun_array_push_cow(tavun_array_push_cow(tavun_new_array(), integer(1)), integer(2)); }
Pval keyed() { return tavun_array_set_cow(tavun_new_array(), integer(5), str("five")); }

class InlineArith : public ::testing::Test {
protected:
    void SetUp() override { register_program(); }
};

TEST_F(InlineArith, AddAndSubAgreeWithTheEntryPoints) {
    struct Case {
        const char* name;
        Pval a, b;
    };
    const Pval widget = Pval{7, TAVUN_T_INT | (static_cast<uint64_t>(TAVUN_AUX_WIDGET_HANDLE) << 32)};
    const Case cases[] = {
        {"small ints", integer(41), integer(1)},
        {"negative ints", integer(-5), integer(-7)},
        {"zero", integer(0), integer(0)},
        {"max plus one overflows", integer(INT64_MAX), integer(1)},
        {"min minus one overflows", integer(INT64_MIN), integer(-1)},
        {"min and max", integer(INT64_MIN), integer(INT64_MAX)},
        {"max minus min", integer(INT64_MAX), integer(INT64_MIN)},
        {"min minus one (sub)", integer(INT64_MIN), integer(1)},
        {"an int with a marker", widget, integer(1)},
        {"int and float", integer(1), floating(0.5)},
        {"float and int", floating(-2.25), integer(3)},
        {"floats", floating(1e308), floating(1e308)},
        {"numeric string", str("10"), integer(5)},
        {"float string", integer(1), str("2.5")},
        {"leading-numeric string", str("7 apples"), integer(1)},
        {"null and int", null(), integer(3)},
        {"bool and int", boolean(true), integer(3)},
        {"arrays", list2(), keyed()},
        {"array and int", list2(), integer(1)},
        {"non-numeric string", str("apple"), integer(1)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outcome(inline_add, c.a, c.b), outcome(tavun_add, c.a, c.b)) << "+ " << c.name;
        EXPECT_EQ(outcome(inline_sub, c.a, c.b), outcome(tavun_sub, c.a, c.b)) << "- " << c.name;
    }
    // The fast path's own results, so that agreeing is not agreeing on a fault.
    EXPECT_EQ(dump(add(integer(41), integer(1))), dump(integer(42)));
    EXPECT_EQ(dump(sub(integer(-5), integer(-7))), dump(integer(2)));
    EXPECT_EQ(type_of(add(integer(INT64_MAX), integer(1))), static_cast<uint32_t>(TAVUN_T_FLOAT));
    EXPECT_EQ(type_of(sub(integer(INT64_MIN), integer(1))), static_cast<uint32_t>(TAVUN_T_FLOAT));
    EXPECT_EQ(outcome(inline_add, list2(), integer(1)), "threw TypeError: Unsupported operand types: array + int");
}

}  // namespace
