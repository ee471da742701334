// strtotime: the texts it refuses, and results that need no php-cli (the
// comparisons with php-cli are in the conformance cases, strtotime.cases).
#include <gtest/gtest.h>

#include "datetime/datetime.h"
#include "value/pval.h"

using namespace tavun;
using namespace tavun::datetime;

namespace {
// Monday 2024-01-15 10:30:00 in Asia/Shanghai.
constexpr int64_t BASE = 1705285800;
}  // namespace

TEST(Strtotime, RefusedTexts) {
    reset_current_zone();
    // After @ only one whole number may stand, without a fraction or further words. Bare numbers,
    // counts without a known unit, and "next" or "last" alone are refused, as are clock and date
    // fields out of range. One unknown word spoils an otherwise good text, as in "+1 day extra".
    // Amounts that overflow 64 bits are refused rather than wrapped.
    const char* refused[] = {
        "", "   ", "\xE3\x80\x80", "@", "@1.5", "@12 +1 day", "@abc", "@99999999999999999999",
        "2024", "15", "+3", "5 bananas", "-1 january", "+1 january", "3 mondays",
        "next", "this", "last", "previous", "next banana", "first day", "2024-01-15 10:30 -0530", "10:30 +8",
        "10pm", "10:30pm", "25:00", "10:60", "10:30:61", "10:", ":30", "1:2:3:4", "10:3a",
        "13/01/2024", "2024-13-01", "2024-00-10", "2024-01-32", "32.01.2024", "2024-13",
        // A day followed by a character that is no letter (an em dash) is no day.
        "january 15\xE2\x80\x94 2024", "january 15\xFF 2024",
        "garbage", "mo", "ja", "tomorrow banana", "+1 day extra", "1 week 2 dayz ago",
        "+9223372036854775807 weeks", "-9223372036854775807 weeks", "+9223372036854775807 years",
        "+9223372036854775807 seconds", "9223372036854775808 days",
        // One long text, written on two lines.
        ("+9223372036854775807 weeks -9223372036854775807 weeks +9223372036854775807 weeks "
         "+9223372036854775807 weeks +9223372036854775807 weeks +9223372036854775807 weeks"),
    };
    // The quotes in the message make the empty and blank texts visible.
    for (const char* t : refused) EXPECT_EQ(strtotime(t, BASE), std::nullopt) << '"' << t << '"';
    // The exported function turns a refusal into a boolean.
    EXPECT_EQ(type_code(tavun_fn_strtotime(value::from_str("garbage"), value::integer(BASE))), TAVUN_T_BOOL);
}

TEST(Strtotime, DescribedResults) {
    reset_current_zone();
    struct Case {
        const char* text;
        int64_t base;
        int64_t expected;
    };
    const int64_t day = 86400;
    const int64_t midnight = 1705248000;  // 2024-01-15 00:00 local
    // The order of the words matters: "tomorrow" sets the time to midnight, so "10:00 tomorrow"
    // loses its 10:00 while "tomorrow 10:00" keeps it. The base is itself a Monday, so "monday" is
    // today at midnight and "next monday" is 7 days on. "ago" turns around every amount before it:
    // 7 + 2 days back. "first day of next month" keeps the time of day: 15 January plus 17 days is
    // 1 February, 10:30. Adding a month to 31 January gives 31 February, which carries to 2 March.
    const Case cases[] = {
        {"@1700000000", BASE, 1700000000},
        {"@ -5", BASE, -5},
        {"@  +7  ", BASE, 7},
        {"2024-01-15", BASE, midnight},
        {"20240115", BASE, midnight},
        {"2024-02-30", BASE, 1709222400},  // 1 March
        {"1 week 2 days ago", BASE, BASE - 9 * day},
        {"ago", BASE, BASE},
        {"last day", BASE, BASE - day},
        {",,,", BASE, BASE},
        {"monday", BASE, midnight},
        {"next monday", BASE, midnight + 7 * day},
        {"last monday", BASE, midnight - 7 * day},
        {"tomorrow 10:00", BASE, midnight + day + 36000},
        {"10:00 tomorrow", BASE, midnight + day},
        {"first day of next month", BASE, BASE + 17 * day},
        {"january", BASE, 1704038400},
        {"JANUARY 15TH, 2024", BASE, midnight},
        {"jan. 15", BASE, midnight},
        {"january 15\xC3\xA9 2024", BASE, midnight},  // a non-ASCII letter after the day is dropped too
        {"2024-01-15\xC2\xA0" "10:30", BASE, BASE},
        {"+1 month", 1706675400, 1709353800},  // 2024-01-31 12:30 -> 2024-03-02 12:30
        {"+9223372036854775807 seconds", -100, INT64_MAX - 100},
        {"-9223372036854775807 seconds", 0, -INT64_MAX},
    };
    for (const Case& c : cases) EXPECT_EQ(strtotime(c.text, c.base), c.expected) << '"' << c.text << '"';
}

TEST(Strtotime, ExplicitZonesAndTheDefaultZone) {
    reset_current_zone();
    // A zone in the text overrides the default one: 10:30 UTC is 8 hours after BASE, which is
    // 10:30 in Shanghai.
    EXPECT_EQ(strtotime("2024-01-15T10:30:00Z", BASE), 1705314600);
    EXPECT_EQ(strtotime("2024-01-15 10:30:00+08:00", BASE), 1705285800);
    // 10:30 at -05:30 is 16:00 UTC.
    EXPECT_EQ(strtotime("2024-01-15 10:30-05:30", BASE), 1705334400);
    EXPECT_EQ(strtotime("2024-01-15 10:30 -05:30", BASE), 1705334400);
    // An hour-only offset works when it is attached to the time; "10:30 +8", with a blank, is in
    // the refused list above.
    EXPECT_EQ(strtotime("2024-01-15 10:30+8", BASE), 1705285800);
    set_current_zone(lookup_zone("America/New_York"));
    // The skipped hour: 01:00 EST plus one hour is 03:00 EDT.
    EXPECT_EQ(strtotime("+1 hour", 1710050400), 1710054000);
    // 02:30 does not exist on this day. The result is 06:30 UTC, which the clocks there showed as
    // 01:30 EST.
    EXPECT_EQ(strtotime("2024-03-10 02:30", 0), 1710052200);
    // Puts back the shared default zone, which later tests in the same process would otherwise
    // inherit.
    reset_current_zone();
}
