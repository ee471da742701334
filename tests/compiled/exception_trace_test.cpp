// The trace, file and message of exceptions thrown again and again from one
// place, by the script or raised by the runtime (1 % 0):
// each exception reads the trace its frames had when it was made, read
// after those frames returned, as the debug_backtrace taken at the throw
// gives it; exceptions made elsewhere (another line, another caller, a
// deeper stack) read their own; a write to one exception's trace leaves the
// others' as they were; collections between the throws change nothing.
//
//   function thrower($line) {            // line 10 of /app/t.php
//       $bt = debug_backtrace();         // at the throw's line
//       throw new Exception("x");       // line 11 or 12
//   }                                    // (or: $x = 1 % 0; raised there)
//   function relay($line) { return thrower($line); }   // line 31
//   function catcher($line, $via) {      // line 20
//       try { $via ? relay($line) : thrower($line); }  // line 21
//       catch (Exception $e) { return $e; }
//   }
#include <gtest/gtest.h>

#include <string>

#include "bound_heap.h"
#include "compiled.h"
#include "gc/schedule.h"

using namespace tavun::compiled;

namespace {

constexpr std::string_view FILE_T = "/app/t.php";

std::string text(Pval v) {
    size_t n = 0;
    const char* p = tavun_string_bytes(&v, &n);
    return std::string(p, n);
}

// `eager`: a rooted slot of the test's, which receives the debug_backtrace
// taken just before the throw. `raised`: the runtime raises the exception
// instead of the script's throw, a DivisionByZeroError of `1 % 0` at line
// 11 and of `1 / 0` at line 12 (so their messages alternate).
bool raised = false;

Pval thrower(Pval line, Pval* eager) {
    Frame<1> f;
    f.enter_with({line});
    static constexpr TavunFunctionInfo FN = function_info("thrower", FILE_T);
    enter_function(FN, 10);
    update_current_line(static_cast<uint32_t>(f[0].payload));
    *eager = tavun_debug_backtrace();
    if (raised) {
        if (f[0].payload == 12)
            tavun_div(integer(1), integer(0));
        else
            tavun_mod(integer(1), integer(0));
        ADD_FAILURE() << "the division by zero returned";
    }
    throw_value(tavun_new_exception(str("x"), integer(0)));
}

// The message and class each kind of throw gives.
std::string message_of(uint32_t line) { return !raised ? "x" : line == 12 ? "Division by zero" : "Modulo by zero"; }
void expect_kind(Pval e, uint32_t line) {
    EXPECT_EQ(text(tavun_exception_get_message(e)), message_of(line));
    EXPECT_EQ(tavun_object_is_a(e, "DivisionByZeroError", 19), raised);
}

Pval relay(Pval line, Pval* eager) {
    Frame<1> f;
    f.enter_with({line});
    static constexpr TavunFunctionInfo FN = function_info("relay", FILE_T);
    enter_function(FN, 30);
    update_current_line(31);
    Pval r = thrower(f[0], eager);
    leave_function();
    return f.leave(r);
}

Pval catcher(uint32_t line, bool via, Pval* eager) {
    Frame<2> f;
    f.enter_with({integer(line)});
    static constexpr TavunFunctionInfo FN = function_info("catcher", FILE_T);
    enter_function(FN, 20);
    update_current_line(21);
    Try t;
    TAVUN_TRY(t) {
        via ? relay(f[0], eager) : thrower(f[0], eager);
        t.close();
    } else {
        f[1] = t.caught();
    }
    leave_function();
    return f.leave(f[1]);
}

class ExceptionTrace : public compiled_test::BoundHeap {
protected:
    void SetUp() override {
        BoundHeap::SetUp();
        raised = false;
        tavun_push_call_frame("{main}", 6, FILE_T.data(), FILE_T.size(), 1);
        tavun_update_current_line(5);
    }
    void TearDown() override {
        tavun_pop_call_frame();
        BoundHeap::TearDown();
    }
};

// Throws from one of three places, in turn and again, each checked against
// the backtrace taken at its throw and against the text PHP prints.
TEST_F(ExceptionTrace, EveryThrowReadsTheTraceOfItsOwnFrames) {
    struct Place {
        uint32_t line;
        bool via;
        const char* text;
    };
    static const Place PLACES[] = {
        {11, false, "#0 /app/t.php(11): thrower()\n#1 /app/t.php(21): catcher()\n#2 {main}\n"},
        {12, false, "#0 /app/t.php(12): thrower()\n#1 /app/t.php(21): catcher()\n#2 {main}\n"},
        {11, true, "#0 /app/t.php(11): thrower()\n#1 /app/t.php(31): relay()\n#2 /app/t.php(21): catcher()\n#3 {main}\n"},
    };
    Frame<4> f;  // the exceptions of the last two throws, their eager traces
    f.enter();
    std::string previous_message;
    for (int round = 0; round < 24; round++) {
        const Place& p = PLACES[round % 3 == 2 ? 2 : round % 2];
        raised = round >= 12;
        SCOPED_TRACE("round " + std::to_string(round) + (raised ? ", raised" : ", thrown"));
        f[1] = f[0];
        f[3] = f[2];
        f[0] = catcher(p.line, p.via, &f[2]);
        ASSERT_EQ(type_of(f[0]), TAVUN_T_OBJECT);
        EXPECT_EQ(tavun_exception_get_line(f[0]).payload, p.line);
        EXPECT_EQ(text(tavun_exception_get_file(f[0])), FILE_T);
        EXPECT_EQ(text(tavun_exception_get_trace_as_string(f[0])), p.text);
        expect_kind(f[0], p.line);
        // The trace is the backtrace taken at the throw.
        EXPECT_EQ(tavun_identical(tavun_exception_get_trace(f[0]), f[2]).payload, 1u);
        // The exception before keeps what it had.
        if (round) {
            EXPECT_EQ(tavun_identical(tavun_exception_get_trace(f[1]), f[3]).payload, 1u);
            EXPECT_EQ(text(tavun_exception_get_message(f[1])), previous_message);
        }
        previous_message = message_of(p.line);
        safepoint();
    }
    f.leave();
}

// Two exceptions from one place; a write to the first one's trace (through
// its copy-on-write entry points, as a script's write reaches it) leaves the
// second one's as it was, nested arrays included.
TEST_F(ExceptionTrace, AWriteToOneTraceLeavesTheOthers) {
    Frame<5> f;
    f.enter();
    f[0] = catcher(11, false, &f[4]);
    f[1] = catcher(11, false, &f[4]);
    const std::string want = text(tavun_exception_get_trace_as_string(f[1]));
    f[2] = tavun_array_set_cow(tavun_exception_get_trace(f[0]), integer(0), str("replaced"));
    f[3] = tavun_share(tavun_array_get(tavun_exception_get_trace(f[1]), integer(1)));
    f[3] = tavun_array_set_cow(f[3], str("line"), integer(999));
    EXPECT_EQ(text(tavun_exception_get_trace_as_string(f[1])), want);
    EXPECT_EQ(text(tavun_exception_get_trace_as_string(f[0])), want);
    EXPECT_EQ(text(tavun_array_get(f[2], integer(0))), "replaced");
    EXPECT_EQ(tavun_array_get(f[3], str("line")).payload, 999u);
    f.leave();
}

// The collector runs at every safepoint, between the throws and inside the
// frames: each trace is still its own frames'.
TEST_F(ExceptionTrace, CollectionsBetweenThrowsChangeNothing) {
    tavun::gc::allocation::set_collect_at_every_safepoint(true);
    const uint64_t before = collections();
    Frame<2> f;
    f.enter();
    for (int i = 0; i < 40; i++) {
        const uint32_t line = i % 2 ? 12 : 11;
        raised = i >= 20;
        f[0] = catcher(line, i % 3 == 0, &f[1]);
        safepoint();
        EXPECT_EQ(tavun_exception_get_line(f[0]).payload, line);
        const std::string t = text(tavun_exception_get_trace_as_string(f[0]));
        const std::string top = "#0 /app/t.php(" + std::to_string(line) + "): thrower()\n" +
                                (i % 3 == 0 ? "#1 /app/t.php(31): relay()\n" : "#1 /app/t.php(21): catcher()\n");
        EXPECT_EQ(t.rfind(top, 0), 0u) << t;
        EXPECT_EQ(tavun_identical(tavun_exception_get_trace(f[0]), f[1]).payload, 1u);
        expect_kind(f[0], line);
    }
    EXPECT_GE(collections() - before, 40u);
    f.leave();
}


// A caught exception belongs to its catcher: the thread's thrown slot, a
// root until the catch, no longer holds it. (It held on until the thread's
// next throw, so a heap that ended after a catch left the next heap a root
// into freed memory; the collector's verifier stopped the next test.)
TEST_F(ExceptionTrace, TheCatchEmptiesTheThrownSlot) {
    Frame<2> f;
    f.enter();
    f[0] = catcher(11, false, &f[1]);
    EXPECT_EQ(type_of(f[0]), TAVUN_T_OBJECT);
    EXPECT_EQ(type_of(tavun_get_thrown_val()), TAVUN_T_NULL);
    f.leave();
}

}  // namespace
