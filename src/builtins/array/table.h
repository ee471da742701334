// The by-name table of the array builtins, registered by the callable module.
#pragma once

#include <cstddef>

#include "callable/callable.h"

namespace tavun::builtins {

const callable::BuiltinSpec* array_builtin_table(size_t& count);

}  // namespace tavun::builtins
