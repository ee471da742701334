// The class table's record: the runtime constants of a heap are roots of
// every collection of that heap; the introspection built-ins are the rows of
// its table (include/tavun/fn/objects.def).
#include "module/module.h"
#include "module/order.h"
#include "objects/class_table.h"

namespace tavun::objects {

namespace {
const module::HeapRootSource HEAP_ROOTS[] = {
    {module::order::HEAP_ROOTS_CONSTANTS, "runtime constants", constant_roots},
};
}  // namespace
}  // namespace tavun::objects

#include "module/module.h"

namespace tavun::module {

namespace {

const Builtin BUILTINS[] = {
#include "module/rows_builtins.h"
#include "tavun/fn/objects.def"
#include "tavun/rows_end.h"
};

}  // namespace

extern const Module OBJECTS_MODULE;
const Module OBJECTS_MODULE{
    .name = "objects",
    .builtins = BUILTINS,
    .heap_root_sources = tavun::objects::HEAP_ROOTS,
    .constants_release = tavun::objects::drop_constants,
};

}  // namespace tavun::module
