// The collection schedule at safepoints: countdown, budget, back-offs,
// pressure, leadership, borrows.
#include <gtest/gtest.h>

#include <vector>

#include "gc/alloc.h"
#include "gc/schedule.h"
#include "heap_fixture.h"
#include "support/work_count.h"
#include "value/array.h"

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

// The check between spent budgets looks for growth the charges do not see.
// It reads a bound of the heap's total that costs nothing per array (their
// storage as last measured plus what the thread has made or grown since) and
// measures only the blocks of other kinds with external bytes; a growth of
// either kind past the threshold still collects at that check.
namespace {
uint64_t g_resource_bytes = 0;
uint64_t resource_bytes(const void*) { return g_resource_bytes; }
const gc::BlockOps RESOURCE_OPS{"schedule test resource", nullptr, nullptr, resource_bytes, nullptr};

// A rooted list of n one-entry arrays, about 200 bytes each.
Pval many_arrays(int64_t n) {
    TavunArray list = TavunArray::with_capacity(0);
    for (int64_t i = 0; i < n; i++) {
        TavunArray a = TavunArray::with_capacity(0);
        a.push(value::integer(i));
        list.push(value::from_array(a));
    }
    return value::from_array(list);
}
}  // namespace

TEST(Schedule, ChecksBetweenSpentBudgetsMeasureNoArray) {
    Bound b(true);
    auto& s = b.heap->schedule();
    Rooted roots(1);
    roots[0] = many_arrays(10000);
    g_resource_bytes = 1000;
    (void)gc::alloc_managed(RESOURCE_OPS, 8, 16);
    ASSERT_LT(s.allocated_bytes(), s.budget());
    ASSERT_GT(safepoints_until_stop(s), 0u);  // the first check measures every block
    const uint64_t stops = s.stops();
    const uint64_t measured = support::work::of(support::work::GC_BLOCKS_MEASURED, [&] {
        for (int i = 0; i < 6; i++) EXPECT_GT(safepoints_until_stop(s), 0u);
    });
    EXPECT_EQ(s.stops(), stops + 6);
    EXPECT_EQ(measured, 6u) << "only the resource, once a check";
    EXPECT_EQ(s.collections(), 0u);
    // The resource grows past the threshold with nothing charged.
    g_resource_bytes = 8u << 20;
    EXPECT_GT(safepoints_until_stop(s), 0u);
    EXPECT_EQ(s.collections(), 1u);
    g_resource_bytes = 0;
}

// A collection due by its spent budget starts from the bound: it walks the
// arrays for their external bytes once, after its sweep (the live ones),
// not the dead ones before it as well; the peak is still the exact total it
// started from.
TEST(Schedule, ACollectionDueByItsBudgetWalksOnlyTheArraysItKeeps) {
    Bound b(true);
    auto& s = b.heap->schedule();
    constexpr int64_t LIVE = 1000;
    Rooted roots(1);
    roots[0] = many_arrays(LIVE);
    std::vector<const TavunArray*> arrays{value::array_block(roots[0])};
    for (uint32_t i = 0; i < LIVE; i++) arrays.push_back(value::array_block(value::array_block(roots[0])->get(value::integer(i))));
    ASSERT_GT(safepoints_until_stop(s), 0u);  // the first check measures every block
    ASSERT_EQ(s.collections(), 0u);
    while (s.allocated_bytes() < s.budget()) {
        TavunArray a = TavunArray::with_capacity(0);
        a.push(value::integer(1));
        arrays.push_back(value::array_block(value::from_array(a)));
        b.heap->flush_schedule_charges();
    }
    const size_t dead = arrays.size() - LIVE - 1;
    ASSERT_GT(dead, 10000u);
    uint64_t exact = b.heap->core().live_bytes();
    for (const TavunArray* a : arrays) exact += a->external_bytes();
    const uint64_t measured = support::work::of(support::work::GC_BLOCKS_MEASURED, [&] {
        EXPECT_EQ(safepoints_until_stop(s, 1), 1u);
    });
    EXPECT_EQ(s.collections(), 1u);
    EXPECT_LE(measured, static_cast<uint64_t>(LIVE + 1)) << "the kept arrays, once";
    EXPECT_EQ(b.heap->core().peak_bytes(), exact);
}

TEST(Schedule, ArrayStorageGrownInPlaceIsSeenByTheCheckBetweenBudgets) {
    for (bool run : {false, true}) {
        SCOPED_TRACE(run ? "a run of int keys" : "a list");
        Bound b(true);
        auto& s = b.heap->schedule();
        Rooted roots(1);
        TavunArray start = TavunArray::with_capacity(0);
        if (run) start.set(value::integer(1), value::integer(0));
        roots[0] = value::from_array(start);
        ASSERT_GT(safepoints_until_stop(s), 0u);
        ASSERT_EQ(s.collections(), 0u);
        // About 6 MiB of entries appended to the rooted array's own storage:
        // no block is allocated, so no charge spends the budget.
        TavunArray* a = value::array_block(roots[0]);
        for (int64_t i = 2; i < 200000; i++) {
            if (run)
                a->set(value::integer(i), value::integer(i));
            else
                a->push(value::integer(i));
        }
        ASSERT_LT(s.allocated_bytes(), s.budget());
        EXPECT_GT(safepoints_until_stop(s), 0u);
        EXPECT_EQ(s.collections(), 1u);
    }
}
