#include "ui/layout/layout.h"

#include <algorithm>
#include <climits>
#include <cstdint>

namespace tavun::ui::layout {

void layout_root(UiContext& ctx, WidgetId root, int32_t x, int32_t y, int32_t width, int32_t height) {
    WidgetNode* n = ctx.find(root);
    if (!n) return;
    auto add = [](int32_t a, int32_t b) {
        return static_cast<int32_t>(std::clamp<int64_t>(int64_t{a} + b, INT32_MIN, INT32_MAX));
    };
    n->rect = Rect{add(x, n->offset_x), add(y, n->offset_y), std::max(width, 0), std::max(height, 0)};
}

}  // namespace tavun::ui::layout
