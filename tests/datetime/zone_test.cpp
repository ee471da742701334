// Zones and civil time: lookup, the default zone, the calendar, the clocks,
// and the daylight-saving instants of every ruled zone checked against
// Python's zoneinfo over the system's tzdata.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <map>
#include <sstream>

#include "datetime/datetime.h"
#include "value/array.h"
#include "value/pval.h"

using namespace tavun;
using namespace tavun::datetime;

namespace {

// Seconds since the epoch for a UTC date and time. The result is dereferenced unchecked, so the
// fields must describe an instant that fits 64 bits. Some tests also use it to write a local
// wall-clock time as a plain count of seconds.
int64_t utc(int64_t y, int64_t mo, int64_t d, int64_t h = 0, int64_t mi = 0, int64_t s = 0) {
    return *civil_to_ts(y, mo, d, h, mi, s);
}

// Sets the default zone for one scope. The destructor also runs when an ASSERT leaves the test
// early. It goes back to the unset state, not to the zone that was set before, so two of these
// must not be nested.
struct DefaultZone {
    explicit DefaultZone(const char* id) { set_current_zone(lookup_zone(id)); }
    ~DefaultZone() { reset_current_zone(); }
};

}  // namespace

TEST(ZoneLookup, TableFixedAndUnknown) {
    struct Case {
        const char* text;
        ZoneKind kind;
        const char* identifier;
        int64_t offset_at_epoch;
        const char* abbreviation;
    };
    // The sign in Etc/GMT names is reversed: Etc/GMT-8 is 8 hours ahead of UTC, offset 28800. The
    // accepted range is lopsided, from -14 to +12. Zero may be written "0", "-0" or left out, but
    // leading zeros, fractions and an unsigned 1 are refused. Case is ignored when matching, while
    // the identifier keeps the caller's spelling.
    const Case cases[] = {
        {"asia/SHANGHAI", ZoneKind::Table, "asia/SHANGHAI", 28800, "CST"},
        {"UTC", ZoneKind::Table, "UTC", 0, "UTC"},
        {"prc", ZoneKind::Table, "prc", 28800, "CST"},
        {"Asia/Kolkata", ZoneKind::Table, "Asia/Kolkata", 19800, "IST"},
        {"Etc/GMT-8", ZoneKind::Fixed, "Etc/GMT-8", 28800, "+08"},
        {"Etc/GMT+5", ZoneKind::Fixed, "Etc/GMT+5", -18000, "-05"},
        {"etc/gmt-14", ZoneKind::Fixed, "etc/gmt-14", 50400, "+14"},
        {"Etc/GMT0", ZoneKind::Fixed, "Etc/GMT0", 0, "GMT"},
        {"Etc/GMT", ZoneKind::Fixed, "Etc/GMT", 0, "GMT"},
        {"etc/gmt-0", ZoneKind::Fixed, "etc/gmt-0", 0, "GMT"},
        {"ETC/GMT+1", ZoneKind::Fixed, "ETC/GMT+1", -3600, "-01"},
        {"Etc/Gmt-14", ZoneKind::Fixed, "Etc/Gmt-14", 50400, "+14"},
        {"Etc/GMT+12", ZoneKind::Fixed, "Etc/GMT+12", -43200, "-12"},
        {"Etc/GMT+13", ZoneKind::Unknown, "", 0, ""},
        {"Etc/GMT-15", ZoneKind::Unknown, "", 0, ""},
        {"Etc/GMT+1.5", ZoneKind::Unknown, "", 0, ""},
        {"Etc/GMT++1", ZoneKind::Unknown, "", 0, ""},
        {"Etc/GMT+01", ZoneKind::Unknown, "", 0, ""},
        {"Etc/GMT-00", ZoneKind::Unknown, "", 0, ""},
        {"Etc/GMT1", ZoneKind::Unknown, "", 0, ""},
        {"Etc/GMT+", ZoneKind::Unknown, "", 0, ""},
        {"Mars/Base", ZoneKind::Unknown, "", 0, ""},
        {"Asia/Shanghai ", ZoneKind::Unknown, "", 0, ""},
        {"", ZoneKind::Unknown, "", 0, ""},
    };
    for (const Case& c : cases) {
        ZoneRef z = lookup_zone(c.text);
        EXPECT_EQ(z.kind, c.kind) << c.text;
        // An unknown zone has no offset or abbreviation to compare.
        if (z.kind == ZoneKind::Unknown) continue;
        EXPECT_EQ(z.identifier, c.identifier) << c.text;
        LocalInfo info = zone_info_at(z, 0);
        EXPECT_EQ(info.offset, c.offset_at_epoch) << c.text;
        EXPECT_EQ(info.abbreviation, c.abbreviation) << c.text;
        EXPECT_FALSE(info.daylight) << c.text;
    }
}

TEST(ZoneLookup, TableHasSixtyEightRows) { EXPECT_EQ(zone_table().size(), 68u); }

TEST(DefaultZone, UnsetReadsShanghaiAndSetReplaces) {
    reset_current_zone();
    // With nothing set, the default reads as this zone; it is not empty.
    EXPECT_EQ(current_zone().identifier, "Asia/Shanghai");
    {
        DefaultZone z("europe/paris");
        EXPECT_EQ(current_zone().identifier, "europe/paris");  // kept as given
    }
    {
        DefaultZone z("Etc/GMT-3");
        EXPECT_EQ(current_zone().identifier, "Etc/GMT-3");
        // Three hours ahead, again with the sign of the name reversed.
        EXPECT_EQ(utc_offset_now().first, 10800);
    }
    // Both scopes have ended, so the unset default must be back.
    EXPECT_EQ(current_zone().identifier, "Asia/Shanghai");
}

TEST(DaylightRules, DescribedTransitionsOf2024) {
    struct Case {
        const char* zone;
        int64_t start, end;  // daylight from start (inclusive) to end (exclusive) for Eu/Us,
        bool southern;       // standard from start to end for the southern rules
    };
    // The instants are in UTC. The European zones change together at 01:00 UTC, whatever their
    // local time. New York changes at 02:00 local time, which is 07:00 UTC when leaving EST and
    // 06:00 UTC when leaving EDT. In the southern zones the local change falls on the following
    // calendar day: 16:00 UTC on 6 April is already 7 April in Sydney.
    const Case cases[] = {
        {"Europe/London", utc(2024, 3, 31, 1), utc(2024, 10, 27, 1), false},
        {"Europe/Berlin", utc(2024, 3, 31, 1), utc(2024, 10, 27, 1), false},
        {"America/New_York", utc(2024, 3, 10, 7), utc(2024, 11, 3, 6), false},
        {"Australia/Sydney", utc(2024, 4, 6, 16), utc(2024, 10, 5, 16), true},
        {"Pacific/Auckland", utc(2024, 4, 6, 14), utc(2024, 9, 28, 14), true},
    };
    for (const Case& c : cases) {
        ZoneRef z = lookup_zone(c.zone);
        // Whether daylight time holds between start and end. South of the equator that span is the
        // winter, so the value is turned around and the same four checks serve both.
        bool inside = !c.southern;
        // Looking one second before each change and at the change itself pins the exact second and
        // shows that start is inclusive and end exclusive.
        EXPECT_EQ(zone_info_at(z, c.start - 1).daylight, !inside) << c.zone;
        EXPECT_EQ(zone_info_at(z, c.start).daylight, inside) << c.zone;
        EXPECT_EQ(zone_info_at(z, c.end - 1).daylight, inside) << c.zone;
        EXPECT_EQ(zone_info_at(z, c.end).daylight, !inside) << c.zone;
    }
    ZoneRef london = lookup_zone("Europe/London");
    EXPECT_EQ(zone_info_at(london, utc(2024, 3, 31, 1) - 1).abbreviation, "GMT");
    EXPECT_EQ(zone_info_at(london, utc(2024, 3, 31, 1)).abbreviation, "BST");
    EXPECT_EQ(zone_info_at(london, utc(2024, 3, 31, 1)).offset, 3600);
}

TEST(DaylightRules, UnruledZonesNeverChange) {
    for (const char* id : {"Asia/Tokyo", "Africa/Cairo", "America/Sao_Paulo", "Europe/Moscow"}) {
        ZoneRef z = lookup_zone(id);
        int64_t first = zone_info_at(z, utc(2024, 1, 1)).offset;
        // One sample a week, 53 over the leap year 2024, is close enough that a daylight period
        // lasting months could not slip between two of them.
        for (int64_t t = utc(2024, 1, 1); t < utc(2025, 1, 1); t += 86400 * 7)
            EXPECT_EQ(zone_info_at(z, t).offset, first) << id;
    }
}

// Every ruled zone of the table, 2007 to 2037: each transition tzdata has in
// that span is one of ours at the same instant with the same offsets and
// abbreviation, and we have no others. Australia and New Zealand changed
// their rules during 2007 (Australia ended daylight time in March and began
// it on the last Sunday of October; New Zealand ended it in March); our
// fixed rules are the ones in force since, so for them 2007 is a listed
// departure, checked against our own rule instead.
TEST(DaylightRules, MatchZoneinfoFrom2007To2037) {
    // Loading one real zone tests three things at once: that python3 runs, that it has the
    // zoneinfo module, and that zone data is installed.
    if (std::system("python3 -c 'import zoneinfo; zoneinfo.ZoneInfo(\"Europe/London\")' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 zoneinfo with tzdata not available";
    // The names are joined with commas and placed inside a quoted Python string, so an identifier
    // must contain neither a comma nor a quote.
    std::string ids;
    for (const ZoneEntry& e : zone_table())
        if (e.rule != DstRule::None) ids += std::string(ids.empty() ? "" : ",") + e.identifier;
    // Walks each zone hour by hour and prints a line whenever the offset differs from the hour
    // before: name, instant, old offset, new offset, abbreviation. The instant printed is the
    // first whole hour with the new offset. The last step lands on the start of 2038 itself, the
    // same bound as the C++ scan below.
    std::string script =
        "import zoneinfo, datetime\n"
        "U = datetime.timezone.utc\n"
        "for name in '" + ids + "'.split(','):\n"
        "    z = zoneinfo.ZoneInfo(name)\n"
        "    t = int(datetime.datetime(2007,1,1,tzinfo=U).timestamp())\n"
        "    end = int(datetime.datetime(2038,1,1,tzinfo=U).timestamp())\n"
        "    off = lambda t: datetime.datetime.fromtimestamp(t, z).utcoffset().total_seconds()\n"
        "    prev = off(t)\n"
        "    while t < end:\n"
        "        t += 3600\n"
        "        o = off(t)\n"
        "        if o != prev:\n"
        "            print(name, t, int(prev), int(o), datetime.datetime.fromtimestamp(t, z).tzname())\n"
        "        prev = o\n";
    // A writable array, because mkstemp replaces the six X characters in place and the path is
    // used again afterwards.
    char path[] = "/tmp/tavun_zoneinfo_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, script.data(), script.size()), static_cast<ssize_t>(script.size()));
    // The script is complete on disk before python3 opens it.
    close(fd);
    FILE* p = popen(("python3 " + std::string(path)).c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // Waits for python3 to end, so the script can be removed on the next line without being pulled
    // away from under it.
    pclose(p);
    unlink(path);

    // The transitions from zoneinfo by zone name, in rising order as the script prints them.
    std::map<std::string, std::vector<int64_t>> theirs;
    std::istringstream in(out);
    std::string name, abbr;
    int64_t t, before, after;
    size_t departures = 0;
    while (in >> name >> t >> before >> after >> abbr) {
        ZoneRef z = lookup_zone(name);
        // The row found by the lookup is an index into the zone table, which is where the rule is
        // read from.
        const ZoneEntry& e = zone_table()[z.row];
        // The listed departure: changes of the Australian and New Zealand zones before 2008 are
        // counted, not compared.
        bool old_southern_rule = (e.rule == DstRule::Au || e.rule == DstRule::Nz) && t < utc(2008, 1, 1);
        if (old_southern_rule) {
            departures++;
            continue;
        }
        theirs[name].push_back(t);
        // With the old offset one second earlier and the new one at t, our change must fall on
        // exactly this second, not merely within the hour.
        EXPECT_EQ(zone_info_at(z, t - 1).offset, before) << name << " " << t;
        LocalInfo info = zone_info_at(z, t);
        EXPECT_EQ(info.offset, after) << name << " " << t;
        EXPECT_EQ(info.abbreviation, abbr) << name << " " << t;
    }
    // Three zones with two changes each. The count also fails when the script printed nothing,
    // since it would then be 0.
    EXPECT_EQ(departures, 6u);  // the two 2007 transitions of Sydney, Melbourne and Auckland
    for (const ZoneEntry& e : zone_table()) {
        if (e.rule == DstRule::None) continue;
        ZoneRef z = lookup_zone(e.identifier);
        // Our own transitions, found with the same hourly steps over the same span so that the two
        // lists can be compared directly. The loop above only shows that their changes are ours;
        // this one also shows that we have no extra ones.
        std::vector<int64_t> ours;
        int64_t prev = zone_info_at(z, utc(2007, 1, 1)).offset;
        for (int64_t h = utc(2007, 1, 1) + 3600; h <= utc(2038, 1, 1); h += 3600) {
            int64_t o = zone_info_at(z, h).offset;
            if (o != prev) ours.push_back(h);
            prev = o;
        }
        if (e.rule == DstRule::Au || e.rule == DstRule::Nz) {
            // 2007 under our rules: the first Sunday of April, then the first
            // Sunday of October (Au) or the last Sunday of September (Nz).
            ASSERT_GE(ours.size(), 2u);
            // In 2007 the first Sunday of October was the 7th and the last Sunday of September the
            // 30th. The day also serves to choose the month below.
            int64_t start_day = e.rule == DstRule::Au ? 7 : 30;
            // The change is at 02:00 standard time. For Sydney, 10 hours ahead, 02:00 on 1 April
            // is 16:00 UTC on 31 March.
            EXPECT_EQ(ours[0], utc(2007, 4, 1, 2) - e.standard_offset) << e.identifier;
            EXPECT_EQ(ours[1], utc(2007, start_day == 7 ? 10 : 9, start_day, 2) - e.standard_offset) << e.identifier;
            // The 2007 changes were left out of theirs, so they are removed here too before the
            // lists are compared.
            ours.erase(ours.begin(), ours.begin() + 2);
        }
        // A zone for which the script printed no change gives an empty list here, which then
        // differs from ours.
        EXPECT_EQ(ours, theirs[e.identifier]) << e.identifier;
    }
}

TEST(Calendar, CivilConversionsBothSidesOfTheEpoch) {
    struct Case {
        int64_t ts;
        Civil c;
    };
    // Instants before the epoch must round down, not toward zero: -1 is the last second of 1969
    // and not a negative time on 1 January 1970. There is a year 0, and the second before it
    // belongs to year -1. The last two rows are the ends of the 64-bit range.
    const Case cases[] = {
        {0, {1970, 1, 1, 0, 0, 0}},
        {-1, {1969, 12, 31, 23, 59, 59}},
        {-86400, {1969, 12, 31, 0, 0, 0}},
        {951782400, {2000, 2, 29, 0, 0, 0}},
        {-62167219200, {0, 1, 1, 0, 0, 0}},
        {-62167219201, {-1, 12, 31, 23, 59, 59}},
        {INT64_MAX, {292277026596, 12, 4, 15, 30, 7}},
        {INT64_MIN, {-292277022657, 1, 27, 8, 29, 52}},
    };
    for (const Case& k : cases) {
        Civil c = civil_from_seconds(k.ts);
        EXPECT_EQ(c.year, k.c.year) << k.ts;
        EXPECT_EQ(c.month, k.c.month) << k.ts;
        EXPECT_EQ(c.day, k.c.day) << k.ts;
        // The time of day is folded into one number, so a single check covers hour, minute and
        // second.
        EXPECT_EQ(c.hour * 3600 + c.minute * 60 + c.second, k.c.hour * 3600 + k.c.minute * 60 + k.c.second) << k.ts;
        // Converts back again: the fields just computed must return the instant they came from,
        // even at both ends of the range.
        EXPECT_EQ(civil_to_ts(c.year, c.month, c.day, c.hour, c.minute, c.second), k.ts);
    }
    // Out-of-range fields carry in both directions.
    EXPECT_EQ(civil_to_ts(2024, 1, 32, 0, 0, 0), utc(2024, 2, 1));
    // Day 0 is the last day of the month before, here 29 February of a leap year.
    EXPECT_EQ(civil_to_ts(2024, 3, 0, 0, 0, 0), utc(2024, 2, 29));
    // Month 0 is December of the year before, so month -11 is January of that same year.
    EXPECT_EQ(civil_to_ts(2024, 0, 1, 0, 0, 0), utc(2023, 12, 1));
    EXPECT_EQ(civil_to_ts(2024, -11, 1, 0, 0, 0), utc(2023, 1, 1));
    EXPECT_EQ(civil_to_ts(2024, 1, 1, -1, 0, 0), utc(2023, 12, 31, 23));
    // Results beyond 64 bits are absent instead of wrapped.
    EXPECT_EQ(civil_to_ts(INT64_MAX, 1, 1, 0, 0, 0), std::nullopt);
    EXPECT_EQ(civil_to_ts(1970, 1, 1, INT64_MAX, 0, 0), std::nullopt);
    // One second past the INT64_MAX row of the table above, which ends in 15:30:07.
    EXPECT_EQ(civil_to_ts(292277026596, 12, 4, 15, 30, 8), std::nullopt);
    EXPECT_EQ(civil_to_ts(1970, INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN), std::nullopt);
}

TEST(Calendar, LocalToTsResolvesGapsAndFolds) {
    {
        DefaultZone z("America/New_York");
        // 01:30 happens twice on this night, at 05:30 UTC in daylight time and at 06:30 UTC in
        // standard time. The earlier one is chosen.
        EXPECT_EQ(local_to_ts(utc(2024, 11, 3, 1, 30)), utc(2024, 11, 3, 5, 30));
        // 02:30 is skipped on this day. The result, 06:30 UTC, reads the time with the daylight
        // offset of 4 hours, so it lies before the change at 07:00 UTC.
        EXPECT_EQ(local_to_ts(utc(2024, 3, 10, 2, 30)), utc(2024, 3, 10, 6, 30));
    }
    {
        DefaultZone z("Europe/Berlin");
        // Also a skipped time, but here the result lies after the change at 01:00 UTC: 02:30 is
        // read with the standard offset of one hour, and local clocks show 03:30 at that instant.
        EXPECT_EQ(local_to_ts(utc(2024, 3, 31, 2, 30)), utc(2024, 3, 31, 1, 30));
    }
    reset_current_zone();
    EXPECT_EQ(local_to_ts(0), -28800);
    // The argument is 128 bits wide because a local count may exceed 64 bits while its instant
    // still fits. Taking off 28800 gives exactly INT64_MAX here; one second more no longer fits.
    EXPECT_EQ(local_to_ts(static_cast<i128>(INT64_MAX) + 28800), INT64_MAX);
    EXPECT_EQ(local_to_ts(static_cast<i128>(INT64_MAX) + 28801), std::nullopt);
    EXPECT_EQ(local_to_ts(static_cast<i128>(1) << 120), std::nullopt);
    Civil c = local_civil(0);
    EXPECT_EQ(c.hour, 8);
    // The largest and smallest instants still have an offset and a civil time.
    EXPECT_EQ(zone_info_at(lookup_zone("Europe/London"), INT64_MAX).abbreviation, "GMT");
    // Eight hours are added to the smallest instant, which stays within the same year.
    EXPECT_EQ(local_civil(INT64_MIN).year, -292277022657);
}

TEST(Clocks, HrtimeIsMonotonicFromOneSecond) {
    uint64_t a = hrtime_ns();
    EXPECT_GE(a, 1000000000u);
    uint64_t b = hrtime_ns();
    // Not strictly greater, since two calls in a row may read the same value.
    EXPECT_GE(b, a);
    WallTime w = wall_now();
    EXPECT_GT(w.seconds, 1600000000);
    EXPECT_LT(w.nanoseconds, 1000000000);
    // now() is read after wall_now(), so it may already have moved on by a second.
    EXPECT_GE(now(), w.seconds);
}

TEST(Clocks, ExportedForms) {
    Pval text = tavun_microtime(false);
    std::string_view t = tavun::value::string_bytes(text);
    // The substrings below reach to index 10, so a shorter text has to stop the test here.
    ASSERT_GT(t.size(), 10u);
    EXPECT_EQ(t.substr(0, 2), "0.");
    EXPECT_EQ(t.substr(8, 3), "00 ");  // six digits of microseconds, then two zeros
    EXPECT_EQ(type_code(tavun_microtime(true)), TAVUN_T_FLOAT);
    // Both forms count whole microseconds: 1700000000.123456789 s reads as
    // php-cli's 1700000000 + 123456 / 1e6.
    set_test_wall_time(int64_t{1700000000} * 1000000000 + 123456789);
    // The clock now stands at a known instant, so the whole text can be compared. The 123456789
    // nanoseconds are cut to 123456 microseconds, not rounded to 123457.
    Pval fixed = tavun_microtime(false);
    EXPECT_EQ(tavun::value::string_bytes(fixed), "0.12345600 1700000000");
    EXPECT_EQ(tavun::value::float_of(tavun_microtime(true)), 1700000000.0 + 123456 / 1e6);
    // Lets the real clock run again; the fixed time would otherwise stay set for whatever reads it
    // next.
    set_test_wall_time(std::nullopt);
    Pval pair = tavun_fn_hrtime(tavun::value::absent());
    ASSERT_EQ(type_code(pair), TAVUN_T_ARRAY);
    const TavunArray& a = *tavun::value::array_block(pair);
    ASSERT_EQ(a.count(), 2u);
    // Index 0 holds the seconds and index 1 the nanoseconds within that second. At least 1 agrees
    // with the lower bound of one second that hrtime_ns() is held to above.
    EXPECT_GE(tavun::value::int_of(a.get(tavun::value::integer(0))), 1);
    int64_t ns = tavun::value::int_of(a.get(tavun::value::integer(1)));
    EXPECT_GE(ns, 0);
    EXPECT_LT(ns, 1000000000);
    // The argument is judged by its truth value, not its type: a true one gives a single integer,
    // and a false one, including the string "0", gives the pair.
    for (Pval truthy : {tavun::value::boolean(true), tavun::value::integer(2), tavun::value::from_str("x")})
        EXPECT_EQ(type_code(tavun_fn_hrtime(truthy)), TAVUN_T_INT);
    for (Pval falsy : {tavun::value::null(), tavun::value::integer(0), tavun::value::from_str("0")})
        EXPECT_EQ(type_code(tavun_fn_hrtime(falsy)), TAVUN_T_ARRAY);
    // Bracketed by two clock readings, so a second that ticks over during the call is allowed.
    int64_t before = now();
    int64_t seconds = tavun::value::int_of(tavun_time());
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, now());
}
