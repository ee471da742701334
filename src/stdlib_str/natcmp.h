// stdlib_str/natcmp: natural-order comparison of byte strings, the core of
// strnatcmp, strnatcasecmp, natsort and natcasesort.
//
// Runs of ASCII digits compare by numeric value (leading zeros dropped, a
// longer run is greater, equal lengths compare digit by digit); every other
// byte compares as an unsigned value, ASCII letters folded to lower case when
// asked. There is no special handling of white space, signs or decimal points.
#pragma once

#include <string_view>

namespace tavun::stdlib_str {

// -1, 0 or 1.
int natcmp(std::string_view a, std::string_view b, bool fold_case);

}  // namespace tavun::stdlib_str
