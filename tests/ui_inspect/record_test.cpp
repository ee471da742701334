// Input recording and selectors, and the lookups built on the path map:
// widgetAt, the snapshot revision, text stress and subtree texts.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "font/font.h"
#include "ui/input/keyboard.h"
#include "ui/input/pointer.h"
#include "ui/uixml/record.h"

namespace {

using namespace inspect;
namespace X = tavun::ui::uixml;

// Runs `body` on a fresh UI thread with recording on.
template <class F>
void recording(F&& body) {
    on_fresh_thread([&] {
        font::use_fonts("none");
        X::set_recording_for_test(true);
        // The tests compare the whole step list, so it has to start empty.
        X::clear_steps_for_test();
        body();
        // A failed ASSERT inside body returns from body alone, so recording is still switched off
        // here.
        X::set_recording_for_test(false);
    });
}

// Joins the steps as objects with no brackets or commas between them, which keeps the expected
// strings short; the exported attribute is a proper array. Selector and text pass through
// step_escape, so a quote in them shows up as \" in the result.
std::string steps_json() {
    std::string out;
    for (const X::RecordedStep& s : X::recorded_steps())
        out += "{\"do\":\"" + std::string(s.action) + "\",\"sel\":\"" + X::step_escape(s.sel) + "\",\"text\":\"" +
               X::step_escape(s.text) + "\"}";
    return out;
}

struct Form {
    WidgetId window, column, ok, name_field, password;
};

// Builds a 300 by 200 window whose column stacks a name field, a password field and an OK button.
// The layout comes last because box_of reads the rectangles it computes.
Form make_form() {
    Form f{};
    in_context([&](Tree& t) {
        f.window = t.window("Login", 300, 200);
        f.column = t.add(WidgetKind::Column, f.window);
        f.name_field = t.add(WidgetKind::TextField, f.column);
        // An empty field is named by its placeholder in selectors: TextField:text("Name").
        t.kind<kinds::TextField>(f.name_field).editor.placeholder = "Name";
        f.password = t.add(WidgetKind::TextField, f.column);
        // The flag changes the element name too: selectors call this field PasswordField.
        t.kind<kinds::TextField>(f.password).password = true;
        f.ok = t.button(f.column, "OK");
        t.lay_out(f.window);
    });
    return f;
}

// Meaningful only after lay_out; the tests use the rectangle as window coordinates for pointer
// input.
Rect box_of(WidgetId id) { return node(id).rect; }

TEST(Recording, ClickOnTheOnlyOkButton) {
    recording([] {
        Form f = make_form();
        Rect r = box_of(f.ok);
        // Two units inside the button's corner, so the hit does not depend on how the edge itself
        // is treated. The last argument is the mouse button: 0 records "click", 2 records
        // "rightClick".
        X::record_pointer(f.window, r.x + 2, r.y + 2, 0);
        // One button alone says OK, so its text is enough to select it and no nth form is needed.
        EXPECT_EQ(steps_json(), "{\"do\":\"click\",\"sel\":\"Button:text(\\\"OK\\\")\",\"text\":\"\"}");
        X::record_pointer(f.window, r.x + 2, r.y + 2, 2);
        EXPECT_EQ(X::recorded_steps().back().action, "rightClick");
        // Below everything, the Column that fills the window is hit.
        X::record_pointer(f.window, 5, 190, 0);
        // The column has no text and is the only one of its kind, so the bare element name selects
        // it.
        EXPECT_EQ(X::recorded_steps().back().sel, "Column");
        size_t n = X::recorded_steps().size();
        X::record_pointer(f.window, 500, 500, 0);  // outside: nothing
        EXPECT_EQ(X::recorded_steps().size(), n);
    });
}

TEST(Recording, ThePressEntryRecordsItsClick) {
    recording([] {
        Form f = make_form();
        Rect r = box_of(f.ok);
        input::pointer_down_at(f.window, r.x + 3, r.y + 3, 0, false);
        input::pointer_up(f.window, r.x + 3, r.y + 3, 0);
        // The full list is compared, so the release must not add a step of its own after the
        // press.
        EXPECT_EQ(steps_json(), "{\"do\":\"click\",\"sel\":\"Button:text(\\\"OK\\\")\",\"text\":\"\"}");
    });
}

// Through the key and text entries: the field ends as "ac", and so does a
// replay of the recorded steps (type "ab", press Backspace, type "c").
TEST(Recording, TheKeyAndTextEntriesRecordWhatTheyReceive) {
    recording([] {
        Form f = make_form();
        // Focus is set directly and not by a click, so the list begins with the typing.
        with_context([&](UiContext& c) { c.focus = f.name_field; });
        input::char_input(f.window, U'a');
        input::char_input(f.window, U'b');
        input::key_down(f.window, "Backspace", 0);
        input::char_input(f.window, U'c');
        input::key_down(f.window, "Tab", X::MOD_CTRL | X::MOD_SHIFT);
        // The field goes through "a", "ab", "a" and "ac"; the Tab chord adds no character to it.
        EXPECT_EQ(kind<kinds::TextField>(f.name_field).editor.text, "ac");
        // Characters in a row join one "type" step. A key press ends that run, so "c" opens a new
        // step, and "press" steps carry no selector.
        EXPECT_EQ(steps_json(),
                  "{\"do\":\"type\",\"sel\":\"TextField:text(\\\"Name\\\")\",\"text\":\"ab\"}"
                  "{\"do\":\"press\",\"sel\":\"\",\"text\":\"Backspace\"}"
                  "{\"do\":\"type\",\"sel\":\"TextField:text(\\\"Name\\\")\",\"text\":\"c\"}"
                  "{\"do\":\"press\",\"sel\":\"\",\"text\":\"Ctrl+Shift+Tab\"}");
    });
}

TEST(Recording, TypingAbsorbsTheClickAndBackspaceIsAPress) {
    recording([] {
        Form f = make_form();
        Rect r = box_of(f.name_field);
        X::record_pointer(f.window, r.x + 1, r.y + 1, 0);
        // record_pointer is called here without the input entry, so the focus that typing needs is
        // set by hand. The click before it aims at the same field and disappears into the "type"
        // step.
        with_context([&](UiContext& c) { c.focus = f.name_field; });
        for (uint32_t c : {U'a', U'b'}) X::record_char(c);
        X::record_key("Backspace", 0);
        X::record_char(U'c');
        // A tab, the control character U+0085 and the lone surrogate U+D800 are not text to type:
        // none of them adds to the last step or starts another.
        X::record_char(U'\t');
        X::record_char(0x85);
        X::record_char(0xD800);
        EXPECT_EQ(steps_json(),
                  "{\"do\":\"type\",\"sel\":\"TextField:text(\\\"Name\\\")\",\"text\":\"ab\"}"
                  "{\"do\":\"press\",\"sel\":\"\",\"text\":\"Backspace\"}"
                  "{\"do\":\"type\",\"sel\":\"TextField:text(\\\"Name\\\")\",\"text\":\"c\"}");
    });
}

TEST(Recording, PasswordCharactersAreRecordedAsBullets) {
    recording([] {
        Form f = make_form();
        with_context([&](UiContext& c) { c.focus = f.password; });
        for (uint32_t c : {U's', U'3', U'"'}) X::record_char(c);
        ASSERT_EQ(X::recorded_steps().size(), 1u);
        EXPECT_EQ(X::recorded_steps()[0].sel, "PasswordField");
        // Three bullets (U+2022, three bytes each) for three characters: the step shows how many
        // were typed but not which. The quote among them is masked like the others.
        EXPECT_EQ(X::recorded_steps()[0].text, "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2");
    });
}

TEST(Recording, KeyChords) {
    // Shift on a one-character key is part of the character itself, so Shift+A alone gives no step
    // and Ctrl+Shift+A is recorded as "Ctrl+A". A named key keeps it, as in "Ctrl+Shift+Tab".
    // Pressing a modifier by itself records nothing.
    struct Case {
        const char* name;
        uint32_t mods;
        const char* chord;  // nullptr: no step
    } cases[] = {
        {"Tab", X::MOD_CTRL | X::MOD_SHIFT, "Ctrl+Shift+Tab"},
        {"A", X::MOD_SHIFT, nullptr},
        {"A", X::MOD_CTRL, "Ctrl+A"},
        {"A", X::MOD_CTRL | X::MOD_SHIFT, "Ctrl+A"},
        {"x", X::MOD_ALT, "Alt+x"},
        {"Enter", 0, "Enter"},
        {"Shift", X::MOD_SHIFT, nullptr},
        {"Control", X::MOD_CTRL, nullptr},
        {"Meta", 0, nullptr},
        {"Backspace", 0, "Backspace"},
        {"\xC3\xA9", 0, nullptr},  // one character, however many bytes
    };
    recording([&] {
        for (const Case& c : cases) {
            // Cleared for each case, so that one step or none can be expected whatever ran before.
            X::clear_steps_for_test();
            X::record_key(c.name, c.mods);
            if (!c.chord) {
                EXPECT_TRUE(X::recorded_steps().empty()) << c.name;
            } else {
                // Stops here on a wrong count, because the checks below read element 0.
                ASSERT_EQ(X::recorded_steps().size(), 1u) << c.name;
                EXPECT_EQ(X::recorded_steps()[0].text, c.chord);
                EXPECT_EQ(X::recorded_steps()[0].action, "press");
            }
        }
    });
}

TEST(Recording, OffRecordsNothingAndTheExportHasNoSteps) {
    on_fresh_thread([] {
        X::set_recording_for_test(false);
        Form f = make_form();
        X::record_key("Enter", 0);
        X::record_pointer(f.window, 1, 1, 0);
        EXPECT_TRUE(X::recorded_steps().empty());
        // With recording off the attribute is absent; with recording on and no steps it is there
        // as "[]", so a reader of the document can tell the two apart.
        EXPECT_EQ(X::export_xml(f.window).find("qv:steps"), std::string::npos);
    });
    recording([] {
        Form f = make_form();
        EXPECT_NE(X::export_xml(f.window).find(" qv:steps=\"[]\""), std::string::npos);
        with_context([&](UiContext& c) { c.focus = f.name_field; });
        X::record_char(U'"');
        std::string doc = X::export_xml(f.window);
        // The typed quote is escaped twice: as \" for the JSON text, then its quote as &quot; for
        // the XML attribute.
        EXPECT_NE(doc.find("\\&quot;"), std::string::npos);
        EXPECT_EQ(xmllint_check(doc, "steps.qxml"), 0);
        // Reading the attribute through an XML parser undoes the outer escaping and leaves the
        // JSON. local-name() avoids having to bind the qv prefix, and the expression uses double
        // quotes because xpath() puts it in single quotes for the shell.
        EXPECT_EQ(xpath(doc, "string(/*/@*[local-name()=\"steps\"])"),
                  "[{\"do\":\"type\",\"sel\":\"TextField:text(\\\"Name\\\")\",\"text\":\"\\\"\"}]");
    });
}

TEST(Selectors, TextNthAndNameForms) {
    on_fresh_thread([] {
        struct Built {
            WidgetId w, ok1, ok2, f1, f2, quoted;
        } b{};
        in_context([&](Tree& t) {
            b.w = t.window("W");
            WidgetId col = t.add(WidgetKind::Column, b.w);
            b.ok1 = t.button(col, "OK");
            WidgetId row = t.add(WidgetKind::Row, col);
            b.ok2 = t.button(row, "OK");
            b.f1 = t.add(WidgetKind::TextField, col);
            b.f2 = t.add(WidgetKind::TextField, row);
            b.quoted = t.text(col, "say \"hi\"");
        });
        with_context([&](UiContext& c) {
            // Two buttons share the text OK, so text cannot tell them apart and the position does,
            // counted from 1 over the whole window.
            EXPECT_EQ(X::selector_for(c, b.w, b.ok1), "Button:nth(1)");
            EXPECT_EQ(X::selector_for(c, b.w, b.ok2), "Button:nth(2)");
            // Sibling branches sort by element name first: Row0 before
            // TextField0.
            EXPECT_EQ(X::selector_for(c, b.w, b.f2), "TextField:nth(1)");
            // Inserted before b.f2, yet second: the position follows the sorted paths, not the
            // order of creation.
            EXPECT_EQ(X::selector_for(c, b.w, b.f1), "TextField:nth(2)");
            // A text that contains quotes is not put into a selector; as the only Text, the
            // element name is enough.
            EXPECT_EQ(X::selector_for(c, b.w, b.quoted), "Text");
            EXPECT_EQ(X::selector_for(c, b.w, b.w), "Window:text(\"W\")");
            // An id that is not in the tree gives no selector.
            EXPECT_EQ(X::selector_for(c, b.w, 987654321), std::nullopt);
        });
    });
}

TEST(Lookups, WidgetAtAnswersPathsUnderDialogsAndColumns) {
    on_fresh_thread([] {
        Form f = make_form();
        Rect r = box_of(f.ok);
        // Each index counts siblings of the same element name from 0, so the button is Button0
        // although two fields stand before it.
        EXPECT_EQ(X::widget_at(f.window, r.x + 1, r.y + 1), "Window0.Column0.Button0");
        EXPECT_EQ(X::widget_at(f.window, 5, 190), "Window0.Column0");
        // A point outside the window gives an empty path and no error.
        EXPECT_EQ(X::widget_at(f.window, -5, -5), "");
    });
}

TEST(Lookups, SnapshotRevisionFields) {
    recording([] {
        Form f = make_form();
        std::string a = X::snapshot_revision(f.window);
        // Asking twice without a change in between gives the same text, so a difference means that
        // something changed.
        EXPECT_EQ(a, X::snapshot_revision(f.window));
        std::string prefix = std::to_string(f.window) + ":(";
        EXPECT_EQ(a.rfind(prefix, 0), 0u) << a;
        EXPECT_NE(a.find(":1:None:None:Some(" + std::to_string(f.window) + "):"), std::string::npos) << a;
        // The last field counts the recorded steps: 0 here, 1 after the Enter below.
        EXPECT_TRUE(a.ends_with(":0")) << a;
        X::record_key("Enter", 0);
        EXPECT_TRUE(X::snapshot_revision(f.window).ends_with(":1"));
        // The scale is one of the fields, printed as "1" before and "1.5" after this.
        with_context([](UiContext& c) { c.scale = 1.5f; });
        EXPECT_NE(X::snapshot_revision(f.window).find(":1.5:None:"), std::string::npos);
    });
}

TEST(Lookups, StressTextLengthensFixedTexts) {
    on_fresh_thread([] {
        WidgetId w = 0, ok = 0, five = 0, field = 0, multi = 0;
        in_context([&](Tree& t) {
            w = t.window("W");
            WidgetId col = t.add(WidgetKind::Column, w);
            ok = t.button(col, "OK");
            five = t.text(col, "abcde");
            multi = t.text(col, "\xE4\xB8\xAD\xE6\x96\x87");  // two characters
            field = t.add(WidgetKind::TextField, col);
            t.kind<kinds::TextField>(field).editor.text = "typed";
            t.kind<kinds::TextField>(field).editor.placeholder = "Hint";
        });
        // Factors of 1 and below leave the texts as they are; nothing is ever cut, as the 0.5
        // below shows.
        X::stress_text(w, 1.0);
        EXPECT_EQ(kind<kinds::Button>(ok).text, "OK");
        X::stress_text(w, 0.5);
        EXPECT_EQ(kind<kinds::Text>(five).text, "abcde");
        X::stress_text(w, 1.5);
        EXPECT_EQ(kind<kinds::Button>(ok).text, "OKO");
        // 5 times 1.5 is 7.5, rounded up to 8 characters.
        EXPECT_EQ(kind<kinds::Text>(five).text, "abcdeabc");
        // Lengths count characters, not bytes: 2 become 3, and no multi-byte sequence is split.
        EXPECT_EQ(kind<kinds::Text>(multi).text, "\xE4\xB8\xAD\xE6\x96\x87\xE4\xB8\xAD");
        // What the user typed stays, while the placeholder beside it is stretched from 4 to 6
        // characters.
        EXPECT_EQ(kind<kinds::TextField>(field).editor.text, "typed");
        EXPECT_EQ(kind<kinds::TextField>(field).editor.placeholder, "HintHi");
        // Back to 5 characters, since the earlier call left 8; a factor of 3 then gives 15.
        in_context([&](Tree& t) { t.kind<kinds::Text>(five).text = "abcde"; });
        // Starts at a single text and not at a window, which this function accepts although the
        // script method refuses a button.
        X::stress_text(five, 3.0);
        EXPECT_EQ(kind<kinds::Text>(five).text, "abcdeabcdeabcde");
    });
}

TEST(Lookups, SubtreeTextsSkipBlankTexts) {
    on_fresh_thread([] {
        in_context([&](Tree& t) {
            // The column has no window above it; collecting texts needs just the subtree.
            WidgetId col = t.add(WidgetKind::Column);
            t.text(col, "Name");
            t.text(col, "");
            t.text(col, "  \t");
            t.button(col, "Save");
            std::vector<std::string> out;
            X::subtree_texts(t.c, col, out);
            // The empty text and the one of blanks and a tab are left out, and the others keep
            // their order in the column.
            EXPECT_EQ(out, (std::vector<std::string>{"Name", "Save"}));
        });
    });
}

}  // namespace
