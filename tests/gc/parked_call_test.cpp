#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "gc/binding.h"
#include "gc/parked_call.h"
#include "support/child.h"
#include "tavun.h"

using namespace tavun;
using namespace tavun::gc;
using tavun_test::protocol_line;
using tavun_test::run_in_child;

namespace {

// The rule only asks whether the thread has a heap binding; a stand-in
// pointer with a no-op deleter is enough here.
std::shared_ptr<shared::SharedHeap> stand_in_heap() {
    static char storage;
    return std::shared_ptr<shared::SharedHeap>(reinterpret_cast<shared::SharedHeap*>(&storage), [](auto*) {});
}

// Runs `body` on a new thread bound to `heap` with a mutator of `w`.
template <class F>
void on_mutator_thread(const std::shared_ptr<world::World>& w, F body) {
    std::thread t([&] {
        auto res = w->reserve_mutator({});
        allocation::install_child(stand_in_heap(), res);
        body();
        COMPILER_MUTATOR.reset();
        allocation::take_heap();
    });
    t.join();
}

TEST(ParkedCall, BlocksParkedSoOthersCanStopTheWorld) {
    auto w = world::World::create(nullptr);
    on_mutator_thread(w, [&] {
        world::Mutator* m = current_mutator();
        int r = allocation::parked_call([&] {
            EXPECT_TRUE(m->is_parked());
            EXPECT_TRUE(allocation::in_parked_call());
            // Another thread can stop the world while this one "blocks".
            std::thread collector([&] {
                auto req = w->request();
                ASSERT_TRUE(req);
                EXPECT_TRUE(req->wait_stop());
            });
            collector.join();
            // A nested blocking call runs directly.
            allocation::parked_call([] {});
            return 5;
        });
        EXPECT_EQ(r, 5);
        EXPECT_FALSE(m->is_parked());
        EXPECT_FALSE(allocation::in_parked_call());
    });
}

TEST(ParkedCall, WithABorrowOrWithoutAHeapTheCallRunsUnparked) {
    auto w = world::World::create(nullptr);
    on_mutator_thread(w, [&] {
        world::Mutator* m = current_mutator();
        world::NativeBorrow b = m->native_borrow();
        allocation::parked_call([&] { EXPECT_FALSE(m->is_parked()); });
    });
    std::thread plain([] { allocation::parked_call([] { EXPECT_FALSE(allocation::in_parked_call()); }); });
    plain.join();
}

TEST(ParkedCall, JoinParkedJoinsInOrderAndStopsAtAnEmptyHandle) {
    auto w = world::World::create(nullptr);
    on_mutator_thread(w, [&] {
        std::atomic<int> ran{0};
        std::vector<std::thread> ts;
        ts.emplace_back([&] { ran++; });
        ts.emplace_back([&] { ran++; });
        ts.emplace_back();  // empty: the rest are detached
        ts.emplace_back([&] { ran++; });
        allocation::join_parked(ts);
        for (auto& t : ts) EXPECT_FALSE(t.joinable());
        EXPECT_FALSE(current_mutator()->is_parked());
        while (ran.load() < 3) std::this_thread::yield();

        // Under a borrow the thread cannot park: the join runs unparked (the
        // rule of every blocking call), it is not given up.
        world::NativeBorrow b = current_mutator()->native_borrow();
        std::vector<std::thread> more;
        std::atomic<bool> joined_thread_ran{false};
        more.emplace_back([&] { joined_thread_ran = true; });
        allocation::join_parked(more);
        EXPECT_TRUE(joined_thread_ran.load());
        EXPECT_FALSE(more[0].joinable());
    });
}

// Runs `body` in a forked child on a new thread: the thread has no heap
// binding and no mutator, whatever an earlier test of this process left on
// the main thread (entering a root frame registers the thread for good).
template <class F>
tavun_test::ChildEnd fresh_thread_in_child(F body) {
    return run_in_child([&] {
        std::thread t(body);
        t.join();
    });
}

TEST(ParkedCall, ProtocolFailures) {
    auto end = fresh_thread_in_child([] {
        allocation::bind_heap(stand_in_heap());
        allocation::parked_call([] {});
    });
    EXPECT_TRUE(end.aborted());
    EXPECT_EQ(end.err, protocol_line("GC operation without mutator"));

    end = fresh_thread_in_child([] {
        auto w = world::World::create(nullptr);
        auto res = w->reserve_mutator({});
        allocation::install_child(stand_in_heap(), res);
        w->lock().state().closed = true;
        allocation::parked_call([] {});
    });
    EXPECT_TRUE(end.aborted());
    EXPECT_EQ(end.err, protocol_line("GC world is closed"));

    // Sleeping is a blocking call like any other: a refused park is not
    // ignored.
    end = fresh_thread_in_child([] {
        auto w = world::World::create(nullptr);
        auto res = w->reserve_mutator({});
        allocation::install_child(stand_in_heap(), res);
        w->lock().state().closed = true;
        tavun_thread_sleep(tavun_pval_int(0));
    });
    EXPECT_TRUE(end.aborted());
    EXPECT_EQ(end.err, protocol_line("GC world is closed"));

    end = fresh_thread_in_child([] {
        auto w = world::World::create(nullptr);
        auto r1 = w->reserve_mutator({});
        allocation::install_child(stand_in_heap(), r1);
        auto r2 = w->reserve_mutator({});
        allocation::install_child(stand_in_heap(), r2);
    });
    EXPECT_TRUE(end.aborted());
    EXPECT_EQ(end.err, protocol_line("child GC allocator already installed"));

    end = fresh_thread_in_child([] {
        auto w = world::World::create(nullptr);
        COMPILER_MUTATOR.emplace(w->register_mutator());
        auto r = w->reserve_mutator({});
        allocation::install_child(stand_in_heap(), r);
    });
    EXPECT_TRUE(end.aborted());
    EXPECT_EQ(end.err, protocol_line("child GC mutator already installed"));
}

}  // namespace
