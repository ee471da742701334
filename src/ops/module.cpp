// The ops module's record: the type tests, value functions and settype, callable by name.
// Each row is PHP's signature of the function (reflection of php-cli): the
// least and most arguments, "type $name" per parameter, the by-reference
// positions.
#include "module/module.h"

namespace tavun::module {

namespace {

constexpr Form V = Form::Values;
using R = Result;

// clang-format off
const Builtin BUILTINS[] = {
    {"intval", fn(&tavun_fn_intval), 1, 2, V, "mixed $value, int $base", 0x0},
    {"floatval", fn(&tavun_fn_floatval), 1, 1, V, "mixed $value", 0x0},
    {"doubleval", fn(&tavun_fn_floatval), 1, 1, V, "mixed $value", 0x0},
    {"boolval", fn(&tavun_fn_boolval), 1, 1, V, "mixed $value", 0x0},
    {"strval", fn(&tavun_fn_strval), 1, 1, V, "mixed $value", 0x0},
    {"gettype", fn(&tavun_fn_gettype), 1, 1, V, "mixed $value", 0x0},
    {"settype", fn(&tavun_fn_settype), 2, 2, V, "mixed &$var, string $type", 0x1, R::Second},
    {"is_null", fn(&tavun_is_null), 1, 1, V, "mixed $value", 0x0},
    {"is_bool", fn(&tavun_is_bool), 1, 1, V, "mixed $value", 0x0},
    {"is_int", fn(&tavun_is_int), 1, 1, V, "mixed $value", 0x0},
    {"is_integer", fn(&tavun_is_int), 1, 1, V, "mixed $value", 0x0},
    {"is_long", fn(&tavun_is_int), 1, 1, V, "mixed $value", 0x0},
    {"is_float", fn(&tavun_is_float), 1, 1, V, "mixed $value", 0x0},
    {"is_double", fn(&tavun_is_float), 1, 1, V, "mixed $value", 0x0},
    {"is_string", fn(&tavun_is_string), 1, 1, V, "mixed $value", 0x0},
    {"is_array", fn(&tavun_is_array), 1, 1, V, "mixed $value", 0x0},
    {"is_scalar", fn(&tavun_fn_is_scalar), 1, 1, V, "mixed $value", 0x0},
    {"is_resource", fn(&tavun_fn_is_resource), 1, 1, V, "mixed $value", 0x0},
    {"is_numeric", fn(&tavun_is_numeric), 1, 1, V, "mixed $value", 0x0},
    {"memory_reset_peak_usage", fn(&tavun_fn_memory_reset_peak_usage), 0, 0, V, "", 0x0},
};
// clang-format on

}  // namespace

extern const Module OPS_MODULE;
const Module OPS_MODULE{"ops", BUILTINS};

}  // namespace tavun::module
