// The runtime module's record: the constant built-ins (define, defined, constant), callable by name.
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
    {"define", fn(&tavun_fn_define), 2, 3, V, "string $constant_name, mixed $value, bool $case_insensitive", 0x0},
    {"defined", fn(&tavun_fn_defined), 1, 1, V, "string $constant_name", 0x0},
    {"constant", fn(&tavun_fn_constant), 1, 1, V, "string $name", 0x0},
};
// clang-format on

}  // namespace

extern const Module RUNTIME_MODULE;
const Module RUNTIME_MODULE{"runtime", BUILTINS};

}  // namespace tavun::module
