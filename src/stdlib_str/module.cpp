// The stdlib_str module's record: the natural-order comparisons, callable by name.
// Each row is PHP's signature of the function (reflection of php-cli): the
// least and most arguments, "type $name" per parameter, the by-reference
// positions.
#include "module/module.h"

namespace tavun::module {

namespace {

template <class F>
const void* fn(F* f) {
    return reinterpret_cast<const void*>(f);
}
constexpr Form V = Form::Values;

// clang-format off
const Builtin BUILTINS[] = {
    {"strnatcmp", fn(&tavun_fn_strnatcmp), 2, 2, V, "string $string1, string $string2", 0x0},
    {"strnatcasecmp", fn(&tavun_fn_strnatcasecmp), 2, 2, V, "string $string1, string $string2", 0x0},
};
// clang-format on

}  // namespace

extern const Module STDLIB_STR_MODULE;
const Module STDLIB_STR_MODULE{"stdlib_str", BUILTINS};

}  // namespace tavun::module
