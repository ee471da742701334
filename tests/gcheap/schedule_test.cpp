// The collection schedule at safepoints: countdown, budget, back-offs,
// pressure, leadership, borrows.
#include <gtest/gtest.h>

#include <vector>

#include "gc/alloc.h"
#include "gc/schedule.h"
#include "heap_fixture.h"

using namespace tavun;
using heapfix::Bound;
using heapfix::Rooted;
namespace sched = gc::scheduler::implementation;

namespace {
// Safepoints until the schedule's stop count grows; returns how many.
uint64_t safepoints_until_stop(gc::scheduler::Scheduler& s, uint64_t limit = 200000) {
    uint64_t stops = s.stops();
    for (uint64_t i = 1; i <= limit; i++) {
        gc::allocation::collect_if_due();
        if (s.stops() != stops) return i;
    }
    return 0;
}
}  // namespace

TEST(Schedule, AQuietHeapIsMeasuredOncePerDoublingPollInterval) {
    Bound b(true);
    auto& s = b.heap->schedule();
    std::vector<uint64_t> gaps;
    for (int i = 0; i < 7; i++) gaps.push_back(safepoints_until_stop(s));
    EXPECT_EQ(gaps, (std::vector<uint64_t>{4096, 8192, 16384, 32768, 65536, 65536, 65536}));
    EXPECT_EQ(s.collections(), 0u);
    EXPECT_EQ(s.declined(), 0u);
    EXPECT_EQ(s.budget(), 4194304u);  // nothing live: budget = threshold - 0
}

TEST(Schedule, SpendingTheBudgetMeasuresAtTheNextSafepoint) {
    Bound b(true);
    auto& s = b.heap->schedule();
    Rooted roots(1);
    roots[0] = Pval{reinterpret_cast<uint64_t>(gc::alloc_bytes(8, 1000000)), TAVUN_T_STRING};
    uint64_t live = b.heap->core().live_bytes();
    // Other charges (start-up priming, native objects) spend the budget.
    s.set_allocated_bytes(4194304 - 1);
    EXPECT_EQ(safepoints_until_stop(s, 1), 0u) << "budget not yet spent";
    gc::alloc_bytes(8, 1);
    EXPECT_EQ(safepoints_until_stop(s, 1), 1u);
    // Below the threshold: measured, not collected; budget = threshold - live.
    EXPECT_EQ(s.collections(), 0u);
    EXPECT_EQ(s.budget(), 4194304u - live - 1);
    EXPECT_EQ(s.allocated_bytes(), 0u);
    // Spend the budget again and cross the threshold: this time it collects.
    while (b.heap->core().live_bytes() < 4194304) gc::alloc_bytes(8, 4000);
    EXPECT_EQ(safepoints_until_stop(s, 1), 1u);
    EXPECT_EQ(s.collections(), 1u);
    EXPECT_EQ(b.heap->core().live_bytes(), live);  // only the rooted block is left
    EXPECT_EQ(s.budget(), 4194304u - live);
    EXPECT_EQ(s.poll_interval(), 4096u);
}

TEST(Schedule, PressureCollectsAtTheNextSafepointBelowTheThreshold) {
    Bound b(true);
    auto& s = b.heap->schedule();
    gc::alloc_bytes(8, 100);
    s.set_pressure(true);
    gc::allocation::collect_if_due();
    EXPECT_EQ(s.stops(), 1u);
    EXPECT_EQ(s.collections(), 1u);
    EXPECT_FALSE(s.pressure());
    EXPECT_EQ(b.heap->core().live_bytes(), 0u);
}

TEST(Schedule, LosingTheLeadershipSkips256Safepoints) {
    Bound b(true);
    auto& s = b.heap->schedule();
    ASSERT_TRUE(s.try_lead());  // another thread leads
    s.set_pressure(true);
    gc::allocation::collect_if_due();
    EXPECT_EQ(s.declined(), 1u);
    EXPECT_EQ(sched::thread_countdown().skip, 256u);
    for (int i = 0; i < 256; i++) gc::allocation::collect_if_due();
    EXPECT_EQ(s.declined(), 1u);
    EXPECT_EQ(sched::thread_countdown().skip, 0u);
    gc::allocation::collect_if_due();
    EXPECT_EQ(s.declined(), 2u);
    s.end_lead();
    for (int i = 0; i < 256; i++) gc::allocation::collect_if_due();
    gc::allocation::collect_if_due();
    EXPECT_EQ(s.stops(), 1u);
    EXPECT_EQ(s.collections(), 1u);
}

TEST(Schedule, AStopRefusedByABorrowIsDeclined) {
    Bound b(true);
    auto& s = b.heap->schedule();
    // A second mutator of the world holds a native borrow: the request is
    // refused.
    std::optional<gc::world::Mutator> other(b.world->register_mutator());
    {
        auto borrow = other->native_borrow();
        s.set_pressure(true);
        gc::allocation::collect_if_due();
        EXPECT_EQ(s.declined(), 1u);
        EXPECT_EQ(s.stops(), 0u);
        EXPECT_FALSE(gc::current_mutator()->is_parked());
        EXPECT_FALSE(s.leading());
    }
}

// The declined hook is told of each refused stop (the desktop loop wakes so
// that its tick runs the collection); a lost leadership is not a refusal.
int g_declined_calls = 0;
void count_declined() { g_declined_calls++; }

TEST(Schedule, ARefusedStopCallsTheDeclinedHook) {
    Bound b(true);
    auto& s = b.heap->schedule();
    g_declined_calls = 0;
    gc::allocation::set_declined_collection_hook(&count_declined);
    std::optional<gc::world::Mutator> other(b.world->register_mutator());
    {
        auto borrow = other->native_borrow();
        s.set_pressure(true);
        gc::allocation::collect_if_due();
        EXPECT_EQ(g_declined_calls, 1);
    }
    ASSERT_TRUE(s.try_lead());  // another thread leads
    for (int i = 0; i < 300; i++) gc::allocation::collect_if_due();
    EXPECT_EQ(g_declined_calls, 1);
    s.end_lead();
    gc::allocation::set_declined_collection_hook(nullptr);
}

TEST(Schedule, ASafepointInsideANativeBorrowNeitherCountsNorParks) {
    Bound b(true);
    auto& s = b.heap->schedule();
    gc::allocation::collect_if_due();
    auto before = sched::thread_countdown();
    EXPECT_EQ(before.countdown, 4095u);
    {
        auto borrow = gc::current_mutator()->native_borrow();
        s.set_pressure(true);
        for (int i = 0; i < 10; i++) tavun_gc_safepoint();
        EXPECT_EQ(sched::thread_countdown().countdown, 4095u);
        EXPECT_EQ(s.stops(), 0u);
    }
    tavun_gc_safepoint();
    EXPECT_EQ(s.stops(), 1u);
}

TEST(Schedule, CollectionResetsTheScheduleAndItsCounters) {
    Bound b(true);
    auto& s = b.heap->schedule();
    s.set_poll_interval(65536);
    s.set_allocated_bytes(123);
    s.set_pressure(true);
    b.collect();
    EXPECT_EQ(s.budget(), 4194304u);
    EXPECT_EQ(s.allocated_bytes(), 0u);
    EXPECT_EQ(s.poll_interval(), 4096u);
    EXPECT_FALSE(s.pressure());
}

// The same schedule through the exported safepoint, whose fast path only
// counts the thread's poll word down: a quiet heap is measured on the same
// safepoints as when every safepoint ran the step, and a budget spent by an
// allocation, the pressure flag and the end of a native borrow that held a
// due step back are each seen at the very next safepoint.
TEST(Schedule, TheSafepointFastPathKeepsTheSchedule) {
    Bound b(true);
    auto& s = b.heap->schedule();
    auto safepoints_until = [&](uint64_t limit) -> uint64_t {
        uint64_t stops = s.stops();
        for (uint64_t i = 1; i <= limit; i++) {
            tavun_gc_safepoint();
            if (s.stops() != stops) return i;
        }
        return 0;
    };
    std::vector<uint64_t> gaps;
    for (int i = 0; i < 6; i++) gaps.push_back(safepoints_until(200000));
    EXPECT_EQ(gaps, (std::vector<uint64_t>{4096, 8192, 16384, 32768, 65536, 65536}));

    // A few safepoints into the interval, a block that spends the budget.
    EXPECT_EQ(safepoints_until(100), 0u);
    gc::alloc_bytes(8, 1000);  // well inside the budget
    EXPECT_EQ(safepoints_until(100), 0u);
    gc::alloc_bytes(8, s.budget() + 1);
    EXPECT_EQ(safepoints_until(1), 1u);
    EXPECT_EQ(s.collections(), 1u);  // nothing rooted: live crossed the threshold

    EXPECT_EQ(safepoints_until(10), 0u);
    s.set_pressure(true);
    EXPECT_EQ(safepoints_until(1), 1u);
    EXPECT_EQ(s.collections(), 2u);

    EXPECT_EQ(safepoints_until(10), 0u);
    {
        auto borrow = gc::current_mutator()->native_borrow();
        s.set_pressure(true);
        EXPECT_EQ(safepoints_until(10), 0u);
    }
    EXPECT_EQ(safepoints_until(1), 1u);
}
