// The regex module's record: the preg_* built-ins by PHP name.
#include "module/module.h"
#include "tavun.h"

namespace tavun::module {

namespace {

const Builtin BUILTINS[] = {
#include "module/rows_builtins.h"
#include "tavun/fn/pcre.def"
#include "tavun/rows_end.h"
};

}  // namespace

extern const Module PCRE_MODULE;
const Module PCRE_MODULE = {"pcre", BUILTINS};

}  // namespace tavun::module
