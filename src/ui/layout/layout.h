// ui/layout: measuring and arranging a widget tree, and the boxes of the
// things shown above it (dialogs, popovers, picker lists, menus).
//
// `layout_root` is the entry the widget tree's layout cache calls
// (UiContext::compute_layout) with a viewport in logical pixels; it writes
// every arranged node's `rect` (window coordinates), the scroll state of
// ScrollViews and ListViews, and the rectangles of the window's open
// popovers and dialogs.
//
// Measuring (`measure`) answers how large a widget wants to be when offered
// a width; it reads the tree and changes nothing. Within one layout pass (and
// within one outermost `measure` call) every (widget, offered width) answer
// is kept, so arranging reuses the sizes measuring already found: the cost
// of a pass grows with the number of widgets, not with 2^depth of nested
// rows and columns. The cache lives only for the pass; the tree does not
// change while it runs, so nothing can go stale.
//
// UI thread only, with the context borrowed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "image_codec/codec.h"
#include "ui/mod/tree.h"

namespace tavun::ui::layout {

// The offered width that means no limit; a width is bounded below it.
inline constexpr int32_t UNBOUNDED = 536870911;

struct Size {
    int32_t width = 0, height = 0;
    bool operator==(const Size&) const = default;
};

// ---- measuring ----

// The intrinsic size by kind, then fixed, minimum and maximum sizes.
Size measure(const UiContext& ctx, WidgetId id, int32_t available);
// The intrinsic size by kind only; 0 by 0 for a missing or hidden widget.
Size measure_content(const UiContext& ctx, WidgetId id, int32_t available);
// Measured at the width less the margins, margins added back.
Size measure_with_margins(const UiContext& ctx, WidgetId id, int32_t available);
std::vector<WidgetId> visible_children(const UiContext& ctx, const std::vector<WidgetId>& ids);
int32_t label_width(std::string_view text, int32_t size);
std::optional<int32_t> widest_line(const std::vector<std::string>& lines, int32_t size, bool bold);
std::optional<int32_t> widest_option(const std::vector<std::string>& options);
std::string spans_text(const std::vector<RichSpan>& spans);
std::optional<int32_t> spans_font_size(const std::vector<RichSpan>& spans);
// Columns of a Grid: in list order, the first breakpoint whose minimum
// width is at most `width`; unbounded, the largest count. Always 1 to
// INT32_MAX.
int32_t grid_columns(const std::vector<std::pair<int32_t, uint64_t>>& breakpoints, uint64_t default_count,
                     int32_t width);
std::optional<std::pair<int32_t, int32_t>> image_natural_size(const std::string& source);
// An image file a script named, decoded through the shared cache; null when
// the sandbox refuses reading the path or it does not decode. Measuring,
// painting and the Canvas read named images only through here, so a
// confined script cannot draw (and read back) a file outside its reach.
std::shared_ptr<const image_codec::RgbaImage> load_named_image(const std::string& source);
float frame_aspect(int32_t width, int32_t height);
uint64_t count_visible_tree(const std::vector<TreeNode>& nodes);
// round(size x 1.45), halves away from zero.
int32_t line_height(int32_t size);

// Measurements actually computed (cache misses) on this thread since it
// started: lets tests see that a pass stays linear in the widget count.
uint64_t measure_computations();

// ---- arranging ----

void layout_root(UiContext& ctx, WidgetId root, int32_t x, int32_t y, int32_t width, int32_t height);
void arrange(UiContext& ctx, WidgetId id, int32_t x, int32_t y, int32_t width, int32_t height);
void arrange_linear(UiContext& ctx, const std::vector<WidgetId>& ids, bool vertical, int32_t spacing, Rect inner,
                    uint8_t justify, uint8_t cross_align, bool row_stretch);
void collapse(UiContext& ctx, WidgetId id);

// ---- overlay boxes ----

struct DropdownBox {
    Rect rect;
    int32_t item_height = 0;
    uint64_t count = 0;
};

Rect dialog_box(const UiContext& ctx, WidgetId window, WidgetId dialog);
// A dialog's buttons in logical pixels, in label order: each its label's
// width at size 14 plus 32 (at least 80) wide, 8 apart, the last ending 24
// before the dialog's right edge (dialog x plus width).
struct DialogButton {
    int32_t x = 0, width = 0;
};
std::vector<DialogButton> dialog_buttons(const std::vector<std::string>& labels, int32_t x, int32_t width);
int32_t dialog_content_y(const UiContext& ctx, WidgetId dialog, int32_t dialog_y);
Rect popover_box(const UiContext& ctx, std::pair<int32_t, int32_t> window_size, WidgetId popover);
DropdownBox dropdown_box(const UiContext& ctx, WidgetId window, WidgetId picker);
Rect menu_box(const UiContext& ctx, WidgetId window, const std::vector<MenuItem>& items, int32_t x, int32_t y);
// (selectable, row): the row under `pointer_y`; (false, count) off the rows.
std::pair<bool, size_t> menu_item_at(const std::vector<MenuItem>& items, int32_t menu_top, int32_t pointer_y);

}  // namespace tavun::ui::layout
