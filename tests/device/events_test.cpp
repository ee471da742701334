// Device events: delivery only on the capturing thread, in order, once; the
// rest of a batch discarded when a callback throws or leaves an exception in
// the capture slot; waiting; virtual time and its timers;
// receivers and the wake of the UI loop.
#include <poll.h>

#include <atomic>
#include <map>
#include <thread>

#include "device/wait.h"
#include "support/env.h"
#include "device_support.h"

using namespace tavun;
using namespace devtest;
using testsupport::str;

namespace {

class DeviceEvents : public ::testing::Test {
protected:
    static void SetUpTestSuite() { register_callbacks(); }
    void SetUp() override { t_calls.clear(); }
};

device::DList ints(std::initializer_list<int64_t> xs) {
    device::DList l;
    for (int64_t x : xs) l.emplace_back(x);
    return l;
}

TEST_F(DeviceEvents, EventsFromEightThreadsReachOnlyTheirTargetOnceAndInOrder) {
    constexpr int SENDERS = 8;
    constexpr int PER_SENDER = 300;  // half to each receiver
    constexpr int RECEIVERS = 2;
    std::vector<device::Callback> callbacks(RECEIVERS, device::Callback::capture(value::null()));
    std::atomic<int> captured{0};
    std::atomic<bool> go{false};
    std::vector<std::vector<std::string>> got(RECEIVERS);
    std::vector<std::thread> receivers;
    for (int r = 0; r < RECEIVERS; ++r) {
        receivers.emplace_back([&, r] {
            ThreadHeap heap(false);
            callbacks[r] = capture("dev_record2");
            captured.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            const size_t want = SENDERS * PER_SENDER / RECEIVERS;
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (t_calls.size() < want && std::chrono::steady_clock::now() < until) device::poll(50);
            // Nothing else arrives later.
            device::poll(20);
            got[r] = t_calls;
        });
    }
    while (captured.load() < RECEIVERS) std::this_thread::yield();
    std::vector<std::thread> senders;
    for (int s = 0; s < SENDERS; ++s) {
        senders.emplace_back([&, s, copies = callbacks] {
            for (int i = 0; i < PER_SENDER; ++i)
                EXPECT_TRUE(device::post_callback(copies[i % RECEIVERS], ints({s, i})));
        });
    }
    go.store(true);
    // The main thread has a target of its own: nothing of theirs is its.
    {
        ThreadHeap mine(false);
        EXPECT_EQ(device::drain(), 0u);
        EXPECT_TRUE(t_calls.empty());
    }
    for (auto& t : senders) t.join();
    for (auto& t : receivers) t.join();
    for (int r = 0; r < RECEIVERS; ++r) {
        std::map<int, std::vector<int>> by_sender;
        for (const std::string& c : got[r]) {
            int s = 0, i = 0;
            ASSERT_EQ(sscanf(c.c_str(), "%d,%d", &s, &i), 2) << c;
            by_sender[s].push_back(i);
        }
        ASSERT_EQ(by_sender.size(), static_cast<size_t>(SENDERS)) << "receiver " << r;
        for (const auto& [s, seq] : by_sender) {
            std::vector<int> expected;
            for (int i = r; i < PER_SENDER; i += RECEIVERS) expected.push_back(i);
            EXPECT_EQ(seq, expected) << "receiver " << r << " sender " << s;
        }
    }
    EXPECT_EQ(device::queued_events(), 0u);
}

TEST_F(DeviceEvents, AThrowingCallbackDiscardsTheRestOfItsBatch) {
    ThreadHeap heap;
    device::Callback plain = capture("dev_record1");
    device::Callback thrower = capture("dev_thrower1");
    // A is delivered, then a native task posts D, then B throws; C and the
    // last native task were taken with the batch and are discarded, their
    // arguments and references released; D, posted meanwhile, stays queued.
    device::post_callback(plain, ints({1}));
    device::post_native(plain, [plain] { device::post_callback(plain, ints({4})); });
    device::post_callback(thrower, ints({2}));
    const size_t sets = native_roots::live_sets();
    {
        device::Callback later = capture("dev_record1");
        device::post_callback(later, ints({3}));
    }
    EXPECT_EQ(native_roots::live_sets(), sets + 1);  // held by C alone
    auto token = std::make_shared<int>(0);
    device::post_native(plain, [token] { t_calls.push_back("task"); });
    EXPECT_EQ(token.use_count(), 2);

    EXPECT_EQ(script_throw([] { device::drain(); }), "boom 2");
    EXPECT_EQ(t_calls, (std::vector<std::string>{"1", "throw 2"}));
    EXPECT_EQ(device::queued_events(), 1u);
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_EQ(native_roots::live_sets(), sets);
    EXPECT_FALSE(device::has_captured());
    // The next drain has only D.
    EXPECT_EQ(device::drain(), 1u);
    EXPECT_EQ(t_calls, (std::vector<std::string>{"1", "throw 2", "4"}));
    EXPECT_EQ(device::queued_events(), 0u);

    // A native task's exception ends the drain the same way.
    t_calls.clear();
    device::post_native(plain, [] { callable::throw_script(value::from_str("task boom")); });
    device::post_callback(plain, ints({5}));
    EXPECT_EQ(script_throw([] { device::drain(); }), "task boom");
    EXPECT_EQ(device::queued_events(), 0u);
    EXPECT_EQ(device::drain(), 0u);
    EXPECT_TRUE(t_calls.empty());
}

// A callback that leaves an exception in the capture slot (as a native
// callback's capture does) and posts one more event for its thread.
thread_local std::optional<device::Callback> t_follow_up;
Pval capturer1(Pval a) {
    t_calls.push_back("capture " + value::to_string_lossy(a));
    device::capture_thrown(value::from_str("held " + value::to_string_lossy(a)));
    device::post_callback(*t_follow_up, device::DList{device::DVal(int64_t{9})});
    return value::null();
}

TEST_F(DeviceEvents, AnExceptionLeftInTheCaptureSlotStopsTheDrain) {
    static const bool registered = [] {
        tavun_register_function("dev_capturer1", 13, reinterpret_cast<const void*>(&capturer1), 1);
        return true;
    }();
    ASSERT_TRUE(registered);
    ThreadHeap heap;
    device::Callback plain = capture("dev_record1");
    device::Callback capturer = capture("dev_capturer1");
    t_follow_up = plain;
    struct Row {
        const char* name;
        std::vector<int64_t> after;  // events of the batch after the capturer
    };
    const Row rows[] = {
        {"the rest of the batch is discarded", {2, 3}},
        {"the capturer is the last of its batch", {}},
    };
    for (const Row& r : rows) {
        t_calls.clear();
        device::post_callback(capturer, ints({1}));
        for (int64_t x : r.after) device::post_callback(plain, ints({x}));
        // The capturer counts as delivered; nothing after it runs, and the
        // event it posted is not taken.
        EXPECT_EQ(device::drain(), 1u) << r.name;
        EXPECT_EQ(t_calls, (std::vector<std::string>{"capture 1"})) << r.name;
        EXPECT_EQ(device::queued_events(), 1u) << r.name;
        // While the slot holds it, a drain delivers nothing.
        EXPECT_EQ(device::drain(), 0u) << r.name;
        auto held = device::take_pending();
        ASSERT_TRUE(held) << r.name;
        EXPECT_EQ(value::to_string_lossy(*held), "held 1") << r.name;
        EXPECT_EQ(device::drain(), 1u) << r.name;
        EXPECT_EQ(t_calls, (std::vector<std::string>{"capture 1", "9"})) << r.name;
        EXPECT_EQ(device::queued_events(), 0u) << r.name;
    }
    t_follow_up.reset();
}

TEST_F(DeviceEvents, DeliveryRules) {
    ThreadHeap heap;
    device::Callback cb = capture("dev_record1");
    EXPECT_EQ(cb.debug_text(), "DeviceCallback { accepting: true, .. }");
    // poll(0) with one pending event delivers it; with none returns 0.
    device::post_callback(cb, ints({7}));
    EXPECT_EQ(device::poll(0), 1u);
    EXPECT_EQ(device::poll(0), 0u);
    EXPECT_EQ(t_calls, (std::vector<std::string>{"7"}));

    // A native task that posts: its event comes in the same drain.
    t_calls.clear();
    device::post_native(cb, [cb] { device::post_callback(cb, ints({9})); });
    EXPECT_EQ(device::drain(), 2u);
    EXPECT_EQ(t_calls, (std::vector<std::string>{"9"}));

    // A cancelled callback is not accepting: posts are refused and queued
    // calls are dropped uncounted.
    device::Callback gone = capture("dev_record1");
    device::post_callback(gone, ints({1}));
    gone.cancel();
    EXPECT_FALSE(gone.accepting());
    EXPECT_FALSE(device::post_callback(gone, ints({2})));
    t_calls.clear();
    EXPECT_EQ(device::drain(), 0u);
    EXPECT_TRUE(t_calls.empty());

    // Native completions run once, on their thread, by number.
    int runs = 0;
    uint64_t c1 = device::add_completion([&] { ++runs; });
    device::post_completion(cb, c1);
    device::post_completion(cb, c1);         // already gone: nothing
    device::post_completion(cb, c1 + 1000);  // never added: nothing
    EXPECT_EQ(device::drain(), 3u);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(device::pending_completions(), 0u);

    // After the receiver closed nothing is queued any more and what was
    // queued is gone.
    device::post_callback(cb, ints({3}));
    EXPECT_EQ(device::queued_events(), 1u);
    device::close_receiver();
    EXPECT_EQ(device::queued_events(), 0u);
    EXPECT_FALSE(cb.accepting());
    EXPECT_EQ(cb.debug_text(), "DeviceCallback { accepting: false, .. }");
    EXPECT_FALSE(device::post_callback(cb, ints({4})));
}

TEST_F(DeviceEvents, ACallbackOfAnotherThreadStaysQueuedForIt) {
    ThreadHeap heap;
    device::Callback cb = capture("dev_record1");
    device::post_callback(cb, ints({5}));
    size_t delivered_elsewhere = 99;
    std::thread([&] {
        ThreadHeap other;
        delivered_elsewhere = device::drain();
    }).join();
    EXPECT_EQ(delivered_elsewhere, 0u);
    EXPECT_EQ(device::drain(), 1u);
    EXPECT_EQ(t_calls, (std::vector<std::string>{"5"}));
}

// An object that records the virtual time of each step and posts an event
// that records the time of its delivery.
struct Ticker : device::DevObj {
    std::vector<uint64_t> ticks;
    std::optional<device::Callback> cb;
    std::string_view class_name() const override { return "Ticker"; }
    device::Answer call(uint64_t, std::string_view, device::Args) override { return device::Answer::declined(); }
    void advance(uint64_t, uint64_t now_ms) override {
        ticks.push_back(now_ms);
        device::post_callback(*cb, device::DList{device::DVal(static_cast<int64_t>(now_ms))});
    }
};

Pval record_vnow(Pval) {
    t_calls.push_back("at " + std::to_string(device::vnow()));
    return value::null();
}

TEST_F(DeviceEvents, VirtualPollStepsTenTenFiveAndDrainsAfterEach) {
    ThreadHeap heap;
    tavun_register_function("dev_record_vnow", 15, reinterpret_cast<const void*>(&record_vnow), 1);
    auto ticker = std::make_shared<Ticker>();
    ticker->cb = capture("dev_record_vnow");
    device::insert_obj(device::next_obj_id(), ticker);
    uint64_t start = device::vnow();
    EXPECT_EQ(device::poll(25), 3u);
    EXPECT_EQ(ticker->ticks, (std::vector<uint64_t>{start + 10, start + 20, start + 25}));
    EXPECT_EQ(t_calls, (std::vector<std::string>{"at " + std::to_string(start + 10), "at " + std::to_string(start + 20),
                                                 "at " + std::to_string(start + 25)}));
}

TEST_F(DeviceEvents, VirtualTimersFireByDueTimeThenId) {
    ThreadHeap heap;
    std::vector<std::string> fired;
    uint64_t t0 = device::vnow();
    uint64_t late = device::add_vtimer(700, [&] { fired.push_back("700 at " + std::to_string(device::vnow() - t0)); });
    uint64_t a = device::add_vtimer(30, [&] {
        fired.push_back("a");
        // A timer added by a task and due within the step fires in it.
        device::add_vtimer(5, [&] { fired.push_back("a+5 at " + std::to_string(device::vnow() - t0)); });
    });
    uint64_t b = device::add_vtimer(30, [&] { fired.push_back("b"); });
    uint64_t cancelled = device::add_vtimer(10, [&] { fired.push_back("cancelled"); });
    EXPECT_LT(a, b);
    device::cancel_vtimer(cancelled);
    device::cancel_vtimer(123456789);  // unknown: nothing
    device::advance(40);
    EXPECT_EQ(fired, (std::vector<std::string>{"a", "b", "a+5 at 35"}));
    EXPECT_EQ(device::vnow() - t0, 40u);
    // Steps of 10 ms pass the 700 ms timer once, leaving the clock at the
    // step's end.
    fired.clear();
    for (int i = 0; i < 70; ++i) device::advance(10);
    EXPECT_EQ(fired, (std::vector<std::string>{"700 at 700"}));
    EXPECT_EQ(device::vnow() - t0, 740u);
    (void)late;
    // Outside virtual mode nothing moves.
    device::set_virtual(false);
    device::add_vtimer(1, [&] { fired.push_back("never"); });
    device::advance(50);
    EXPECT_EQ(device::vnow() - t0, 740u);
    EXPECT_EQ(device::vtimer_count(), 1u);
}

TEST_F(DeviceEvents, AnExceptionDuringAVirtualStepReachesTheCaller) {
    ThreadHeap heap;
    device::Callback thrower = capture("dev_thrower1");
    device::add_vtimer(5, [thrower] { thrower.invoke_now({device::DVal(int64_t{8})}); });
    EXPECT_EQ(script_throw([] { device::advance(10); }), "boom 8");
    EXPECT_FALSE(device::has_captured());
    // Outside a capture scope invoke_now lets the exception out at once.
    EXPECT_EQ(script_throw([&] { thrower.invoke_now({device::DVal(int64_t{9})}); }), "boom 9");
}

TEST_F(DeviceEvents, ModeSwitches) {
    {
        ThreadHeap heap(false);
        EXPECT_FALSE(device::is_virtual());
        device::set_virtual(true);
        EXPECT_TRUE(device::is_virtual());
    }
    // Another thread with a heap has its own override.
    bool other = true;
    std::thread([&] {
        ThreadHeap h(false);
        other = device::is_virtual();
    }).join();
    EXPECT_FALSE(other);
}

TEST_F(DeviceEvents, PostingWakesTheLoopAndTheHook) {
    ThreadHeap heap;
    // The hook is a plain function, so its count lives in a static: each run
    // starts it from zero, and the hook is taken out however the run ends.
    static std::atomic<int> hook_calls{0};
    hook_calls.store(0);
    device::set_wake_hook([] { hook_calls.fetch_add(1); });
    struct Unhook {
        ~Unhook() { device::set_wake_hook(nullptr); }
    } unhook;
    while (device::consume_wake()) {
    }
    device::Callback cb = capture("dev_record1");
    std::thread([cb] { device::post_callback(cb, ints({1})); }).join();
    pollfd p{device::wake_fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 1000), 1);
    EXPECT_TRUE(device::consume_wake());
    EXPECT_FALSE(device::consume_wake());
    EXPECT_EQ(hook_calls.load(), 1);
    EXPECT_EQ(device::drain(), 1u);
}

TEST_F(DeviceEvents, AnswerAndResultSlots) {
    device::SharedAnswer slot = device::answer_slot();
    // An answer stored before the wait ends it at once.
    device::set_answer(*slot, true);
    auto t0 = std::chrono::steady_clock::now();
    device::wait_pumping(60000, *slot);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(device::take_answer(*slot), 1);
    EXPECT_EQ(device::take_answer(*slot), 2);  // pending again
    // A wait of 0 ms on a pending slot returns after one look.
    device::wait_pumping(0, *slot);
    EXPECT_EQ(device::take_answer(*slot), 2);
    // A completion on another thread ends a long wait early.
    std::thread answerer([slot] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        device::set_answer(*slot, false);
    });
    device::wait_pumping(60000, *slot);
    answerer.join();
    EXPECT_EQ(device::take_answer(*slot), 0);
    // Completions bound to the main thread run while it waits.
    device::SharedAnswer pumped = device::answer_slot();
    device::platform::post_main([pumped] { device::set_answer(*pumped, true); });
    device::wait_pumping(60000, *pumped);
    EXPECT_EQ(device::take_answer(*pumped), 1);

    device::ResultSlot<int> result;
    EXPECT_FALSE(device::has_result(result));
    device::put_result<int>(result, 1);
    device::put_result<int>(result, std::string("second replaces the first"));
    EXPECT_TRUE(device::has_result(result));
    auto got = device::take_result(result);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::get<std::string>(*got), "second replaces the first");
    EXPECT_FALSE(device::take_result(result));
}

TEST_F(DeviceEvents, AWaitingPollWakesWhenAnotherThreadPosts) {
    ThreadHeap heap(false);
    device::Callback cb = capture("dev_record1");
    std::thread poster([cb] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        device::post_callback(cb, ints({1}));
    });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(device::poll(60000), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    poster.join();
    // With nothing posted the wait runs its time out and delivers nothing.
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(device::poll(40), 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(40));
}

TEST_F(DeviceEvents, ACallbackExceptionDuringDevicePollReachesTheScript) {
    ThreadHeap heap;
    device::Callback thrower = capture("dev_thrower1");
    device::post_callback(thrower, ints({4}));
    Pval ms = value::integer(20);
    std::string message = testsupport::raised([&] { tavun_call_static_dynamic("Device", 6, "poll", 4, &ms, 1); });
    EXPECT_EQ(message, "boom 4");
    EXPECT_FALSE(device::has_captured());
}

bool g_headless = false;
bool test_headless() { return g_headless; }

TEST_F(DeviceEvents, TheModeFollowsTheEnvironmentAndTheHeadlessFlag) {
    // On a thread without a heap: no override is consulted, the process-wide
    // switch is never set by these tests, so the environment and then the
    // UI context's headless flag decide.
    device::set_ui_hooks({nullptr, &test_headless});
    std::optional<std::string> saved = support::env_get("TAVUN_VIRTUAL_DEVICES");
    struct Case {
        std::optional<const char*> env;
        bool headless;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"0", false, false}, {"0", true, true},  // "0": the headless flag decides
        {"", false, true},                       // an empty value counts as on
        {"yes", false, true},  {std::nullopt, false, false}, {std::nullopt, true, true},
    };
    for (const Case& c : cases) {
        if (c.env)
            support::env_set("TAVUN_VIRTUAL_DEVICES", *c.env);
        else
            support::env_unset("TAVUN_VIRTUAL_DEVICES");
        g_headless = c.headless;
        bool got = !c.expected;
        std::thread([&] { got = device::is_virtual(); }).join();
        EXPECT_EQ(got, c.expected) << (c.env ? *c.env : "unset") << " headless " << c.headless;
    }
    // A thread's own switch wins over the environment.
    support::env_set("TAVUN_VIRTUAL_DEVICES", "1");
    {
        ThreadHeap heap(false);
        EXPECT_FALSE(device::is_virtual());
    }
    if (saved)
        support::env_set("TAVUN_VIRTUAL_DEVICES", *saved);
    else
        support::env_unset("TAVUN_VIRTUAL_DEVICES");
    device::set_ui_hooks({});
}

int g_redraws = 0;
void count_redraw() { ++g_redraws; }

TEST_F(DeviceEvents, DeliveriesAndDeviceValuesRaiseTheRedrawRequest) {
    ThreadHeap heap;
    device::set_ui_hooks({&count_redraw, nullptr});
    g_redraws = 0;
    device::Callback cb = capture("dev_record1");
    EXPECT_EQ(device::drain(), 0u);
    EXPECT_EQ(g_redraws, 0);  // nothing delivered
    device::post_callback(cb, ints({1}));
    device::post_callback(cb, ints({2}));
    EXPECT_EQ(device::drain(), 2u);
    EXPECT_EQ(g_redraws, 1);  // once per drain
    // A thrown callback raises none.
    device::post_callback(capture("dev_thrower1"), ints({3}));
    script_throw([] { device::drain(); });
    EXPECT_EQ(g_redraws, 1);
    // The router raises it after a device call gave a value, not after a failure.
    tavun_call_static_dynamic("Device", 6, "platform", 8, nullptr, 0);
    EXPECT_EQ(g_redraws, 2);
    testsupport::raised([] { tavun_call_static_dynamic("Device", 6, "extension", 9, nullptr, 0); });
    EXPECT_EQ(g_redraws, 2);
    device::set_ui_hooks({});
}

}  // namespace
