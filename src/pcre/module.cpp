// The regex module's record: the preg_* built-ins by PHP name.
#include "module/module.h"
#include "tavun.h"

namespace tavun::module {

namespace {

constexpr Form V = Form::Values;

// Called by name the by-reference results cannot be written back: the call
// gives PHP's return value, element 1 of the entry's pair. The int
// arguments (flags, offset, limit) are read by the module's own rule (absent
// or null: the default; otherwise the int conversion), and preg_grep takes a
// non-array input as an empty array.
const Builtin BUILTINS[] = {
    {"preg_match", fn(&tavun_fn_preg_match), 2, 5, V,
     "string $pattern, string $subject, mixed &$matches = null, int $flags = 0, int $offset = 0", 0x4,
     Result::Second, 0x18},
    {"preg_match_all", fn(&tavun_fn_preg_match_all), 2, 5, V,
     "string $pattern, string $subject, mixed &$matches = null, int $flags = 0, int $offset = 0", 0x4,
     Result::Second, 0x18},
    {"preg_replace", fn(&tavun_fn_preg_replace), 3, 5, V,
     "array|string $pattern, array|string $replacement, array|string $subject, int $limit = -1, "
     "mixed &$count = null",
     0x10, Result::Second, 0x8},
    {"preg_replace_callback", fn(&tavun_fn_preg_replace_callback), 3, 6, V,
     "array|string $pattern, callable $callback, array|string $subject, int $limit = -1, mixed &$count = null, "
     "int $flags = 0",
     0x10, Result::Second, 0x28},
    {"preg_split", fn(&tavun_fn_preg_split), 2, 4, V,
     "string $pattern, string $subject, int $limit = -1, int $flags = 0", 0, Result::Value, 0xC},
    {"preg_grep", fn(&tavun_fn_preg_grep), 2, 3, V, "string $pattern, array $array, int $flags = 0", 0,
     Result::Value, 0x6},
    {"preg_last_error", fn(&tavun_fn_preg_last_error), 0, 0, V, ""},
};

}  // namespace

extern const Module PCRE_MODULE;
const Module PCRE_MODULE = {"pcre", BUILTINS};

}  // namespace tavun::module
