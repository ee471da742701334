// Abandoned fibers: cancellation through the fiber-cancel marker at the
// owner's cleanup pass, newest first; fibers left behind by a fiber or a PHP
// thread; domain shutdown; and the FiberError texts that php-cli cannot show.
#include <atomic>
#include <thread>

#include "fixture.h"
#include "gc/startup.h"
#include "value/array.h"

using namespace fiber_test;
namespace fibers = tavun::gc::fibers;

namespace {

// function ($tag) { try { Fiber::suspend(1); echo "after $tag\n"; } finally { echo "finally $tag\n"; } }
Pval body_finally(Pval tag) {
    // The tag is kept in the frame slot f[0] and read back from there after the suspension, on the
    // resumed path and on the cancelled one.
    Frame<1> f;
    f.enter_with({tag});
    Try t;
    TAVUN_TRY(t) {
        // A normal resume returns from here and goes on to "after"; a cancellation throws here
        // instead, so "after" is skipped and the else branch runs.
        tavun_fiber_suspend(integer(1));
        out("after " + show(f[0]));
        // The try is closed before the finally text, so on the normal path that text is written
        // outside the protected region and the else branch cannot write it a second time.
        t.close();
        out("finally " + show(f[0]));
        return f.leave(null());
    } else {
        Pval e = tavun_get_thrown_val();  // the cancel marker too: finally runs first
        out("finally " + show(f[0]));
        // Passing the marker on lets the cancellation finish: the pass then ends with VALUE and
        // the fiber is terminated.
        rethrow(e);
    }
}

// function () { try { Fiber::suspend(1); } finally { Fiber::suspend(2); } }
Pval body_suspends_in_finally(Pval) {
    Try t;
    TAVUN_TRY(t) {
        tavun_fiber_suspend(integer(1));
        t.close();
        return null();
    } else {
        Pval e = tavun_get_thrown_val();
        // During a cancellation this suspend is refused with a FiberError, so the rethrow below is
        // not reached and the FiberError leaves the body in place of the marker.
        tavun_fiber_suspend(integer(2));
        rethrow(e);
    }
}

// function () { try { Fiber::suspend(1); } finally { (new Fiber('body_once'))->start(); } }
Pval body_switches_in_finally(Pval) {
    Try t;
    TAVUN_TRY(t) {
        tavun_fiber_suspend(integer(1));
        t.close();
        return null();
    } else {
        Pval e = tavun_get_thrown_val();
        // The outcome call turns the refusal into a line of output, so the marker in e is still
        // rethrown and the cancellation itself ends without an error.
        out(outcome([] { return tavun_fiber_start(tavun_fiber_create(str("body_finally")), str("x")); }));
        rethrow(e);
    }
}

// function ($inner_body) { $g = new Fiber($inner_body); $g->start("inner"); return "outer done"; }
Pval body_leaves_inner(Pval inner_body) {
    Frame<2> f;
    f.enter_with({inner_body});
    // The inner fiber is named by this frame alone, so it is left suspended with no owner once the
    // body returns.
    f[1] = tavun_fiber_create(f[0]);
    tavun_fiber_start(f[1], str("inner"));
    // Written while the inner fiber is still suspended; its place before "finally inner" shows
    // that the cancellation comes after the body's last statement.
    out("outer returns");
    return f.leave(str("outer done"));
}

// Suspending inside a call that native code made into compiled code.
Pval suspender() {
    // The FiberError is caught and recorded here, so the function returns normally and its caller
    // goes on to return "back".
    out(outcome([] { return tavun_fiber_suspend(integer(1)); }));
    return null();
}
Pval body_native_callback(Pval) {
    // The guarded call puts a native frame between the fiber's body and the suspend in suspender.
    // Its result is dropped because the text to check arrives through out.
    fibers::Outcome g = fibers::call_guarded(str("suspender"), nullptr, 0);
    (void)g;
    return str("back");
}

// Ends at its first start without suspending, so a start that gives "null" shows that fibers can
// be created and run.
Pval body_plain_ok(Pval) { return null(); }

// Shutting the domain down from inside a fiber.
Pval body_shutdown_inside(Pval) {
    // A null result means the shutdown went through; otherwise the result is the reason for the
    // refusal, which is recorded as it stands.
    const char* e = tavun_fiber_shutdown_domains();
    out(e ? e : "shut down");
    return null();
}

// Fixture that registers the bodies under the names the tests hand to tavun_fiber_create. Its
// helpers let a test mark a fiber for cleanup and read its status without running a collection.
class Cleanup : public ManagedThread {
protected:
    void SetUp() override {
        ManagedThread::SetUp();
        // The last argument is the number of parameters the function takes: one for the fiber
        // bodies, none for suspender.
        register_function("body_finally", body_finally, 1);
        register_function("body_suspends_in_finally", body_suspends_in_finally, 1);
        register_function("body_switches_in_finally", body_switches_in_finally, 1);
        register_function("body_leaves_inner", body_leaves_inner, 1);
        register_function("body_native_callback", body_native_callback, 1);
        register_function("body_shutdown_inside", body_shutdown_inside, 1);
        register_function("suspender", suspender, 0);
        register_function("body_plain_ok", body_plain_ok, 1);
    }

    // What a collection does to a fiber object it finds unreachable.
    static bool collector_retains(Pval fiber) {
        // Returns true for a suspended fiber, which is thereby marked for the next cleanup pass,
        // and false for one not yet started or already terminated. The test's own variable still
        // names the fiber, so its status can be checked afterwards.
        return fibers::header_ops().retain_for_cleanup(reinterpret_cast<void*>(fiber.payload));
    }
    static uint8_t status(Pval fiber) { return fibers::status_of(fiber).status; }
};

TEST_F(Cleanup, AbandonedSuspendedFiberRunsFinallyAtOwnersCleanup) {
    Pval f = tavun_fiber_create(str("body_finally"));
    // The start returns what the body handed to its first suspend, hence "1".
    EXPECT_EQ(outcome([&] { return tavun_fiber_start(f, str("a")); }), "1");
    // A pass without the collector's mark leaves the fiber alone.
    EXPECT_EQ(fibers::cleanup_pass(false).kind, fibers::Outcome::VALUE);
    EXPECT_EQ(status(f), fibers::STATUS_SUSPENDED);
    EXPECT_TRUE(collector_retains(f));
    // The same call as the one above that did nothing; the mark set just before is what makes it
    // cancel the fiber now.
    fibers::Outcome r = fibers::cleanup_pass(false);
    EXPECT_EQ(r.kind, fibers::Outcome::VALUE);
    EXPECT_EQ(take_out(), (std::vector<std::string>{"finally a"}));
    EXPECT_EQ(status(f), fibers::STATUS_TERMINATED);
    EXPECT_FALSE(collector_retains(f));  // a later collection frees it
    // A cancelled fiber counts as finished with null, not as one that threw, so asking for its
    // return value raises no error.
    EXPECT_EQ(show(tavun_fiber_get_return(f)), "null");
}

// The same through the collector itself: once nothing names the suspended
// fiber, the next safepoint's collection keeps it for cleanup and the same
// safepoint's cleanup pass cancels it; a later collection frees it.
TEST_F(Cleanup, SafepointCollectsAndCancelsAnUnreachableSuspendedFiber) {
    using namespace tavun::gc;
    shared::SharedHeap& heap = *allocation::active_heap_core();
    {
        // The lock covers just the reading of the live bytes and the enabling of the schedule; it
        // is released at the end of the block, before the test allocates.
        auto g = heap.lock();
        heap.schedule().enable(heap.core().live_bytes());
    }
    Pval f = tavun_fiber_create(str("body_finally"));
    EXPECT_EQ(outcome([&] { return tavun_fiber_start(f, str("b")); }), "1");
    // A weak pointer watches the state without keeping it alive; a shared one would stop the final
    // check from ever succeeding.
    std::weak_ptr<fibers::State> state = fibers::state_of(f).state;
    // Without this check a pointer that was empty from the start would make the final check pass
    // for nothing.
    ASSERT_FALSE(state.expired());
    f = null();  // the fiber's only name is gone
    allocation::set_collect_at_every_safepoint(true);
    tavun_gc_safepoint();
    EXPECT_EQ(take_out(), (std::vector<std::string>{"finally b"}));
    // The first safepoint ran the finally, which leaves the fiber terminated, so this one no
    // longer has to retain it and can free its state.
    tavun_gc_safepoint();
    allocation::set_collect_at_every_safepoint(false);
    EXPECT_TRUE(state.expired());
}

TEST_F(Cleanup, UnstartedFiberIsNotRetained) {
    Pval f = tavun_fiber_create(str("body_finally"));
    EXPECT_FALSE(collector_retains(f));
    // Even this pass leaves the fiber in its created state: the body has not begun, so it has no
    // finally to run.
    EXPECT_EQ(fibers::cleanup_pass(true).kind, fibers::Outcome::VALUE);
    EXPECT_EQ(status(f), fibers::STATUS_CREATED);
}

TEST_F(Cleanup, SeveralAbandonedFibersAreCancelledNewestFirst) {
    Pval a = tavun_fiber_create(str("body_finally"));
    Pval b = tavun_fiber_create(str("body_finally"));
    Pval c = tavun_fiber_create(str("body_finally"));
    outcome([&] { return tavun_fiber_start(a, str("1")); });
    outcome([&] { return tavun_fiber_start(b, str("2")); });
    outcome([&] { return tavun_fiber_start(c, str("3")); });
    // Just a and c are marked, so b, started between them, must survive the pass and still resume
    // normally. Of the marked ones c is the newer, so "finally 3" precedes "finally 1".
    EXPECT_TRUE(collector_retains(a));
    EXPECT_TRUE(collector_retains(c));
    fibers::cleanup_pass(false);
    EXPECT_EQ(take_out(), (std::vector<std::string>{"finally 3", "finally 1"}));
    EXPECT_EQ(status(b), fibers::STATUS_SUSPENDED);
    EXPECT_EQ(outcome([&] { return tavun_fiber_resume(b, null()); }), "null");
    EXPECT_EQ(take_out(), (std::vector<std::string>{"after 2", "finally 2"}));
}

TEST_F(Cleanup, SuspendingWhileCancelledIsReportedByThePass) {
    Pval f = tavun_fiber_create(str("body_suspends_in_finally"));
    outcome([&] { return tavun_fiber_start(f, null()); });
    ASSERT_TRUE(collector_retains(f));
    fibers::Outcome r = fibers::cleanup_pass(false);
    // An error raised while unwinding is handed to the caller of the pass, unlike the marker
    // itself; the fiber is terminated all the same.
    ASSERT_EQ(r.kind, fibers::Outcome::THREW);
    EXPECT_EQ(describe(r.value), "FiberError: Cannot suspend in a force-closed fiber");
    EXPECT_EQ(status(f), fibers::STATUS_TERMINATED);
}

TEST_F(Cleanup, SwitchingWhileCancelledIsRefused) {
    Pval f = tavun_fiber_create(str("body_switches_in_finally"));
    outcome([&] { return tavun_fiber_start(f, null()); });
    ASSERT_TRUE(collector_retains(f));
    EXPECT_EQ(fibers::cleanup_pass(false).kind, fibers::Outcome::VALUE);
    // Had the inner start been allowed, the recorded line would be "1", the value body_finally
    // suspends with.
    EXPECT_EQ(take_out(), (std::vector<std::string>{"FiberError: Cannot switch fibers in a force-closed fiber"}));
}

TEST_F(Cleanup, FibersLeftByAFiberAreCancelledBeforeItCompletes) {
    Pval outer = tavun_fiber_create(str("body_leaves_inner"));
    // The outer body does not suspend, so its start gives "null"; its own result is read through
    // tavun_fiber_get_return.
    EXPECT_EQ(outcome([&] { return tavun_fiber_start(outer, str("body_finally")); }), "null");
    EXPECT_EQ(take_out(), (std::vector<std::string>{"outer returns", "finally inner"}));
    EXPECT_EQ(show(tavun_fiber_get_return(outer)), "outer done");

    // An exception escaping the inner fiber's unwinding completes the outer one.
    Pval outer2 = tavun_fiber_create(str("body_leaves_inner"));
    EXPECT_EQ(outcome([&] { return tavun_fiber_start(outer2, str("body_suspends_in_finally")); }),
              "FiberError: Cannot suspend in a force-closed fiber");
    // The body had already returned "outer done", but the error from cancelling the inner fiber
    // replaces that result, so the outer fiber counts as having thrown.
    EXPECT_EQ(outcome([&] { return tavun_fiber_get_return(outer2); }),
              "FiberError: Cannot get fiber return value: The fiber threw an exception");
}

TEST_F(Cleanup, DomainShutdownCancelsAndClosesTheDomain) {
    Pval f = tavun_fiber_create(str("body_finally"));
    outcome([&] { return tavun_fiber_start(f, str("s")); });
    // No mark is needed here: the shutdown cancels f although the test still names it. A null
    // result means success.
    EXPECT_EQ(tavun_fiber_shutdown_domains(), nullptr);
    EXPECT_EQ(take_out(), (std::vector<std::string>{"finally s"}));
    EXPECT_EQ(outcome([] { return tavun_fiber_create(str("body_finally")); }),
              "FiberError: Fiber allocation domain is closing");
    // The closed domain is reported before the fiber's own state is, although f is already
    // terminated by now.
    EXPECT_EQ(outcome([&] { return tavun_fiber_resume(f, null()); }), "FiberError: Fiber allocation domain is closing");
}

TEST_F(Cleanup, RefusedThreadsLeaveEverythingAsItWas) {
    Pval f = tavun_fiber_create(str("body_finally"));
    // Makes the next thread creation fail; the count is used up by that one failure, so the second
    // start below succeeds.
    fibers::refuse_thread_creations(1);
    EXPECT_EQ(outcome([&] { return tavun_fiber_start(f, str("r")); }), "FiberError: Cannot create fiber thread");
    // The failed start must not use the fiber up: it stays created and can be started again with
    // the same argument.
    EXPECT_EQ(status(f), fibers::STATUS_CREATED);
    EXPECT_EQ(outcome([&] { return tavun_fiber_start(f, str("r")); }), "1");
    EXPECT_EQ(outcome([&] { return tavun_fiber_resume(f, null()); }), "null");
    // Empties the output of the resumed body so that nothing of it is left over for a later check.
    take_out();

    fibers::refuse_thread_creations(1);
    EXPECT_EQ(outcome([] { return tavun_thread_spawn(str("body_plain_ok"), null()); }),
              "Error: Cannot create thread: Resource temporarily unavailable");
    fibers::refuse_thread_creations(1);
    Pval items = tavun_parallel_map(str("not an array"), str("body_plain_ok"));  // no thread needed
    EXPECT_EQ(tavun::value::array_block(items)->count(), 0u);
    // The map created no thread, so the refusal requested for it is still pending; resetting the
    // count keeps it from hitting a later creation.
    fibers::refuse_thread_creations(0);
}

TEST_F(Cleanup, TheOrderlyEndClosesEveryFiberOfTheThread) {
    Pval f = tavun_fiber_create(str("body_finally"));
    outcome([&] { return tavun_fiber_start(f, str("at the end")); });
    // The fiber is neither marked nor unreachable here; the end of the thread alone is enough to
    // cancel it.
    tavun_shutdown();
    EXPECT_EQ(take_out(), (std::vector<std::string>{"finally at the end"}));
    EXPECT_EQ(status(f), fibers::STATUS_TERMINATED);
}

TEST_F(Cleanup, DomainShutdownFromInsideAFiberIsRefused) {
    Pval f = tavun_fiber_create(str("body_shutdown_inside"));
    outcome([&] { return tavun_fiber_start(f, null()); });
    // The refusal reaches the test through out, as the body records it and then ends normally.
    EXPECT_EQ(take_out(), (std::vector<std::string>{"Fiber domain shutdown requires an unborrowed parent thread"}));
    // Nothing changed: fibers can still be made.
    EXPECT_EQ(outcome([] { return tavun_fiber_start(tavun_fiber_create(str("body_plain_ok")), null()); }), "null");
}

// A PHP thread that owns a suspended fiber and waits for the test's word.
std::atomic<int> g_thread_stage{0};
// The stage goes from 0 to 1 when the fiber is suspended, set by this thread, and then to 2, set
// by the test, to let the thread end.
Pval thread_keeps_fiber(Pval) {
    Frame<1> f;
    f.enter();
    f[0] = tavun_fiber_create(str("body_finally"));
    tavun_fiber_start(f[0], str("thread"));
    // Set after the start has returned, so a test that sees 1 knows the fiber is already suspended
    // and owned by this thread.
    g_thread_stage = 1;
    while (g_thread_stage.load() != 2) tavun_thread_sleep(integer(1));
    return f.leave(str("thread done"));
}

TEST_F(Cleanup, FibersOfAnotherOwnerBlockTheShutdownAndReopenTheDomain) {
    register_function("thread_keeps_fiber", thread_keeps_fiber, 1);
    g_thread_stage = 0;
    Pval t = tavun_thread_spawn(str("thread_keeps_fiber"), null());
    while (g_thread_stage.load() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The refusal must also undo the closing of the domain, which the start on the next line
    // proves by creating and running a fiber.
    EXPECT_STREQ(tavun_fiber_shutdown_domains(), "Other fiber owners must finish before domain shutdown");
    EXPECT_EQ(outcome([] { return tavun_fiber_start(tavun_fiber_create(str("body_plain_ok")), null()); }), "null");
    // Released only after both checks, since the refusal depends on the other owner still holding
    // its fiber.
    g_thread_stage = 2;
    // The thread's end cancels and joins its fiber before its result is stored.
    EXPECT_EQ(outcome([&] { return tavun_thread_join(t); }), "thread done");
    EXPECT_EQ(take_out(), (std::vector<std::string>{"finally thread"}));
}

// function ($f) { return $f->resume(); } run on another PHP thread.
Pval thread_resumes(Pval fiber) { return tavun_fiber_resume(fiber, null()); }

TEST_F(Cleanup, FiberErrorTexts) {
    register_function("thread_resumes", thread_resumes, 1);

    Pval f = tavun_fiber_create(str("body_finally"));
    outcome([&] { return tavun_fiber_start(f, str("t")); });
    // The refused resume leaves f suspended, and the FiberError crosses the join to this thread.
    // The last check of the test relies on f still being resumable here.
    Pval t = tavun_thread_spawn(str("thread_resumes"), f);
    EXPECT_EQ(outcome([&] { return tavun_thread_join(t); }), "FiberError: Cannot switch to a fiber from another thread");

    // A built-in function's name and, below, a value that is no callable at all get the same text.
    EXPECT_EQ(outcome([] { return tavun_fiber_start(tavun_fiber_create(str("strlen")), null()); }),
              "FiberError: Managed fibers require a certified compiled callback");
    EXPECT_EQ(outcome([] { return tavun_fiber_start(tavun_fiber_create(integer(7)), null()); }),
              "FiberError: Managed fibers require a certified compiled callback");

    auto& reg = tavun::gc::startup::registry();
    // The exchange takes the guard out and keeps it in one step. It has to be put back before the
    // native callback case below, which starts a fiber again.
    TavunFiberGuardFn guard = reg.fiber_guard.exchange(nullptr);
    EXPECT_EQ(outcome([] { return tavun_fiber_start(tavun_fiber_create(str("body_plain_ok")), null()); }),
              "FiberError: Managed fibers require a compiler fiber guard; recompile the program");
    reg.fiber_guard.store(guard);

    // A hand-made value with a fiber's tag but a payload that no tavun_fiber_create returned;
    // starting it and querying it must both refuse it.
    Pval plain{0x1000, tavun::make_tag(TAVUN_T_FIBER, 0)};
    EXPECT_EQ(outcome([&] { return tavun_fiber_start(plain, null()); }),
              "FiberError: Fiber belongs to another allocation context");
    EXPECT_EQ(outcome([&] { return tavun_fiber_is_running(plain); }),
              "FiberError: Fiber belongs to another allocation context");

    const char* managed_elsewhere = nullptr;
    // A plain std::thread, not one made by tavun_thread_spawn. The refusal comes back as the
    // outcome's reason instead of being thrown, and the join makes sure it is written before it is
    // read.
    std::thread([&] { managed_elsewhere = fibers::resume(f, null(), fibers::CMD_RESUME).reason; }).join();
    EXPECT_STREQ(managed_elsewhere, "Fiber belongs to a managed allocation context");

    Pval n = tavun_fiber_create(str("body_native_callback"));
    // The refused suspend did not stop the body, so the start runs to the end and gives "null",
    // and "back" is the return value.
    EXPECT_EQ(outcome([&] { return tavun_fiber_start(n, null()); }), "null");
    EXPECT_EQ(take_out(),
              (std::vector<std::string>{"FiberError: Cannot suspend a managed fiber across a native callback boundary"}));
    EXPECT_EQ(show(tavun_fiber_get_return(n)), "back");

    // Refused from two other threads, f still continues on its owner from the point where it was
    // suspended.
    EXPECT_EQ(outcome([&] { return tavun_fiber_resume(f, null()); }), "null");
    EXPECT_EQ(take_out(), (std::vector<std::string>{"after t", "finally t"}));
}

}  // namespace
