// runtime/convert: PHP truth as the dump entry points read their flags. An
// int argument is read by ops::int_param (ops/arguments.h).
#pragma once

#include <string>
#include <string_view>

#include "value/pval.h"

namespace tavun::runtime {

// PHP truth of a value: false for absent, null, false, 0, 0.0, -0.0, "",
// "0" and the empty array; true otherwise.
bool truthy(Pval v);

}  // namespace tavun::runtime
