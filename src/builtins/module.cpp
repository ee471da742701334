// The strings module's record: the string cores (trim and str_replace), callable by name.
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
using R = Result;

// clang-format off
const Builtin BUILTINS[] = {
    {"trim", fn(&tavun_trim), 1, 2, V, "string $string, string $characters", 0x0},
    {"ltrim", fn(&tavun_ltrim), 1, 2, V, "string $string, string $characters", 0x0},
    {"rtrim", fn(&tavun_rtrim), 1, 2, V, "string $string, string $characters", 0x0},
    {"chop", fn(&tavun_fn_chop), 1, 2, V, "string $string, string $characters", 0x0},
    {"str_replace", fn(&tavun_fn_str_replace), 3, 4, V, "array|string $search, array|string $replace, array|string $subject, mixed &$count", 0x8, R::Second},
};
// clang-format on

}  // namespace

extern const Module STRINGS_MODULE;
const Module STRINGS_MODULE{"strings", BUILTINS};

}  // namespace tavun::module
