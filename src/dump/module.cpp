// The dump module's record: print_r and var_export, callable by name, the
// rows of its table (include/tavun/fn/dump.def).
#include "module/module.h"

namespace tavun::module {

namespace {

const Builtin BUILTINS[] = {
#include "module/rows_builtins.h"
#include "tavun/fn/dump.def"
#include "tavun/rows_end.h"
};

}  // namespace

extern const Module DUMP_MODULE;
const Module DUMP_MODULE{"dump", BUILTINS};

}  // namespace tavun::module
