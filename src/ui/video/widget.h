// ui/video widget: painting a Video widget (picture or poster, the loading
// and error states, the control bar with its progress track, play and
// volume buttons and times, the focus ring) and turning presses, clicks,
// scrub moves and keys on it into player operations. Logical pixels; the
// control bar is the bottom 44 pixels, its track starts 12 pixels in.
#pragma once
#include <cstdint>
#include <string_view>

#include "ui/mod/tree.h"
#include "ui/render/painter.h"
#include "ui/theme/theme.h"

namespace tavun::ui::video {

void paint(const UiContext& ctx, render::Painter& p, const WidgetNode& n, const theme::Theme& t, Fit fit,
           bool controls);

// The length of the progress track of a widget `w` wide.
int32_t track_width(int32_t w);

// A press: true (after seeking there) when it lies on the progress row of a
// loaded player with controls; the input layer then scrubs with seek_from_x.
bool pointer_down(const WidgetNode& n, bool controls, int32_t px, int32_t py);
void seek_from_x(const WidgetNode& n, int32_t px);
void click(const WidgetNode& n, bool controls, int32_t px, int32_t py);
// A key on the focused widget; false when unhandled or without a player.
bool key(uint64_t id, std::string_view name);

}  // namespace tavun::ui::video
