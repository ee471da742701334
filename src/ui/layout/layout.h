// ui/layout: measuring and arranging a widget tree. `layout_root` is the
// one entry the widget tree's layout cache calls (UiContext::compute_layout)
// with a viewport in logical pixels; it writes every node's `rect`.
//
// Today the pass places the root at the viewport (its rectangle is the
// viewport) and leaves the rest of the tree as it was; measuring and
// arranging the children come with the layout engine.
#pragma once

#include <cstdint>

#include "ui/mod/tree.h"

namespace tavun::ui::layout {

void layout_root(UiContext& ctx, WidgetId root, int32_t x, int32_t y, int32_t width, int32_t height);

}  // namespace tavun::ui::layout
