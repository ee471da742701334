// The editing model (text_edit.h).
#include "ui/text/text_edit.h"

#include <algorithm>

#include "ui/text/text.h"
#include "value/utf8.h"

namespace tavun::ui::text {

namespace {

bool white(char32_t c) { return value::utf8::is_white_space(static_cast<uint32_t>(c)); }

// Tab and line feed pass, but CR counts as dropped, so a caller that gives CR a meaning must
// handle it before asking.
bool dropped_control(char32_t c) { return (c < 0x20 && c != U'\t' && c != U'\n') || (c >= 0x7F && c <= 0x9F); }

// Byte offset of character index i (the end when i is past it).
size_t byte_offset(std::string_view s, uint32_t i) {
    // Decodes with the same function as count_chars and to_chars, which keeps byte offsets in step
    // with character indices.
    const char* cur = s.data();
    const char* end = cur + s.size();
    uint32_t cp = 0;
    for (uint32_t k = 0; k < i; k++)
        if (!value::next_utf8_char(cur, end, cp)) break;
    return static_cast<size_t>(cur - s.data());
}

uint32_t count_chars(std::string_view s) {
    const char* cur = s.data();
    const char* end = cur + s.size();
    uint32_t cp = 0, n = 0;
    while (value::next_utf8_char(cur, end, cp)) n++;
    return n;
}

}  // namespace

uint32_t TextEdit::len() const { return count_chars(text); }

// Must run before the text changes, since it saves the current state. It also ends the typing run
// and discards the redo history, which no longer follows from the new edit. At the limit the
// oldest snapshot is dropped.
void TextEdit::push_undo() {
    typing_end.reset();
    if (undo_stack.size() >= UNDO_LIMIT) undo_stack.erase(undo_stack.begin());
    undo_stack.push_back({text, caret});
    redo_stack.clear();
}

void TextEdit::delete_range(uint32_t start, uint32_t end) {
    const uint32_t n = len();
    start = std::min(start, n);
    // An end before start is raised to start, so a reversed range removes nothing, though caret
    // and anchor still move to start.
    end = std::min(std::max(end, start), n);
    const size_t b0 = byte_offset(text, start), b1 = byte_offset(text, end);
    text.erase(b0, b1 - b0);
    caret = anchor = start;
}

// Cleans the input, replaces the selection, then cuts the input to the length limit. Input that
// cleans to nothing still deletes a selection, and returns false only when there is none.
bool TextEdit::insert(std::string_view raw) {
    if (read_only) return false;
    std::u32string chars = to_chars(value::utf8::lossy(raw));
    std::u32string clean;
    for (size_t i = 0; i < chars.size(); i++) {
        char32_t c = chars[i];
        if (c == U'\r' || c == U'\n') {
            if (multiline) {
                // In a multi-line editor CR LF is one line break; a single-line editor gives one
                // space for each of the two.
                if (c == U'\r' && i + 1 < chars.size() && chars[i + 1] == U'\n') i++;
                clean.push_back(U'\n');
            } else {
                clean.push_back(U' ');
            }
            continue;
        }
        if (dropped_control(c)) continue;
        clean.push_back(c);
    }
    const bool selection = has_selection();
    if (clean.empty() && !selection) return false;
    const bool single_typed = clean.size() == 1 && !selection && !white(clean[0]);
    // A typed character joins the run only where the last one ended, and then takes no snapshot.
    // Typing "ab cd" saves "", "ab" and "ab ", so undo goes back through "ab ", "ab" and "".
    const bool joins = single_typed && typing_end && *typing_end == caret;
    if (!joins) push_undo();
    // The selection goes before the limit is checked, so its characters free room: with a limit of
    // 5, "hello" with two characters selected takes "ab" of a pasted "abc".
    delete_range(std::min(caret, anchor), std::max(caret, anchor));
    if (max_length) {
        const uint32_t have = len();
        // set_text does not apply the limit, so the text can already be longer than it; the
        // comparison keeps the unsigned subtraction from wrapping.
        const size_t room = have >= *max_length ? 0 : *max_length - have;
        if (clean.size() > room) clean.resize(room);
    }
    const std::string bytes = from_chars(clean);
    text.insert(byte_offset(text, caret), bytes);
    caret = anchor = caret + static_cast<uint32_t>(clean.size());
    // Set after push_undo, which clears it. White space, pasted text and replaced selections end
    // the run.
    if (single_typed) typing_end = caret;
    else typing_end.reset();
    return true;
}

// A selection is removed whole whatever word says. At the start of the text nothing happens and no
// snapshot is taken, which also keeps caret - 1 from wrapping.
bool TextEdit::backspace(bool word) {
    if (read_only) return false;
    if (!has_selection()) {
        if (caret == 0) return false;
        push_undo();
        delete_range(word ? word_left(caret) : caret - 1, caret);
        return true;
    }
    push_undo();
    delete_range(std::min(caret, anchor), std::max(caret, anchor));
    return true;
}

bool TextEdit::delete_forward(bool word) {
    if (read_only) return false;
    if (!has_selection()) {
        if (caret >= len()) return false;
        push_undo();
        // The caret is the start of the removed range, so it stays in place while the text after
        // it moves up.
        delete_range(caret, word ? word_right(caret) : caret + 1);
        return true;
    }
    push_undo();
    delete_range(std::min(caret, anchor), std::max(caret, anchor));
    return true;
}

// Swaps the current state with the newest snapshot and hands the current one to redo. Snapshots
// hold no anchor, so any selection collapses to the caret.
bool TextEdit::undo() {
    if (undo_stack.empty()) return false;
    EditSnapshot s = std::move(undo_stack.back());
    undo_stack.pop_back();
    typing_end.reset();
    redo_stack.push_back({std::move(text), caret});
    text = std::move(s.text);
    // The clamp needs the restored text, so it comes after the assignment.
    caret = anchor = std::min(s.caret, len());
    return true;
}

bool TextEdit::redo() {
    if (redo_stack.empty()) return false;
    EditSnapshot s = std::move(redo_stack.back());
    redo_stack.pop_back();
    // Pushed directly because push_undo would clear redo_stack and end the chain after one redo.
    undo_stack.push_back({std::move(text), caret});
    text = std::move(s.text);
    caret = anchor = std::min(s.caret, len());
    return true;
}

// Replaces text and selection together as one undo step. When the cleaned text equals the current
// one, only the selection moves, no snapshot is taken and the result is false.
bool TextEdit::replace_document(std::string_view raw, uint32_t new_anchor, uint32_t new_caret) {
    if (read_only) return false;
    std::u32string clean;
    for (char32_t c : to_chars(value::utf8::lossy(raw))) {
        // CR is dropped outright, so CR LF leaves one line feed, or one space in a single-line
        // editor, where insert would give two.
        if (dropped_control(c) || c == U'\r') continue;
        clean.push_back(c == U'\n' && !multiline ? U' ' : c);
    }
    if (max_length && clean.size() > *max_length) clean.resize(*max_length);
    const std::string bytes = from_chars(clean);
    const bool same = bytes == text;
    if (!same) {
        push_undo();
        text = bytes;
    }
    const uint32_t n = len();
    anchor = std::min(new_anchor, n);
    caret = std::min(new_caret, n);
    marked.clear();
    return !same;
}

void TextEdit::set_text(std::string_view raw) {
    const std::string t = value::utf8::lossy(raw);
    std::string s;
    s.reserve(t.size());
    // As insert does: each CR and each LF is a space of its own.
    for (const char c : t) s += !multiline && (c == '\r' || c == '\n') ? ' ' : c;
    text = std::move(s);
    caret = anchor = len();
}

void TextEdit::move_to(uint32_t index, bool extend) {
    caret = std::min(index, len());
    if (!extend) anchor = caret;
}

void TextEdit::select_all() {
    anchor = 0;
    caret = len();
}

std::string TextEdit::selected_text() const {
    const uint32_t a = std::min(caret, anchor), b = std::max(caret, anchor);
    return char_range(text, a, b - a);
}

// The result has as many characters as the text, so caret and selection indices hold for both;
// byte offsets do not.
std::string masked(std::string_view text) {
    std::string out;
    for (uint32_t i = 0, n = count_chars(text); i < n; i++) out += "\xE2\x80\xA2";
    return out;
}

std::string TextEdit::display(bool password) const { return password ? masked(text) : text; }

// Skips the rest of the word and then the blanks after it, landing on the next word: in "foo  bar"
// index 1 goes to 5.
uint32_t TextEdit::word_right(uint32_t i) const {
    const std::u32string c = to_chars(text);
    const uint32_t n = static_cast<uint32_t>(c.size());
    if (i >= n) return n;
    while (i < n && !white(c[i])) i++;
    while (i < n && white(c[i])) i++;
    return i;
}

// The mirror of word_right, blanks first and then the word: in "foo  bar" index 8 goes to 5 and
// index 5 to 0.
uint32_t TextEdit::word_left(uint32_t i) const {
    const std::u32string c = to_chars(text);
    i = std::min(i, static_cast<uint32_t>(c.size()));
    while (i > 0 && white(c[i - 1])) i--;
    while (i > 0 && !white(c[i - 1])) i--;
    return i;
}

uint32_t TextEdit::line_count() const { return static_cast<uint32_t>(std::count(text.begin(), text.end(), '\n')) + 1; }

// Lines and columns count from zero and only line feeds separate lines. In "ab\ncd" index 4 is
// (1,1), and index 2, the line feed itself, is (0,2).
std::pair<uint32_t, uint32_t> TextEdit::line_col(uint32_t index) const {
    const std::u32string c = to_chars(text);
    index = std::min(index, static_cast<uint32_t>(c.size()));
    uint32_t line = 0, col = 0;
    for (uint32_t k = 0; k < index; k++) {
        if (c[k] == U'\n') {
            line++;
            col = 0;
        } else {
            col++;
        }
    }
    return {line, col};
}

uint32_t TextEdit::index_of(uint32_t line, uint32_t column) const {
    const std::u32string c = to_chars(text);
    uint32_t sum = 0, cur = 0, k = 0;
    const uint32_t n = static_cast<uint32_t>(c.size());
    while (cur < line) {
        while (k < n && c[k] != U'\n') k++;
        if (k >= n) return n;  // a line past the last one
        k++;
        cur++;
        sum = k;
    }
    uint32_t length = 0;
    while (sum + length < n && c[sum + length] != U'\n') length++;
    return sum + std::min(column, length);
}

uint32_t TextEdit::line_start(uint32_t index) const { return index_of(line_col(index).first, 0); }

// UINT32_MAX is cut to the line's length before it is added, so it means the end of the line and
// cannot overflow.
uint32_t TextEdit::line_end(uint32_t index) const { return index_of(line_col(index).first, UINT32_MAX); }

}  // namespace tavun::ui::text
