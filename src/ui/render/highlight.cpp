// The window text selection's highlight over one widget's text.
#include <algorithm>
#include <cmath>

#include "ui/render/delegated.h"
#include "ui/selection/record.h"

namespace tavun::ui::render {

void paint_selection_highlight(const UiContext& ctx, Painter& p, const WidgetNode& n) {
    if (!ctx.selection) return;
    const TextSelection& sel = *ctx.selection;
    if (sel.anchor == sel.focus) return;
    auto entry = sel.run_index.find(n.id);
    if (entry == sel.run_index.end()) return;
    const Rect& r = n.rect;
    const canvas::Clip saved = p.push_clip(r.x, r.y, r.width, r.height);
    const uint64_t lo = std::min(sel.anchor, sel.focus), hi = std::max(sel.anchor, sel.focus);
    uint32_t alpha = 0x58;
    if (p.opacity < 1.0f)
        alpha = static_cast<uint32_t>(std::clamp(std::lround(std::max(p.opacity, 0.0f) * 88.0f), 0L, 255L));
    const uint32_t colour = (alpha << 24) | 0x4884FFu;
    const auto [first, end] = entry->second;
    for (size_t k = first; k < end && k < sel.runs.size(); k++) {
        const selection::Run& run = sel.runs[k];
        // A container's range holds its descendants' runs, whose positions
        // are relative to their own widgets: each run is drawn only over
        // the widget that shows it.
        if (run.stops.empty() || run.widget != n.id) continue;
        auto at_least = [&](uint64_t o) {
            return static_cast<size_t>(
                std::lower_bound(run.stops.begin(), run.stops.end(), o,
                                 [](const selection::Stop& s, uint64_t v) { return s.offset < v; }) -
                run.stops.begin());
        };
        const size_t i = at_least(lo);
        const size_t j = std::min(at_least(hi), run.stops.size() - 1);
        if (i >= j) continue;
        const int32_t bx = r.x + run.x, by = r.y + run.y;
        const int32_t x0 = p.R(bx + run.stops[i].x), x1 = p.R(bx + run.stops[j].x);
        const int32_t y0 = p.R(by), y1 = p.R(by + run.height);
        p.fb.fill_rect(x0, y0, x1 - x0, y1 - y0, colour);
    }
    p.restore_clip(saved);
}

}  // namespace tavun::ui::render
