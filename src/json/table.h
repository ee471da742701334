// The by-name table of the JSON, serialization and string-core builtins,
// registered by the callable module.
#pragma once

#include <cstddef>

#include "callable/callable.h"

namespace tavun::builtins {

const callable::BuiltinSpec* json_builtin_table(size_t& count);

}  // namespace tavun::builtins
