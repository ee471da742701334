// The json module's record: the JSON entry points, callable by name.
// Each row is PHP's signature of the function (reflection of php-cli): the
// least and most arguments, "type $name" per parameter, the by-reference
// positions.
#include "errors/errors.h"
#include "gc/native_borrow.h"
#include "builtins/json/json.h"
#include "module/module.h"
#include "value/convert.h"
#include "value/pval.h"

namespace tavun::module {

namespace {

constexpr Form V = Form::Values;

// json_encode($value, $flags, $depth) by name: the compiled-code entry takes
// no depth, so the call by name passes it on here.
Pval json_encode_by_name(Pval v, Pval flags, Pval depth) {
    return errors::boundary([&] {
        const int64_t f = type_code(flags) == TAVUN_T_INT ? value::int_of(flags) : value::to_int(flags);
        int64_t d = builtins::JSON_DEFAULT_DEPTH;
        if (type_code(depth) != TAVUN_T_ABSENT) d = value::to_int(depth);
        return gc::with_native_borrow([&] { return builtins::json_encode_flags(v, f, d); });
    });
}

// clang-format off
const Builtin BUILTINS[] = {
    {"json_encode", fn(&json_encode_by_name), 1, 3, V, "mixed $value, int $flags, int $depth", 0x0},
    {"json_decode", fn(&tavun_fn_json_decode), 1, 4, V, "string $json, ?bool $associative, int $depth, int $flags", 0x0},
    {"json_last_error", fn(&tavun_fn_json_last_error), 0, 0, V, "", 0x0},
};
// clang-format on

}  // namespace

extern const Module JSON_MODULE;
const Module JSON_MODULE{"json", BUILTINS};

}  // namespace tavun::module
