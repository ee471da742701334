// The date and time built-ins' exported entry points: the table's entries
// (include/tavun/fn/datetime.def), their work, and the short forms compiled
// code calls.
#include <cmath>
#include <cstdio>

#include "datetime/datetime.h"
#include "value/utf8.h"
#include "errors/errors.h"
#include "value/convert.h"
#include "value/array.h"
#include "value/pval.h"

using namespace tavun;
using namespace tavun::datetime;

namespace {

Pval int_or_false(std::optional<int64_t> v) { return v ? value::integer(*v) : value::boolean(false); }

// date()'s timestamp: int as it is, float truncated with saturation, a string
// only when it is (after trimming) a strict integer; otherwise the current time.
int64_t date_timestamp(Pval v) {
    switch (type_code(v)) {
        case TAVUN_T_INT: return value::int_of(v);
        case TAVUN_T_FLOAT: {
            double d = value::float_of(v);
            if (std::isnan(d)) return 0;
            return value::float_to_int_saturating(d);
        }
        case TAVUN_T_STRING: {
            std::optional<int64_t> n = strict_int(value::utf8::trim_white_space(value::string_bytes(v)));
            return n ? *n : now();
        }
        default: return now();
    }
}

}  // namespace

namespace tavun::datetime {

Pval microtime_value(Pval as_float) {
    WallTime t = wall_now();
    // Whole microseconds in both forms, as the PHP clock reads them.
    if (value::is_truthy(as_float))
        return value::floating(static_cast<double>(t.seconds) + static_cast<double>(t.nanoseconds / 1000) / 1e6);
    char buf[48];
    // The fraction has eight digits after the point, the last two always
    // 0: whole microseconds, as the PHP clock reads them.
    std::snprintf(buf, sizeof buf, "0.%06lld00 %lld", static_cast<long long>(t.nanoseconds / 1000),
                  static_cast<long long>(t.seconds));
    return value::from_str(buf);
}

Pval hrtime_value(Pval as_number) {
    uint64_t ns = hrtime_ns();
    if (value::is_truthy(as_number)) return value::integer(static_cast<int64_t>(ns));
    return value::list_from_values({value::integer(static_cast<int64_t>(ns / 1000000000u)),
                                    value::integer(static_cast<int64_t>(ns % 1000000000u))});
}

Pval timezone_get_value() { return value::from_str(current_zone().identifier); }

Pval timezone_set_value(Pval identifier) {
    return value::boolean(set_default_timezone(value::string_arg(identifier)));
}

Pval date_value(Pval format_value, Pval timestamp) {
    std::string_view fmt = value::is_string(format_value) ? value::string_bytes(format_value) : "Y-m-d H:i:s";
    return value::from_string(format(fmt, date_timestamp(timestamp), 0, false));
}

Pval gmdate_value(Pval format_value, Pval timestamp) {
    std::string fmt = value::string_arg(format_value);
    int64_t ts, micro = 0;
    if (type_code(timestamp) == TAVUN_T_ABSENT) {
        WallTime t = wall_now();
        ts = t.seconds;
        micro = t.nanoseconds / 1000;
    } else if (value::is_nullish(timestamp)) {
        ts = now();
    } else {
        ts = value::to_int(timestamp);
    }
    return value::from_string(format(fmt, ts, micro, true));
}

Pval strtotime_value(Pval text, Pval base) {
    std::string t = value::string_arg(text);
    int64_t b = value::is_nullish(base) ? now() : value::to_int(base);
    return int_or_false(strtotime(t, b));
}

Pval mktime_value(Pval hour, Pval minute, Pval second, Pval month, Pval day, Pval year) {
    const Pval f[6] = {hour, minute, second, month, day, year};
    return int_or_false(mktime_parts(std::span<const Pval>(f, 6), false));
}

Pval gmmktime_value(Pval hour, Pval minute, Pval second, Pval month, Pval day, Pval year) {
    const Pval f[6] = {hour, minute, second, month, day, year};
    return int_or_false(mktime_parts(std::span<const Pval>(f, 6), true));
}

Pval timezone_identifiers_value() {
    std::vector<Pval> ids;
    for (std::string_view id : zone_identifiers()) ids.push_back(value::from_str(id));
    return value::list_from_values(std::move(ids));
}

}  // namespace tavun::datetime

extern "C" {

#include "module/rows_entries.h"
#include "tavun/fn/datetime.def"
#include "tavun/rows_end.h"

// time() reads the clock and never raises, so it skips the boundary.
TAVUN_API Pval tavun_time(void) { return value::integer(now()); }

// ---- the short form ----

TAVUN_API Pval tavun_microtime(bool as_float) { return tavun_fn_microtime(value::boolean(as_float)); }

}  // extern "C"
