// The dump module's record: print_r and var_export, callable by name.
// Each row is PHP's signature of the function (reflection of php-cli): the
// least and most arguments, "type $name" per parameter, the by-reference
// positions.
#include "module/module.h"

namespace tavun::module {

namespace {

constexpr Form V = Form::Values;

// clang-format off
const Builtin BUILTINS[] = {
    {"print_r", fn(&tavun_print_r), 1, 2, V, "mixed $value, bool $return", 0x0},
    {"var_export", fn(&tavun_fn_var_export), 1, 2, V, "mixed $value, bool $return", 0x0},
};
// clang-format on

}  // namespace

extern const Module DUMP_MODULE;
const Module DUMP_MODULE{"dump", BUILTINS};

}  // namespace tavun::module
