// The json module's record: the JSON entry points, callable by name.
// Each row is PHP's signature of the function (reflection of php-cli): the
// least and most arguments, "type $name" per parameter, the by-reference
// positions.
#include "module/module.h"

namespace tavun::module {

namespace {

const Builtin BUILTINS[] = {
#include "module/rows_builtins.h"
#include "tavun/fn/json.def"
#include "tavun/rows_end.h"
};

}  // namespace

extern const Module JSON_MODULE;
const Module JSON_MODULE{"json", BUILTINS};

}  // namespace tavun::module
