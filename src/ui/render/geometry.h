// ui/render/geometry: the small geometry shared by the painters and the
// input layer, so that what is drawn and what is hit-tested agree: table
// column widths (with a per-thread cache keyed by the data revision),
// dialog buttons and menu-bar title slots (a scaled form for painting, text
// measured at the device size and converted back, and a logical form for
// hit testing), scrollbar thumbs, the word layout of RichText and two
// visibility tests inside ScrollViews. Logical pixels, int32; the line
// height of a text is `text_h` (ui/render/painter.h). UI thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ui/mod/tree.h"
#include "ui/render/painter.h"

namespace tavun::ui::render {

std::vector<int32_t> table_columns(const std::vector<std::string>& headers,
                                   const std::vector<std::vector<std::string>>& rows, int32_t width);
// The same, answered from this thread's cache while the data revision is
// unchanged; a store into a cache of 128 entries or more empties it first.
std::vector<int32_t> table_columns_cached(WidgetId table, const std::vector<std::string>& headers,
                                          const std::vector<std::vector<std::string>>& rows, int32_t width);
size_t table_cache_size();

struct DialogButton {
    int32_t x = 0, width = 0;
    std::string label;
};
std::vector<DialogButton> dialog_buttons(const Painter& p, const std::vector<std::string>& labels, int32_t x,
                                         int32_t w);
// The painted form for a painter of `scale` (the context's scale), which
// hit testing uses so that a press lands on the button drawn under it.
std::vector<DialogButton> dialog_buttons_at(float scale, const std::vector<std::string>& labels, int32_t x,
                                            int32_t w);
std::vector<DialogButton> dialog_buttons_logical(const std::vector<std::string>& labels, int32_t x, int32_t w);

struct MenuSlot {
    int32_t x = 0, width = 0;
};
std::vector<MenuSlot> menubar_slots(const Painter& p, const std::vector<Menu>& menus, int32_t x);
std::vector<MenuSlot> menubar_slots_at(float scale, const std::vector<Menu>& menus, int32_t x);
std::vector<MenuSlot> menubar_slots_logical(const std::vector<Menu>& menus, int32_t x);

// (position, length) of a scrollbar thumb, none when the content fits.
std::optional<std::pair<int32_t, int32_t>> scroll_thumb(int32_t viewport, int32_t content, int32_t offset);
// A vertical thumb 6 wide, 2 in from `right`, at 55 % of the colour's alpha.
void paint_vscrollbar(Painter& p, int32_t right, int32_t top, int32_t viewport, int32_t content, int32_t offset,
                      uint32_t colour);

// One placed word of RichText.
struct RichRun {
    std::string text;
    size_t span = 0;
    int32_t x = 0, y = 0, width = 0, line_height = 0;
    std::optional<Pval> on_click;
    std::string span_text;
    std::optional<uint32_t> color;
    std::optional<int32_t> size;
    bool bold = false, italic = false, underline = false;
};
std::vector<RichRun> richtext_layout(const std::vector<RichSpan>& spans, int32_t x0, int32_t y0, int32_t max_width);

// Every ScrollView and Window from the widget up contains the point.
bool point_visible(const UiContext& ctx, WidgetId id, int32_t x, int32_t y);
// (more than 11 pixels of the widget's inner box on screen vertically, the
// bottom edge of that visible span).
std::pair<bool, int32_t> scroll_range(const UiContext& ctx, WidgetId id);

}  // namespace tavun::ui::render
