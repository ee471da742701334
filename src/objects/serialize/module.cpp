// The serialize module's record: serialize and unserialize, callable by name.
// Each row is PHP's signature of the function (reflection of php-cli): the
// least and most arguments, "type $name" per parameter, the by-reference
// positions.
#include "module/module.h"

namespace tavun::module {

namespace {

const Builtin BUILTINS[] = {
#include "module/rows_builtins.h"
#include "tavun/fn/serialize.def"
#include "tavun/rows_end.h"
};

}  // namespace

extern const Module SERIALIZE_MODULE;
const Module SERIALIZE_MODULE{"serialize", BUILTINS};

}  // namespace tavun::module
