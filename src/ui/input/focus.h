// ui/input/focus: the focus change and click activation the pointer entries
// use: moving or clearing the keyboard focus with its blur and focus
// callbacks, completing a click on a widget by kind, and keeping a text
// widget's caret in view.
//
// Run under the entry's context borrow; callbacks are queued.
#pragma once

#include <cstdint>

#include "ui/input/input.h"
#include "ui/mod/tree.h"

namespace tavun::ui::input {

// take true: the focus moves to `widget` (blur of the old one first, then
// focus of the new); take false: the focus is cleared.
void set_focus(UiContext& ctx, bool take, WidgetId widget, Actions& out);
// Keeps a TextField's or TextArea's caret inside its visible area.
void keep_caret_visible(WidgetNode& n);
// The click completed on `widget` at a window point: the generic click
// callback, then the behaviour of its kind.
void activate_at(UiContext& ctx, WidgetId window, WidgetId widget, int32_t x, int32_t y, Actions& out);

}  // namespace tavun::ui::input
