// The stdlib_more record: the ini built-ins by name, and the end-of-request
// hook that empties the thread's ini overrides.
#include "module/module.h"
#include "stdlib_more/ini.h"

namespace {

void reset_ini_overrides() { tavun::stdlib_more::ini_reset(); }

const tavun::module::Builtin BUILTINS[] = {
    {"ini_get", reinterpret_cast<const void*>(&tavun_fn_ini_get), 1, 1, tavun::module::Form::Values,
     "string $option"},
    {"ini_set", reinterpret_cast<const void*>(&tavun_fn_ini_set), 2, 2, tavun::module::Form::Values,
     "string $option, string|int|float|bool|null $value"},
};

const tavun::module::RequestHook REQUEST_HOOKS[] = {
    {500, "ini overrides", &reset_ini_overrides},
};

}  // namespace

extern const tavun::module::Module STDLIB_MORE_MODULE = {
    .name = "stdlib_more",
    .builtins = BUILTINS,
    .request_hooks = REQUEST_HOOKS,
};
