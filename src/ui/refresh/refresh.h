// ui/refresh: when something must be laid out or painted again, how much of
// a window to repaint, and how long a host may sleep before the next frame.
//
// Per UI thread: three counters (data, layout and paint revisions, only
// ever raised by 1), and per window a layout counter and a damage record
// (counter and optional damaged rectangle, logical pixels). A window's
// revision is (paint revision, its damage counter or 0); its layout
// revision is (layout revision, its layout counter or 0). The presenting
// entry point records both after a frame; the frame is current while both
// still match. Widget changes raise revisions or add damage; nothing here
// repaints. UI thread only; no call out while the window records are held.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "ui/mod/tree.h"

namespace tavun::ui::refresh {

using Revision = std::pair<uint64_t, uint64_t>;

uint64_t data_revision();
uint64_t layout_revision();
uint64_t paint_revision();
void invalidate_paint();
void invalidate_layout();  // layout + 1 and data + 1
// The window's layout counter + 1, data + 1, and its damage counter + 1
// with the pending rectangle cleared (the next frame repaints in full).
void invalidate_window_layout(WidgetId window);
Revision window_layout_revision(WidgetId window);
Revision window_revision(WidgetId window);
// Adds the widget's rectangle grown by 6 to its window's damage (the first
// Window on its parent chain, itself included); the window and the grown
// rectangle, or none (context borrowed exclusively, unknown widget, no
// window within the walk limit).
std::optional<std::pair<WidgetId, Rect>> damage_widget(WidgetId id);
// The window's pending damaged rectangle, cleared; the counter stays.
std::optional<Rect> take_damage(WidgetId window);
void forget_window(WidgetId window);

// Every widget from `id` up to the root is known, visible and not in the
// hidden set (the tree has no cycles; the walk keeps the parent-walk limit).
bool visible(const UiContext& ctx, WidgetId id);
// (true, id) when the focused widget is an enabled, visible, editable
// TextField or TextArea.
std::pair<bool, WidgetId> editable_focus(const UiContext& ctx);
bool continuous_frames(const UiContext& ctx);
// Milliseconds until the next frame is needed, or none.
std::optional<uint64_t> next_delay(const UiContext& ctx);


}  // namespace tavun::ui::refresh
