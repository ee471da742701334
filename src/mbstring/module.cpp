// The mbstring module record: the multibyte text built-ins by name, and the
// conversions between encodings whose code is stdlib_str's.
//
// PHP's functions take a trailing encoding argument that the entry points of
// the text functions do not; the by-name rows go through the local entries
// below, which accept it and pass the rest on.
#include "module/module.h"
#include "tavun.h"

namespace tavun::mbstring {

namespace {

using module::Builtin;
using module::fn;
using module::Form;
constexpr auto V = Form::Values;
constexpr auto R = module::Result::Value;
constexpr auto OWN = module::ALL_OWN_RULES;

Pval by_name_substr(Pval s, Pval start, Pval length, Pval) { return tavun_mb_substr(s, start, length); }
Pval by_name_strpos(Pval h, Pval n, Pval offset, Pval) { return tavun_mb_strpos(h, n, offset); }
Pval by_name_strrpos(Pval h, Pval n, Pval offset, Pval) { return tavun_fn_mb_strrpos(h, n, offset); }
Pval by_name_str_split(Pval s, Pval length, Pval) { return tavun_mb_str_split(s, length); }
Pval by_name_strtolower(Pval s, Pval) { return tavun_mb_strtolower(s); }
Pval by_name_strtoupper(Pval s, Pval) { return tavun_mb_strtoupper(s); }
Pval by_name_convert_case(Pval s, Pval mode, Pval) { return tavun_fn_mb_convert_case(s, mode); }
Pval by_name_strcut(Pval s, Pval start, Pval length, Pval) { return tavun_fn_mb_strcut(s, start, length); }
Pval by_name_chr(Pval cp, Pval) { return tavun_fn_mb_chr(cp); }
Pval by_name_ord(Pval s, Pval) { return tavun_fn_mb_ord(s); }
Pval by_name_detect_encoding(Pval s, Pval encodings, Pval) { return tavun_fn_mb_detect_encoding(s, encodings); }

const Builtin BUILTINS[] = {
    {"mb_strlen", fn(&tavun_mb_strlen), 1, 2, V, "string $string, ?string $encoding = null", 0, R, OWN},
    {"mb_substr", fn(&by_name_substr), 2, 4, V,
     "string $string, int $start, ?int $length = null, ?string $encoding = null", 0, R, OWN},
    {"mb_strpos", fn(&by_name_strpos), 2, 4, V,
     "string $haystack, string $needle, int $offset = 0, ?string $encoding = null", 0, R, OWN},
    {"mb_strrpos", fn(&by_name_strrpos), 2, 4, V,
     "string $haystack, string $needle, int $offset = 0, ?string $encoding = null", 0, R, OWN},
    {"mb_str_split", fn(&by_name_str_split), 1, 3, V, "string $string, int $length = 1, ?string $encoding = null", 0,
     R, OWN},
    {"mb_strtolower", fn(&by_name_strtolower), 1, 2, V, "string $string, ?string $encoding = null", 0, R, OWN},
    {"mb_strtoupper", fn(&by_name_strtoupper), 1, 2, V, "string $string, ?string $encoding = null", 0, R, OWN},
    {"mb_convert_case", fn(&by_name_convert_case), 2, 3, V, "string $string, int $mode, ?string $encoding = null", 0,
     R, OWN},
    {"mb_strwidth", fn(&tavun_fn_mb_strwidth), 1, 2, V, "string $string, ?string $encoding = null", 0, R, OWN},
    {"mb_strcut", fn(&by_name_strcut), 2, 4, V,
     "string $string, int $start, ?int $length = null, ?string $encoding = null", 0, R, OWN},
    {"mb_chr", fn(&by_name_chr), 1, 2, V, "int $codepoint, ?string $encoding = null", 0, R, OWN},
    {"mb_ord", fn(&by_name_ord), 1, 2, V, "string $string, ?string $encoding = null", 0, R, OWN},
    {"mb_convert_encoding", fn(&tavun_fn_mb_convert_encoding), 2, 3, V,
     "array|string $string, string $to_encoding, array|string|null $from_encoding = null", 0, R, OWN},
    // There is no strictness argument: every decoder is strict.
    {"mb_detect_encoding", fn(&by_name_detect_encoding), 1, 3, V,
     "string $string, array|string|null $encodings = null, bool $strict = false", 0, R, OWN},
    {"mb_check_encoding", fn(&tavun_fn_mb_check_encoding), 0, 2, V,
     "array|string|null $value = null, ?string $encoding = null", 0, R, OWN},
};

}  // namespace

}  // namespace tavun::mbstring

namespace tavun::module {
extern const Module MBSTRING_MODULE;
const Module MBSTRING_MODULE = {
    .name = "mbstring",
    .builtins = tavun::mbstring::BUILTINS,
};
}  // namespace tavun::module
