// The callable module's record: the calling built-ins (call_user_func and friends), callable by name.
// Each row is PHP's signature of the function (reflection of php-cli): the
// least and most arguments, "type $name" per parameter, the by-reference
// positions.
#include "callable/callable.h"
#include "module/module.h"
#include "value/convert.h"
#include "value/pval.h"

namespace tavun::module {

namespace {

constexpr Form V = Form::Values;

// is_callable($value, $syntax_only) by name. With syntax_only PHP only asks
// whether the value has a callable's shape: any string, a two-element array
// of a class name or object and a method name; otherwise the full test of
// tavun_fn_is_callable, the form compiled code calls.
Pval is_callable_by_name(Pval v, Pval syntax_only) {
    if (type_code(syntax_only) != TAVUN_T_ABSENT && value::is_truthy(syntax_only)) {
        if (type_code(v) == TAVUN_T_STRING) return value::boolean(true);
        if (type_code(v) == TAVUN_T_ARRAY) return value::boolean(callable::method_target(v).has_value());
    }
    return tavun_fn_is_callable(v);
}
constexpr Form L = Form::List;

// clang-format off
const Builtin BUILTINS[] = {
    {"call_user_func", fn(&tavun_fn_call_user_func), 1, UNBOUNDED, L, "callable $callback, mixed ...$args", 0x0},
    {"call_user_func_array", fn(&tavun_fn_call_user_func_array), 2, 2, V, "callable $callback, array $args", 0x0},
    {"function_exists", fn(&tavun_fn_function_exists), 1, 1, V, "string $function", 0x0},
    {"is_callable", fn(&is_callable_by_name), 1, 3, V, "mixed $value, bool $syntax_only, mixed &$callable_name", 0x4},
};
// clang-format on

}  // namespace

extern const Module CALLABLE_MODULE;
const Module CALLABLE_MODULE{"callable", BUILTINS};

}  // namespace tavun::module
