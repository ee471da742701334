// The class table's record: the runtime constants of a heap are roots of
// every collection of that heap.
#include "module/module.h"
#include "module/order.h"
#include "objects/class_table.h"

namespace tavun::objects {

namespace {
const module::HeapRootSource HEAP_ROOTS[] = {
    {module::order::HEAP_ROOTS_CONSTANTS, "runtime constants", constant_roots},
};
}  // namespace

extern const module::Module MODULE{
    .name = "objects",
    .heap_root_sources = HEAP_ROOTS,
};

}  // namespace tavun::objects
