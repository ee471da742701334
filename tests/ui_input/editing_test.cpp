// The editing keys of a focused TextField or TextArea: one table of key
// presses, each on a fresh widget, with the text, caret, anchor and queued
// actions it must leave; then undo and redo sequences and the paste.
#include <gtest/gtest.h>

#include "key_fixture.h"
#include "ui/input/clipboard.h"

using namespace keytest;

namespace {

// Short names keep the rows of the table below readable; the two are combined with | for a key
// pressed with both.
constexpr uint32_t SHIFT = input::MOD_SHIFT, CMD = input::MOD_PRIMARY;

// The defaults describe an editable one-line field without a submit callback. The table names just
// the members that differ, and such initializers must follow the order of declaration.
struct Field {
    bool area = false;
    bool password = false;
    bool read_only = false;
    bool submit = false;  // a submit callback (12) is set
    std::string marked = {};  // an input method is composing
    // Sets the rectangle's height, which decides how many lines a page key moves in an area.
    int32_t height = 30;
};

// One row of the table, filled by position, so a new member in the middle shifts the meaning of
// the rows. The caret comes before the anchor both in the start state and in the result, and the
// selection lies between the two whichever is larger.
struct Case {
    const char* what;
    Field setup;
    std::string text;
    uint32_t caret, anchor;
    std::string key;
    uint32_t mods;
    // Whether the field takes the key. A key can be consumed and still change nothing, such as
    // Backspace at 0.
    bool consumed;
    std::string text_after;
    uint32_t caret_after, anchor_after;
    std::vector<std::string> actions;
};

// A focused field in a window; change callback 11, submit callback 12.
WidgetId field(const Field& s, const std::string& text, uint32_t caret, uint32_t anchor) {
    // The state is written into the kind before make() moves it into a widget. The ed pointer
    // refers to this local value, so writes through it after the move would not reach the widget.
    KindData k = make_kind(s.area ? WidgetKind::TextArea : WidgetKind::TextField);
    text::TextEdit* ed = nullptr;
    if (auto* f = std::get_if<kinds::TextField>(&k)) {
        ed = &f->editor;
        f->password = s.password;
        f->on_change = cb(11);
        if (s.submit) f->on_submit = cb(12);
    } else {
        auto& a = std::get<kinds::TextArea>(k);
        ed = &a.editor;
        a.on_change = cb(11);
    }
    // Assigning the members directly sets up the state without going through an edit, so no change
    // callback is queued before the key under test.
    ed->text = text;
    ed->caret = caret;
    ed->anchor = anchor;
    ed->read_only = s.read_only;
    ed->marked = s.marked;
    WidgetId id = make(std::move(k), {10, 10, 200, s.height});
    // A field keeps its submit callback in its kind, but an area takes it from the widget's Submit
    // slot, which can be set only once the widget exists.
    if (s.area && s.submit) in_ctx([&](UiContext& c) { c.find(id)->slot(Slot::Submit) = cb(12); });
    focus(id);
    return id;
}

// Positions count from 0 and the texts are plain ASCII. Left on a selection goes to its lower end
// and Right to its upper end: caret 5 with anchor 2 becomes 2, caret 1 with anchor 3 becomes 3.
// With Shift the anchor stays and the caret alone moves.
TEST(TextKeys, Table) {
    const Field tf{}, area{.area = true}, pw{.password = true};
    const Field ro{.read_only = true}, area_submit{.area = true, .submit = true};
    // Non-empty marked text means a composition is in progress. Enter then breaks the line even
    // though a submit callback is set.
    const Field area_composing{.area = true, .submit = true, .marked = "ni"};
    const Field tall{.area = true, .height = 100};
    const std::string lines = "l0\nl1\nl2\nl3\nl4\nl5\nl6";  // 3 chars a line
    // A word move to the right skips the word and the spaces after it: in "one two  three" it goes
    // from 4 to 9. A vertical move keeps the column as far as the target line allows: in
    // "abcd\nab\nabcdef" the middle line starts at 5 and holds two characters, so column 3 becomes
    // 5 + 2 = 7 from above and from below.
    const std::vector<Case> cases = {
        {"collapse left", tf, "hello", 5, 2, "Left", 0, true, "hello", 2, 2, {}},
        {"extend left", tf, "hello", 5, 2, "Left", SHIFT, true, "hello", 4, 2, {}},
        {"collapse right", tf, "hello", 1, 3, "Right", 0, true, "hello", 3, 3, {}},
        {"right at the end", tf, "hello", 5, 5, "Right", 0, true, "hello", 5, 5, {}},
        {"left at 0", tf, "hello", 0, 0, "Left", 0, true, "hello", 0, 0, {}},
        {"word left", tf, "one two  three", 14, 14, "Left", CMD, true, "one two  three", 9, 9, {}},
        {"word right", tf, "one two  three", 4, 4, "Right", CMD, true, "one two  three", 9, 9, {}},
        {"word left extending", tf, "one two", 7, 7, "Left", CMD | SHIFT, true, "one two", 4, 7, {}},
        {"select all", tf, "hello", 2, 2, "A", CMD, true, "hello", 5, 0, {}},
        {"A alone is no key of ours", tf, "hello", 2, 2, "A", 0, false, "hello", 2, 2, {}},
        {"copy", tf, "hello", 4, 1, "C", CMD, true, "hello", 4, 1, {"clipboard \"ell\""}},
        {"copy without selection", tf, "hello", 4, 4, "C", CMD, true, "hello", 4, 4, {}},
        {"cut", tf, "hello", 1, 4, "X", CMD, true, "ho", 1, 1, {"clipboard \"ell\"", "callback 11 (\"ho\")"}},
        {"cut without selection", tf, "hello", 4, 4, "X", CMD, true, "hello", 4, 4, {}},
        // A password never reaches the clipboard, and a cut keeps it whole.
        {"password copy", pw, "secret", 6, 0, "C", CMD, true, "secret", 6, 0, {}},
        {"password cut", pw, "secret", 6, 0, "X", CMD, true, "secret", 6, 0, {}},
        {"backspace", tf, "hello", 5, 5, "Backspace", 0, true, "hell", 4, 4, {"callback 11 (\"hell\")"}},
        {"backspace a word", tf, "one two", 7, 7, "Backspace", CMD, true, "one ", 4, 4, {"callback 11 (\"one \")"}},
        {"backspace at 0", tf, "hello", 0, 0, "Backspace", 0, true, "hello", 0, 0, {}},
        {"delete", tf, "hello", 0, 0, "Delete", 0, true, "ello", 0, 0, {"callback 11 (\"ello\")"}},
        {"delete a word", tf, "one two", 0, 0, "Delete", CMD, true, "two", 0, 0, {"callback 11 (\"two\")"}},
        {"delete the selection", tf, "hello", 1, 3, "Delete", 0, true, "hlo", 1, 1, {"callback 11 (\"hlo\")"}},
        {"read-only backspace", ro, "hello", 5, 5, "Backspace", 0, true, "hello", 5, 5, {}},
        {"field Enter without a callback", tf, "hello", 2, 2, "Enter", 0, true, "hello", 2, 2, {}},
        {"field Enter with a callback", Field{.submit = true}, "hi", 2, 2, "Enter", SHIFT, true, "hi", 2, 2,
         {"callback 12 (\"hi\")"}},
        {"field Home", tf, "hello", 3, 3, "Home", 0, true, "hello", 0, 0, {}},
        {"field End extending", tf, "hello", 3, 3, "End", SHIFT, true, "hello", 5, 3, {}},
        {"field Up is not ours", tf, "hello", 3, 3, "Up", 0, false, "hello", 3, 3, {}},
        {"field PageDown is not ours", tf, "hello", 3, 3, "PageDown", 0, false, "hello", 3, 3, {}},
        {"Space is not ours", tf, "hello", 3, 3, "Space", 0, false, "hello", 3, 3, {}},
        {"Escape: the dispatch clears the focus", tf, "hello", 3, 3, "Escape", 0, true, "hello", 3, 3, {}},
        {"area Home: the line's start", area, "ab\ncd", 4, 4, "Home", 0, true, "ab\ncd", 3, 3, {}},
        {"area Cmd+Home: the text's start", area, "ab\ncd", 4, 4, "Home", CMD, true, "ab\ncd", 0, 0, {}},
        {"area End: the line's end", area, "ab\ncd", 1, 1, "End", 0, true, "ab\ncd", 2, 2, {}},
        {"area Cmd+End", area, "ab\ncd", 1, 1, "End", CMD, true, "ab\ncd", 5, 5, {}},
        {"area Enter: a line break", area, "ab", 1, 1, "Enter", 0, true, "a\nb", 2, 2, {"callback 11 (\"a\nb\")"}},
        {"area Enter submits", area_submit, "ab", 1, 1, "Enter", 0, true, "ab", 1, 1, {"callback 12 (\"ab\")"}},
        {"area Shift+Enter breaks", area_submit, "ab", 2, 2, "Enter", SHIFT, true, "ab\n", 3, 3,
         {"callback 11 (\"ab\n\")"}},
        {"area Cmd+Enter breaks", area_submit, "ab", 2, 2, "Enter", CMD, true, "ab\n", 3, 3, {"callback 11 (\"ab\n\")"}},
        {"area Enter while composing breaks", area_composing, "ab", 2, 2, "Enter", 0, true, "ab\n", 3, 3,
         {"callback 11 (\"ab\n\")"}},
        {"area Up on the first line collapses", area, "ab\ncd", 2, 0, "Up", 0, true, "ab\ncd", 2, 2, {}},
        {"area Down keeps the column", area, "abcd\nab\nabcdef", 3, 3, "Down", 0, true, "abcd\nab\nabcdef", 7, 7, {}},
        {"area Up keeps the column", area, "abcd\nab\nabcdef", 11, 11, "Up", 0, true, "abcd\nab\nabcdef", 7, 7, {}},
        {"area Down extending", area, "ab\ncd", 1, 1, "Down", SHIFT, true, "ab\ncd", 4, 1, {}},
        // (100 - 16) / 20 = 4 lines a page at font size 14.
        {"PageDown: 4 lines", tall, lines, 0, 0, "PageDown", 0, true, lines, 12, 12, {}},
        {"PageDown stops at the last line", tall, lines, 13, 13, "PageDown", 0, true, lines, 19, 19, {}},
        {"PageUp: 4 lines", tall, lines, 19, 19, "PageUp", 0, true, lines, 7, 7, {}},
        {"digits are not ours", tf, "hello", 3, 3, "7", CMD, false, "hello", 3, 3, {}},
    };
    // A thread for each row keeps the focus, the widgets and the undo history of one case from
    // reaching the next. The body captures the row by reference.
    for (const Case& c : cases) {
        on_fresh_thread([&] {
            WidgetId id = field(c.setup, c.text, c.caret, c.anchor);
            // No window is made for these cases: the id passed is 0, and the key reaches the field
            // through the focus.
            KeyResult r = press(0, c.key, c.mods);
            // These checks do not stop at the first mismatch, so one run shows all that differs in
            // a row, and the streamed text names the row.
            EXPECT_EQ(r.consumed, c.consumed) << c.what;
            // The whole list is compared, so order counts too: a cut must queue the clipboard
            // action before the change callback.
            EXPECT_EQ(r.actions, c.actions) << c.what;
            in_ctx([&](UiContext& ctx) {
                WidgetNode* n = ctx.find(id);
                // Both kinds hold the same editor type, so one reference serves either and the
                // checks below need no second version.
                const text::TextEdit& ed = c.setup.area ? std::get<kinds::TextArea>(n->kind).editor
                                                        : std::get<kinds::TextField>(n->kind).editor;
                EXPECT_EQ(ed.text, c.text_after) << c.what;
                EXPECT_EQ(ed.caret, c.caret_after) << c.what;
                EXPECT_EQ(ed.anchor, c.anchor_after) << c.what;
            });
        });
    }
}

// The text moves "abc", "ab", "abc", "ab", "abc", "ab" through one deletion that is undone and
// redone, with both redo keys tried.
TEST(TextKeys, UndoAndRedo) {
    on_fresh_thread([] {
        WidgetId id = field(Field{}, "", 0, 0);
        auto text = [&] { return in_ctx([&](UiContext& c) { return kind_in<kinds::TextField>(c, id).editor.text; }); };
        // Nothing to undo: consumed, no change callback.
        EXPECT_EQ(press(0, "Z", CMD).actions, std::vector<std::string>{});
        // The history is still empty here, so a second press can check the other half of the
        // result without disturbing anything.
        EXPECT_TRUE(press(0, "Z", CMD).consumed);
        // The insertion goes straight to the editor and gives the Backspace below something to
        // delete.
        in_ctx([&](UiContext& c) { kind_in<kinds::TextField>(c, id).editor.insert("abc"); });
        press(0, "Backspace");
        EXPECT_EQ(text(), "ab");
        // One undo returns "abc" and not the empty text, so the insertion and the deletion are
        // separate steps.
        EXPECT_EQ(press(0, "Z", CMD).actions, std::vector<std::string>{"callback 11 (\"abc\")"});
        EXPECT_EQ(press(0, "Z", CMD | SHIFT).actions, std::vector<std::string>{"callback 11 (\"ab\")"});
        // Undoes the redo, so that Y below has a step to bring back.
        press(0, "Z", CMD);
        EXPECT_EQ(text(), "abc");
        EXPECT_EQ(press(0, "Y", CMD).actions, std::vector<std::string>{"callback 11 (\"ab\")"});
        EXPECT_EQ(press(0, "Y", CMD).actions, std::vector<std::string>{});  // nothing left to redo
    });
}

TEST(TextKeys, PasteReadsTheClipboardByTheHint) {
    on_fresh_thread([] {
        // The first paste below depends on empty text, so whatever the clipboard held is dropped
        // first.
        input::reset_in_process_clipboard();
        in_ctx([](UiContext& c) { c.headless = true; });
        // The keyboard's paste picks its clipboard by this hint, which is set apart from the
        // context's own headless flag. True makes it read the in-process text that clipboard_set()
        // fills below.
        input::set_headless_hint(true);
        // Caret 1 and anchor 4 select "ell", so replacing it with nothing leaves "ho" and the
        // caret at 1.
        WidgetId id = field(Field{}, "hello", 1, 4);
        // An empty clipboard still replaces the selection.
        KeyResult r = press(0, "V", CMD);
        EXPECT_TRUE(r.consumed);
        // Removing the selection is an edit, so the change callback runs although nothing was
        // inserted.
        EXPECT_EQ(r.actions, std::vector<std::string>{"callback 11 (\"ho\")"});
        // A line break pasted into a field becomes a space.
        input::clipboard_set("X\nY");
        EXPECT_EQ(press(0, "V", CMD).actions, std::vector<std::string>{"callback 11 (\"hX Yo\")"});
        // Three characters went in at 1, which puts the caret at 1 + 3 = 4.
        EXPECT_EQ(in_ctx([&](UiContext& c) { return kind_in<kinds::TextField>(c, id).editor.caret; }), 4u);
        // Nothing to paste and nothing selected: consumed, unchanged.
        input::reset_in_process_clipboard();
        // The previous paste left no selection. With empty text as well there is no edit to
        // report, in contrast to the first paste.
        r = press(0, "V", CMD);
        EXPECT_TRUE(r.consumed);
        EXPECT_TRUE(r.actions.empty());
        // Puts the hint back to false once the last paste is done.
        input::set_headless_hint(false);
    });
}

}  // namespace
