// The scripted-input family: a script clicks, drags, drops, hovers,
// scrolls and types at its own widgets through the same input entries real
// events take (ui/mod/feed), and advances UI time or changes the scale.
// The target of a widget's synthetic events is its window, or the widget
// itself when it has none.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "ui/anim/anim.h"
#include "ui/api/args.h"
#include "ui/api/method_table.h"
#include "ui/api/methods.h"
#include "ui/mod/canvas.h"
#include "ui/mod/feed.h"
#include "ui/mod/notify.h"
#include "value/convert.h"
#include "ui/widgets/ops.h"
#include "ui/mod/style.h"
#include "value/pval.h"

namespace tavun::ui::api::methods {

namespace {

// The lookup ends before the id is used, so the feed calls made with it run outside with_context.
WidgetId target_of(WidgetId id) {
    return with_context([&](UiContext& c) { return c.window_of(id).value_or(id); });
}

// Runs the widget's click callback directly, without pointer events; a widget that has none
// answers null.
Pval dispatch_click(WidgetId id) {
    std::optional<Pval> cb = widgets::click_callback(id);
    return cb ? invoke_ui_callback(*cb) : value::null();
}

// Picks one of three routes. A window is clicked at the coordinates the script gives; links,
// buttons and widgets without a window get their callback run directly; other widgets are clicked
// at their centre through their window.
Pval click(const Call& c) {
    struct Where {
        WidgetKind kind = WidgetKind::Spacer;
        bool known = false;
        OptId window;
        int32_t cx = 0, cy = 0;
    };
    // Everything needed is copied into Where, so the click handlers run after the context is
    // released and no node pointer is held while they change the tree.
    Where w = with_context([&](UiContext& ctx) {
        Where out;
        const WidgetNode* n = ctx.find(c.id);
        if (!n) return out;
        out.known = true;
        out.kind = n->kind_of();
        out.window = ctx.window_of(c.id);
        // The sum is made in 64 bits so that a large x cannot overflow. The half is truncated: x
        // 10 and width 25 give 22.
        out.cx = static_cast<int32_t>(int64_t{n->rect.x} + n->rect.width / 2);
        out.cy = static_cast<int32_t>(int64_t{n->rect.y} + n->rect.height / 2);
        return out;
    });
    if (w.known && w.kind == WidgetKind::Window)
        return value::integer(canvas_entry::click(c.id, to_i32(c.arg(0)), to_i32(c.arg(1))));
    if (!w.known || w.kind == WidgetKind::Link || w.kind == WidgetKind::Button || w.kind == WidgetKind::IconButton ||
        !w.window)
        return dispatch_click(c.id);
    return value::integer(canvas_entry::click(*w.window, w.cx, w.cy));
}

// The i-th of eight steps from a to b, the division truncated toward zero.
int32_t step(int32_t a, int32_t b, int i) { return static_cast<int32_t>(int64_t{a} + i * (int64_t{b} - a) / 8); }

std::vector<std::string> drop_paths(const Call& c) {
    std::vector<std::string> out;
    // A single array is spread into its elements. With two or more arguments each one becomes a
    // path of its own, and an array among them is turned into text as a whole.
    if (c.count == 1 && type_code(c.args[0]) == TAVUN_T_ARRAY) {
        for (Pval v : array_values(c.args[0])) out.push_back(value::to_string_lossy(v));
        return out;
    }
    for (uint32_t i = 0; i < c.count; i++) out.push_back(value::to_string_lossy(c.args[i]));
    return out;
}

}  // namespace

std::optional<Pval> scripted(const Call& c) {
    const MethodName n{c.name};
    // Coordinates keep the low 32 bits of the script's integer; a missing one takes the default d.
    auto I = [&](uint32_t i, int64_t d) { return static_cast<int32_t>(int_arg(c.args, c.count, i, d)); };
    if (in(n, {"tap", "click", "canvasclick", "clickcanvas"})) return click(c);
    if (n == "drag") {
        WidgetId w = target_of(c.id);
        int32_t x1 = I(0, 0), y1 = I(1, 0), x2 = I(2, 0), y2 = I(3, 0);
        feed::pointer_down_at(w, x1, y1, 0, 0);
        // The moves between press and release let handlers see a gradual drag. The last move lands
        // on (x2, y2), so the release does not jump. The answer is the result of the release.
        for (int i = 1; i <= 8; i++) feed::pointer_move(w, step(x1, x2, i), step(y1, y2, i));
        return value::integer(feed::pointer_up(w, x2, y2, 0));
    }
    if (in(n, {"drop", "dropfiles"})) {
        feed::window_drop(target_of(c.id), drop_paths(c));
        return c.receiver;
    }
    if (in(n, {"hover", "movepointer"})) return value::integer(feed::pointer_move(target_of(c.id), I(0, 0), I(1, 0)));
    if (in(n, {"wheel", "scroll"}))
        return value::boolean(feed::wheel(target_of(c.id), I(0, 0), I(1, 0), 0, I(2, 40)));
    // No widget id is passed on, so the receiver does not choose where the text goes.
    if (in(n, {"type", "typetext"})) return value::integer(canvas_entry::type_text(string_arg(c.args, c.count, 0, "")));
    if (in(n, {"rightclick", "contextclick"})) {
        WidgetId w = target_of(c.id);
        // The answer is the result of the press; that of the release is dropped.
        int64_t r = feed::pointer_down_at(w, I(0, 0), I(1, 0), 2, 0);
        feed::pointer_up(w, I(0, 0), I(1, 0), 2);
        return value::integer(r);
    }
    if (in(n, {"tick", "advancetime"})) {
        int64_t ms = value::to_int(c.arg(0));
        // Time cannot run backwards: a negative amount becomes 0, where the cast alone would turn
        // -1 into a huge unsigned step.
        anim::advance(ms > 0 ? static_cast<uint64_t>(ms) : 0);
        return value::null();
    }
    if (in(n, {"setscale", "setdpiscale"})) {
        double v = float_arg(c.args, c.count, 0, 1.0);
        // NaN is tested first because clamp would let it through, all its comparisons being false.
        // A value of 10 becomes 4.0 and 0 becomes 0.5. The scale belongs to the whole context, not
        // just to the receiver.
        float s = std::isnan(v) ? 1.0f : static_cast<float>(std::clamp(v, 0.5, 4.0));
        with_context([&](UiContext& ctx) { ctx.scale = s; });
        return c.receiver;
    }
    return std::nullopt;
}

}  // namespace tavun::ui::api::methods
