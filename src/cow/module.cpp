// The cow module's record: the array entry points PHP names as functions (count, array_keys, the internal pointer), callable by name.
// Each row is PHP's signature of the function (reflection of php-cli): the
// least and most arguments, "type $name" per parameter, the by-reference
// positions.
#include "cow/cow.h"
#include "errors/errors.h"
#include "module/module.h"

namespace tavun::module {

namespace {

template <class F>
const void* fn(F* f) {
    return reinterpret_cast<const void*>(f);
}
constexpr Form V = Form::Values;

// sizeof() by name is count() under its own name (Countable objects
// included); tavun_fn_sizeof keeps the array-only contract compiled code
// calls.
Pval sizeof_by_name(Pval v, Pval mode) {
    return errors::boundary([&] { return cow::count_function("sizeof", v, mode); });
}
using R = Result;

// The internal-pointer functions declare object|array, but PHP's texts (and
// these entries) take arrays only: "current(): Argument #1 ($array) must be
// of type array, int given".
// clang-format off
const Builtin BUILTINS[] = {
    {"array_key_exists", fn(&tavun_fn_key_exists), 2, 2, V, "mixed $key, array $array", 0x0},
    {"key_exists", fn(&tavun_fn_key_exists), 2, 2, V, "mixed $key, array $array", 0x0},
    {"count", fn(&tavun_fn_count), 1, 2, V, "Countable|array $value, int $mode", 0x0},
    {"sizeof", fn(&sizeof_by_name), 1, 2, V, "Countable|array $value, int $mode", 0x0},
    {"array_keys", fn(&tavun_fn_array_keys), 1, 3, V, "array $array, mixed $filter_value, bool $strict", 0x0},
    {"array_values", fn(&tavun_array_values), 1, 1, V, "array $array", 0x0},
    {"array_slice", fn(&tavun_array_slice), 2, 4, V, "array $array, int $offset, ?int $length, bool $preserve_keys", 0x0},
    {"current", fn(&tavun_fn_current), 1, 1, V, "array $array", 0x0},
    {"pos", fn(&tavun_fn_current), 1, 1, V, "array $array", 0x0},
    {"key", fn(&tavun_fn_key), 1, 1, V, "array $array", 0x0},
    {"next", fn(&tavun_fn_next), 1, 1, V, "array &$array", 0x1, R::Second},
    {"prev", fn(&tavun_fn_prev), 1, 1, V, "array &$array", 0x1, R::Second},
    {"reset", fn(&tavun_fn_reset), 1, 1, V, "array &$array", 0x1, R::Second},
    {"end", fn(&tavun_fn_end), 1, 1, V, "array &$array", 0x1, R::Second},
};
// clang-format on

}  // namespace

extern const Module COW_MODULE;
const Module COW_MODULE{"cow", BUILTINS};

}  // namespace tavun::module
