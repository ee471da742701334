#include "gc/safepoint.h"

#include <atomic>

#include "diag/diag.h"
#include "errors/errors.h"
#include "gc/binding.h"
#include "gc/fibers/fibers.h"
#include "gc/pin_frame.h"
#include "gc/protocol.h"
#include "gc/roots.h"
#include "gc/schedule.h"
#include "gc/shared_heap.h"
#include "gc/world.h"
#include "support/fatal.h"

namespace tavun::gc::safepoint {

namespace {
std::atomic<UiDrainFn> g_ui_drain{nullptr};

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

UiDrainFn ui_drain_hook() { return g_ui_drain.load(std::memory_order_acquire); }
void set_ui_drain(UiDrainFn fn) { g_ui_drain.store(fn, std::memory_order_release); }

void park_if_stop_pending() {
    world::Mutator* m = current_mutator();
    if (!m || !m->world().stop_requested()) return;
    {
        auto locked = m->world().lock();
        auto& st = locked.state();
        auto it = st.mutators.find(m->id());
        if (it == st.mutators.end()) fatal("unregistered GC mutator");
        if (!st.active_request || it->second.native_depth != 0) return;
        if (it->second.parked) fatal("safe point while GC mutator is parked");
    }
    // Park and unpark at once: the unpark waits until the stop has ended. A
    // refusal to park is ignored; the thread goes on.
    world::ParkResult parked = m->park(publish_current_thread_roots());
    parked.parked.reset();
}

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
