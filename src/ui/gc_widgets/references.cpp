/*
 * Flattens the outgoing references of one node or of the whole context into a vector the caller
 * owns. Both entry points wrap that vector in `Out`, whose helpers skip empty optionals and walk
 * nested menus and trees, so the callers name the fields and the helpers handle absence and
 * nesting. Entries are appended: nothing is cleared, sorted or deduplicated.
 */
#include "ui/gc_widgets/references.h"

namespace tavun::ui::gc_widgets {

namespace {

// Holds the caller's vector by reference, so it must not outlive the call that made it.
struct Out {
    std::vector<Pval>& v;
    void id(const OptId& i) {
        if (i) v.push_back(handle_value(*i));
    }
    void value(const std::optional<Pval>& p) {
        if (p) v.push_back(*p);
    }
    // Depth first, an item before its submenu: an item with a callback and two submenu items with
    // callbacks adds three values, the outer one first.
    void items(const std::vector<MenuItem>& items) {
        for (const MenuItem& m : items) {
            value(m.callback);
            // `this->` is required, because the parameter `items` hides the method of the same
            // name.
            this->items(m.submenu);
        }
    }
    void tree(const std::vector<TreeNode>& nodes) {
        for (const TreeNode& n : nodes) {
            // A tree node's value is not optional, so each node adds exactly one entry, ahead of
            // its children.
            v.push_back(n.value);
            tree(n.children);
        }
    }
};

}  // namespace

void node_references(const WidgetNode& node, std::vector<Pval>& out) {
    Out o{out};
    o.id(node.parent);
    for (WidgetId c : node.children()) out.push_back(handle_value(c));
    if (node.kind_of() != WidgetKind::Window) o.id(node.menu);  // a window lists its menu bar as a child
    for (const auto& s : node.slots) o.value(s);
    o.value(node.drag_payload);
    o.items(node.context_menu);
    // A kind that matches no branch adds nothing and still compiles, so a kind that gains a stored
    // value or callback needs a branch here for it to be reported.
    std::visit(
        [&](const auto& k) {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, kinds::Window>) {
                o.value(k.on_close);
            } else if constexpr (std::is_same_v<K, kinds::RichText>) {
                for (const RichSpan& s : k.spans) o.value(s.on_click);
            } else if constexpr (std::is_same_v<K, kinds::Button> || std::is_same_v<K, kinds::Link> ||
                                 std::is_same_v<K, kinds::IconButton>) {
                // Pushed directly because this callback is a plain value; the optional ones go
                // through `value`, which drops empty ones.
                out.push_back(k.on_click);
            } else if constexpr (std::is_same_v<K, kinds::TextField>) {
                o.value(k.on_change);
                o.value(k.on_submit);
            } else if constexpr (std::is_same_v<K, kinds::TextArea>) {
                o.value(k.on_change);
                o.value(k.on_enter);
            } else if constexpr (std::is_same_v<K, kinds::Radio>) {
                out.push_back(k.value);
                o.value(k.on_change);
            } else if constexpr (std::is_same_v<K, kinds::Checkbox> || std::is_same_v<K, kinds::Switch> ||
                                 std::is_same_v<K, kinds::Slider> || std::is_same_v<K, kinds::Picker>) {
                o.value(k.on_change);
            } else if constexpr (std::is_same_v<K, kinds::Table>) {
                o.value(k.on_row_click);
            } else if constexpr (std::is_same_v<K, kinds::ListView>) {
                out.push_back(k.item_builder);
                o.value(k.on_select);
            } else if constexpr (std::is_same_v<K, kinds::TreeView>) {
                o.tree(k.roots);
                o.value(k.on_select);
            } else if constexpr (std::is_same_v<K, kinds::MenuBar>) {
                for (const Menu& m : k.menus) o.items(m.items);
            } else if constexpr (std::is_same_v<K, kinds::Dialog>) {
                o.value(k.on_result);
            } else if constexpr (std::is_same_v<K, kinds::Popover>) {
                o.id(k.anchor);
                o.value(k.on_close);
            } else if constexpr (std::is_same_v<K, kinds::MarkdownView>) {
                o.value(k.on_checklist_toggle);
            }
        },
        node.kind);
}

void context_references(const UiContext& ctx, std::vector<Pval>& out) {
    Out o{out};
    for (WidgetId w : ctx.windows) out.push_back(handle_value(w));
    for (const auto& [window, list] : ctx.overlays)
        for (const Overlay& ov : list) {
            o.id(ov.widget);
            o.items(ov.items);
        }
    // Only the mapped widget is reported, not its key.
    for (const auto& [key, id] : ctx.keyed_widgets) out.push_back(handle_value(id));
    for (const auto& [key, v] : ctx.state) out.push_back(v);
    // A widget drag keeps its payload while its source may be destroyed.
    if (ctx.drag.kind == PointerDrag::WidgetDrag) out.push_back(ctx.drag.payload);
}

}  // namespace tavun::ui::gc_widgets
