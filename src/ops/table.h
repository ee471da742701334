// The conversion and type-test builtins callable by name (call_user_func,
// array_map('intval', ...), array_filter($a, 'is_numeric')).
#pragma once

#include <cstddef>

#include "callable/callable.h"

namespace tavun::ops {
const callable::BuiltinSpec* ops_builtin_table(size_t& count);
}
