// Hit paths, press targets and cursor kinds.
#include "ui/input/detail.h"
#include "ui/input/pointer.h"
#include "ui/mod/kind_record.h"
#include "ui/mod/notify.h"
#include "ui/refresh/refresh.h"

namespace tavun::ui::input {

using namespace detail;

namespace {

// These kinds cut their children off at their own box, so a child outside it can't be hit. In
// other kinds a child that sticks out of its parent still takes the pointer.
bool clips(WidgetKind k) {
    return k == WidgetKind::Stack || k == WidgetKind::ScrollView || k == WidgetKind::ListView ||
           k == WidgetKind::SplitView;
}

// Builds the path from the outside in and stops at the first branch that is hit. A hidden or
// disabled widget fails with its whole subtree, so the pointer goes to whatever lies behind it. On
// failure the path is left as it was on entry.
bool hit(const UiContext& ctx, WidgetId id, int32_t x, int32_t y, std::vector<WidgetId>& path, uint32_t depth) {
    const WidgetNode* n = ctx.find(id);
    if (!n || !n->visible || !n->enabled || depth > PARENT_WALK_LIMIT) return false;
    bool inside = contains(n->rect, x, y);
    if (clips(n->kind_of()) && !inside) return false;
    // Pushed before the children are tried so that it comes ahead of them in the path, and popped
    // below if neither they nor the widget itself are hit. A parent may stay in the path without
    // containing the point, when a child outside its box was hit.
    path.push_back(id);
    std::vector<WidgetId> kids = n->children();
    // Later children are drawn above earlier ones, so the search starts with the last.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it)
        if (hit(ctx, *it, x, y, path, depth + 1)) return true;
    if (inside) return true;
    path.pop_back();
    return false;
}

OptId content_of(const WidgetNode* n) {
    if (!n) return std::nullopt;
    if (const auto* d = as<kinds::Dialog>(n)) return d->content;
    if (const auto* p = as<kinds::Popover>(n)) return p->content;
    if (const auto* w = as<kinds::Window>(n)) return w->content;
    return std::nullopt;
}

// Maps a name set on a widget to the name that is shown: "pointer" gives "hand" and "ew-resize"
// gives "resize-we". The comparison is exact, so a name in capitals or one not in the table gives
// "default".
std::string explicit_cursor(std::string_view name) {
    struct Row {
        std::string_view set, shown;
    };
    static constexpr Row rows[] = {
        {"grab", "grab"},           {"grabbing", "grabbing"},       {"move", "move"},
        {"text", "text"},           {"hand", "hand"},               {"pointer", "hand"},
        {"crosshair", "crosshair"}, {"ew-resize", "resize-we"},     {"ns-resize", "resize-ns"},
        {"nwse-resize", "nwse-resize"}, {"nesw-resize", "nesw-resize"},
    };
    for (const Row& r : rows)
        if (r.set == name) return std::string(r.shown);
    return "default";
}

}  // namespace

void detail::scrolled(UiContext& ctx, WidgetId id) {
    // Comes before the lookup, so a repaint follows for any kind of widget. The new layout below
    // is asked for just for the two kinds whose children's boxes move with the offset.
    mark_render_dirty();
    const WidgetNode* n = ctx.find(id);
    if (!n || (n->kind_of() != WidgetKind::ScrollView && n->kind_of() != WidgetKind::ListView)) return;
    if (OptId window = ctx.window_of(id)) refresh::invalidate_window_layout(*window);
}

// For the first three kinds the answer is their own on_click even when that is unset; their Click
// slot is not consulted. Focus order, press targets and the cursor rely on this one answer.
std::optional<Pval> detail::click_callback_of(const WidgetNode& n) {
    if (const auto* b = as<kinds::Button>(&n)) return b->on_click;
    if (const auto* l = as<kinds::Link>(&n)) return l->on_click;
    if (const auto* i = as<kinds::IconButton>(&n)) return i->on_click;
    return n.slots[static_cast<size_t>(Slot::Click)];
}

bool is_interactive(WidgetKind k) { return kind_record(k).focusable; }

bool detail::takes_press(const WidgetNode& n) {
    if (n.enabled && (callback_set(click_callback_of(n)) || is_interactive(n.kind_of()))) return true;
    // These kinds take the press without a callback because they have places of their own to
    // press: linked words, the divider, the menu titles and the checklist boxes.
    WidgetKind k = n.kind_of();
    if (k == WidgetKind::RichText || k == WidgetKind::SplitView || k == WidgetKind::MenuBar ||
        k == WidgetKind::MarkdownView)
        return true;
    for (Slot s : {Slot::Click, Slot::DoubleClick, Slot::MouseDown, Slot::MouseUp, Slot::DragOver, Slot::DropItem})
        if (has_slot(n, s)) return true;
    return n.draggable;
}

OptId press_target(const UiContext& ctx, const std::vector<WidgetId>& path) {
    // Goes from the innermost widget outwards. A plain text inside a button takes no press, so the
    // button around it becomes the target.
    for (auto it = path.rbegin(); it != path.rend(); ++it)
        if (const WidgetNode* n = ctx.find(*it); n && takes_press(*n)) return *it;
    return std::nullopt;
}

std::vector<WidgetId> ancestor_chain(const UiContext& ctx, WidgetId id) {
    std::vector<WidgetId> out;
    const WidgetNode* n = ctx.find(id);
    // The chain starts with the widget itself and ends with its outermost ancestor, the reverse of
    // a hit path. The length limit ends the walk even on looped parent links, and an unknown id
    // gives an empty chain.
    while (n && out.size() <= PARENT_WALK_LIMIT) {
        out.push_back(n->id);
        if (!n->parent) break;
        n = ctx.find(*n->parent);
    }
    return out;
}

std::vector<WidgetId> hit_path(const UiContext& ctx, WidgetId root, int32_t x, int32_t y) {
    // The result runs from the root to the innermost widget hit, and is empty when nothing under
    // the root was hit.
    std::vector<WidgetId> path;
    hit(ctx, root, x, y, path, 0);
    return path;
}

std::vector<WidgetId> window_hit_path(const UiContext& ctx, WidgetId window, int32_t x, int32_t y) {
    auto it = ctx.overlays.find(window);
    if (it != ctx.overlays.end()) {
        const std::vector<Overlay>& stack = it->second;
        for (auto o = stack.rbegin(); o != stack.rend(); ++o) {
            // Popovers below a dialog are out of reach, so this pass ends at the topmost dialog.
            // One opened above the dialog is still found first.
            if (o->kind == Overlay::Dialog) break;
            if (o->kind != Overlay::Popover || !o->widget) continue;
            const WidgetNode* p = ctx.find(*o->widget);
            // A press outside a popover goes on to the next one below, and then to the dialog or
            // the page.
            if (!p || !contains(p->rect, x, y)) continue;
            // The popover heads the path itself, so a press on its bare area, where its content
            // isn't hit, still gives a path that isn't empty.
            std::vector<WidgetId> path{*o->widget};
            if (OptId content = as<kinds::Popover>(p) ? content_of(p) : std::nullopt) {
                std::vector<WidgetId> below = hit_path(ctx, *content, x, y);
                path.insert(path.end(), below.begin(), below.end());
            }
            return path;
        }
        for (auto o = stack.rbegin(); o != stack.rend(); ++o) {
            if (o->kind != Overlay::Dialog) continue;
            const WidgetNode* d = o->widget ? ctx.find(*o->widget) : nullptr;
            OptId content = as<kinds::Dialog>(d) ? content_of(d) : std::nullopt;
            // A dialog is modal: with no content, or with a point outside it, the path is empty,
            // and the page behind is not searched.
            if (!content) return {};
            return hit_path(ctx, *content, x, y);
        }
    }
    const WidgetNode* w = ctx.find(window);
    if (!as<kinds::Window>(w)) return {};
    // The menu bar is not part of the window's content, so it is tested on its own and before the
    // content. Its path holds the bar alone.
    if (w->menu)
        if (const WidgetNode* bar = ctx.find(*w->menu);
            bar && bar->kind_of() == WidgetKind::MenuBar && bar->visible && contains(bar->rect, x, y))
            return {*w->menu};
    if (OptId content = content_of(w)) return hit_path(ctx, *content, x, y);
    return {};
}

std::string cursor_kind(const UiContext& ctx, WidgetId window) {
    // While a text selection belongs to this window the cursor stays a text cursor, whatever
    // widget the pointer is over.
    if (ctx.selection && ctx.selection->window == window) return "text";
    if (auto it = ctx.overlays.find(window); it != ctx.overlays.end())
        for (const Overlay& o : it->second)
            if (o.kind != Overlay::Tooltip) return "default";
    int32_t x = ctx.pointer_x, y = ctx.pointer_y;
    std::vector<WidgetId> path = window_hit_path(ctx, window, x, y);
    // A cursor set by name wins over the one that follows from the kind, and the innermost such
    // widget decides. A container's cursor thus applies to its children unless they set their own.
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
        const WidgetNode* n = ctx.find(*it);
        if (n && n->cursor) return explicit_cursor(*n->cursor);
    }
    OptId target = press_target(ctx, path);
    const WidgetNode* t = target ? ctx.find(*target) : nullptr;
    if (!t) return "default";
    switch (t->kind_of()) {
        case WidgetKind::Button:
        case WidgetKind::Link:
        case WidgetKind::IconButton:
            return "hand";
        case WidgetKind::TextField:
            return "text";
        case WidgetKind::TextArea:
            // The strip belongs to the text area but not to its text, so the pointer shows no text
            // cursor there.
            return in_textarea_strip(*t, x, y) ? "default" : "text";
        case WidgetKind::SplitView:
            if (!on_split_divider(*t, x, y)) return "default";
            // A vertical split stacks its panes, so its divider moves up and down.
            return std::get<kinds::SplitView>(t->kind).vertical ? "resize-ns" : "resize-we";
        case WidgetKind::Window: case WidgetKind::Column: case WidgetKind::Row: case WidgetKind::Stack:
        case WidgetKind::Grid: case WidgetKind::Wrap: case WidgetKind::Container: case WidgetKind::Spacer:
        case WidgetKind::Divider: case WidgetKind::Text: case WidgetKind::RichText: case WidgetKind::Icon:
        case WidgetKind::Image: case WidgetKind::Video: case WidgetKind::Canvas: case WidgetKind::CameraView:
        case WidgetKind::WebView: case WidgetKind::ScrollView: case WidgetKind::Checkbox:
        case WidgetKind::Radio: case WidgetKind::Switch: case WidgetKind::Slider: case WidgetKind::Picker:
        case WidgetKind::Spinner: case WidgetKind::Table: case WidgetKind::ListView:
        case WidgetKind::TreeView: case WidgetKind::MenuBar: case WidgetKind::Dialog:
        case WidgetKind::Popover: case WidgetKind::MarkdownView:
            // The kinds are written out instead of being left to a default case, so that a
            // compiler can warn when a new kind is not handled here. They show a hand just when a
            // click callback is set: a checkbox without one keeps the plain cursor.
            return callback_set(click_callback_of(*t)) ? "hand" : "default";
    }
    // Not a kind.
    return "default";
}

}  // namespace tavun::ui::input
