// mktime, gmmktime and the zone identifier list.
#include <algorithm>
#include <array>

#include "datetime/datetime.h"
#include "value/convert.h"

namespace tavun::datetime {

// Builds a timestamp from optional hour, minute, second, month, day and year, in that order.
// Absent fields come from the current time, read in UTC or the default zone to match the utc flag.
// The span overload converts script values and forwards here, and zone_identifiers separately
// lists the table's names.
std::optional<int64_t> mktime_parts(const std::optional<int64_t> fields[6], bool utc) {
    int64_t t = now();
    Civil c = utc ? civil_from_seconds(t) : local_civil(t);
    const int64_t current[6] = {c.hour, c.minute, c.second, c.month, c.day, c.year};
    i128 f[6];
    for (int i = 0; i < 6; i++) f[i] = fields[i] ? *fields[i] : current[i];
    if (fields[5]) {
        // Two-digit years: 69 becomes 2069, 70 becomes 1970 and 100 becomes 2000.
        if (f[5] >= 0 && f[5] <= 69) f[5] += 2000;
        else if (f[5] >= 70 && f[5] <= 100) f[5] += 1900;
    }
    // 128-bit: every 64-bit field combination fits (|year| * 366 * 86400 < 2^100).
    i128 local = civil_to_seconds(f[5], f[3], f[4], f[0], f[1], f[2]);
    if (utc) {
        if (local < INT64_MIN || local > INT64_MAX) return std::nullopt;
        return static_cast<int64_t>(local);
    }
    return local_to_ts(local);
}

std::optional<int64_t> mktime_parts(std::span<const Pval> values, bool utc) {
    std::optional<int64_t> fields[6];
    for (size_t i = 0; i < 6 && i < values.size(); i++)
        if (!value::is_nullish(values[i])) fields[i] = value::to_int(values[i]);
    return mktime_parts(fields, utc);
}

std::span<const std::string_view> zone_identifiers() {
    static const std::vector<std::string_view> list = [] {
        std::vector<std::string_view> v;
        for (const ZoneEntry& e : zone_table()) {
            std::string_view id = e.identifier;
            // Names without a slash, such as "PRC", are left out.
            if (id.find('/') != std::string_view::npos) v.push_back(id);
        }
        std::sort(v.begin(), v.end());
        return v;
    }();
    return list;
}

}  // namespace tavun::datetime
