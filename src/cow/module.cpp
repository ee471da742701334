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

constexpr Form V = Form::Values;

using R = Result;

// The internal-pointer functions declare object|array, but PHP's texts (and
// these entries) take arrays only: "current(): Argument #1 ($array) must be
// of type array, int given".
// clang-format off
const Builtin BUILTINS[] = {
    {"array_key_exists", fn(&tavun_fn_key_exists), 2, 2, V, "mixed $key, array $array", 0x0},
    {"key_exists", fn(&tavun_fn_key_exists), 2, 2, V, "mixed $key, array $array", 0x0},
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
