// The byte-string module's record: its built-ins by PHP name.
#include "module/module.h"
#include "tavun.h"

namespace tavun::stdlib_str {

namespace {

using module::Builtin;
constexpr module::Form V = module::Form::Values;

template <class F>
const void* fn(F* f) {
    return reinterpret_cast<const void*>(f);
}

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
    // trimming
    {"trim", fn(&tavun_trim), 1, 2, V, "string $string, string $characters = \" \\n\\r\\t\\v\\x00\""},
    {"ltrim", fn(&tavun_ltrim), 1, 2, V, "string $string, string $characters = \" \\n\\r\\t\\v\\x00\""},
    {"rtrim", fn(&tavun_rtrim), 1, 2, V, "string $string, string $characters = \" \\n\\r\\t\\v\\x00\""},
    {"chop", fn(&tavun_fn_chop), 1, 2, V, "string $string, string $characters = \" \\n\\r\\t\\v\\x00\""},
    // replacement
    {"str_replace", fn(&tavun_str_replace), 3, 3, V,
     "array|string $search, array|string $replace, array|string $subject, &$count = null"},
};

}  // namespace

}  // namespace tavun::stdlib_str

extern const tavun::module::Module STDLIB_STR_MODULE = {
    .name = "stdlib_str",
    .builtins = tavun::stdlib_str::BUILTINS,
};
