// The byte-string module's record: its built-ins by PHP name.
#include "module/module.h"
#include "module/order.h"
#include "stdlib_str/str.h"
#include "tavun.h"
#include "value/array.h"
#include "value/pval.h"

namespace tavun::stdlib_str {

namespace {

using module::fn;

using module::Builtin;
constexpr module::Form V = module::Form::Values;

const Builtin BUILTINS[] = {
    // search, comparison and extraction
    {"strlen", fn(&tavun_strlen), 1, 1, V, "string $string"},
    {"strpos", fn(&tavun_strpos), 2, 3, V, "string $haystack, string $needle, int $offset = 0"},
    {"stripos", fn(&tavun_fn_stripos), 2, 3, V, "string $haystack, string $needle, int $offset = 0"},
    {"strrpos", fn(&tavun_fn_strrpos), 2, 3, V, "string $haystack, string $needle, int $offset = 0"},
    {"strripos", fn(&tavun_fn_strripos), 2, 3, V, "string $haystack, string $needle, int $offset = 0"},
    {"str_contains", fn(&tavun_str_contains), 2, 2, V, "string $haystack, string $needle"},
    {"str_starts_with", fn(&tavun_str_starts_with), 2, 2, V, "string $haystack, string $needle"},
    {"str_ends_with", fn(&tavun_str_ends_with), 2, 2, V, "string $haystack, string $needle"},
    {"substr", fn(&tavun_substr), 2, 3, V, "string $string, int $offset, ?int $length = null"},
    {"strstr", fn(&tavun_fn_strstr), 2, 3, V, "string $haystack, string $needle, bool $before_needle = false"},
    {"strcmp", fn(&tavun_fn_strcmp), 2, 2, V, "string $string1, string $string2"},
    {"strcoll", fn(&tavun_fn_strcoll), 2, 2, V, "string $string1, string $string2"},
    {"strcasecmp", fn(&tavun_fn_strcasecmp), 2, 2, V, "string $string1, string $string2"},
    {"strncmp", fn(&tavun_fn_strncmp), 3, 3, V, "string $string1, string $string2, int $length"},
    {"strncasecmp", fn(&tavun_fn_strncasecmp), 3, 3, V, "string $string1, string $string2, int $length"},
    {"strspn", fn(&tavun_fn_strspn), 2, 4, V,
     "string $string, string $characters, int $offset = 0, ?int $length = null"},
    {"strcspn", fn(&tavun_fn_strcspn), 2, 4, V,
     "string $string, string $characters, int $offset = 0, ?int $length = null"},
    {"ord", fn(&tavun_fn_ord), 1, 1, V, "string $character"},
    {"chr", fn(&tavun_fn_chr), 1, 1, V, "int $codepoint"},
    {"substr_count", fn(&tavun_fn_substr_count), 2, 4, V,
     "string $haystack, string $needle, int $offset = 0, ?int $length = null"},
    // splitting, joining, trimming and case
    {"explode", fn(&tavun_explode), 2, 3, V, "string $separator, string $string, int $limit = PHP_INT_MAX"},
    {"implode", fn(&tavun_implode), 1, 2, V, "array|string $separator, ?array $array = null"},
    {"join", fn(&tavun_implode), 1, 2, V, "array|string $separator, ?array $array = null"},
    {"str_split", fn(&tavun_fn_str_split), 1, 2, V, "string $string, int $length = 1"},
    {"str_getcsv", fn(&tavun_fn_str_getcsv), 1, 3, V,
     "string $string, string $separator = \",\", string $enclosure = \"\\\"\""},
    {"strtok", fn(&tavun_fn_strtok), 1, 2, V, "string $string, ?string $token = null"},
    {"strtolower", fn(&tavun_strtolower), 1, 1, V, "string $string"},
    {"strtoupper", fn(&tavun_strtoupper), 1, 1, V, "string $string"},
    {"ucwords", fn(&tavun_fn_ucwords), 1, 2, V, "string $string, string $separators = \" \\t\\r\\n\\f\\v\""},
    {"str_repeat", fn(&tavun_str_repeat), 2, 2, V, "string $string, int $times"},
    {"strip_tags", fn(&tavun_fn_strip_tags), 1, 2, V, "string $string, array|string|null $allowed_tags = null"},
    {"stripslashes", fn(&tavun_fn_stripslashes), 1, 1, V, "string $string"},
    {"trim", fn(&tavun_trim), 1, 2, V, "string $string, string $characters = \" \\n\\r\\t\\v\\x00\""},
    {"ltrim", fn(&tavun_ltrim), 1, 2, V, "string $string, string $characters = \" \\n\\r\\t\\v\\x00\""},
    {"rtrim", fn(&tavun_rtrim), 1, 2, V, "string $string, string $characters = \" \\n\\r\\t\\v\\x00\""},
    {"chop", fn(&tavun_fn_chop), 1, 2, V, "string $string, string $characters = \" \\n\\r\\t\\v\\x00\""},
    // replacement
    // By name the count variable cannot be written back: the call gives the
    // result alone, element 1 of the entry's [count, result].
    {"str_replace", fn(&tavun_fn_str_replace), 3, 4, V,
     "array|string $search, array|string $replace, array|string $subject, mixed &$count", 0x8, module::Result::Second},
    {"str_ireplace", fn(&tavun_fn_str_ireplace), 3, 4, V,
     "array|string $search, array|string $replace, array|string $subject, mixed &$count", 0x8,
     module::Result::Second},
    {"strtr", fn(&tavun_fn_strtr), 2, 3, V, "string $string, array|string $from, ?string $to = null"},
    // Base64 and hexadecimal
    {"base64_encode", fn(&tavun_base64_encode), 1, 1, V, "string $string"},
    {"base64_decode", fn(&tavun_base64_decode_strict), 1, 2, V, "string $string, bool $strict = false"},
    {"bin2hex", fn(&tavun_fn_bin2hex), 1, 1, V, "string $string"},
    {"hex2bin", fn(&tavun_fn_hex2bin), 1, 1, V, "string $string"},
    // natural order
    {"strnatcmp", fn(&tavun_fn_strnatcmp), 2, 2, V, "string $string1, string $string2"},
    {"strnatcasecmp", fn(&tavun_fn_strnatcasecmp), 2, 2, V, "string $string1, string $string2"},
};


// strtok's string and strtr's table cache end with the request. (The arena's
// end-of-request step also runs it, installed on first use of that state.)
const module::RequestHook REQUEST_HOOKS[] = {
    {module::order::REQUEST_STRTR_CACHE, "stdlib_str request state", &end_request},
};
const module::ThreadCarry CARRY[] = {
    {.order = module::order::CARRY_STRTOK, .name = "strtok", .take = take_strtok_state, .put = put_strtok_state},
};

}  // namespace

}  // namespace tavun::stdlib_str

namespace tavun::module {
extern const Module STDLIB_STR_MODULE;
const Module STDLIB_STR_MODULE = {
    .name = "stdlib_str",
    .builtins = tavun::stdlib_str::BUILTINS,
    .thread_carry = tavun::stdlib_str::CARRY,
    .request_hooks = tavun::stdlib_str::REQUEST_HOOKS,
};
}  // namespace tavun::module
