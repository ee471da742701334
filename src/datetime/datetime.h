// datetime: every date and time operation of the PHP library, without any
// zone database on disk. Owns the built-in zone table (68 rows, four daylight
// rule families) and the fixed "Etc/GMT+n" zones, the process-wide default
// zone, the civil calendar (proleptic Gregorian, floor division throughout),
// the clocks (time, microtime, hrtime), date()/gmdate() formatting
// (`datetime::format`), the strtotime parser and mktime/gmmktime
// (`datetime::mktime_parts`). The ZIP and HTTP server code call `format` and
// `mktime_parts` directly.
//
// Overflow: timestamps are signed 64-bit, but the calendar arithmetic runs in
// 128 bits, so no field or timestamp computation wraps. A result that does not
// fit in 64 bits is reported as absent (mktime and strtotime then return
// false); date() of any 64-bit timestamp prints the true civil date.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tavun.h"

namespace tavun::datetime {

using i128 = __int128;

// ---- the zone table ----------------------------------------------------------

enum class DstRule : uint8_t { None = 0, Eu = 1, Us = 2, Au = 3, Nz = 4 };

struct ZoneEntry {
    const char* identifier;
    const char* standard_abbr;
    const char* daylight_abbr;
    int64_t standard_offset;  // seconds east of UTC
    DstRule rule;
};

std::span<const ZoneEntry> zone_table();

enum class ZoneKind : uint8_t { Fixed, Table, Unknown };

struct ZoneRef {
    ZoneKind kind = ZoneKind::Unknown;
    uint32_t row = 0;         // table kind
    std::string identifier;   // the text as given (table rows match ignoring ASCII case)
    int64_t offset = 0;       // fixed kind
};

struct LocalInfo {
    std::string abbreviation;
    int64_t offset = 0;  // seconds east of UTC, daylight saving included
    bool daylight = false;
};

// The default zone (unset reads as "Asia/Shanghai").
ZoneRef current_zone();
// Replaces the default zone; `zone` must be known.
void set_current_zone(ZoneRef zone);
// date_default_timezone_set's work: an unknown identifier reports the notice
// "date_default_timezone_set(): Timezone ID '...' is invalid" and gives false.
bool set_default_timezone(std::string_view identifier);
// Back to the unset state (tests).
void reset_current_zone();

ZoneRef lookup_zone(std::string_view text);
LocalInfo zone_info_at(const ZoneRef& zone, int64_t ts);
// The offset alone, for any 128-bit instant within the calendar's range.
int64_t zone_offset_at(const ZoneRef& zone, i128 ts, bool* daylight = nullptr);

// ---- the calendar ------------------------------------------------------------

struct Civil {
    int64_t year, month, day, hour, minute, second;
};

bool is_leap(int64_t year);
int days_in_month(int64_t year, int64_t month);
// Days since 1970-01-01 of (year, month, day); month and day may lie outside
// their ranges and carry. 128-bit, so it never overflows for 64-bit inputs.
i128 days_from_civil(i128 year, i128 month, i128 day);
// Civil date and time of a seconds count read as UTC. `count` must lie
// within +-2^100 (always true for counts made from 64-bit fields).
Civil civil_from_seconds(i128 count);
// The civil time read as UTC, as a timestamp; absent when it does not fit.
std::optional<int64_t> civil_to_ts(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                                   int64_t second);
i128 civil_to_seconds(i128 year, i128 month, i128 day, i128 hour, i128 minute, i128 second);
// The instant's civil time in the default zone.
Civil local_civil(int64_t ts);
// The instant whose wall time in the default zone is the local seconds
// count; absent when it does not fit in 64 bits.
std::optional<int64_t> local_to_ts(i128 local_seconds);
std::optional<int64_t> local_to_ts_in(const ZoneRef& zone, i128 local_seconds);
// Offset and daylight flag of the default zone now.
std::pair<int64_t, bool> utc_offset_now();

// ---- clocks ------------------------------------------------------------------

// Whole seconds since the epoch from the wall clock; 0 before the epoch.
int64_t now();
struct WallTime {
    int64_t seconds;
    int64_t nanoseconds;
};
WallTime wall_now();
// A wall clock of tests' own that now, wall_now (time, microtime, date
// and the rest) read instead of the system's while it is set: nanoseconds
// since the epoch, or nullopt for the system's clock again. Process-wide.
void set_test_wall_time(std::optional<int64_t> nanoseconds);
// Moves a set test clock on by `nanoseconds` (nothing while none is set).
void advance_test_wall_time(int64_t nanoseconds);
// Monotonic nanoseconds since the process's hrtime origin, plus 10^9.
uint64_t hrtime_ns();

// ---- formatting, parsing, mktime -----------------------------------------------

inline constexpr const char* MONTH_NAMES[12] = {"January", "February", "March",     "April",   "May",      "June",
                                                "July",    "August",   "September", "October", "November", "December"};
inline constexpr const char* WEEKDAY_NAMES[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                 "Thursday", "Friday", "Saturday"};

std::string format(std::string_view format_text, int64_t ts, int64_t microseconds, bool utc);
std::string date(std::string_view format_text, std::optional<int64_t> ts = std::nullopt);

std::optional<int64_t> strtotime(std::string_view text, int64_t base);

// Six fields in the order hour, minute, second, month, day, year; an absent
// field takes the current one. Absent result when it does not fit.
std::optional<int64_t> mktime_parts(const std::optional<int64_t> fields[6], bool utc);
std::optional<int64_t> mktime_parts(std::span<const Pval> fields, bool utc);

// The identifiers containing "/", sorted by bytes.
std::span<const std::string_view> zone_identifiers();

// ---- text helpers shared by the parser and the builtins --------------------------

// A strict signed decimal 64-bit integer: optional single sign, digits only.
std::optional<int64_t> strict_int(std::string_view s);

// ---- the built-ins' work (include/tavun/fn/datetime.def) -----------------------

Pval microtime_value(Pval as_float);
Pval hrtime_value(Pval as_number);
Pval timezone_get_value();
Pval timezone_set_value(Pval identifier);
Pval date_value(Pval format_value, Pval timestamp);
Pval gmdate_value(Pval format_value, Pval timestamp);
Pval strtotime_value(Pval text, Pval base);
Pval mktime_value(Pval hour, Pval minute, Pval second, Pval month, Pval day, Pval year);
Pval gmmktime_value(Pval hour, Pval minute, Pval second, Pval month, Pval day, Pval year);
Pval timezone_identifiers_value();

}  // namespace tavun::datetime
