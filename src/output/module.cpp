// The output module's record: the handlers of the thread's output buffers
// are roots of the thread; the levels and the response sink travel with a
// fiber's control.
#include "gc/roots.h"
#include "module/module.h"
#include "module/order.h"
#include "output/output.h"

namespace tavun::output {

namespace {
const module::RootSource ROOTS[] = {
    {module::order::ROOTS_OUTPUT_BUFFERS, "output buffers", publish_handlers},
};
const module::ThreadCarry CARRY[] = {
    {.order = module::order::CARRY_OUTPUT, .name = "output", .take = take_thread_state, .put = put_thread_state},
};
}  // namespace

extern const module::Module MODULE{
    .name = "output",
    .root_sources = ROOTS,
    .thread_carry = CARRY,
};

}  // namespace tavun::output
