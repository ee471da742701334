// A small phone host written against the C interface only: it sets the
// scale, sizes the window, asks for frames, copies pixels, forwards touches
// and mirrors the focused text field into its own editor and back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "ui/anim/anim.h"
#include "ui/api/dispatch.h"
#include "ui/exceptions/exceptions.h"
#include "ui/mod/feed.h"
#include "ui/mod/notify.h"
#include "ui/refresh/refresh.h"

using namespace runtest;
namespace feed = tavun::ui::feed;

namespace {

// The host's own editor model: UTF-16 text with a selection, as a platform
// text view keeps it.
struct NativeEditor {
    std::u16string text;
    // Both offsets count UTF-16 code units, not characters and not UTF-8 bytes. In "a", U+1F600,
    // "b" the position before "b" is 3.
    int32_t anchor = 0, caret = 0;
    // Taken from the last snapshot and sent back with each edit. Together they name one particular
    // focus, so an edit meant for an earlier one can be refused.
    uint64_t widget = 0, generation = 0;
    // A bit set. The tests below see 1 on an editable field, 2 added for a text area, 4 for a
    // password field and 8 for a text area with a submit callback; 0 comes with the empty
    // snapshot.
    int32_t traits = 0;
};

// Expects well-formed UTF-8: the lead byte alone decides how many bytes are read, and continuation
// bytes are not checked. Empty input gives an empty string.
std::u16string utf16(const std::string& s) {
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        uint32_t cp;
        int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        // The mask strips the length marker from the lead byte, and each continuation byte then
        // adds six bits. F0 9F 98 80 has n = 4, starts from 0 and ends as 0x1F600.
        cp = n == 1 ? c : c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
        for (int k = 1; k < n; k++) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        i += static_cast<size_t>(n);
        if (cp >= 0x10000) {
            // Code points above the 16-bit range become two units. 0x1F600 less 0x10000 is 0xF600;
            // its upper bits 0x3D give 0xD83D and its low ten bits 0x200 give 0xDE00.
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

// Holds what a host keeps on its own side: the window id, the last copied frame and the mirrored
// editor. The editor calls work on whichever field has the focus and don't use the window id.
class Host {
public:
    explicit Host(uint64_t window) : window_(window) {}
    // The size is in logical pixels; the rendered buffer is that size times the scale, so 100x50
    // at scale 2 comes out as 200x100.
    void layout(float scale, int32_t w, int32_t h) {
        tavun_mobile_set_scale(scale);
        tavun_mobile_resize_window(window_, w, h);
    }
    // One display-link callback: the frame call, then a copy of the pixels
    // when something changed.
    int32_t on_frame() {
        // The frame call comes first because it drains queued callbacks, and whatever they change
        // should be part of the pixels copied below.
        int32_t delay = tavun_mobile_frame();
        if (tavun_mobile_needs_redraw()) {
            int32_t w = 0, h = 0;
            const uint32_t* px = tavun_mobile_render_frame(window_, &w, &h);
            // An unknown window renders to null. The previous pixels and size are then kept, so
            // the three always describe the same frame.
            if (px) {
                shown_.assign(px, px + static_cast<size_t>(w) * static_cast<size_t>(h));
                width_ = w;
                height_ = h;
            }
        }
        return delay;
    }
    // The pull half of the mirror. It has to run again after each focus change, or send_edit goes
    // on using the old widget and generation.
    void sync_editor() {
        TavunMobileEditorSnapshot s{};
        tavun_mobile_editor_snapshot(&s);
        editor_.text = utf16(s.text);
        editor_.anchor = s.anchor;
        editor_.caret = s.caret;
        editor_.widget = s.widget;
        editor_.generation = s.generation;
        editor_.traits = s.traits;
    }
    // The push half: the text travels as UTF-8 while anchor and caret stay in UTF-16 units. The
    // local editor is not updated by an edit, so it shows the new text only after the next
    // sync_editor.
    bool send_edit(const std::string& utf8, int32_t anchor, int32_t caret) {
        return tavun_mobile_editor_apply(editor_.widget, editor_.generation, utf8.c_str(), anchor, caret);
    }
    NativeEditor& editor() { return editor_; }
    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    size_t pixels() const { return shown_.size(); }

private:
    uint64_t window_;
    NativeEditor editor_;
    std::vector<uint32_t> shown_;
    int32_t width_ = 0, height_ = 0;
};

thread_local std::vector<std::string> t_touches;
// Answers 1 where the up and move handlers answer 0. The touch test expects true from the
// dispatches that include a down and false from a lone move or up.
int64_t touch_down(WidgetId w, int32_t x, int32_t y, uint8_t b, uint8_t t) {
    t_touches.push_back("down " + std::to_string(w) + " " + std::to_string(x) + "," + std::to_string(y) + " b" +
                        std::to_string(b) + " t" + std::to_string(t));
    return 1;
}
int64_t touch_up(WidgetId, int32_t x, int32_t y, uint8_t) {
    t_touches.push_back("up " + std::to_string(x) + "," + std::to_string(y));
    return 0;
}
int64_t touch_move(WidgetId, int32_t x, int32_t y) {
    t_touches.push_back("move " + std::to_string(x) + "," + std::to_string(y));
    return 0;
}

// Writes the text and the focus straight into the context, so no change callback is involved and
// focus_generation stays as it was. The caret counts characters here, unlike the host's offsets.
WidgetId focused_field(const char* text, uint32_t caret) {
    WidgetId f = make(WidgetKind::TextField);
    with_context([&](UiContext& c) {
        auto& e = std::get<kinds::TextField>(c.find(f)->kind).editor;
        e.text = text;
        // Anchor and caret are equal, which makes an empty selection.
        e.caret = e.anchor = caret;
        c.focus = f;
    });
    return f;
}

TEST(UiMobileHost, FramesScaleAndPixels) {
    on_fresh_thread([] {
        WidgetId w = make(WidgetKind::Window);
        with_context([&](UiContext& c) { c.current_window = w; });
        Host host(w);
        EXPECT_EQ(tavun_mobile_get_active_window(), w);
        EXPECT_EQ(tavun_android_get_active_window(), w);
        host.layout(8.0f, 100, 50);  // the scale is held at 4
        EXPECT_EQ(with_context([](UiContext& c) { return c.scale; }), 4.0f);
        tavun_mobile_set_scale(0.1f);
        EXPECT_EQ(with_context([](UiContext& c) { return c.scale; }), 0.5f);
        tavun_mobile_set_scale(2.0f);
        // The first frame takes the start instant: no tick, but a drain and
        // a pacing answer (nothing animates: no frame needed).
        ui_invoke_on_main(entry(&record0<1>, 0));
        // The answer is the delay until the next frame is wanted, and -1 means none is.
        EXPECT_EQ(host.on_frame(), -1);
        EXPECT_EQ(names(), (std::vector<std::string>{"r1"}));
        EXPECT_EQ(host.width(), 200);
        EXPECT_EQ(host.height(), 100);
        EXPECT_EQ(host.pixels(), 200u * 100u);
        EXPECT_FALSE(tavun_mobile_needs_redraw());  // the render took it
        // A timer makes the pacing answer its delay.
        ui::anim::set_timer(250, false, entry(&record0<2>, 0));
        int32_t d = host.on_frame();
        // Only a range can be checked, since part of the 250 may already have passed when the
        // frame call computes what is left.
        EXPECT_GT(d, 0);
        EXPECT_LE(d, 250);
        tavun_mobile_tick(250);
        EXPECT_EQ(names(), (std::vector<std::string>{"r1", "r2"}));

        // Resizing to the current size changes nothing and marks nothing.
        take_mobile_dirty();
        // Two signals are compared around the resize: the redraw mark, and the layout revision,
        // which would reveal a layout change even without a mark.
        uint64_t layout = refresh::layout_revision();
        tavun_mobile_resize_window(w, 100, 50);
        EXPECT_FALSE(tavun_mobile_needs_redraw());
        EXPECT_EQ(refresh::layout_revision(), layout);
        // The platform-named entries share their state with the mobile ones: a resize made through
        // one is seen by a redraw query through the other.
        tavun_ios_resize_window(w, 120, 50);
        EXPECT_TRUE(tavun_mobile_needs_redraw());
        // An unknown window: null, the outputs untouched.
        int32_t ow = -7, oh = -7;
        // The outputs start at -7, a size no render would give, so any write to them would show.
        EXPECT_EQ(tavun_mobile_render_frame(987654321, &ow, &oh), nullptr);
        EXPECT_EQ(ow, -7);
        EXPECT_EQ(oh, -7);
        tavun_mobile_mark_dirty();
        EXPECT_TRUE(tavun_ios_needs_redraw());
    });
}

TEST(UiMobileHost, TouchesArriveInLogicalPixels) {
    on_fresh_thread([] {
        feed::Handlers h;
        h.pointer_down_at = touch_down;
        h.pointer_up = touch_up;
        h.pointer_move = touch_move;
        feed::set_handlers(h);
        WidgetId w = make(WidgetKind::Window);
        tavun_mobile_set_scale(2.0f);
        std::string id = std::to_string(w);
        EXPECT_TRUE(tavun_mobile_dispatch_touch(w, 101, 51, 0));  // 50.5, 25.5: away from zero
        // -101 / 2 is -50.5 and goes to -51, where rounding towards positive infinity would give
        // -50; 3 / 2 is 1.5 and goes to 2.
        EXPECT_FALSE(tavun_mobile_dispatch_touch(w, -101, 3, 1));
        EXPECT_FALSE(tavun_mobile_dispatch_touch(w, 4, 4, 2));
        EXPECT_TRUE(tavun_android_dispatch_touch(w, 10, 10, 7));  // a tap
        EXPECT_TRUE(tavun_ios_dispatch_touch(w, 10, 10, 3));
        // Kinds 0, 1 and 2 arrive as a down, a move and an up. Kinds 3 and 7 each arrive as a down
        // and an up at the same point, with t0 in place of t1.
        EXPECT_EQ(t_touches, (std::vector<std::string>{"down " + id + " 51,26 b0 t1", "move -51,2", "up 2,2",
                                                       "down " + id + " 5,5 b0 t0", "up 5,5",
                                                       "down " + id + " 5,5 b0 t0", "up 5,5"}));
        // Cancel: no event, the press state of the window holding the pointer dropped.
        with_context([&](UiContext& c) {
            // The press state is set by hand to values that differ from the idle ones. Button 0
            // counts as a pressed button, so the reset has to give NO_BUTTON rather than zero.
            c.pointer_window = w;
            c.pressed_widget = w;
            c.pressed_button = 0;
            c.press.kind = PointerPress::LongPressPending;
        });
        t_touches.clear();
        EXPECT_FALSE(tavun_mobile_dispatch_touch(w, 1, 1, 4));
        EXPECT_TRUE(t_touches.empty());
        with_context([&](UiContext& c) {
            EXPECT_FALSE(c.pressed_widget);
            EXPECT_EQ(c.pressed_button, NO_BUTTON);
            EXPECT_EQ(c.press.kind, PointerPress::None);
        });
        // Removes the recording handlers so that they don't stay installed after this test.
        feed::set_handlers({});
    });
}

TEST(UiMobileHost, TheEditorMirrorsInUtf16AndRefusesStaleEdits) {
    on_fresh_thread([] {
        // No window is needed: this test uses only the editor half of the host.
        Host host(0);
        // "a", U+1F600, "b": the caret after the emoji is 3 code units in.
        WidgetId f = focused_field("a\xF0\x9F\x98\x80" "b", 2);
        host.sync_editor();
        EXPECT_EQ(host.editor().widget, f);
        EXPECT_EQ(host.editor().text, u"a\U0001F600b");
        EXPECT_EQ(host.editor().caret, 3);
        EXPECT_EQ(host.editor().traits, 1);
        EXPECT_TRUE(tavun_mobile_wants_keyboard());
        // After the third character: 4 units.
        with_context([&](UiContext& c) { std::get<kinds::TextField>(c.find(f)->kind).editor.caret = 3; });
        host.sync_editor();
        EXPECT_EQ(host.editor().caret, 4);

        // Caret 2 falls inside the surrogate pair: before the emoji.
        ASSERT_TRUE(host.send_edit("a\xF0\x9F\x98\x80" "bc", 0, 2));
        // Returns a copy of the editor, so the checks below read it outside the context call.
        auto e = with_context([&](UiContext& c) { return std::get<kinds::TextField>(c.find(f)->kind).editor; });
        EXPECT_EQ(e.text, "a\xF0\x9F\x98\x80" "bc");
        // The stored caret is back in characters. Units 1 and 2 are the two halves of the emoji,
        // so unit 2 falls back to character 1.
        EXPECT_EQ(e.caret, 1u);
        EXPECT_EQ(e.anchor, 0u);
        EXPECT_FALSE(tavun_mobile_editor_apply(f, host.editor().generation, nullptr, 0, 0));
        // The generation is current but the widget is not the focused one, so both have to match.
        EXPECT_FALSE(tavun_mobile_editor_apply(f + 1, host.editor().generation, "x", 0, 0));

        // The focus cleared and given back: the old generation is refused.
        uint64_t old = host.editor().generation;
        // The same widget has the focus again, so its id can't tell the two apart; only the raised
        // generation marks the old edit as stale.
        with_context([&](UiContext& c) {
            c.focus.reset();
            c.focus_generation++;
            c.focus = f;
        });
        EXPECT_FALSE(tavun_mobile_editor_apply(f, old, "stale", 0, 0));
        host.sync_editor();
        // The sync picked up the new generation, so the same route works again.
        EXPECT_TRUE(host.send_edit("fresh", 5, 5));

        // Traits: a password field (its submit callback sets no bit); a text
        // area whose onSubmit callback is set; a read-only field gives the
        // empty snapshot.
        with_context([&](UiContext& c) {
            auto& k = std::get<kinds::TextField>(c.find(f)->kind);
            k.password = true;
            k.on_submit = entry(&record0<1>, 0);
        });
        host.sync_editor();
        EXPECT_EQ(host.editor().traits, 1 | 4);
        WidgetId area = make(WidgetKind::TextArea);
        with_context([&](UiContext& c) { c.focus = area; });
        host.sync_editor();
        EXPECT_EQ(host.editor().traits, 1 | 2);
        Pval submit = entry(&record0<1>, 0);
        tavun::ui::api::call_widget_method(area, "onSubmit", &submit, 1, handle_value(area));
        with_context([&](UiContext& c) { c.focus = area; });
        host.sync_editor();
        EXPECT_EQ(host.editor().traits, 1 | 2 | 8);
        with_context([&](UiContext& c) {
            std::get<kinds::TextArea>(c.find(area)->kind).editor.read_only = true;
        });
        host.sync_editor();
        // Widget 0 stands for no editable field, which is also why no keyboard is wanted below.
        EXPECT_EQ(host.editor().widget, 0u);
        EXPECT_EQ(host.editor().traits, 0);
        EXPECT_TRUE(host.editor().text.empty());
        EXPECT_FALSE(tavun_mobile_wants_keyboard());
        tavun_mobile_editor_snapshot(nullptr);  // nothing happens
    });
}

// Logs the text passed to the callback under the name that names() returns, so a test can check
// both the number of calls and their content.
Pval change_seen(Pval text) {
    t_seen.push_back({std::string(value::string_bytes(text)), -1, 0});
    return value::null();
}

TEST(UiMobileHost, AnAppliedChangeCallsTheChangeCallbackOnce) {
    on_fresh_thread([] {
        WidgetId f = focused_field("abc", 3);
        with_context([&](UiContext& c) { std::get<kinds::TextField>(c.find(f)->kind).on_change = entry(&change_seen, 1); });
        uint64_t gen = with_context([](UiContext& c) { return c.focus_generation; });
        EXPECT_TRUE(tavun_mobile_editor_apply(f, gen, "abcd", 4, 4));
        // The generation is still valid after the first edit: it follows the focus, not the text.
        // Equal text with a new anchor is accepted but does not call the callback.
        EXPECT_TRUE(tavun_mobile_editor_apply(f, gen, "abcd", 0, 4));  // only the selection moved
        EXPECT_EQ(names(), (std::vector<std::string>{"abcd"}));
    });
}

Pval back_hook() {
    t_seen.push_back({"back", -1, 0});
    return value::null();
}
thread_local std::vector<std::string> t_keys;

TEST(UiMobileHost, BackClosesAnOverlayOrCallsTheBackHandler) {
    on_fresh_thread([] {
        feed::Handlers h;
        // Claims the key and keeps its own copy of the name, since a string_view does not own its
        // characters.
        h.key_down = [](WidgetId, std::string_view k, uint32_t) {
            t_keys.emplace_back(k);
            return true;
        };
        feed::set_handlers(h);
        // False tells the host that nothing took the back action.
        EXPECT_FALSE(tavun_mobile_dispatch_back());  // no handler, no window
        set_app_hook("back", entry(&back_hook, 0));
        WidgetId w = make(WidgetKind::Window);
        with_context([&](UiContext& c) {
            c.current_window = w;
            Overlay tip;
            tip.kind = Overlay::Tooltip;
            c.overlays_mut(w).push_back(tip);
        });
        EXPECT_TRUE(tavun_mobile_dispatch_back());  // only a tooltip: the handler
        EXPECT_EQ(names(), (std::vector<std::string>{"back"}));
        with_context([&](UiContext& c) {
            Overlay dialog;
            dialog.kind = Overlay::Dialog;
            c.overlays_mut(w).push_back(dialog);
        });
        // The dialog is closed by way of an "Escape" key press sent to the key handler, and the
        // back hook is not called a second time.
        EXPECT_TRUE(tavun_mobile_dispatch_back());
        EXPECT_EQ(t_keys, (std::vector<std::string>{"Escape"}));
        EXPECT_EQ(names(), (std::vector<std::string>{"back"}));
        set_app_hook("back", value::null());
        feed::set_handlers({});
    });
}

TEST(UiMobileHost, ACallbackThrowInsideAHostCallWaitsForTheScript) {
    on_fresh_thread([] {
        // The throwing callback is only queued here; it runs inside the frame call below.
        ui_invoke_on_main(entry(&throws0, 0));
        EXPECT_EQ(tavun_mobile_frame(), -1);  // the host is never unwound
        EXPECT_TRUE(ui::exceptions::pending());
        // The exception kept during the frame is raised by the next drain made outside a host
        // call, and that also clears it.
        EXPECT_THROW(ui_drain_main_queue(), testsupport::TestThrown);
        EXPECT_FALSE(ui::exceptions::pending());
    });
}

// The keyboard shrinks the window: the focused field at the bottom of a
// scroll view is scrolled back into view by the resize.
TEST(UiMobileHost, AResizeKeepsTheFocusedFieldInView) {
    on_fresh_thread([] {
        WidgetId win = make(WidgetKind::Window), sv = make(WidgetKind::ScrollView), col = make(WidgetKind::Column);
        WidgetId filler = make(WidgetKind::Container), field = make(WidgetKind::TextField);
        with_context([&](UiContext& c) {
            // The tree is linked by hand in both directions: content and children lead down for
            // layout, and parent leads from the field up to its scroll view.
            std::get<kinds::Window>(c.find(win)->kind).content = sv;
            c.find(sv)->parent = win;
            std::get<kinds::ScrollView>(c.find(sv)->kind).content = col;
            c.find(col)->parent = sv;
            std::get<kinds::Column>(c.find(col)->kind).children = {filler, field};
            c.find(filler)->parent = col;
            c.find(field)->parent = col;
            // The field starts at least 250 down the column: inside a window 300 high, but below
            // the lower edge of one 150 high.
            c.find(filler)->style.height = 250;
            c.focus = field;
        });
        tavun_mobile_resize_window(win, 400, 300);  // the size it has: nothing
        auto scroll = [&] { return with_context([&](UiContext& c) { return std::get<kinds::ScrollView>(c.find(sv)->kind).scroll_y; }); };
        EXPECT_EQ(scroll(), 0);
        tavun_mobile_resize_window(win, 400, 150);
        // Only the direction is checked, as the exact offset depends on the height the field is
        // given.
        EXPECT_GT(scroll(), 0);
    });
}

}  // namespace
