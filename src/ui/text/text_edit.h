// ui::text::TextEdit: the editing state of a text field or text area: text,
// caret and anchor (the selection is [min, max) of the two), the length
// limit, the typing run that groups typed letters into one undo step, the
// input method's marked text, undo and redo snapshots, the scroll offset
// painting and input keep, and the multi-line and read-only flags. It knows
// nothing of pixels, fonts or keys.
//
// Every index is a character index (Unicode scalar values), clamped to the
// character count by every operation. The text is always valid UTF-8: every
// text handed in is read with invalid sequences replaced by U+FFFD, since
// indices into bytes that do not decode would not stay in step with the
// text once it is edited. A read-only editor refuses every
// editing operation (false, nothing changed). Only the UI thread touches
// an editor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavun::ui::text {

struct EditSnapshot {
    std::string text;
    uint32_t caret = 0;
};

// One bullet (U+2022) per character: all that a password field ever shows
// or tells anyone of its text (painting, accessibility, the tree export,
// hit testing on the shown string).
std::string masked(std::string_view text);

class TextEdit {
public:
    static constexpr size_t UNDO_LIMIT = 200;

    std::string text;
    uint32_t caret = 0;
    uint32_t anchor = 0;
    std::optional<uint32_t> max_length;
    std::optional<uint32_t> typing_end;
    std::string marked;
    std::string placeholder;
    std::vector<EditSnapshot> undo_stack;
    std::vector<EditSnapshot> redo_stack;
    int32_t scroll = 0;
    bool multiline = false;
    bool read_only = false;

    // Editing (true when carried out / changed).
    bool insert(std::string_view text);
    bool backspace(bool word);
    bool delete_forward(bool word);  // the editor's delete operation
    bool undo();
    bool redo();
    bool replace_document(std::string_view text, uint32_t anchor, uint32_t caret);
    // Replaces the whole text without history; caret and anchor go to its
    // end and the marked text stays. A single-line editor turns each CR and
    // each LF into a space (CR LF gives two).
    void set_text(std::string_view text);

    // Caret, selection and queries.
    void move_to(uint32_t index, bool extend);
    void select_all();
    std::string selected_text() const;
    uint32_t len() const;
    std::string display(bool password) const;  // the text or masked(text)
    uint32_t word_left(uint32_t index) const;
    uint32_t word_right(uint32_t index) const;
    uint32_t line_start(uint32_t index) const;
    uint32_t line_end(uint32_t index) const;
    uint32_t line_count() const;
    std::pair<uint32_t, uint32_t> line_col(uint32_t index) const;
    uint32_t index_of(uint32_t line, uint32_t column) const;

    // Shared steps: a snapshot of (text, caret) onto the undo stack, and the
    // removal of [start, end) leaving caret and anchor at start.
    void push_undo();
    void delete_range(uint32_t start, uint32_t end);

    bool has_selection() const { return caret != anchor; }
};

}  // namespace tavun::ui::text
