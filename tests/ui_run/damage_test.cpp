// Damage tracking of the render step: ui_canvas_render and the host's
// render_if_needed render a window only when its tree, layout, animation
// state, theme, fonts or size moved since the presented frame; otherwise the
// kept frame is the answer. Renders are counted across ticks.
#include <gtest/gtest.h>

#include <functional>

#include "fixture.h"
#include "font/font.h"
#include "ui/mod/notify.h"
#include "ui/mod/present.h"
#include "ui/refresh/refresh.h"
#include "ui/widgets/ops.h"

using namespace runtest;

namespace {

uint64_t renders() {
    return with_context([](UiContext& c) { return c.frames_rendered; });
}

// One style key set as ui_widget_set_style sets it, with its notification.
void restyle(WidgetId id, std::string_view key, Pval v) {
    widgets::apply_style_key(id, key, v);
    notify_widget_updated(id);
}

// A 200 x 100 window holding a Column of a Text and `extra`.
WidgetId window_with(WidgetId& text, WidgetKind extra, WidgetId& other) {
    WidgetId w = make(WidgetKind::Window), col = make(WidgetKind::Column);
    text = make(WidgetKind::Text);
    other = make(extra);
    with_context([&](UiContext& c) {
        auto& k = std::get<kinds::Window>(c.find(w)->kind);
        k.width = 200;
        k.height = 100;
        k.content = col;
        c.adopt(w, col);
        widgets::add_child_in(c, col, text);
        widgets::add_child_in(c, col, other);
    });
    ui_text_set_content(handle_value(text), value::from_str("before"));
    return w;
}

TEST(DamageTracking, UnchangedFramesAreNotRenderedAgain) {
    on_fresh_thread([] {
        font::use_fonts("none");
        WidgetId text = 0, box = 0;
        const WidgetId w = window_with(text, WidgetKind::Container, box);
        const Pval h = handle_value(w);
        ui_canvas_render(h);
        const uint64_t first = renders();
        EXPECT_GE(first, 1u);
        const canvas::Framebuffer* frame = with_context([&](UiContext& c) { return present::frame_of(c, w); });
        // Ticks and renders with nothing changed: the check only.
        for (int i = 0; i < 5; i++) {
            ui_tick(value::null(), value::integer(16));
            ui_canvas_render(h);
        }
        EXPECT_EQ(renders(), first);
        EXPECT_EQ(with_context([&](UiContext& c) { return present::frame_of(c, w); }), frame);
        // Each kind of change renders exactly once, then is current again.
        struct Change {
            const char* what;
            std::function<void()> apply;
        };
        const Change changes[] = {
            {"text", [&] { ui_text_set_content(handle_value(text), value::from_str("after, longer")); }},
            {"style", [&] { restyle(box, "width", value::integer(40)); }},
            {"damage", [&] { refresh::damage_widget(text); }},
            {"fonts", [&] { font::use_fonts("none"); }},
            {"scale", [&] { with_context([](UiContext& c) { c.scale = 2.0f; }); }},
        };
        for (const Change& ch : changes) {
            const uint64_t before = renders();
            ch.apply();
            ui_canvas_render(h);
            EXPECT_EQ(renders(), before + 1) << ch.what;
            ui_tick(value::null(), value::integer(16));
            ui_canvas_render(h);
            EXPECT_EQ(renders(), before + 1) << ch.what << ": the next unchanged frame";
        }
        // The pixel read and the host's hook go through the same check.
        const uint64_t settled = renders();
        ui_canvas_get_pixel(h, value::integer(1), value::integer(1));
        EXPECT_EQ(renders(), settled);
    });
}

TEST(DamageTracking, AnimatedFramesRenderOnEveryTick) {
    on_fresh_thread([] {
        font::use_fonts("none");
        WidgetId text = 0, spinner = 0;
        const WidgetId w = window_with(text, WidgetKind::Spinner, spinner);
        const Pval h = handle_value(w);
        ui_canvas_render(h);
        const uint64_t first = renders();
        // An indeterminate spinner turns with the clock: every tick is a new frame.
        for (int i = 1; i <= 4; i++) {
            ui_tick(value::null(), value::integer(16));
            ui_canvas_render(h);
            ui_canvas_render(h);  // the second call sees the same state
            EXPECT_EQ(renders(), first + static_cast<uint64_t>(i));
        }
        // Hidden, it no longer animates: ticks cost no render.
        restyle(spinner, "visible", value::boolean(false));
        ui_canvas_render(h);
        const uint64_t hidden = renders();
        for (int i = 0; i < 4; i++) {
            ui_tick(value::null(), value::integer(16));
            ui_canvas_render(h);
        }
        EXPECT_EQ(renders(), hidden);
    });
}

}  // namespace
