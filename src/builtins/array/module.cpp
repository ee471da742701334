// The array module's record: the array built-ins and the sorts, callable by name.
// Each row is PHP's signature of the function (reflection of php-cli): the
// least and most arguments, "type $name" per parameter, the by-reference
// positions.
#include "builtins/array/builtins.h"
#include "errors/errors.h"
#include "module/module.h"
#include "value/array.h"
#include "value/pval.h"

namespace tavun::module {

namespace {

constexpr Form V = Form::Values;
constexpr Form L = Form::List;
using R = Result;

// array_merge(...$arrays) by name: the arguments as the one list the merge
// entry point takes.
Pval array_merge_by_name(const Pval* args, uint32_t count) {
    tavun::TavunArray list = tavun::TavunArray::with_capacity(count);
    for (uint32_t i = 0; i < count; i++) list.push(args[i]);
    Pval pack = tavun::value::from_array(list);
    return tavun_array_merge_list(reinterpret_cast<const TavunArrayBlock*>(tavun::value::array_block(pack)));
}

// sizeof() by name is count() under its own name (Countable objects
// included); tavun_fn_sizeof keeps the array-only contract compiled code
// calls.
Pval sizeof_by_name(Pval v, Pval mode) {
    return errors::boundary([&] { return builtins::count_function("sizeof", v, mode); });
}

// clang-format off
const Builtin BUILTINS[] = {
    {"count", fn(&tavun_fn_count), 1, 2, V, "Countable|array $value, int $mode", 0x0},
    {"sizeof", fn(&sizeof_by_name), 1, 2, V, "Countable|array $value, int $mode", 0x0},
    {"array_keys", fn(&tavun_fn_array_keys), 1, 3, V, "array $array, mixed $filter_value, bool $strict", 0x0},
    {"array_merge", fn(&array_merge_by_name), 0, UNBOUNDED, L, "array ...$arrays", 0x0},
    {"array_filter", fn(&tavun_fn_array_filter), 1, 3, V, "array $array, ?callable $callback, int $mode", 0x0},
    {"array_map", fn(&tavun_fn_array_map_v), 2, UNBOUNDED, L, "?callable $callback, array $array, array ...$arrays", 0x0},
    {"array_search", fn(&tavun_fn_array_search), 2, 3, V, "mixed $needle, array $haystack, bool $strict", 0x0},
    {"in_array", fn(&tavun_in_array), 2, 3, V, "mixed $needle, array $haystack, bool $strict", 0x0},
    {"array_splice", fn(&tavun_fn_array_splice), 2, 4, V, "array &$array, int $offset, ?int $length, mixed $replacement", 0x1, R::Second},
    {"sort", fn(&tavun_fn_sort), 1, 2, V, "array &$array, int $flags", 0x1, R::True},
    {"rsort", fn(&tavun_fn_rsort), 1, 2, V, "array &$array, int $flags", 0x1, R::True},
    {"usort", fn(&tavun_fn_usort), 2, 2, V, "array &$array, callable $callback", 0x1, R::True},
    {"asort", fn(&tavun_fn_asort), 1, 2, V, "array &$array, int $flags", 0x1, R::True},
    {"arsort", fn(&tavun_fn_arsort), 1, 2, V, "array &$array, int $flags", 0x1, R::True},
    {"uasort", fn(&tavun_fn_uasort), 2, 2, V, "array &$array, callable $callback", 0x1, R::True},
    {"ksort", fn(&tavun_fn_ksort), 1, 2, V, "array &$array, int $flags", 0x1, R::True},
    {"krsort", fn(&tavun_fn_krsort), 1, 2, V, "array &$array, int $flags", 0x1, R::True},
    {"uksort", fn(&tavun_fn_uksort), 2, 2, V, "array &$array, callable $callback", 0x1, R::True},
    {"natsort", fn(&tavun_fn_natsort), 1, 1, V, "array &$array", 0x1, R::True},
    {"natcasesort", fn(&tavun_fn_natcasesort), 1, 1, V, "array &$array", 0x1, R::True},
    {"shuffle", fn(&tavun_fn_shuffle), 1, 1, V, "array &$array", 0x1, R::True},
};
// clang-format on

}  // namespace

extern const Module ARRAY_MODULE;
const Module ARRAY_MODULE{"array", BUILTINS};

}  // namespace tavun::module
