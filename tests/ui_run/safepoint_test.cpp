// The tick's safe point on a thread whose desktop loop runs inside one
// native borrow: it lends that borrow back for a collection (a due one, or
// one another thread asked for) and takes it again, and it leaves a borrow
// that is not the loop's alone. Every wait is bounded: the two-thread case
// runs in a child process that an alarm ends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "fixture.h"
#include "gc/roots.h"
#include "ui/mod/notify.h"
#include "support/eventually.h"

using namespace runtest;
namespace gcw = tavun::gc::world;

namespace {

gcw::Mutator& mutator() { return tavun::gc::required_mutator(); }

TEST(UiSafepoint, ADueCollectionRunsWithTheLoopsBorrowLentAndTheBorrowComesBack) {
    on_fresh_thread([] {
        BoundHeap heap;
        gcw::NativeBorrow loop = mutator().native_borrow();
        tavun::gc::allocation::set_collect_at_every_safepoint(true);

        // Without a host loop the borrow stays: nothing may be collected.
        uint64_t before = heap.collections();
        ui::gc_safepoint();
        EXPECT_EQ(heap.collections(), before);
        EXPECT_EQ(mutator().native_depth(), 1u);

        // The loop's borrow, named as such, is lent for the collection.
        {
            tavun::gc::HostLoopScope scope(loop.token());
            ui::gc_safepoint();
            EXPECT_GT(heap.collections(), before);
            EXPECT_EQ(mutator().native_depth(), 1u);
            EXPECT_EQ(tavun::gc::host_loop_token(), loop.token());

            // A second borrow on top (the tick reached from inside native
            // work): nothing is lent, nothing collected, both stay.
            uint64_t nested_before = heap.collections();
            {
                gcw::NativeBorrow inner = mutator().native_borrow();
                ui::gc_safepoint();
                EXPECT_EQ(heap.collections(), nested_before);
                EXPECT_EQ(mutator().native_depth(), 2u);
            }
            EXPECT_EQ(mutator().native_depth(), 1u);
        }
        tavun::gc::allocation::set_collect_at_every_safepoint(false);
    });
}

// Another mutator of the heap: refused a stop while the loop holds its
// borrow, it is stopped by the collection a tick runs with the borrow lent,
// and the loop goes on after it.
void collection_stops_another_mutator() {
    alarm(30);
    bool ok = true;
    auto check = [&](bool c, const char* what) {
        if (!c) {
            std::fprintf(stderr, "failed: %s\n", what);
            ok = false;
        }
    };
    std::thread ui_thread([&] {
        BoundHeap heap;
        gcw::NativeBorrow loop = mutator().native_borrow();
        tavun::gc::HostLoopScope scope(loop.token());
        check(!heap.world()->request(), "a stop granted while the loop holds its borrow");

        std::atomic<bool> done{false};
        std::thread other([&] {
            tavun::gc::COMPILER_MUTATOR.emplace(heap.world()->register_mutator());
            tavun::gc::allocation::bind_heap(heap.heap());
            while (!done.load()) {
                tavun_gc_safepoint();  // parks while a stop is pending
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
            tavun::gc::allocation::take_heap();
            tavun::gc::COMPILER_MUTATOR.reset();
        });
        tavun::gc::allocation::set_collect_at_every_safepoint(true);
        const uint64_t before = heap.collections();
        auto deadline = std::chrono::steady_clock::now() + tavun_test::HANG_BOUND;
        // The loop's ticks, each ending with the safe point.
        while (heap.collections() == before && std::chrono::steady_clock::now() < deadline) {
            ui::gc_safepoint();
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        tavun::gc::allocation::set_collect_at_every_safepoint(false);
        done.store(true);
        other.join();
        check(heap.collections() > before, "no collection while the ticks lent the loop's borrow");
        check(mutator().native_depth() == 1, "the loop's borrow was not taken back");
        check(!mutator().is_parked(), "the loop stayed parked");
    });
    ui_thread.join();
    std::_Exit(ok ? 0 : 1);
}

TEST(UiSafepointDeathTest, ATicksCollectionStopsTheHeapsOtherMutators) {
    testsupport::install_test_guards();
    EXPECT_EXIT(collection_stops_another_mutator(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
