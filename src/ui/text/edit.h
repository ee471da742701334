// ui/text/edit: the editing state of TextField and TextArea widgets. Text is
// UTF-8; caret and anchor are character positions (the selection runs
// between them). This is the state the widget tree keeps and replaces
// whole; typing, deleting, word moves and undo act on it in the editing
// model of the text layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavun::ui::text {

struct TextEdit {
    std::string text;
    uint32_t caret = 0;
    uint32_t anchor = 0;
    std::optional<uint32_t> max_length;  // in characters
    bool read_only = false;
    bool multi_line = false;
    std::string placeholder;
    std::string composition;
    int32_t view_offset = 0;

    // Characters of the text (every byte that is not a UTF-8 continuation
    // byte starts one).
    uint32_t len() const {
        uint32_t n = 0;
        for (unsigned char c : text)
            if ((c & 0xC0) != 0x80) n++;
        return n;
    }
    // Replaces the whole text; caret and anchor go to its end. A
    // single-line editor turns each line break (CR LF, CR or LF) into one
    // space. The view offset is the caller's to reset.
    void set_text(std::string_view t) {
        text.clear();
        for (size_t i = 0; i < t.size(); i++) {
            char c = t[i];
            if (!multi_line && (c == '\r' || c == '\n')) {
                if (c == '\r' && i + 1 < t.size() && t[i + 1] == '\n') i++;
                text += ' ';
            } else {
                text += c;
            }
        }
        caret = anchor = len();
        composition.clear();
    }
    void select_all() {
        anchor = 0;
        caret = len();
    }
};

}  // namespace tavun::ui::text
