// db/placeholders: the `?` and `:name` markers of an SQL text, and the
// conversion of script values into driver values by PDO parameter type.
//
// The scanner skips quoted runs ('...', "...", `...`, with doubled quotes
// and, in the first two, backslash escapes), comments (# and -- to the end
// of the line, /* */) and casts (`x::int`). It never fails: an unclosed
// quote or comment hides the rest of the text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/types.h"

namespace tavun::db {

struct Placeholder {
    std::optional<std::string> name;  // ":id"; absent for `?`
    uint64_t start = 0;
    uint64_t end = 0;
};

std::vector<Placeholder> scan_placeholders(std::string_view sql);

// The plan a driver that rewrites placeholders builds: every marker, the
// distinct names in order of first use, and whether names and `?` mix.
struct PlaceholderPlan {
    std::vector<Placeholder> placeholders;
    std::vector<std::string> names;
    bool mixed = false;
};
PlaceholderPlan plan_placeholders(std::string_view sql);

// PDO parameter types (their low 16 bits select the conversion).
inline constexpr int64_t PARAM_NULL = 0, PARAM_INT = 1, PARAM_STR = 2, PARAM_LOB = 3, PARAM_BOOL = 5;

// A script value as a driver value of PDO type `type`; never fails.
DbValue to_db_value(Pval v, int64_t type);

}  // namespace tavun::db
