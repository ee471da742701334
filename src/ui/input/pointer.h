// ui/input/pointer: the pointer entries of the toolkit and the geometry they
// share: press and release (pressed widget, double clicks, the seven
// pointer drags, drops), movement (drag advance, mouse-move callbacks,
// hover, the hovered Table row, tooltips), hit paths and cursor kinds, the
// wheel, dropped files, the pointer on overlays (menus, dropdowns, dialogs,
// popovers) and the scrollbar strips.
//
// Coordinates are logical window pixels, origin at the window's top-left;
// times are the UI clock (ms). Button 0 is the primary, 2 the secondary.
// Every entry follows the protocol of ui/input/input.h: callbacks are
// queued as actions and run after the borrows end.
//
// UI thread only. The helpers taking a context run under the caller's
// borrow.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/input/input.h"
#include "ui/mod/tree.h"

namespace tavun::ui::input {

// ---- hit testing and cursors ----

// The widgets under (x, y) below `root`, outermost first; empty when nothing
// is hit. Hidden or disabled widgets and their subtrees are not hit; the
// children of Stack, ScrollView, ListView and SplitView only inside them.
std::vector<WidgetId> hit_path(const UiContext& ctx, WidgetId root, int32_t x, int32_t y);
// The hit path of a window: an open popover above the topmost dialog, else
// the topmost dialog's content (nothing outside it), else the menu bar,
// else the window's content.
std::vector<WidgetId> window_hit_path(const UiContext& ctx, WidgetId window, int32_t x, int32_t y);
// The cursor name for the window at the stored pointer position.
std::string cursor_kind(const UiContext& ctx, WidgetId window);

// The interactive kinds, as their kind record says (ui/mod/kind_record.h).
bool is_interactive(WidgetKind k);
// From the innermost widget of the path outwards, the first that takes a
// press (enabled and clickable or interactive, or a RichText, SplitView,
// MenuBar or MarkdownView, or with a pointer callback or draggable).
OptId press_target(const UiContext& ctx, const std::vector<WidgetId>& path);
// The widget, its parent, and so on while the parent is known.
std::vector<WidgetId> ancestor_chain(const UiContext& ctx, WidgetId id);

// ---- press and release ----

uint64_t pointer_down_at(WidgetId window, int32_t x, int32_t y, int32_t button, bool touch);
uint64_t pointer_down(WidgetId window, int32_t x, int32_t y, int32_t button);
uint64_t pointer_up(WidgetId window, int32_t x, int32_t y, int32_t button);

// round(font size x 1.45) of a text widget, 14 px when it sets none.
int32_t text_line_height(const WidgetNode& n);
int32_t font_size_of(const WidgetNode& n);
// The character index of a TextField or TextArea under a window point.
uint32_t text_index_at(const WidgetNode& n, int32_t x, int32_t y);
// Sets a Slider's value from a pointer x; queues its change callback when
// the value changed.
void slider_value_at(UiContext& ctx, WidgetId slider, int32_t x, Actions& out);
// The insertion index among the target's children for a drop at (x, y).
size_t drop_index(const UiContext& ctx, WidgetId target, int32_t x, int32_t y);
// Whether a window point lies on a SplitView's divider (within 6 px of it
// along the split axis).
bool on_split_divider(const WidgetNode& n, int32_t x, int32_t y);

// ---- movement, hover and tooltips ----

uint64_t pointer_move(WidgetId window, int32_t x, int32_t y);
void pointer_leave(WidgetId window);
// Once per UI tick: shows the hovered widget's tooltip when it is due.
bool update_tooltip(UiContext& ctx);

// ---- wheel ----

bool wheel(WidgetId window, int32_t x, int32_t y, int32_t dx, int32_t dy);

// ---- dropped files ----

void window_drop(WidgetId window, std::vector<std::string> items);
// The existing local path a dropped item names (a file URL with or without
// "localhost", or a path), none otherwise.
std::optional<std::string> normalize_drop_path(std::string_view item);

// ---- scrollbar strips ----

struct Thumb {
    int32_t position = 0, length = 0;
};
// The painted thumb: none when the content fits (or the viewport is empty).
std::optional<Thumb> scroll_thumb(int32_t viewport, int32_t content, int32_t offset);

// ---- the backend ----

// Connects the calling thread's desktop backend (ui/cocoa) to these
// entries: pointer, wheel, drop and cursor hooks.
void connect_backend();

}  // namespace tavun::ui::input
