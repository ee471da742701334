// The window text selection's pointer gestures on the fake window system:
// a mouse drag over selectable text, the touch long press that selects a
// word and shows the copy button, the copy button itself, the end handles,
// the secondary press, and what each gesture leaves to the widgets.
#include "scene.h"
#include "ui/input/clipboard.h"
#include "ui/input/keyboard.h"
#include "ui/anim/anim.h"
#include "ui/refresh/refresh.h"
#include "ui/render/text_inputs.h"
#include "ui/render/window.h"
#include "ui/selection/selection.h"
#include "ui/uixml/uixml.h"

namespace inputtest {
namespace {

using L = std::vector<std::string>;

// A selectable column (0, 0, 400, 80) holding one Text "hello world" at
// (10, 10, 300, 30) with a click recorder, and a button below it, outside
// the column, with a click recorder of its own.
struct Page {
    Scene& s;
    WidgetId scope = 0, text = 0, button = 0;
    std::vector<std::string> copied;

    explicit Page(Scene& scene) : s(scene) {
        scope = s.add(WidgetKind::Column, {0, 0, 400, 80});
        edit(scope, [](WidgetNode& n) { n.text_selection_enabled = true; });
        text = s.add(WidgetKind::Text, {10, 10, 300, 30}, scope);
        edit(text, [](WidgetNode& n) { kind_of<kinds::Text>(n).text = "hello world"; });
        s.set(text, Slot::Click, recorder<41>(0));
        button = s.add(WidgetKind::Button, {10, 150, 100, 40});
        edit(button, [&](WidgetNode& n) { kind_of<kinds::Button>(n).on_click = recorder<42>(0); });
        input::set_clipboard_writer([this](const std::string& t) { copied.push_back(t); });
    }
    ~Page() { input::set_clipboard_writer({}); }

    // A window point inside the line box just before `offset` of the text.
    std::pair<int32_t, int32_t> at(uint64_t offset) { return point_in(s, scope, offset); }
    static std::pair<int32_t, int32_t> point_in(Scene& s, WidgetId scope, uint64_t offset) {
        return s.ctx([&](UiContext& c) {
            TextSelection probe;
            probe.owner = scope;
            uint64_t cursor = 0;
            selection::collect_runs(probe, c, scope, true, cursor);
            auto p = selection::point_of(probe.runs, c, offset, true);
            EXPECT_TRUE(p.has_value()) << offset;
            return p ? std::pair{p->first, p->second - 6} : std::pair{0, 0};
        });
    }
    std::optional<TextSelection> selection() {
        return s.ctx([](UiContext& c) { return c.selection; });
    }
    std::string selected() {
        auto sel = selection();
        return sel ? sel->selected_text() : "<none>";
    }
    uint64_t touch_down(std::pair<int32_t, int32_t> p) { return input::pointer_down_at(s.window, p.first, p.second, 0, true); }
    uint64_t up(std::pair<int32_t, int32_t> p) { return input::pointer_up(s.window, p.first, p.second, 0); }
    uint64_t move(int32_t x, int32_t y) { return input::pointer_move(s.window, x, y); }
    // Selects "world" with a long touch press, then lifts.
    void long_press_world() {
        auto p = at(8);
        touch_down(p);
        anim::tick(480, false);
        up(p);
    }
};

TEST(InputTextSelection, MouseDragStartsBeyondTwoPixels) {
    struct Case {
        const char* name;
        int32_t dx;
        bool click;
    } cases[] = {
        {"two pixels: still a click", 2, true},
        {"three pixels: a drag selection, no click", 3, false},
    };
    for (const Case& c : cases) {
        on_scene([&](Scene& s) {
            Page pg(s);
            auto [x, y] = pg.at(6);
            s.press(x, y);
            EXPECT_EQ(pg.selection()->press_kind, 2u) << c.name;  // armed, nothing selected yet
            s.move(x + c.dx, y);
            s.release(x + c.dx, y);
            EXPECT_EQ(take_log(), c.click ? L{"cb41()"} : L{}) << c.name;
            // Either way the selection stays empty and is dropped at the release.
            EXPECT_FALSE(pg.selection().has_value()) << c.name;
        });
    }
}

TEST(InputTextSelection, MouseDragSelectsFromThePressPoint) {
    on_scene([](Scene& s) {
        Page pg(s);
        auto [x0, y0] = pg.at(6);
        auto [x1, y1] = pg.at(11);
        s.press(x0, y0);
        s.move(x0 + 3, y0);
        s.move(x1 + 20, y1);  // beyond the end of the line: the last boundary
        EXPECT_EQ(pg.selected(), "world");
        EXPECT_EQ(pg.selection()->press_kind, 4u);
        s.release(x1 + 20, y1);
        EXPECT_EQ(take_log(), L{});
        ASSERT_TRUE(pg.selection().has_value());
        EXPECT_EQ(pg.selection()->press_kind, 0u);
        EXPECT_FALSE(pg.selection()->copy_bubble);  // a mouse release shows no copy button
        // Dragging backwards past the anchor selects the other side.
        auto [xa, ya] = pg.at(2);
        s.press(x0, y0);
        s.move(xa, ya);
        EXPECT_EQ(pg.selected(), "llo ");
        s.release(xa, ya);
        // A press elsewhere drops the selection and reaches the button.
        s.click(50, 170);
        EXPECT_FALSE(pg.selection().has_value());
        EXPECT_EQ(take_log(), L{"cb42()"});
    });
}

TEST(InputTextSelection, PressOutsideSelectableTextArmsNothing) {
    on_scene([](Scene& s) {
        Page pg(s);
        // Inside the selectable column but off any text kind.
        s.press(350, 60);
        EXPECT_FALSE(pg.selection().has_value());
        s.release(350, 60);
        // Text outside any selectable scope.
        WidgetId plain = s.add(WidgetKind::Text, {10, 100, 300, 30});
        edit(plain, [](WidgetNode& n) { kind_of<kinds::Text>(n).text = "plain"; });
        s.press(20, 110);
        EXPECT_FALSE(pg.selection().has_value());
        s.release(20, 110);
        // A secondary press on selectable text arms nothing either.
        auto [x, y] = pg.at(3);
        s.press(x, y, 2);
        EXPECT_FALSE(pg.selection().has_value());
        s.release(x, y, 2);
    });
}

TEST(InputTextSelection, LongTouchPressSelectsTheWordAndCopies) {
    on_scene([](Scene& s) {
        Page pg(s);
        auto p = pg.at(8);
        pg.touch_down(p);
        anim::tick(479, false);
        EXPECT_EQ(pg.selection()->press_kind, 1u);  // not yet
        anim::tick(1, false);
        EXPECT_EQ(pg.selected(), "world");
        EXPECT_EQ(pg.selection()->press_kind, 3u);
        EXPECT_TRUE(pg.selection()->copy_bubble);
        // Small movements while activated are taken and change nothing.
        EXPECT_EQ(pg.move(p.first + 6, p.second), s.window);
        EXPECT_EQ(pg.selected(), "world");
        EXPECT_EQ(pg.up(p), s.window);
        EXPECT_EQ(take_log(), L{});  // no click reached the text
        auto sel = pg.selection();
        ASSERT_TRUE(sel.has_value());
        EXPECT_TRUE(sel->copy_bubble);
        // Tapping the copy button copies the word and hides the button.
        int32_t bx = sel->copy_bubble_x + 36, by = sel->copy_bubble_y + 18;
        EXPECT_EQ(pg.touch_down({bx, by}), s.window);
        pg.up({bx, by});
        EXPECT_EQ(pg.copied, L{"world"});
        ASSERT_TRUE(pg.selection().has_value());
        EXPECT_FALSE(pg.selection()->copy_bubble);
        EXPECT_EQ(pg.selected(), "world");
    });
}

TEST(InputTextSelection, TouchMovementBeforeTheLongPress) {
    struct Case {
        const char* name;
        int32_t dx, dy;
        bool pending;
    } cases[] = {
        {"six pixels keep the long press", 6, -6, true},
        {"seven pixels cancel it", 0, 7, false},
    };
    for (const Case& c : cases) {
        on_scene([&](Scene& s) {
            Page pg(s);
            auto p = pg.at(8);
            pg.touch_down(p);
            pg.move(p.first + c.dx, p.second + c.dy);
            EXPECT_EQ(pg.selection().has_value(), c.pending) << c.name;
            anim::tick(480, false);
            EXPECT_EQ(pg.selected(), c.pending ? "world" : "<none>") << c.name;
        });
    }
}

// A press armed on selectable text has collected no text yet: a frame
// after a relayout leaves it armed, so the long press still selects.
TEST(InputTextSelection, AnArmedPressOutlivesARelayout) {
    on_scene([](Scene& s) {
        Page pg(s);
        auto p = pg.at(8);
        pg.touch_down(p);
        ASSERT_TRUE(pg.selection().has_value());
        EXPECT_TRUE(pg.selection()->runs.empty());
        refresh::invalidate_window_layout(s.window);
        s.ctx([&](UiContext& c) { render::render_window(c, s.window); });
        ASSERT_TRUE(pg.selection().has_value());
        EXPECT_EQ(pg.selection()->press_kind, 1u);
        anim::tick(480, false);
        EXPECT_EQ(pg.selected(), "world");
    });
}

TEST(InputTextSelection, TouchHandleDragsTheNearEnd) {
    on_scene([](Scene& s) {
        Page pg(s);
        pg.long_press_world();
        ASSERT_EQ(pg.selected(), "world");
        // The end handle hangs 4 px below the line box's bottom at offset 11.
        auto end = s.ctx([&](UiContext& c) {
            return *selection::point_of(c.selection->runs, c, 11, false);
        });
        EXPECT_EQ(pg.touch_down({end.first - 10, end.second + 4 + 10}), s.window);
        auto sel = pg.selection();
        EXPECT_EQ(sel->press_kind, 4u);
        EXPECT_EQ(sel->focus, 11u);
        EXPECT_EQ(sel->anchor, 6u);
        EXPECT_FALSE(sel->copy_bubble);
        // The moving end follows the pointer, here back to offset 8.
        auto p = pg.at(8);
        pg.move(p.first, p.second);
        EXPECT_EQ(pg.selected(), "wo");
        pg.up(p);
        EXPECT_TRUE(pg.selection()->copy_bubble);  // a touch release shows the copy button
        // Sixteen pixels above the start handle (and clear of the copy
        // button below the line) is out of reach: the press drops the
        // selection and, on the text, arms a new long press.
        auto lo = pg.at(6);
        pg.touch_down({lo.first, lo.second + 6 + 4 - 16});
        EXPECT_EQ(pg.selected(), "");
        EXPECT_EQ(pg.selection()->press_kind, 1u);
    });
}

TEST(InputTextSelection, SecondaryPressShowsTheCopyButtonOnTheSelection) {
    on_scene([](Scene& s) {
        Page pg(s);
        pg.long_press_world();
        // Hide the button by copying once, then bring it back with a secondary click.
        auto sel = *pg.selection();
        pg.touch_down({sel.copy_bubble_x + 1, sel.copy_bubble_y + 1});
        pg.up({sel.copy_bubble_x + 1, sel.copy_bubble_y + 1});
        ASSERT_FALSE(pg.selection()->copy_bubble);
        s.press(200, 30, 2);
        s.release(200, 30, 2);
        sel = *pg.selection();
        EXPECT_TRUE(sel.copy_bubble);
        EXPECT_EQ(sel.copy_bubble_x, 200 - 36);
        EXPECT_EQ(sel.copy_bubble_y, 30 + 24);  // near the top: below the pointer
        EXPECT_EQ(pg.selected(), "world");
        // A secondary click outside the selection's scope drops it.
        s.press(50, 170, 2);
        EXPECT_FALSE(pg.selection().has_value());
    });
}

TEST(InputTextSelection, CopyButtonStaysInsideTheWindow) {
    struct Case {
        int32_t x, y, bx, by;
    } cases[] = {
        {200, 49, 164, 73},   // above 50: below the point
        {200, 50, 164, 4},    // from 50 on: above it
        {10, 120, 0, 74},     // clamped at the left
        {399, 299, 328, 253}, // right edge clamped; bottom fits
        {399, 10, 328, 34},
    };
    on_scene([&](Scene& s) {
        for (const Case& c : cases) {
            auto [x, y] = s.ctx([&](UiContext& ctx) {
                TextSelection sel;
                sel.window = s.window;
                show_copy_button(sel, ctx, c.x, c.y);
                EXPECT_TRUE(sel.copy_bubble);
                return std::pair{sel.copy_bubble_x, sel.copy_bubble_y};
            });
            EXPECT_EQ(x, c.bx) << c.x << "," << c.y;
            EXPECT_EQ(y, c.by) << c.x << "," << c.y;
        }
    });
}

TEST(InputTextSelection, LongPressWordRule) {
    struct Case {
        const char* text;
        uint64_t offset;
        const char* word;
    } cases[] = {
        {"hello world", 8, "world"},
        {"hello world", 6, "world"},      // at the start of a word
        {"hello world", 5, " "},          // a blank is one character
        {"hello world", 11, "world"},     // the end steps back first
        {"foo_bar9 x", 3, "foo_bar9"},    // "_" and digits belong to words
        {"a-b", 1, "-"},                  // punctuation: itself only
        {"ab\xC3\xA9" "cd", 2, "\xC3\xA9"},  // a non-ASCII character: itself only
        {"ab\xC3\xA9", 4, "\xC3\xA9"},    // ... also when stepped back to at the end
        {"", 0, ""},
    };
    for (const Case& c : cases) {
        TextSelection sel;
        sel.plain_text = c.text;
        selection::select_word(sel, c.offset);
        EXPECT_EQ(sel.selected_text(), c.word) << c.text << " @" << c.offset;
        EXPECT_LE(sel.anchor, sel.focus);
    }
}

// A drag selection held near the bottom of its ScrollView scrolls it by
// 12 px a tick, up to the end of the content, and the moving end follows
// the text now under the pointer; near the top it scrolls back.
TEST(InputTextSelection, DragNearAScrollEdgeScrolls) {
    on_scene([](Scene& s) {
        WidgetId view = s.add(WidgetKind::ScrollView, {0, 0, 400, 100});
        edit(view, [](WidgetNode& n) {
            n.text_selection_enabled = true;
            n.style.height = 100;
        });
        WidgetId column = s.add(WidgetKind::Column, {0, 0, 400, 400}, view);
        for (int i = 0; i < 12; ++i) {
            WidgetId t = s.add(WidgetKind::Text, {0, 0, 400, 30}, column);
            edit(t, [&](WidgetNode& n) { kind_of<kinds::Text>(n).text = "line" + std::to_string(i); });
        }
        s.ctx([&](UiContext& c) {
            auto [w, h] = c.window_size(s.window);
            c.compute_layout(s.window, 0, 0, w, h);
        });
        auto scroll = [&] { return edit(view, [](WidgetNode& n) { return kind_of<kinds::ScrollView>(n).scroll_y; }); };
        const int32_t max = s.ctx([&](UiContext& c) {
            const WidgetNode& n = *c.find(view);
            return kind_of<kinds::ScrollView>(const_cast<WidgetNode&>(n)).content_height - n.rect.height;
        });
        ASSERT_GT(max, 24);
        auto [x0, y0] = Page::point_in(s, view, 0);
        s.press(x0, y0);
        s.move(x0, y0 + 5);
        s.move(x0, 90);  // within 18 px of the bottom
        const uint64_t before = s.ctx([](UiContext& c) { return c.selection->focus; });
        anim::tick(16, false);
        EXPECT_EQ(scroll(), 12);
        for (int i = 0; i < 100; ++i) anim::tick(16, false);
        EXPECT_EQ(scroll(), max);  // clamped at the end of the content
        const uint64_t after = s.ctx([](UiContext& c) { return c.selection->focus; });
        EXPECT_GT(after, before);
        s.move(x0, 50);              // the middle: no scrolling
        anim::tick(16, false);
        EXPECT_EQ(scroll(), max);
        s.move(x0, 10);              // near the top: back up
        anim::tick(16, false);
        EXPECT_EQ(scroll(), max - 12);
        s.release(x0, 10);
        anim::tick(16, false);
        EXPECT_EQ(scroll(), max - 12);  // released: the selection no longer scrolls
    });
}

// Command+C copies a non-empty selection of this window without reaching
// the focused field; Escape discards it unless the window shows an overlay.
TEST(InputTextSelection, CommandCCopiesAndEscapeClears) {
    on_scene([](Scene& s) {
        Page pg(s);
        input::clipboard_set("before");
        // An armed but empty selection is not copied: the key goes on.
        auto p = pg.at(8);
        pg.touch_down(p);
        input::key_down(s.window, "c", input::MOD_PRIMARY);
        EXPECT_EQ(input::clipboard_get(), "before");
        anim::tick(480, false);
        pg.up(p);
        ASSERT_EQ(pg.selected(), "world");
        EXPECT_TRUE(input::key_down(s.window, "c", input::MOD_PRIMARY));
        EXPECT_EQ(input::clipboard_get(), "world");
        input::key_down(s.window, "c", input::MOD_PRIMARY | input::MOD_SHIFT);  // with Shift: not the selection path
        EXPECT_TRUE(pg.selection().has_value());
        Overlay tip;
        tip.kind = Overlay::Tooltip;
        tip.text = "tip";
        s.push_overlay(tip);
        input::key_down(s.window, "Escape", 0);
        EXPECT_TRUE(pg.selection().has_value());  // an overlay keeps it
        with_context([&](UiContext& c) { c.overlays_mut(s.window).clear(); });
        EXPECT_TRUE(input::key_down(s.window, "Escape", 0));
        EXPECT_FALSE(pg.selection().has_value());
    });
}

// A password field inside a selectable scope adds nothing to the
// selection's text, so neither a drag across it nor the copy button can
// carry its characters; the tree export and the shown string mask them.
TEST(InputTextSelection, PasswordTextStaysInTheField) {
    on_scene([](Scene& s) {
        WidgetId scope = s.add(WidgetKind::Column, {0, 0, 400, 110});
        edit(scope, [](WidgetNode& n) { n.text_selection_enabled = true; });
        WidgetId before = s.add(WidgetKind::Text, {10, 10, 300, 30}, scope);
        edit(before, [](WidgetNode& n) { kind_of<kinds::Text>(n).text = "before"; });
        const std::string secret = "p\xC3\xA4sswort";
        WidgetId field = s.add(WidgetKind::TextField, {10, 40, 300, 30}, scope);
        edit(field, [&](WidgetNode& n) {
            auto& f = kind_of<kinds::TextField>(n);
            f.password = true;
            f.editor.set_text(secret);
        });
        WidgetId after = s.add(WidgetKind::Text, {10, 70, 300, 30}, scope);
        edit(after, [](WidgetNode& n) { kind_of<kinds::Text>(n).text = "after"; });
        std::vector<std::string> copied;
        input::set_clipboard_writer([&](const std::string& t) { copied.push_back(t); });

        auto [x0, y0] = Page::point_in(s, scope, 0);
        auto [x1, y1] = Page::point_in(s, scope, 12);  // the end of "after"
        s.press(x0, y0);
        s.move(x0 + 5, y0);
        s.move(x1, y1);
        s.release(x1, y1);
        auto sel = s.ctx([](UiContext& c) { return c.selection; });
        ASSERT_TRUE(sel.has_value());
        EXPECT_EQ(sel->plain_text, "before\nafter");
        EXPECT_EQ(sel->selected_text(), "before\nafter");
        s.press(x0 + 5, y0, 2);
        s.release(x0 + 5, y0, 2);
        sel = s.ctx([](UiContext& c) { return c.selection; });
        ASSERT_TRUE(sel.has_value() && sel->copy_bubble);
        s.click(sel->copy_bubble_x + 36, sel->copy_bubble_y + 18);
        EXPECT_EQ(copied, L{"before\nafter"});

        std::string dots;  // one bullet for each of the eight characters
        for (int i = 0; i < 8; i++) dots += "\xE2\x80\xA2";
        EXPECT_EQ(edit(field, [](WidgetNode& n) {
                      return render::shown_text(kind_of<kinds::TextField>(n).editor, true);
                  }),
                  dots);
        EXPECT_EQ(uixml::bullets(secret), dots);
        const std::string exported = uixml::export_body(s.window);
        EXPECT_EQ(exported.find("sswort"), std::string::npos);
        EXPECT_NE(exported.find(dots), std::string::npos);
        input::set_clipboard_writer({});
    });
}

}  // namespace
}  // namespace inputtest
