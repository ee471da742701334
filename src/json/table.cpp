/*
 * Pairs script function names with the native entry points behind them in one constant table,
 * which json_builtin_table lends out as a pointer and a count.
 */
#include "json/table.h"

namespace tavun::builtins {

namespace {

using B = callable::BuiltinSpec;
constexpr callable::BuiltinForm V = callable::BuiltinForm::Values;

// Dropping the signature lets functions of different types share one column.
template <class F>
const void* fn(F* f) {
    return reinterpret_cast<const void*>(f);
}

const B TABLE[] = {
    {"json_encode", fn(&tavun_json_encode_flags), 2, V},
    {"json_decode", fn(&tavun_fn_json_decode), 4, V},
    {"json_last_error", fn(&tavun_fn_json_last_error), 0, V},
    {"serialize", fn(&tavun_fn_serialize), 1, V},
    {"unserialize", fn(&tavun_fn_unserialize), 1, V},
};

}  // namespace

const callable::BuiltinSpec* json_builtin_table(size_t& count) {
    count = sizeof TABLE / sizeof TABLE[0];
    return TABLE;
}

}  // namespace tavun::builtins
