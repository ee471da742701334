// The keyboard entries end to end: key presses and typed text through the
// entry protocol (script callbacks run after the dispatch), the clipboard
// on a desktop (the fake window system's pasteboard) and headless, a
// password field's text kept off both, the script key methods, and key
// events of the fake window system reaching a focused field through the
// view, the input method included.
#include <gtest/gtest.h>

#include "fixture.h"
#include "media_image/image_value.h"
#include "ui/api/dispatch.h"
#include "ui/cocoa/cocoa.h"
#include "ui/input/clipboard.h"
#include "ui/input/keyboard.h"
#include "ui/input/pointer.h"
#include "ui/window_system/fake/fake.h"

using namespace inputtest;
namespace input = tavun::ui::input;
namespace ws = tavun::ui::ws;

namespace {

using Lines = std::vector<std::string>;

// A Window whose content is a Column of `kids`.
WidgetId window_of(std::vector<WidgetId> kids) {
    WidgetId col = make(WidgetKind::Column);
    WidgetId win = make(WidgetKind::Window);
    with_context([&](UiContext& c) {
        std::get<kinds::Column>(c.find(col)->kind).children = kids;
        for (WidgetId k : kids) c.find(k)->parent = col;
        std::get<kinds::Window>(c.find(win)->kind).content = col;
        c.find(col)->parent = win;
    });
    return win;
}

WidgetId text_field(const std::string& text, bool password = false) {
    WidgetId f = make(WidgetKind::TextField);
    place(f, 10, 10, 200, 30);
    edit(f, [&](WidgetNode& n) {
        auto& k = kind_of<kinds::TextField>(n);
        k.editor.text = text;
        k.editor.caret = k.editor.anchor = k.editor.len();
        k.password = password;
        k.on_change = recorder<1>(1);
        k.on_submit = recorder<2>(1);
    });
    return f;
}

void focus_on(WidgetId id) {
    with_context([&](UiContext& c) { c.focus = id; });
}

std::string text_of(WidgetId f) {
    return edit(f, [](WidgetNode& n) { return kind_of<kinds::TextField>(n).editor.text; });
}

TEST(KeyEntry, CallbacksRunAfterTheDispatch) {
    on_fresh_thread([] {
        WidgetId f = text_field("hello");
        WidgetId win = window_of({f});
        focus_on(f);
        EXPECT_TRUE(input::key_down(win, "backspace", 0));
        EXPECT_TRUE(input::key_down(win, "Return", 0));
        EXPECT_EQ(take_log(), (Lines{"cb1(\"hell\")", "cb2(\"hell\")"}));
        // A key nothing takes: false, and no callback.
        EXPECT_FALSE(input::key_down(win, "F5", 0));
        edit(win, [](WidgetNode& n) { n.slot(Slot::Key) = recorder<3>(2); });
        EXPECT_TRUE(input::key_down(win, "F5", 4 | 16));
        EXPECT_EQ(take_log(), Lines{"cb3(\"F5\", 20)"});
        // "a" with the primary modifier reaches the field as select-all.
        EXPECT_TRUE(input::key_down(win, "a", 2));
        EXPECT_EQ(edit(f, [](WidgetNode& n) { return kind_of<kinds::TextField>(n).editor.anchor; }), 0u);
        // A name with a blank is not normalised: only key callbacks see it.
        EXPECT_TRUE(input::key_down(win, "esc ", 0));
        EXPECT_EQ(take_log(), Lines{"cb3(\"esc \", 0)"});
    });
}

TEST(KeyEntry, TypedCharacters) {
    on_fresh_thread([] {
        WidgetId f = text_field("");
        WidgetId win = window_of({f});
        EXPECT_FALSE(input::char_input(win, 'x'));  // nothing focused
        focus_on(f);
        // Refused: line breaks, other controls, C1 controls, surrogates, past U+10FFFF.
        for (uint32_t c : {10u, 13u, 0u, 27u, 127u, 0x85u, 159u, 0xD800u, 0xDFFFu, 0x110000u})
            EXPECT_FALSE(input::char_input(win, c)) << c;
        EXPECT_TRUE(input::char_input(win, 9));  // TAB is typed
        EXPECT_TRUE(input::char_input(win, 0x1F600));
        EXPECT_TRUE(input::char_input(win, 160));
        EXPECT_EQ(text_of(f), "\t\xF0\x9F\x98\x80\xC2\xA0");
        EXPECT_EQ(take_log().size(), 3u);
        // A read-only field takes the character and changes nothing.
        edit(f, [](WidgetNode& n) { kind_of<kinds::TextField>(n).editor.read_only = true; });
        EXPECT_TRUE(input::char_input(win, 'z'));
        EXPECT_TRUE(take_log().empty());
        // Another kind: false.
        WidgetId b = make(WidgetKind::Button);
        focus_on(b);
        EXPECT_FALSE(input::char_input(win, 'z'));
    });
}

TEST(KeyEntry, CompositionThenACommittedCharacter) {
    on_fresh_thread([] {
        WidgetId f = text_field("x");
        window_of({f});
        focus_on(f);
        input::ime_composition(0, "ni");
        EXPECT_EQ(edit(f, [](WidgetNode& n) { return kind_of<kinds::TextField>(n).editor.marked; }), "ni");
        EXPECT_TRUE(input::char_input(0, 0x4F60));
        EXPECT_EQ(text_of(f), "x\xE4\xBD\xA0");
        EXPECT_EQ(edit(f, [](WidgetNode& n) { return kind_of<kinds::TextField>(n).editor.marked; }), "");
        EXPECT_EQ(take_log(), Lines{"cb1(\"x\xE4\xBD\xA0\")"});
        // A host snapshot through its entry.
        uint64_t rev = with_context([](UiContext& c) { return c.focus_generation; });
        EXPECT_FALSE(input::apply_editor_state(f, rev + 1, "zz", 0, 0));
        EXPECT_TRUE(input::apply_editor_state(f, rev, "a\xF0\x9F\x98\x80z", 3, 3));
        EXPECT_EQ(take_log(), Lines{"cb1(\"a\xF0\x9F\x98\x80z\")"});
        EXPECT_EQ(edit(f, [](WidgetNode& n) { return kind_of<kinds::TextField>(n).editor.caret; }), 2u);
    });
}

// A fresh thread on the fake window system (headless false) or headless,
// with an empty in-process clipboard.
void on_clipboard_thread(bool headless, const std::function<void(ws::FakeWindowSystem*)>& body) {
    on_fresh_thread([&] {
        input::reset_in_process_clipboard();
        ws::FakeWindowSystem* fake = nullptr;
        if (!headless) {
            auto fk = std::make_unique<ws::FakeWindowSystem>();
            fake = fk.get();
            ws::install(std::move(fk));
        }
        with_context([&](UiContext& c) { c.headless = headless; });
        body(fake);
        ws::install(nullptr);
    });
}

TEST(KeyEntry, CopyCutAndPasteOnTheDesktop) {
    on_clipboard_thread(false, [](ws::FakeWindowSystem* fake) {
        WidgetId f = text_field("hello");
        WidgetId win = window_of({f});
        focus_on(f);
        input::key_down(win, "Left", 1);
        input::key_down(win, "Left", 1);
        EXPECT_TRUE(input::key_down(win, "C", 2));
        EXPECT_EQ(fake->pasteboard.at("public.utf8-plain-text"), "lo");
        EXPECT_EQ(input::in_process_text(), "lo");
        EXPECT_TRUE(input::key_down(win, "X", 2));
        EXPECT_EQ(text_of(f), "hel");
        input::key_down(win, "Home", 0);
        fake->pasteboard["public.utf8-plain-text"] = "<<";
        EXPECT_TRUE(input::key_down(win, "V", 2));
        EXPECT_EQ(text_of(f), "<<hel");
        // The pasteboard holds only an image: the last text written here.
        fake->pasteboard.clear();
        fake->pasteboard["public.png"] = "\x89PNG";
        input::key_down(win, "V", 2);
        EXPECT_EQ(text_of(f), "<<lohel");
    });
}

TEST(KeyEntry, APasswordNeverReachesAClipboard) {
    for (bool headless : {false, true}) {
        on_clipboard_thread(headless, [&](ws::FakeWindowSystem* fake) {
            WidgetId f = text_field("secret", true);
            WidgetId win = window_of({f});
            focus_on(f);
            EXPECT_TRUE(input::key_down(win, "A", 2));
            EXPECT_TRUE(input::key_down(win, "C", 2));
            EXPECT_TRUE(input::key_down(win, "X", 2));
            EXPECT_EQ(text_of(f), "secret") << "a cut must not lose the text it could not copy";
            EXPECT_EQ(input::in_process_text(), "");
            if (fake) {
                EXPECT_TRUE(fake->pasteboard.empty());
            }
            EXPECT_TRUE(take_log().empty());
            // Pasting into it still works.
            input::clipboard_set("new");
            EXPECT_TRUE(input::key_down(win, "V", 2));
            EXPECT_EQ(text_of(f), "new");
        });
    }
}

TEST(KeyEntry, ImagePasteHeadless) {
    on_clipboard_thread(true, [](ws::FakeWindowSystem*) {
        WidgetId f = text_field("t");
        WidgetId win = window_of({f});
        focus_on(f);
        edit(f, [](WidgetNode& n) { n.slot(Slot::PasteImage) = recorder<4>(0); });
        EXPECT_TRUE(input::key_down(win, "V", 2));  // no image: a text paste
        EXPECT_EQ(take_log(), Lines{});
        auto img = media_image::GdImage::create(2, 2).take();
        EXPECT_TRUE(input::clipboard_set_image(media_image::new_image_value(std::move(img))).stored);
        EXPECT_TRUE(input::key_down(win, "V", 2));
        EXPECT_EQ(take_log(), Lines{"cb4()"});
        EXPECT_TRUE(input::key_down(win, "V", 3));  // Shift held: the text paste again
        EXPECT_EQ(take_log(), Lines{});
        // A read-only field takes no image.
        edit(f, [](WidgetNode& n) { kind_of<kinds::TextField>(n).editor.read_only = true; });
        EXPECT_TRUE(input::key_down(win, "V", 2));
        EXPECT_EQ(take_log(), Lines{});
    });
}

TEST(KeyEntry, ScriptKeyMethods) {
    on_fresh_thread([] {
        testsupport::install_test_guards();
        WidgetId b = make(WidgetKind::Button);
        WidgetId win = window_of({b});
        edit(win, [](WidgetNode& n) { n.slot(Slot::Key) = recorder<5>(2); });
        struct Case {
            const char* method;
            Pval mods;
            const char* line;
        };
        const Case cases[] = {
            {"sendKey", value::integer(6), "cb5(\"F2\", 6)"},
            {"pressKey", value::from_str("Ctrl+Shift"), "cb5(\"F2\", 3)"},
            {"KEYPRESS", value::from_str("cmd-ALT"), "cb5(\"F2\", 6)"},
            {"sendkey", value::from_str("control"), "cb5(\"F2\", 2)"},
            {"sendKey", value::from_str("meta"), "cb5(\"F2\", 0)"},
            {"sendKey", value::absent(), "cb5(\"F2\", 0)"},
        };
        for (const Case& c : cases) {
            Pval args[] = {value::from_str("F2"), c.mods};
            uint32_t n = type_code(c.mods) == TAVUN_T_ABSENT ? 1 : 2;
            Pval r = api::call_widget_method(b, c.method, args, n, handle_value(b));  // a child: its window
            EXPECT_EQ(type_code(r), TAVUN_T_BOOL);
            EXPECT_TRUE(r.payload) << c.method;
            EXPECT_EQ(take_log(), Lines{c.line}) << c.method;
        }
        edit(win, [](WidgetNode& n) { n.slot(Slot::Key).reset(); });
        Pval args[] = {value::from_str("F2")};
        EXPECT_EQ(api::call_widget_method(win, "sendKey", args, 1, handle_value(win)).payload, 0u);
    });
}

// Key events of the fake window system, through the view and the input
// method, into a focused field.
TEST(KeyEntry, FromTheWindowSystem) {
    on_clipboard_thread(false, [](ws::FakeWindowSystem* fake) {
        input::connect_backend();
        WidgetId f = text_field("");
        WidgetId win = window_of({f});
        edit(win, [](WidgetNode& n) {
            auto& w = kind_of<kinds::Window>(n);
            w.width = w.current_width = 300;
            w.height = w.current_height = 200;
        });
        focus_on(f);
        fake->at(1, [&] {
            ws::Handle h = cocoa::windows().at(0).window;
            auto key = [&](uint16_t code, const char* chars, const char* ignoring, uint64_t flags = 0) {
                fake->key(h, ws::KeyEvent{code, chars, ignoring, flags});
            };
            key(4, "h", "h");
            key(34, "i", "i");
            key(0, "a", "a", ws::FLAG_COMMAND);  // select all
            key(8, "c", "c", ws::FLAG_COMMAND);  // copy
            key(124, "", "");                    // Right: collapse to the end
            // Pinyin over two keys, then the input method commits.
            using Step = ws::FakeWindowSystem::ImeStep;
            fake->ime = {{Step::Mark, "n"}, {Step::Mark, "ni"}, {Step::Commit, "\xE4\xBD\xA0"}};
            key(45, "n", "n");
            EXPECT_EQ(edit(f, [](WidgetNode& n) { return kind_of<kinds::TextField>(n).editor.marked; }), "n");
            key(34, "i", "i");
            key(49, " ", " ");
            cocoa::quit();
        });
        cocoa::run(win);
        EXPECT_EQ(fake->pasteboard.at("public.utf8-plain-text"), "hi");
        EXPECT_EQ(text_of(f), "hi\xE4\xBD\xA0");
        EXPECT_EQ(edit(f, [](WidgetNode& n) { return kind_of<kinds::TextField>(n).editor.marked; }), "");
        cocoa::toolkit() = cocoa::Toolkit{};
    });
}

}  // namespace
