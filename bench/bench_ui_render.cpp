// Painting a window. Goals (bench/README.md): a full relayout and paint of a
// 1240 by 840 window of about 2000 widgets of every kind in under 4 ms on
// one core (frames are paced at 16 ms); the same frame at scale 2; and a
// caret-blink repaint whose cost follows the damaged area, not the window;
// and an unchanged frame, which the render step keeps (damage tracking).
// Text is drawn in the system's fonts (TAVUN_FONTS as a user has it: unset,
// fontconfig's choice), as users see it; TAVUN_FONTS=none measures the
// built-in bitmaps.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "font/font.h"
#include "font/font_ct/font_ct.h"
#include "ui/mod/frame.h"
#include "ui/mod/present.h"
#include "ui/refresh/refresh.h"
#include "ui/render/window.h"
#include "ui/widgets/ops.h"

namespace {

using namespace tavun::ui;

WidgetId add(UiContext& c, WidgetId parent, KindData k) {
    WidgetId id = c.insert(std::move(k));
    widgets::add_child_in(c, parent, id);
    return id;
}

// A window whose root Column holds 100 Rows of a Text, a Link, an Icon, an
// Image, a Divider, a styled Container with a Text, a Button, a Checkbox, a
// Switch, a Slider, a TextField, a Picker, a Spinner and 3 Columns of one
// wrapping Text each; one field of the first row is the caret's.
struct Window {
    WidgetId win = 0, field = 0, big = 0;
};

Window build_window(UiContext& c) {
    Window out;
    out.win = c.insert(make_kind(WidgetKind::Window));
    auto& w = std::get<kinds::Window>(c.find(out.win)->kind);
    w.width = 1240;
    w.height = 840;
    WidgetId root = add(c, out.win, make_kind(WidgetKind::Column));
    for (int r = 0; r < 100; r++) {
        WidgetId row = add(c, root, make_kind(WidgetKind::Row));
        add(c, row, kinds::Text{"Row label " + std::to_string(r), 14, false});
        add(c, row, kinds::Link{"open", "", {}});
        add(c, row, kinds::Icon{"settings", 20});
        add(c, row, kinds::Image{"", 0, 0, "color:ff2563eb", Fit::Contain});
        add(c, row, kinds::Divider{true});
        WidgetId box = add(c, row, make_kind(WidgetKind::Container));
        WidgetStyle& s = c.find(box)->style;
        s.colors[0] = 0xFFE0F2FEu;
        s.radius = 6;
        s.elevation = 4;
        s.border_width = 1;
        add(c, box, kinds::Text{"boxed", 12, true});
        add(c, row, make_kind(WidgetKind::Button));
        add(c, row, make_kind(WidgetKind::Checkbox));
        add(c, row, make_kind(WidgetKind::Switch));
        add(c, row, make_kind(WidgetKind::Slider));
        WidgetId field = add(c, row, make_kind(WidgetKind::TextField));
        if (r == 0) out.field = field;
        add(c, row, make_kind(WidgetKind::Picker));
        add(c, row, make_kind(WidgetKind::Spinner));
        for (int k = 0; k < 3; k++) {
            WidgetId col = add(c, row, make_kind(WidgetKind::Column));
            add(c, col, kinds::Text{"cell text that wraps at its width", 13, false});
        }
        if (r == 3) out.big = row;
    }
    return out;
}

// The fonts of the run (see the top), counted into the benchmark's output.
void use_run_fonts(benchmark::State& state) {
    tavun::font::use_fonts(std::nullopt);
    state.counters["outline_fonts"] = static_cast<double>(tavun::font::font_ct::font_count());
}

void relayout_and_paint(benchmark::State& state, float scale) {
    use_run_fonts(state);
    with_context([&](UiContext& c) {
        size_t before = c.widgets.size();
        Window w = build_window(c);
        c.scale = scale;
        state.counters["widgets"] = static_cast<double>(c.widgets.size() - before);
        for (auto _ : state) {
            refresh::invalidate_layout();
            render::render_window(c, w.win);
            render::mark_presented(c, w.win);
        }
        benchmark::DoNotOptimize(c.framebuffers.at(w.win).pixels.data());
        widgets::destroy(c, w.win);
    });
}

void BM_RelayoutAndPaint(benchmark::State& state) { relayout_and_paint(state, 1.0f); }
BENCHMARK(BM_RelayoutAndPaint)->Unit(benchmark::kMillisecond);

void BM_RelayoutAndPaintScale2(benchmark::State& state) { relayout_and_paint(state, 2.0f); }
BENCHMARK(BM_RelayoutAndPaintScale2)->Unit(benchmark::kMillisecond);

// A frame with only damage pending: arg 0 damages the caret's text field,
// arg 1 a whole row (about 40 times the area); the whole tree is walked,
// but only what the damage touches is rasterised.
void BM_DamageRepaint(benchmark::State& state) {
    use_run_fonts(state);
    Window w = with_context([&](UiContext& c) {
        Window made = build_window(c);
        render::render_window(c, made.win);
        render::mark_presented(c, made.win);
        return made;
    });
    const WidgetId target = state.range(0) == 0 ? w.field : w.big;
    double area = 0;
    for (auto _ : state) {
        auto d = refresh::damage_widget(target);
        if (d) area = double(d->second.width) * d->second.height;
        with_context([&](UiContext& c) {
            render::render_window(c, w.win);
            render::mark_presented(c, w.win);
        });
    }
    state.counters["damaged_px"] = area;
    with_context([&](UiContext& c) { widgets::destroy(c, w.win); });
}
BENCHMARK(BM_DamageRepaint)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The frame at scale 2 with the layout current: arg 0 repaints it in full
// (the paint revision raised, as a colour change does), arg 1 changes
// nothing, so the render step only checks that the presented frame is
// current (present::render, the path of ui_canvas_render and of the host's
// render_if_needed).
void BM_FrameScale2(benchmark::State& state) {
    use_run_fonts(state);
    const bool unchanged = state.range(0) == 1;
    Window w = with_context([&](UiContext& c) {
        c.scale = 2.0f;
        Window made = build_window(c);
        render::render_window(c, made.win);
        render::mark_presented(c, made.win);
        return made;
    });
    const uint64_t before = with_context([](UiContext& c) { return c.frames_rendered; });
    for (auto _ : state) {
        if (!unchanged) refresh::invalidate_paint();
        present::render(w.win);
    }
    state.counters["renders"] = static_cast<double>(with_context([](UiContext& c) { return c.frames_rendered; }) - before);
    with_context([&](UiContext& c) {
        widgets::destroy(c, w.win);
        c.scale = 1.0f;
    });
}
BENCHMARK(BM_FrameScale2)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
