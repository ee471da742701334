// Blocks, dispatch queues, run loops, the main queue and the event-loop
// pass.
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "apple_support.h"

namespace appletest {
namespace {

// Counts the Tracked objects in existence. Declaring the copy constructor suppresses the implicit
// move constructor, so a closure that is moved is counted as a copy too, and the total returns to
// zero only if each one is destroyed.
std::atomic<int> alive{0};
struct Tracked {
    int* hits;
    Tracked(int* h) : hits(h) { ++alive; }
    Tracked(const Tracked& o) : hits(o.hits) { ++alive; }
    ~Tracked() { --alive; }
};

// What the platform does with a completion block it is handed: keeps a copy,
// calls it from its own thread, drops the copy.
void platform_takes(void* block, rt::BOOL answer) {
    // Copying a heap block takes another reference and does not duplicate the closure. The code
    // pointer is called with the block itself as its first argument, as the block ABI demands.
    // Joining the thread makes the call complete on return, so the caller may read a plain int
    // afterwards.
    void* kept = rt::Block_copy(block);
    std::thread([kept, answer] {
        auto* b = static_cast<rt::BlockLayout*>(kept);
        reinterpret_cast<void (*)(void*, rt::BOOL)>(b->invoke)(b, answer);
        rt::Block_release(kept);
    }).join();
}

TEST_F(Bridge, BlocksFollowTheAbiLayoutAndBalanceTheirClosures) {
    size_t heap_before = rt::live_heap_blocks();
    int hits = 0;
    {
        // Adding 1 for yes and 10 for no makes the final 11 prove that both calls arrived and that
        // each carried its own answer.
        void* block = apple::make_block<void(rt::BOOL)>([t = Tracked(&hits)](rt::BOOL granted) { *t.hits += granted ? 1 : 10; });
        auto* b = static_cast<rt::BlockLayout*>(block);
        EXPECT_EQ(b->isa, static_cast<void*>(rt::NSConcreteMallocBlock));
        EXPECT_TRUE(b->flags & rt::BLOCK_HAS_COPY_DISPOSE);
        // On a 64-bit platform the header takes 32 bytes (isa 8, flags and reserved 4 each, invoke
        // 8, descriptor 8) and the captured Tracked is a single 8-byte pointer, which makes 40.
        EXPECT_EQ(b->descriptor->size, 40u);
        EXPECT_EQ(b->descriptor->reserved, 0u);
        EXPECT_EQ(alive.load(), 1);
        platform_takes(block, rt::YES);
        platform_takes(block, rt::NO);
        EXPECT_EQ(hits, 11);
        EXPECT_EQ(alive.load(), 1);  // the caller's reference still holds it
        // Hands the caller's reference to an owner that drops it at the end of the scope. The
        // closure is destroyed there, and the heap count falls back to its starting value.
        apple::NativeBlock owner(block);
    }
    EXPECT_EQ(alive.load(), 0);
    EXPECT_EQ(rt::live_heap_blocks(), heap_before);

    // One descriptor per closure type.
    auto make = [] { return apple::make_block<void()>([] {}); };
    // Both blocks come from one lambda expression and so share a closure type. Writing the lambda
    // twice would give two types, and the descriptors could then differ.
    apple::NativeBlock x(make()), y(make());
    EXPECT_NE(x.get(), y.get());
    EXPECT_EQ(static_cast<rt::BlockLayout*>(x.get())->descriptor, static_cast<rt::BlockLayout*>(y.get())->descriptor);
}

TEST_F(Bridge, LocalBlockRunsOnceOnItsThread) {
    int runs = 0;
    void* a = reinterpret_cast<void*>(1), *b = reinterpret_cast<void*>(2);
    // The comparison adds 1 only when both arguments arrive intact, so a count of 1 after two
    // calls means one run with the right pointers and a second call that did nothing.
    apple::NativeBlock block(apple::block2_local([&runs](void* x, void* y) { runs += x == reinterpret_cast<void*>(1) && y == reinterpret_cast<void*>(2); }));
    auto* layout = static_cast<rt::BlockLayout*>(block.get());
    auto invoke = reinterpret_cast<void (*)(void*, void*, void*)>(layout->invoke);
    invoke(layout, a, b);
    invoke(layout, a, b);
    EXPECT_EQ(runs, 1);
    // The thread is checked even though the closure has already run: a call from another thread
    // ends the process instead of being ignored like the repeat above.
    EXPECT_DEATH(std::thread([&] { invoke(layout, a, b); }).join(), "other than its creator");
}

TEST_F(Bridge, SerialQueuesRunTasksInPostingOrderOnOneThread) {
    rt::dispatch_queue_t q = apple::queue("tavun.test");
    EXPECT_STREQ(rt::dispatch_queue_get_label(q), "tavun.test");
    std::mutex lock;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::vector<size_t> pools;
    for (int i = 0; i < 200; ++i)
        apple::on_queue(q, [&, i] {
            // Each task has a pool of its own, drained after it.
            rt::objc_autorelease(apple::alloc_init(apple::cls("NSObject")));
            std::lock_guard<std::mutex> g(lock);
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
            // One object has been autoreleased in the task, so 1 is expected each time. With a
            // pool shared between tasks the number would climb towards 200.
            pools.push_back(rt::autorelease_pending());
        });
    // A synchronous task waits for every task before it.
    size_t seen = 0;
    // dispatch_sync_f takes a plain function and one pointer, so the lambda cannot capture and
    // everything it needs travels in this struct. The struct may live on the stack because the
    // call returns only after the task has run.
    struct Sync {
        std::mutex* lock;
        std::vector<int>* order;
        size_t* seen;
    } sync{&lock, &order, &seen};
    rt::dispatch_sync_f(q, &sync, [](void* p) {
        auto* s = static_cast<Sync*>(p);
        std::lock_guard<std::mutex> g(*s->lock);
        *s->seen = s->order->size();
    });
    EXPECT_EQ(seen, 200u);
    // The vectors are read without the lock below, which is sound only because the queue has
    // finished its tasks by the time this returns.
    rt::dispatch_release(q);  // lets the queue finish first
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
    for (auto& t : threads) EXPECT_EQ(t, threads[0]);
    EXPECT_NE(threads[0], std::this_thread::get_id());
    for (size_t p : pools) EXPECT_EQ(p, 1u);
}

TEST_F(Bridge, QueueReleasedFromItsOwnTaskEndsAfterItsLastTask) {
    rt::dispatch_queue_t q = apple::queue("tavun.self");
    std::atomic<int> ran{0};
    std::atomic<bool> go{false};
    // Every task is posted before the release runs.
    apple::on_queue(q, [&go] {
        while (!go.load()) std::this_thread::yield();
    });
    // The queue is released from its own thread, where waiting for it to finish would be waiting
    // for itself. The task already queued behind this one must still run.
    apple::on_queue(q, [q] { rt::dispatch_release(q); });
    apple::on_queue(q, [&ran] { ++ran; });
    go = true;
    // The queue has been released and can no longer be waited on, so the counter is polled, for at
    // most 500 x 2 ms = 1 second.
    for (int i = 0; i < 500 && ran.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(ran.load(), 1);
}

TEST_F(Bridge, MainQueueRunsOnlyFromTheMainThreadsRunLoop) {
    ASSERT_TRUE(apple::is_main_thread());
    std::vector<int> order;
    for (int i = 0; i < 3; ++i) apple::on_queue(apple::main_queue(), [&order, i] { order.push_back(i); });
    bool off_main = true;
    std::thread([&] {
        off_main = !apple::is_main_thread();
        // A background thread's pump runs its own run loop only.
        int own = 0;
        // Work is put on the background thread's own loop, so that its pump has something to run.
        // The own count of 1 and the still empty order together show that it ran its loop and left
        // the main queue alone.
        rt::run_loop_perform(rt::CFRunLoopGetCurrent(), &own, [](void* p) { ++*static_cast<int*>(p); });
        apple::pump();
        EXPECT_EQ(own, 1);
    }).join();
    EXPECT_TRUE(off_main);
    EXPECT_TRUE(order.empty());
    apple::pump();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    // Work a task queues waits for the next pass.
    apple::on_queue(apple::main_queue(), [&] { apple::on_queue(apple::main_queue(), [&] { order.push_back(9); }); });
    // This pass runs the outer task, which queues the inner one. The size therefore stays at 3,
    // and the 9 appears only after the second pump; a pass that drained newly queued work could
    // run forever.
    apple::pump();
    EXPECT_EQ(order.size(), 3u);
    apple::pump();
    EXPECT_EQ(order.back(), 9);
}

TEST_F(Bridge, RunLoopRunsUntilStoppedAndWakes) {
    std::atomic<rt::CFRunLoopRef> loop{nullptr};
    std::atomic<int> runs{0};
    std::thread worker([&] {
        loop = rt::CFRunLoopGetCurrent();
        rt::CFRunLoopRun();
        ++runs;
    });
    while (!loop.load()) std::this_thread::yield();
    // The task runs on the loop's thread and stops its loop.
    rt::run_loop_perform(loop.load(), &runs, [](void* p) {
        ++*static_cast<std::atomic<int>*>(p);
        rt::CFRunLoopStop(rt::CFRunLoopGetCurrent());
    });
    worker.join();
    // One count comes from the posted task and one from the worker after CFRunLoopRun returned, so
    // 2 shows that the stop really ended the run.
    EXPECT_EQ(runs.load(), 2);

    // A wake ends a waiting run early.
    std::thread waker([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        apple::wake_main();
    });
    auto start = std::chrono::steady_clock::now();
    // A wake gives the same result code as a timeout, so the code alone proves nothing. The
    // elapsed time does: far less than the 30 seconds asked for.
    EXPECT_EQ(rt::CFRunLoopRunInMode(rt::kCFRunLoopDefaultMode, 30, rt::NO), rt::kCFRunLoopRunTimedOut);
    waker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(Bridge, EnsureAppPreparesOnceAndPumpDeliversEvents) {
    apple::ensure_app();
    EXPECT_TRUE(apple::app_prepared());
    // An earlier test may already have prepared the application, so the calls of the first
    // ensure_app() are discarded unchecked. Only the second one has a fixed expectation, which is
    // no calls at all.
    fake::take_calls();
    apple::ensure_app();
    EXPECT_TRUE(fake::take_calls().empty());
    fake::set("appkit.events", 2);
    apple::pump();
    // The mask is 2^64 - 1, all bits set, so events of every type match. The nil date makes the
    // call return at once, and two waiting events therefore take three requests, the last
    // answering nil.
    std::string next = "NSApplication nextEventMatchingMask: 18446744073709551615 untilDate: nil inMode: "
                       "kCFRunLoopDefaultMode dequeue: YES";
    EXPECT_EQ(fake::take_calls(), (std::vector<std::string>{next + " -> event", "NSApplication sendEvent:",
                                                             next + " -> event", "NSApplication sendEvent:",
                                                             next + " -> nil"}));
    // Off the main thread no event is taken.
    fake::set("appkit.events", 1);
    // An event is waiting, but AppKit's events belong to the main thread, so this pump must not
    // even ask for one.
    std::thread([] { apple::pump(); }).join();
    EXPECT_TRUE(fake::take_calls().empty());
}

}  // namespace
}  // namespace appletest
