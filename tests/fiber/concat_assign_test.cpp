// `.=` on a local variable (tavun_concat_assign) while a fiber holds the
// variable's older value, and a fiber's own variable appended to after it
// handed the value out, with the fiber on the driving thread and on its own:
// the holder on the other side of the switch keeps the bytes it was given.
//
//   function keeps($s) { $got = Fiber::suspend("kept"); return $s; }
//   function appends($s) {
//       for (...) $s .= "f";  Fiber::suspend($s);
//       for (...) $s .= "g";  return $s;
//   }
#include "fixture.h"
#include "gc/fibers/host_switch.h"

using namespace fiber_test;
namespace fibers = tavun::gc::fibers;

namespace {

Pval keeps(Pval s) {
    Frame<2> f;
    f.enter_with({s});
    f[1] = tavun_fiber_suspend(str("kept"));
    return f.leave(f[0]);
}

Pval appends(Pval s) {
    Frame<1> f;
    f.enter_with({s});
    for (int i = 0; i < 30; i++) tavun_concat_assign(&f[0], str("f"));
    tavun_fiber_suspend(f[0]);
    for (int i = 0; i < 30; i++) tavun_concat_assign(&f[0], str("g"));
    return f.leave(f[0]);
}

class FiberHolds : public ManagedThread, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        ManagedThread::SetUp();
        fibers::set_host_switch_enabled(GetParam());
        register_function("keeps", keeps, 1);
        register_function("appends", appends, 1);
    }
    void TearDown() override {
        ManagedThread::TearDown();
        fibers::set_host_switch_enabled(true);
    }
};

// The variable's string is the fiber's argument; the fiber suspends holding
// it while the variable grows on.
TEST_P(FiberHolds, TheFibersArgumentKeepsItsBytes) {
    Frame<2> f;
    f.enter();
    f[0] = str("abcdefgh");
    for (int i = 0; i < 10; i++) tavun_concat_assign(&f[0], str("x"));
    const std::string given = show(f[0]);
    f[1] = tavun_fiber_create(str("keeps"));
    EXPECT_EQ(outcome([&] { return tavun_fiber_start(f[1], f[0]); }), "kept");
    for (int i = 0; i < 40; i++) tavun_concat_assign(&f[0], str("y"));
    EXPECT_EQ(outcome([&] { return tavun_fiber_resume(f[1], null()); }), "null");
    EXPECT_EQ(show(tavun_fiber_get_return(f[1])), given);
    EXPECT_EQ(show(f[0]), given + std::string(40, 'y'));
    f.leave();
}

// The fiber's variable is suspended out to the driver, which keeps it while
// the fiber's variable grows on.
TEST_P(FiberHolds, TheSuspendedValueKeepsItsBytes) {
    Frame<3> f;
    f.enter();
    f[1] = tavun_fiber_create(str("appends"));
    Attempt started = attempt([&] { return tavun_fiber_start(f[1], str("from the driver")); });
    ASSERT_FALSE(started.threw);
    f[2] = started.value;
    const std::string handed = "from the driver" + std::string(30, 'f');
    EXPECT_EQ(show(f[2]), handed);
    EXPECT_EQ(outcome([&] { return tavun_fiber_resume(f[1], null()); }), "null");
    EXPECT_EQ(show(f[2]), handed);
    EXPECT_EQ(show(tavun_fiber_get_return(f[1])), handed + std::string(30, 'g'));
    f.leave();
}

INSTANTIATE_TEST_SUITE_P(Paths, FiberHolds, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Hosted" : "OwnThread"; });

}  // namespace
