// The status-bar tray icons against the fake AppKit: the button's set-up,
// titles and icons, menus with separators, checks, disabled items and
// submenus, clicks by event type and click count, and menu choices, which
// reach only the callback of their own tray.
#include <unistd.h>

#include <fstream>

#include "apple/backend_support.h"
#include "device/apple/tray.h"

namespace appletest {
namespace {

namespace tray = tavun::device::apple::tray::imp;
using tavun::value::integer;

class Tray : public Backend {
protected:
    void TearDown() override {
        for (uint32_t k = 1; k <= 4; ++k) tray::remove(k);
        Backend::TearDown();
    }
    static std::string title_of(uint32_t k) { return fake::button_title(tray::status_button(k)); }
};

TEST_F(Tray, AddSetsUpTheButtonWithTheTooltipsFirstCharacterOrADot) {
    tavun::device::apple::ensure_app();
    mark();
    ASSERT_FALSE(tray::add(1, "Status", ""));
    EXPECT_EQ(title_of(1), "S");
    EXPECT_EQ(recent(), (std::vector<std::string>{
                                 "NSStatusBar statusItemWithLength: -1", "button setTitle: S",
                                 "button setToolTip: Status", "button setTag: 1", "button setTarget:",
                                 "button setAction: iconClicked:", "button sendActionOn: 20"}));
    ASSERT_FALSE(tray::add(2, "", ""));
    EXPECT_EQ(title_of(2), "\xE2\x97\x8F");
    ASSERT_FALSE(tray::add(3, "\xC3\xA9t\xC3\xA9", ""));  // one scalar of two bytes
    EXPECT_EQ(title_of(3), "\xC3\xA9");
    EXPECT_EQ(tray::tray_count(), 3u);
}

TEST_F(Tray, IconsFromFilesAndPixels) {
    std::string path = "/tmp/tavun-tray-icon-" + std::to_string(::getpid()) + ".png";
    std::ofstream(path) << "png bytes";
    ASSERT_FALSE(tray::add(1, "T", path));
    EXPECT_EQ(calls_with("NSImage"),
              (std::vector<std::string>{"NSImage initWithContentsOfFile: " + path, "NSImage setSize: 18x18"}));
    EXPECT_EQ(title_of(1), "");
    EXPECT_EQ(tray::icon(1, "/nonexistent/icon.png"), "cannot read icon /nonexistent/icon.png");
    EXPECT_EQ(tray::icon(9, path), "TrayIcon was removed");
    // A failed icon at add leaves no record and takes the item away again.
    mark();
    EXPECT_EQ(tray::add(2, "T", "/nonexistent/icon.png"), "cannot read icon /nonexistent/icon.png");
    EXPECT_EQ(calls_with("NSStatusBar removeStatusItem:").size(), 1u);
    EXPECT_EQ(tray::tray_count(), 1u);
    ::unlink(path.c_str());

    std::vector<uint32_t> px(256, 0xFF102030);
    EXPECT_EQ(tray::icon_pixels(1, 0, 16, px), "TrayIcon: empty icon");
    EXPECT_EQ(tray::icon_pixels(1, 16, 16, std::vector<uint32_t>(255)), "TrayIcon: empty icon");
    EXPECT_EQ(tray::icon_pixels(9, 16, 16, px), "TrayIcon was removed");
    mark();
    ASSERT_FALSE(tray::icon_pixels(1, 16, 16, px));
    auto images = calls_with("NSImage");
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[0].rfind("NSImage initWithData: ", 0), 0u);
    EXPECT_EQ(images[1], "NSImage setSize: 18x18");
    EXPECT_EQ(calls_with("button setImage:"), (std::vector<std::string>{"button setImage: image"}));
}

TEST_F(Tray, MenuEntriesSeparatorsChecksDisabledItemsAndSubmenus) {
    ASSERT_FALSE(tray::add(1, "T", ""));
    tray::menu(1, M({{S("Open"), S("dev_record1")},
                     {integer(0), S("-")},
                     {S("[x] Sound"), S("dev_record1")},
                     {S("Quit"), tavun::value::boolean(true)},
                     {S("More"), M({{S("A"), S("dev_record1")}, {S("B"), S("dev_record1")}})},
                     {integer(1), L({S("x")})}}));
    std::vector<fake::MenuEntry> e = fake::menu_entries(tray::attached_menu(1));
    ASSERT_EQ(e.size(), 6u);
    EXPECT_EQ(e[0].title, "Open");
    EXPECT_TRUE(e[1].separator);
    EXPECT_EQ(e[2].title, "Sound");
    EXPECT_EQ(e[2].state, 1);
    EXPECT_EQ(e[3].title, "Quit");
    EXPECT_FALSE(e[3].enabled);
    EXPECT_TRUE(e[0].enabled);
    EXPECT_EQ(e[4].title, "More");
    EXPECT_EQ(e[5].title, "Array");  // a list value's string form
    // Tags follow build order over the whole tree, the parent before its children.
    std::vector<fake::MenuEntry> sub = fake::menu_entries(e[4].submenu);
    ASSERT_EQ(sub.size(), 2u);
    EXPECT_LT(e[0].tag, e[2].tag);
    EXPECT_LT(e[3].tag, e[4].tag);
    EXPECT_LT(e[4].tag, sub[0].tag);
    EXPECT_LT(sub[1].tag, e[5].tag);
    std::vector<fake::MenuEntry> list_sub = fake::menu_entries(e[5].submenu);
    ASSERT_EQ(list_sub.size(), 1u);
    EXPECT_EQ(list_sub[0].title, "x");
    EXPECT_EQ(tray::tag_count(), 8u);

    fake::choose(e[2].item);
    EXPECT_EQ(delivered(1).size(), 1u);
    fake::choose(e[3].item);  // no callback: nothing
    fake::choose(e[5].item);
    EXPECT_TRUE(delivered().empty());
    fake::choose(sub[1].item);
    EXPECT_EQ(delivered(1).size(), 1u);
}

TEST_F(Tray, MenuChoicesReachOnlyTheirOwnTray) {
    ASSERT_FALSE(tray::add(1, "A", ""));
    ASSERT_FALSE(tray::add(2, "B", ""));
    // A menu with more than 10000 items: with tags made of tray x 10000 + n,
    // item 10001 of tray 1 would be item 1 of tray 2.
    tavun::TavunArray big = tavun::TavunArray::with_capacity(0);
    for (int i = 1; i <= 10001; ++i) big.set(S("item " + std::to_string(i)), S("apple_a"));
    tray::menu(1, tavun::value::from_array(big));
    tray::menu(2, M({{S("Two"), S("apple_b")}}));
    std::vector<fake::MenuEntry> one = fake::menu_entries(tray::attached_menu(1));
    std::vector<fake::MenuEntry> two = fake::menu_entries(tray::attached_menu(2));
    ASSERT_EQ(one.size(), 10001u);
    ASSERT_EQ(two.size(), 1u);
    EXPECT_NE(one.back().tag, two[0].tag);
    fake::choose(one.back().item);
    EXPECT_EQ(delivered(1), (std::vector<std::string>{"A"}));
    fake::choose(two[0].item);
    EXPECT_EQ(delivered(1), (std::vector<std::string>{"B"}));
    // A replaced menu's items fire nothing, and its tags are gone (the item
    // is kept alive here: the replaced menu releases it).
    rt::objc_retain(one[0].item);
    tray::menu(1, M({{S("New"), S("apple_a")}}));
    EXPECT_EQ(tray::tag_count(), 2u);
    fake::choose(one[0].item);
    rt::objc_release(one[0].item);
    EXPECT_TRUE(delivered().empty());
    // A removed tray's items fire nothing either.
    std::vector<fake::MenuEntry> fresh = fake::menu_entries(tray::attached_menu(1));
    rt::objc_retain(fresh[0].item);
    tray::remove(1);
    fake::choose(fresh[0].item);
    rt::objc_release(fresh[0].item);
    EXPECT_TRUE(delivered().empty());
    EXPECT_EQ(tray::tag_count(), 1u);
}

TEST_F(Tray, ClicksByEventTypeAndClickCount) {
    ASSERT_FALSE(tray::add(1, "T", ""));
    rt::id button = tray::status_button(1);
    tray::on_click(1, devtest::capture("apple_a"), false);
    // A right click without a menu does nothing, even with a click callback.
    fake::click(button, tray::RIGHT_MOUSE_UP, 1);
    EXPECT_TRUE(delivered().empty());
    // A double click with only a click callback posts the click callback.
    fake::click(button, 2, 1);
    fake::click(button, 2, 2);
    EXPECT_EQ(delivered(2), (std::vector<std::string>{"A", "A"}));
    // Without a current event: a left single click.
    fake::click(button, 0, 0);
    EXPECT_EQ(delivered(1), (std::vector<std::string>{"A"}));
    tray::on_click(1, devtest::capture("apple_b"), true);
    fake::click(button, 2, 1);
    fake::click(button, 2, 2);
    EXPECT_EQ(delivered(2), (std::vector<std::string>{"A", "B"}));

    // A right click shows the menu, attached only for the moment of the click.
    tray::menu(1, M({{S("Open"), S("dev_record1")}}));
    mark();
    fake::click(button, tray::RIGHT_MOUSE_UP, 1);
    EXPECT_EQ(recent(), (std::vector<std::string>{"NSStatusItem setMenu: menu",
                                                            "button performClick: menu Open",
                                                            "NSStatusItem setMenu: nil"}));
    // A left click without callbacks shows the menu.
    tray::on_click(1, std::nullopt, false);
    tray::on_click(1, std::nullopt, true);
    mark();
    fake::click(button, 2, 1);
    EXPECT_EQ(calls_with("button performClick:"), (std::vector<std::string>{"button performClick: menu Open"}));
    EXPECT_TRUE(delivered().empty());
}

TEST_F(Tray, OperationsOnMissingTraysDoNothingAndRemoveTakesTheItem) {
    tray::tooltip(7, "x");
    tray::menu(7, M({{S("Open"), S("dev_record1")}}));
    tray::on_click(7, devtest::capture("dev_record1"), false);
    tray::remove(7);
    EXPECT_TRUE(fake::calls().empty() || calls_with("button").empty());
    EXPECT_EQ(tray::tag_count(), 0u);
    ASSERT_FALSE(tray::add(1, "T", ""));
    tray::tooltip(1, "new tip");
    EXPECT_EQ(calls_with("button setToolTip:").back(), "button setToolTip: new tip");
    tray::remove(1);
    EXPECT_EQ(calls_with("NSStatusBar removeStatusItem:").size(), 1u);
    EXPECT_EQ(tray::tray_count(), 0u);
    EXPECT_EQ(leaked(), 0);
}

}  // namespace
}  // namespace appletest
