// The TEXT_MODULE record of stdlib_str: iconv, the HTML entity built-ins and
// filter_var by name (the mb_ conversions are listed by the mbstring
// record).
#include "module/module.h"
#include "tavun.h"

namespace tavun::stdlib_str {

namespace {

using module::Builtin;
using module::fn;
constexpr auto V = module::Form::Values;
constexpr auto R = module::Result::Value;
constexpr auto OWN = module::ALL_OWN_RULES;

Pval by_name_html_entity_decode(Pval s, Pval flags, Pval) { return tavun_fn_html_entity_decode(s, flags); }

const Builtin TEXT_BUILTINS[] = {
    {"iconv", fn(&tavun_fn_iconv), 3, 3, V, "string $from_encoding, string $to_encoding, string $string", 0, R, OWN},
    {"htmlspecialchars", fn(&tavun_fn_htmlspecialchars), 1, 4, V,
     "string $string, int $flags = ENT_QUOTES | ENT_SUBSTITUTE | ENT_HTML401, ?string $encoding = null, bool "
     "$double_encode = true",
     0, R, OWN},
    {"html_entity_decode", fn(&by_name_html_entity_decode), 1, 3, V,
     "string $string, int $flags = ENT_QUOTES | ENT_SUBSTITUTE | ENT_HTML401, ?string $encoding = null", 0, R, OWN},
    {"filter_var", fn(&tavun_fn_filter_var), 1, 3, V, "mixed $value, int $filter = FILTER_DEFAULT, array|int $options = 0",
     0, R, OWN},
};

}  // namespace

}  // namespace tavun::stdlib_str

namespace tavun::module {
extern const Module TEXT_MODULE;
const Module TEXT_MODULE = {
    .name = "stdlib_str_text",
    .builtins = tavun::stdlib_str::TEXT_BUILTINS,
};
}  // namespace tavun::module
