// Runtime raises meeting compiled code's try frames: the depths a catch gets
// back, nested frames, rethrow from a catch, finally on both paths, the
// thrown-value slot and the fiber-cancel marker.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "binding.h"
#include "callframes/callframes.h"
#include "diag/diag.h"
#include "errors/errors.h"
#include "objects/object.h"
#include "value/array.h"
#include "value/pval.h"

using namespace tavun;

namespace {

std::string g_log;

// The program's instance-of test of a catch clause naming a built-in class;
// the fiber-cancel marker matches no clause.
bool catches(Pval v, const char* cls) {
    return !errors::is_fiber_cancel_marker(v) && objects::is_object(v) &&
           errors::builtin_class_is_a(objects::class_name_of(v), cls);
}

// A builtin that fails with a ValueError from inside runtime code.
extern "C" Pval test_fn_fail(Pval) {
    return errors::boundary([]() -> Pval { errors::throw_error("ValueError", "failed"); });
}

class Protocol : public ::testing::Test {
protected:
    void SetUp() override {
        testbind::install();
        g_log.clear();
        tavun_restore_call_stack_depth(0);
        tavun_silence_restore(0);
        tavun_push_call_frame(nullptr, 0, "/app/index.php", 14, 1);
        tavun_update_current_line(20);
    }
    void TearDown() override {
        tavun_restore_call_stack_depth(0);
        tavun_silence_restore(0);
    }
};

TEST_F(Protocol, CatchGetsBackTheDepthsOfItsTry) {
    tavun_silence_begin();
    static Pval slot_a, slot_b;
    TavunRootDescriptor outer_roots[] = {{reinterpret_cast<uint64_t>(&slot_a), 0, 0}};
    uint64_t outer = tavun_gc_roots_enter(TAVUN_ROOT_ABI, outer_roots, 1);
    const uint64_t call_depth = tavun_get_call_stack_depth();
    const uint32_t silence = tavun_silence_depth();
    const uint64_t roots = tavun_gc_roots_depth();
    const uint64_t native = tavun_gc_native_depth();
    TAVUN_TRY(f) {
        // The throw site is three calls deep, under two more @, with root
        // frames of its own.
        tavun_update_current_line(21);
        tavun_push_call_frame("a", 1, "/app/a.php", 10, 5);
        tavun_push_call_frame("b", 1, "/app/b.php", 10, 6);
        tavun_push_call_frame("c", 1, "/app/c.php", 10, 7);
        tavun_silence_begin();
        tavun_silence_begin();
        TavunRootDescriptor inner_roots[] = {{reinterpret_cast<uint64_t>(&slot_b), 0, 0}};
        tavun_gc_roots_enter(TAVUN_ROOT_ABI, inner_roots, 1);
        Pval args[] = {value::integer(1)};
        tavun_gc_roots_enter_call(TAVUN_ROOT_ABI, value::null(), args, 1);
        test_fn_fail(value::null());
        ADD_FAILURE() << "no throw";
    }
    TAVUN_CATCH(f, v) {
        EXPECT_EQ(objects::class_name_of(v), "ValueError");
        // The exception was made at the throw site.
        EXPECT_EQ(value::to_string_lossy(tavun_exception_get_file(v)), "/app/c.php");
        EXPECT_EQ(value::array_block(tavun_exception_get_trace(v))->count(), 4u);
    }
    EXPECT_EQ(tavun_get_call_stack_depth(), call_depth);
    EXPECT_EQ(tavun_silence_depth(), silence);
    EXPECT_EQ(tavun_gc_roots_depth(), roots);
    EXPECT_EQ(tavun_gc_native_depth(), native);
    // The position is the catching frame's again.
    EXPECT_EQ(callframes::current_file(), "/app/index.php");
    EXPECT_EQ(callframes::current_line(), 21u);
    // The slot was read and cleared by the catch dispatch.
    EXPECT_EQ(type_code(tavun_get_thrown_val()), TAVUN_T_NULL);
    tavun_gc_roots_restore(outer);
}

TEST_F(Protocol, NestedFramesAndRethrowFromACatch) {
    static Pval first;
    TAVUN_TRY(outer) {
        TAVUN_TRY(inner) {
            test_fn_fail(value::null());
        }
        TAVUN_CATCH(inner, v) {
            // Not a TypeError: the dispatch throws it on to the enclosing frame.
            if (catches(v, "TypeError"))
                g_log += "wrong catch;";
            else
                testbind::throw_value(v);
        }
        g_log += "not reached;";
    }
    TAVUN_CATCH(outer, v) {
        first = v;
        g_log += "outer caught " + objects::class_name_of(v) + ";";
    }
    EXPECT_EQ(g_log, "outer caught ValueError;");
    EXPECT_EQ(testbind::try_chain, nullptr);

    // A throw inside a catch block reaches the enclosing frame, because the
    // catching frame was taken off the chain before the jump.
    g_log.clear();
    TAVUN_TRY(outer2) {
        TAVUN_TRY(inner2) { test_fn_fail(value::null()); }
        TAVUN_CATCH(inner2, v) {
            g_log += "inner caught;";
            (void)v;
            tavun_fn___tavun_throw_expr(tavun_new_exception(value::from_str("again"), value::integer(0)));
        }
    }
    TAVUN_CATCH(outer2, v) {
        g_log += "outer got " + value::to_string_lossy(tavun_exception_get_message(v)) + ";";
    }
    EXPECT_EQ(g_log, "inner caught;outer got again;");
    EXPECT_EQ(testbind::try_chain, nullptr);
}

// try { body } finally { log } with the throwing path keeping the value and
// throwing it again after the block.
void with_finally(bool fail) {
    TAVUN_TRY(f) {
        if (fail) test_fn_fail(value::null());
        g_log += "body;";
    }
    TAVUN_CATCH(f, v) {
        g_log += "finally(throw);";
        testbind::throw_value(v);
    }
    g_log += "finally(normal);";
}

TEST_F(Protocol, FinallyRunsOnBothPaths) {
    with_finally(false);
    EXPECT_EQ(g_log, "body;finally(normal);");
    g_log.clear();
    TAVUN_TRY(f) { with_finally(true); }
    TAVUN_CATCH(f, v) { g_log += "caught " + objects::class_name_of(v) + ";"; }
    EXPECT_EQ(g_log, "finally(throw);caught ValueError;");
}

TEST_F(Protocol, FiberCancelMarkerPassesEveryCatchButRunsFinally) {
    TAVUN_TRY(guard) {
        TAVUN_TRY(f) { testbind::throw_value(errors::fiber_cancel_marker()); }
        TAVUN_CATCH(f, v) {
            if (catches(v, "Throwable")) g_log += "caught by Throwable;";
            g_log += "finally;";
            testbind::throw_value(v);
        }
    }
    TAVUN_CATCH(guard, v) {
        EXPECT_TRUE(errors::is_fiber_cancel_marker(v));
        g_log += "guard;";
    }
    EXPECT_EQ(g_log, "finally;guard;");
}

TEST(ThrownSlot, NullUntilSetAndPerThread) {
    std::thread t([] {
        EXPECT_EQ(type_code(tavun_get_thrown_val()), TAVUN_T_NULL);
        tavun_set_thrown_val(value::integer(9));
        EXPECT_EQ(value::int_of(tavun_get_thrown_val()), 9);
    });
    t.join();
    tavun_set_thrown_val(value::integer(4));
    std::thread u([] { EXPECT_EQ(type_code(tavun_get_thrown_val()), TAVUN_T_NULL); });
    u.join();
    EXPECT_EQ(value::int_of(tavun_get_thrown_val()), 4);
    tavun_set_thrown_val(value::null());
}

TEST(TryReset, RegistrationIsStored) {
    static int calls = 0;
    tavun_register_try_reset([] { calls++; });
    ASSERT_NE(errors::try_reset(), nullptr);
    errors::try_reset()();
    EXPECT_EQ(calls, 1);
}

}  // namespace
