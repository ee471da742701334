// The array module's record: the array built-ins and the sorts, callable by name.
// Each row is PHP's signature of the function (reflection of php-cli): the
// least and most arguments, "type $name" per parameter, the by-reference
// positions.
#include "module/module.h"

namespace tavun::module {

namespace {

const Builtin BUILTINS[] = {
#include "module/rows_builtins.h"
#include "tavun/fn/array.def"
#include "tavun/rows_end.h"
};

}  // namespace

extern const Module ARRAY_MODULE;
const Module ARRAY_MODULE{"array", BUILTINS};

}  // namespace tavun::module
