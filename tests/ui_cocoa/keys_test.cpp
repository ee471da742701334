// Keyboard and text input of the view on the fake window system: the
// dispatch rule between key presses and the input method, scripted
// compositions, inserted text, the marked range, the caret rectangle and
// the trace lines.
#include <gtest/gtest.h>

#include "fixture.h"

using namespace cocoatest;
namespace ws = tavun::ui::ws;
using Step = FakeWindowSystem::ImeStep;

namespace {

ws::KeyEvent key(uint16_t code, const char* chars, const char* ignoring, uint64_t flags = 0) {
    return ws::KeyEvent{code, chars, ignoring, flags};
}

// Runs `body` with one open window inside the loop.
void with_window(const std::function<void(Bench&, ws::Handle)>& body) {
    on_bench([&](Bench& b) {
        WidgetId w = make_window("Keys", 400, 300);
        b.fake->at(1, [&] {
            b.take_calls();
            body(b, handle_of(w));
            cocoa::quit();
        });
        cocoa::run(w);
    });
}

TEST(CocoaKeys, DispatchBetweenToolkitAndInputMethod) {
    struct Case {
        const char* what;
        std::vector<ws::KeyEvent> keys;
        std::vector<Step> ime;  // empty: the plain keyboard
        std::vector<std::string> calls;
        std::string marked_after;
    };
    const Case cases[] = {
        {"A", {key(0, "a", "a")}, {}, {"key A 0", "ime \"\"", "char 97"}, ""},
        {"Shift-A", {key(0, "A", "a", ws::FLAG_SHIFT)}, {}, {"key A 1", "ime \"\"", "char 65"}, ""},
        {"Command-C", {key(8, "c", "c", ws::FLAG_COMMAND)}, {}, {"key C 2"}, ""},
        {"Control-C", {key(8, "\x03", "c", ws::FLAG_CONTROL)}, {}, {"key C 2"}, ""},
        {"Return", {key(36, "\r", "\r")}, {}, {"key Enter 0"}, ""},
        {"keypad Enter", {key(76, "\x03", "\x03")}, {}, {"key Enter 0"}, ""},
        {"forward delete and backspace", {key(117, "", ""), key(51, "\x7f", "\x7f")}, {}, {"key Delete 0", "key Backspace 0"}, ""},
        {"Shift-Tab", {key(48, "\t", "\t", ws::FLAG_SHIFT)}, {}, {"key Tab 1"}, ""},
        {"F5 with Option", {key(96, "", "", ws::FLAG_OPTION)}, {}, {"key F5 4"}, ""},
        {"minus: no name, its text", {key(27, "-", "-")}, {}, {"ime \"\"", "char 45"}, ""},
        {"Command-minus: nothing", {key(27, "-", "-", ws::FLAG_COMMAND)}, {}, {}, ""},
        {"Space", {key(49, " ", " ")}, {}, {"key Space 0", "ime \"\"", "char 32"}, ""},
        // A dead key: the press reaches the toolkit, the input method marks
        // the accent, the next key goes to the input method only.
        {"Option-E then E",
         {key(14, "\xc2\xb4", "e", ws::FLAG_OPTION), key(14, "e", "e")},
         {{Step::Mark, "\xc2\xb4"}, {Step::Commit, "\xc3\xa9"}},
         {"key E 4", "ime \"\xc2\xb4\"", "ime \"\"", "char 233"},
         ""},
        // Chinese: pinyin marked over two keys, Return commits, no key press
        // reaches the toolkit while composing.
        {"compose and commit",
         {key(4, "h", "h"), key(32, "u", "u"), key(36, "\r", "\r")},
         {{Step::Mark, "h"}, {Step::Mark, "hu"}, {Step::Commit, "\xe8\x83\xa1"}},
         {"key H 0", "ime \"h\"", "ime \"hu\"", "ime \"\"", "char 32993"},
         ""},
        {"Escape while composing",
         {key(4, "h", "h"), key(53, "\x1b", "\x1b"), key(53, "\x1b", "\x1b")},
         {{Step::Mark, "h"}, {Step::Unmark, ""}},
         {"key H 0", "ime \"h\"", "ime \"\"", "key Escape 0"},
         ""},
        {"still composing", {key(4, "h", "h")}, {{Step::Mark, "h"}}, {"key H 0", "ime \"h\""}, "h"},
        {"an emptied composition ends it",
         {key(4, "h", "h"), key(51, "\x7f", "\x7f"), key(51, "\x7f", "\x7f")},
         {{Step::Mark, "h"}, {Step::Mark, ""}},
         {"key H 0", "ime \"h\"", "ime \"\"", "key Backspace 0"},
         ""},
    };
    for (const Case& c : cases) {
        with_window([&](Bench& b, ws::Handle h) {
            b.fake->ime.assign(c.ime.begin(), c.ime.end());
            for (const ws::KeyEvent& e : c.keys) b.fake->key(h, e);
            EXPECT_EQ(b.take_calls(), c.calls) << c.what;
            EXPECT_EQ(cocoa::marked_text(), c.marked_after) << c.what;
            EXPECT_TRUE(b.fake->ime.empty()) << c.what << ": the input method saw fewer keys";
        });
    }
}

TEST(CocoaKeys, TextInputClient) {
    with_window([](Bench& b, ws::Handle h) {
        // Control characters in inserted text are dropped, bad bytes replaced.
        cocoa::view_insert_text(h, "a\tb\x7f\n\xff");
        EXPECT_EQ(b.take_calls(), (std::vector<std::string>{"ime \"\"", "char 97", "char 98", "char 65533"}));

        EXPECT_FALSE(cocoa::view_has_marked_text());
        EXPECT_EQ(cocoa::view_marked_range(), std::make_pair(UINT64_MAX, uint64_t{0}));
        cocoa::view_set_marked_text(h, "\xe4\xb8\xad\xe6\x96\x87");
        EXPECT_TRUE(cocoa::view_has_marked_text());
        EXPECT_EQ(cocoa::view_marked_range(), std::make_pair(uint64_t{0}, uint64_t{2}));
        cocoa::view_set_marked_text(h, "\xf0\x9f\x98\x80");
        EXPECT_EQ(cocoa::view_marked_range(), std::make_pair(uint64_t{0}, uint64_t{2}));
        cocoa::view_unmark_text(h);
        EXPECT_FALSE(cocoa::view_has_marked_text());
        b.take_calls();

        // A view without a record: ignored, but unmark still empties.
        cocoa::view_set_marked_text(h, "x");
        cocoa::view_insert_text(999, "zz");
        cocoa::view_set_marked_text(999, "yy");
        EXPECT_EQ(cocoa::marked_text(), "x");
        cocoa::view_unmark_text(999);
        EXPECT_EQ(cocoa::marked_text(), "");
        cocoa::view_key_down(999, key(0, "a", "a"));
        EXPECT_EQ(b.take_calls(), (std::vector<std::string>{"ime \"x\""}));
    });
}

TEST(CocoaKeys, CaretRectangle) {
    with_window([](Bench& b, ws::Handle h) {
        // The fake centres a 400x300 window on a 1920x1080 screen: the view's
        // top-left corner is at (760, 390), y down; the screen's y is up.
        cocoa::ScreenRect r = cocoa::view_first_rect(h);
        EXPECT_EQ(r.x, 760);
        EXPECT_EQ(r.y, 1080 - (390 + 16));  // the view's point (0, 16)
        EXPECT_EQ(r.width, 1);
        EXPECT_EQ(r.height, 16);
        cocoa::toolkit().caret_rect = [](UiContext&) { return std::optional<cocoa::Caret>(cocoa::Caret{30, 40, 20}); };
        r = cocoa::view_first_rect(h);
        EXPECT_EQ(r.x, 790);
        EXPECT_EQ(r.y, 1080 - (390 + 60));
        EXPECT_EQ(r.height, 20);
        r = cocoa::view_first_rect(4242);  // no window: the zero rectangle
        EXPECT_EQ(r.width, 0);
        EXPECT_EQ(r.height, 0);
        (void)b;
    });
}

TEST(CocoaKeys, TraceLines) {
    with_window([](Bench& b, ws::Handle h) {
        cocoa::set_trace(true);
        b.fake->ime.assign({Step{Step::Mark, "n"}, Step{Step::Command, "insertNewline:"}});
        testing::internal::CaptureStderr();
        b.fake->key(h, key(45, "n", "n", ws::FLAG_SHIFT | ws::FLAG_OPTION));
        b.fake->key(h, key(36, "\r", "\r"));
        cocoa::view_insert_text(h, "say \"\xe4\xbd\xa0\"\t");
        b.fake->key(h, key(27, "-", "-", ws::FLAG_COMMAND));
        std::string err = testing::internal::GetCapturedStderr();
        cocoa::set_trace(false);
        EXPECT_EQ(err,
                  "[cocoa] keyDown code=45 chars=\"n\" mods=5 composing=false name=\"N\"\n"
                  "[cocoa] keyDown code=36 chars=\"\\r\" mods=0 composing=true name=\"Enter\"\n"
                  "[cocoa] doCommandBySelector\n"
                  "[cocoa] insertText \"say \\\"\xe4\xbd\xa0\\\"\\t\"\n"
                  "[cocoa] keyDown code=27 chars=\"-\" mods=2 composing=false name=\"\"\n");
        testing::internal::CaptureStderr();
        b.fake->key(h, key(0, "a", "a"));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    });
}

}  // namespace
