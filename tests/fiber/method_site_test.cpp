// A method called by a name value inside a fiber: the call site offers no
// direct call there (the runtime's own call refuses Fiber::suspend inside
// the method, a direct one would not), so what Fiber::suspend in the method
// does is the same through the site's helper as through the runtime; outside
// a fiber both give PHP's "Cannot suspend outside of a fiber".
//
//   class Waits { function wait() { return Fiber::suspend("w"); } }
//   function calls_wait($p) { $m = "wait"; ... $p->$m() ... }
#include "fixture.h"

using namespace fiber_test;

namespace {

constexpr int32_t WAITS = 7901;
TavunMethodSite g_site;

Pval waits_wait(Pval self) {
    Frame<1> f;
    f.enter_with({self});
    static constexpr TavunFunctionInfo FN = function_info("wait", "/app/f.php");
    enter_function(FN, 3);
    Pval r = tavun_fiber_suspend(str("w"));
    leave_function();
    return f.leave(r);
}

Pval calls_wait(Pval p) {
    Frame<2> f;
    f.enter_with({p});
    f[1] = str("wait");
    out(tavun_method_site_entry(&g_site, f[0], f[1], 0) ? "offered" : "declined");
    out("helper: " + outcome([&] { return method_call(g_site, f[0], f[1]); }));
    out("runtime: " + outcome([&] { return tavun_method_call_site(&g_site, f[0], f[1], nullptr, 0); }));
    return f.leave(str("done"));
}

class MethodSiteInFiber : public ManagedThread {
protected:
    void SetUp() override {
        ManagedThread::SetUp();
        tavun_register_class(WAITS, "Waits", 5, 0, nullptr, 0, nullptr, 0, 0);
        tavun_register_method_gc(WAITS, "wait", 4, reinterpret_cast<const void*>(&waits_wait), 1, 0,
                                 TAVUN_FUNCTION_GC_ABI);
        register_function("calls_wait", calls_wait, 1);
    }
};

TEST_F(MethodSiteInFiber, SuspendInTheMethodActsAsThroughTheRuntime) {
    Frame<2> f;
    f.enter();
    f[0] = tavun_new_object(WAITS, 0, "Waits", 5);
    // Filled outside any fiber (where the suspend fails with PHP's text,
    // through the runtime and directly alike), the site offers the method
    // there.
    EXPECT_EQ(outcome([&] { return tavun_method_call_site(&g_site, f[0], str("wait"), nullptr, 0); }),
              "FiberError: Cannot suspend outside of a fiber");
    EXPECT_NE(tavun_method_site_entry(&g_site, f[0], str("wait"), 0), nullptr);
    EXPECT_EQ(outcome([&] { return method_call(g_site, f[0], str("wait")); }),
              "FiberError: Cannot suspend outside of a fiber");
    f[1] = tavun_fiber_create(str("calls_wait"));
    std::string r = outcome([&] { return tavun_fiber_start(f[1], f[0]); });
    for (int i = 0; i < 4 && r != "null"; i++) r = outcome([&] { return tavun_fiber_resume(f[1], null()); });
    EXPECT_EQ(show(tavun_fiber_get_return(f[1])), "done");
    std::vector<std::string> lines = take_out();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "declined");
    EXPECT_EQ(lines[1].substr(8), lines[2].substr(9)) << lines[1] << " / " << lines[2];
    EXPECT_NE(tavun_method_site_entry(&g_site, f[0], str("wait"), 0), nullptr) << "offered again outside";
    f.leave();
}

}  // namespace
