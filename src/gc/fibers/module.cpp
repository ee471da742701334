// The managed fibers' record: their domains' part of the parent's collector
// shutdown and of a heap's release, and the script thread's own values that
// its fibers share (support/script_local.h).
#include "gc/fibers/fibers.h"
#include "module/module.h"
#include "module/order.h"
#include "support/carried_state.h"
#include "support/script_local.h"

namespace tavun::gc::fibers {
namespace {
bool close_all() { return shutdown_domains().returned(); }
const module::FiberDomains DOMAINS{.close_all = close_all, .remove = remove_domain};
const module::ThreadCarry CARRY[] = {
    {.order = module::order::CARRY_SCRIPT_LOCALS,
     .name = "script thread values",
     .exchange = support::exchange_script_locals,
     .discard = support::discard_script_locals,
     .slot = support::CARRIED_SLOT_SCRIPT_LOCALS},
};
}  // namespace
}  // namespace tavun::gc::fibers

namespace tavun::module {

extern const Module FIBERS_MODULE;
const Module FIBERS_MODULE{
    .name = "fibers",
    .thread_carry = tavun::gc::fibers::CARRY,
    .fiber_domains = &tavun::gc::fibers::DOMAINS,
};

}  // namespace tavun::module
