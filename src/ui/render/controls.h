// ui/render/controls: the interactive controls (Button, IconButton,
// Checkbox, Radio, Switch, Slider, Spinner, Picker, MenuBar), drawn from
// their payload, style and hover, press, focus and drag state with the
// theme's colours, each with its own focus ring. Logical pixels through the
// painter; UI thread only, inside the window render.
#pragma once

#include <cstdint>
#include <string_view>

#include "ui/mod/tree.h"
#include "ui/render/painter.h"
#include "ui/theme/theme.h"

namespace tavun::ui::render {

struct ButtonColors {
    bool fill_drawn = false;
    uint32_t fill = 0, text = 0;
    bool border = false;
    uint32_t border_colour = 0;
};
// The first matching case decides: a style background, then the variants
// "text"/"ghost", "danger", "success", "outline"/"secondary" (compared
// exactly), then the primary colours. Pressed wins over hovered.
ButtonColors button_colors(const WidgetNode& n, std::string_view variant, const theme::Theme& t, bool hovered,
                           bool pressed);
void paint_radio(Painter& p, int32_t x, int32_t y, int32_t h, std::string_view label, bool checked, bool hovered,
                 uint32_t text_colour, const theme::Theme& t);
// Draws a control widget of any of the nine kinds (nothing for others).
void paint_control_widget(const UiContext& ctx, Painter& p, const WidgetNode& n, const theme::Theme& t);

}  // namespace tavun::ui::render
