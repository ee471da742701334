// Compiled functions written by hand on the support layer, as the compiler
// would emit them for:
//
//   class DivError {}
//   function checked_div($a, $b) { if ($b == 0) throw new DivError(); return intdiv($a, $b); }
//   function safe_div($a, $b) {
//       try { $r = checked_div($a, $b); }
//       catch (DivError $e) { $r = -1; }
//       finally { $GLOBALS['finally_runs']++; }
//       return $r;
//   }
#include <gtest/gtest.h>

#include "compiled.h"
#include "support/child.h"

using namespace tavun::compiled;

namespace {

constexpr uint32_t DIV_ERROR = 1;
int finally_runs = 0;

Pval checked_div(Pval a, Pval b) {
    Frame<2> f;
    f.enter_with({a, b});
    if (f[1].payload == 0) throw_value(tavun_new_object(DIV_ERROR, 0, "DivError", 8));
    return f.leave(integer(static_cast<int64_t>(f[0].payload) / static_cast<int64_t>(f[1].payload)));
}

Pval safe_div(Pval a, Pval b) {
    Frame<3> f;  // $a, $b, $r
    f.enter_with({a, b});
    Try t;
    TAVUN_TRY(t) {
        f[2] = call("checked_div", {f[0], f[1]});
        t.close();
        finally_runs++;
    } else {
        Pval e = t.caught();
        if (is_a(e, "DivError")) {
            f[2] = integer(-1);
            finally_runs++;
        } else {
            finally_runs++;
            rethrow(e);
        }
    }
    return f.leave(f[2]);
}

class Compiled : public ::testing::Test {
protected:
    void SetUp() override {
        register_program();
        tavun_register_class(DIV_ERROR, "DivError", 8, 0, nullptr, 0, nullptr, 0, 0);
        register_function("checked_div", checked_div, 2);
        register_function("safe_div", safe_div, 2);
        finally_runs = 0;
    }
};

TEST_F(Compiled, TryCatchFinallyOnBothPaths) {
    uint64_t depth = tavun_gc_roots_depth();
    TryFrame* head = try_chain_head_get();
    Pval r = call("safe_div", {integer(7), integer(2)});
    EXPECT_EQ(static_cast<int64_t>(r.payload), 3);
    r = call("safe_div", {integer(7), integer(0)});
    EXPECT_EQ(static_cast<int64_t>(r.payload), -1);
    EXPECT_EQ(finally_runs, 2);
    EXPECT_EQ(tavun_gc_roots_depth(), depth);
    EXPECT_EQ(try_chain_head_get(), head);
}

TEST_F(Compiled, UnmatchedExceptionLeavesThroughTheGuard) {
    // checked_div called directly under the call guard throws DivError out.
    Guarded g = call_guarded(str("checked_div"), {integer(1), integer(0)});
    EXPECT_TRUE(g.threw);
    EXPECT_TRUE(is_a(g.value, "DivError"));
    g = call_entry_guarded(reinterpret_cast<const void*>(safe_div), {integer(9), integer(3)});
    EXPECT_FALSE(g.threw);
    EXPECT_EQ(g.value.payload, 3u);
}

Pval cancels_inside_try() {
    Try t;
    TAVUN_TRY(t) {
        raise_fiber_cancel();
    } else {
        (void)t.caught();  // passes the cancellation on; never returns here
        ADD_FAILURE() << "a catch clause saw the fiber cancellation";
    }
    return str("not reached");
}

TEST_F(Compiled, CatchPassesFiberCancellationOn) {
    uint32_t status = 9;
    Pval r = fiber_guard(reinterpret_cast<const void*>(cancels_inside_try), nullptr, 0, &status);
    EXPECT_EQ(status, 2u);
    EXPECT_EQ(type_of(r), static_cast<uint32_t>(TAVUN_T_NULL));
}

}  // namespace
