// The platform backends behind the capability and permission table.
#include "apple/backend_support.h"
#include "device/apple/backends.h"
#include "device/apple/notify.h"
#include "device/apple/permissions.h"
#include "device/platform.h"
#include "support/env.h"

namespace appletest {
namespace {

// Checks capability and permission answers of the Apple backends against scripted frameworks,
// first asked directly and then through the device hub. The fixture swaps the installed backends
// into the process-wide families table and puts the saved table back afterwards. Tests script what
// the frameworks report, ask by name and, for a permission request, run the main run loop until
// the answer arrives.
class Backends : public Backend {
protected:
    void SetUp() override {
        Backend::SetUp();
        // The copy has to be taken before install_backends() changes the table, or the teardown
        // would restore the wrong one.
        saved_ = apple::families();
        apple::install_backends();
        apple::notify::reset_for_tests();
    }
    void TearDown() override {
        apple::families() = saved_;
        Backend::TearDown();
    }
    apple::Families saved_;
};

TEST_F(Backends, CapabilitiesAskTheBackends) {
    fake::set_list("av.devices", {"cam|Camera|0"});
    fake::set("ca.input", 77);
    fake::set("la.policy.2", 1);
    EXPECT_TRUE(apple::capability("camera"));
    EXPECT_TRUE(apple::capability("microphone"));
    EXPECT_TRUE(apple::capability("location"));
    EXPECT_TRUE(apple::capability("bluetooth"));
    EXPECT_TRUE(apple::capability("biometric"));
    EXPECT_TRUE(apple::capability("speechrecognition"));
    fake::set_list("av.devices", {});
    fake::set("ca.input", 0);
    fake::set("cl.off", 1);
    fake::set("la.policy.2", 0);
    fake::set("sf.unavailable", 1);
    // Bluetooth is not in this list because none of the settings above turns it off.
    for (const char* name : {"camera", "microphone", "location", "biometric", "speechrecognition"})
        EXPECT_FALSE(apple::capability(name)) << name;
}

TEST_F(Backends, StatusesAndARequestThroughTheFamily) {
    fake::set("sf.status", 0);
    fake::set("cl.status", 2);
    fake::set("cb.auth", 3);
    EXPECT_EQ(apple::permission_status("speech"), "prompt");
    EXPECT_EQ(apple::permission_status("location"), "denied");
    EXPECT_EQ(apple::permission_status("bluetooth"), "granted");
    EXPECT_EQ(apple::permission_status("notifications"), "granted");  // outside a bundle
    fake::set("sf.grant", 3);
    std::optional<tavun::device::DVal> answer;
    apple::request_permissions_to({"speech", "bluetooth"}, [&](tavun::device::DVal map) { answer = std::move(map); });
    // The answer is stored through a reference to a local, so the test waits for it here before
    // going on.
    EXPECT_TRUE(run_main_until([&] { return answer.has_value(); }));
    ASSERT_TRUE(answer);
    EXPECT_EQ(calls_with("SFSpeechRecognizer requestAuthorization:").size(), 1u);
    const tavun::device::DVal* speech = answer->get("speech");
    ASSERT_TRUE(speech);
    // as<bool>() gives a pointer that is null for another type; such an answer counts as false and
    // fails the check.
    EXPECT_EQ(speech->as<bool>() ? *speech->as<bool>() : false, true);
}

}  // namespace
}  // namespace appletest

namespace appletest {
namespace {

// With the platform selected the hub's own capability and permission
// answers are the backends'.
TEST_F(Backends, TheHubAsksThePlatformOnceSelected) {
    fake::set("cb.auth", 3);
    fake::set_list("av.devices", {"cam|Camera|0"});
    // The fixture does not undo this selection, so the test deselects the platform itself below.
    tavun::device::apple::select_platform(true);
    EXPECT_EQ(tavun::device::platform::permission_status("bluetooth"), "granted");
    EXPECT_TRUE(tavun::device::platform::capability("camera"));
    tavun::device::apple::select_platform(false);
    // Deselected, this machine answers: here without a system bus, so
    // without BlueZ.
    const std::optional<std::string> bus = tavun::support::env_get("DBUS_SYSTEM_BUS_ADDRESS");
    tavun::support::env_set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket");
    EXPECT_EQ(tavun::device::platform::permission_status("bluetooth"), "unsupported");
    // A variable that was not set before is removed again, not left set to an empty string.
    if (bus) tavun::support::env_set("DBUS_SYSTEM_BUS_ADDRESS", *bus);
    else tavun::support::env_unset("DBUS_SYSTEM_BUS_ADDRESS");
    // The fake camera is still listed, so a false here shows that the hub no longer asks the Apple
    // backends.
    EXPECT_FALSE(tavun::device::platform::capability("camera"));
}

}  // namespace
}  // namespace appletest
