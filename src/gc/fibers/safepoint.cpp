// The fiber part of a safepoint: the owner's cleanup pass over the thread's
// fiber domain, and the exported safepoint, whose cleanup failure becomes a
// warning and whose cleanup exception a PHP throw.
#include <algorithm>

#include "diag/diag.h"
#include "errors/errors.h"
#include "gc/binding.h"
#include "gc/fibers/fibers.h"
#include "gc/pin_frame.h"
#include "gc/poll.h"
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

namespace {

// The safepoints the last full pass armed the poll word with.
constinit thread_local int64_t t_armed __attribute__((tls_model("initial-exec"))) = 1;

// The full pass: parks for a pending stop, runs the collection schedule for
// the safepoints that went by, lets the UI layer drain, cleans up abandoned
// fibers, and arms the poll word for the next pass.
[[gnu::noinline]] void full_pass(int64_t word) {
    gc::poll::register_thread();
    // Safepoints since the last pass, this one included: all the armed ones
    // when the count ran out (the word read 1), fewer when the pass was asked
    // for sooner (the word keeps the count left below its sign bit).
    const int64_t left = word < 0 ? word & INT64_MAX : 1;
    const uint64_t passed = left <= t_armed ? static_cast<uint64_t>(t_armed - left + 1) : 1;
    // The word counts no further until it is armed below; a request
    // meanwhile sets its sign bit and is kept.
    gc::poll::t_word.store(INT64_MAX, std::memory_order_seq_cst);
    if (gc::world::Mutator* m = gc::current_mutator(); m && m->native_depth_hint() > 0) gc::poll::defer();
    gc::safepoint::park_if_stop_pending();
    uint64_t next = gc::allocation::collect_after(passed);
    // A thread with a UI context drains at every safepoint; any other
    // thread's drain would find nothing, so its count stays as scheduled.
    gc::safepoint::UiDrainFn drain = gc::safepoint::ui_drain_hook();
    if (drain && gc::safepoint::ui_drain_wanted_here()) next = 1;
    // Armed before anything that runs script code (its safepoints count
    // down from here, and a throw leaves the word armed).
    const int64_t armed = static_cast<int64_t>(std::min<uint64_t>(next, INT64_MAX / 2));
    int64_t now = gc::poll::t_word.load(std::memory_order_acquire);
    if (now >= 0) gc::poll::t_word.compare_exchange_strong(now, armed, std::memory_order_acq_rel);
    t_armed = armed;
    if (drain) drain();
    // The outcome is plain data: nothing in this frame needs a destructor
    // when the exception below leaves it.
    gc::safepoint::Outcome r = gc::safepoint::fiber_cleanup();
    if (r.failed()) {
        diag::warning(r.reason ? r.reason : "fiber cleanup failed");
        return;
    }
    if (r.threw()) errors::raise(r.value);
}

}  // namespace

extern "C" {

// The fast path is one test of the thread's poll word; everything else is
// the full pass behind it (gc/poll.h).
TAVUN_API void tavun_gc_safepoint(void) {
    const int64_t word = gc::poll::t_word.load(std::memory_order_relaxed);
    if (word > 1) [[likely]] {
        gc::poll::t_word.store(word - 1, std::memory_order_relaxed);
        return;
    }
    full_pass(word);
}

TAVUN_API bool tavun_gc_fiber_poll_cancel(void) {
    if (!gc::fibers::t_runs_fiber) [[likely]]
        return false;
    gc::world::Mutator* m = gc::current_mutator();
    if (m && m->native_depth_hint() > 0) return false;
    return gc::fibers::poll_cancel();
}

}  // extern "C"
