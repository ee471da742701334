// The json module's record: the JSON entry points, callable by name.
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
    {"json_encode", fn(&tavun_json_encode_flags), 1, 3, V, "mixed $value, int $flags, int $depth", 0x0},
    {"json_decode", fn(&tavun_fn_json_decode), 1, 4, V, "string $json, ?bool $associative, int $depth, int $flags", 0x0},
    {"json_last_error", fn(&tavun_fn_json_last_error), 0, 0, V, "", 0x0},
};
// clang-format on

}  // namespace

extern const Module JSON_MODULE;
const Module JSON_MODULE{"json", BUILTINS};

}  // namespace tavun::module
