// The ini record: ini_get and ini_set by name, and the end-of-request hook
// that empties the thread's ini overrides.
#include "ini/ini.h"
#include "module/module.h"
#include "module/order.h"
#include "tavun.h"

namespace tavun::ini {

namespace {

void reset_ini_overrides() { ini_reset(); }

const module::Builtin BUILTINS[] = {
#include "module/rows_builtins.h"
#include "tavun/fn/ini.def"
#include "tavun/rows_end.h"
};

const module::RequestHook REQUEST_HOOKS[] = {
    {module::order::REQUEST_INI, "ini overrides", &reset_ini_overrides},
};

}  // namespace

}  // namespace tavun::ini

namespace tavun::module {

extern const Module INI_MODULE;
const Module INI_MODULE{
    .name = "ini",
    .builtins = tavun::ini::BUILTINS,
    .request_hooks = tavun::ini::REQUEST_HOOKS,
};

}  // namespace tavun::module
