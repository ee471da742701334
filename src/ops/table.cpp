/*
 * Keeps one constant table that ties PHP function names to the exported C functions behind them,
 * and hands it out with its row count. Aliases are separate rows on the same function, such as
 * is_int, is_integer and is_long.
 */
#include "ops/table.h"

#include "tavun.h"

namespace tavun::ops {

namespace {
using B = callable::BuiltinSpec;
constexpr callable::BuiltinForm V = callable::BuiltinForm::Values;
template <class F>
const void* fn(F* f) {
    // Functions of different signatures share one pointer type here, so a caller has to cast back
    // to the exact signature.
    return reinterpret_cast<const void*>(f);
}

const B OPS_BUILTINS[] = {
    {"intval", fn(&tavun_fn_intval), 2, V},      {"floatval", fn(&tavun_fn_floatval), 1, V},
    {"doubleval", fn(&tavun_fn_floatval), 1, V}, {"boolval", fn(&tavun_fn_boolval), 1, V},
    {"strval", fn(&tavun_fn_strval), 1, V},      {"gettype", fn(&tavun_fn_gettype), 1, V},
    {"is_null", fn(&tavun_is_null), 1, V},       {"is_bool", fn(&tavun_is_bool), 1, V},
    {"is_int", fn(&tavun_is_int), 1, V},         {"is_integer", fn(&tavun_is_int), 1, V},
    {"is_long", fn(&tavun_is_int), 1, V},        {"is_float", fn(&tavun_is_float), 1, V},
    {"is_double", fn(&tavun_is_float), 1, V},    {"is_string", fn(&tavun_is_string), 1, V},
    {"is_array", fn(&tavun_is_array), 1, V},     {"is_scalar", fn(&tavun_fn_is_scalar), 1, V},
    {"is_resource", fn(&tavun_fn_is_resource), 1, V}, {"is_numeric", fn(&tavun_is_numeric), 1, V},
};
}  // namespace

// The rows have static storage, and the count follows the array's size when rows change.
const callable::BuiltinSpec* ops_builtin_table(size_t& count) {
    count = sizeof(OPS_BUILTINS) / sizeof(OPS_BUILTINS[0]);
    return OPS_BUILTINS;
}

}  // namespace tavun::ops
