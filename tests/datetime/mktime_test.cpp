// mktime/gmmktime fields taken from the current time, the direct entry other
// modules use, and the zone identifier list.
#include <gtest/gtest.h>

#include "datetime/datetime.h"
#include "value/array.h"
#include "value/pval.h"

using namespace tavun;
using namespace tavun::datetime;

TEST(Mktime, OmittedAndNullFieldsTakeTheCurrentOnes) {
    reset_current_zone();
    // Both ways of leaving a field out are tried: not passed at all, and passed as null.
    const Pval a = value::absent(), n = value::null();
    // The expected values are built from one clock reading, so the calls must fall within that
    // same second. An attempt that crosses into the next second is dropped and repeated.
    for (int attempt = 0; attempt < 3; attempt++) {
        int64_t before = now();
        Pval all_now = tavun_fn_gmmktime(a, a, a, a, a, a);
        Pval noon = tavun_fn_mktime(value::integer(12), a, a, a, a, a);
        Pval null_year = tavun_fn_mktime(value::integer(0), value::integer(0), value::integer(0), value::integer(1),
                                         value::integer(1), n);
        if (now() != before) continue;  // a second boundary passed; try again
        // With every field omitted, the fields of the current UTC time are put together again and
        // must give the very second they came from.
        EXPECT_EQ(value::int_of(all_now), before);
        Civil c = local_civil(before);
        // Only the hour is given; minute, second and date come from the current local time.
        // civil_to_seconds counts the wall-clock fields as if they were UTC, and local_to_ts then
        // takes off the zone's offset.
        EXPECT_EQ(value::int_of(noon), *local_to_ts(civil_to_seconds(c.year, c.month, c.day, 12, c.minute, c.second)));
        EXPECT_EQ(value::int_of(null_year), *local_to_ts(civil_to_seconds(c.year, 1, 1, 0, 0, 0)));
        break;
    }
}

TEST(Mktime, DirectEntryWithOptionalFields) {
    reset_current_zone();
    // The fields are in mktime order: hour, minute, second, month, day, year. This is 2024-07-15
    // 10:30:04. Read as UTC (true) it is 1721039404; read in the default zone, 8 hours ahead, it
    // is 28800 seconds earlier.
    const std::optional<int64_t> dos_time[6] = {10, 30, 4, 7, 15, 2024};
    EXPECT_EQ(mktime_parts(dos_time, true), 1721039404);
    EXPECT_EQ(mktime_parts(dos_time, false), 1721039404 - 28800);
    // The year mapping applies to a given year only.
    const std::optional<int64_t> two_digit[6] = {0, 0, 0, 1, 1, 24};
    // The year 24 is taken as 2024, which gives 2024-01-01 00:00 UTC.
    EXPECT_EQ(mktime_parts(two_digit, true), 1704067200);
    const std::optional<int64_t> too_far[6] = {INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX};
    // Fields too large or too small for a 64-bit result give no value instead of a wrapped one.
    EXPECT_EQ(mktime_parts(too_far, true), std::nullopt);
    EXPECT_EQ(mktime_parts(too_far, false), std::nullopt);
    const std::optional<int64_t> too_early[6] = {INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN};
    EXPECT_EQ(mktime_parts(too_early, false), std::nullopt);
    // The exported function reports the same overflow as a boolean, where the direct entry returns
    // nullopt.
    EXPECT_EQ(type_code(tavun_fn_mktime(value::integer(INT64_MAX), value::absent(), value::absent(), value::absent(),
                                         value::absent(), value::absent())),
              TAVUN_T_BOOL);
}

TEST(ZoneList, SixtyFiveSortedRegionIdentifiers) {
    std::span<const std::string_view> ids = zone_identifiers();
    // ASSERT, because the fixed indexes up to 64 below would otherwise read past the end of a
    // shorter list.
    ASSERT_EQ(ids.size(), 65u);
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    const char* first[] = {"Africa/Cairo", "Africa/Johannesburg", "Africa/Lagos", "America/Anchorage",
                           "America/Argentina/Buenos_Aires"};
    for (size_t i = 0; i < 5; i++) EXPECT_EQ(ids[i], first[i]);
    EXPECT_EQ(ids[62], "Europe/Zurich");
    EXPECT_EQ(ids[63], "Pacific/Auckland");
    EXPECT_EQ(ids[64], "Pacific/Honolulu");
    // Gives the position of a name, or the list's size, 65, when it is missing.
    auto at = [&](std::string_view s) { return std::find(ids.begin(), ids.end(), s) - ids.begin(); };
    EXPECT_EQ(at("Etc/UTC"), at("Australia/Sydney") + 1);
    EXPECT_EQ(at("Europe/Amsterdam"), at("Etc/UTC") + 1);
    // Being known is not the same as being listed: lookup_zone resolves "UTC" and "prc", but the
    // list leaves such names out.
    for (const char* absent : {"UTC", "GMT", "PRC"}) EXPECT_EQ(at(absent), 65) << absent;

    Pval list = tavun_fn_timezone_identifiers_list();
    ASSERT_EQ(type_code(list), TAVUN_T_ARRAY);
    const TavunArray& a = *value::array_block(list);
    ASSERT_EQ(a.count(), 65u);
    Pval third = a.get(value::integer(2));
    EXPECT_EQ(value::string_bytes(third), "Africa/Lagos");
}
