// ui/render/delegated: the kinds whose drawing has its own module, called by
// the widget dispatcher (ui/render/paint.h) with the frame's painter and
// theme. Until those modules land these draw the shared parts only:
//   - controls (Button, IconButton, Checkbox, Radio, Switch, Slider, Spinner,
//     Picker, MenuBar): nothing; they draw their own focus rings;
//   - text inputs: the field box is drawn by the dispatcher before the call,
//     the focus ring of a TextField after it;
//   - collections (Table, ListView, TreeView, MarkdownView): the box, and a
//     ListView's realised rows clipped to it; the dispatcher adds the ring;
//   - the canvas widget's recorded operations, the camera's latest frame and
//     the window text selection highlight: nothing.
// `INK_MARGIN` bounds how far outside its rectangle any of these draws, for
// culling.
#pragma once

#include <memory>
#include <optional>

#include "image_codec/image.h"
#include "ui/mod/tree.h"
#include "ui/render/painter.h"
#include "ui/theme/theme.h"

namespace tavun::ui::render {

inline constexpr int32_t INK_MARGIN = 16;

void paint_control(const UiContext& ctx, Painter& p, const WidgetNode& n, const theme::Theme& t);
void paint_text_input(const UiContext& ctx, Painter& p, const WidgetNode& n, const theme::Theme& t);
void paint_collection(const UiContext& ctx, Painter& p, const WidgetNode& n, const theme::Theme& t);
void paint_canvas(const UiContext& ctx, Painter& p, const WidgetNode& n);
// The camera's newest frame, shared (null when there is none yet): a paint
// copies it only when it must change it.
std::shared_ptr<const image_codec::RgbaImage> camera_frame(int64_t camera);
void paint_selection_highlight(const UiContext& ctx, Painter& p, const WidgetNode& n);
// What is drawn above the tree of a window: touch-selection handles,
// overlays and toasts.
void paint_window_overlays(const UiContext& ctx, Painter& p, WidgetId window, const theme::Theme& t);

}  // namespace tavun::ui::render
