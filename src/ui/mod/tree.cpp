/*
 * Keeps one UI context's widget nodes in a map by id and answers questions about the tree they
 * form. A node starts as a kind record from make_kind, gets its id and retained record in insert,
 * and is tied to a parent by adopt, which leaves listing the child to its caller. Links run both
 * ways: children() reads the ids going down from the kind data, while the ancestor, window and
 * layout walks climb through parent. Links are ids, so each step looks its node up again and has
 * to cope with one that is gone. The id counter is shared by every context.
 */
#include "ui/mod/tree.h"

#include <algorithm>
#include <atomic>

#include "font/font.h"
#include "gc/protocol.h"
#include "support/env.h"
#include "support/fatal.h"
#include "ui/gc/retained.h"
#include "ui/layout/layout.h"
#include "ui/mod/headless.h"
#include "ui/mod/kind_record.h"
#include "ui/mod/style.h"
#include "ui/refresh/refresh.h"
#include "ui/text/trim.h"
#include "ui/theme/theme.h"
#include "ui/widgets/ops.h"
#include "value/pval.h"
#include "value/utf8.h"

namespace tavun::ui {

namespace {

std::atomic<uint64_t> g_next_id{1};

// The variant's index is a compile-time matter, so the fold compares k with each index and
// emplaces the one that matches: k = 2 builds a Row. A k beyond the last kind matches nothing and
// leaves the variant's default, a Window.
template <size_t... I>
KindData make_kind_at(size_t k, std::index_sequence<I...>) {
    KindData out;
    ((k == I ? (out.template emplace<I>(), 0) : 0), ...);
    return out;
}

}  // namespace

// A number outside the table gives an empty view instead of reading past KIND_RECORDS.
std::string_view kind_name(WidgetKind k) {
    auto i = static_cast<size_t>(k);
    return i < WIDGET_KIND_COUNT ? KIND_RECORDS[i].name : std::string_view{};
}

KindData make_kind(WidgetKind k) {
    KindData d = make_kind_at(static_cast<size_t>(k), std::make_index_sequence<WIDGET_KIND_COUNT>{});
    // TextField and TextArea share the TextEdit type, so the multiline flag is set here for a new
    // TextArea.
    if (k == WidgetKind::TextArea) std::get<kinds::TextArea>(d).editor.multiline = true;
    return d;
}

uint64_t peek_next_widget_id() { return g_next_id.load(); }

// ---- style ----

void WidgetStyle::set_color(int slot, Pval value) {
    if (slot < 0 || slot > 3) fatal("colour slot out of range");
    // Stored as index + 1 so that 0 can mean "no token": token index 0 is kept as 1, and
    // resolve_tokens subtracts the 1 again. An "@" word that names no token stays 0, so a theme
    // change leaves that slot alone.
    uint8_t token = 0;
    if (type_code(value) == TAVUN_T_STRING) {
        std::string_view t = text::trim_white_space(value::string_bytes(value));
        if (t.starts_with("@"))
            if (auto i = theme::token_index(t)) token = static_cast<uint8_t>(*i + 1);
    }
    color_tokens[static_cast<size_t>(slot)] = token;
    colors[static_cast<size_t>(slot)] = color_arg(value);
}

void WidgetStyle::resolve_tokens() {
    theme::Theme t = theme::current();
    // Slots with token 0 hold literal colours and must keep them.
    for (size_t i = 0; i < 4; i++)
        if (color_tokens[i]) colors[i] = theme::token_colour(t, color_tokens[i] - 1);
}

// ---- nodes ----

std::vector<WidgetId> WidgetNode::children() const {
    // Kinds without a branch below have no children and give an empty list. A Popover's anchor is
    // left out, since it is a reference and not a child. The attached menu is listed for a Window
    // alone; walks that need other widgets' menus add them, as find_by_name does.
    std::vector<WidgetId> out;
    auto one = [&](const OptId& id) {
        if (id) out.push_back(*id);
    };
    std::visit(
        [&](const auto& k) {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, kinds::Window>) {
                one(k.content);
                one(menu);
            } else if constexpr (std::is_same_v<K, kinds::Column> || std::is_same_v<K, kinds::Row> ||
                                 std::is_same_v<K, kinds::Stack> || std::is_same_v<K, kinds::Grid> ||
                                 std::is_same_v<K, kinds::Wrap>) {
                out = k.children;
            } else if constexpr (std::is_same_v<K, kinds::Container>) {
                one(k.child);
            } else if constexpr (std::is_same_v<K, kinds::ScrollView> || std::is_same_v<K, kinds::Dialog> ||
                                 std::is_same_v<K, kinds::Popover>) {
                one(k.content);
            } else if constexpr (std::is_same_v<K, kinds::SplitView>) {
                one(k.first);
                one(k.second);
            } else if constexpr (std::is_same_v<K, kinds::ListView>) {
                // The map is ordered by item index, so the rows come out in list order whatever
                // order they were realised in.
                for (const auto& [index, id] : k.item_widgets) out.push_back(id);
            }
        },
        kind);
    return out;
}

// ---- the context ----

UiContext::UiContext() {
    theme_generation = theme::generation();
    font_generation = font::fonts_generation();
    headless = headless_requested();
}

// The pointer stays good while other widgets are inserted, because an unordered_map does not move
// its elements on a rehash; it dies when its own node is erased.
WidgetNode* UiContext::find(WidgetId id) {
    auto it = widgets.find(id);
    return it == widgets.end() ? nullptr : &it->second;
}

const WidgetNode* UiContext::find(WidgetId id) const {
    auto it = widgets.find(id);
    return it == widgets.end() ? nullptr : &it->second;
}

WidgetId UiContext::alloc_handle() {
    // A compare-exchange loop rather than a plain increment, so that exhaustion is checked before
    // the counter moves and it can't wrap round to ids already used. A failed exchange reloads id
    // with the current value, and the check runs again on that.
    uint64_t id = g_next_id.load();
    do {
        if (id == UINT64_MAX) tavun::gc::protocol_failure("UI handles exhausted");
    } while (!g_next_id.compare_exchange_weak(id, id + 1));
    next_handle = id + 1;
    return id;
}

WidgetId UiContext::insert(KindData kind) {
    WidgetId id = alloc_handle();
    WidgetNode node;
    node.id = id;
    node.kind = std::move(kind);
    node.gc = gc::retained::attach(id);
    widgets.emplace(id, std::move(node));
    refresh::invalidate_layout();
    return id;
}

void UiContext::adopt(WidgetId parent, WidgetId child) {
    if (widgets.empty()) return;
    WidgetNode* c = find(child);
    if (!c) return;
    // The old parent must let go before the link changes, or two parents would list the child.
    // remove_child_ref sees just the kind data, so the menu, which lives on the node itself, is
    // cleared separately. An old parent no longer in the map is skipped.
    if (c->parent && *c->parent != parent)
        if (WidgetNode* old = find(*c->parent)) {
            widgets::remove_child_ref(old->kind, child);
            if (old->menu == child) old->menu.reset();
        }
    c->parent = parent;
}

bool UiContext::is_ancestor_or_self(WidgetId maybe_ancestor, WidgetId id) const {
    OptId cur = id;
    for (uint32_t steps = 0; cur && steps <= PARENT_WALK_LIMIT; steps++) {
        // Compared before the lookup, so an id counts as its own ancestor even when no node has
        // it.
        if (*cur == maybe_ancestor) return true;
        const WidgetNode* n = find(*cur);
        if (!n) return false;
        cur = n->parent;
    }
    return false;
}

OptId UiContext::window_of(WidgetId id) const {
    OptId cur = id;
    for (uint32_t steps = 0; cur && steps <= PARENT_WALK_LIMIT; steps++) {
        const WidgetNode* n = find(*cur);
        if (!n) return std::nullopt;
        if (n->kind_of() == WidgetKind::Window) return *cur;
        cur = n->parent;
    }
    return std::nullopt;
}

// Gives the requested size, not current_width and current_height; anything but a Window gets a new
// window's default 400 by 300.
std::pair<int32_t, int32_t> UiContext::window_size(WidgetId id) const {
    const WidgetNode* n = find(id);
    if (n && n->kind_of() == WidgetKind::Window) {
        const auto& w = std::get<kinds::Window>(n->kind);
        return {w.width, w.height};
    }
    return {400, 300};
}

void UiContext::compute_layout(WidgetId id, int32_t x, int32_t y, int32_t width, int32_t height) {
    // Revisions are kept per window, so the walk looks for the enclosing one; a detached subtree
    // falls back to its own id. The cache is still keyed by the widget laid out, not by the
    // window.
    WidgetId root = id;
    OptId cur = id;
    for (uint32_t steps = 0; cur && steps <= PARENT_WALK_LIMIT; steps++) {
        const WidgetNode* n = find(*cur);
        if (!n) break;
        if (n->kind_of() == WidgetKind::Window) {
            root = *cur;
            break;
        }
        cur = n->parent;
    }
    // Read before the layout runs and stored afterwards, so a change made during the run makes the
    // next call lay out again.
    refresh::Revision revision = refresh::window_layout_revision(root);
    auto it = layout_cache.find(id);
    if (it != layout_cache.end() && it->second.revision == revision && it->second.x == x && it->second.y == y &&
        it->second.width == width && it->second.height == height)
        return;
    layout::layout_root(*this, id, x, y, width, height);
    layout_cache[id] = LayoutRequest{revision, x, y, width, height};
    layout_runs++;
}

// Creates an empty list for a window that has none yet.
std::vector<Overlay>& UiContext::overlays_mut(WidgetId window) { return overlays[window]; }

OptId find_by_name(const UiContext& ctx, WidgetId start, std::string_view name) {
    // An explicit stack: pre-order, children in order, then the menu.
    std::vector<WidgetId> stack{start};
    std::unordered_set<WidgetId> seen;
    while (!stack.empty()) {
        WidgetId id = stack.back();
        stack.pop_back();
        const WidgetNode* n = ctx.find(id);
        if (!n || !seen.insert(id).second) continue;
        if (n->name && *n->name == name) return id;
        std::vector<WidgetId> next = n->children();
        // A Window's menu already came with children().
        if (n->menu && n->kind_of() != WidgetKind::Window) next.push_back(*n->menu);
        // Pushed in reverse so the first child is popped first: children 5 and 6 with menu 9 go on
        // as 9, 6, 5, and 5's whole subtree is searched before 6.
        for (auto it = next.rbegin(); it != next.rend(); ++it) stack.push_back(*it);
    }
    return std::nullopt;
}

// The widget's own flags are tested, not its ancestors'. The result points into the node, so it
// must not outlive the node or its kind record.
text::TextEdit* editable_text_of(UiContext& ctx, WidgetId id) {
    WidgetNode* n = ctx.find(id);
    if (!n || !n->enabled || !n->visible) return nullptr;
    text::TextEdit* e = nullptr;
    if (auto* f = std::get_if<kinds::TextField>(&n->kind)) e = &f->editor;
    if (auto* a = std::get_if<kinds::TextArea>(&n->kind)) e = &a->editor;
    return e && !e->read_only ? e : nullptr;
}

void tooltip_position(TooltipState& tip, const UiContext& ctx, int32_t x, int32_t y) {
    int64_t max_x = 328, max_y = 264;
    if (tip.window)
        if (const WidgetNode* w = ctx.find(*tip.window); w && w->kind_of() == WidgetKind::Window) {
            const auto& k = std::get<kinds::Window>(w->kind);
            // Floored at 0 because std::clamp needs its upper bound not to be below the lower one;
            // a window 50 wide would otherwise give -22.
            max_x = std::max<int64_t>(int64_t{k.width} - 72, 0);
            max_y = std::max<int64_t>(int64_t{k.height} - 36, 0);
        }
    // Near the top edge the tooltip goes below the pointer, elsewhere above: y = 40 gives 64, y =
    // 100 gives 54. The sums are 64-bit so extreme coordinates can't overflow before the clamp.
    int64_t dy = y < 50 ? 24 : -46;
    tip.x = static_cast<int32_t>(std::clamp<int64_t>(int64_t{x} - 36, 0, max_x));
    tip.y = static_cast<int32_t>(std::clamp<int64_t>(int64_t{y} + dy, 0, max_y));
    tip.visible = true;
}

bool UiContext::needs_ticks() const { return refresh::next_delay(*this).has_value(); }

bool at_rest(const UiContext& ctx, WidgetId id) {
    if (!ctx.find(id)) return false;
    // Climbs from the named widget towards id, which avoids collecting the subtree; an unset
    // reference counts as outside.
    auto within = [&](OptId w) { return w && ctx.is_ancestor_or_self(id, *w); };
    if (within(ctx.focus) || within(ctx.hovered) || within(ctx.pressed_widget) || within(ctx.captured_widget))
        return false;
    // drag.widget is a plain id that means something only while a drag is on, hence the kind test
    // first.
    if (ctx.drag.kind != PointerDrag::None && within(ctx.drag.widget)) return false;
    if (ctx.last_click && within(ctx.last_click->widget)) return false;
    if (ctx.menu_closed_by_press && within(ctx.menu_closed_by_press->first)) return false;
    for (const auto& [window, list] : ctx.overlays)
        for (const Overlay& o : list) {
            if (within(o.widget)) return false;
            const WidgetNode* n = o.widget ? ctx.find(*o.widget) : nullptr;
            const auto* pop = n ? std::get_if<kinds::Popover>(&n->kind) : nullptr;
            // A popover may sit outside the subtree yet be anchored to a widget inside it, so the
            // owner test alone is not enough.
            if (pop && within(pop->anchor)) return false;
        }
    if (ctx.selection) {
        if (within(ctx.selection->owner)) return false;
        // The selection's owner can lie outside the subtree while its text runs belong to widgets
        // within.
        for (const auto& [widget, runs] : ctx.selection->run_index)
            if (within(widget)) return false;
    }
    return true;
}

}  // namespace tavun::ui
