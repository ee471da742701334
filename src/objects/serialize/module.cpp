// The serialize module's record: serialize and unserialize, callable by name.
// Each row is PHP's signature of the function (reflection of php-cli): the
// least and most arguments, "type $name" per parameter, the by-reference
// positions.
#include "module/module.h"

namespace tavun::module {

namespace {

constexpr Form V = Form::Values;

// clang-format off
const Builtin BUILTINS[] = {
    {"serialize", fn(&tavun_fn_serialize), 1, 1, V, "mixed $value", 0x0},
    {"unserialize", fn(&tavun_fn_unserialize_options), 1, 2, V, "string $data, array $options", 0x0},
};
// clang-format on

}  // namespace

extern const Module SERIALIZE_MODULE;
const Module SERIALIZE_MODULE{"serialize", BUILTINS};

}  // namespace tavun::module
