// runtime/convert: the argument conversions the start-up, output, dump and
// URL entry points apply to their arguments.
//
// Thin wrappers so that these modules share one reading of "an int argument"
// and "true by PHP truth"; a string argument is value::string_arg
// (ops/convert.h).
#pragma once

#include <string>
#include <string_view>

#include "value/pval.h"

namespace tavun::runtime {

// PHP's int conversion of a scalar argument (floats truncated, numeric
// string prefixes read, arrays 0 or 1).
int64_t int_arg(Pval v);
// PHP truth of a value: false for absent, null, false, 0, 0.0, -0.0, "",
// "0" and the empty array; true otherwise.
bool truthy(Pval v);

}  // namespace tavun::runtime
