// Global shortcuts: parsing into modifiers and key, the canonical forms that
// unregister and isregistered compare, registration order and ids, presses
// delivered through dispatch (a callback that changes the registry), the
// thread's shutdown dropping its entries, and the failure outside
// virtual-device mode.
#include "device/release.h"
#include "device/shortcut.h"
#include "device/virtual.h"
#include "family_support.h"
#include "support/xvfb.h"
#include "support/eventually.h"

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

using namespace tavun;
using namespace devtest;
namespace gs = tavun::device::global_shortcut;

namespace {

class DeviceShortcut : public ::testing::Test {
protected:
    static void SetUpTestSuite() { register_json_callbacks(); }
    void SetUp() override { t_json.clear(); }
    void TearDown() override { gs::unregister_all(); }
    ThreadHeap heap;
};

device::Answer call(const char* method, std::vector<Pval> args = {}) {
    return device::call_static("GlobalShortcut", method, device::Args(args.data(), args.size()));
}
std::string answer(const char* method, std::vector<Pval> args = {}) { return answer_text(call(method, std::move(args))); }
int64_t reg(const char* text) {
    device::Answer a = call("register", {s(text), s("dev_json0")});
    EXPECT_EQ(a.kind, device::Answer::VALUE) << a.message;
    return a.kind == device::Answer::VALUE ? value::to_int(a.value) : 0;
}

TEST(DeviceShortcutParse, ModifiersKeysAndErrors) {
    struct Row {
        const char* text;
        uint32_t modifiers, key;
        const char* error;
    };
    const Row rows[] = {
        {"Ctrl+Shift+K", 6, 75, nullptr},      {"shift + ctrl + k", 6, 75, nullptr},
        {"CTRL+SHIFT+K", 6, 75, nullptr},      {"cmd+a", 8, 65, nullptr},
        {"command+a", 8, 65, nullptr},         {"a+b", 0, 66, nullptr},
        {"Alt+Option+F12", 1, 123, nullptr},   {"super+9", 8, 57, nullptr},
        {"return", 0, 13, nullptr},            {"Control+Del", 2, 46, nullptr},
        {"ctrl+shift", 0, 0, "invalid shortcut without key: ctrl+shift"},
        {"ctrl++", 0, 0, "invalid shortcut without key: ctrl++"},
        {"ctrl+f13", 0, 0, "unknown key in shortcut: f13"},
        {"Ctrl+PageDn", 0, 0, "unknown key in shortcut: pagedn"},
        {"ctrl+f0", 0, 0, "unknown key in shortcut: f0"},
    };
    for (const Row& r : rows) {
        auto p = gs::parse_shortcut(r.text);
        if (r.error) {
            ASSERT_TRUE(std::holds_alternative<std::string>(p)) << r.text;
            EXPECT_EQ(std::get<std::string>(p), r.error);
        } else {
            ASSERT_TRUE(std::holds_alternative<gs::ParsedShortcut>(p)) << std::get<std::string>(p);
            EXPECT_EQ(std::get<gs::ParsedShortcut>(p).modifiers, r.modifiers) << r.text;
            EXPECT_EQ(std::get<gs::ParsedShortcut>(p).key, r.key) << r.text;
        }
    }
}

TEST_F(DeviceShortcut, CanonicalFormsMatchAcrossSpellings) {
    int64_t first = reg("Ctrl+Shift+K");
    EXPECT_EQ(answer("isregistered", {s("shift + ctrl + k")}), "true");
    EXPECT_EQ(answer("unregister", {s("CTRL+SHIFT+K")}), "true");
    EXPECT_EQ(answer("isregistered", {s("ctrl+shift+k")}), "false");
    // Aliases of one modifier name the same keys.
    reg("cmd+a");
    EXPECT_EQ(answer("isregistered", {s("Command+A")}), "true");
    // Two registrations of one text: the older goes first.
    int64_t a1 = reg("ctrl+a"), a2 = reg("ctrl+a");
    EXPECT_EQ(a2, a1 + 1);
    EXPECT_GT(a1, first);
    EXPECT_EQ(answer("unregister", {s("ctrl+a")}), "true");
    EXPECT_EQ(answer("isregistered", {s("ctrl+a")}), "true");
    EXPECT_EQ(answer("unregister", {i(a2)}), "true");
    EXPECT_EQ(answer("unregister", {i(a2)}), "false");
    EXPECT_EQ(answer("unregister", {i(0)}), "false");
    EXPECT_EQ(answer("unregister", {value::null()}), "false");
    EXPECT_EQ(answer("isregistered", {s("")}), "false");
    EXPECT_EQ(answer("register", {s("ctrl+k")}), "failure: GlobalShortcut::register expects string shortcut and callable");
    EXPECT_EQ(answer("register", {s(""), s("dev_json0")}),
              "failure: GlobalShortcut::register expects string shortcut and callable");
    EXPECT_EQ(answer("register", {s("ctrl+nope"), s("dev_json0")}), "failure: unknown key in shortcut: nope");
    EXPECT_EQ(answer("unregisterall"), "null");
    EXPECT_EQ(gs::registered_count(), 0u);
    std::vector<std::string> log = device::get_log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), "shortcut: register Ctrl+Shift+K (id " + std::to_string(first) + ")");
    EXPECT_EQ(log.back(), "shortcut: unregisterAll");
    EXPECT_EQ(answer("isavailable"), "true");
}

Pval unregister_self() {
    t_json.push_back("pressed");
    gs::unregister_all();  // the registry is not locked while a press runs
    return value::null();
}

TEST_F(DeviceShortcut, PressesReachTheirCallbacks) {
    int64_t id = reg("ctrl+alt+t");
    gs::dispatch(static_cast<int32_t>(id));
    gs::dispatch(static_cast<int32_t>(id + 1000));  // no such registration
    EXPECT_EQ(t_json, std::vector<std::string>{"done"});
    tavun_register_function("dev_unregister_self", 19, reinterpret_cast<const void*>(&unregister_self), 0);
    device::Answer a = call("register", {s("f5"), s("dev_unregister_self")});
    ASSERT_EQ(a.kind, device::Answer::VALUE);
    gs::dispatch(static_cast<int32_t>(value::to_int(a.value)));
    EXPECT_EQ(t_json.back(), "pressed");
    EXPECT_EQ(gs::registered_count(), 0u);
    // The thread's shutdown stage takes its entries out.
    reg("ctrl+1");
    gs::drop_thread_shortcuts();
    EXPECT_EQ(gs::registered_count(), 0u);
}

TEST_F(DeviceShortcut, OutsideVirtualModeNoBackend) {
    int64_t before = reg("ctrl+a");
    const char* had = std::getenv("DISPLAY");
    const std::string saved = had ? had : "";
    ::unsetenv("DISPLAY");
    device::set_virtual(false);
    // A test before this one in the process may have held grabs: the
    // backend's thread closes its connection within a tenth of a second of
    // the last release, and until then a display still answers.
    tavun_test::eventually([] { return answer("isavailable") == "false"; }, std::chrono::milliseconds(10));
    EXPECT_EQ(answer("register", {s("ctrl+b"), s("dev_json0")}),
              "failure: GlobalShortcut is not available on this platform yet");
    EXPECT_EQ(answer("isavailable"), "false");
    device::set_virtual(true);
    if (had) ::setenv("DISPLAY", saved.c_str(), 1);
    EXPECT_EQ(reg("ctrl+c"), before + 2);  // the failed registration used its id up
}

// Another X client: grabs Control+Alt and the key symbol given on the root
// window through libX11 (python3's ctypes), says "grabbed" and holds it for
// the seconds given; Xlib's own error handler ends it with status 1 when
// the combination is someone else's.
const char* const OTHER_CLIENT = R"(
import ctypes, sys, time
x = ctypes.CDLL('libX11.so.6')
x.XOpenDisplay.restype = ctypes.c_void_p
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XGrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_int]
x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
d = x.XOpenDisplay(None)
x.XGrabKey(d, x.XKeysymToKeycode(d, int(sys.argv[1], 16)), 4 | 8, x.XDefaultRootWindow(d), 1, 1, 1)
x.XSync(d, 0)
print('grabbed', flush=True)
time.sleep(float(sys.argv[2]))
)";

// Runs OTHER_CLIENT for the key symbol; its first line and, when `hold`
// is 0, its exit status (the client stays meanwhile otherwise).
struct OtherClient {
    FILE* pipe = nullptr;
    OtherClient(const std::string& keysym, int hold) {
        std::ofstream(::testing::TempDir() + "other_client.py") << OTHER_CLIENT;
        pipe = ::popen(("exec python3 " + ::testing::TempDir() + "other_client.py " + keysym + " " +
                        std::to_string(hold) + " 2>/dev/null")
                           .c_str(),
                       "r");
    }
    std::string first_line() {
        char buf[64] = {};
        if (!pipe || !std::fgets(buf, sizeof buf, pipe)) return "";
        std::string l(buf);
        if (!l.empty() && l.back() == '\n') l.pop_back();
        return l;
    }
    int finish() {
        int status = pipe ? ::pclose(pipe) : -1;
        pipe = nullptr;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ~OtherClient() {
        if (pipe) ::pclose(pipe);
    }
};

// Outside virtual mode on a real X server (Xvfb): a registered combination
// is grabbed on the root window, a press from xdotool (Caps Lock on or
// off) reaches the callback once per registration holding it, one another
// client holds fails the registration, and unregistering lets other
// clients grab it again.
TEST_F(DeviceShortcut, KeyGrabsOnAnXServer) {
    if (::system("command -v Xvfb >/dev/null && command -v xdotool >/dev/null") != 0) {
        if (std::getenv("CI")) FAIL() << "Xvfb or xdotool is missing";
        GTEST_SKIP() << "Xvfb or xdotool is not installed";
    }
    tavun_test::Xvfb server;
    ASSERT_TRUE(server.start());
    const char* had = std::getenv("DISPLAY");
    const std::string saved = had ? had : "";
    ::setenv("DISPLAY", server.display().c_str(), 1);
    device::set_virtual(false);
    auto press = [](const char* keys) {
        EXPECT_EQ(::system((std::string("xdotool key ") + keys).c_str()), 0) << keys;
    };
    auto wait_for = [](size_t calls) {
        tavun_test::eventually([&] {
            device::poll(20);
            return t_json.size() >= calls;
        }, std::chrono::milliseconds(0));
    };
    EXPECT_EQ(answer("isavailable"), "true");
    const int64_t first = reg("Ctrl+Shift+K");
    const int64_t again = reg("shift+ctrl+k");
    EXPECT_GT(again, first);
    press("ctrl+shift+k");
    wait_for(2);
    EXPECT_EQ(t_json.size(), 2u);  // both registrations
    press("ctrl+k");               // not the combination
    press("Caps_Lock ctrl+shift+k Caps_Lock");
    wait_for(4);
    EXPECT_EQ(t_json.size(), 4u);

    {
        // Control+Alt+J held by another client for three seconds.
        OtherClient holder("6a", 3);
        ASSERT_EQ(holder.first_line(), "grabbed");
        EXPECT_EQ(answer("register", {s("ctrl+alt+j"), s("dev_json0")}),
                  "failure: GlobalShortcut: the combination is taken by another application");
        EXPECT_EQ(answer("isregistered", {s("ctrl+alt+j")}), "false");
    }

    // Control+Alt+U: ours while registered, free again after.
    reg("ctrl+alt+u");
    {
        OtherClient refused("75", 0);
        EXPECT_EQ(refused.first_line(), "");
        EXPECT_EQ(refused.finish(), 1);
    }
    EXPECT_EQ(answer("unregister", {s("alt+ctrl+u")}), "true");
    {
        OtherClient taken("75", 0);
        EXPECT_EQ(taken.first_line(), "grabbed");
        EXPECT_EQ(taken.finish(), 0);
    }
    gs::unregister_all();
    device::set_virtual(true);
    if (had) ::setenv("DISPLAY", saved.c_str(), 1);
    else ::unsetenv("DISPLAY");
}

}  // namespace
