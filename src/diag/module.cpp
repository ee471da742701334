// The diagnostics module's record: its per-thread state (error handlers,
// the error-reporting mask, the @ depth, the last error) travels with a
// fiber's control.
#include "diag/diag.h"
#include "module/module.h"
#include "module/order.h"

namespace tavun::diag {

namespace {
const module::ThreadCarry CARRY[] = {
    {.order = module::order::CARRY_DIAGNOSTICS, .name = "diagnostics", .take = take_thread_state, .put = put_thread_state},
};
}  // namespace

extern const module::Module MODULE{
    .name = "diag",
    .thread_carry = CARRY,
};

}  // namespace tavun::diag
