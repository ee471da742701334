// The diagnostics module's record: its per-thread state (error handlers,
// the error-reporting mask, the @ depth, the last error) travels with a
// fiber's control, and the thread's error handlers are roots.
#include "diag/diag.h"
#include "gc/roots.h"
#include "module/module.h"
#include "support/carried_state.h"
#include "module/order.h"

namespace tavun::diag {

namespace {
const module::ThreadCarry CARRY[] = {
    {.order = module::order::CARRY_DIAGNOSTICS, .name = "diagnostics", .exchange = exchange_thread_state, .discard = discard_thread_state, .slot = support::CARRIED_SLOT_DIAGNOSTICS},
};
void publish_error_handlers(gc::PublishedRoots& out) { visit_handler_roots(gc::PublishedRoots::pin_slot, &out); }
const module::RootSource ROOTS[] = {
    {module::order::ROOTS_ERROR_HANDLERS, "error handlers", publish_error_handlers},
};
}  // namespace
}  // namespace tavun::diag

#include "module/module.h"

namespace tavun::module {

namespace {

const Builtin BUILTINS[] = {
#include "module/rows_builtins.h"
#include "tavun/fn/diag.def"
#include "tavun/rows_end.h"
};

}  // namespace

extern const Module DIAG_MODULE;
const Module DIAG_MODULE{
    .name = "diag",
    .builtins = BUILTINS,
    .root_sources = tavun::diag::ROOTS,
    .thread_carry = tavun::diag::CARRY,
};

}  // namespace tavun::module
