// The hub's Notification, Biometric and Share classes on the platform's
// services when the bridge's platform is selected.
#include "apple/backend_support.h"
#include "device/apple/backends.h"
#include "device/apple/notify.h"
#include "device/apple/permissions.h"
#include "device/misc.h"

namespace appletest {
namespace {

class HubMisc : public Backend {
protected:
    void SetUp() override {
        Backend::SetUp();
        saved_ = apple::families();
        tavun::device::apple::select_platform(true);
        // Notification state is reset here and again in TearDown, so nothing carries over from or
        // into another test.
        tavun::device::apple::notify::reset_for_tests();
    }
    void TearDown() override {
        tavun::device::apple::notify::reset_for_tests();
        tavun::device::apple::select_platform(false);
        apple::families() = saved_;
        Backend::TearDown();
    }
    static tavun::device::Answer call(const char* cls, const char* method, std::vector<Pval> args = {}) {
        return tavun::device::misc::call_static(cls, method, tavun::device::Args(args.data(), args.size()));
    }
    Commands commands{"osascript"};
    apple::Families saved_;
};

TEST_F(HubMisc, NotificationsBiometricsAndShares) {
    auto a = call("Notification", "show", {S("Title"), S("Body")});
    ASSERT_EQ(a.kind, tavun::device::Answer::VALUE) << a.message;
    EXPECT_EQ(commands.args("osascript"),
              (std::vector<std::string>{"-e", "display notification \"Body\" with title \"Title\""}));
    commands.answer("osascript", "", "not allowed\n", 1);
    a = call("Notification", "show", {S("Title"), S("Body")});
    EXPECT_EQ(a.kind, tavun::device::Answer::FAILURE);
    EXPECT_EQ(a.message, "osascript: not allowed");

    fake::set("la.policy.1", 1);
    fake::set("la.policy.2", 1);
    fake::set("la.type", 2);
    EXPECT_EQ(tavun::value::to_string_lossy(call("Biometric", "type").value), "faceid");
    fake::set("la.ok", 1);
    // The outcome is checked at the callback named last, not in the returned Answer. "1," is its
    // two arguments, the second dumping as nothing.
    call("Biometric", "verify", {S("Unlock"), S("dev_record2")});
    EXPECT_EQ(delivered(1), (std::vector<std::string>{"1,"}));

    mark();
    a = call("Share", "text", {S("hello"), S(""), S("dev_record2")});
    ASSERT_EQ(a.kind, tavun::device::Answer::VALUE) << a.message;
    EXPECT_EQ(calls_with("NSSharingServicePicker initWithItems:"),
              (std::vector<std::string>{"NSSharingServicePicker initWithItems: NSString hello"}));
    // The callback's result depends on the choice made in the picker, so the choice comes after
    // the picker is checked and before delivered; the chosen name becomes the second argument.
    fake::share_choose(std::string("Messages"));
    EXPECT_EQ(delivered(1), (std::vector<std::string>{"1,Messages"}));
}

}  // namespace
}  // namespace appletest
