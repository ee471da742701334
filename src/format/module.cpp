// The format module's record: sprintf, vsprintf, sscanf and number_format,
// callable by name.
#include "module/module.h"
#include "tavun.h"

namespace tavun::format {

Pval sscanf_by_name(const Pval* args, uint32_t count);

namespace {

using module::Builtin;
using module::Form;
constexpr Form V = Form::Values;

template <class F>
const void* fn(F* f) {
    return reinterpret_cast<const void*>(f);
}

const Builtin BUILTINS[] = {
    {"sprintf", fn(&tavun_fn_sprintf), 1, module::UNBOUNDED, Form::List, "string $format, mixed ...$values"},
    {"sscanf", fn(&sscanf_by_name), 2, module::UNBOUNDED, Form::List, "string $string, string $format, mixed ...$vars"},
    {"vsprintf", fn(&tavun_fn_vsprintf), 2, 2, V, "string $format, array $values"},
    {"number_format", fn(&tavun_fn_number_format), 1, 4, V,
     "float $num, int $decimals = 0, ?string $decimal_separator = \".\", ?string $thousands_separator = \",\""},
};

}  // namespace

}  // namespace tavun::format

extern const tavun::module::Module FORMAT_MODULE = {
    .name = "format",
    .builtins = tavun::format::BUILTINS,
};
