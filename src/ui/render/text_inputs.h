// ui/render/text_inputs: the content of TextField and TextArea widgets,
// drawn after their field box: the text (a password field's as one bullet
// per character), the placeholder of an empty field, the selection while
// focused, the input method's marked text (underlined, in place of the
// caret) and the caret, which blinks with a period of 1060 ms on screen and
// is always drawn in headless rendering so that headless frames do not
// depend on the clock. Text areas add their visual lines and a scrollbar.
// Both narrow the clip to their content box and restore it. UI thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ui/mod/tree.h"
#include "ui/render/painter.h"
#include "ui/theme/theme.h"

namespace tavun::ui::render {

// The string a field shows: its text, or one bullet per character.
std::string shown_text(const text::TextEdit& edit, bool password);
// Whether the caret is drawn at this UI clock time.
inline bool caret_on(uint64_t clock_ms, bool headless) { return headless || (clock_ms / 530) % 2 == 0; }

void paint_text_field(uint64_t clock_ms, bool headless, Painter& p, const WidgetNode& widget,
                      const text::TextEdit& edit, std::string_view placeholder, bool password, int32_t content_left,
                      int32_t content_right, const theme::Theme& theme, bool focused);
void paint_text_area(uint64_t clock_ms, bool headless, Painter& p, const WidgetNode& widget,
                     const text::TextEdit& edit, std::string_view placeholder, const theme::Theme& theme,
                     bool focused);

}  // namespace tavun::ui::render
