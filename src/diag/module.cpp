// The diagnostics module's record: its per-thread state (error handlers,
// the error-reporting mask, the @ depth, the last error) travels with a
// fiber's control, and the thread's error handlers are roots.
#include "diag/diag.h"
#include "gc/roots.h"
#include "module/module.h"
#include "module/order.h"

namespace tavun::diag {

namespace {
const module::ThreadCarry CARRY[] = {
    {.order = module::order::CARRY_DIAGNOSTICS, .name = "diagnostics", .take = take_thread_state, .put = put_thread_state},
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

constexpr Form V = Form::Values;

// clang-format off
const Builtin BUILTINS[] = {
    {"trigger_error", fn(&tavun_fn_trigger_error), 1, 2, V, "string $message, int $error_level", 0x0},
    {"user_error", fn(&tavun_fn_trigger_error), 1, 2, V, "string $message, int $error_level", 0x0},
    {"set_error_handler", fn(&tavun_fn_set_error_handler), 1, 2, V, "?callable $callback, int $error_levels", 0x0},
    {"restore_error_handler", fn(&tavun_fn_restore_error_handler), 0, 0, V, "", 0x0},
    {"error_reporting", fn(&tavun_fn_error_reporting), 0, 1, V, "?int $error_level", 0x0},
    {"error_get_last", fn(&tavun_fn_error_get_last), 0, 0, V, "", 0x0},
    {"error_clear_last", fn(&tavun_fn_error_clear_last), 0, 0, V, "", 0x0},
};
// clang-format on

}  // namespace

extern const Module DIAG_MODULE;
const Module DIAG_MODULE{
    .name = "diag",
    .builtins = BUILTINS,
    .root_sources = tavun::diag::ROOTS,
    .thread_carry = tavun::diag::CARRY,
};

}  // namespace tavun::module
