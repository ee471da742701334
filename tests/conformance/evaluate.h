// Evaluation of a parsed expression by the runtime, as compiled code would
// do it: literals become values, constants are read with constant(), and
// calls go through the dynamic call path by name (call_user_func). Builtins
// with a by-reference array parameter (the sorts) are called directly and
// their new contents shown, since that is what compiled code stores back.
#pragma once

#include <string>

#include "expr.h"

namespace conformance {

// Binds the harness to the runtime as its compiled program; call once.
void bind_runtime();

// Evaluates `e` and returns what the case prints: each diagnostic as
// "Label: message", then the var_dump of the result, or
// "Exception: Class: message" when something threw.
std::string run_ours(const Expr& e);

// True for the builtins called directly because of a by-reference array
// parameter; php-cli runs them through a wrapper that returns the array.
bool is_by_reference_builtin(const std::string& name);

}  // namespace conformance
