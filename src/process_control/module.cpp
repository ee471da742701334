// The process_control module record: the shell command, environment and
// host built-ins by name.
#include "module/module.h"
#include "tavun.h"

namespace tavun::process_control {

namespace {

using module::Builtin;
using module::Form;
using module::Result;

// Calls by name pass every parameter slot; the by-reference result codes
// are not read by the entries (their new values come back in the list).
// The command is read by its own rule (any value's string form).
const Builtin BUILTINS[] = {
    {"exec", reinterpret_cast<const void*>(&tavun_fn_exec), 1, 3, Form::Values,
     "string $command, &$output = null, &$result_code = null", 0x6, Result::First, 0x1},
    {"system", reinterpret_cast<const void*>(&tavun_fn_system), 1, 2, Form::Values,
     "string $command, &$result_code = null", 0x2, Result::First, 0x1},
    {"passthru", reinterpret_cast<const void*>(&tavun_fn_passthru), 1, 2, Form::Values,
     "string $command, &$result_code = null", 0x2, Result::First, 0x1},
    {"shell_exec", reinterpret_cast<const void*>(&tavun_fn_shell_exec), 1, 1, Form::Values, "string $command", 0,
     Result::Value, 0x1},
    {"getenv", reinterpret_cast<const void*>(&tavun_fn_getenv), 0, 2, Form::Values,
     "?string $name = null, bool $local_only = false", 0, Result::Value, 0x1},
    {"putenv", reinterpret_cast<const void*>(&tavun_fn_putenv), 1, 1, Form::Values, "string $assignment", 0,
     Result::Value, 0x1},
    {"php_uname", reinterpret_cast<const void*>(&tavun_fn_php_uname), 0, 1, Form::Values, "string $mode = \"a\"", 0,
     Result::Value, 0x1},
    {"php_sapi_name", reinterpret_cast<const void*>(&tavun_fn_php_sapi_name), 0, 0, Form::Values, ""},
    {"get_current_user", reinterpret_cast<const void*>(&tavun_fn_get_current_user), 0, 0, Form::Values, ""},
    {"getmypid", reinterpret_cast<const void*>(&tavun_fn_getmypid), 0, 0, Form::Values, ""},
    {"getmyuid", reinterpret_cast<const void*>(&tavun_fn_getmyuid), 0, 0, Form::Values, ""},
    {"getmygid", reinterpret_cast<const void*>(&tavun_fn_getmygid), 0, 0, Form::Values, ""},
    {"getmyinode", reinterpret_cast<const void*>(&tavun_fn_getmyinode), 0, 0, Form::Values, ""},
    // Not PHP functions: every parameter is read by the module's own rules.
    {"process_run", reinterpret_cast<const void*>(&tavun_fn_process_run), 1, 3, Form::Values,
     "mixed $command, mixed $args = null, mixed $options = null", 0, Result::Value, module::ALL_OWN_RULES},
    {"process_spawn", reinterpret_cast<const void*>(&tavun_fn_process_spawn), 1, 3, Form::Values,
     "mixed $command, mixed $args = null, mixed $options = null", 0, Result::Value, module::ALL_OWN_RULES},
    {"process_info", reinterpret_cast<const void*>(&tavun_fn_process_info), 0, 1, Form::Values,
     "mixed $pid = null", 0, Result::Value, module::ALL_OWN_RULES},
    {"process_signal", reinterpret_cast<const void*>(&tavun_fn_process_signal), 0, 2, Form::Values,
     "mixed $pid = null, mixed $signal = null", 0, Result::Value, module::ALL_OWN_RULES},
    {"getrusage", reinterpret_cast<const void*>(&tavun_fn_getrusage), 0, 1, Form::Values, "int $mode = 0", 0,
     Result::Value, 0x1},
};

}  // namespace

}  // namespace tavun::process_control

namespace tavun::module {
extern const Module PROCESS_CONTROL_MODULE;
const Module PROCESS_CONTROL_MODULE = {
    .name = "process_control",
    .builtins = tavun::process_control::BUILTINS,
};
}  // namespace tavun::module
