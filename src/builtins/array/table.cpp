// The array builtins callable by name (array_map('trim', ...), usort($a,
// 'strnatcmp'), call_user_func('in_array', ...)). The sorts and the other
// builtins with by-reference parameters are not in the table: called by name
// they could not store their result back.
#include "builtins/array/table.h"

#include "tavun.h"
#include "value/array.h"
#include "value/pval.h"

namespace tavun::builtins {

namespace {
using B = callable::BuiltinSpec;
constexpr callable::BuiltinForm V = callable::BuiltinForm::Values;
constexpr callable::BuiltinForm L = callable::BuiltinForm::List;
template <class F>
const void* fn(F* f) {
    return reinterpret_cast<const void*>(f);
}

// array_merge(...$arrays) by name: the arguments as the one list the merge
// entry point takes.
Pval array_merge_by_name(const Pval* args, uint32_t count) {
    TavunArray list = TavunArray::with_capacity(count);
    for (uint32_t i = 0; i < count; i++) list.push(args[i]);
    Pval pack = value::from_array(list);
    return tavun_array_merge_list(reinterpret_cast<const TavunArrayBlock*>(value::array_block(pack)));
}

const B ARRAY_BUILTINS[] = {
    {"array_merge", fn(&array_merge_by_name), 0, L},
    {"array_filter", fn(&tavun_fn_array_filter), 3, V},
    {"array_map", fn(&tavun_fn_array_map_v), 0, L},
    {"array_search", fn(&tavun_fn_array_search), 3, V},
    {"in_array", fn(&tavun_in_array), 3, V},
    {"array_key_exists", fn(&tavun_fn_key_exists), 2, V},
    {"key_exists", fn(&tavun_fn_key_exists), 2, V},
    {"sizeof", fn(&tavun_fn_sizeof), 2, V},
    {"count", fn(&tavun_fn_sizeof), 2, V},
    {"array_keys", fn(&tavun_array_keys), 1, V},
    {"array_values", fn(&tavun_array_values), 1, V},
    {"array_slice", fn(&tavun_array_slice), 4, V},
    {"current", fn(&tavun_fn_current), 1, V},
    {"key", fn(&tavun_fn_key), 1, V},
    {"strnatcmp", fn(&tavun_fn_strnatcmp), 2, V},
    {"strnatcasecmp", fn(&tavun_fn_strnatcasecmp), 2, V},
};
}  // namespace

const callable::BuiltinSpec* array_builtin_table(size_t& count) {
    count = sizeof(ARRAY_BUILTINS) / sizeof(ARRAY_BUILTINS[0]);
    return ARRAY_BUILTINS;
}

}  // namespace tavun::builtins
