// The fiber part of a safepoint: the owner's cleanup pass over the thread's
// fiber domain, and the exported safepoint, whose cleanup failure becomes a
// warning and whose cleanup exception a PHP throw.
#include "diag/diag.h"
#include "errors/errors.h"
#include "gc/binding.h"
#include "gc/fibers/fibers.h"
#include "gc/pin_frame.h"
#include "gc/protocol.h"
#include "gc/safepoint.h"
#include "gc/schedule.h"
#include "gc/world.h"

namespace tavun::gc::safepoint {

namespace {
// The owner's cleanup pass over the thread's fiber domain.
Outcome domain_cleanup(bool force) {
    // Without a new request from a collection there is nothing to cancel:
    // the safepoint skips the pass (and the domain registry's lock).
    thread_local uint64_t t_seen_epoch = 0;
    const uint64_t epoch = fibers::cleanup_epoch();
    if (!force && epoch == t_seen_epoch) return {};
    t_seen_epoch = epoch;
    Outcome r = fibers::cleanup_pass(force);
    return r.returned() ? Outcome{} : r;
}
}  // namespace

Outcome fiber_cleanup() {
    if (!allocation::active_heap_fast()) return {};
    // The thread's own depth, read without the world lock.
    world::Mutator* m = current_mutator();
    if (m && m->native_depth_hint() > 0) return {};
    return domain_cleanup(false);
}

Outcome forced_fiber_cleanup() { return domain_cleanup(true); }

}  // namespace tavun::gc::safepoint

namespace tavun::gc::allocation {

support::Outcome fiber_cleanup_rooted(support::Outcome outcome, bool force) {
    if (!active_heap_core()) return outcome;
    support::Outcome r;
    {
        // The outcome's value stays rooted while the cleanup may collect.
        PinFrame pins{outcome.value};
        r = force ? safepoint::forced_fiber_cleanup() : safepoint::fiber_cleanup();
    }
    if (outcome.threw()) return outcome;
    if (r.failed()) protocol_failure(r.reason ? r.reason : "fiber cleanup failed");
    if (r.threw()) return r;
    return outcome;
}

}  // namespace tavun::gc::allocation

using namespace tavun;

extern "C" {

TAVUN_API void tavun_gc_safepoint(void) {
    gc::safepoint::park_if_stop_pending();
    gc::allocation::collect_if_due();
    if (auto drain = gc::safepoint::ui_drain_hook()) drain();
    // The outcome is plain data: nothing in this frame needs a destructor
    // when the exception below leaves it.
    gc::safepoint::Outcome r = gc::safepoint::fiber_cleanup();
    if (r.failed()) {
        diag::warning(r.reason ? r.reason : "fiber cleanup failed");
        return;
    }
    if (r.threw()) errors::raise(r.value);
}

TAVUN_API bool tavun_gc_fiber_poll_cancel(void) {
    gc::world::Mutator* m = gc::current_mutator();
    if (m && m->native_depth_hint() > 0) return false;
    return gc::fibers::poll_cancel();
}

}  // extern "C"
