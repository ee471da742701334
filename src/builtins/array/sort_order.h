// builtins/array sort orders: the orders the sort built-ins compare by
// (flags and user callbacks) and the array argument check of the sorts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "value/array.h"
#include "value/pval.h"

namespace tavun::builtins {

// ---- the array argument -------------------------------------------------------

// A copy of the array argument's contents, its element arrays marked shared
// first so that writing a nested element of the copy never changes the
// source; any other value raises TypeError "{name}(): Argument #1 must be of
// type array, {type} given".
TavunArray array_arg(Pval v, const char* name);

// ---- sort orders -------------------------------------------------------------

// Sort flags. The mode is the flags with bit 3 (8, case folding) cleared:
// 1 numeric, 2 string (byte-wise, 10 does not fold case), anything else the
// PHP comparison.
inline constexpr int64_t SORT_REGULAR = 0;
inline constexpr int64_t SORT_NUMERIC = 1;
inline constexpr int64_t SORT_STRING = 2;

// The comparison mode of sort flags: SORT_NUMERIC, SORT_STRING or SORT_REGULAR.
inline int64_t sort_mode(int64_t flags) {
    int64_t m = flags & ~int64_t{8};
    return m == SORT_NUMERIC || m == SORT_STRING ? m : SORT_REGULAR;
}

// Three-way results (-1, 0, 1) of plain numbers and of bytes; a NaN on
// either side compares equal.
inline int compare_floats(double a, double b) { return a < b ? -1 : (a > b ? 1 : 0); }
inline int compare_ints(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }
inline int compare_bytes(std::string_view a, std::string_view b) {
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Three-way comparison under sort flags; -1, 0 or 1. Numeric compares the
// float forms, string the string forms byte-wise, regular is the PHP 8
// comparison with uncomparable values counted as equal.
int compare_by_flags(int64_t flags, Pval a, Pval b);
// Calls the callback with (a, b), each passed shared, through the program's
// call guard, and gives the sign of its result converted to int. A script
// exception from the callback leaves as callable::ScriptThrow.
int compare_by_callback(Pval callback, Pval a, Pval b);

}  // namespace tavun::builtins
