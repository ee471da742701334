// cow/seam: what the array entry points and builtins need from the modules
// beside them (conversions and comparison, objects, calls into script code,
// re-raising a script exception), gathered in one place.
//
// Each forwards to its owning module: conversions and comparison to ops,
// objects to objects, calls to callable. Nothing outside src/cow and
// src/builtins/array* calls these: other modules use the owners directly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "callable/callable.h"
#include "errors/errors.h"
#include "value/pval.h"

namespace tavun::cow::seam {

// ---- conversions and comparison ------------------------------------------

// The PHP 8 comparison: -1, 0, 1, or UNCOMPARABLE (arrays whose keys differ,
// objects of different classes).
inline constexpr int UNCOMPARABLE = 2;
int php_compare(Pval a, Pval b);
bool php_loose_eq(Pval a, Pval b);
bool php_identical(Pval a, Pval b);

// A string that is a number as a whole (surrounding whitespace allowed), and
// that number.
struct StringNumber {
    bool whole;
    bool is_float;
    int64_t i;
    double d;
    int8_t overflow;  // an integer-form string beyond 64 bits: +1 or -1
};
StringNumber numeric_string(std::string_view bytes);
// Two whole numeric strings by PHP's rule (ops::compare_numeric_strings): -1, 0, 1.
int compare_numeric_strings(const StringNumber& a, std::string_view sa, const StringNumber& b, std::string_view sb);

bool truthy(Pval v);
int64_t to_int(Pval v);
double to_float(Pval v);
// The string form (never raises): a string's bytes, anything else's text.
std::string text(Pval v);

// The byte index a string offset names: valid when 0 <= index < length. With
// `diagnostics` the out-of-range warning and the bad-offset TypeError are
// reported.
struct Offset {
    bool valid;
    uint64_t index;
};
Offset string_offset(Pval s, Pval offset, bool diagnostics);

// ---- objects ---------------------------------------------------------------

bool is_array_access(Pval v);
bool is_countable(Pval v);
// Calls a method of an object with the given arguments; `found` is false when
// the class has no such method.
Pval call_method(Pval object, std::string_view name, const Pval* args, uint32_t count, bool& found);
// The source a foreach loop walks for an object.
Pval iterate_object(Pval v);
// The source a foreach loop walks for a PDO statement: the rows its
// "getiterator" method answers (the database layer's handle method); the
// statement itself when no module takes handle methods of its type.
Pval iterate_statement(Pval v);

// ---- calls into script code ------------------------------------------------

// A script exception that escaped a callable called from runtime code travels
// through the runtime's frames as callable::ScriptThrow and is raised again at
// the exported boundary (`boundary`), once those frames are gone.
using ScriptThrow = callable::ScriptThrow;
using callable::boundary;

// Calls a script callable through the program's call guard; throws
// ScriptThrow when it raised, errors::Raise when the value cannot be called.
Pval invoke(Pval callable, const Pval* args, uint32_t count);

}  // namespace tavun::cow::seam
