// Scrollbar strips and thumb drags, wheel scrolling with its chaining to
// outer scrollers, and dropped files.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "scene.h"
#include "ui/refresh/refresh.h"

namespace inputtest {
namespace {

using L = std::vector<std::string>;

TEST(InputScrollbar, ThumbArithmetic) {
    struct Case {
        int32_t viewport, content, offset;
        std::optional<input::Thumb> thumb;
    } cases[] = {
        {200, 1000, 0, input::Thumb{0, 40}},   {200, 1000, 800, input::Thumb{160, 40}},
        {200, 1000, 400, input::Thumb{80, 40}}, {100, 100000, 0, input::Thumb{0, 24}},  // never below 24
        {200, 200, 0, std::nullopt},            {0, 100, 0, std::nullopt},
        {30, 31, 1, input::Thumb{1, 29}},       // the length: viewport^2 / content, truncated
    };
    for (const Case& c : cases) {
        std::optional<input::Thumb> t = input::scroll_thumb(c.viewport, c.content, c.offset);
        ASSERT_EQ(t.has_value(), c.thumb.has_value()) << c.viewport << "/" << c.content;
        if (t) {
            EXPECT_EQ(t->position, c.thumb->position) << c.viewport << "/" << c.content << "@" << c.offset;
            EXPECT_EQ(t->length, c.thumb->length) << c.viewport << "/" << c.content;
        }
    }
}

TEST(InputScrollbar, ListStripPagesThenDragsAndCompletesNoClick) {
    on_scene([](Scene& s) {
        WidgetId list = s.add(WidgetKind::ListView, {0, 0, 200, 200});
        edit(list, [&](WidgetNode& n) {
            auto& l = kind_of<kinds::ListView>(n);
            l.item_count = 25;
            l.item_height = 40;  // content 1000, thumb 40
            l.scroll_offset = 400;
            l.on_select = recorder<1>(1);
        });
        auto offset = [&] { return edit(list, [](WidgetNode& n) { return kind_of<kinds::ListView>(n).scroll_offset; }); };
        // Thumb at 80..120: a press above it pages up by the viewport.
        EXPECT_EQ(input::pointer_down(s.window, 195, 20, 0), list);
        EXPECT_EQ(offset(), 200);
        s.move(195, 60);  // 40 px down: 800 * 40 / 160
        EXPECT_EQ(offset(), 400);
        s.move(195, 20 + 160);
        EXPECT_EQ(offset(), 800);
        s.move(195, 400);
        EXPECT_EQ(offset(), 800);  // clamped at the maximum
        EXPECT_EQ(input::pointer_up(s.window, 195, 400, 0), 0u);
        EXPECT_EQ(take_log(), L{});
        // On the thumb itself: the offset stays and the drag starts from it.
        s.press(195, 200 - 20);
        EXPECT_EQ(offset(), 800);
        s.move(195, 200 - 20 - 80);
        EXPECT_EQ(offset(), 400);
        s.release(195, 100);
        // A strip press ends the window text selection.
        s.ctx([&](UiContext& c) {
            TextSelection sel;
            sel.window = s.window;
            sel.anchor = 0;
            sel.focus = 3;
            c.selection = sel;
        });
        s.press(195, 20);
        s.release(195, 20);
        EXPECT_FALSE(s.ctx([](UiContext& c) { return c.selection.has_value(); }));
        // The secondary button never takes the strip.
        edit(list, [](WidgetNode& n) { kind_of<kinds::ListView>(n).scroll_offset = 0; });
        input::pointer_down(s.window, 195, 190, 2);
        input::pointer_up(s.window, 195, 190, 2);
        EXPECT_EQ(offset(), 0);
    });
}

TEST(InputScrollbar, TextAreaPagesByItsHeightLessSixteen) {
    on_scene([](Scene& s) {
        WidgetId area = s.add(WidgetKind::TextArea, {0, 0, 200, 100});
        edit(area, [](WidgetNode& n) {
            auto& e = kind_of<kinds::TextArea>(n).editor;
            e.multiline = true;
            std::string t;
            for (int i = 0; i < 30; ++i) t += "line\n";
            e.set_text(t);
        });
        s.press(195, 90);  // below the thumb of a viewport of 92
        s.release(195, 90);
        EXPECT_EQ(edit(area, [](WidgetNode& n) { return kind_of<kinds::TextArea>(n).editor.scroll; }), 84);
        // A TextArea whose text fits lets the press through to the ScrollView around it.
        WidgetId sv = s.add(WidgetKind::ScrollView, {200, 0, 200, 200});
        WidgetId inner = make(WidgetKind::Column);
        widgets::add_child(sv, inner);
        place(inner, 200, 0, 200, 200);
        WidgetId small = s.add(WidgetKind::TextArea, {200, 0, 200, 100}, inner);
        (void)small;
        edit(sv, [](WidgetNode& n) {
            n.vertical_scrollbar_visible = true;
            kind_of<kinds::ScrollView>(n).content_height = 1000;
        });
        EXPECT_EQ(input::pointer_down(s.window, 395, 150, 0), sv);
        EXPECT_EQ(edit(sv, [](WidgetNode& n) { return kind_of<kinds::ScrollView>(n).scroll_y; }), 200);
        input::pointer_up(s.window, 395, 150, 0);
    });
}

TEST(InputScrollbar, PinnedHorizontalStripSitsAtTheVisibleBottom) {
    // A horizontal ScrollView 400 tall inside a vertical one showing its
    // top 200: the pinned strip is drawn along y 188..200, so it is pressed
    // there, and not at the view's own bottom, out of sight.
    on_scene([](Scene& s) {
        WidgetId outer = s.add(WidgetKind::ScrollView, {0, 0, 300, 200});
        WidgetId inner = make(WidgetKind::Column);
        widgets::add_child(outer, inner);
        place(inner, 0, 0, 300, 400);
        WidgetId hs = s.add(WidgetKind::ScrollView, {0, 0, 300, 400}, inner);
        edit(hs, [](WidgetNode& n) {
            n.pinned_horizontal_scrollbar = true;
            auto& k = kind_of<kinds::ScrollView>(n);
            k.horizontal = true;
            k.content_width = 1200;  // thumb 0..75 of 300
        });
        auto off = [&] { return edit(hs, [](WidgetNode& n) { return kind_of<kinds::ScrollView>(n).scroll_x; }); };
        EXPECT_EQ(input::pointer_down(s.window, 250, 194, 0), hs);  // right of the thumb: a page
        input::pointer_up(s.window, 250, 194, 0);
        EXPECT_EQ(off(), 300);
    });
}

TEST(InputWheel, ChainsOutwardsAtTheLimits) {
    on_scene([](Scene& s) {
        WidgetId sv = s.add(WidgetKind::ScrollView, {0, 0, 300, 300});
        WidgetId inner = make(WidgetKind::Column);
        widgets::add_child(sv, inner);
        place(inner, 0, 0, 300, 300);
        edit(sv, [](WidgetNode& n) { kind_of<kinds::ScrollView>(n).content_height = 500; });
        WidgetId list = s.add(WidgetKind::ListView, {0, 0, 300, 100}, inner);
        edit(list, [](WidgetNode& n) {
            auto& l = kind_of<kinds::ListView>(n);
            l.item_count = 5;
            l.item_height = 40;  // max 100
        });
        auto list_off = [&] { return edit(list, [](WidgetNode& n) { return kind_of<kinds::ListView>(n).scroll_offset; }); };
        auto sv_off = [&] { return edit(sv, [](WidgetNode& n) { return kind_of<kinds::ScrollView>(n).scroll_y; }); };
        EXPECT_TRUE(input::wheel(s.window, 10, 10, 0, 150));
        EXPECT_EQ(list_off(), 100);
        EXPECT_EQ(sv_off(), 0);
        EXPECT_TRUE(input::wheel(s.window, 10, 10, 0, 48));  // at its end: the ScrollView moves
        EXPECT_EQ(list_off(), 100);
        EXPECT_EQ(sv_off(), 48);
        EXPECT_TRUE(input::wheel(s.window, 10, 10, 0, -30));  // back up: the list itself
        EXPECT_EQ(list_off(), 70);
        EXPECT_EQ(sv_off(), 48);
        EXPECT_TRUE(input::wheel(s.window, 10, 10, 0, 10000));  // the list to its end
        EXPECT_TRUE(input::wheel(s.window, 10, 10, 0, 10000));  // then the ScrollView to its end
        EXPECT_EQ(list_off(), 100);
        EXPECT_EQ(sv_off(), 200);
        EXPECT_FALSE(input::wheel(s.window, 10, 10, 0, 1));   // nothing left to move
        EXPECT_FALSE(input::wheel(s.window, 10, 10, 40, 0));  // a vertical view ignores dx
        // A wheel callback takes the scroll instead of the built-in one.
        s.set(list, Slot::Scroll, recorder<2>(4));
        EXPECT_TRUE(input::wheel(s.window, 10, 20, 3, -5));
        EXPECT_EQ(take_log(), L{"cb2(3f, -5f, 10f, 20f)"});
        EXPECT_EQ(list_off(), 100);
        EXPECT_EQ(sv_off(), 200);
    });
}

TEST(InputWheel, HorizontalViewsTakeVerticalWheelsAndTablesThatFitPassOn) {
    on_scene([](Scene& s) {
        WidgetId h = s.add(WidgetKind::ScrollView, {0, 0, 200, 100});
        edit(h, [](WidgetNode& n) {
            auto& k = kind_of<kinds::ScrollView>(n);
            k.horizontal = true;
            k.content_width = 500;
        });
        EXPECT_TRUE(input::wheel(s.window, 10, 10, 0, 30));
        EXPECT_TRUE(input::wheel(s.window, 10, 10, 20, 0));
        EXPECT_EQ(edit(h, [](WidgetNode& n) { return kind_of<kinds::ScrollView>(n).scroll_x; }), 50);
        WidgetId t = s.add(WidgetKind::Table, {0, 150, 200, 114});
        edit(t, [](WidgetNode& n) { kind_of<kinds::Table>(n).rows = {{"a"}, {"b"}}; });  // 2 x 38 + 38 = 114
        EXPECT_FALSE(input::wheel(s.window, 10, 160, 0, 10));
    });
}

struct TempDir {
    std::filesystem::path path;
    TempDir() : path(std::filesystem::path(::testing::TempDir()) / ("input_drop_" + std::to_string(getpid()))) {
        std::filesystem::create_directories(path);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string touch(const std::string& name) const {
        std::ofstream(path / name) << "x";
        return (path / name).string();
    }
};

TEST(InputDrop, ItemsBecomeExistingLocalPaths) {
    TempDir dir;
    std::string spaced = dir.touch("a b.txt"), plus = dir.touch("c+d.txt");
    std::string back = dir.touch("e.txt");
    struct Case {
        std::string item;
        std::optional<std::string> path;
    } cases[] = {
        {"file://" + dir.path.string() + "/a%20b.txt", spaced},
        {"file://localhost" + dir.path.string() + "/a%20b.txt", spaced},
        {"  \n" + spaced + "\r\n ", spaced},
        {plus, plus},
        {"file://" + dir.path.string() + "/c+d.txt", plus},
        {dir.path.string() + "\\e.txt", back},
        {dir.path.string(), dir.path.string()},
        {dir.path.string() + "/missing.txt", std::nullopt},
        {"file://" + dir.path.string() + "/a%2", std::nullopt},
        {"   ", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(input::normalize_drop_path(c.item), c.path) << c.item;
}

TEST(InputDrop, CallbackGetsOneListAndWindowsWithoutOneIgnoreDrops) {
    TempDir dir;
    std::string a = dir.touch("one.txt");
    on_scene([&](Scene& s) {
        uint64_t paint = refresh::paint_revision(), layout = refresh::layout_revision();
        input::window_drop(s.window, {a, dir.path.string() + "/gone.txt"});
        EXPECT_EQ(take_log(), L{});  // no callback: nothing, not even a repaint
        EXPECT_EQ(refresh::paint_revision(), paint);
        EXPECT_EQ(refresh::layout_revision(), layout);
        s.set(s.window, Slot::Drop, recorder<3>(1));
        input::window_drop(s.window, {"file://" + a, dir.path.string() + "/gone.txt"});
        input::window_drop(s.window, {dir.path.string() + "/gone.txt"});
        EXPECT_EQ(take_log(), (L{"cb3([\"" + a + "\"])", "cb3([])"}));
        // Through the view: what the desktop hands over reaches the same entry.
        EXPECT_TRUE(cocoa::view_drop(s.handle, {std::optional<std::string>(a)}));
        EXPECT_EQ(take_log(), L{"cb3([\"" + a + "\"])"});
    });
}

}  // namespace
}  // namespace inputtest
