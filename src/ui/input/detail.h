// Helpers shared by the pointer entries' files (not part of the module's
// interface).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "ui/input/input.h"
#include "ui/mod/tree.h"
#include "value/pval.h"

namespace tavun::ui::input::detail {

inline int32_t sat(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}
// A floating-point value as a 32-bit integer: truncated, saturated, and 0
// when it is not finite.
inline int32_t sat_f(double v) {
    if (!std::isfinite(v)) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(v);
}
inline bool contains(const Rect& r, int32_t x, int32_t y) {
    return x >= r.x && int64_t{x} < int64_t{r.x} + r.width && y >= r.y && int64_t{y} < int64_t{r.y} + r.height;
}
inline int64_t right(const Rect& r) { return int64_t{r.x} + r.width; }
inline int64_t bottom(const Rect& r) { return int64_t{r.y} + r.height; }

template <class K>
K* as(WidgetNode* n) {
    return n ? std::get_if<K>(&n->kind) : nullptr;
}
template <class K>
const K* as(const WidgetNode* n) {
    return n ? std::get_if<K>(&n->kind) : nullptr;
}

inline bool has_slot(const WidgetNode& n, Slot s) { return n.slots[static_cast<size_t>(s)].has_value(); }

// The click callback: the kind's own for Button, Link and IconButton,
// otherwise the common slot.
std::optional<Pval> click_callback_of(const WidgetNode& n);
inline bool callback_set(const std::optional<Pval>& v) {
    return v && tavun::type_code(*v) != TAVUN_T_ABSENT && tavun::type_code(*v) != TAVUN_T_NULL;
}

// The window text selection's gestures (text_selection.cpp). The press
// takes the copy button, a touch handle or a secondary press on the
// selection (true, with the window id as result) and otherwise drops any
// selection; arming starts a new one on selectable text. The movement
// answers the window id when it took the movement; the release answers
// true when it ended a selection gesture of this window.
bool selection_press(UiContext& ctx, WidgetId window, int32_t x, int32_t y, int32_t button, bool touch,
                     const std::vector<WidgetId>& path, uint64_t& result, Actions& out);
void selection_arm(UiContext& ctx, WidgetId window, int32_t x, int32_t y, bool touch,
                   const std::vector<WidgetId>& path);
std::optional<uint64_t> selection_move(UiContext& ctx, WidgetId window, int32_t x, int32_t y);
bool selection_release(UiContext& ctx, WidgetId window, int32_t x, int32_t y);

// The press-target rule of one widget (hit.cpp).
bool takes_press(const WidgetNode& n);

// Overlay press and hover (overlays.cpp): the press returns true when it
// consumed the press, with the result the press reports.
bool overlay_press(UiContext& ctx, WidgetId window, int32_t x, int32_t y, uint64_t& result, Actions& out);
// Returns true when the pointer is over a menu or dropdown box.
bool overlay_hover(UiContext& ctx, WidgetId window, int32_t x, int32_t y);
// The menu bar's title slots as painted at the context's scale: (x, width)
// each, from the bar's x + 4.
std::vector<std::pair<int32_t, int32_t>> menubar_slots(const UiContext& ctx, const WidgetNode& bar);

// Scrollbar strips (scrollbar.cpp): the press in a strip along the path.
bool scrollbar_press(UiContext& ctx, const std::vector<WidgetId>& path, int32_t x, int32_t y);
void scrollbar_drag(UiContext& ctx, const PointerDrag& d, int32_t x, int32_t y);
// The vertical strip of a TextArea (for the cursor).
bool in_textarea_strip(const WidgetNode& n, int32_t x, int32_t y);

// After a scroller's offset moved: a ScrollView's content and a ListView's
// rows stand where the layout put them, so the window's layout is made
// stale and the next frame lays it out at the new offset (what is painted,
// and then what a press hits, follow it); the other scrollers paint and
// hit from their own offset. Always a repaint.
void scrolled(UiContext& ctx, WidgetId id);

void set_drag(UiContext& ctx, const PointerDrag& d);
void clear_drag(UiContext& ctx);

}  // namespace tavun::ui::input::detail
