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
}  // namespace tavun::output

#include "module/module.h"

namespace tavun::module {

namespace {

constexpr Form V = Form::Values;

// clang-format off
const Builtin BUILTINS[] = {
    {"flush", fn(&tavun_fn_flush), 0, 0, V, "", 0x0},
    {"ob_start", fn(&tavun_fn_ob_start), 0, 3, V, "mixed $callback, int $chunk_size, int $flags", 0x0},
    {"ob_get_contents", fn(&tavun_fn_ob_get_contents), 0, 0, V, "", 0x0},
    {"ob_get_level", fn(&tavun_fn_ob_get_level), 0, 0, V, "", 0x0},
    {"ob_clean", fn(&tavun_fn_ob_clean), 0, 0, V, "", 0x0},
    {"ob_flush", fn(&tavun_fn_ob_flush), 0, 0, V, "", 0x0},
    {"ob_end_clean", fn(&tavun_fn_ob_end_clean), 0, 0, V, "", 0x0},
    {"ob_end_flush", fn(&tavun_fn_ob_end_flush), 0, 0, V, "", 0x0},
    {"ob_get_clean", fn(&tavun_fn_ob_get_clean), 0, 0, V, "", 0x0},
    {"ob_implicit_flush", fn(&tavun_fn_ob_implicit_flush), 0, 1, V, "bool $enable", 0x0},
    {"ob_list_handlers", fn(&tavun_fn_ob_list_handlers), 0, 0, V, "", 0x0},
};
// clang-format on

}  // namespace

extern const Module OUTPUT_MODULE;
const Module OUTPUT_MODULE{
    .name = "output",
    .builtins = BUILTINS,
    .root_sources = tavun::output::ROOTS,
    .thread_carry = tavun::output::CARRY,
};

}  // namespace tavun::module
