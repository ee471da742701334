// The cow module's record: the copy-on-write entry points PHP names as
// functions (array_key_exists, array_values, array_slice, the internal
// pointer), callable by name. count, sizeof and array_keys are the array
// module's (builtins/array/module.cpp).
// Each row is PHP's signature of the function (reflection of php-cli): the
// least and most arguments, "type $name" per parameter, the by-reference
// positions.
#include "cow/cow.h"
#include "module/module.h"

namespace tavun::module {

namespace {

const Builtin BUILTINS[] = {
#include "module/rows_builtins.h"
#include "tavun/fn/cow.def"
#include "tavun/rows_end.h"
};

}  // namespace

extern const Module COW_MODULE;
const Module COW_MODULE{"cow", BUILTINS};

}  // namespace tavun::module
