#include "gc/schedule.h"

#include <string>

#include <algorithm>

#include "gc/binding.h"
#include "gc/poll.h"
#include "gc/protocol.h"
#include "gc/shared_heap.h"
#include "gc/world.h"
#include "support/saturating.h"

namespace tavun::gc::scheduler::implementation {

namespace {
std::atomic<uint64_t> g_next_scheduler_id{0};
thread_local Countdown t_countdown;
}  // namespace

uint64_t next_scheduler_id() {
    uint64_t v = g_next_scheduler_id.load(std::memory_order_relaxed);
    do {
        if (v == UINT64_MAX) protocol_failure("scheduler IDs exhausted");
    } while (!g_next_scheduler_id.compare_exchange_weak(v, v + 1, std::memory_order_relaxed));
    return v + 1;
}

Countdown& thread_countdown() { return t_countdown; }

void Scheduler::allocated(uint64_t bytes) {
    if (!enabled()) return;
    uint64_t v = allocated_.load(std::memory_order_relaxed);
    while (v != UINT64_MAX && !allocated_.compare_exchange_weak(v, sat_add(v, bytes), std::memory_order_relaxed)) {
    }
}

void Scheduler::enable(uint64_t prime_bytes) {
    allocated_.store(prime_bytes, std::memory_order_relaxed);
    enabled_.store(true, std::memory_order_release);
    poll::request_all();
}

void Scheduler::reset_after_collection(uint64_t threshold, uint64_t live) {
    if (!enabled()) return;
    uint64_t budget = threshold > live ? threshold - live : 0;
    set_budget(budget < 1 ? 1 : budget);
    set_allocated_bytes(0);
    set_poll_interval(INITIAL_POLL_INTERVAL);
    set_pressure(false);
}

}  // namespace tavun::gc::scheduler::implementation

namespace tavun::gc::allocation {

using scheduler::implementation::Countdown;
using scheduler::implementation::DECLINED_SKIP;
using scheduler::implementation::INITIAL_POLL_INTERVAL;
using scheduler::implementation::MAX_POLL_INTERVAL;

namespace {
std::atomic<bool> g_stress{false};
std::atomic<void (*)()> g_declined_hook{nullptr};
}  // namespace

void set_declined_collection_hook(void (*hook)()) { g_declined_hook.store(hook, std::memory_order_release); }

void set_collect_at_every_safepoint(bool on) {
    g_stress.store(on, std::memory_order_relaxed);
    if (on) poll::request_all();
}
bool collect_at_every_safepoint() { return g_stress.load(std::memory_order_relaxed); }

namespace {
void attempt_collection(shared::SharedHeap* heap, world::Mutator* m, Countdown& rec, bool budget_left);
}  // namespace

void collect_if_due() {
    shared::SharedHeap* heap = active_heap_fast();
    if (!heap) return;
    scheduler::Scheduler& sched = heap->schedule();
    if (!sched.enabled()) return;
    // The thread's own depth, read without the world lock.
    world::Mutator* m = current_mutator();
    if (m && m->native_depth_hint() > 0) return;

    Countdown& rec = scheduler::implementation::thread_countdown();
    const uint64_t id = sched.id();
    uint32_t countdown;
    if (rec.scheduler_id == id) {
        if (rec.skip > 0) {
            rec.skip--;
            return;
        }
        countdown = rec.countdown;
    } else {
        countdown = INITIAL_POLL_INTERVAL;
    }

    // The thread's own unflushed charges count before the budget is read.
    heap->flush_schedule_charges();
    // Stress mode of the heap collects at every safepoint as the test switch does.
    const bool every_safepoint = collect_at_every_safepoint() || heap->core().stress();
    bool pressure = sched.pressure() || every_safepoint;
    const bool budget_left = !pressure && sched.allocated_bytes() < sched.budget();
    if (budget_left) {
        rec = Countdown{id, countdown > 0 ? countdown - 1 : 0, 0};
        if (countdown > 1) return;
    } else {
        rec = Countdown{id, countdown, 0};
    }
    attempt_collection(heap, m, rec, budget_left);
}

uint64_t collect_after(uint64_t passed) {
    shared::SharedHeap* heap = active_heap_fast();
    if (!heap || !heap->schedule().enabled()) return INITIAL_POLL_INTERVAL;
    world::Mutator* m = current_mutator();
    Countdown& rec = scheduler::implementation::thread_countdown();
    // Inside a native borrow the step does nothing and counts nothing; the
    // borrow's end asks for the full pass.
    if (m && m->native_depth_hint() > 0) return rec.scheduler_id == heap->schedule().id() ? rec.skip + std::max<uint32_t>(rec.countdown, 1) : INITIAL_POLL_INTERVAL;
    if (rec.scheduler_id == heap->schedule().id() && passed > 1) {
        uint64_t fast = passed - 1;
        uint64_t skipped = std::min<uint64_t>(fast, rec.skip);
        rec.skip -= static_cast<uint32_t>(skipped);
        fast -= skipped;
        rec.countdown = fast < rec.countdown ? rec.countdown - static_cast<uint32_t>(fast) : std::min<uint32_t>(rec.countdown, 1);
    }
    collect_if_due();
    if (collect_at_every_safepoint() || heap->core().stress()) return 1;
    return rec.skip + std::max<uint32_t>(rec.countdown, 1);
}

namespace {

// An attempt: lead, park, stop the world. Out of line, so that the
// safepoint's common way (nothing due) stays a short leaf.
// With budget left the attempt is the periodic check for growth the charges
// do not see (external bytes of native resources, native sources, queued
// finalizers): it first reads the heap's bounded total, which costs nothing
// per array, and walks the blocks only when that bound reaches the threshold.
[[gnu::noinline]] void attempt_collection(shared::SharedHeap* heap, world::Mutator* m, Countdown& rec,
                                          bool budget_left) {
    scheduler::Scheduler& sched = heap->schedule();
    const uint64_t id = sched.id();
    const bool every_safepoint = collect_at_every_safepoint() || heap->core().stress();
    if (!sched.try_lead()) {
        sched.count_declined();
        rec = Countdown{id, sched.poll_interval(), DECLINED_SKIP};
        return;
    }
    scheduler::implementation::Leader leader(sched);
    if (!m) protocol_failure("GC operation without mutator");
    uint32_t next_interval;
    {
        world::ParkResult parked = m->park(publish_current_thread_roots());
        if (!parked) protocol_failure(parked.error);
        std::optional<world::Request> request = heap->world().request();
        if (!request) {
            parked.parked.reset();
            sched.count_declined();
            rec = Countdown{id, sched.poll_interval(), DECLINED_SKIP};
            if (void (*hook)() = g_declined_hook.load(std::memory_order_acquire)) hook();
            return;
        }
        std::optional<world::StoppedWorld> stopped = request->wait_stop();
        if (!stopped) {
            request.reset();
            parked.parked.reset();
            sched.count_declined();
            rec = Countdown{id, sched.poll_interval(), DECLINED_SKIP};
            return;
        }
        sched.count_stop();
        auto live_of = [](const shared::SnapshotResult& r) {
            return r.words[1] > r.words[4] ? r.words[1] - r.words[4] : 0;
        };
        // The bound first (but in stress mode). With budget left, a bound
        // at the threshold is checked by the exact walk before it collects;
        // with the budget spent (the charges say due as well) or under
        // pressure it collects at once, and the walk is only for a bound
        // below the threshold, whose exact total restarts the budget.
        const bool bounded = !every_safepoint;
        const bool pressure = sched.pressure();
        shared::SnapshotResult snap = bounded ? heap->bounded_snapshot(*stopped) : heap->snapshot(*stopped);
        if (snap.error) protocol_failure(snap.error);
        uint64_t live = live_of(snap);
        uint64_t threshold = snap.words[10];
        bool exact = !bounded;
        if (bounded && !pressure && (budget_left ? live >= threshold : live < threshold)) {
            snap = heap->snapshot(*stopped);
            if (snap.error) protocol_failure(snap.error);
            live = live_of(snap);
            exact = true;
        }
        if (pressure || every_safepoint || live >= threshold) {
            shared::SnapshotResult done = heap->collect(*stopped, &snap.words, !exact);
            if (done.error) protocol_failure(done.error);
            sched.count_collection();
        } else {
            // An exact total restarts the budget from it; a bound (budget
            // left) leaves the budget and the charges, which count storage
            // the bound does not.
            if (exact) {
                sched.set_budget(threshold - live);
                sched.set_allocated_bytes(0);
                auto g = heap->lock();
                heap->drop_schedule_charges();
            }
            uint32_t interval = sched.poll_interval();
            sched.set_poll_interval(live < threshold / 4 ? std::min<uint32_t>(interval * 2, MAX_POLL_INTERVAL)
                                                         : INITIAL_POLL_INTERVAL);
        }
        next_interval = sched.poll_interval();
        // Release the stop, then the request (which runs queued finalizers),
        // then unpark.
        stopped.reset();
        request.reset();
        parked.parked.reset();
    }
    rec = Countdown{id, next_interval, 0};
}

}  // namespace

}  // namespace tavun::gc::allocation
