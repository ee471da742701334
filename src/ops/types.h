// ops/types: type tests, gettype, the value functions (intval with a base,
// settype) and the (array) and (object) casts.
#pragma once

#include <cstdint>
#include <string_view>

#include "value/pval.h"

namespace tavun::ops {

// The operand type name in operator error texts: null, bool, int, float,
// string, array, object for every other type code.
const char* operand_type_name(uint32_t code);

// is_numeric: exactly the strings the numeric conversion takes as a whole
// number (surrounding whitespace allowed), and ints and floats.
bool is_numeric(Pval v);
bool is_resource(Pval v);
const char* gettype_name(Pval v);

int64_t intval_base(Pval v, Pval base);
// The integer of `digits` read in `base` (0: from its prefix), after leading
// whitespace and a sign; saturates at the int range.
int64_t parse_int_in_base(std::string_view text, int64_t base);

// [converted value, true]; ValueError for an unknown type name.
Pval settype(Pval v, Pval type_name);
Pval to_array(Pval v);
Pval to_object(Pval v);
// PHP's strval: a string keeps its bytes; an array is "Array" with the
// warning "Array to string conversion"; an object is its class's string
// conversion or __toString, and an object without either raises Error
// "Object of class {class} could not be converted to string".
Pval strval(Pval v);
// The string form of any value without diagnostics (objects without a
// conversion "object({class})"), as native callers of tavun_strval take it.
Pval strval_lossy(Pval v);
// intval, floatval and boolval by name: an absent base is 10.
Pval intval_value(Pval v, Pval base);
Pval floatval_value(Pval v);
Pval boolval_value(Pval v);

}  // namespace tavun::ops
