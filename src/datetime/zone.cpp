// The zone table, zone lookup, the default zone, the offset in force at an
// instant, the civil calendar and the clocks.
#include <atomic>
#include <algorithm>
#include <ctime>
#include <mutex>

#include "datetime/datetime.h"
#include "diag/diag.h"

namespace tavun::datetime {

namespace {

// Holds the zone data and the conversions between timestamps, wall times and calendar dates. Names
// are resolved through the table or the "Etc/GMT" pattern into a ZoneRef, from which
// zone_offset_at computes the offset at an instant; the local conversions are built on it and on
// days_from_civil and civil_from_seconds. The default zone is process-wide state behind one mutex,
// and the test clock is a pair of atomics that wall_now checks before the system clock. Wide
// counts use 128 bits, so range checks come at the end rather than at each step.
constexpr int64_t H = 3600;

// Each row gives the name, the standard and daylight abbreviations, the standard offset in seconds
// east of UTC and the daylight rule. A ZoneRef stores the row's index, so the order matters to
// code that names a row by number.
const ZoneEntry TABLE[] = {
    {"UTC", "UTC", "UTC", 0, DstRule::None},
    {"GMT", "GMT", "GMT", 0, DstRule::None},
    {"Etc/UTC", "UTC", "UTC", 0, DstRule::None},
    {"Asia/Shanghai", "CST", "CST", 8 * H, DstRule::None},
    {"Asia/Chongqing", "CST", "CST", 8 * H, DstRule::None},
    {"Asia/Harbin", "CST", "CST", 8 * H, DstRule::None},
    {"PRC", "CST", "CST", 8 * H, DstRule::None},
    {"Asia/Urumqi", "+06", "+06", 6 * H, DstRule::None},
    {"Asia/Hong_Kong", "HKT", "HKT", 8 * H, DstRule::None},
    {"Asia/Macau", "CST", "CST", 8 * H, DstRule::None},
    {"Asia/Taipei", "CST", "CST", 8 * H, DstRule::None},
    {"Asia/Singapore", "+08", "+08", 8 * H, DstRule::None},
    {"Asia/Kuala_Lumpur", "+08", "+08", 8 * H, DstRule::None},
    {"Asia/Manila", "PST", "PST", 8 * H, DstRule::None},
    {"Australia/Perth", "AWST", "AWST", 8 * H, DstRule::None},
    {"Asia/Tokyo", "JST", "JST", 9 * H, DstRule::None},
    {"Asia/Seoul", "KST", "KST", 9 * H, DstRule::None},
    {"Asia/Kolkata", "IST", "IST", 19800, DstRule::None},
    {"Asia/Calcutta", "IST", "IST", 19800, DstRule::None},
    {"Asia/Karachi", "PKT", "PKT", 5 * H, DstRule::None},
    {"Asia/Dubai", "+04", "+04", 4 * H, DstRule::None},
    {"Asia/Riyadh", "+03", "+03", 3 * H, DstRule::None},
    {"Europe/Moscow", "MSK", "MSK", 3 * H, DstRule::None},
    {"Europe/Istanbul", "+03", "+03", 3 * H, DstRule::None},
    {"Asia/Bangkok", "+07", "+07", 7 * H, DstRule::None},
    {"Asia/Jakarta", "WIB", "WIB", 7 * H, DstRule::None},
    {"Asia/Ho_Chi_Minh", "+07", "+07", 7 * H, DstRule::None},
    {"Africa/Johannesburg", "SAST", "SAST", 2 * H, DstRule::None},
    {"Africa/Cairo", "EET", "EET", 2 * H, DstRule::None},
    {"Africa/Lagos", "WAT", "WAT", 1 * H, DstRule::None},
    {"America/Sao_Paulo", "-03", "-03", -3 * H, DstRule::None},
    {"America/Argentina/Buenos_Aires", "-03", "-03", -3 * H, DstRule::None},
    {"America/Mexico_City", "CST", "CST", -6 * H, DstRule::None},
    {"America/Phoenix", "MST", "MST", -7 * H, DstRule::None},
    {"Pacific/Honolulu", "HST", "HST", -10 * H, DstRule::None},
    {"Australia/Brisbane", "AEST", "AEST", 10 * H, DstRule::None},
    {"Europe/London", "GMT", "BST", 0, DstRule::Eu},
    {"Europe/Dublin", "GMT", "IST", 0, DstRule::Eu},
    {"Europe/Lisbon", "WET", "WEST", 0, DstRule::Eu},
    {"Europe/Paris", "CET", "CEST", H, DstRule::Eu},
    {"Europe/Berlin", "CET", "CEST", H, DstRule::Eu},
    {"Europe/Madrid", "CET", "CEST", H, DstRule::Eu},
    {"Europe/Rome", "CET", "CEST", H, DstRule::Eu},
    {"Europe/Amsterdam", "CET", "CEST", H, DstRule::Eu},
    {"Europe/Brussels", "CET", "CEST", H, DstRule::Eu},
    {"Europe/Vienna", "CET", "CEST", H, DstRule::Eu},
    {"Europe/Zurich", "CET", "CEST", H, DstRule::Eu},
    {"Europe/Stockholm", "CET", "CEST", H, DstRule::Eu},
    {"Europe/Oslo", "CET", "CEST", H, DstRule::Eu},
    {"Europe/Copenhagen", "CET", "CEST", H, DstRule::Eu},
    {"Europe/Warsaw", "CET", "CEST", H, DstRule::Eu},
    {"Europe/Prague", "CET", "CEST", H, DstRule::Eu},
    {"Europe/Budapest", "CET", "CEST", H, DstRule::Eu},
    {"Europe/Athens", "EET", "EEST", 2 * H, DstRule::Eu},
    {"Europe/Helsinki", "EET", "EEST", 2 * H, DstRule::Eu},
    {"Europe/Kiev", "EET", "EEST", 2 * H, DstRule::Eu},
    {"Europe/Kyiv", "EET", "EEST", 2 * H, DstRule::Eu},
    {"Europe/Bucharest", "EET", "EEST", 2 * H, DstRule::Eu},
    {"America/New_York", "EST", "EDT", -5 * H, DstRule::Us},
    {"America/Toronto", "EST", "EDT", -5 * H, DstRule::Us},
    {"America/Chicago", "CST", "CDT", -6 * H, DstRule::Us},
    {"America/Denver", "MST", "MDT", -7 * H, DstRule::Us},
    {"America/Los_Angeles", "PST", "PDT", -8 * H, DstRule::Us},
    {"America/Vancouver", "PST", "PDT", -8 * H, DstRule::Us},
    {"America/Anchorage", "AKST", "AKDT", -9 * H, DstRule::Us},
    {"Australia/Sydney", "AEST", "AEDT", 10 * H, DstRule::Au},
    {"Australia/Melbourne", "AEST", "AEDT", 10 * H, DstRule::Au},
    {"Pacific/Auckland", "NZST", "NZDT", 12 * H, DstRule::Nz},
};
static_assert(sizeof(TABLE) / sizeof(TABLE[0]) == 68);

// Index of "Asia/Shanghai" in TABLE, the zone in force while no default is set. A row inserted
// above it shifts this number.
constexpr uint32_t SHANGHAI_ROW = 3;

// Rounds down instead of towards zero, which dates before 1970 and negative years need:
// floor_div(-1, 400) is -1.
i128 floor_div(i128 a, i128 b) {
    i128 q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
    return q;
}
i128 floor_mod(i128 a, i128 b) { return a - floor_div(a, b) * b; }

// Folds A to Z only; other bytes must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

ZoneRef table_ref(uint32_t row) {
    ZoneRef z;
    z.kind = ZoneKind::Table;
    z.row = row;
    z.identifier = TABLE[row].identifier;
    return z;
}

// A static inside a function is built on first use, so the lock also works when called during the
// start-up of another source file.
std::mutex& default_lock() {
    static std::mutex m;
    return m;
}
// Hold default_lock() while touching the returned reference. Empty means no zone was chosen.
std::optional<ZoneRef>& default_zone() {
    static std::optional<ZoneRef> z;
    return z;
}

// Day numbers of the Sundays the rules name.
i128 last_sunday(i128 year, int month) {
    // Day 0 of the next month is the last day of this one.
    i128 last = days_from_civil(year, month + 1, 0);
    // Steps back by the weekday, Sunday being 0. October 31, 2024 is a Thursday (4), which gives
    // October 27.
    return last - floor_mod(last + 4, 7);
}
i128 nth_sunday(i128 year, int month, int n) {
    i128 first = days_from_civil(year, month, 1);
    i128 wd = floor_mod(first + 4, 7);
    // March 1, 2024 is a Friday (5), so the first Sunday is 2 days on, March 3, and n = 2 gives
    // March 10.
    return first + floor_mod(7 - wd, 7) + 7 * (n - 1);
}

}  // namespace

std::span<const ZoneEntry> zone_table() { return TABLE; }

// Returns a copy made under the lock, so the caller's zone stays the same even if another thread
// changes the default.
ZoneRef current_zone() {
    std::lock_guard<std::mutex> g(default_lock());
    if (default_zone()) return *default_zone();
    return table_ref(SHANGHAI_ROW);
}

void set_current_zone(ZoneRef zone) {
    std::lock_guard<std::mutex> g(default_lock());
    default_zone() = std::move(zone);
}

bool set_default_timezone(std::string_view identifier) {
    ZoneRef z = lookup_zone(identifier);
    // An unknown name raises a notice and leaves the current default as it was.
    if (z.kind == ZoneKind::Unknown) {
        diag::notice("date_default_timezone_set(): Timezone ID '" + std::string(identifier) + "' is invalid");
        return false;
    }
    set_current_zone(std::move(z));
    return true;
}

// Makes current_zone() fall back to the Shanghai row again.
void reset_current_zone() {
    std::lock_guard<std::mutex> g(default_lock());
    default_zone().reset();
}

namespace {
// The hour count after "Etc/GMT": nothing, "0", "+0" or "-0" for UTC itself,
// otherwise a sign and 1 to 12 (west, "+") or 1 to 14 (east, "-") without a
// leading zero; these are exactly the fixed zones of the zone database.
std::optional<int64_t> gmt_hours(std::string_view rest) {
    if (rest.empty() || rest == "0" || rest == "+0" || rest == "-0") return 0;
    // A sign and one or two digits, the first not zero: "+5" and "-14" pass, "+05" and "5" do not.
    if (rest.size() < 2 || rest.size() > 3 || (rest[0] != '+' && rest[0] != '-') || rest[1] == '0') return std::nullopt;
    std::optional<int64_t> n = strict_int(rest);
    // Refuses a second character that is no digit and enforces the uneven range.
    if (!n || *n < -14 || *n > 12) return std::nullopt;
    return n;
}
}  // namespace

// The table is searched first, then the "Etc/GMT" form. Callers detect an unknown name by the kind
// of the result.
ZoneRef lookup_zone(std::string_view text) {
    // Names are matched ignoring ASCII case and kept as given, so the default
    // zone reads back in the caller's spelling.
    for (uint32_t i = 0; i < std::size(TABLE); i++)
        if (ascii_iequal(text, TABLE[i].identifier)) {
            ZoneRef z = table_ref(i);
            z.identifier = std::string(text);
            return z;
        }
    ZoneRef z;
    if (text.size() >= 7 && ascii_iequal(text.substr(0, 7), "Etc/GMT")) {
        if (std::optional<int64_t> n = gmt_hours(text.substr(7))) {
            z.kind = ZoneKind::Fixed;
            z.identifier = std::string(text);
            // The sign in these names runs against the offset: "Etc/GMT+5" is west of Greenwich
            // and gives -18000.
            z.offset = -3600 * *n;
        }
    }
    return z;
}

// Gives seconds east of UTC at the instant ts. daylight may be null; otherwise it is always
// written, and is false for zones without a rule.
int64_t zone_offset_at(const ZoneRef& zone, i128 ts, bool* daylight) {
    if (daylight) *daylight = false;
    if (zone.kind == ZoneKind::Fixed) return zone.offset;
    if (zone.kind != ZoneKind::Table) return 0;
    const ZoneEntry& e = TABLE[zone.row];
    const i128 s = e.standard_offset;
    if (e.rule == DstRule::None) return e.standard_offset;
    // The year is taken in standard time. The changes lie far from New Year, so an hour's doubt at
    // the turn of the year does not alter the answer.
    i128 y = civil_from_seconds(ts + s).year;
    bool dst = false;
    switch (e.rule) {
        case DstRule::Eu:
            // Both changes happen at 01:00 UTC, so the zone's own offset does not enter.
            dst = ts >= last_sunday(y, 3) * 86400 + 3600 && ts < last_sunday(y, 10) * 86400 + 3600;
            break;
        case DstRule::Us:
            // Starts at 02:00 standard time and ends at 02:00 daylight time, which is 01:00
            // standard; subtracting s turns both into UTC. For New York in 2024 that is March 10,
            // 07:00 UTC to November 3, 06:00 UTC.
            dst = ts >= nth_sunday(y, 3, 2) * 86400 + 7200 - s && ts < nth_sunday(y, 11, 1) * 86400 + 3600 - s;
            break;
        case DstRule::Au:
            // In the south daylight time runs across New Year, so within one calendar year it is
            // the part before April's change or after October's, hence "or" instead of "and".
            dst = ts < nth_sunday(y, 4, 1) * 86400 + 7200 - s || ts >= nth_sunday(y, 10, 1) * 86400 + 7200 - s;
            break;
        case DstRule::Nz:
            // As above, but starting on the last Sunday of September.
            dst = ts < nth_sunday(y, 4, 1) * 86400 + 7200 - s || ts >= last_sunday(y, 9) * 86400 + 7200 - s;
            break;
        case DstRule::None: break;
    }
    if (daylight) *daylight = dst;
    return e.standard_offset + (dst ? 3600 : 0);
}

LocalInfo zone_info_at(const ZoneRef& zone, int64_t ts) {
    LocalInfo info;
    info.offset = zone_offset_at(zone, ts, &info.daylight);
    if (zone.kind == ZoneKind::Fixed && zone.offset == 0) {
        info.abbreviation = "GMT";
    } else if (zone.kind == ZoneKind::Fixed) {
        int64_t hours = (zone.offset < 0 ? -zone.offset : zone.offset) / 3600;
        char buf[32];
        // Fixed zones are named by sign and whole hours: -18000 gives "-05".
        std::snprintf(buf, sizeof buf, "%c%02lld", zone.offset < -3599 ? '-' : '+', static_cast<long long>(hours));
        info.abbreviation = buf;
    } else if (zone.kind == ZoneKind::Table) {
        const ZoneEntry& e = TABLE[zone.row];
        info.abbreviation = info.daylight ? e.daylight_abbr : e.standard_abbr;
    }
    return info;
}

// ---- calendar ---------------------------------------------------------------------

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int64_t year, int64_t month) {
    static const int DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2) return is_leap(year) ? 29 : 28;
    return DAYS[(month - 1) % 12];
}

// Days since 1970-01-01 in the Gregorian calendar, extended to all years. Month and day may lie
// outside their usual range: month 13 is the next January, day 0 the last day of the month before.
i128 days_from_civil(i128 year, i128 month, i128 day) {
    year += floor_div(month - 1, 12);
    month = floor_mod(month - 1, 12) + 1;
    // Years are counted from March, which puts the leap day at the very end of the year, where it
    // does not shift the other months.
    if (month <= 2) year -= 1;
    // The calendar repeats every 400 years, or 146097 days.
    i128 era = floor_div(year, 400);
    i128 yoe = year - era * 400;
    i128 mp = month > 2 ? month - 3 : month + 9;
    // Days before the month in a year that starts in March: April (mp 1) gives 155 / 5 = 31.
    i128 doy = (153 * mp + 2) / 5;
    i128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01 the year is 1969, era 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080
    // - 719468 = 0. The day is added last and unchecked, which is what lets it run over.
    return era * 146097 + doe - 719468 + (day - 1);
}

namespace {
// The 64-bit form of the conversion for counts whose day numbers are far
// from the limits (every instant within +-10^17 seconds): the common path.
Civil civil_from_seconds64(int64_t count) {
    int64_t days = count / 86400;
    // Rounds down for negative counts: -1 is day -1 with 86399 seconds, that is 1969-12-31
    // 23:59:59.
    if (count % 86400 < 0) days--;
    int64_t sod = count - days * 86400;
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    // The divisions take out the leap days gathered so far, so that dividing by 365 gives the year
    // within the era.
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year before, so one is added back.
    int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    return Civil{y, m, d, sod / 3600, sod % 3600 / 60, sod % 60};
}
}  // namespace

Civil civil_from_seconds(i128 count) {
    constexpr i128 FAST = static_cast<i128>(100000000000000000);  // 10^17
    if (count > -FAST && count < FAST) return civil_from_seconds64(static_cast<int64_t>(count));
    // The same steps in 128 bits for counts beyond FAST. A change to one form must be made in the
    // other as well.
    i128 days = floor_div(count, 86400);
    i128 sod = count - days * 86400;
    i128 z = days + 719468;
    i128 era = floor_div(z, 146097);
    i128 doe = z - era * 146097;
    i128 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    i128 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    i128 mp = (5 * doy + 2) / 153;
    i128 d = doy - (153 * mp + 2) / 5 + 1;
    i128 m = mp < 10 ? mp + 3 : mp - 9;
    i128 y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    return Civil{static_cast<int64_t>(y), static_cast<int64_t>(m), static_cast<int64_t>(d),
                 static_cast<int64_t>(sod / 3600), static_cast<int64_t>(sod % 3600 / 60),
                 static_cast<int64_t>(sod % 60)};
}

// Fields are summed without range checks, so excess carries over: minute 90 is an hour and a half.
i128 civil_to_seconds(i128 year, i128 month, i128 day, i128 hour, i128 minute, i128 second) {
    return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

namespace {
bool fits(i128 v) { return v >= INT64_MIN && v <= INT64_MAX; }
// Local counts further than this from the 64-bit range can never give a
// 64-bit timestamp (offsets stay within a day); refusing them early keeps
// every later step inside the calendar's range.
bool near_range(i128 v) { return v >= static_cast<i128>(INT64_MIN) - 2 * 86400 && v <= static_cast<i128>(INT64_MAX) + 2 * 86400; }
}  // namespace

// Reads the fields as UTC; absent when the result does not fit in 64 bits.
std::optional<int64_t> civil_to_ts(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                                   int64_t second) {
    i128 v = civil_to_seconds(year, month, day, hour, minute, second);
    if (!fits(v)) return std::nullopt;
    return static_cast<int64_t>(v);
}

Civil local_civil(int64_t ts) {
    ZoneRef z = current_zone();
    // The sum is made in 128 bits, as an offset could push a timestamp near the limit over it.
    return civil_from_seconds(static_cast<i128>(ts) + zone_offset_at(z, ts));
}

std::optional<int64_t> local_to_ts_in(const ZoneRef& zone, i128 local) {
    if (!near_range(local)) return std::nullopt;
    // The offset depends on the instant, which is not known yet. The first guess treats the wall
    // time as UTC, the second uses the instant that guess leads to. New York, 2024-03-10 03:30: o1
    // is -18000, which leads to 08:30 UTC, where daylight time is in force, so o2 is -14400 and
    // the result is 07:30 UTC.
    int64_t o1 = zone_offset_at(zone, local);
    int64_t o2 = zone_offset_at(zone, local - o1);
    i128 r = local - o2;
    if (!fits(r)) return std::nullopt;
    return static_cast<int64_t>(r);
}

std::optional<int64_t> local_to_ts(i128 local) { return local_to_ts_in(current_zone(), local); }

// Offset and daylight flag come from one reading of the clock, so they belong together.
std::pair<int64_t, bool> utc_offset_now() {
    bool dst = false;
    int64_t off = zone_offset_at(current_zone(), now(), &dst);
    return {off, dst};
}

// ---- clocks ---------------------------------------------------------------------------

namespace {
std::atomic<bool> g_test_clock_set{false};
std::atomic<int64_t> g_test_clock_ns{0};
}  // namespace

// The value is stored before the flag, and the flag with release order, so a thread that sees the
// flag through the acquire load also sees this value. An empty argument switches back to the
// system clock.
void set_test_wall_time(std::optional<int64_t> nanoseconds) {
    g_test_clock_ns.store(nanoseconds.value_or(0), std::memory_order_relaxed);
    g_test_clock_set.store(nanoseconds.has_value(), std::memory_order_release);
}

// Shows only while the test clock is set; a later set_test_wall_time overwrites the sum.
void advance_test_wall_time(int64_t nanoseconds) { g_test_clock_ns.fetch_add(nanoseconds, std::memory_order_relaxed); }

WallTime wall_now() {
    if (g_test_clock_set.load(std::memory_order_acquire)) [[unlikely]] {
        const int64_t ns = g_test_clock_ns.load(std::memory_order_relaxed);
        // Times before 1970 read as zero, on the test clock as on the real one, which keeps the
        // nanoseconds from being negative.
        if (ns < 0) return {0, 0};
        return {ns / 1000000000, ns % 1000000000};
    }
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    if (t.tv_sec < 0) return {0, 0};
    return {static_cast<int64_t>(t.tv_sec), static_cast<int64_t>(t.tv_nsec)};
}

int64_t now() { return wall_now().seconds; }

// Nanoseconds on the monotonic clock, which changes to the wall clock or the test clock do not
// affect. Only differences between readings carry meaning.
uint64_t hrtime_ns() {
    auto read = [] {
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
    };
    // Fixed by the first call, even with several threads. The added second makes readings start at
    // about 10^9, never at 0.
    static const uint64_t origin = read();
    return read() - origin + 1000000000u;
}

// ---- text helpers ---------------------------------------------------------------------

std::optional<int64_t> strict_int(std::string_view s) {
    size_t i = 0;
    bool neg = false;
    // One sign is taken; leading zeros are fine, so "+007" is 7.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    // Refuses empty text and a sign alone.
    if (i == s.size()) return std::nullopt;
    i128 v = 0;
    for (; i < s.size(); i++) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        v = v * 10 + (s[i] - '0');
        // Checked after each digit, so v cannot overflow however long the text is. 2^63 itself
        // must pass here because "-9223372036854775808" is valid; without the minus sign fits()
        // refuses it below.
        if (v > static_cast<i128>(INT64_MAX) + 1) return std::nullopt;
    }
    if (neg) v = -v;
    if (!fits(v)) return std::nullopt;
    return static_cast<int64_t>(v);
}

}  // namespace tavun::datetime
