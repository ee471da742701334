// The process_control module record: the shell command, environment and
// host built-ins by name, the rows of include/tavun/fn/process_control.def.
#include "module/module.h"
#include "tavun.h"

namespace tavun::process_control {

namespace {

const module::Builtin BUILTINS[] = {
#include "module/rows_builtins.h"
#include "tavun/fn/process_control.def"
#include "tavun/rows_end.h"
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
