// Notifications, biometrics, sharing and haptics: the simulated answers with
// their log lines and delayed callbacks, and outside virtual-device mode
// notifications to a stand-in org.freedesktop.Notifications (python3-dbusmock's
// notification_daemon template on a private session bus), the unavailable
// answers without a session bus, and the platform's missing biometrics,
// share sheet and haptics.
#include <sys/stat.h>

#include <cstdlib>

#include "device/misc.h"
#include "device/virtual.h"
#include "family_support.h"
#include "private_bus.h"
#include "support/env.h"
#include "support/eventually.h"

using namespace tavun;
using namespace devtest;
using device::DVal;

namespace {

class DeviceMisc : public ::testing::Test {
protected:
    static void SetUpTestSuite() { register_json_callbacks(); }
    void SetUp() override {
        t_json.clear();
        device::clear_simulated();
    }
    ThreadHeap heap;
};

device::Answer call(const char* cls, const char* method, std::vector<Pval> args = {}) {
    return device::call_static(cls, method, device::Args(args.data(), args.size()));
}
std::string answer(const char* cls, const char* method, std::vector<Pval> args = {}) {
    return answer_text(call(cls, method, std::move(args)));
}
int64_t shown(std::vector<Pval> args) {
    device::Answer a = call("Notification", "show", std::move(args));
    EXPECT_EQ(a.kind, device::Answer::VALUE) << a.message;
    return a.kind == device::Answer::VALUE ? value::to_int(a.value) : 0;
}
void step(uint64_t ms) {
    device::advance(ms);
    device::drain();
}

TEST_F(DeviceMisc, SimulatedNotificationsCountAndClickLater) {
    int64_t first = shown({s("Hi"), s("there"), s("dev_json1")});
    EXPECT_EQ(shown({s("T")}), first + 1);  // one counter, every show
    step(500);
    EXPECT_TRUE(t_json.empty());  // no click simulated: nothing called
    device::simulate("notification.click", DVal(true));
    int64_t id = shown({s("A"), value::null(), s("dev_json1")});
    step(99);
    EXPECT_TRUE(t_json.empty());
    step(1);
    EXPECT_EQ(t_json, std::vector<std::string>{std::to_string(id)});
    EXPECT_EQ(device::get_log(),
              (std::vector<std::string>{"notification: Hi | there", "notification: T | ", "notification: A | "}));
    EXPECT_EQ(answer("Notifications", "isavailable"), "true");
    EXPECT_EQ(answer("Notifications", "nosuch"), "declined");
}

TEST_F(DeviceMisc, SimulatedBiometrics) {
    EXPECT_EQ(answer("Biometric", "type"), "\"fingerprint\"");
    device::simulate("biometric.available", DVal(false));
    EXPECT_EQ(answer("Biometric", "kind"), "\"none\"");
    EXPECT_EQ(answer("Biometric", "isavailable"), "false");
    device::clear_simulated();
    EXPECT_EQ(answer("Biometric", "verify", {value::null(), s("dev_json2")}), "null");
    device::simulate("biometric", DVal("0"));
    EXPECT_EQ(answer("Biometric", "authenticate", {s("Pay"), s("dev_json2")}), "null");
    step(299);
    EXPECT_TRUE(t_json.empty());
    step(1);
    EXPECT_EQ(t_json, (std::vector<std::string>{"true null", "false \"failed\""}));
    EXPECT_EQ(device::get_log(), (std::vector<std::string>{"biometric: Verify your identity -> verified",
                                                          "biometric: Pay -> failed"}));
}

TEST_F(DeviceMisc, SimulatedSharingAndHaptics) {
    EXPECT_EQ(answer("Share", "text", {s("hi"), value::null(), s("dev_json1")}), "true");
    EXPECT_EQ(answer("Share", "url", {s("https://a.example/?q=\"x\"\\"), s("Look")}), "true");
    device::drain();
    EXPECT_EQ(t_json, std::vector<std::string>{"true"});
    const std::string dir = ::testing::TempDir();
    EXPECT_EQ(answer("Share", "file", {s(dir.c_str())}), "failure: Share::file(): " + dir + " does not exist");
    EXPECT_EQ(answer("Share", "file", {s("/nonexistent")}), "failure: Share::file(): /nonexistent does not exist");
    for (const char* m : {"impact", "vibrate", "selection"}) EXPECT_EQ(answer("Haptics", m), "true");
    EXPECT_EQ(answer("Vibration", "vibrate", {i(0)}), "true");
    EXPECT_EQ(answer("Vibration", "feedback", {s("heavy")}), "true");
    EXPECT_EQ(answer("Vibration", "vibrate", {i(99999)}), "true");
    EXPECT_EQ(device::get_log(),
              (std::vector<std::string>{"share: Text(\"hi\") ", "share: Url(\"https://a.example/?q=\\\"x\\\"\\\\\") Look",
                                        "haptics: impact medium", "haptics: vibrate 50ms", "haptics: selection",
                                        "haptics: vibrate 1ms", "haptics: impact heavy", "haptics: vibrate 5000ms"}));
    EXPECT_EQ(answer("Usb", "nosuch"), "declined");
}

TEST_F(DeviceMisc, WithoutThePlatformsServices) {
    device::set_virtual(false);
    const char* had = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    std::string saved = had ? had : "";
    support::env_unset("DBUS_SESSION_BUS_ADDRESS");
    device::Answer no_bus = call("Notification", "notify", {s("T"), s("B")});
    std::string available = answer("Notification", "isavailable");
    // A bus no one listens on counts as none.
    support::env_set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + ::testing::TempDir() + "no_such_bus.sock");
    device::Answer dead_bus = call("Notification", "notify", {s("T"), s("B")});
    if (had) support::env_set("DBUS_SESSION_BUS_ADDRESS", saved);
    else support::env_unset("DBUS_SESSION_BUS_ADDRESS");
    EXPECT_EQ(answer_text(no_bus), "failure: " + std::string(device::misc::NO_NOTIFICATIONS));
    EXPECT_EQ(answer_text(dead_bus), "failure: " + std::string(device::misc::NO_NOTIFICATIONS));
    EXPECT_EQ(available, "false");

    EXPECT_EQ(answer("Biometric", "type"), "\"none\"");
    EXPECT_EQ(answer("Biometric", "canauthenticate"), "false");
    EXPECT_EQ(answer("Biometric", "verify", {s("Pay"), s("dev_json2")}), "null");
    device::drain();
    EXPECT_EQ(t_json, std::vector<std::string>{"false \"" + std::string(device::misc::NO_BIOMETRICS) + "\""});
    EXPECT_EQ(answer("Share", "text", {s("hi")}), "failure: " + std::string(device::misc::NO_SHARING));
    EXPECT_EQ(answer("Share", "isavailable"), "true");
    for (const char* m : {"impact", "vibrate", "selection", "isavailable"}) EXPECT_EQ(answer("Haptics", m), "false") << m;
    EXPECT_TRUE(device::get_log().empty());
}

TEST_F(DeviceMisc, NotificationsReachTheSessionService) {
    NET_REQUIRE("dbus-daemon");
    REQUIRE_PY("dbusmock");
    device::set_virtual(false);
    MockService daemon("notify", {"--template", "notification_daemon"}, "org.freedesktop.Notifications",
                       "/org/freedesktop/Notifications", "N = '/org/freedesktop/Notifications'\n", true);
    ASSERT_TRUE(daemon.py(""));
    EXPECT_EQ(answer("Notifications", "isavailable"), "true");
    int64_t id = shown({s("Build done"), s("3 \"warnings\"")});
    EXPECT_GT(id, 0);
    EXPECT_TRUE(daemon.py("calls = [c for c in obj(N).GetCalls() if c[1] == 'Notify']\n"
                          "assert len(calls) == 1, calls\n"
                          "a = calls[0][2]\n"
                          "assert a[0] == 'tavun' and a[1] == 0 and a[3] == 'Build done', a\n"
                          "assert a[4] == '3 \"warnings\"' and list(a[5]) == [] and a[7] == -1, a\n"));
}

// A notification shown with a callback offers the default action; the
// service's click posts the callback once with the notification's number, a
// close releases it, and a look-alike signal from another bus client is not
// delivered to it.
TEST_F(DeviceMisc, NotificationClicksReachTheCallback) {
    NET_REQUIRE("dbus-daemon");
    REQUIRE_PY("dbusmock");
    device::set_virtual(false);
    MockService daemon("clicks", {"--template", "notification_daemon"}, "org.freedesktop.Notifications",
                       "/org/freedesktop/Notifications",
                       "N = '/org/freedesktop/Notifications'\n"
                       "def emit(member, sig, args):\n"
                       "    obj(N).EmitSignal('org.freedesktop.Notifications', member, sig, args)\n",
                       true);
    ASSERT_TRUE(daemon.py(""));
    auto wait_for = [](size_t calls) {
        tavun_test::eventually([&] {
            device::poll(20);
            return t_json.size() >= calls;
        }, std::chrono::milliseconds(0));
    };
    const int64_t clicked = shown({s("Build done"), s("open the log"), s("dev_json1")});
    const int64_t closed = shown({s("Second"), s(""), s("dev_json1")});
    ASSERT_GT(clicked, 0);
    // The service numbers them 1 and 2; the default action is offered.
    EXPECT_TRUE(daemon.py("calls = [c for c in obj(N).GetCalls() if c[1] == 'Notify']\n"
                          "assert len(calls) == 2, calls\n"
                          "assert list(calls[0][2][5]) == ['default', ''], calls[0][2][5]\n"));
    // Another client's look-alike signal for the first one.
    EXPECT_TRUE(daemon.py("m = dbus.lowlevel.SignalMessage(N, 'org.freedesktop.Notifications', 'ActionInvoked')\n"
                          "m.append(dbus.UInt32(1), 'default')\n"
                          "bus.send_message(m)\n"
                          "bus.flush()\n"));
    device::poll(300);
    EXPECT_TRUE(t_json.empty());
    EXPECT_TRUE(daemon.py("emit('NotificationClosed', 'uu', [dbus.UInt32(2), dbus.UInt32(2)])\n"
                          "emit('ActionInvoked', 'us', [dbus.UInt32(1), 'default'])\n"
                          "emit('ActionInvoked', 'us', [dbus.UInt32(1), 'default'])\n"
                          "emit('ActionInvoked', 'us', [dbus.UInt32(2), 'default'])\n"));
    wait_for(1);
    device::poll(300);
    EXPECT_EQ(t_json, std::vector<std::string>{std::to_string(clicked)});
    (void)closed;
}

}  // namespace
