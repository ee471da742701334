/*
 * Raises diagnostics through the runtime's C++ and script-facing entry points and checks where
 * each one ends up: in a script handler, in the default output, in the last-error record, or in
 * several of these. The fixture swaps the call guard, the throw routine and the output for test
 * versions, so a case installs a handler, raises something and then inspects the recorded calls
 * and printed messages. Handlers are integer ids whose bodies sit in the scripts() table. The
 * handler stack outlives a single case, so the count of pushed entries must stay exact. Cases that
 * end the process or flip a lasting switch run in a child and are judged by its exit status and
 * output.
 */
#include <gtest/gtest.h>

#include <csetjmp>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../errors/child.h"
#include "../errors/scripts.h"
#include "callframes/callframes.h"
#include "diag/diag.h"
#include "errors/errors.h"
#include "gc/fibers/fibers.h"
#include "value/array.h"
#include "value/pval.h"

using namespace tavun;
using namespace test_scripts;

namespace {

// One handler invocation. The strings are owned copies, so they can be checked after the handler's
// arguments are gone.
struct Call {
    int64_t level;
    std::string message, file;
    int64_t line;
    int64_t reporting;  // what error_reporting() answered inside the handler
};

struct Printed {
    int level;
    std::string message;
};
// The context pointer is the fixture's printed vector, handed over in SetUp. The message is copied
// because a string_view owns nothing.
void sink(int level, std::string_view message, void* ctx) {
    static_cast<std::vector<Printed>*>(ctx)->push_back({level, std::string(message)});
}

// A one-frame stand-in for compiled code's try chain.
thread_local jmp_buf* t_catch = nullptr;
// The value is stored first because the catching side reads it from errors::thrown_value() after
// the jump. The target is cleared before jumping, so a second throw without a new setjmp aborts
// instead of jumping into a frame that may have returned. The 1 makes setjmp return nonzero, which
// selects the else branch in the tests.
void test_throw(Pval v) {
    errors::set_thrown_value(v);
    if (t_catch == nullptr) std::abort();
    jmp_buf* target = t_catch;
    t_catch = nullptr;
    longjmp(*target, 1);
}

class Diagnostics : public ::testing::Test {
protected:
    // Brings mask, silence depth, last error, call stack and scripts back to a known state, since
    // earlier cases on this thread may have changed them. The handler stack is not reset here;
    // TearDown has to leave it empty.
    void SetUp() override {
        diag::set_call_guard(test_guard);
        errors::set_throw_routine(test_throw);
        diag::set_test_sink(sink, &printed);
        diag::set_error_reporting_mask(diag::E_ALL);
        diag::silence_restore(0);
        diag::clear_last_error();
        tavun_restore_call_stack_depth(0);
        // Recorded calls and error_get_last() take their file from this frame, and their line from
        // the update that follows: 7, unless a test moves it.
        tavun_push_call_frame(nullptr, 0, "t.php", 5, 1);
        tavun_update_current_line(7);
        scripts().clear();
    }
    // Pops exactly as many entries as the test still has installed. A test that restores a handler
    // itself must therefore lower `pushed`, and one that installs a handler directly must raise
    // it.
    void TearDown() override {
        for (int i = 0; i < pushed; i++) diag::pop_handler();
        diag::set_test_sink(nullptr, nullptr);
        tavun_restore_call_stack_depth(0);
    }
    // A handler for `mask` that records its calls and returns `result`.
    Pval handler(int64_t id, Pval result) {
        // Reusing an id replaces the earlier body. The lambda holds the fixture's address, so it
        // may run only while this test is alive; the next SetUp clears the table. Asking for
        // error_reporting() with an absent argument reads the value without changing it.
        scripts()[id] = [this, result](const Pval* a, uint32_t n, bool*) {
            EXPECT_EQ(n, 4u);
            calls.push_back({value::int_of(a[0]), std::string(value::string_bytes(a[1])),
                             std::string(value::string_bytes(a[2])), value::int_of(a[3]),
                             value::int_of(tavun_fn_error_reporting(value::absent()))});
            return result;
        };
        return value::integer(id);
    }
    // A null callable is counted too, because it also occupies an entry that needs its own pop.
    void set_handler(Pval callable, Pval levels) {
        tavun_fn_set_error_handler(callable, levels);
        pushed++;
    }
    std::vector<Printed> printed;
    std::vector<Call> calls;
    int pushed = 0;
};

TEST_F(Diagnostics, LabelsByLevel) {
    // Combined values such as 3 or the full mask 32767 match no single level and get "Notice", as
    // do the levels without a label of their own.
    struct {
        uint64_t level;
        const char* label;
    } cases[] = {{1, "Notice"},      {2, "Warning"},  {4, "Notice"},        {8, "Notice"},    {256, "Fatal error"},
                 {512, "Warning"},   {1024, "Notice"}, {2048, "Notice"},    {4096, "Notice"}, {8192, "Deprecated"},
                 {16384, "Deprecated"}, {3, "Notice"}, {32767, "Notice"}};
    for (auto& c : cases) EXPECT_STREQ(diag::label(c.level), c.label) << c.level;
}

// The handler, mask and @ table: who sees a diagnostic, what is printed and
// whether it becomes the last error.
TEST_F(Diagnostics, HandlerMaskAndSilenceTable) {
    // REPORT takes the runtime's own path, which with the queue off goes straight to the default
    // output; in this table only TRIGGER consults the handler.
    enum Source { REPORT, TRIGGER };
    enum HandlerKind { NONE, RETURNS_NULL, RETURNS_FALSE, NOTICES_ONLY, HIDDEN_BY_NULL };
    struct Case {
        const char* what;
        HandlerKind handler;
        Source source;
        int64_t level;
        int64_t mask;
        bool silenced;
        bool expect_call;
        bool expect_print;
        bool expect_last;
    } cases[] = {
        {"no handler, warning", NONE, REPORT, 2, diag::E_ALL, false, false, true, true},
        {"no handler, @", NONE, REPORT, 2, diag::E_ALL, true, false, false, true},
        {"no handler, masked out", NONE, REPORT, 2, 0, false, false, false, true},
        {"runtime report never calls the handler", RETURNS_NULL, REPORT, 2, diag::E_ALL, false, false, true, true},
        {"trigger_error, handler takes it", RETURNS_NULL, TRIGGER, 512, diag::E_ALL, false, true, false, false},
        {"trigger_error, handler returns false", RETURNS_FALSE, TRIGGER, 512, diag::E_ALL, false, true, true, true},
        {"handler for notices only, warning", NOTICES_ONLY, TRIGGER, 512, diag::E_ALL, false, false, true, true},
        {"handler for notices only, notice", NOTICES_ONLY, TRIGGER, 1024, diag::E_ALL, false, true, false, false},
        {"mask 0 still calls the handler", RETURNS_NULL, TRIGGER, 1024, 0, false, true, false, false},
        {"mask 0, handler returns false", RETURNS_FALSE, TRIGGER, 1024, 0, false, true, false, true},
        {"@ still calls the handler", RETURNS_NULL, TRIGGER, 512, diag::E_ALL, true, true, false, false},
        {"@ with no handler", NONE, TRIGGER, 512, diag::E_ALL, true, false, false, true},
        {"null entry hides the handler", HIDDEN_BY_NULL, TRIGGER, 512, diag::E_ALL, false, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        printed.clear();
        calls.clear();
        diag::clear_last_error();
        int before = pushed;
        switch (c.handler) {
            case NONE: break;
            case RETURNS_NULL: set_handler(handler(1, value::null()), value::absent()); break;
            case RETURNS_FALSE: set_handler(handler(1, value::boolean(false)), value::absent()); break;
            // 1024 | 8 is 1032, which lacks the 512 bit, so a user warning passes this handler by
            // and gets the default treatment.
            case NOTICES_ONLY: set_handler(handler(1, value::null()), value::integer(1024 | 8)); break;
            case HIDDEN_BY_NULL:
                set_handler(handler(1, value::null()), value::absent());
                // The null entry lies on top of the real handler and hides it: the lookup does not
                // fall through to the entry below.
                set_handler(value::null(), value::absent());
                break;
        }
        diag::set_error_reporting_mask(c.mask);
        if (c.silenced) tavun_silence_begin();
        if (c.source == REPORT)
            diag::report(static_cast<int>(c.level), "msg");
        else
            tavun_fn_trigger_error(value::from_str("msg"), value::integer(c.level));
        if (c.silenced) tavun_silence_end(value::null());
        diag::set_error_reporting_mask(diag::E_ALL);
        // Each row removes its own entries, two of them for HIDDEN_BY_NULL, or the next row would
        // still see this row's handler.
        while (pushed > before) {
            tavun_fn_restore_error_handler();
            pushed--;
        }
        EXPECT_EQ(!calls.empty(), c.expect_call);
        if (!calls.empty()) {
            EXPECT_EQ(calls[0].level, c.level);
            EXPECT_EQ(calls[0].message, "msg");
            EXPECT_EQ(calls[0].file, "t.php");
            EXPECT_EQ(calls[0].line, 7);
            // Under @ the handler sees the mask cut down to the bits of 4437: 32767 & 4437 is
            // 4437. Bit 512 is not among them, which is why a silenced user warning is not printed
            // by default.
            EXPECT_EQ(calls[0].reporting, c.silenced ? (c.mask & 4437) : c.mask);
        }
        EXPECT_EQ(!printed.empty(), c.expect_print);
        std::optional<diag::Diag> last = diag::last_error();
        // A handler that takes the diagnostic keeps it out of the last-error record. Returning
        // false hands it back to the default path, which records it even when mask 0 prevents the
        // printing.
        EXPECT_EQ(last.has_value(), c.expect_last);
        if (last) {
            EXPECT_EQ(last->message, "msg");
            EXPECT_EQ(last->level, static_cast<uint64_t>(c.level));
        }
    }
}

// The trigger_error rows of the table above, asked of php-cli: whether the
// handler ran, what error_reporting() said inside it, whether anything was
// displayed and whether error_get_last() changed.
TEST(DiagnosticsOracle, TriggerErrorTableMatchesPhp) {
    TAVUN_REQUIRE_PHP();
    struct Case {
        const char* handler;  // none, null, false, notices, hidden
        int level;
        int mask;
        bool silenced;
        const char* expected;  // called reporting printed last
    } cases[] = {
        {"null", 512, 32767, false, "1 32767 0 0"},  {"false", 512, 32767, false, "1 32767 1 1"},
        {"notices", 512, 32767, false, "0 - 1 1"},   {"notices", 1024, 32767, false, "1 32767 0 0"},
        {"null", 1024, 0, false, "1 0 0 0"},         {"false", 1024, 0, false, "1 0 0 1"},
        {"null", 512, 32767, true, "1 4437 0 0"},    {"none", 512, 32767, true, "0 - 0 1"},
        {"hidden", 512, 32767, false, "0 - 1 1"},    {"none", 16384, 32767, false, "0 - 1 1"},
    };
    // `rep` starts as null and error_reporting() returns an integer, so a handler that ran under
    // mask 0 prints "1 0" while one that never ran prints "0 -". The output buffer catches the
    // displayed text and reduces it to a 0 or 1.
    std::string script =
        "function run($kind, $level, $mask, $silenced) {\n"
        "  $GLOBALS['rep'] = null; error_clear_last();\n"
        "  $h = function($l, $m, $f, $n) use ($kind) { $GLOBALS['rep'] = error_reporting(); "
        "return $kind === 'false' ? false : null; };\n"
        "  $pushed = 0;\n"
        "  if ($kind === 'null' || $kind === 'false') { set_error_handler($h); $pushed = 1; }\n"
        "  if ($kind === 'notices') { set_error_handler($h, E_USER_NOTICE | E_NOTICE); $pushed = 1; }\n"
        "  if ($kind === 'hidden') { set_error_handler($h); set_error_handler(null); $pushed = 2; }\n"
        "  error_reporting($mask); ob_start();\n"
        "  if ($silenced) @trigger_error('msg', $level); else trigger_error('msg', $level);\n"
        "  $out = ob_get_clean(); error_reporting(E_ALL);\n"
        "  while ($pushed-- > 0) restore_error_handler();\n"
        "  echo $GLOBALS['rep'] === null ? '0 -' : '1 ' . $GLOBALS['rep'], ' ', $out === '' ? 0 : 1, ' ', "
        "error_get_last() === null ? 0 : 1, \"\\n\";\n"
        "}\n";
    for (const Case& c : cases)
        script += std::string("run('") + c.handler + "', " + std::to_string(c.level) + ", " + std::to_string(c.mask) +
                  ", " + (c.silenced ? "true" : "false") + ");\n";
    // Display has to be on, or the buffer would stay empty and the third column would read 0 in
    // every row.
    std::string out = php_output(script, "-d display_errors=1 -d html_errors=0 -d log_errors=0");
    std::string expected;
    for (const Case& c : cases) expected += std::string(c.expected) + "\n";
    EXPECT_EQ(out, expected);

    // The same rows in this runtime.
    ChildResult r = run_child([&] {
        // The guard and sink lambdas capture nothing, so whatever they share with the loop below
        // has to be static.
        static int64_t reported;
        static bool called;
        static bool return_false;
        // This guard ignores which callable it is given, so the integer 1 is enough as a handler
        // in every row; only return_false changes its answer.
        diag::set_call_guard([](Pval, const Pval*, uint32_t, uint32_t* threw) {
            *threw = 0;
            called = true;
            reported = value::int_of(tavun_fn_error_reporting(value::absent()));
            return return_false ? value::boolean(false) : value::null();
        });
        static int printed;
        diag::set_test_sink([](int, std::string_view, void*) { printed++; }, nullptr);
        for (const Case& c : cases) {
            std::string kind = c.handler;
            called = false;
            printed = 0;
            return_false = kind == "false";
            diag::clear_last_error();
            int pushed = 0;
            if (kind == "null" || kind == "false" || kind == "hidden") {
                tavun_fn_set_error_handler(value::integer(1), value::absent());
                pushed++;
            }
            if (kind == "notices") {
                tavun_fn_set_error_handler(value::integer(1), value::integer(1024 | 8));
                pushed++;
            }
            if (kind == "hidden") {
                tavun_fn_set_error_handler(value::null(), value::absent());
                pushed++;
            }
            tavun_fn_error_reporting(value::integer(c.mask));
            if (c.silenced) tavun_silence_begin();
            tavun_fn_trigger_error(value::from_str("msg"), value::integer(c.level));
            if (c.silenced) tavun_silence_end(value::null());
            tavun_fn_error_reporting(value::integer(32767));
            while (pushed-- > 0) tavun_fn_restore_error_handler();
            // The columns follow the PHP script's order. The sink counts messages, and the count
            // is reduced to 0 or 1 to match.
            std::printf("%s %s %d %d\n", called ? "1" : "0", called ? std::to_string(reported).c_str() : "-",
                        printed ? 1 : 0, diag::last_error() ? 1 : 0);
        }
    });
    EXPECT_EQ(r.out, expected);
}

// Setting a handler returns the callable of the entry it covers and leaves that entry on the
// stack. After four sets and one restore three entries remain, which is what `pushed` tells
// TearDown to pop.
TEST_F(Diagnostics, SetErrorHandlerReturnsThePreviousCallable) {
    EXPECT_EQ(type_code(tavun_fn_set_error_handler(value::integer(1), value::absent())), TAVUN_T_NULL);
    pushed++;
    Pval prev = tavun_fn_set_error_handler(value::integer(2), value::absent());
    pushed++;
    EXPECT_EQ(value::int_of(prev), 1);
    prev = tavun_fn_set_error_handler(value::null(), value::absent());
    pushed++;
    EXPECT_EQ(value::int_of(prev), 2);
    prev = tavun_fn_set_error_handler(value::integer(3), value::absent());
    pushed++;
    EXPECT_EQ(type_code(prev), TAVUN_T_NULL);  // the null entry had no callable
    Pval r = tavun_fn_restore_error_handler();
    pushed--;
    EXPECT_EQ(r.tag, value::boolean(true).tag);
    EXPECT_EQ(r.payload, 1u);
}

TEST_F(Diagnostics, RestoreOnAnEmptyStackReturnsTrue) {
    // Nothing is popped here, so `pushed` stays at 0.
    Pval r = tavun_fn_restore_error_handler();
    EXPECT_EQ(type_code(r), TAVUN_T_BOOL);
    EXPECT_EQ(r.payload, 1u);
}

TEST_F(Diagnostics, ErrorReportingReadsSetsAndMasksUnderSilence) {
    EXPECT_EQ(value::int_of(tavun_fn_error_reporting(value::absent())), 32767);
    // Setting returns the mask that was in force before the call, so the new value 6 is first seen
    // by the next call.
    EXPECT_EQ(value::int_of(tavun_fn_error_reporting(value::integer(6))), 32767);
    EXPECT_EQ(value::int_of(tavun_fn_error_reporting(value::null())), 6);  // null leaves the mask
    EXPECT_EQ(diag::error_reporting_mask(), 6);
    // A string argument is converted by its leading number: "4 apples" sets the mask to 4.
    tavun_fn_error_reporting(value::from_str("4 apples"));
    EXPECT_EQ(diag::error_reporting_mask(), 4);
    // The full mask comes back first, because silence only removes bits: with 4 still set, the
    // call below would answer 4 & 4437, which is 4.
    tavun_fn_error_reporting(value::integer(diag::E_ALL));
    tavun_silence_begin();
    EXPECT_EQ(value::int_of(tavun_fn_error_reporting(value::absent())), 4437);
    tavun_silence_end(value::null());
}

TEST_F(Diagnostics, SilenceDepthNeverGoesBelowZero) {
    EXPECT_EQ(tavun_silence_depth(), 0u);
    // An end without a begin must leave the depth at 0; an unsigned counter that was simply
    // decremented would wrap to a huge value and silence everything after it.
    Pval v = tavun_silence_end(value::integer(42));
    EXPECT_EQ(value::int_of(v), 42);  // the operand passes through
    EXPECT_EQ(tavun_silence_depth(), 0u);
    tavun_silence_begin();
    tavun_silence_begin();
    EXPECT_EQ(tavun_silence_depth(), 2u);
    // Restore sets the depth directly, undoing both begins in one call.
    tavun_silence_restore(0);
    EXPECT_EQ(tavun_silence_depth(), 0u);
}

TEST_F(Diagnostics, TriggerErrorLevels) {
    set_handler(handler(1, value::null()), value::absent());
    tavun_fn_trigger_error(value::from_str("n"), value::absent());
    tavun_fn_trigger_error(value::from_str("w"), value::integer(512));
    tavun_fn_trigger_error(value::from_str("d"), value::integer(16384));
    // Both arguments are converted: the integer 12 becomes the message "12", and the string "1024"
    // becomes the level.
    tavun_fn_trigger_error(value::integer(12), value::from_str("1024"));
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].level, 1024);  // default E_USER_NOTICE
    EXPECT_EQ(calls[1].level, 512);
    EXPECT_EQ(calls[2].level, 16384);
    EXPECT_EQ(calls[3].level, 1024);
    EXPECT_EQ(calls[3].message, "12");  // the message's string form
}

TEST_F(Diagnostics, TriggerErrorRejectsOtherLevelsWithValueError) {
    // The ValueError leaves through the throw routine; it is an exception of
    // class ValueError carrying the PHP 8 message.
    Pval bad[] = {value::integer(0), value::integer(768), value::null(), value::integer(2), value::integer(8192),
                  value::boolean(true)};
    // 768 is 256 + 512, so a combination of two accepted levels is refused. 2 and 8192 are levels
    // the runtime raises itself, but a script may not pass them.
    for (Pval level : bad) {
        jmp_buf target;
        // setjmp returns 0 on the direct pass and 1 when test_throw jumps back. The target is
        // published only after setjmp has filled it, and it is withdrawn if nothing was thrown,
        // because the buffer dies with this iteration.
        if (setjmp(target) == 0) {
            t_catch = &target;
            tavun_fn_trigger_error(value::from_str("x"), level);
            t_catch = nullptr;
            ADD_FAILURE() << "no throw for level " << value::debug_form(level);
        } else {
            Pval thrown = errors::thrown_value();
            EXPECT_EQ(value::to_string_lossy(tavun_exception_get_message(thrown)),
                      "trigger_error(): Argument #2 ($error_level) must be one of E_USER_ERROR, E_USER_WARNING, "
                      "E_USER_NOTICE, or E_USER_DEPRECATED");
        }
    }
    // The level is checked before anything is recorded, so a refused call leaves no last error
    // behind.
    EXPECT_FALSE(diag::last_error().has_value());
}

TEST_F(Diagnostics, HandlerThatThrowsRaisesFromTheDiagnosticsPoint) {
    // A handler signals a throw by setting the flag, and its return value is then the thrown
    // value.
    scripts()[9] = [](const Pval*, uint32_t, bool* threw) {
        *threw = true;
        return value::from_str("thrown by handler");
    };
    set_handler(value::integer(9), value::absent());
    jmp_buf target;
    if (setjmp(target) == 0) {
        t_catch = &target;
        tavun_fn_trigger_error(value::from_str("x"), value::integer(512));
        t_catch = nullptr;
        ADD_FAILURE() << "the handler's throw did not propagate";
    } else {
        EXPECT_EQ(value::to_string_lossy(errors::thrown_value()), "thrown by handler");
    }
    // The handler flag was cleared: the next diagnostic reaches a handler again.
    tavun_fn_restore_error_handler();
    pushed--;
    set_handler(handler(1, value::null()), value::absent());
    tavun_fn_trigger_error(value::from_str("y"), value::integer(512));
    // The throwing handler records nothing, so the single call comes from the second handler.
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(Diagnostics, HandlerRunsInsideTheFiberBarrier) {
    // Static, so that the lambda can write to it without a capture.
    static uint64_t depth_inside;
    scripts()[6] = [](const Pval*, uint32_t, bool*) {
        depth_inside = gc::fibers::barrier_depth();
        return value::null();
    };
    set_handler(value::integer(6), value::absent());
    uint64_t before = gc::fibers::barrier_depth();
    tavun_fn_trigger_error(value::from_str("x"), value::integer(512));
    // The barrier is one level deeper while the handler runs and returns to its former depth
    // afterwards.
    EXPECT_EQ(depth_inside, before + 1);
    EXPECT_EQ(gc::fibers::barrier_depth(), before);
}

TEST_F(Diagnostics, DiagnosticInsideAHandlerGetsTheDefaultOutput) {
    scripts()[5] = [this](const Pval*, uint32_t, bool*) {
        // The empty entry only counts runs of the handler.
        calls.push_back({});
        tavun_fn_trigger_error(value::from_str("nested"), value::integer(512));
        return value::null();
    };
    set_handler(value::integer(5), value::absent());
    tavun_fn_trigger_error(value::from_str("outer"), value::integer(512));
    // The nested diagnostic does not enter the handler again, which would recurse without end. It
    // is printed and recorded instead, while the outer one is taken by the handler, so "nested"
    // remains the last error.
    EXPECT_EQ(calls.size(), 1u);
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_EQ(printed[0].message, "nested");
    EXPECT_EQ(diag::last_error()->message, "nested");
}

TEST_F(Diagnostics, QueueDefersRuntimeReportsUntilFlush) {
    // The queue switch is process-wide and never turned off again: this test
    // runs in a child so that the other cases keep the queue off.
    ChildResult r = run_child([this] {
        diag::enable_queue();
        set_handler(handler(1, value::null()), value::absent());
        tavun_silence_begin();
        diag::warning("queued");
        tavun_silence_end(value::null());
        diag::notice("second");
        // Nothing may reach the handler before the flush. The checks exit with distinct codes from
        // 3 to 9, so the status seen by the parent names the one that failed.
        if (!calls.empty()) std::_Exit(3);
        tavun_diag_flush();
        if (calls.size() != 2) std::_Exit(4);
        // Raised under @, handled after it ended: the handler runs with the
        // silence depth forced to 1, which is put back afterwards.
        if (calls[0].message != "queued" || calls[0].reporting != 4437) std::_Exit(5);
        // The second report was raised outside @, so its handler sees the full mask: the silence
        // state is kept for each queued report separately.
        if (calls[1].message != "second" || calls[1].reporting != 32767) std::_Exit(6);
        if (diag::silence_depth() != 0) std::_Exit(7);
        // Without a handler that takes the level, reports are not queued.
        diag::report(8192, "not queued");
        tavun_fn_restore_error_handler();
        diag::warning("no handler");
        tavun_diag_flush();
        // The handler's count stays at 2, and the two later reports both end in the default
        // output.
        if (calls.size() != 2) std::_Exit(8);
        if (printed.size() != 2) std::_Exit(9);
    });
    EXPECT_EQ(r.exit_status, 0) << r.err;
}

TEST_F(Diagnostics, ErrorGetLastAndClear) {
    EXPECT_EQ(type_code(tavun_fn_error_get_last()), TAVUN_T_NULL);
    // Moves the line away from the 7 set in SetUp, so the 31 expected below shows that the record
    // takes the line current at the report.
    tavun_update_current_line(31);
    diag::warning("careful");
    Pval last = tavun_fn_error_get_last();
    ASSERT_EQ(type_code(last), TAVUN_T_ARRAY);
    const TavunArray* a = value::array_block(last);
    // Guards the direct indexing of entries 0 to 3 below, which also fixes the order of the keys.
    ASSERT_EQ(a->count(), 4u);
    const char* keys[] = {"type", "message", "file", "line"};
    for (int i = 0; i < 4; i++) EXPECT_EQ(value::string_bytes(a->entries[i].key), keys[i]);
    EXPECT_EQ(value::int_of(a->entries[0].value), 2);
    EXPECT_EQ(value::string_bytes(a->entries[1].value), "careful");
    EXPECT_EQ(value::string_bytes(a->entries[2].value), "t.php");
    EXPECT_EQ(value::int_of(a->entries[3].value), 31);
    EXPECT_EQ(type_code(tavun_fn_error_clear_last()), TAVUN_T_NULL);
    EXPECT_EQ(type_code(tavun_fn_error_get_last()), TAVUN_T_NULL);
}

TEST_F(Diagnostics, CompiledCodeWarnings) {
    tavun_diag_warning("x", 0);
    // A null pointer prints nothing even with a nonzero length, just like length 0 with a valid
    // pointer.
    tavun_diag_warning(nullptr, 3);
    EXPECT_TRUE(printed.empty());
    // Five bytes, the last of which is not valid UTF-8; it is replaced by U+FFFD, whose encoding
    // is EF BF BD.
    tavun_diag_warning("bad \xff", 5);
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_EQ(printed[0].level, 2);
    EXPECT_EQ(printed[0].message, "bad \xEF\xBF\xBD");
}

TEST_F(Diagnostics, LabelledWarningsOfThePhpLibrary) {
    // The label is turned back into a level. An unknown string, a value that is not a string and
    // an absent argument all fall back to 2.
    struct {
        Pval label;
        int level;
    } cases[] = {{value::from_str("Deprecated"), 8192}, {value::from_str("Notice"), 8},
                 {value::from_str("Fatal error"), 256}, {value::from_str("Other"), 2},
                 {value::integer(3), 2},                {value::absent(), 2}};
    for (auto& c : cases) {
        printed.clear();
        tavun_fn___tavun_warning(value::from_str("m"), c.label);
        ASSERT_EQ(printed.size(), 1u);
        EXPECT_EQ(printed[0].level, c.level);
    }
    // Labelled diagnostics reach the handlers.
    set_handler(handler(1, value::null()), value::absent());
    tavun_fn___tavun_warning(value::from_str("lib"), value::from_str("Deprecated"));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].level, 8192);
}

TEST(DiagnosticsOutput, DefaultOutputBytesOnStandardError) {
    // No sink is installed here, so the child writes the real bytes to standard error.
    ChildResult r = run_child([] {
        diag::warning("Undefined variable $x");
        diag::deprecated("old");
        tavun_fn_trigger_error(value::from_str("mine"), value::integer(1024));
        diag::report(1, "level one");
    });
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "Warning: Undefined variable $x\nDeprecated: old\nNotice: mine\nNotice: level one\n");
}

TEST(DiagnosticsOutput, ReleaseModeReplacesRuntimeMessagesOnly) {
    ChildResult r = run_child([] {
        tavun_enable_release_diagnostics();
        diag::warning("internal detail");
        // The replacement also reaches the last-error record, so a script cannot read the original
        // text from there either.
        if (diag::last_error()->message != "运行时操作未完成。") std::_Exit(3);
        tavun_fn___tavun_warning(value::from_str("lib detail"), value::from_str("Notice"));
        tavun_fn_trigger_error(value::from_str("user text"), value::integer(512));
    });
    EXPECT_EQ(r.exit_status, 0);
    // Only the text is replaced; the label still follows the level. Library warnings count as
    // runtime messages, while the text passed to trigger_error is printed unchanged.
    EXPECT_EQ(r.err, "Warning: 运行时操作未完成。\nNotice: 运行时操作未完成。\nWarning: user text\n");
}

TEST(DiagnosticsOutput, UserErrorWithoutHandlerEndsTheScriptWith255) {
    ChildResult r = run_child([] {
        tavun_fn_trigger_error(value::from_str("fatal one"), value::integer(256));
        // Reached only if trigger_error returns, so status 255 proves that the call itself ended
        // the process.
        std::_Exit(0);
    });
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.err, "Fatal error: fatal one\n");
}

TEST(DiagnosticsThreads, StateIsPerThread) {
    tavun_fn_error_reporting(value::integer(0));
    // The new thread starts with the full mask and not with the 0 set on the main thread. It
    // leaves its silence depth at 1, and the main thread must still read 0 after the join.
    std::thread t([] {
        EXPECT_EQ(diag::error_reporting_mask(), 32767);
        EXPECT_FALSE(diag::last_error().has_value());
        tavun_silence_begin();
    });
    t.join();
    EXPECT_EQ(tavun_silence_depth(), 0u);
    // Puts the mask back, because the cases without the fixture do not reset it and may run later
    // on this thread.
    tavun_fn_error_reporting(value::integer(32767));
}

}  // namespace
