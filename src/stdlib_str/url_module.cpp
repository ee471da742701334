// The url record (in stdlib_str, the directory of its namespace): the URL codecs and parse_url, callable by name.
// Each row is PHP's signature of the function (reflection of php-cli): the
// least and most arguments, "type $name" per parameter, the by-reference
// positions.
#include "module/module.h"

namespace tavun::module {

namespace {

constexpr Form V = Form::Values;

// clang-format off
const Builtin BUILTINS[] = {
    {"urlencode", fn(&tavun_fn_urlencode), 1, 1, V, "string $string", 0x0},
    {"rawurlencode", fn(&tavun_fn_rawurlencode), 1, 1, V, "string $string", 0x0},
    {"urldecode", fn(&tavun_fn_urldecode), 1, 1, V, "string $string", 0x0},
    {"rawurldecode", fn(&tavun_fn_rawurldecode), 1, 1, V, "string $string", 0x0},
    {"parse_url", fn(&tavun_fn_parse_url), 1, 2, V, "string $url, int $component", 0x0, module::Result::Value, 0x2},
};
// clang-format on

}  // namespace

extern const Module URL_MODULE;
const Module URL_MODULE{"url", BUILTINS};

}  // namespace tavun::module
