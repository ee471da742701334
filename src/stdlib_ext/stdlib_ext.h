// stdlib_ext: small services of the built-in library that belong to no single
// built-in: the orders the sort built-ins compare by (flags and user
// callbacks), the array argument check of the sorts, the type name that type
// errors print, var_export's text of a value, and the seed stream of
// generators that seed themselves.
//
// They sit apart from the modules that use them (the array sorts, the hash
// built-ins, the dump entry points, mt_rand) so that those modules call one
// shared service instead of reaching into each other's internals. The module
// is in the built-ins layer: it uses value, ops, cow and callable below it
// and, beside it, builtins/array's helpers, the dump writers' walker and
// stdlib_math's system random source; nothing below the built-ins layer
// calls it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "value/array.h"
#include "value/pval.h"

namespace tavun::stdlib_ext {

// ---- arguments and type names -------------------------------------------------

// The type name that type errors print for a value: "null" (absent and
// null), "bool", "int", "float", "string", "array", the class name of an
// object, "resource" for every other type (ops::value_type_name).
std::string debug_type(Pval v);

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

// ---- value export --------------------------------------------------------------

// Appends var_export's text of a value (PHP source that rebuilds it) at
// indentation `indent`. It walks with the dump writers' walker (no native
// recursion; a container met again while open is written NULL with a
// warning; resources are NULL with a warning) and reads objects through
// dump::object_access. With a flush callback, text beyond 64 KiB between two
// entries is handed to it and `out` emptied; what is left is the caller's.
// (`flush` is a dump::Flush; the type is spelled out so that this header does
// not bring the dump namespace along.)
void var_export_value(std::string& out, Pval v, int indent = 0,
                      const std::function<void(std::string_view)>* flush = nullptr);

// ---- seeds -------------------------------------------------------------------

// The next value of an unpredictable 64-bit stream: SipHash-1-3 under the
// calling thread's key pair (taken from stdlib_math::os_random on the
// thread's first call; k0 advances by one per call) over a process-wide
// counter, so no two calls in any threads give the same input. Raises as
// os_random does when the system source fails.
uint64_t fresh_seed();

}  // namespace tavun::stdlib_ext
