// gc/schedule: the collection schedule of a heap and the safepoint step.
//
// Each heap has a Scheduler: the bytes allocated since the last measurement
// (a saturating atomic), the budget at which a thread measures at once, the
// poll interval of safepoints between measurements, three counters, and the
// enabled, leading and pressure flags. Each thread keeps a countdown record
// {scheduler id, countdown, skip}: most safepoints only decrement it. A
// thread whose countdown runs out, or that finds the budget spent (or the
// pressure flag set), becomes the leader, parks itself and stops the world,
// measures the heap and collects when the live size reached the threshold.
//
// Allocation charges the schedule through the thread's allocation context,
// which adds to the shared counter in batches of SCHEDULE_FLUSH_BYTES (and at
// every safepoint of the thread, before the budget is read), so the shared
// counter is not a contended cache line on every allocation.
#pragma once

#include <atomic>
#include <cstdint>

#include "gc/poll.h"

namespace tavun::gc::scheduler::implementation {

// 4 MiB before the first measurement, 4096 to 65536 safepoints between them: cheap polls, prompt collections.
inline constexpr uint64_t INITIAL_BUDGET = 4194304;
inline constexpr uint32_t INITIAL_POLL_INTERVAL = 4096;
inline constexpr uint32_t MAX_POLL_INTERVAL = 65536;
// Safepoints a thread passes unchecked after its bid to lead was declined, so it does not retry at once.
inline constexpr uint32_t DECLINED_SKIP = 256;
inline constexpr uint64_t SCHEDULE_FLUSH_BYTES = 16384;

class Scheduler {
public:
    explicit Scheduler(uint64_t id) : id_(id) {}
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    uint64_t id() const { return id_; }

    // When enabled, adds `bytes` to the allocated bytes (saturating).
    void allocated(uint64_t bytes);
    uint64_t allocated_bytes() const { return allocated_.load(std::memory_order_relaxed); }
    void set_allocated_bytes(uint64_t v) { allocated_.store(v, std::memory_order_relaxed); }

    bool enabled() const { return enabled_.load(std::memory_order_acquire); }
    // Collector start-up: primes the allocated bytes and enables.
    void enable(uint64_t prime_bytes);

    uint64_t budget() const { return budget_.load(std::memory_order_relaxed); }
    void set_budget(uint64_t b) { budget_.store(b, std::memory_order_relaxed); }
    uint32_t poll_interval() const { return poll_.load(std::memory_order_relaxed); }
    void set_poll_interval(uint32_t p) { poll_.store(p, std::memory_order_relaxed); }
    bool pressure() const { return pressure_.load(std::memory_order_acquire); }
    // Setting the flag asks every thread for the full safepoint pass.
    void set_pressure(bool p) {
        pressure_.store(p, std::memory_order_release);
        if (p) poll::request_all();
    }

    // Saturating counters, in the order tavun_gc_counters reports them.
    uint64_t collections() const { return collections_.load(std::memory_order_relaxed); }
    uint64_t stops() const { return stops_.load(std::memory_order_relaxed); }
    uint64_t declined() const { return declined_.load(std::memory_order_relaxed); }
    void count_collection() { bump(collections_); }
    void count_stop() { bump(stops_); }
    void count_declined() { bump(declined_); }

    // The leading flag, false -> true; false when another thread leads.
    bool try_lead() {
        bool expected = false;
        return leading_.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
    }
    void end_lead() { leading_.store(false, std::memory_order_release); }
    bool leading() const { return leading_.load(std::memory_order_acquire); }

    // The reset by every collection: budget := threshold - live (at least 1),
    // allocated := 0, poll interval := 4096, pressure := false. Only when
    // enabled.
    void reset_after_collection(uint64_t threshold, uint64_t live);

private:
    static void bump(std::atomic<uint64_t>& c) {
        uint64_t v = c.load(std::memory_order_relaxed);
        while (v != UINT64_MAX && !c.compare_exchange_weak(v, v + 1, std::memory_order_relaxed)) {
        }
    }

    const uint64_t id_;
    std::atomic<uint64_t> allocated_{0};
    std::atomic<uint64_t> budget_{INITIAL_BUDGET};
    std::atomic<uint32_t> poll_{INITIAL_POLL_INTERVAL};
    std::atomic<uint64_t> collections_{0};
    std::atomic<uint64_t> stops_{0};
    std::atomic<uint64_t> declined_{0};
    std::atomic<bool> enabled_{false};
    std::atomic<bool> leading_{false};
    std::atomic<bool> pressure_{false};
};

// The guard of leadership: releasing it clears the leading flag.
class Leader {
public:
    explicit Leader(Scheduler& s) : s_(&s) {}
    Leader(const Leader&) = delete;
    Leader& operator=(const Leader&) = delete;
    ~Leader() { s_->end_lead(); }

private:
    Scheduler* s_;
};

// The next scheduler id from the process-wide counter; protocol failure
// "scheduler IDs exhausted" at the maximum.
uint64_t next_scheduler_id();

// The calling thread's countdown record.
struct Countdown {
    uint64_t scheduler_id = 0;
    uint32_t countdown = 0;
    uint32_t skip = 0;
};
Countdown& thread_countdown();

}  // namespace tavun::gc::scheduler::implementation

namespace tavun::gc::scheduler {
using implementation::Scheduler;
}  // namespace tavun::gc::scheduler

namespace tavun::gc::allocation {

// The schedule step of a safepoint: measure (and maybe collect) when the
// thread's countdown ran out or the budget is spent. See schedule.cpp.
void collect_if_due();

// The schedule's part of a safepoint's full pass (gc/poll.h), after
// `passed` - 1 safepoints went by on the fast path since the last one: the
// countdown record moves on by those (as collect_if_due would have moved it,
// nothing being due meanwhile: a spent budget, the pressure flag and stress
// ask for the full pass at once), then collect_if_due runs for this one.
// Returns the safepoints until the next step is due (at least 1): the
// skipped ones and the countdown of the record.
uint64_t collect_after(uint64_t passed);

// Called (on the declining thread, with no lock held) when a collection was
// due but the world could not be stopped, as when a host loop holds its
// native borrow: a desktop loop asleep between ticks is woken this way, so
// that its tick's safepoint runs the collection. Null: nothing is called.
void set_declined_collection_hook(void (*hook)());

// Test switch: every safepoint measures and collects, as if the pressure
// flag were always set. Collections happen only at safepoints, where the
// thread's roots are published; allocation itself never collects, since a
// native caller may hold unpublished references between two allocations.
void set_collect_at_every_safepoint(bool on);
bool collect_at_every_safepoint();

}  // namespace tavun::gc::allocation
