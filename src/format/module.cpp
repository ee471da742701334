// The format module's record: sprintf, vsprintf, sscanf and number_format,
// callable by name.
#include "module/module.h"
#include "tavun.h"

namespace tavun::format {


namespace {

using module::fn;

using module::Builtin;
using module::Form;
constexpr Form V = Form::Values;

const Builtin BUILTINS[] = {
    {"sprintf", fn(&tavun_fn_sprintf), 1, module::UNBOUNDED, Form::List, "string $format, mixed ...$values"},
    // By name the reference arguments cannot be written back: the call gives
    // the return value alone, element 0 of the entry's list.
    {"sscanf", fn(&tavun_fn_sscanf), 2, module::UNBOUNDED, Form::List, "string $string, string $format, mixed &...$vars",
     ~0x3u, module::Result::First},
    {"vsprintf", fn(&tavun_fn_vsprintf), 2, 2, V, "string $format, array $values", 0, module::Result::Value, 0x2},
    {"number_format", fn(&tavun_fn_number_format), 1, 4, V,
     "float $num, int $decimals = 0, ?string $decimal_separator = \".\", ?string $thousands_separator = \",\""},
};

}  // namespace

}  // namespace tavun::format

namespace tavun::module {
extern const Module FORMAT_MODULE;
const Module FORMAT_MODULE = {
    .name = "format",
    .builtins = tavun::format::BUILTINS,
};
}  // namespace tavun::module
