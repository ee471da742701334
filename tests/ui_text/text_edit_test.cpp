// The editing model: cleaning, undo grouping, the length limit, deletion,
// history limits, word and line motion, host snapshots.
#include <gtest/gtest.h>

#include <string>

#include "ui/text/text_edit.h"

using tavun::ui::text::TextEdit;

namespace {

// Works on TextEdit values directly and reads their public fields, such as text, caret, anchor,
// marked and undo_stack. Positions count characters, not bytes, so a three-byte CJK character
// moves the caret by one. field() loads its text with set_text, which leaves the caret at the end
// and records no undo step; an empty undo_stack after a call therefore shows that no edit was
// recorded. type() makes one insert per character, which is what lets typed runs form.
TextEdit field(std::string text = "") {
    TextEdit e;
    e.set_text(text);
    return e;
}

// Splits by byte, so it suits ASCII only: a multi-byte character would arrive as separate invalid
// bytes, and insert would replace them.
void type(TextEdit& e, const std::string& chars) {
    for (char c : chars) e.insert(std::string(1, c));
}

}  // namespace

// "ab cd" takes three undo steps: the run "ab", the blank, and the run "cd". Undoing therefore
// passes through "ab ", "ab" and the empty text.
TEST(TextEdit, TypedRunsAreOneUndoStepAndBlanksEndThem) {
    TextEdit three;
    type(three, "abc");
    EXPECT_TRUE(three.undo());
    EXPECT_EQ(three.text, "");
    EXPECT_FALSE(three.undo());

    TextEdit e;
    type(e, "ab cd");
    EXPECT_EQ(e.text, "ab cd");
    const char* steps[] = {"ab ", "ab", ""};
    for (const char* want : steps) {
        EXPECT_TRUE(e.undo());
        EXPECT_EQ(e.text, want);
        EXPECT_EQ(e.caret, e.len());
    }
    EXPECT_FALSE(e.undo());
    EXPECT_TRUE(e.redo());
    EXPECT_EQ(e.text, "ab");
    // A new edit empties the redo history.
    type(e, "x");
    EXPECT_FALSE(e.redo());
}

TEST(TextEdit, InsertCleansLineBreaksAndControls) {
    struct Case {
        bool multiline;
        const char* in;
        const char* want;
    };
    // In a single-line field CR and LF become one space each, so CRLF gives two; in multiline text
    // CRLF and a lone CR both become one LF. Tab and the no-break space stay, while 0x01, 0x7F and
    // U+0085 are dropped. Literals such as "\x7F" "c" are split because the hex escape would
    // otherwise take in the following c.
    for (const Case& c : {Case{false, "x\r\ny", "x  y"}, Case{true, "x\r\ny", "x\ny"}, Case{true, "x\ry\n", "x\ny\n"},
                          Case{false, "a\tb\x01\x7F" "c", "a\tbc"}, Case{true, "\xC2\x85z\xC2\xA0", "z\xC2\xA0"}}) {
        TextEdit e;
        e.multiline = c.multiline;
        EXPECT_TRUE(e.insert(c.in));
        EXPECT_EQ(e.text, c.want) << c.in;
        EXPECT_EQ(e.caret, e.len());
        EXPECT_EQ(e.anchor, e.caret);
    }
    TextEdit only_controls;
    EXPECT_FALSE(only_controls.insert("\x01\x02"));
    EXPECT_TRUE(only_controls.undo_stack.empty());
    TextEdit sel = field("hello");
    sel.move_to(1, false);
    sel.move_to(3, true);
    // Nothing is left to insert after cleaning, yet the selection "el" is still removed, so this
    // counts as an edit and "hello" becomes "hlo".
    EXPECT_TRUE(sel.insert("\x01"));
    EXPECT_EQ(sel.text, "hlo");
    EXPECT_EQ(sel.caret, 1u);
}

TEST(TextEdit, MaxLengthKeepsTheFirstCharactersThatFit) {
    TextEdit full = field("abcde");
    full.max_length = 5;
    full.select_all();
    // The selected text is taken off before the limit is applied, so replacing five characters in
    // a full field leaves room for the new one.
    EXPECT_TRUE(full.insert("x"));
    EXPECT_EQ(full.text, "x");
    TextEdit stuck = field("abcde");
    stuck.max_length = 5;
    EXPECT_TRUE(stuck.insert("x"));  // carried out, nothing fitted
    EXPECT_EQ(stuck.text, "abcde");
    TextEdit part = field("ab");
    part.max_length = 4;
    part.move_to(1, false);
    // With a limit of 4 and two characters present, only two of the three inserted ones fit. They
    // go in at index 1, which puts the caret at 3.
    EXPECT_TRUE(part.insert("\xE4\xB8\xAD\xE6\x96\x87\xE5\x85\xA5"));
    EXPECT_EQ(part.text, "a\xE4\xB8\xAD\xE6\x96\x87" "b");
    EXPECT_EQ(part.caret, 3u);
}

TEST(TextEdit, DeletionByCharacterWordAndSelection) {
    TextEdit e = field("one two");
    e.move_to(0, false);
    EXPECT_FALSE(e.backspace(false));
    EXPECT_TRUE(e.undo_stack.empty());
    e.move_to(7, false);
    EXPECT_FALSE(e.delete_forward(false));
    EXPECT_TRUE(e.undo_stack.empty());
    // Deleting by word from the end takes "two" but leaves the blank before it, which the next
    // single backspace removes.
    EXPECT_TRUE(e.backspace(true));
    EXPECT_EQ(e.text, "one ");
    EXPECT_TRUE(e.backspace(false));
    EXPECT_EQ(e.text, "one");
    e.move_to(0, false);
    EXPECT_TRUE(e.delete_forward(true));
    EXPECT_EQ(e.text, "");
    TextEdit s = field("\xE4\xB8\xAD" "abc");
    s.move_to(0, false);
    s.move_to(2, true);
    // A selection takes priority over the character after the caret: indices 0 to 2 go together,
    // in one undo step.
    EXPECT_TRUE(s.delete_forward(false));
    EXPECT_EQ(s.text, "bc");
    EXPECT_EQ(s.undo_stack.size(), 1u);
}

// A snapshot holds the text before an edit, so 201 blanks make 201 snapshots, from the empty text
// to 200 blanks. The limit of 200 pushes out the oldest.
TEST(TextEdit, UndoHistoryHoldsAtMostTwoHundredSnapshots) {
    TextEdit e;
    for (int i = 0; i < 201; i++) e.insert(" ");  // every blank is a step
    EXPECT_EQ(e.undo_stack.size(), TextEdit::UNDO_LIMIT);
    EXPECT_EQ(e.undo_stack.front().text, " ");  // the empty first snapshot was dropped
}

TEST(TextEdit, WordMotion) {
    TextEdit e = field("word, word");
    // Moving right passes the rest of the word and then the blanks after it: from 1 over the comma
    // at 4 and the blank at 5 to 6. A start past the end is clamped, so 99 gives 10.
    EXPECT_EQ(e.word_right(1), 6u);  // the comma belongs to the first word
    EXPECT_EQ(e.word_right(6), 10u);
    EXPECT_EQ(e.word_right(99), 10u);
    TextEdit two = field("ab cd");
    EXPECT_EQ(two.word_left(5), 3u);
    EXPECT_EQ(two.word_left(3), 0u);
    EXPECT_EQ(two.word_left(0), 0u);
    TextEdit ws = field("a\xE3\x80\x80" "b");  // ideographic space is white space
    EXPECT_EQ(ws.word_right(0), 2u);
}

TEST(TextEdit, LogicalLines) {
    TextEdit e;
    e.multiline = true;
    // The line breaks sit at indices 2 and 6, so the lines span 0 to 2, 3 to 6 and an empty one at
    // 7. Lines and columns count from 0. index_of clamps a column to the end of its line and a
    // line past the last to the end of the text.
    e.set_text("ab\ncde\n");
    EXPECT_EQ(e.line_count(), 3u);
    EXPECT_EQ(e.line_start(4), 3u);
    EXPECT_EQ(e.line_end(4), 6u);
    EXPECT_EQ(e.line_end(7), 7u);
    EXPECT_EQ(e.line_col(4), std::make_pair(1u, 1u));
    EXPECT_EQ(e.line_col(7), std::make_pair(2u, 0u));
    EXPECT_EQ(e.index_of(1, 10), 6u);
    EXPECT_EQ(e.index_of(5, 0), 7u);
    EXPECT_EQ(field("").line_col(0), std::make_pair(0u, 0u));
}

TEST(TextEdit, SetTextReplacesWithoutHistoryOrFilters) {
    TextEdit e;
    type(e, "ab");
    e.max_length = 2;
    // The limit of 2 is ignored and the control character stays; only the line break is turned
    // into a space. The one undo step is the earlier typing of "ab".
    e.set_text("x\ny\x01z");
    EXPECT_EQ(e.text, "x y\x01z");
    EXPECT_EQ(e.caret, 5u);
    EXPECT_EQ(e.anchor, 5u);
    EXPECT_EQ(e.undo_stack.size(), 1u);
    ASSERT_TRUE(e.typing_end.has_value());
    // Each CR and each LF is a space, as insert makes them; a composition
    // under way is the input method's and stays.
    e.marked = "pending";
    e.set_text("x\r\ny\rz");
    EXPECT_EQ(e.text, "x  y z");
    EXPECT_EQ(e.caret, 6u);
    EXPECT_EQ(e.marked, "pending");
    TextEdit typed;
    typed.insert("x\r\ny\rz");
    EXPECT_EQ(typed.text, e.text);
    TextEdit area;
    area.multiline = true;
    // Multiline text is stored with its CRLF as given, whereas insert would reduce it to one LF.
    area.set_text("x\r\ny");
    EXPECT_EQ(area.text, "x\r\ny");
}

TEST(TextEdit, HostSnapshots) {
    TextEdit e = field("abc");
    e.marked = "pending";
    // The text is unchanged, so the result is false and no undo step is made, but the selection is
    // still taken over, with the anchor clamped from 9 to 3, and the pending composition is
    // cleared.
    EXPECT_FALSE(e.replace_document("abc", 9, 1));
    EXPECT_EQ(e.anchor, 3u);
    EXPECT_EQ(e.caret, 1u);
    EXPECT_EQ(e.marked, "");
    EXPECT_TRUE(e.undo_stack.empty());
    EXPECT_TRUE(e.replace_document("a\r\nb\x02", 0, 3));
    EXPECT_EQ(e.text, "a b");  // CR dropped, line feed a space in a field
    EXPECT_EQ(e.undo_stack.size(), 1u);
    e.max_length = 2;
    EXPECT_TRUE(e.replace_document("wxyz", 4, 4));
    EXPECT_EQ(e.text, "wx");
    EXPECT_EQ(e.caret, 2u);
    // Zero is a real limit and does not mean unlimited: nothing of "q" is kept.
    e.max_length = 0;
    EXPECT_TRUE(e.replace_document("q", 0, 0));
    EXPECT_EQ(e.text, "");
}

TEST(TextEdit, ReadOnlyRefusesEveryEdit) {
    TextEdit e = field("abc");
    e.read_only = true;
    // Selecting everything first gives the deletions something to remove, so their refusal can
    // only come from read_only.
    e.select_all();
    EXPECT_FALSE(e.insert("x"));
    EXPECT_FALSE(e.backspace(false));
    EXPECT_FALSE(e.delete_forward(true));
    EXPECT_FALSE(e.replace_document("zz", 0, 0));
    EXPECT_EQ(e.text, "abc");
    EXPECT_EQ(e.selected_text(), "abc");
}

TEST(TextEdit, SelectionAndDisplay) {
    TextEdit e = field("a\xE4\xB8\xAD" "c");
    // The anchor at 3 lies after the caret at 1; selected_text must return the same range in
    // either direction.
    e.move_to(3, false);
    e.move_to(1, true);
    EXPECT_EQ(e.selected_text(), "\xE4\xB8\xAD" "c");
    e.move_to(99, false);
    EXPECT_EQ(e.caret, 3u);
    // The masked form has one bullet per character, three here, although the text is five bytes
    // long.
    EXPECT_EQ(e.display(true), "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2");
    EXPECT_EQ(e.display(false), e.text);
}

// Bytes that do not decode would leave the character indices out of step
// with the text after an edit inside them: every way in replaces them.
TEST(TextEdit, InvalidBytesAreReplacedOnTheWayIn) {
    // \x39 is the digit 9, which stays, since only the byte before it is invalid. The two bad
    // bytes become one U+FFFD each, making five characters, the caret position expected below.
    const std::string bad = "a\xF8\x39z\xC3";  // a lead byte of no sequence, a cut two-byte sequence
    const std::string replaced = "a\xEF\xBF\xBD" "9z\xEF\xBF\xBD";
    TextEdit set = field(bad);
    EXPECT_EQ(set.text, replaced);
    EXPECT_EQ(set.caret, 5u);
    set.move_to(2, false);
    EXPECT_TRUE(set.insert("\xE4\xB8\xAD"));
    EXPECT_EQ(set.text, "a\xEF\xBF\xBD\xE4\xB8\xAD" "9z\xEF\xBF\xBD");
    EXPECT_EQ(set.caret, 3u);
    EXPECT_EQ(set.len(), 6u);

    TextEdit typed;
    EXPECT_TRUE(typed.insert(bad));
    EXPECT_EQ(typed.text, replaced);
    TextEdit host;
    EXPECT_TRUE(host.replace_document(bad, 0, 99));
    EXPECT_EQ(host.text, replaced);
    EXPECT_EQ(host.caret, 5u);
}
