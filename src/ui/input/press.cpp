// Pointer press and release.
#include <cmath>
#include <utility>

#include "ui/input/detail.h"
#include "ui/input/focus.h"
#include "ui/input/pointer.h"
#include "ui/layout/layout.h"
#include "ui/mod/notify.h"
#include "ui/render/text_inputs.h"
#include "ui/text/text.h"
#include "ui/uixml/record.h"
#include "ui/video/widget.h"

namespace tavun::ui::input {

using namespace detail;

namespace {

// The limit is inclusive: clicks at 1000 and 1450 pair up, clicks at 1000 and 1451 do not.
constexpr uint64_t DOUBLE_CLICK_MS = 450;
// Compared with a strict less-than on each axis, so the second click may be up to 5 px away.
constexpr int32_t DOUBLE_CLICK_SLOP = 6;

// The arguments shared by MouseDown and MouseUp: the button, then the point relative to the
// widget's top-left corner. They can be negative or beyond its size when a release happens outside
// the widget.
std::vector<Arg> local_point(int32_t button, const WidgetNode& n, int32_t x, int32_t y) {
    return {int_arg(button), float_arg(static_cast<double>(x) - n.rect.x), float_arg(static_cast<double>(y) - n.rect.y)};
}

// The innermost widget of the path whose slot is set.
WidgetNode* innermost_with(UiContext& ctx, const std::vector<WidgetId>& path, Slot s) {
    for (auto it = path.rbegin(); it != path.rend(); ++it)
        if (WidgetNode* n = ctx.find(*it); n && has_slot(*n, s)) return n;
    return nullptr;
}

bool split_vertical(const kinds::SplitView& s) { return s.vertical; }

// Along the split axis: (origin, available) of the panes' span.
std::pair<int64_t, int64_t> split_span(const WidgetNode& n, int64_t gap) {
    const auto& s = std::get<kinds::SplitView>(n.kind);
    const auto& p = n.style.padding;
    bool v = split_vertical(s);
    int64_t origin = v ? int64_t{n.rect.y} + p[0] : int64_t{n.rect.x} + p[3];
    int64_t size = v ? int64_t{n.rect.height} - p[0] - p[2] : int64_t{n.rect.width} - p[3] - p[1];
    return {origin, size - gap};
}

// Per-kind press; true when it started a drag.
bool kind_press(UiContext& ctx, WidgetNode& n, int32_t x, int32_t y, bool double_click, Actions& out) {
    switch (n.kind_of()) {
        case WidgetKind::TextField:
        case WidgetKind::TextArea: {
            text::TextEdit& e = n.kind_of() == WidgetKind::TextField ? std::get<kinds::TextField>(n.kind).editor
                                                                      : std::get<kinds::TextArea>(n.kind).editor;
            uint32_t index = text_index_at(n, x, y);
            if (double_click) {
                // The anchor goes to the start of the word and the caret to its end, which selects
                // the word. Moving on with the button held keeps the anchor at the word's start.
                e.move_to(e.word_left(index), false);
                e.move_to(e.word_right(index), true);
            } else {
                e.move_to(index, false);
            }
            set_drag(ctx, PointerDrag{.kind = PointerDrag::TextSelect, .widget = n.id});
            return true;
        }
        case WidgetKind::ScrollView: {
            const auto& s = std::get<kinds::ScrollView>(n.kind);
            // A horizontal view starts no pan here; for touch, press() does it later if the
            // content overflows.
            if (s.horizontal) return false;
            // The offset at the press is stored because advance_drag computes each new offset from
            // it. Only the vertical offset is used for this view, so start_x can stay 0.
            set_drag(ctx, PointerDrag{.kind = PointerDrag::Pan, .widget = n.id, .press_x = x, .press_y = y,
                                      .start_x = 0, .start_y = s.scroll_y});
            return true;
        }
        case WidgetKind::Slider:
            set_drag(ctx, PointerDrag{.kind = PointerDrag::SliderThumb, .widget = n.id});
            // The value jumps to the pressed point at once, without waiting for a movement.
            slider_value_at(ctx, n.id, x, out);
            return true;
        case WidgetKind::ListView:
            set_drag(ctx, PointerDrag{.kind = PointerDrag::Pan, .widget = n.id, .press_x = x, .press_y = y,
                                      .start_x = 0, .start_y = std::get<kinds::ListView>(n.kind).scroll_offset});
            return true;
        case WidgetKind::SplitView: {
            if (!on_split_divider(n, x, y)) return false;
            auto& s = std::get<kinds::SplitView>(n.kind);
            if (double_click && s.collapsible) {
                // Collapsing saves the ratio and gives the whole span to the larger pane: 0.3
                // becomes 0 and 0.7 becomes 1. The next double click brings back 0.3 or 0.7.
                if (s.collapsed) {
                    s.ratio = s.saved_ratio;
                    s.collapsed = false;
                } else {
                    s.saved_ratio = s.ratio;
                    s.ratio = s.ratio >= 0.5f ? 1.0f : 0.0f;
                    s.collapsed = true;
                }
                notify_ui_updated();
                // No divider drag starts, because the next movement would run split_drag and undo
                // the collapse.
                return false;
            }
            set_drag(ctx, PointerDrag{.kind = PointerDrag::SplitDivider, .widget = n.id});
            return true;
        }
        case WidgetKind::Video:
            // A press on the progress row seeks and starts a scrub.
            if (!video::pointer_down(n, std::get<kinds::Video>(n.kind).controls, x, y)) return false;
            set_drag(ctx, PointerDrag{.kind = PointerDrag::VideoSeek, .widget = n.id});
            return true;
        // Kinds whose press is their click (or nothing): no drag starts.
        case WidgetKind::Window:
        case WidgetKind::Column:
        case WidgetKind::Row:
        case WidgetKind::Stack:
        case WidgetKind::Grid:
        case WidgetKind::Wrap:
        case WidgetKind::Container:
        case WidgetKind::Spacer:
        case WidgetKind::Divider:
        case WidgetKind::Text:
        case WidgetKind::RichText:
        case WidgetKind::Button:
        case WidgetKind::Link:
        case WidgetKind::IconButton:
        case WidgetKind::Icon:
        case WidgetKind::Image:
        case WidgetKind::Canvas:
        case WidgetKind::CameraView:
        case WidgetKind::WebView:
        case WidgetKind::Checkbox:
        case WidgetKind::Radio:
        case WidgetKind::Switch:
        case WidgetKind::Picker:
        case WidgetKind::Spinner:
        case WidgetKind::Table:
        case WidgetKind::TreeView:
        case WidgetKind::MenuBar:
        case WidgetKind::Dialog:
        case WidgetKind::Popover:
        case WidgetKind::MarkdownView:
            return false;
    }
    // Reached only for a value outside the enumerators above. There is no default label, so a
    // compiler can warn when a new kind is not handled.
    return false;
}

// Whether the content is larger than the view inside its padding. A height of 200 with 10 px at
// the top and bottom leaves 180, so content of 181 scrolls and content of 180 does not.
bool scrolls_along_axis(const WidgetNode& n) {
    const auto* s = as<kinds::ScrollView>(&n);
    if (!s) return false;
    const auto& p = n.style.padding;
    if (s->horizontal) return int64_t{s->content_width} > int64_t{n.rect.width} - p[3] - p[1];
    return int64_t{s->content_height} > int64_t{n.rect.height} - p[0] - p[2];
}

// The order decides who gets the press: overlays, scrollbar strips, text selection, a context
// menu, then the target widget. Each of these may return early, and what follows is then skipped,
// including focus and the pressed widget.
uint64_t press(UiContext& ctx, WidgetId window, int32_t x, int32_t y, int32_t button, bool touch, Actions& out) {
    ctx.pointer_x = x;
    ctx.pointer_y = y;
    ctx.pointer_window = window;
    ctx.focus_visible = false;
    // Cleared before overlay_press, which may set it again for this press, so release() does not
    // see a menu closed by an earlier one.
    ctx.menu_closed_by_press.reset();
    if (auto it = ctx.overlays.find(window); it != ctx.overlays.end())
        std::erase_if(it->second, [](const Overlay& o) { return o.kind == Overlay::Tooltip; });

    uint64_t taken = 0;
    if (overlay_press(ctx, window, x, y, taken, out)) return taken;

    std::vector<WidgetId> path = window_hit_path(ctx, window, x, y);
    if (button == 0 && !path.empty() && scrollbar_press(ctx, path, x, y)) {
        // The strip ends the window text selection, as a press elsewhere does.
        if (ctx.selection) {
            if (ctx.selection->anchor != ctx.selection->focus) mark_mobile_dirty();
            ctx.selection.reset();
        }
        // Relies on scrollbar_press having set the pressed widget whenever it returns true.
        return *ctx.pressed_widget;
    }
    if (selection_press(ctx, window, x, y, button, touch, path, taken, out)) return taken;
    if (button == 0) selection_arm(ctx, window, x, y, touch, path);

    // Queued for every button, and before a context menu opens, so a handler also learns of
    // secondary presses.
    if (WidgetNode* n = innermost_with(ctx, path, Slot::MouseDown))
        queue_call(out, n->slot(Slot::MouseDown), local_point(button, *n, x, y));

    // The innermost widget with a context menu wins. The press ends there, leaving focus, pressed
    // widget and click history as they were. If no widget on the path has one, the press is
    // handled like any other.
    if (button == 2)
        for (auto it = path.rbegin(); it != path.rend(); ++it) {
            WidgetNode* n = ctx.find(*it);
            if (!n || n->context_menu.empty()) continue;
            Overlay o;
            o.kind = Overlay::Menu;
            o.items = n->context_menu;
            o.widget = n->id;
            o.x = x;
            o.y = y;
            ctx.overlays_mut(window).push_back(std::move(o));
            return n->id;
        }

    OptId target = press_target(ctx, path);
    if (target) {
        const WidgetNode* t = ctx.find(*target);
        // press_target also returns widgets that merely have a pointer callback or can be dragged.
        // Those do not take the focus.
        bool take = t->enabled && (callback_set(click_callback_of(*t)) || is_interactive(t->kind_of()));
        set_focus(ctx, take, *target, out);
    } else {
        set_focus(ctx, false, 0, out);
        // With no ordinary target, the innermost scrolling or text container still becomes the
        // pressed widget, so that kind_press can start a pan or a selection on it. Missing nodes
        // count as a Spacer, which matches none of the kinds.
        for (auto it = path.rbegin(); it != path.rend() && !target; ++it) {
            const WidgetNode* n = ctx.find(*it);
            WidgetKind k = n ? n->kind_of() : WidgetKind::Spacer;
            if (k == WidgetKind::TextArea || k == WidgetKind::ScrollView || k == WidgetKind::Table ||
                k == WidgetKind::ListView || k == WidgetKind::TreeView)
                target = *it;
        }
        if (!target) {
            ctx.pressed_widget.reset();
            return 0;
        }
    }

    ctx.pressed_widget = target;
    bool double_click = false;
    // The clock is compared first because the subtraction is unsigned and would wrap if the stored
    // time were later.
    if (ctx.last_click && ctx.last_click->widget == *target && ctx.clock >= ctx.last_click->time &&
        ctx.clock - ctx.last_click->time <= DOUBLE_CLICK_MS &&
        std::abs(int64_t{x} - ctx.last_click->x) < DOUBLE_CLICK_SLOP &&
        std::abs(int64_t{y} - ctx.last_click->y) < DOUBLE_CLICK_SLOP) {
        double_click = true;
        // Forgetting the click makes a third quick press the first of a new pair, so three clicks
        // give one double click.
        ctx.last_click.reset();
        if (WidgetNode* t = ctx.find(*target)) queue_call(out, t->slot(Slot::DoubleClick));
    } else {
        ctx.last_click = LastClick{*target, ctx.clock, x, y};
    }

    bool started = false;
    if (WidgetNode* t = ctx.find(*target)) started = kind_press(ctx, *t, x, y, double_click, out);

    // The innermost draggable widget on the path is taken, which need not be the target. A widget
    // without a payload hands over null.
    if (!started)
        for (auto it = path.rbegin(); it != path.rend(); ++it) {
            const WidgetNode* n = ctx.find(*it);
            if (!n || !n->draggable) continue;
            set_drag(ctx, PointerDrag{.kind = PointerDrag::WidgetDrag, .widget = n->id, .press_x = x, .press_y = y,
                                      .payload = n->drag_payload ? *n->drag_payload : Pval{0, TAVUN_T_NULL}});
            started = true;
            break;
        }

    if (WidgetNode* t = ctx.find(*target)) keep_caret_visible(*t);

    // Lets a finger that lands on a button scroll the view around it. The pan stays inactive up to
    // 6 px, so a tap still clicks. Views whose content fits are passed over in favour of an outer
    // one that can scroll.
    if (touch && !started)
        for (auto it = path.rbegin(); it != path.rend(); ++it) {
            const WidgetNode* n = ctx.find(*it);
            if (!n || !scrolls_along_axis(*n)) continue;
            const auto& s = std::get<kinds::ScrollView>(n->kind);
            set_drag(ctx, PointerDrag{.kind = PointerDrag::Pan, .widget = n->id, .press_x = x, .press_y = y,
                                      .start_x = s.scroll_x, .start_y = s.scroll_y});
            break;
        }
    return *target;
}

// Ends the gesture and decides between a drop and a click. The drag, the pressed widget and the
// closed menu are copied and cleared first, so each early return leaves nothing behind for the
// next press.
uint64_t release(UiContext& ctx, WidgetId window, int32_t x, int32_t y, int32_t button, Actions& out) {
    ctx.pointer_x = x;
    ctx.pointer_y = y;
    PointerDrag drag = ctx.drag;
    clear_drag(ctx);
    OptId pressed = ctx.pressed_widget;
    ctx.pressed_widget.reset();
    const auto closed = std::exchange(ctx.menu_closed_by_press, std::nullopt);
    if (selection_release(ctx, window, x, y)) return window;

    // A pan that moved was a scroll and not a click.
    if (drag.kind == PointerDrag::Pan && drag.active) return 0;
    // If no widget under the pointer accepts the drop, the release goes on as an ordinary one and
    // may still click.
    if (drag.kind == PointerDrag::WidgetDrag &&
        std::max(std::abs(int64_t{x} - drag.press_x), std::abs(int64_t{y} - drag.press_y)) > 4) {
        std::vector<WidgetId> path = window_hit_path(ctx, window, x, y);
        if (WidgetNode* target = innermost_with(ctx, path, Slot::DropItem)) {
            size_t index = drop_index(ctx, target->id, x, y);
            // Unlike the mouse callbacks, a drop reports window coordinates, after the payload and
            // the insertion index.
            queue_call(out, target->slot(Slot::DropItem),
                       {value_arg(drag.payload), int_arg(static_cast<int64_t>(index)), float_arg(static_cast<double>(1.0) * x), float_arg(static_cast<double>(1.0) * y)});
            return target->id;
        }
    }
    if (!pressed) return 0;
    // Searched from the pressed widget and not from the one under the pointer, so a widget that
    // saw the press also hears of a release outside its bounds.
    for (WidgetId id : ancestor_chain(ctx, *pressed)) {
        WidgetNode* n = ctx.find(id);
        if (!n || !has_slot(*n, Slot::MouseUp)) continue;
        queue_call(out, n->slot(Slot::MouseUp), local_point(button, *n, x, y));
        break;
    }
    if (drag.kind == PointerDrag::ScrollThumb) return 0;
    std::vector<WidgetId> path = window_hit_path(ctx, window, x, y);
    // A click needs the pressed widget to be under the pointer still; sliding off before letting
    // go cancels it.
    if (std::find(path.begin(), path.end(), *pressed) == path.end()) return 0;
    std::optional<size_t> closed_here;
    // Passed on only if the closed menu belonged to the bar that was pressed.
    if (closed && closed->first == *pressed) closed_here = closed->second;
    activate_at(ctx, window, *pressed, x, y, out, closed_here);
    return *pressed;
}

}  // namespace

// ctx.drag and ctx.drag_kind have to agree, so changes of gesture go through here.
void detail::set_drag(UiContext& ctx, const PointerDrag& d) {
    ctx.drag = d;
    ctx.drag_kind = d.kind;
}
void detail::clear_drag(UiContext& ctx) { set_drag(ctx, PointerDrag{}); }

// The style's size comes first, then a Text widget's own size, then 14. Zero and negative sizes
// count as not set.
int32_t font_size_of(const WidgetNode& n) {
    if (n.style.font_size && *n.style.font_size > 0) return *n.style.font_size;
    if (const auto* t = as<kinds::Text>(&n); t && t->font_size > 0) return t->font_size;
    return 14;
}

int32_t text_line_height(const WidgetNode& n) { return layout::line_height(font_size_of(n)); }

uint32_t text_index_at(const WidgetNode& n, int32_t x, int32_t y) {
    int32_t f = font_size_of(n);
    if (const auto* tf = as<kinds::TextField>(&n)) {
        // The index is measured on the text as displayed, which for a password differs from the
        // stored text. The 8 px are the inset of the text from the left edge, and the scroll is
        // horizontal here.
        std::string shown = render::shown_text(tf->editor, tf->password);
        return text::index_at_x(shown, sat(int64_t{x} + tf->editor.scroll - n.rect.x - 8), f);
    }
    const auto* ta = as<kinds::TextArea>(&n);
    if (!ta) return 0;
    const text::TextEdit& e = ta->editor;
    // Lines wrap at the width less 8 px on each side, the same inset that is subtracted from the
    // point below.
    std::vector<text::VisualLine> lines = text::visual_lines(e.text, f, sat(int64_t{n.rect.width} - 16));
    int64_t L = std::max<int64_t>(text_line_height(n), 1);
    // With the widget at y 100, no scroll and lines of 20 px, y 150 gives (150 - 100 - 8) / 20 =
    // 2, the third line. The clamp sends points above the text to the first line and points below
    // it to the last.
    int64_t row = (int64_t{y} + e.scroll - n.rect.y - 8) / L;
    row = std::clamp<int64_t>(row, 0, static_cast<int64_t>(lines.size()) - 1);
    const text::VisualLine& line = lines[static_cast<size_t>(row)];
    std::string row_text = text::char_range(e.text, line.first, line.second - line.first);
    return line.first + text::index_at_x(row_text, sat(int64_t{x} - n.rect.x - 8), f);
}

void slider_value_at(UiContext& ctx, WidgetId slider, int32_t x, Actions& out) {
    WidgetNode* n = ctx.find(slider);
    auto* s = as<kinds::Slider>(n);
    if (!s) return;
    // The track is inset by 8 px at each end, and the width of 1 for a narrow slider avoids
    // dividing by zero. For a width of 216 and a range of 0 to 100, a pointer 71 px in gives 63 /
    // 200 = 0.315, so 31.5.
    double width = n->rect.width >= 18 ? static_cast<double>(n->rect.width) - 16 : 1.0;
    double fraction = std::clamp((static_cast<double>(x) - n->rect.x - 8) / width, 0.0, 1.0);
    double value = s->min + (s->max - s->min) * fraction;
    if (s->step > 0) {
        // Steps count from the minimum: with a step of 5, 31.5 becomes 30. Rounding can overshoot
        // when the range is not a multiple of the step: from 0 to 100 by 40, the right end rounds
        // to 120 and is clamped to 100.
        value = s->min + std::round((value - s->min) / s->step) * s->step;
        // A minimum above the maximum keeps the value at the minimum.
        value = s->min <= s->max ? std::clamp(value, s->min, s->max) : s->min;
    }
    if (!std::isfinite(value)) value = std::isfinite(s->min) ? s->min : 0.0;
    // A drag calls this for each movement; staying on the same step queues no callback.
    if (value == s->value) return;
    s->value = value;
    queue_call(out, s->on_change, {float_arg(value)});
}

// Gives the index of the first child whose middle lies beyond the pointer, by x in a Row and by y
// otherwise. For two children 40 px high at y 0 and 40, y 50 is past 20 but before 60, so the
// result is 1. Past all of them it is the child count, which appends.
size_t drop_index(const UiContext& ctx, WidgetId target, int32_t x, int32_t y) {
    const WidgetNode* t = ctx.find(target);
    if (!t) return 0;
    std::vector<WidgetId> kids = t->children();
    bool row = t->kind_of() == WidgetKind::Row;
    for (size_t i = 0; i < kids.size(); ++i) {
        const WidgetNode* c = ctx.find(kids[i]);
        if (!c) continue;
        if (row ? int64_t{x} < int64_t{c->rect.x} + c->rect.width / 2 : int64_t{y} < int64_t{c->rect.y} + c->rect.height / 2)
            return i;
    }
    return kids.size();
}

bool on_split_divider(const WidgetNode& n, int32_t x, int32_t y) {
    const auto* s = as<kinds::SplitView>(&n);
    if (!s) return false;
    auto [origin, available] = split_span(n, 6);
    available = std::max<int64_t>(available, 0);
    // A ratio that is not finite counts as 0, since converting such a value to an integer would be
    // undefined.
    double ratio = std::isfinite(s->ratio) ? std::clamp(static_cast<double>(s->ratio), 0.0, 1.0) : 0.0;
    int64_t position = static_cast<int64_t>(static_cast<double>(available) * ratio);
    if (s->min_first > 0 || s->min_second > 0) {
        int64_t lo = std::min<int64_t>(s->min_first, available);
        int64_t hi = std::max<int64_t>(available - s->min_second, 0);
        // When the minimums do not both fit, the first pane's is kept, as split_drag does. With
        // 400 available and minimums of 300 and 200, the bounds cross at 300 and 200, and the
        // divider sits at 300.
        position = lo > hi ? lo : std::clamp(position, lo, hi);
    }
    int64_t coordinate = split_vertical(*s) ? y : x;
    // Only the position along the split axis is tested. With a width of 406, no padding and a
    // ratio of 0.5 the divider starts at 200, and x from 194 to 206 grabs it.
    return std::abs(origin + position - coordinate) < 7;
}

uint64_t pointer_down_at(WidgetId window, int32_t x, int32_t y, int32_t button, bool touch) {
    // Recorded before the context is entered, so a press is noted whichever part of the window
    // handles it.
    uixml::record_pointer(window, x, y, button);
    return enter(Repaint::Mark,
                 [&](UiContext& ctx, Actions& out) { return press(ctx, window, x, y, button, touch, out); });
}

// The form for a press that is not a touch: content then pans only where kind_press starts it, not
// from a control inside a scrolling view.
uint64_t pointer_down(WidgetId window, int32_t x, int32_t y, int32_t button) {
    return pointer_down_at(window, x, y, button, false);
}

uint64_t pointer_up(WidgetId window, int32_t x, int32_t y, int32_t button) {
    return enter(Repaint::Mark, [&](UiContext& ctx, Actions& out) { return release(ctx, window, x, y, button, out); });
}

}  // namespace tavun::ui::input
