// The stdlib_io module's record: tmpfile and fclose, callable by name.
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
    {"tmpfile", fn(&tavun_fn_tmpfile), 0, 0, V, "", 0x0},
    {"fclose", fn(&tavun_fn_fclose), 1, 1, V, "mixed $stream", 0x0},
};
// clang-format on

}  // namespace

extern const Module STDLIB_IO_MODULE;
const Module STDLIB_IO_MODULE{"stdlib_io", BUILTINS};

}  // namespace tavun::module
