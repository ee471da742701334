// stdlib_str/replace: the cores of the trim family and str_replace (also behind
// str_ireplace, which matches on folded copies).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tavun.h"

namespace tavun::stdlib_str {

// trim/ltrim/rtrim/chop (`function`, for the diagnostics): `characters`
// absent means the default set (space, tab, line feed, carriage return, NUL,
// vertical tab), null the empty list (deprecated); "a..e" marks a range when
// its end is not below its start.
Pval trim_chars(Pval subject, Pval characters, bool left, bool right, const char* function);

// Replaces every non-overlapping occurrence of `needle`, left to right; an
// empty needle or one longer than the subject changes nothing.
std::string replace_all(std::string_view subject, std::string_view needle, std::string_view replacement,
                        int64_t& counter);

// str_replace on one subject (raises TypeError for a string search with an
// array replacement).
std::string str_replace_value(Pval search, Pval replace, std::string_view subject, int64_t& counter,
                              bool fold = false);

// replace_all matching ASCII letters without regard to case; unmatched
// bytes come from the subject as they are.
std::string replace_all_folded(std::string_view subject, std::string_view needle, std::string_view replacement,
                               int64_t& counter);

// str_replace(search, replace, subject): the result (string, or array for an
// array subject) and the number of replacements.
// With `fold`, str_ireplace (folded matching; its own name in the TypeError).
Pval str_replace(Pval search, Pval replace, Pval subject, int64_t& counter, bool fold = false);

}  // namespace tavun::stdlib_str
