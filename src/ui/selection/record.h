// ui/selection/record: the window text selection as the UI context keeps
// it (at most one, `UiContext::selection`). The selection's text is the
// plain text of a selectable subtree; its ends are byte offsets into that
// text, always on character boundaries; its runs say where each piece of
// the text lies on screen, relative to the widget that shows it (the
// widget's current layout position is added when a point is computed, so a
// moved widget keeps its highlight). The operations are in selection.h.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tavun::ui::selection {

struct Stop {
    uint64_t offset = 0;  // byte offset into the plain text
    int32_t x = 0;        // layout units from the run's left edge
    bool operator==(const Stop&) const = default;
};

// One laid-out piece of the text: one stop per character boundary, the
// first at its start and the last at its end (offsets strictly ascending).
struct Run {
    std::vector<Stop> stops;
    uint64_t widget = 0;
    int32_t x = 0, y = 0;  // the line box, relative to the widget's layout origin
    int32_t height = 0;    // round(1.45 x font size)
};

}  // namespace tavun::ui::selection

namespace tavun::ui {

struct TextSelection {
    std::string plain_text;
    std::vector<selection::Run> runs;
    std::map<uint64_t, std::pair<size_t, size_t>> run_index;  // widget -> [first, end) of runs
    // 1 long press pending, 2 pressed, 3 word selected by a long press, 4 dragging.
    uint32_t press_kind = 0;
    int32_t press_x = 0, press_y = 0;
    uint64_t long_press_deadline = 0;  // UI clock, ms
    uint64_t owner = 0;                // the selection scope
    uint64_t window = 0;
    uint64_t anchor = 0, focus = 0;
    std::pair<uint64_t, uint64_t> layout_revision{};
    bool copy_bubble = false;
    int32_t copy_bubble_x = 0, copy_bubble_y = 0;
    bool handles = false;

    // The selected bytes: from min(anchor, focus) up to max(anchor, focus).
    std::string selected_text() const {
        uint64_t a = anchor < focus ? anchor : focus, b = anchor < focus ? focus : anchor;
        if (a >= plain_text.size()) return {};
        return plain_text.substr(a, (b < plain_text.size() ? b : plain_text.size()) - a);
    }
};

}  // namespace tavun::ui
