// The stdlib_more record: the shutdown functions and the exception handler
// hold script values per thread (roots); ini_get and ini_set by name, and the
// end-of-request hook that empties the thread's ini overrides.
#include "gc/roots.h"
#include "module/module.h"
#include "module/order.h"
#include "stdlib_more/ini.h"
#include "stdlib_more/shutdown.h"

namespace tavun::stdlib_more {

namespace {

const module::RootSource ROOTS[] = {
    {module::order::ROOTS_EXCEPTION_HANDLER, "exception handler", publish_exception_handler},
    {module::order::ROOTS_SHUTDOWN_FUNCTIONS, "shutdown functions", publish_shutdown_functions},
};

void reset_ini_overrides() { ini_reset(); }

const module::Builtin BUILTINS[] = {
    {"ini_get", reinterpret_cast<const void*>(&tavun_fn_ini_get), 1, 1, module::Form::Values, "string $option"},
    {"ini_set", reinterpret_cast<const void*>(&tavun_fn_ini_set), 2, 2, module::Form::Values,
     "string $option, string|int|float|bool|null $value"},
};

const module::RequestHook REQUEST_HOOKS[] = {
    {module::order::REQUEST_INI, "ini overrides", &reset_ini_overrides},
};

}  // namespace

}  // namespace tavun::stdlib_more

namespace tavun::module {

extern const Module STDLIB_MORE_MODULE;
const Module STDLIB_MORE_MODULE{
    .name = "stdlib_more",
    .builtins = tavun::stdlib_more::BUILTINS,
    .root_sources = tavun::stdlib_more::ROOTS,
    .request_hooks = tavun::stdlib_more::REQUEST_HOOKS,
};

}  // namespace tavun::module
