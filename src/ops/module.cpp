// The ops module's record: the type tests, value functions and settype, callable by name.
// Each row is PHP's signature of the function (reflection of php-cli): the
// least and most arguments, "type $name" per parameter, the by-reference
// positions.
#include "module/module.h"

namespace tavun::module {

namespace {

const Builtin BUILTINS[] = {
#include "module/rows_builtins.h"
#include "tavun/fn/ops.def"
#include "tavun/rows_end.h"
};

}  // namespace

extern const Module OPS_MODULE;
const Module OPS_MODULE{"ops", BUILTINS};

}  // namespace tavun::module
