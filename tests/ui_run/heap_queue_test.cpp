// Tasks posted from a thread bound to a collector heap: they wait for a UI
// thread of that heap, their values are roots of its collections while
// they wait, and a heap that closes takes its tasks with it and refuses
// new ones.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "fixture.h"
#include "gc/binding.h"
#include "gc/finalize.h"
#include "gc/schedule.h"
#include "gc/shared_heap.h"
#include "gc/shutdown.h"
#include "gc/shutdown_internal.h"
#include "gc/world.h"
#include "ui/mod/queue.h"
#include "errors/errors.h"
#include "support/eventually.h"

using namespace runtest;
namespace q = tavun::ui::queue;

namespace {

thread_local size_t t_length = 0;
Pval take_length(Pval s) {
    t_length = value::string_bytes(s).size();
    return value::null();
}

TEST(UiHeapQueue, WaitingValuesAreRootsAndOnlyTheirHeapTakesThem) {
    on_fresh_thread([] {
        BoundHeap heap;
        Pval cb = entry(&take_length, 1);
        std::string big(64 * 1024, 'x');
        uint64_t base = heap.collect_and_measure();
        ASSERT_TRUE(q::post(cb, value::from_str(big)));  // reachable only through the queue now
        uint64_t waiting = heap.collect_and_measure();
        EXPECT_GE(waiting, base + big.size());

        // A thread without a heap drains only heap-less tasks: this one stays.
        std::thread([] { EXPECT_EQ(value::int_of(ui_drain_main_queue()), 0); }).join();
        EXPECT_EQ(q::queued(), 1u);

        EXPECT_EQ(value::int_of(ui_drain_main_queue()), 1);
        EXPECT_EQ(t_length, big.size());
        EXPECT_LT(heap.collect_and_measure(), base + big.size());  // released once run
    });
}

TEST(UiHeapQueue, AClosingHeapDropsItsTasksAndRefusesNewOnes) {
    on_fresh_thread([] {
        BoundHeap heap;
        Pval cb = entry(&record0<1>, 0);
        ASSERT_TRUE(q::post(cb, value::null()));
        ASSERT_TRUE(q::post(cb, value::null()));
        // A heap-less task of another thread keeps its place.
        std::thread([&] { EXPECT_TRUE(q::post(cb, value::null())); }).join();
        EXPECT_EQ(q::queued(), 3u);
        tavun::gc::shutdown::detail::close_heap(heap.id());
        EXPECT_EQ(q::queued(), 1u);
        EXPECT_EQ(ui_invoke_on_main(cb).payload, 0u);  // refused
        EXPECT_EQ(q::queued(), 1u);
        tavun::gc::shutdown::forget_closed_heap(heap.id());
        EXPECT_EQ(value::int_of(ui_drain_main_queue()), 0);
        EXPECT_TRUE(t_seen.empty());
        std::thread([] { EXPECT_EQ(value::int_of(ui_drain_main_queue()), 1); }).join();
    });
}

}  // namespace

namespace {

Pval heap_work() { return value::from_str(std::string(300, 'w')); }
Pval heap_throw() { testsupport::test_throw_routine(value::from_str("heap worker failed")); }

// On a heap the worker is a mutator of that heap: its result comes back on
// the same heap (not copied), and its exception too.
TEST(UiHeapQueue, AsyncWorkOnTheCallersHeap) {
    on_fresh_thread([] {
        BoundHeap heap;
        t_length = 0;
        ui_async(entry(&heap_work, 0), entry(&take_length, 1));
        EXPECT_TRUE(tavun_test::eventually([] {
            ui_drain_main_queue();
            return t_length != 0;
        }));
        EXPECT_EQ(t_length, 300u);
        // The workers have ended before the heap goes: nothing of theirs waits.
        EXPECT_TRUE(tavun_test::eventually([] { return ui::queue::running_workers() == 0; }));
    });
}

// On the heap's worker too the work's exception is raised where it was
// thrown: the program ends as with an uncaught exception, and nothing is
// queued for the UI thread (the child ends with 7 if anything is).
void heap_work_throws_on_its_worker() {
    on_fresh_thread([] {
        BoundHeap heap;
        tavun::errors::set_throw_routine(nullptr);  // the uncaught path itself
        ui_async(entry(&heap_throw, 0), entry(&take_length, 1));
        tavun_test::eventually([] { return ui::queue::queued() != 0; });
        std::_Exit(7);
    });
}

TEST(UiHeapQueue, AsyncWorkThatThrowsEndsOnItsWorker) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(heap_work_throws_on_its_worker(), ::testing::ExitedWithCode(255), "heap worker failed");
}

}  // namespace
