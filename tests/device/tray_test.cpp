// Tray icons: the TrayIcon object in virtual-device mode (its log lines,
// the simulated menu and click registries, removal) and, outside it, as a
// StatusNotifierItem on a private session bus whose watcher is a
// python3-dbusmock stand-in; python3's dbus module plays the tray host,
// reading the item's properties and menu layout and clicking.
#include <fstream>

#include "device/sni.h"
#include "device/tray.h"
#include "device/virtual.h"
#include "family_support.h"
#include "image_codec/codec.h"
#include "private_bus.h"
#include "ui/mod/frame.h"
#include "value/array.h"
#include "support/eventually.h"

using namespace tavun;
using namespace devtest;

namespace {

// Callbacks that record their own names.
Pval tray_open() {
    t_json.push_back("open");
    return value::null();
}
Pval tray_sound() {
    t_json.push_back("sound");
    return value::null();
}
Pval tray_click() {
    t_json.push_back("click");
    return value::null();
}
Pval tray_sub() {
    t_json.push_back("sub");
    return value::null();
}

class DeviceTray : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        register_json_callbacks();
        tavun_register_function("tray_open", 9, reinterpret_cast<const void*>(&tray_open), 0);
        tavun_register_function("tray_sound", 10, reinterpret_cast<const void*>(&tray_sound), 0);
        tavun_register_function("tray_click", 10, reinterpret_cast<const void*>(&tray_click), 0);
        tavun_register_function("tray_sub", 8, reinterpret_cast<const void*>(&tray_sub), 0);
    }
    void SetUp() override {
        t_json.clear();
        device::clear_simulated();
        device::set_virtual(true);
    }
    void TearDown() override { device::set_virtual(true); }
    ThreadHeap heap;
};

device::Answer on(Pval obj, const char* method, std::vector<Pval> args = {}) {
    return device::call_method(obj, method, device::Args(args.data(), args.size()));
}
std::string text(Pval obj, const char* method, std::vector<Pval> args = {}) {
    return answer_text(on(obj, method, std::move(args)));
}
Pval make(std::vector<Pval> args) {
    device::Answer a = device::construct("TrayIcon", device::Args(args.data(), args.size()));
    EXPECT_EQ(a.kind, device::Answer::VALUE) << a.message;
    return a.value;
}
// An array of (key, value) pairs in order.
Pval arr(std::vector<std::pair<Pval, Pval>> pairs) {
    Pval out = value::from_array(TavunArray::with_capacity(pairs.size()));
    for (auto& [k, v] : pairs) value::array_block(out)->set(k, v);
    return out;
}
// Open, a "-" list value, a checked Sound, a disabled Quit and a submenu.
Pval sample_menu() {
    return arr({{s("Open"), s("tray_open")},
                {i(0), s("-")},
                {s("[x] Sound"), s("tray_sound")},
                {s("Quit"), value::boolean(true)},
                {s("More"), arr({{s("Sub"), s("tray_sub")}, {s("Other"), s("tray_open")}})}});
}
std::vector<std::string> log_since(size_t from) {
    std::vector<std::string> log = device::get_log();
    return std::vector<std::string>(log.begin() + static_cast<ptrdiff_t>(std::min(from, log.size())), log.end());
}

TEST_F(DeviceTray, VirtualModeLogsAndSimulatedClicks) {
    const size_t start = device::get_log().size();
    // The tooltip and the icon's path: the log and the tooltip name the first.
    Pval tray = make({s("App"), s("/icons/app.png")});
    EXPECT_EQ(text(tray, "tooltip"), "\"App\"");
    EXPECT_EQ(text(tray, "setTitle", {s("Idle")}), text(tray, "setTitle", {s("Idle")}));
    EXPECT_EQ(text(tray, "tooltip"), "\"Idle\"");
    on(tray, "setMenu", {sample_menu()});
    on(tray, "onClick", {s("tray_click")});
    on(tray, "setIcon", {s("/tmp/icon.png")});
    on(tray, "notify", {s("Hello"), s("world"), s("tray_open")});
    const Pval canvas = ui::insert_widget_value(ui::kinds::Canvas{32, 32, {}});
    on(tray, "setIcon", {canvas});
    on(tray, "setIcon", {i(987654)});  // no widget: nothing
    EXPECT_EQ(log_since(start),
              (std::vector<std::string>{"tray: add \"App\"", "tray: tooltip \"Idle\"", "tray: tooltip \"Idle\"",
                                        "tray: menu [Open, -, [x] Sound, Quit, More]", "tray: icon /tmp/icon.png",
                                        "tray: notify Hello | world", "tray: dynamic canvas icon 32x32"}));
    // Items by their exact label; "-" (a list value) has none; no label:
    // the click callback.
    on(tray, "click", {s("Open")});
    on(tray, "click", {s("-")});
    on(tray, "click", {s("Nothing")});
    on(tray, "simulateClick", {s("[x] Sound")});
    on(tray, "click");
    device::drain();
    EXPECT_EQ(t_json, (std::vector<std::string>{"open", "sound", "click"}));
    // A second menu replaces the first.
    on(tray, "menu", {arr({{s("Open"), s("tray_sound")}})});
    t_json.clear();
    on(tray, "click", {s("Open")});
    on(tray, "click", {s("Quit")});
    device::drain();
    EXPECT_EQ(t_json, std::vector<std::string>{"sound"});
    // A click already posted runs although its menu, its click callback or
    // the tray itself is gone by the time the events are delivered.
    t_json.clear();
    on(tray, "click", {s("Open")});
    on(tray, "click");
    on(tray, "menu", {arr({{s("Open"), s("tray_open")}})});
    on(tray, "onClick", {value::null()});
    device::drain();
    EXPECT_EQ(t_json, (std::vector<std::string>{"sound", "click"}));
    t_json.clear();
    on(tray, "click", {s("Open")});

    EXPECT_EQ(text(tray, "remove"), "null");
    device::drain();
    EXPECT_EQ(t_json, std::vector<std::string>{"open"});
    EXPECT_EQ(text(tray, "tooltip"), "failure: TrayIcon was removed");
    EXPECT_EQ(text(tray, "hide"), "failure: TrayIcon was removed");
    EXPECT_EQ(text(tray, "remove"), "null");
    EXPECT_EQ(log_since(start).back(), "tray: remove");
    EXPECT_EQ(answer_text(device::call_static("TrayIcon", "isavailable", {})), "true");
}

TEST_F(DeviceTray, MenuTreeNumbering) {
    std::vector<device::tray::MenuItem> items = device::tray::parse_menu(sample_menu());
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(items[0].label, "Open");
    EXPECT_EQ(items[0].tag, 1);
    EXPECT_TRUE(items[1].separator);
    EXPECT_EQ(items[2].label, "Sound");
    EXPECT_TRUE(items[2].checked);
    EXPECT_EQ(items[2].tag, 2);
    EXPECT_FALSE(items[3].enabled);
    EXPECT_FALSE(items[3].callback);
    // The parent takes its number before its children.
    EXPECT_EQ(items[4].tag, 4);
    ASSERT_EQ(items[4].submenu.size(), 2u);
    EXPECT_EQ(items[4].submenu[0].tag, 5);
    EXPECT_EQ(items[4].submenu[1].tag, 6);
    // A list value that is an array is a submenu titled by its text.
    std::vector<device::tray::MenuItem> listed = device::tray::parse_menu(arr({{i(0), arr({{s("A"), s("tray_open")}})}}));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].label, "Array");
    EXPECT_EQ(listed[0].submenu.size(), 1u);
    device::tray::release_menu(items);
    device::tray::release_menu(listed);
}

// Outside virtual mode: the item registers with the watcher; the host reads
// its title, tooltip, icon pixmap and menu, and its Activate and menu
// clicks post the callbacks, each tray only its own.
TEST_F(DeviceTray, StatusNotifierItemOnTheSessionBus) {
    NET_REQUIRE("dbus-daemon");
    REQUIRE_PY("dbusmock");
    MockService watcher("tray", {"org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher"},
                        "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                        "W = '/StatusNotifierWatcher'\n"
                        "def items():\n"
                        "    return [c[2][0] for c in obj(W).GetCalls() if c[1] == 'RegisterStatusNotifierItem']\n"
                        "def item(n, path, i):\n"
                        "    return dbus.Interface(bus.get_object(n, path), i)\n"
                        "P = 'org.freedesktop.DBus.Properties'\n",
                        true);
    ASSERT_TRUE(watcher.py("obj(W).AddMethod('', 'RegisterStatusNotifierItem', 's', '', '')\n"));
    device::set_virtual(false);
    // A 2 x 1 icon: opaque red, half-transparent blue.
    auto image = image_codec::RgbaImage::create(2, 1);
    ASSERT_TRUE(image);
    image.value().pixels = {0xFFFF0000u, 0x800000FFu};
    const std::string icon_path = ::testing::TempDir() + "tray_icon.png";
    std::ofstream(icon_path, std::ios::binary) << image_codec::encode_png(image.value()).value();

    // The tooltip, and the icon's path when given.
    Pval first = make({s("App")});
    Pval second = make({s("Other"), s(icon_path.c_str())});
    EXPECT_EQ(text(first, "setTooltip", {s("Busy")}), text(first, "setTooltip", {s("Busy")}));
    on(first, "setMenu", {sample_menu()});
    on(first, "onClick", {s("tray_click")});
    ASSERT_EQ(text(first, "setIcon", {s(icon_path.c_str())}).rfind("failure", 0), std::string::npos);
    EXPECT_EQ(text(first, "setIcon", {s("/nonexistent/icon.png")}), "failure: cannot read icon /nonexistent/icon.png");
    on(second, "setMenu", {arr({{s("Open"), s("tray_sound")}})});
    // No click callback: the host's activation (one click) calls the
    // double-click one instead, there being no double click to wait for.
    on(second, "onDoubleClick", {s("tray_open")});

    EXPECT_TRUE(watcher.py(
        "names = items()\n"
        "assert len(names) == 2 and all(n.startswith('org.kde.StatusNotifierItem-') for n in names), names\n"
        "one = names[0]\n"
        "p = item(one, '/StatusNotifierItem', P).GetAll('org.kde.StatusNotifierItem')\n"
        "assert p['Title'] == 'Busy' and p['ToolTip'][2] == 'Busy', p\n"
        "assert p['Menu'] == '/MenuBar' and p['ItemIsMenu'] == False, p\n"
        "pix = p['IconPixmap']\n"
        "assert len(pix) == 1 and pix[0][0] == 2 and pix[0][1] == 1, pix\n"
        "assert bytes(pix[0][2]) == bytes([255, 255, 0, 0, 128, 0, 0, 255]), bytes(pix[0][2])\n"
        "m = item(one, '/MenuBar', 'com.canonical.dbusmenu')\n"
        "rev, root = m.GetLayout(0, -1, dbus.Array([], signature='s'))\n"
        "kids = [k for k in root[2]]\n"
        "labels = [(k[0], k[1].get('label', k[1].get('type'))) for k in kids]\n"
        "assert [l for i, l in labels] == ['Open', 'separator', 'Sound', 'Quit', 'More'], labels\n"
        "assert [i for i, l in labels if l != 'separator'] == [1, 2, 3, 4], labels\n"
        "assert kids[2][1]['toggle-state'] == 1 and kids[3][1]['enabled'] == False, kids\n"
        "assert [c[0] for c in kids[4][2]] == [5, 6], kids[4]\n"
        "item(one, '/StatusNotifierItem', 'org.kde.StatusNotifierItem').Activate(0, 0)\n"
        "m.Event(2, 'clicked', dbus.String('', variant_level=1), dbus.UInt32(0))\n"
        "m.Event(3, 'clicked', dbus.String('', variant_level=1), dbus.UInt32(0))\n"
        "m.Event(5, 'hovered', dbus.String('', variant_level=1), dbus.UInt32(0))\n"
        "m.EventGroup([(5, 'clicked', dbus.String('', variant_level=1), dbus.UInt32(0))])\n"
        "try:\n"
        "    m.Event(99, 'clicked', dbus.String('', variant_level=1), dbus.UInt32(0))\n"
        "    raise SystemExit('an unknown id was accepted')\n"
        "except dbus.DBusException:\n"
        "    pass\n"
        "p2 = item(names[1], '/StatusNotifierItem', P).GetAll('org.kde.StatusNotifierItem')\n"
        "assert p2['Title'] == 'Other' and len(p2['IconPixmap']) == 1 and p2['IconPixmap'][0][0] == 2, p2\n"
        "two = item(names[1], '/MenuBar', 'com.canonical.dbusmenu')\n"
        "two.Event(1, 'clicked', dbus.String('', variant_level=1), dbus.UInt32(0))\n"
        "item(names[1], '/StatusNotifierItem', 'org.kde.StatusNotifierItem').Activate(0, 0)\n"));
    tavun_test::eventually([] {
        device::poll(20);
        return t_json.size() >= 5;
    }, std::chrono::milliseconds(0));
    EXPECT_EQ(t_json, (std::vector<std::string>{"click", "sound", "sub", "sound", "open"}));

    // A new menu is announced with a higher revision; removal ends the item.
    on(first, "setMenu", {arr({{s("Only"), s("tray_open")}})});
    EXPECT_TRUE(watcher.py("m = item(items()[0], '/MenuBar', 'com.canonical.dbusmenu')\n"
                           "rev, root = m.GetLayout(0, -1, dbus.Array([], signature='s'))\n"
                           "assert rev >= 2 and [k[1]['label'] for k in root[2]] == ['Only'], root\n"));
    EXPECT_EQ(text(first, "remove"), "null");
    EXPECT_EQ(text(second, "remove"), "null");
    EXPECT_TRUE(watcher.py("import time\n"
                           "for k in range(100):\n"
                           "    if not bus.name_has_owner(items()[0]):\n"
                           "        break\n"
                           "    time.sleep(0.05)\n"
                           "assert not bus.name_has_owner(items()[0])\n"));
}

TEST_F(DeviceTray, WithoutAWatcherTheTrayIsRefused) {
    device::set_virtual(false);
    const char* had = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string saved = had ? had : "";
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    std::vector<Pval> args = {s("App")};
    device::Answer a = device::construct("TrayIcon", device::Args(args.data(), args.size()));
    if (had) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
    EXPECT_EQ(answer_text(a), "failure: " + std::string(device::sni::NO_TRAY));
}

}  // namespace
