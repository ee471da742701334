// The hub's Location class on CoreLocation when the bridge's platform is
// selected: a one-shot fix from the fake location manager.
#include "apple/backend_support.h"
#include "device/apple/backends.h"
#include "device/apple/permissions.h"
#include "device/location.h"

namespace appletest {
namespace {

class HubLocation : public Backend {
protected:
    void SetUp() override {
        Backend::SetUp();
        saved_ = apple::families();
        tavun::device::apple::select_platform(true);
        fake::set("cl.status", 3);
    }
    void TearDown() override {
        tavun::device::apple::select_platform(false);
        apple::families() = saved_;
        Backend::TearDown();
    }
    apple::Families saved_;
};

TEST_F(HubLocation, AFixThroughTheHub) {
    fake::set_list("cl.events", {"fix 31.25,121.5,8,3,12,0.5,45,1700000000"});
    std::vector<Pval> args = {S("apple_dump")};
    auto a = tavun::device::location::call_static("Location", "getcurrentposition",
                                                  tavun::device::Args(args.data(), args.size()));
    ASSERT_EQ(a.kind, tavun::device::Answer::VALUE) << a.message;
    // The worker thread waits while this (main) thread runs the manager.
    for (int i = 0; i < 300 && t_calls.empty(); ++i) {
        rt::CFRunLoopRunInMode(rt::kCFRunLoopDefaultMode, 0.01, rt::NO);
        tavun::device::drain();
    }
    ASSERT_EQ(t_calls.size(), 1u);
    EXPECT_EQ(t_calls[0].rfind("[latitude:31.25,longitude:121.5,accuracy:8,altitude:12,speed:0.5,heading:45,", 0), 0u)
        << t_calls[0];
    EXPECT_EQ(calls_with("startUpdatingLocation").size(), 1u);
    t_calls.clear();
}

}  // namespace
}  // namespace appletest
