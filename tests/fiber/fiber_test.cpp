// Fiber sequences written as compiled code would emit them, compared line by
// line with what php-cli prints for the same PHP.
#include <sched.h>

#include <chrono>
#include <thread>

#include "fixture.h"

using namespace fiber_test;

namespace {

// function ($x) { $a = Fiber::suspend($x + 1); echo "got $a\n";
//                 $b = Fiber::suspend($a * 2); echo "got $b\n"; return $a + $b; }
Pval body_values(Pval x) {
    // Slot 0 holds the argument and slots 1 and 2 the two values sent in by resume. What the body
    // still needs after a suspend is kept in the frame, because other code runs on the heap while
    // the fiber waits.
    Frame<3> f;
    f.enter_with({x});
    // The call hands its argument to whoever started or resumed the fiber and returns only at the
    // next resume, with the value given there. With start(10) it hands out 11, and resume(5) then
    // puts 5 in slot 1.
    f[1] = tavun_fiber_suspend(integer(static_cast<int64_t>(f[0].payload) + 1));
    out("got " + show(f[1]));
    f[2] = tavun_fiber_suspend(integer(static_cast<int64_t>(f[1].payload) * 2));
    out("got " + show(f[2]));
    // Both received values are read back from the frame: 5 and 7 give 12. The resume that lets the
    // body return answers null itself, so 12 is seen only through tavun_fiber_get_return.
    return f.leave(integer(static_cast<int64_t>(f[1].payload + f[2].payload)));
}

// function () { Fiber::suspend(1); throw new RuntimeException("boom"); }
Pval body_throws(Pval) {
    tavun_fiber_suspend(integer(1));
    // Nothing is returned after this: the exception ends the body and comes out of the resume call
    // that continued it, on the other side of the hand-off.
    throw_value(exception("RuntimeException", "boom"));
}

// The joined std::string lives only inside this helper and is gone when it returns. Callers can
// therefore pass the result straight to a suspend, which may throw, without holding a local that
// needs a destructor.
Pval prefixed(const char* prefix, Pval v) {
    std::string s = prefix + show(v);
    return str(s);
}

// function () {
//     try { Fiber::suspend("first"); }
//     catch (LogicException $e) { $x = Fiber::suspend("caught " . $e->getMessage()); return "ret $x"; }
//     return "no";
// }
Pval body_catches(Pval) {
    Frame<2> f;
    f.enter();
    Try t;
    // The first branch runs the guarded code, and the else branch is entered when an exception is
    // raised in it. Here that exception comes from outside, through tavun_fiber_throw, and appears
    // at the suspend below.
    TAVUN_TRY(t) {
        tavun_fiber_suspend(str("first"));
        // On the path without an exception the try is closed before the frame is left, the same
        // order that attempt() in the fixture uses.
        t.close();
        return f.leave(str("no"));
    } else {
        // The exception goes into a frame slot first, since building the message string and
        // suspending again both happen while it is still needed.
        f[0] = t.caught();
        // A PHP catch clause takes only its own class and subclasses, so any other exception must
        // travel on unchanged.
        if (!is_a(f[0], "LogicException")) rethrow(f[0]);
        // Slot 0 of an exception is its message. Suspending from the handler makes the throw call
        // on the other side return normally, with "caught in" for the message "in".
        f[1] = tavun_fiber_suspend(prefixed("caught ", tavun::errors::exception_slot(f[0], 0)));
        return f.leave(prefixed("ret ", f[1]));
    }
}

// function () { Fiber::suspend(1); return 2; }
Pval body_once(Pval) {
    tavun_fiber_suspend(integer(1));
    return integer(2);
}

// function () { echo "ran\n"; return "done"; }
Pval body_plain_return(Pval) {
    out("ran");
    return str("done");
}

// function ($n) { $sum = 0; for ($i = 0; ; $i++) { if ($i % 3 == 0) usleep(3000);
//                 $sum += Fiber::suspend($i); } }
// Every third round answers slower than a waiting side spins, so hand-offs
// take both the quick and the sleeping path of the wait.
Pval body_counts(Pval) {
    for (int64_t i = 0;; i++) {
        // Rounds 0, 3 and 6 sleep, so the first number is already late for the caller of start.
        if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(3));
        Pval got = tavun_fiber_suspend(integer(i));
        // Round i must be answered with i * 10, so after handing out 3 it expects 30. A lost,
        // repeated or swapped value ends the body early with a text that the final getReturn check
        // would show.
        if (static_cast<int64_t>(got.payload) != i * 10) return str("out of step");
        // Nine numbers, 0 to 8, are handed out. The answer 80 to the last one ends the body.
        if (i == 8) return str("done");
    }
}

class Fibers : public ManagedThread {
protected:
    void SetUp() override {
        ManagedThread::SetUp();
        // Fibers are created from a name string, so each body has to be registered under the name
        // its case uses. Every body takes one Pval, even where the PHP closure has no parameter;
        // those cases start with null.
        register_function("body_values", body_values, 1);
        register_function("body_throws", body_throws, 1);
        register_function("body_catches", body_catches, 1);
        register_function("body_once", body_once, 1);
        register_function("body_plain_return", body_plain_return, 1);
        register_function("body_counts", body_counts, 1);
    }
};

struct SequenceCase {
    const char* name;
    // Holds no opening tag and no show(), because php_lines puts the prelude with both in front.
    const char* php;
    // A plain function pointer, so only lambdas without captures fit and each case has to create
    // its own fiber. It reports through out(), one line for each line the PHP prints.
    void (*drive)();
};

// SequenceTexts picks cases 0, 5 and 6 by position, so a new case belongs at the end, or those
// indexes must move with it.
const SequenceCase SEQUENCES[] = {
    {"suspend and resume values, return value",
     R"PHP(
$f = new Fiber(function ($x) { $a = Fiber::suspend($x + 1); echo "got $a\n";
                               $b = Fiber::suspend($a * 2); echo "got $b\n"; return $a + $b; });
show($f->isStarted());
show($f->start(10));
show($f->isSuspended()); show($f->isRunning());
show($f->resume(5));
show($f->resume(7));
show($f->getReturn()); show($f->isTerminated()); show($f->isSuspended()); show($f->isStarted());
)PHP",
     [] {
         Pval f = tavun_fiber_create(str("body_values"));
         out(show(tavun_fiber_is_started(f)));
         out(outcome([&] { return tavun_fiber_start(f, integer(10)); }));
         out(show(tavun_fiber_is_suspended(f)));
         out(show(tavun_fiber_is_running(f)));
         // "got 5" is logged before "10": the body writes its line while this call waits, and the
         // result is logged only once the fiber has suspended again.
         out(outcome([&] { return tavun_fiber_resume(f, integer(5)); }));
         out(outcome([&] { return tavun_fiber_resume(f, integer(7)); }));
         out(show(tavun_fiber_get_return(f)));
         out(show(tavun_fiber_is_terminated(f)));
         out(show(tavun_fiber_is_suspended(f)));
         out(show(tavun_fiber_is_started(f)));
     }},
    {"an exception thrown in the fiber leaves through resume",
     R"PHP(
$f = new Fiber(function () { Fiber::suspend(1); throw new RuntimeException("boom"); });
show($f->start());
try { $f->resume(); } catch (RuntimeException $e) { echo get_class($e), ": ", $e->getMessage(), "\n"; }
show($f->isTerminated());
)PHP",
     [] {
         Pval f = tavun_fiber_create(str("body_throws"));
         out(outcome([&] { return tavun_fiber_start(f, null()); }));
         // outcome() turns the exception into "RuntimeException: boom", the same text the PHP
         // catch block echoes.
         out(outcome([&] { return tavun_fiber_resume(f, null()); }));
         out(show(tavun_fiber_is_terminated(f)));
     }},
    {"an exception thrown in is caught and the fiber suspends again",
     R"PHP(
$f = new Fiber(function () {
    try { Fiber::suspend("first"); }
    catch (LogicException $e) { $x = Fiber::suspend("caught " . $e->getMessage()); return "ret $x"; }
    return "no";
});
show($f->start());
show($f->throw(new LogicException("in")));
show($f->resume("r"));
show($f->getReturn());
)PHP",
     [] {
         Pval f = tavun_fiber_create(str("body_catches"));
         out(outcome([&] { return tavun_fiber_start(f, null()); }));
         out(outcome([&] { return tavun_fiber_throw(f, exception("LogicException", "in")); }));
         out(outcome([&] { return tavun_fiber_resume(f, str("r")); }));
         out(show(tavun_fiber_get_return(f)));
     }},
    {"an exception thrown in and not caught comes back out of throw",
     R"PHP(
$f = new Fiber(function () { Fiber::suspend(1); return 2; });
show($f->start());
try { $f->throw(new LogicException("out")); } catch (LogicException $e) { echo get_class($e), ": ", $e->getMessage(), "\n"; }
show($f->isTerminated());
)PHP",
     [] {
         Pval f = tavun_fiber_create(str("body_once"));
         out(outcome([&] { return tavun_fiber_start(f, null()); }));
         // The body has no try around its suspend, so the exception ends the fiber and returns to
         // the caller that threw it in.
         out(outcome([&] { return tavun_fiber_throw(f, exception("LogicException", "out")); }));
         out(show(tavun_fiber_is_terminated(f)));
     }},
    {"a fiber that never suspends",
     R"PHP(
$f = new Fiber(function () { echo "ran\n"; return "done"; });
show($f->start());
show($f->getReturn()); show($f->isTerminated());
)PHP",
     [] {
         Pval f = tavun_fiber_create(str("body_plain_return"));
         out(outcome([&] { return tavun_fiber_start(f, null()); }));
         out(show(tavun_fiber_get_return(f)));
         out(show(tavun_fiber_is_terminated(f)));
     }},
    {"FiberError for start twice, resume before start and after the end, suspend outside",
     R"PHP(
function tryit($fn) { try { show($fn()); } catch (FiberError $e) { echo get_class($e), ": ", $e->getMessage(), "\n"; } }
$f = new Fiber(function () { Fiber::suspend(1); return 2; });
tryit(fn() => $f->resume());
tryit(fn() => $f->throw(new Exception("x")));
tryit(fn() => $f->start());
tryit(fn() => $f->start());
tryit(fn() => $f->resume());
tryit(fn() => $f->resume());
tryit(fn() => Fiber::suspend(1));
)PHP",
     [] {
         Pval f = tavun_fiber_create(str("body_once"));
         out(outcome([&] { return tavun_fiber_resume(f, null()); }));
         out(outcome([&] { return tavun_fiber_throw(f, exception("Exception", "x")); }));
         out(outcome([&] { return tavun_fiber_start(f, null()); }));
         // The refused second start leaves the fiber suspended, which is why the next resume still
         // finishes the body and gives null.
         out(outcome([&] { return tavun_fiber_start(f, null()); }));
         out(outcome([&] { return tavun_fiber_resume(f, null()); }));
         out(outcome([&] { return tavun_fiber_resume(f, null()); }));
         // Called on the test's own thread with no fiber running, so it must raise a FiberError
         // instead of waiting for a resume.
         out(outcome([&] { return tavun_fiber_suspend(integer(1)); }));
     }},
    {"getReturn before the start, while suspended and after an exception",
     R"PHP(
function tryit($fn) { try { show($fn()); } catch (Throwable $e) { echo get_class($e), ": ", $e->getMessage(), "\n"; } }
$f = new Fiber(function () { Fiber::suspend(1); throw new RuntimeException("boom"); });
tryit(fn() => $f->getReturn());
tryit(fn() => $f->start());
tryit(fn() => $f->getReturn());
tryit(fn() => $f->resume());
tryit(fn() => $f->getReturn());
)PHP",
     [] {
         Pval f = tavun_fiber_create(str("body_throws"));
         // Each round asks for the return value and then moves the fiber on: before the start,
         // then while suspended. The last query after the loop covers the fiber that ended by an
         // exception, making five lines.
         for (int i = 0; i < 2; i++) {
             out(outcome([&] { return tavun_fiber_get_return(f); }));
             out(outcome([&] { return i == 0 ? tavun_fiber_start(f, null()) : tavun_fiber_resume(f, null()); }));
         }
         out(outcome([&] { return tavun_fiber_get_return(f); }));
     }},
};

TEST_F(Fibers, SequencesMatchPhp) {
    TAVUN_REQUIRE_PHP();
    for (const SequenceCase& c : SEQUENCES) {
        SCOPED_TRACE(c.name);
        // Empties the log so that lines left from earlier do not count for this case.
        take_out();
        c.drive();
        std::vector<std::string> ours = take_out();
        std::vector<std::string> php = php_lines(c.php);
        EXPECT_EQ(ours, php);
    }
}

// Expected texts of two of the sequences, so the cases stand without php-cli.
TEST_F(Fibers, SequenceTexts) {
    take_out();
    SEQUENCES[0].drive();
    EXPECT_EQ(take_out(), (std::vector<std::string>{"false", "11", "true", "false", "got 5", "10", "got 7", "null",
                                                    "12", "true", "false", "true"}));
    SEQUENCES[5].drive();
    EXPECT_EQ(take_out(), (std::vector<std::string>{
                              "FiberError: Cannot resume a fiber that is not suspended",
                              "FiberError: Cannot resume a fiber that is not suspended",
                              "1",
                              "FiberError: Cannot start a fiber that has already been started",
                              "null",
                              "FiberError: Cannot resume a fiber that is not suspended",
                              "FiberError: Cannot suspend outside of a fiber",
                          }));
    SEQUENCES[6].drive();
    EXPECT_EQ(take_out(), (std::vector<std::string>{
                              "FiberError: Cannot get fiber return value: The fiber has not been started",
                              "1",
                              "FiberError: Cannot get fiber return value: The fiber has not returned",
                              "RuntimeException: boom",
                              "FiberError: Cannot get fiber return value: The fiber threw an exception",
                          }));
}

// Departure from php-cli: a value that is not a fiber answers null and
// false where PHP's typed parameters raise a TypeError before the call.
TEST_F(Fibers, DepartureAValueThatIsNoFiberAnswersNull) {
    Pval not_fiber = integer(42);
    EXPECT_EQ(show(tavun_fiber_start(not_fiber, null())), "null");
    EXPECT_EQ(show(tavun_fiber_resume(not_fiber, null())), "null");
    EXPECT_EQ(show(tavun_fiber_get_return(not_fiber)), "null");
    for (auto q : {tavun_fiber_is_started, tavun_fiber_is_running, tavun_fiber_is_suspended, tavun_fiber_is_terminated})
        EXPECT_EQ(show(q(not_fiber)), "false");
}

}  // namespace

namespace {

// Hand-offs answered at once and after a sleep (on both sides) deliver every
// value to the right side in order, and the fiber's end reaches its resumer.
TEST_F(Fibers, QuickAndSlowHandOffsKeepValuesInStep) {
    Pval f = tavun_fiber_create(str("body_counts"));
    EXPECT_EQ(outcome([&] { return tavun_fiber_start(f, null()); }), "0");
    // Resume i answers the number handed out before it and receives the next: at i = 4 it sends 30
    // and gets 4.
    for (int64_t i = 1; i <= 8; i++) {
        // Delays the owner at 4 and 8, so the fiber has to wait long too, not just the resumer.
        if (i % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(3));
        EXPECT_EQ(outcome([&] { return tavun_fiber_resume(f, integer((i - 1) * 10)); }), std::to_string(i));
    }
    EXPECT_EQ(outcome([&] { return tavun_fiber_resume(f, integer(80)); }), "null");
    EXPECT_EQ(show(tavun_fiber_get_return(f)), "done");
    EXPECT_EQ(show(tavun_fiber_is_terminated(f)), "true");
}

// A fiber started while its owner may run on one processor only: its thread
// inherits that affinity and waits without spinning; every hand-off still
// delivers its value in order.
TEST_F(Fibers, HandOffsOnOneProcessor) {
    cpu_set_t before, one;
    // Pid 0 means the calling thread. The test stops if this fails, so the mask restored at the
    // end is one that was really read.
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    // Must come before the fiber starts, because a new thread takes its affinity from the thread
    // that creates it.
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    Pval f = tavun_fiber_create(str("body_counts"));
    EXPECT_EQ(outcome([&] { return tavun_fiber_start(f, null()); }), "0");
    for (int64_t i = 1; i <= 8; i++)
        EXPECT_EQ(outcome([&] { return tavun_fiber_resume(f, integer((i - 1) * 10)); }), std::to_string(i));
    EXPECT_EQ(outcome([&] { return tavun_fiber_resume(f, integer(80)); }), "null");
    EXPECT_EQ(show(tavun_fiber_get_return(f)), "done");
    // Later tests may run on this same thread and would otherwise stay on one processor. The
    // checks in between are EXPECTs, so a failed one still reaches this line.
    ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
}

}  // namespace
