// The output module's record: the handlers of the thread's output buffers
// are roots of the thread; the levels and the response sink travel with a
// fiber's control. Its built-ins are the rows of include/tavun/fn/output.def.
#include "gc/roots.h"
#include "module/module.h"
#include "support/carried_state.h"
#include "module/order.h"
#include "output/output.h"

namespace tavun::output {

namespace {
const module::RootSource ROOTS[] = {
    {module::order::ROOTS_OUTPUT_BUFFERS, "output buffers", publish_handlers},
};
const module::ThreadCarry CARRY[] = {
    {.order = module::order::CARRY_OUTPUT, .name = "output", .exchange = exchange_thread_state, .discard = discard_thread_state, .slot = support::CARRIED_SLOT_OUTPUT},
};
}  // namespace
}  // namespace tavun::output

#include "module/module.h"

namespace tavun::module {

namespace {

const Builtin BUILTINS[] = {
#include "module/rows_builtins.h"
#include "tavun/fn/output.def"
#include "tavun/rows_end.h"
};

}  // namespace

extern const Module OUTPUT_MODULE;
const Module OUTPUT_MODULE{
    .name = "output",
    .builtins = BUILTINS,
    .root_sources = tavun::output::ROOTS,
    .thread_carry = tavun::output::CARRY,
};

}  // namespace tavun::module
