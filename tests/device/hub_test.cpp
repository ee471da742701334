// The device hub: the routing of the device class names, the Device and
// Permission classes, the router's view of device failures, and device
// objects with their handles and method calls.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <thread>

#include "device/camera.h"
#include "device/dbus.h"
#include "device/families.h"
#include "device/recognizer.h"
#include "device/v4l2.h"
#include "device_support.h"
#include "private_bus.h"

using namespace tavun;
using namespace devtest;
using testsupport::str;
using testsupport::text;

namespace {

// Each test gets its own thread heap and starts in virtual-device mode until it turns that off;
// the callbacks that tests pass by name, such as dev_record1, are registered once for the suite.
class DeviceHub : public ::testing::Test {
protected:
    static void SetUpTestSuite() { register_callbacks(); }
    ThreadHeap heap;
};

// What the fake family handlers saw: family, class, method, argument count.
std::vector<std::string> g_seen;
// A family handler is a plain function pointer and is not told its family, so the template makes
// one function per family that carries the number in its code. It answers with that number and
// notes what it was given, for example n|Usb|go|2 for family number n.
template <device::Family F>
device::Answer fake_family(std::string_view cls, std::string_view method, device::Args args) {
    g_seen.push_back(std::to_string(static_cast<int>(F)) + "|" + std::string(cls) + "|" + std::string(method) + "|" +
                     std::to_string(args.size()));
    return device::Answer::of(value::integer(static_cast<int>(F)));
}

// The fold expression installs one fake for each index from 0 up to FAMILY_COUNT - 1, which relies
// on the Family enumerators being those numbers without gaps.
template <size_t... I>
void install_fakes(std::index_sequence<I...>) {
    (device::set_family_handler(static_cast<device::Family>(I), &fake_family<static_cast<device::Family>(I)>), ...);
}
// Puts the built families back (and leaves the others without a handler)
// for the suites that run after these.
void remove_fakes() {
    // Clearing comes first: install_families after it fills in only the built families, so the
    // others keep no handler. Reversed, the loop would wipe the built ones too.
    for (size_t i = 0; i < device::FAMILY_COUNT; ++i) device::set_family_handler(static_cast<device::Family>(i), nullptr);
    device::install_families();
}

TEST_F(DeviceHub, EveryClassNameRoutesToItsFamilyWithWhatItReceives) {
    install_fakes(std::make_index_sequence<device::FAMILY_COUNT>());
    using F = device::Family;
    // class name -> (family, what the handler receives: m = method only,
    // ma = method and arguments, cma = class, method and arguments)
    const std::vector<std::tuple<const char*, F, const char*>> table = {
        {"FileDialog", F::FILES, "ma"},      {"FilePicker", F::FILES, "ma"},
        {"Input", F::INPUT, "ma"},           {"Device\\Input", F::INPUT, "ma"},
        {"Microphone", F::AUDIO, "m"},       {"AudioRecorder", F::AUDIO, "m"},
        {"SerialPort", F::SERIAL, "m"},      {"Serial", F::SERIAL, "m"},
        {"HidDevice", F::HID, "ma"},         {"HID", F::HID, "ma"},
        {"Usb", F::USB, "cma"},              {"USB", F::USB, "cma"},
        {"Share", F::MISC, "cma"},           {"Vibration", F::MISC, "cma"},
        {"Haptics", F::MISC, "cma"},         {"Biometric", F::MISC, "cma"},
        {"Notification", F::MISC, "cma"},    {"Notifications", F::MISC, "cma"},
        {"Device\\Pty", F::PTY, "ma"},       {"Pty", F::PTY, "ma"},
        {"BLE", F::BLE, "ma"},               {"Bluetooth", F::BLE, "ma"},
        {"GlobalShortcut", F::SHORTCUT, "ma"}, {"GlobalShortcuts", F::SHORTCUT, "ma"},
        {"Shortcut", F::SHORTCUT, "ma"},     {"Sound", F::SOUND, "ma"},
        {"Audio", F::SOUND, "ma"},           {"Print", F::PRINT, "ma"},
        {"Printer", F::PRINT, "ma"},         {"TrayIcon", F::TRAY, "m"},
        {"Tray", F::TRAY, "m"},              {"Camera", F::CAMERA, "m"},
        {"Speech", F::SPEECH, "ma"},         {"TextToSpeech", F::SPEECH, "ma"},
        {"Location", F::LOCATION, "ma"},     {"Geolocation", F::LOCATION, "ma"},
        {"Sensor", F::SENSORS, "ma"},        {"Sensors", F::SENSORS, "ma"},
        {"Multicast", F::MULTICAST, "ma"},   {"Net\\Multicast", F::MULTICAST, "ma"},
        {"Service", F::SERVICE, "ma"},       {"Device\\Service", F::SERVICE, "ma"},
        {"QRCode", F::BARCODE, "ma"},        {"Barcode", F::BARCODE, "ma"},
    };
    Pval args[] = {value::integer(1), value::integer(2)};
    for (const auto& [cls, family, receives] : table) {
        g_seen.clear();
        device::Answer a = device::call_static(cls, "go", device::Args(args, 2));
        ASSERT_EQ(a.kind, device::Answer::VALUE) << cls;
        EXPECT_EQ(value::int_of(a.value), static_cast<int>(family)) << cls;
        std::string rx = receives;
        // For a handler of the kind cma the class name is kept, as in n|USB|go|2; for ma it is an
        // empty field, n||go|2, and for m the arguments are gone too, n||go|0.
        std::string expected = std::to_string(static_cast<int>(family)) + "|" + (rx == "cma" ? cls : "") + "|go|" +
                               (rx == "m" ? "0" : "2");
        ASSERT_EQ(g_seen.size(), 1u) << cls;
        EXPECT_EQ(g_seen[0], expected) << cls;
    }
    // The three classes the hub answers itself make the 47.
    EXPECT_EQ(table.size() + 3, device::routes().size());
    // Device fails on a method it does not know, while the Permission classes answer the method
    // "all" with a value. Either way the empty g_seen shows that the call reached no family,
    // though every family has a fake.
    for (const char* own : {"Device", "Permission", "Permissions"}) {
        g_seen.clear();
        EXPECT_EQ(device::call_static(own, "all", {}).kind,
                  std::string(own) == "Device" ? device::Answer::FAILURE : device::Answer::VALUE)
            << own;
        EXPECT_TRUE(g_seen.empty()) << own;
    }
    // Class names compare byte for byte: other spellings are declined.
    for (const char* other : {"camera", "CAMERA", "\\Camera", "Cameras", "", "device", "Tavun\\Camera"})
        EXPECT_EQ(device::call_static(other, "list", {}).kind, device::Answer::DECLINED) << other;
    // The fakes have to be gone before the last check, since with them Tray would answer with a
    // value.
    remove_fakes();
    // A family not built yet declines: the router reports the method as
    // undefined.
    EXPECT_EQ(device::call_static("Tray", "list", {}).kind, device::Answer::DECLINED);
}

TEST_F(DeviceHub, TheRouterLowersMethodsAndTakesTheLastSegment) {
    install_fakes(std::make_index_sequence<device::FAMILY_COUNT>());
    g_seen.clear();
    // The hub alone declines \Camera, as the test above shows, so taking the last segment of
    // \App\Camera and lower-casing LIST is the router's work.
    Pval r = tavun_call_static_dynamic("\\App\\Camera", 11, "LIST", 4, nullptr, 0);
    EXPECT_EQ(value::int_of(r), static_cast<int>(device::Family::CAMERA));
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0], std::to_string(static_cast<int>(device::Family::CAMERA)) + "||list|0");
    remove_fakes();
    std::string cls;
    // Methods are matched without regard to case but classes are not: camera finds no route, the
    // hub declines and the router raises an Error. A failure, by contrast, becomes a
    // RuntimeException, as the next test shows.
    EXPECT_EQ(testsupport::raised([] { tavun_call_static_dynamic("camera", 6, "list", 4, nullptr, 0); }, &cls),
              "Call to undefined method camera::list()");
    EXPECT_EQ(cls, "Error");
}

TEST_F(DeviceHub, DeviceFailuresReachTheScriptAsRuntimeExceptions) {
    // A null message stands for the one text that is put together at run time, the answer for the
    // name of 64 letters.
    struct Case {
        const char* method;
        std::vector<Pval> args;
        const char* message;
    };
    // Names of 1 to 64 characters pass here when they hold letters, digits, dots and underscores.
    // A space, a hyphen, a byte above ASCII, a missing or null argument and a 65th character each
    // give the invalid text. FOO shows that the message carries the lower-cased method.
    const std::vector<Case> cases = {
        {"native", {str("share.open")}, "Native operation share.open requires Android or iOS"},
        {"native", {str("ios.keyboard_listen.2")}, "Native operation ios.keyboard_listen.2 requires Android or iOS"},
        {"native", {str(std::string(64, 'a'))}, nullptr},  // the longest valid name
        {"native", {str("a b")}, "Invalid native operation"},
        {"native", {str("")}, "Invalid native operation"},
        {"native", {}, "Invalid native operation"},
        {"native", {value::null()}, "Invalid native operation"},
        {"native", {str(std::string(65, 'a'))}, "Invalid native operation"},
        {"native", {str("share-open")}, "Invalid native operation"},
        {"native", {str("caf\xc3\xa9")}, "Invalid native operation"},
        {"extension", {}, "Native extensions require Android"},
        {"foo", {}, "Call to undefined method Device::foo()"},
        {"FOO", {}, "Call to undefined method Device::foo()"},
    };
    for (const Case& c : cases) {
        std::string expected =
            c.message ? c.message : "Native operation " + std::string(64, 'a') + " requires Android or iOS";
        Pval thrown = value::null();
        std::string cls;
        std::string msg = testsupport::raised(
            [&] {
                // raised() hands back only the class and the message, so the exception value is
                // copied out on its way and thrown on.
                try {
                    tavun_call_static_dynamic("Device", 6, c.method, strlen(c.method), c.args.data(),
                                              static_cast<uint32_t>(c.args.size()));
                } catch (const testsupport::TestThrown& t) {
                    thrown = t.value;
                    throw;
                }
            },
            &cls);
        EXPECT_EQ(cls, "RuntimeException") << c.method;
        EXPECT_EQ(msg, expected) << c.method;
        // Even the undefined methods of Device carry the code device.failed, in slot 5 of the
        // exception, because Device fails where another class would decline.
        EXPECT_EQ(text(errors::exception_slot(thrown, 5)), "device.failed") << c.method;
    }
    // The same failures at the hub itself.
    Pval a = str("share.open");
    device::Answer ans = device::call_static("Device", "native", device::Args(&a, 1));
    EXPECT_EQ(ans.kind, device::Answer::FAILURE);
    EXPECT_EQ(ans.message, "Native operation share.open requires Android or iOS");
}

TEST_F(DeviceHub, DeviceValuesOfTheHubsOwnMethods) {
    auto call = [](const char* m, std::vector<Pval> args = {}) {
        device::Answer a = device::call_static("Device", m, device::Args(args.data(), args.size()));
        EXPECT_EQ(a.kind, device::Answer::VALUE) << m;
        return a.value;
    };
#if defined(__APPLE__)
    EXPECT_EQ(text(call("platform")), "macos");
#else
    EXPECT_EQ(text(call("platform")), "linux");
#endif
    EXPECT_TRUE(call("isvirtual").payload);
    // In virtual-device mode every capability, known or not, is present.
    Pval caps = call("capabilities");
    std::vector<std::string> pairs = testsupport::pairs_of(caps);
    const std::vector<std::string> names = {
        "filedialog", "notification", "share",      "clipboard",  "openurl",      "microphone",  "camera",
        "videorecording", "location", "accelerometer", "gyroscope", "magnetometer", "compass",     "vibration",
        "bluetooth",  "serial",       "usb",        "hid",        "biometric",    "tray",        "speech",
        "speechrecognition", "print", "barcode",    "input",      "service",      "pty",         "multicast"};
    // ASSERT, because the loop indexes pairs by position: with fewer entries it would read past
    // the end. The loop also fixes the order of the capabilities.
    ASSERT_EQ(pairs.size(), 28u);
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(pairs[i], names[i] + "=1");
    for (const char* m : {"has", "supports", "isavailable"}) {
        EXPECT_TRUE(call(m, {str("teleport")}).payload) << m;
        EXPECT_TRUE(call(m, {}).payload) << m;
    }
    // Outside it the platform answers, by the lower-cased name.
    call("usevirtual", {value::boolean(false)});
    EXPECT_FALSE(call("isvirtual").payload);
    // Tray is found despite its capital; an unknown or an empty name is simply absent rather than
    // an error.
    const std::vector<std::pair<const char*, bool>> platform = {
        {"Tray", true},   {"camera", false},  {"accelerometer", false},
        {"teleport", false}, {"", false}, {"openurl", true}, {"microphone", false},
    };
    for (const auto& [name, present] : platform) EXPECT_EQ(call("has", {str(name)}).payload != 0, present) << name;
    pairs = testsupport::pairs_of(call("capabilities"));
    // The map keeps all 28 keys outside virtual mode; an absent capability has the value false,
    // which pairs_of prints as nothing after the equals sign.
    EXPECT_EQ(pairs.size(), 28u);
    EXPECT_EQ(pairs[0], "filedialog=1");
    EXPECT_EQ(pairs[6], "camera=");
    call("usevirtual", {});  // the flag defaults to true
    EXPECT_TRUE(call("isvirtual").payload);

    // simulate stores under the lower-cased key; a later value replaces it.
    call("simulate", {str("Camera"), value::integer(5)});
    call("simulate", {str("CAMERA"), value::integer(6)});
    ASSERT_TRUE(device::sim("camera"));
    EXPECT_EQ(*device::sim("camera")->as<int64_t>(), 6);
    // Only the script's simulate lower-cases. sim looks the key up as given, so Camera finds
    // nothing although the value was first passed in with that spelling.
    EXPECT_FALSE(device::sim("Camera"));
    call("simulate", {str("nothing")});
    // A key simulated without a value holds a null, which differs from having no entry: sim still
    // returns it.
    EXPECT_EQ(device::sim("nothing")->kind(), device::DVal::NUL);

    device::push_log("a: one");
    device::push_log("b: two");
    EXPECT_EQ(strings_of(call("log")), (std::vector<std::string>{"a: one", "b: two"}));
    EXPECT_EQ(type_code(call("clearlog")), TAVUN_T_NULL);
    EXPECT_TRUE(strings_of(call("log")).empty());
    // poll(-5) and wait() wait 0 ms: nothing is due, nothing delivered.
    uint64_t before = device::vnow();
    EXPECT_EQ(value::int_of(call("poll", {value::integer(-5)})), 0);
    EXPECT_EQ(value::int_of(call("wait")), 0);
    EXPECT_EQ(device::vnow(), before);
}

TEST_F(DeviceHub, PermissionsInVirtualMode) {
    auto call = [](const char* cls, const char* m, std::vector<Pval> args = {}) {
        return device::call_static(cls, m, device::Args(args.data(), args.size()));
    };
    EXPECT_EQ(call("Permission", "foo").kind, device::Answer::DECLINED);
    EXPECT_EQ(strings_of(call("Permissions", "list").value),
              (std::vector<std::string>{"camera", "microphone", "location", "notifications", "bluetooth", "speech",
                                        "biometric", "photos"}));
    // A kind with no simulated permission value counts as granted in virtual mode; the key is the
    // word permission, a dot and the kind.
    EXPECT_EQ(text(call("Permission", "check", {str("camera")}).value), "granted");
    device::simulate("permission.camera", device::DVal("denied"));
    EXPECT_EQ(text(call("Permission", "status", {str("camera")}).value), "denied");
    // Simulated keys are lower case: a kind with capitals finds none.
    EXPECT_EQ(text(call("Permission", "check", {str("Camera")}).value), "granted");
    // require returns an optional text: a message when the permission is denied, nothing when it
    // is granted, so a caller tests it as an error.
    EXPECT_EQ(device::require("camera"), "Permission denied: camera (Permissions::request(['camera'], ...))");
    EXPECT_FALSE(device::require("microphone"));

    Pval kinds = device::DVal(device::DList{device::DVal("camera"), device::DVal("microphone")}).to_pval();
    Pval args[] = {kinds, str("dev_record1")};
    device::Answer a = device::call_static("Permissions", "request", device::Args(args, 2));
    ASSERT_EQ(a.kind, device::Answer::VALUE);
    // A request does not override a simulated denial: camera stays false, printed as an empty
    // value, and microphone is true.
    EXPECT_EQ(testsupport::pairs_of(a.value), (std::vector<std::string>{"camera=", "microphone=1"}));
    EXPECT_EQ(device::get_log(), (std::vector<std::string>{"permissions: camera, microphone"}));
    // The callback gets a copy of the map on the next drain.
    t_calls.clear();
    EXPECT_EQ(device::drain(), 1u);
    // Array is the text a script array turns into, so this shows the kind of the argument, not its
    // contents.
    EXPECT_EQ(t_calls, (std::vector<std::string>{"Array"}));

    struct Kinds {
        Pval arg;
        std::vector<std::string> pairs;
        const char* log;
    };
    // The log names every kind that was read, while the map keeps one entry per name: camera twice
    // in the log is one camera in the answer. Null becomes the empty name, which is granted like
    // the others.
    const std::vector<Kinds> shapes = {
        // a repeated kind keeps one entry in the script array
        {device::DVal(device::DList{device::DVal("camera"), device::DVal("camera")}).to_pval(), {"camera="},
         "permissions: camera, camera"},
        // ints and floats become their text; bools, arrays and null are skipped
        {device::DVal(device::DList{device::DVal(int64_t{7}), device::DVal(1.5), device::DVal(true), device::DVal(),
                                    device::DVal(device::DList{})})
             .to_pval(),
         {"7=1", "1.5=1"}, "permissions: 7, 1.5"},
        // a map gives its values
        {device::DVal::map({{"x", device::DVal("photos")}}).to_pval(), {"photos=1"}, "permissions: photos"},
        {str("speech"), {"speech=1"}, "permissions: speech"},
        {value::null(), {"=1"}, "permissions: "},
    };
    for (const Kinds& k : shapes) {
        device::clear_log();
        device::Answer r = device::call_static("Permission", "request", device::Args(&k.arg, 1));
        EXPECT_EQ(testsupport::pairs_of(r.value), k.pairs) << k.log;
        EXPECT_EQ(device::get_log(), std::vector<std::string>{k.log});
    }
    EXPECT_EQ(device::drain(), 0u);  // no callback was given
}

TEST_F(DeviceHub, PermissionsOutsideVirtualModeAskThePlatform) {
    device::set_virtual(false);
    EXPECT_EQ(device::permission_status("camera"), "unsupported");
    EXPECT_EQ(device::permission_status("photos"), "granted");
    Pval kinds = device::DVal(device::DList{device::DVal("photos"), device::DVal("camera")}).to_pval();
    Pval args[] = {kinds, str("dev_record1")};
    device::Answer a = device::call_static("Permissions", "request", device::Args(args, 2));
    // Virtual mode returned the map from the call itself. Here the call returns null and logs
    // nothing, and the map comes through the callback at the next drain.
    EXPECT_EQ(type_code(a.value), TAVUN_T_NULL);
    EXPECT_TRUE(device::get_log().empty());
    // The answer map arrives as an event.
    t_calls.clear();
    EXPECT_EQ(device::drain(), 1u);
    EXPECT_EQ(t_calls.size(), 1u);
}

// Outside virtual-device mode this machine's devices answer: a bare machine
// (no camera in the platform's list, a capture device that does not open,
// no BlueZ, GeoClue or notification service on the buses, a locale without
// a speech model) and one with each of them (a platform camera, ALSA's
// file plugin as the capture device, python3-dbusmock's BlueZ with an
// adapter, GeoClue's and the notification service's names owned, US
// English with pocketsphinx's model). Video4Linux2 cameras are the
// machine's own: the bare answers take its list as it is.
TEST_F(DeviceHub, CapabilitiesAndPermissionsOutsideVirtualModeFollowTheMachine) {
    NET_REQUIRE("dbus-daemon");
    REQUIRE_PY("dbusmock");
    // Without a model the equipped machine could not report speech recognition, so the test stops
    // early, as a failure where CI is set.
    if (!device::recognizer::available("en-US")) {
        if (std::getenv("CI")) FAIL() << "pocketsphinx or its US English model is not installed";
        GTEST_SKIP() << "pocketsphinx or its US English model is not installed";
    }
    auto has = [](const char* name) {
        Pval a = str(name);
        return device::call_static("Device", "has", device::Args(&a, 1)).value.payload != 0;
    };
    auto status = [](const char* kind) {
        Pval a = str(kind);
        return text(device::call_static("Permission", "check", device::Args(&a, 1)).value);
    };
    // Puts every answer into one line, capabilities as name=0 or name=1 and permissions as
    // name:status, so that a mismatch shows the whole machine at once. It reads the environment of
    // the moment and so must run while the block's settings hold.
    auto answers = [&] {
        std::string out;
        for (const char* c : {"camera", "videorecording", "microphone", "location", "bluetooth", "speechrecognition",
                              "biometric", "accelerometer"})
            out += std::string(c) + "=" + (has(c) ? "1 " : "0 ");
        for (const char* k : {"camera", "microphone", "speech", "location", "notifications", "bluetooth", "biometric",
                              "fingerprint"})
            out += std::string(k) + ":" + status(k) + " ";
        return out;
    };
    const std::string dir = ::testing::TempDir() + "caps_machine" + std::to_string(::getpid());
    ASSERT_EQ(std::system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "'").c_str()), 0);
    const std::string raw = dir + "/mic.raw", conf = dir + "/asound.conf";
    std::ofstream(raw, std::ios::binary) << std::string(32000, '\0');
    // The file plugin takes captured sound from mic.raw and sends what is played to the null
    // device, so capstest opens for capture on a machine without sound hardware.
    std::ofstream(conf) << "pcm.capstest { type file slave.pcm null file \"/dev/null\" infile \"" << raw
                        << "\" format raw }\n";
    // The stock configuration comes first in the colon-separated list, because naming only the new
    // file would leave out ALSA's own definitions.
    Env alsa_conf("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + conf).c_str());
    // LC_ALL and LC_MESSAGES outrank LANG, so they are taken away to let the LANG of each block
    // pick the language.
    Env lc_all("LC_ALL", nullptr), lc_messages("LC_MESSAGES", nullptr), models("TAVUN_SPEECH_MODELS", nullptr);
    device::set_virtual(false);

    std::string bare, equipped;
    {
        // One private bus plays both the system and the session bus. It is declared before the
        // variables that name it, so they are put back before it goes away.
        devtest::PrivateBus bus("caps_bare");
        Env system_bus("DBUS_SYSTEM_BUS_ADDRESS", bus.address.c_str());
        Env session_bus("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str());
        Env alsa("TAVUN_ALSA_DEVICE", "capsnone");
        Env lang("LANG", "xx_XX.UTF-8");
        bare = answers();
    }
    {
        devtest::MockService bluez("caps_bluez", {"--template", "bluez5"}, "org.bluez", "/",
                                   "m = obj('/', 'org.bluez.Mock')\n");
        ASSERT_TRUE(bluez.py("m.AddAdapter('hci0', 'tavun')\n"));
        Env session_bus("DBUS_SESSION_BUS_ADDRESS", bluez.bus.address.c_str());
        // A bus name belongs to a connection and is released when that closes, so both connections
        // have to live until answers() has run.
        device::dbus::Connection geoclue, notifications;
        ASSERT_FALSE(geoclue.open(bluez.bus.address));
        ASSERT_FALSE(geoclue.request_name("org.freedesktop.GeoClue2"));
        ASSERT_FALSE(notifications.open(bluez.bus.address));
        ASSERT_FALSE(notifications.request_name("org.freedesktop.Notifications"));
        // set_platform gets a pointer, so the camera table is static and outlives the block; the
        // pointer is taken back after the answers, so later tests do not see the camera.
        static const device::camera::PlatformCamera one_camera{
            [] { return std::vector<device::camera::PlatformCameraInfo>{{"cam0", "Test Camera", "external"}}; },
            nullptr};
        device::camera::set_platform(&one_camera);
        Env alsa("TAVUN_ALSA_DEVICE", "capstest");
        Env lang("LANG", "en_US.UTF-8");
        equipped = answers();
        device::camera::set_platform(nullptr);
    }
    device::set_virtual(true);
    std::system(("rm -rf '" + dir + "'").c_str());

    // The v4l2 list is read on the real machine, so the expected text for the bare case is put
    // together from it: a listed camera gives granted, an empty list gives denied when refused()
    // is true and unsupported otherwise.
    const bool cams = !device::v4l2::list().empty();
    const std::string bare_camera = cams ? "granted" : device::v4l2::refused() ? "denied" : "unsupported";
    // The biometric permission is granted on both machines although the capability is 0, so the
    // two are separate answers.
    EXPECT_EQ(bare, std::string("camera=") + (cams ? "1" : "0") + " videorecording=" + (cams ? "1" : "0") +
                        " microphone=0 location=0 bluetooth=0 speechrecognition=0 biometric=0 accelerometer=0 "
                        "camera:" + bare_camera + " microphone:unsupported speech:unsupported location:unsupported "
                        "notifications:unsupported bluetooth:unsupported biometric:granted fingerprint:unsupported ");
    EXPECT_EQ(equipped, "camera=1 videorecording=1 microphone=1 location=1 bluetooth=1 speechrecognition=1 biometric=0 "
                        "accelerometer=0 camera:granted microphone:granted speech:granted location:granted "
                        "notifications:granted bluetooth:granted biometric:granted fingerprint:unsupported ");
}

// Outside virtual mode the capabilities "print", "speech" and "notification"
// are their families' probes (lp on PATH, espeak-ng on PATH, the
// notification service's name on the session bus), and each family's
// isAvailable is that capability: a machine without them says so through
// both.
TEST_F(DeviceHub, PrintSpeechAndNotificationCapabilitiesAreTheirFamiliesProbes) {
    NET_REQUIRE("dbus-daemon");
    const std::string dir = ::testing::TempDir() + "caps_probes" + std::to_string(::getpid());
    ASSERT_EQ(std::system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "/bare' '" + dir + "/equipped'").c_str()), 0);
    // A search on PATH asks for the name and the execute bit, so an empty script is enough to
    // stand for each program.
    for (const char* program : {"lp", "espeak-ng"}) {
        const std::string path = dir + "/equipped/" + program;
        std::ofstream(path) << "#!/bin/sh\n";
        ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    }
    const std::pair<const char*, const char*> families[] = {
        {"print", "Printer"}, {"speech", "TextToSpeech"}, {"notification", "Notification"}};
    // The two digits are the capability and the family's isavailable: 10 or 01 would mean that
    // they disagree.
    auto answers = [&] {
        std::string out;
        for (const auto& [capability, cls] : families) {
            Pval a = str(capability);
            const bool has = device::call_static("Device", "has", device::Args(&a, 1)).value.payload != 0;
            const bool available = device::call_static(cls, "isavailable", {}).value.payload != 0;
            out += std::string(capability) + "=" + (has ? "1" : "0") + (available ? "1 " : "0 ");
        }
        return out;
    };
    device::set_virtual(false);
    std::string bare, equipped;
    {
        devtest::PrivateBus bus("caps_probes_bare");
        Env session_bus("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str());
        // PATH changes only after the bus is up: with an empty folder as PATH, no program can be
        // started by its bare name.
        Env path("PATH", (dir + "/bare").c_str());
        bare = answers();
    }
    {
        devtest::PrivateBus bus("caps_probes_equipped");
        Env session_bus("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str());
        device::dbus::Connection notifications;
        ASSERT_FALSE(notifications.open(bus.address));
        ASSERT_FALSE(notifications.request_name("org.freedesktop.Notifications"));
        Env path("PATH", (dir + "/equipped").c_str());
        equipped = answers();
    }
    device::set_virtual(true);
    std::system(("rm -rf '" + dir + "'").c_str());
    EXPECT_EQ(bare, "print=00 speech=00 notification=00 ");
    EXPECT_EQ(equipped, "print=11 speech=11 notification=11 ");
    EXPECT_EQ(answers(), "print=11 speech=11 notification=11 ") << "virtual devices are all there";
}

// ---- device objects ----

struct Probe : device::DevObj {
    // Tests change this to pass the object off as another class: the hub puts it in the undefined
    // method message and picks the closing method by it at shutdown.
    std::string name = "Probe";
    std::vector<std::string> calls;
    std::vector<uint64_t> ticks;
    std::optional<device::Callback> callback;
    std::string_view class_name() const override { return name; }
    // Notes each call before it answers, so a call the hub refuses leaves no entry. Methods arrive
    // in lower case, and one not known here is declined, which the hub turns into an undefined
    // method message with the class name.
    device::Answer call(uint64_t id, std::string_view method, device::Args args) override {
        calls.push_back(std::string(method) + "/" + std::to_string(args.size()));
        if (method == "id") return device::Answer::of(value::integer(static_cast<int64_t>(id)));
        if (method == "fail") return device::Answer::fail("probe failed");
        if (method == "reenter" && callback) {
            // invoke_now runs the callback inside this call, not at the next drain, while the
            // object is still in use; the script gets the object's own handle.
            callback->invoke_now({device::DVal(device::ObjectId{id})});
            return device::Answer::of(value::null());
        }
        if (method == "stop" || method == "close") return device::Answer::of(value::null());
        return device::Answer::declined();
    }
    void advance(uint64_t, uint64_t now_ms) override { ticks.push_back(now_ms); }
};

std::string g_reentry;
// Plays the part of a script function: it calls back into the object it is handed and keeps the
// refusal's text, because the outer call does not report it.
Pval reenter_same(Pval handle) {
    device::Answer a = device::call_method(handle, "Id", {});
    g_reentry = a.message;
    return value::null();
}

TEST_F(DeviceHub, ObjectsAreCalledThroughTheirHandles) {
    auto probe = std::make_shared<Probe>();
    uint64_t id = device::next_obj_id();
    EXPECT_GE(id, device::FIRST_OBJECT_ID);
    Pval h = device::insert_obj(id, probe);
    EXPECT_TRUE(device::is_obj(h));
    EXPECT_EQ(device::class_of(id), "Probe");
    EXPECT_GT(device::next_obj_id(), id);  // never reused

    // ID reaches the probe as id. For an unknown method the message below still spells Nope as the
    // caller did, unlike Device, which reports FOO as foo.
    device::Answer a = device::call_method(h, "ID", {});
    ASSERT_EQ(a.kind, device::Answer::VALUE);
    EXPECT_EQ(static_cast<uint64_t>(value::int_of(a.value)), id);
    a = device::call_method(h, "Nope", {});
    EXPECT_EQ(a.message, "Call to undefined method Probe::Nope()");
    a = device::call_method(h, "fail", {});
    EXPECT_EQ(a.message, "probe failed");
    EXPECT_EQ(probe->calls, (std::vector<std::string>{"id/0", "nope/0", "fail/0"}));

    // Through the router: values come back, failures are RuntimeExceptions.
    Pval r = tavun_call_method_dynamic(h, "id", 2, nullptr, 0);
    EXPECT_EQ(static_cast<uint64_t>(value::int_of(r)), id);
    std::string cls;
    EXPECT_EQ(testsupport::raised([&] { tavun_call_method_dynamic(h, "fail", 4, nullptr, 0); }, &cls), "probe failed");
    EXPECT_EQ(cls, "RuntimeException");

    // What is not a live handle of this thread is declined.
    const std::vector<std::pair<const char*, Pval>> declined = {
        {"plain int", value::integer(static_cast<int64_t>(id))},
        {"marked int below 2^40", device::handle_value(12)},
        {"unknown id", device::handle_value(id + 1000)},
        {"string", str("x")},
    };
    // The plain integer has the very number of a live object, yet is no handle without the mark.
    // id + 1000 is marked and in range but has no entry, so it fails at the lookup and not at the
    // mark.
    for (const auto& [what, v] : declined) {
        EXPECT_FALSE(device::is_obj(v)) << what;
        EXPECT_EQ(device::call_method(v, "id", {}).kind, device::Answer::DECLINED) << what;
    }
    bool other_thread_declines = false;
    // Handles belong to the thread that made them. The thread gets a heap of its own, and it is
    // joined at once, so the captured references stay valid; the result is asserted outside it.
    std::thread([&] {
        ThreadHeap other;
        other_thread_declines = !device::is_obj(h) && device::call_method(h, "id", {}).kind == device::Answer::DECLINED;
    }).join();
    EXPECT_TRUE(other_thread_declines);

    // A script callback that calls the object from inside the object's own
    // call is refused; nothing runs.
    tavun_register_function("dev_reenter", 11, reinterpret_cast<const void*>(&reenter_same), 1);
    probe->callback = capture("dev_reenter");
    probe->calls.clear();
    // The refusal hits only the inner call: the outer one still ends with a value.
    ASSERT_EQ(device::call_method(h, "reenter", {}).kind, device::Answer::VALUE);
    EXPECT_EQ(g_reentry, "device::id() called re-entrantly");
    EXPECT_EQ(probe->calls, (std::vector<std::string>{"reenter/0"}));
    // The borrow ended with the call.
    EXPECT_EQ(device::call_method(h, "id", {}).kind, device::Answer::VALUE);

    // An entry under the same id replaces the first; remove_obj ends it.
    auto second = std::make_shared<Probe>();
    second->name = "Second";
    // h carries the id and not the object, so it now leads to Second, and after remove_obj to
    // nothing.
    device::insert_obj(id, second);
    EXPECT_EQ(device::class_of(id), "Second");
    device::remove_obj(id);
    EXPECT_FALSE(device::is_obj(h));
    EXPECT_FALSE(device::get_obj(id));
}

TEST_F(DeviceHub, ShutdownCallsEachObjectsClosingMethod) {
    // The class name decides: Sound is ended with stop, SerialPort with close, and Probe, the
    // default name, gets no call. All three leave the table, called or not.
    auto sound = std::make_shared<Probe>();
    sound->name = "Sound";
    auto port = std::make_shared<Probe>();
    port->name = "SerialPort";
    auto other = std::make_shared<Probe>();
    device::insert_obj(device::next_obj_id(), sound);
    device::insert_obj(device::next_obj_id(), port);
    device::insert_obj(device::next_obj_id(), other);
    device::close_thread_objects();
    EXPECT_EQ(sound->calls, (std::vector<std::string>{"stop/0"}));
    EXPECT_EQ(port->calls, (std::vector<std::string>{"close/0"}));
    EXPECT_TRUE(other->calls.empty());
    EXPECT_EQ(device::object_count(), 0u);
}

}  // namespace
