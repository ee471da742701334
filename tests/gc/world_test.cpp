#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/child.h"
#include "gc/world.h"

using namespace tavun;
using namespace tavun::gc;
using namespace tavun::gc::world;
using tavun_test::protocol_line;
using tavun_test::run_in_child;

namespace {

std::shared_ptr<World> new_world() { return World::create(std::make_shared<finalize::Queue>()); }

// A mutator thread that "runs compiled code": it loops, and at each safepoint
// parks while a stop is requested, counting how often it came back.
struct Worker {
    std::shared_ptr<World> world;
    std::atomic<bool> quit{false};
    std::atomic<int> resumed{0};
    std::atomic<int> registered{0};
    std::thread thread;

    explicit Worker(std::shared_ptr<World> w) : world(std::move(w)) {
        thread = std::thread([this] {
            Mutator m = world->register_mutator();
            registered = 1;
            while (!quit.load()) {
                if (world->stop_requested()) {
                    ParkResult p = m.park(PublishedRoots{});
                    ASSERT_TRUE(p) << p.error;
                    p.parked.reset();  // unpark: waits while the stop lasts
                    resumed++;
                }
                std::this_thread::yield();
            }
        });
        while (!registered.load()) std::this_thread::yield();
    }
    ~Worker() {
        quit = true;
        thread.join();
    }
};

size_t parked_count(StoppedWorld& s) {
    size_t n = 0;
    for (auto& [id, r] : s.state().mutators) n += r.parked ? 1 : 0;
    return n;
}

TEST(World, StopWaitsForEveryMutatorThenAllResume) {
    auto w = new_world();
    std::vector<std::unique_ptr<Worker>> workers;
    for (int i = 0; i < 4; i++) workers.push_back(std::make_unique<Worker>(w));
    for (int round = 0; round < 3; round++) {
        auto req = w->request();  // succeeds while the threads still run
        ASSERT_TRUE(req);
        EXPECT_TRUE(w->stop_requested());
        {
            auto stopped = req->wait_stop();
            ASSERT_TRUE(stopped);
            EXPECT_EQ(stopped->state().mutators.size(), 4u);
            EXPECT_EQ(parked_count(*stopped), 4u);
        }
        req.reset();
        // Every worker resumes before the next stop (one still waiting in its
        // unpark would stay parked through the next request).
        for (auto& wk : workers)
            while (wk->resumed.load() < round + 1) std::this_thread::yield();
    }
    for (auto& wk : workers) EXPECT_EQ(wk->resumed.load(), 3);
    EXPECT_FALSE(w->stop_requested());
}

TEST(World, RequestIfParkedNeedsEveryRecordParked) {
    auto w = new_world();
    Mutator a = w->register_mutator();
    Mutator b = w->register_mutator();
    EXPECT_NE(a.id(), b.id());
    EXPECT_FALSE(w->request_if_parked());
    auto pa = a.park({});
    EXPECT_FALSE(w->request_if_parked());
    auto pb = b.park({});
    auto req = w->request_if_parked();
    ASSERT_TRUE(req);
    EXPECT_FALSE(w->request());  // one request at a time
    auto stopped = req->stop_if_parked();
    EXPECT_TRUE(stopped);
}

TEST(World, NativeBorrowRefusesStopAndCancelsPendingOne) {
    auto w = new_world();
    Mutator m = w->register_mutator();
    {
        NativeBorrow b = m.native_borrow();
        EXPECT_EQ(m.native_depth(), 1u);
        EXPECT_FALSE(w->request());
        ParkResult p = m.park({});
        EXPECT_FALSE(p);
        EXPECT_STREQ(p.error, "native references are not safe to collect");
    }
    EXPECT_EQ(m.native_depth(), 0u);

    // A waiter in wait_stop gets none once a borrow is taken meanwhile.
    std::optional<Request> req = w->request();
    ASSERT_TRUE(req);
    std::atomic<int> outcome{-1};
    std::thread waiter([&] { outcome = req->wait_stop() ? 1 : 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(outcome.load(), -1);  // m is running: the stop cannot be reached
    {
        NativeBorrow b = m.native_borrow();
        waiter.join();
    }
    EXPECT_EQ(outcome.load(), 0);
    EXPECT_FALSE(w->stop_requested());
}

// The call borrow: a flag without the world lock while no stop is pending,
// with the same refusals as a native borrow.
TEST(World, CallBorrowRefusesStopAndParkAndCountsAsDepth) {
    auto w = new_world();
    Mutator m = w->register_mutator();
    {
        CallBorrow b(m);
        EXPECT_TRUE(w->lock().state().mutators.at(m.id()).native_tokens.empty()) << "no token: the flag";
        EXPECT_EQ(m.native_depth(), 1u);
        EXPECT_EQ(m.native_depth_hint(), 1u);
        EXPECT_FALSE(w->request());
        EXPECT_FALSE(w->stop_requested()) << "a refused request leaves no stop behind";
        ParkResult p = m.park({});
        EXPECT_FALSE(p);
        EXPECT_STREQ(p.error, "native references are not safe to collect");
        {
            NativeBorrow inner = m.native_borrow();
            EXPECT_EQ(m.native_depth(), 2u);
        }
        EXPECT_EQ(m.native_depth(), 1u);
    }
    EXPECT_EQ(m.native_depth(), 0u);
    EXPECT_EQ(m.native_depth_hint(), 0u);
    EXPECT_TRUE(w->request());
}

// Taken while a stop is pending, the call borrow is a native borrow: it
// cancels the request, and a waiter in wait_stop gets none.
TEST(World, CallBorrowDuringAPendingStopCancelsIt) {
    auto w = new_world();
    Mutator m = w->register_mutator();
    std::optional<Request> req = w->request();
    ASSERT_TRUE(req);
    std::atomic<int> outcome{-1};
    std::thread waiter([&] { outcome = req->wait_stop() ? 1 : 0; });
    {
        CallBorrow b(m);
        EXPECT_EQ(w->lock().state().mutators.at(m.id()).native_tokens.size(), 1u) << "a locked borrow";
        EXPECT_FALSE(w->stop_requested());
        waiter.join();
        EXPECT_EQ(m.native_depth(), 1u);
    }
    EXPECT_EQ(outcome.load(), 0);
    EXPECT_EQ(m.native_depth(), 0u);
}

// A checkpoint restore counts the flag as the outermost level: restoring to
// 1 drops the native borrows taken inside it, restoring to 0 the flag too;
// the guards that end afterwards change nothing.
TEST(World, CheckpointRestoreTreatsTheCallFlagAsTheOutermostLevel) {
    auto w = new_world();
    Mutator m = w->register_mutator();
    {
        CallBorrow b(m);
        auto* inner1 = new NativeBorrow(m.native_borrow());
        auto* inner2 = new NativeBorrow(m.native_borrow());
        EXPECT_EQ(m.native_depth(), 3u);
        EXPECT_STREQ(m.restore_native_depth(4), "invalid native borrow checkpoint");
        EXPECT_EQ(m.restore_native_depth(1), nullptr);
        EXPECT_EQ(m.native_depth(), 1u);
        EXPECT_FALSE(w->request()) << "the flag still holds";
        delete inner2;
        delete inner1;
        EXPECT_EQ(m.native_depth(), 1u);
        EXPECT_EQ(m.restore_native_depth(0), nullptr);
        EXPECT_EQ(m.native_depth(), 0u);
    }
    EXPECT_EQ(m.native_depth(), 0u);
    EXPECT_TRUE(w->request());
}

// A closed world refuses the call borrow as it refuses a native borrow.
TEST(WorldFatal, CallBorrowOnAClosedWorld) {
    auto end = run_in_child([] {
        auto w = new_world();
        Mutator m = w->register_mutator();
        w->lock().state().closed = true;
        CallBorrow b(m);
    });
    EXPECT_TRUE(end.aborted());
    EXPECT_EQ(end.err, protocol_line("native entry after GC shutdown"));
}

// A call borrow never leaves a requester waiting: rounds in which a thread
// takes a call borrow and then waits, inside it, for another thread's
// request in the same round to be refused or cancelled. A request that
// stayed active beside a held flag would wait for a stop that cannot come
// while the borrowing thread waits for it (the child then hangs until its
// alarm).
TEST(World, CallBorrowsAndStopRequestsNeverWaitForEachOther) {
    auto end = run_in_child([] {
        alarm(20);
        auto w = new_world();
        constexpr int ROUNDS = 20000;
        std::atomic<int> done{-1};  // the last round the requester finished
        std::atomic<int> refused{0}, cancelled{0};
        std::atomic<bool> registered{false};
        std::thread caller([&] {
            Mutator m = w->register_mutator();
            registered = true;
            for (int round = 0; round < ROUNDS; round++) {
                CallBorrow b(m);
                while (done.load() < round) std::this_thread::yield();
            }
        });
        while (!registered.load()) std::this_thread::yield();
        for (int round = 0; round < ROUNDS; round++) {
            if (std::optional<Request> req = w->request()) {
                if (req->wait_stop()) std::_Exit(3);  // the caller never parks
                cancelled++;
            } else {
                refused++;
            }
            done.store(round);
        }
        caller.join();
        std::_Exit(refused.load() + cancelled.load() == ROUNDS ? 0 : 4);
    });
    EXPECT_TRUE(end.exited) << "signal " << end.signal << ": " << end.err;
    EXPECT_EQ(end.status, 0) << end.err;
}

TEST(World, BorrowTokensReleaseInAnyOrder) {
    auto w = new_world();
    Mutator m = w->register_mutator();
    auto tokens = [&] { return w->lock().state().mutators.at(m.id()).native_tokens; };
    auto* b1 = new NativeBorrow(m.native_borrow());
    auto* b2 = new NativeBorrow(m.native_borrow());
    uint64_t t2 = b2->token();
    delete b1;  // the older one first: the newer token stays
    EXPECT_EQ(tokens(), std::vector<uint64_t>{t2});
    EXPECT_EQ(m.native_depth(), 1u);
    // A checkpoint restore to 0 drops the token; releasing the borrow later
    // changes nothing.
    EXPECT_EQ(m.restore_native_depth(0), nullptr);
    delete b2;
    EXPECT_EQ(m.native_depth(), 0u);
    EXPECT_TRUE(tokens().empty());
    EXPECT_STREQ(m.restore_native_depth(1), "invalid native borrow checkpoint");
}

TEST(World, ParkErrorsAndParkedRecordState) {
    auto w = new_world();
    Mutator m = w->register_mutator();
    PublishedRoots roots;
    roots.edge(0x1000);
    auto p = m.park(std::move(roots));
    ASSERT_TRUE(p);
    EXPECT_EQ(w->lock().state().mutators.at(m.id()).published.edges, std::vector<uint64_t>{0x1000});
    auto again = m.park({});
    EXPECT_STREQ(again.error, "GC mutator is already parked");
    p.parked.reset();
    EXPECT_TRUE(w->lock().state().mutators.at(m.id()).published.empty());
    w->lock().state().closed = true;
    EXPECT_STREQ(m.park({}).error, "GC world is closed");
}

TEST(World, ReservationPinsUntilAdoptedAndDroppedOneNoLongerBlocks) {
    auto w = new_world();
    Mutator parent = w->register_mutator();
    PublishedRoots snap;
    snap.edge(0x2000);
    auto res = std::make_unique<Reservation>(w->reserve_mutator(std::move(snap)));
    {
        auto& rec = w->lock().state().mutators.at(res->id());
        EXPECT_TRUE(rec.parked);
        EXPECT_EQ(rec.published.edges, std::vector<uint64_t>{0x2000});
    }
    // The parent parks; the stop is reached with the reservation parked.
    auto pp = parent.park({});
    {
        auto req = w->request();
        ASSERT_TRUE(req);
        EXPECT_TRUE(req->stop_if_parked());
    }
    pp.parked.reset();
    // Adopting on the child thread makes the record a running one.
    std::thread child([&] {
        Mutator m = res->adopt();
        EXPECT_FALSE(m.is_parked());
        EXPECT_TRUE(w->lock().state().mutators.at(m.id()).published.empty());
    });
    child.join();
    EXPECT_EQ(w->lock().state().mutators.size(), 1u);  // the child left
    res.reset();                                         // adopted: releases nothing
    EXPECT_EQ(w->lock().state().mutators.size(), 1u);

    auto pending = std::make_unique<Reservation>(w->reserve_mutator({}));
    EXPECT_EQ(w->lock().state().mutators.size(), 2u);
    pending.reset();
    EXPECT_EQ(w->lock().state().mutators.size(), 1u);
}

TEST(World, RegisterAdoptAndUnparkWaitWhileStopped) {
    auto w = new_world();
    Mutator m = w->register_mutator();
    auto res = std::make_unique<Reservation>(w->reserve_mutator({}));
    auto p = m.park({});
    auto req = w->request();
    ASSERT_TRUE(req);
    std::atomic<int> done{0};
    std::thread reg([&] {
        Mutator r = w->register_mutator();
        done++;
    });
    std::thread adopt([&] {
        Mutator r = res->adopt();
        done++;
    });
    std::thread unpark([&] {
        p.parked.reset();
        done++;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(done.load(), 0);
    req.reset();  // ends the stop: all three proceed
    reg.join();
    adopt.join();
    unpark.join();
    EXPECT_EQ(done.load(), 3);
}

struct Recorded : finalize::NativeFinalizer {
    Recorded(uint64_t key, int tag, std::vector<int>* out) : key(key), tag(tag), out(out) {}
    uint64_t gc_account() const override { return 8; }
    uint64_t order_key() const override { return key; }
    void finalize() override { out->push_back(tag); }
    uint64_t key;
    int tag;
    std::vector<int>* out;
};

TEST(World, FinalizersQueuedDuringStopRunAtReleaseInKeyOrder) {
    auto w = new_world();
    std::vector<int> ran;
    Mutator m = w->register_mutator();
    auto p = m.park({});
    auto req = w->request();
    ASSERT_TRUE(req);
    {
        auto stopped = req->wait_stop();
        ASSERT_TRUE(stopped);
        auto& q = *w->finalizer_queue();
        q.push(std::make_unique<Recorded>(1, 10, &ran));  // connection
        q.push(std::make_unique<Recorded>(0, 20, &ran));  // statement
        q.push(std::make_unique<Recorded>(1, 30, &ran));  // archive
        q.push(std::make_unique<Recorded>(0, 40, &ran));  // statement
        EXPECT_EQ(q.pending_count(), 4u);
    }
    w->run_finalizers();  // a stop is active: nothing runs
    EXPECT_TRUE(ran.empty());
    req.reset();
    EXPECT_EQ(ran, (std::vector<int>{20, 40, 10, 30}));
}

TEST(WorldFatal, MutatorExitingWithBorrowAndParkedBorrow) {
    auto end = run_in_child([] {
        auto w = World::create(nullptr);
        auto* m = new Mutator(w->register_mutator());
        auto* b = new NativeBorrow(m->native_borrow());
        (void)b;
        delete m;
    });
    EXPECT_TRUE(end.aborted());
    EXPECT_EQ(end.err, "GC mutator exited with a native borrow\n");

    end = run_in_child([] {
        auto w = World::create(nullptr);
        Mutator m = w->register_mutator();
        auto p = m.park({});
        m.native_borrow();
    });
    EXPECT_TRUE(end.aborted());
    EXPECT_EQ(end.err, "native access while GC mutator is parked\n");

    end = run_in_child([] {
        auto w = World::create(nullptr);
        Mutator m = w->register_mutator();
        w->lock().state().closed = true;
        m.native_borrow();
    });
    EXPECT_TRUE(end.aborted());
    EXPECT_EQ(end.err, protocol_line("native entry after GC shutdown"));

    end = run_in_child([] {
        auto w = World::create(nullptr);
        w->lock().state().closed = true;
        w->register_mutator();
    });
    EXPECT_TRUE(end.aborted());
    EXPECT_EQ(end.err, protocol_line("GC world is closed"));

    end = run_in_child([] {
        auto w = World::create(nullptr);
        Reservation r = w->reserve_mutator({});
        { Mutator m = r.adopt(); }
        r.adopt();
    });
    EXPECT_TRUE(end.aborted());
    EXPECT_EQ(end.err, "GC reservation already adopted\n");
}

TEST(World, HostLoopSuspendAndRestore) {
    auto w = new_world();
    Mutator m = w->register_mutator();
    NativeBorrow loop = m.native_borrow();
    EXPECT_EQ(host_loop_token(), 0u);
    HostLoopScope outer(loop.token());
    {
        HostLoopScope nested(loop.token() + 100);
        EXPECT_EQ(host_loop_token(), loop.token() + 100);
    }
    EXPECT_EQ(host_loop_token(), loop.token());
    EXPECT_FALSE(m.suspend_host_loop(loop.token() + 1));
    {
        auto r = m.suspend_host_loop(loop.token());
        ASSERT_TRUE(r);
        EXPECT_EQ(m.native_depth(), 0u);
        // Suspended, the thread can park and the world can stop.
        auto p = m.park({});
        {
            auto req = w->request();
            ASSERT_TRUE(req);
            EXPECT_TRUE(req->stop_if_parked());
        }
        p.parked.reset();
        // A stop pending when the borrow comes back is cancelled.
        auto req = w->request();
        ASSERT_TRUE(req);
        r.reset();
        EXPECT_FALSE(w->stop_requested());
        EXPECT_FALSE(req->wait_stop());
    }
    EXPECT_EQ(m.native_depth(), 1u);
}

}  // namespace
