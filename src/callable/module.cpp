// The callable module's record: the calling built-ins (call_user_func and friends), callable by name.
// Each row is PHP's signature of the function (reflection of php-cli): the
// least and most arguments, "type $name" per parameter, the by-reference
// positions.
#include "module/module.h"

namespace tavun::module {

namespace {

const Builtin BUILTINS[] = {
#include "module/rows_builtins.h"
#include "tavun/fn/callable.def"
#include "tavun/rows_end.h"
};

}  // namespace

extern const Module CALLABLE_MODULE;
const Module CALLABLE_MODULE{"callable", BUILTINS};

}  // namespace tavun::module
