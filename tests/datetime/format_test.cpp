// date()/gmdate() formatting through the exported entries where the
// argument rules matter; the field output itself is compared with php-cli in
// the conformance cases (dates.cases).
#include <gtest/gtest.h>

#include <cmath>

#include "datetime/datetime.h"
#include "value/pval.h"

using namespace tavun;
using namespace tavun::datetime;

namespace {
std::string text(Pval v) { return std::string(value::string_bytes(v)); }
}  // namespace

TEST(DateFormat, TimestampArgumentForms) {
    // The default zone is shared by the whole process, so it is reset first; the 08:00:00 results
    // below depend on it.
    reset_current_zone();
    Pval u = value::from_str("U");
    struct Case {
        Pval ts;
        const char* expected;  // null: the current time
    };
    // Floats are cut toward zero (-42.9 gives -42), NaN gives 0 and values out of range stop at
    // the 64-bit limits. A string counts only if it is a whole integer once the blanks around it
    // are dropped, including the ideographic and no-break spaces. A string that does not fit 64
    // bits is not clamped as a float is: it falls back to the current time, like null and true.
    const Case cases[] = {
        {value::integer(42), "42"},
        {value::floating(42.9), "42"},
        {value::floating(-42.9), "-42"},
        {value::floating(NAN), "0"},
        {value::floating(1e30), "9223372036854775807"},
        {value::floating(-1e30), "-9223372036854775808"},
        {value::from_str("  42 "), "42"},
        {value::from_str("\xE3\x80\x80-7\xC2\xA0"), "-7"},
        {value::from_str("+5"), "5"},
        {value::from_str("42abc"), nullptr},
        {value::from_str("4 2"), nullptr},
        {value::from_str("99999999999999999999"), nullptr},
        {value::null(), nullptr},
        {value::boolean(true), nullptr},
        {value::absent(), nullptr},
    };
    for (const Case& c : cases) {
        // The clock is read on both sides of the call, so a second that ticks over in between does
        // not fail the test.
        int64_t before = now();
        std::string got = text(tavun_date(u, c.ts));
        int64_t after = now();
        if (c.expected) {
            EXPECT_EQ(got, c.expected);
        } else {
            int64_t t = std::stoll(got);
            EXPECT_GE(t, before);
            EXPECT_LE(t, after);
        }
    }
    // A non-string format is the default form.
    EXPECT_EQ(text(tavun_date(value::integer(123), value::integer(0))), "1970-01-01 08:00:00");
    EXPECT_EQ(text(tavun_date(value::absent(), value::integer(0))), "1970-01-01 08:00:00");
    // Without a timestamp date() still prints zero for the fractions of a second, unlike gmdate()
    // in the next test.
    EXPECT_EQ(text(tavun_date(value::from_str("u v"), value::absent())), "000000 000");
}

TEST(DateFormat, GmdateArgumentForms) {
    // gmdate() has rules of its own: a null format gives empty text instead of the default form,
    // "12abc" counts as 12, and true counts as 1.
    EXPECT_EQ(text(tavun_fn_gmdate(value::null(), value::integer(0))), "");
    EXPECT_EQ(text(tavun_fn_gmdate(value::from_str("U"), value::from_str("12abc"))), "12");
    EXPECT_EQ(text(tavun_fn_gmdate(value::from_str("U"), value::boolean(true))), "1");
    EXPECT_EQ(text(tavun_fn_gmdate(value::from_str("u"), value::integer(5))), "000000");
    // A null timestamp counts as given, so the fraction is zero; only an absent one shows the
    // clock's microseconds.
    EXPECT_EQ(text(tavun_fn_gmdate(value::from_str("u"), value::null())), "000000");
    // Without a timestamp the microseconds of the call are shown: six digits.
    std::string micro = text(tavun_fn_gmdate(value::from_str("u"), value::absent()));
    EXPECT_EQ(micro.size(), 6u);
}

TEST(DateFormat, ExtremeInstantsPrintTheirTrueCivilDate) {
    struct Case {
        int64_t ts;
        bool utc;
        const char* fmt;
        const char* expected;
    };
    // The local rows add 8 hours to the largest instant, which no longer fits 64 bits, yet must
    // print 23:30:07 and not wrap. B counts thousandths of a day at UTC+1: 15:30:07 UTC is
    // 16:30:07 there, 59407 s / 86.4 = 687.5, printed as 687.
    const Case cases[] = {
        {INT64_MAX, true, "Y-m-d H:i:s B U", "292277026596-12-04 15:30:07 687 9223372036854775807"},
        {INT64_MAX, false, "Y-m-d H:i:s O", "292277026596-12-04 23:30:07 +0800"},
        {INT64_MIN, true, "c", "-292277022657-01-27T08:29:52+00:00"},
        {INT64_MIN, false, "Y-m-d H:i:s x X o", "-292277022657-01-27 16:29:52 -292277022657 -292277022657 -292277022657"},
        {-62167219200, true, "Y X x y c", "0000 +0000 0000 00 0000-01-01T00:00:00+00:00"},
    };
    reset_current_zone();
    for (const Case& c : cases) EXPECT_EQ(format(c.fmt, c.ts, 0, c.utc), c.expected) << c.fmt;
}
