/*
 * Turns SQL text into marker spans, numbers the markers for binding, and converts script values to
 * the forms a driver takes. plan_placeholders walks the result of scan_placeholders once, so its
 * keys and placeholders stay parallel. Spans are byte offsets into the text passed in, with the
 * start included and the end excluded.
 */
#include "db/placeholders.h"


#include "value/convert.h"
#include "value/pval.h"

namespace tavun::db {

namespace {
bool name_byte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}
}  // namespace

std::vector<Placeholder> scan_placeholders(std::string_view sql) {
    std::vector<Placeholder> out;
    const size_t n = sql.size();
    size_t i = 0;
    while (i < n) {
        const char c = sql[i];
        if (c == '\'' || c == '"' || c == '`') {
            size_t j = i + 1;
            while (j < n) {
                if (sql[j] == '\\' && c != '`') {
                    // A backslash as the last byte takes j to n + 1, so the exit below tests j <
                    // n.
                    j += 2;
                    continue;
                }
                if (sql[j] == c) {
                    if (j + 1 < n && sql[j + 1] == c) {
                        j += 2;
                        continue;
                    }
                    break;
                }
                j++;
            }
            i = j < n ? j + 1 : n;
        } else if (c == '#' || (c == '-' && i + 1 < n && sql[i + 1] == '-')) {
            size_t lf = sql.find('\n', i);
            i = lf == std::string_view::npos ? n : lf;
        } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
            size_t close = sql.find("*/", i + 2);
            i = close == std::string_view::npos ? n : close + 2;
        } else if (c == '?') {
            out.push_back({std::nullopt, i, i + 1});
            i++;
        } else if (c == ':' && i + 1 < n && name_byte(sql[i + 1]) && (i == 0 || sql[i - 1] != ':')) {
            size_t j = i + 1;
            while (j < n && name_byte(sql[j])) j++;
            // The name keeps its colon: in `a = :id` the marker starts at 4, j stops at 7 and the
            // name is ":id".
            out.push_back({std::string(sql.substr(i, j - i)), i, j});
            i = j;
        } else {
            i++;
        }
    }
    return out;
}

PlaceholderPlan plan_placeholders(std::string_view sql) {
    PlaceholderPlan plan;
    plan.placeholders = scan_placeholders(sql);
    plan.keys.reserve(plan.placeholders.size());
    bool positional = false;
    for (const Placeholder& p : plan.placeholders) {
        if (!p.name) {
            positional = true;
            // A `?` is numbered among all markers, named ones included.
            plan.keys.push_back(plan.keys.size() + 1);
            continue;
        }
        // A repeated name gets its first position back, so only a new name yields size + 1: `:a,
        // :b, :a` gives keys 1, 2, 1 and two names.
        const uint64_t key = plan.name_index.add(*p.name, plan.names.size() + 1);
        if (key == plan.names.size() + 1) plan.names.push_back(*p.name);
        plan.keys.push_back(key);
    }
    plan.mixed = !plan.names.empty() && positional;
    return plan;
}

DbValue to_db_value(Pval v, int64_t type) {
    // Null wins over the requested type.
    if (value::is_nullish(v)) return DbValue::null();
    switch (type & 0xFFFF) {
        case PARAM_NULL: return DbValue::null();
        case PARAM_INT:
        case PARAM_BOOL: return DbValue::integer(value::to_int(v));
        case PARAM_LOB: return DbValue::blob(value::string_arg(v));
        default:
            if (type_code(v) == TAVUN_T_BOOL) return DbValue::text(v.payload ? "1" : "");
            return DbValue::text(value::string_arg(v));
    }
}

}  // namespace tavun::db
