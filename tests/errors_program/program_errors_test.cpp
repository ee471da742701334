// Runtime raises, error handlers, shutdown functions and the uncaught path
// with the program binding's try frames, throw routine and call guard. The
// protected regions keep only trivially destructible locals; what they
// change and read after a throw is volatile or static.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>

#include "errors/child.h"
#include "errors/errors.h"
#include "objects/object.h"
#include "program.h"
#include "value/array.h"
#include "value/pval.h"

using namespace tavun;

namespace {

// The length comes from strlen, so a text with an embedded NUL would be cut at it.
Pval S(const char* s) { return tavun_pval_string(s, std::strlen(s)); }
std::string T(Pval v) { return value::to_string_lossy(v); }

// ---- the "compiled" functions ----

std::string g_log;

// function on_error($level, $message, $file, $line) { log; return null; }
Pval on_error(Pval level, Pval message, Pval file, Pval line) {
    // Each entry ends in a semicolon, so a test that compares the whole log also notices a second,
    // unexpected call.
    g_log += "handler(" + std::to_string(value::int_of(level)) + "," + T(message) + "," + T(file) + "," +
             std::to_string(value::int_of(line)) + ");";
    return tavun_pval_null();
}
// function strict_handler(...) { throw new ErrorException($message, 0, $level, $file, $line); }
Pval strict_handler(Pval level, Pval message, Pval file, Pval line) {
    // There is no return statement because the throw leaves this function by a jump to the open
    // try frame. The handler's level, file and line go straight into the exception, where the test
    // reads them back.
    throw_to_try_frame(tavun_new_error_exception(message, tavun_pval_int(0), level, file, line));
}
Pval on_shutdown(Pval tag) {
    g_log += "shutdown(" + T(tag) + ");";
    return tavun_pval_null();
}

// The static flag keeps the three functions from being registered twice in one process, while the
// log and the call stack are reset on every call.
void setup() {
    static bool done = false;
    register_program();
    if (!done) {
        done = true;
        tavun_register_function("on_error", 8, reinterpret_cast<const void*>(&on_error), 4);
        tavun_register_function("strict_handler", 14, reinterpret_cast<const void*>(&strict_handler), 4);
        tavun_register_function("on_shutdown", 11, reinterpret_cast<const void*>(&on_shutdown), 1);
    }
    g_log.clear();
    tavun_restore_call_stack_depth(0);
    // This frame stands for the main script. Its null name is why the tests start at depth 1 and
    // why traces end in {main}.
    tavun_push_call_frame(nullptr, 0, "/srv/index.php", 14, 1);
}

extern "C" Pval test_fn_intdiv_by_zero() {
    return errors::boundary([]() -> Pval { errors::throw_error("DivisionByZeroError", "Division by zero"); });
}

class ProgramErrors : public ::testing::Test {
protected:
    void SetUp() override { setup(); }
    // A throw can leave frames or silencing behind when a test fails halfway, so both are put back
    // to zero for the next test.
    void TearDown() override {
        tavun_restore_call_stack_depth(0);
        tavun_silence_restore(0);
    }
};

TEST_F(ProgramErrors, RuntimeRaiseLandsInTheTryFrameWithItsDepths) {
    // The root descriptor below holds this variable's address. Static storage keeps it valid, and
    // its value defined, after the jump.
    static Pval slot;
    tavun_update_current_line(30);
    // Both depths are read before setjmp and not changed afterwards, so they keep defined values
    // in the code that runs after the jump.
    const uint64_t call_depth = tavun_get_call_stack_depth();
    const uint64_t roots = tavun_gc_roots_depth();
    TryFrame f;
    try_frame_open(&f);
    // setjmp returns 0 on the direct call. The throw returns here a second time with a nonzero
    // value, which selects the else branch.
    if (setjmp(f.jump) == 0) {
        // The pushed frame, the silence and the root are left open on purpose. Only the throw can
        // undo them, and the expectations after the branch check that it did.
        tavun_push_call_frame("Calc::ratio", 11, "/srv/calc.php", 13, 8);
        tavun_silence_begin();
        TavunRootDescriptor d[] = {{reinterpret_cast<uint64_t>(&slot), TAVUN_ROOT_VALUE_SLOT, 0}};
        tavun_gc_roots_enter(TAVUN_ROOT_ABI, d, 1);
        test_fn_intdiv_by_zero();
        try_frame_close(&f);
        ADD_FAILURE() << "no throw";
    } else {
        Pval thrown = tavun_get_thrown_val();
        EXPECT_EQ(objects::class_name_of(thrown), "DivisionByZeroError");
        EXPECT_EQ(T(tavun_exception_get_message(thrown)), "Division by zero");
        EXPECT_EQ(T(tavun_exception_get_trace_as_string(thrown)), "#0 /srv/calc.php(8): Calc::ratio()\n#1 {main}\n");
    }
    EXPECT_EQ(tavun_get_call_stack_depth(), call_depth);
    EXPECT_EQ(tavun_silence_depth(), 0u);
    EXPECT_EQ(tavun_gc_roots_depth(), roots);
    EXPECT_EQ(tavun_gc_native_depth(), 0u);
    EXPECT_EQ(tavun_get_call_stack_depth(), 1u);
    // try_frame_close is not reached on the throwing path, so the throw itself must have unlinked
    // the frame.
    EXPECT_EQ(try_chain_head_get(), nullptr);
}

TEST_F(ProgramErrors, ErrorHandlerByNameThroughTheCallGuard) {
    tavun_update_current_line(41);
    tavun_fn_set_error_handler(S("on_error"), tavun_pval_null());
    tavun_fn_trigger_error(S("careful"), tavun_pval_int(512));
    EXPECT_EQ(g_log, "handler(512,careful,/srv/index.php,41);");
    // The handler returned null rather than false, which counts as handled, so no last error is
    // recorded.
    EXPECT_EQ(TAVUN_TYPE_CODE(tavun_fn_error_get_last()), TAVUN_T_NULL);
    tavun_fn_restore_error_handler();
}

TEST_F(ProgramErrors, HandlerThrowPropagatesFromTheTriggerPoint) {
    tavun_update_current_line(7);
    tavun_fn_set_error_handler(S("strict_handler"), tavun_pval_null());
    // It is written between setjmp and the jump and read afterwards. Without volatile its value
    // would be indeterminate.
    volatile int reached = 0;
    TryFrame f;
    try_frame_open(&f);
    if (setjmp(f.jump) == 0) {
        tavun_fn_trigger_error(S("converted"), tavun_pval_int(1024));
        reached = 1;
        try_frame_close(&f);
    } else {
        Pval thrown = tavun_get_thrown_val();
        EXPECT_EQ(objects::class_name_of(thrown), "ErrorException");
        EXPECT_EQ(T(tavun_exception_get_message(thrown)), "converted");
        EXPECT_EQ(value::int_of(tavun_exception_get_severity(thrown)), 1024);
        // The 7 set at the top travels through the handler's line argument into the exception.
        EXPECT_EQ(value::int_of(tavun_exception_get_line(thrown)), 7);
    }
    EXPECT_EQ(reached, 0);
    tavun_fn_restore_error_handler();
    // The in-handler flag was cleared on the way out. (The catch reloaded the
    // position from the innermost frame, whose stored line is the one it was
    // entered with; compiled code sets the line again at its next statement.)
    tavun_update_current_line(7);
    // A second handler must still be called after the first one left by a throw. If the runtime
    // still believed it was inside a handler, the log would stay empty.
    tavun_fn_set_error_handler(S("on_error"), tavun_pval_null());
    tavun_fn_trigger_error(S("again"), tavun_pval_int(1024));
    EXPECT_EQ(g_log, "handler(1024,again,/srv/index.php,7);");
    tavun_fn_restore_error_handler();
}

TEST_F(ProgramErrors, UncaughtFromCompiledThrowAndShutdownFunctionsByName) {
    // An uncaught throw ends the process, so it runs in a child whose exit status and error output
    // can be examined.
    ChildResult r = run_child([] {
        setup();
        Pval args[] = {S("on_shutdown"), S("last")};
        tavun_fn_register_shutdown_function(args, 2);
        tavun_update_current_line(3);
        tavun_push_call_frame("main_loop", 9, "/srv/loop.php", 13, 20);
        throw_to_try_frame(tavun_new_builtin_exception("LogicException", 14, S("no frame"), tavun_pval_null()));
    });
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.err,
              "PHP Fatal error:  Uncaught LogicException: no frame in /srv/loop.php:20\n"
              "Stack trace:\n#0 /srv/loop.php(20): main_loop()\n#1 {main}\n");
}

TEST_F(ProgramErrors, ShutdownFunctionRunsThroughTheGuard) {
    Pval args[] = {S("on_shutdown"), S("orderly")};
    tavun_fn_register_shutdown_function(args, 2);
    // Shutdown is called directly in this process, so the log the function writes to can be read
    // afterwards.
    tavun_shutdown();
    EXPECT_EQ(g_log, "shutdown(orderly);");
}

}  // namespace
