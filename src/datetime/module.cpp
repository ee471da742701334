// The date and time module's record: its built-ins by name.
#include "module/module.h"

namespace {

const tavun::module::Builtin BUILTINS[] = {
#include "module/rows_builtins.h"
#include "tavun/fn/datetime.def"
#include "tavun/rows_end.h"
};

}  // namespace

namespace tavun::module {
extern const Module DATETIME_MODULE;
const Module DATETIME_MODULE = {
    .name = "datetime",
    .builtins = BUILTINS,
};
}  // namespace tavun::module
