/*
 * Turns widgets into nested arrays for assistive tools. tree() brings the window's layout up to
 * date and then calls node() for the requested widget. node() and append_children() call each
 * other down the tree, one building a widget's array and the other gathering the list of its
 * children. The helpers above them choose the role, label and value when the widget sets none
 * itself, reading the kind's record and data, the click callback and, for videos, the player.
 * Rectangles are copied as they stand, so layout has to run before node().
 */
#include "ui/a11y/a11y.h"

#include <algorithm>

#include "ui/mod/frame.h"
#include "ui/mod/kind_record.h"
#include "ui/render/text_inputs.h"
#include "ui/video/player.h"
#include "ui/webview/webview.h"
#include "ui/widgets/ops.h"
#include "value/pval.h"
#include "value/utf8.h"

namespace tavun::ui::a11y {

namespace {

using K = WidgetKind;

// The click handler matters only for a kind whose record has an empty role: "button" with a
// handler, "group" without.
std::string_view derived_role(K k, bool clickable) {
    std::string_view role = kind_record(k).role;
    if (!role.empty()) return role;
    return clickable ? "button" : "group";
}

bool focusable_kind(K k) { return kind_record(k).focusable; }

// The last component of a path, invalid UTF-8 replaced; empty when the
// path ends in a separator or is empty.
std::string file_name(std::string_view path) {
    // "a/clip.mp4" gives "clip.mp4"; a path without a slash is taken whole.
    size_t slash = path.find_last_of('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return value::utf8::lossy(last);
}

// The first matching kind decides, even when its text is empty: a Button with no text gets an
// empty label, not its tooltip. The tooltip serves only kinds not tested here.
std::string derived_label(const WidgetNode& n) {
    const KindData& k = n.kind;
    if (auto* w = std::get_if<kinds::Window>(&k)) return w->title;
    if (auto* d = std::get_if<kinds::Dialog>(&k)) return d->title;
    if (auto* t = std::get_if<kinds::Text>(&k)) return t->text;
    if (auto* r = std::get_if<kinds::RichText>(&k)) {
        std::string s;
        for (const RichSpan& sp : r->spans) s += sp.text;
        return s;
    }
    if (auto* b = std::get_if<kinds::Button>(&k)) return b->text;
    if (auto* l = std::get_if<kinds::Link>(&k)) return l->text;
    if (auto* c = std::get_if<kinds::Checkbox>(&k)) return c->text;
    if (auto* r = std::get_if<kinds::Radio>(&k)) return r->text;
    if (auto* s = std::get_if<kinds::Switch>(&k)) return s->text;
    if (auto* i = std::get_if<kinds::Icon>(&k)) return i->icon;
    if (auto* ib = std::get_if<kinds::IconButton>(&k)) return ib->label.empty() ? ib->icon : ib->label;
    if (auto* f = std::get_if<kinds::TextField>(&k)) return f->editor.placeholder;
    if (auto* a = std::get_if<kinds::TextArea>(&k)) return a->editor.placeholder;
    if (auto* im = std::get_if<kinds::Image>(&k)) return file_name(im->source);
    // A web view is labelled by its page's title, else its address; a
    // Video widget by its source's file name, its player's state and times
    // ("clip.mp4, playing 1:05 / 12:00"), empty without a player.
    if (std::holds_alternative<kinds::WebView>(k)) return webview::state_label(n.id);
    if (std::holds_alternative<kinds::Video>(k)) {
        std::string label;
        video::with_player(n.id, [&](video::Player& p) { label = file_name(p.src) + ", " + p.state_text(); });
        return label;
    }
    return n.tooltip.value_or(std::string());
}

// A stored callback that is null counts as no handler, the same as none at all.
bool has_click_handler(UiContext& ctx, WidgetId id) {
    std::optional<Pval> cb = widgets::click_callback_in(ctx, id);
    return cb && type_code(*cb) != TAVUN_T_NULL;
}

// Callers must go on with the returned array, since the old handle may no longer be the current
// one.
Pval set(Pval array, const char* key, Pval v) { return tavun_array_set(array, value::from_str(key), v); }


// What an assistive tool reads as the widget's value: the script's value,
// except that a password field shows one bullet per character.
Pval value_for(UiContext& ctx, const WidgetNode& n) {
    if (auto* f = std::get_if<kinds::TextField>(&n.kind); f && f->password)
        return value::from_string(render::shown_text(f->editor, true));
    return widgets::get_value_in(ctx, n.id);
}

bool flattened_role(const std::optional<std::string>& role) {
    return role && (*role == "presentation" || *role == "none");
}

}  // namespace

// An explicit role is copied unchanged, so a widget asked for directly with the role "none" still
// gets a node; flattening happens only in append_children().
std::optional<Pval> node(UiContext& ctx, WidgetId id) {
    const WidgetNode* found = ctx.find(id);
    if (!found || !found->visible) return std::nullopt;
    const WidgetNode& n = *found;
    const K kind = n.kind_of();
    const bool clickable = has_click_handler(ctx, id);

    Pval a = tavun_new_array();
    a = set(a, "role", value::from_str(n.role ? *n.role : std::string(derived_role(kind, clickable))));
    a = set(a, "label", value::from_str(n.aria_label ? *n.aria_label : derived_label(n)));
    Pval v = value_for(ctx, n);
    // The key is left out for a null value, so readers must allow for its absence.
    if (type_code(v) != TAVUN_T_NULL) a = set(a, "value", v);
    a = set(a, "focused", value::boolean(ctx.focus == id));
    a = set(a, "enabled", value::boolean(n.enabled));
    // A handler makes any enabled widget focusable, even a plain "group" kind; a disabled one
    // never is.
    a = set(a, "focusable", value::boolean(n.enabled && (clickable || focusable_kind(kind))));
    if (auto* c = std::get_if<kinds::Checkbox>(&n.kind)) a = set(a, "checked", value::boolean(c->checked));
    if (auto* r = std::get_if<kinds::Radio>(&n.kind)) a = set(a, "checked", value::boolean(r->checked));
    if (auto* s = std::get_if<kinds::Switch>(&n.kind)) a = set(a, "checked", value::boolean(s->checked));
    a = set(a, "x", value::integer(n.rect.x));
    a = set(a, "y", value::integer(n.rect.y));
    a = set(a, "width", value::integer(n.rect.width));
    a = set(a, "height", value::integer(n.rect.height));
    if (n.name) a = set(a, "id", value::from_str(*n.name));

    std::vector<WidgetId> kids = n.children();
    if (kind == K::Window && n.menu) {
        // Erasing first keeps the menu from being listed twice: children 5, 7, 9 with menu 7
        // become 7, 5, 9.
        std::erase(kids, *n.menu);
        kids.insert(kids.begin(), *n.menu);
    }
    Pval list = append_children(ctx, kids, tavun_new_array());
    return set(a, "children", list);
}

Pval append_children(UiContext& ctx, const std::vector<WidgetId>& ids, Pval target) {
    for (WidgetId id : ids) {
        const WidgetNode* n = ctx.find(id);
        // Visibility is tested here too, because a hidden flattened widget would otherwise put its
        // children in the list. It falls through to node(), which yields nothing.
        if (n && n->visible && flattened_role(n->role)) {
            // The children take their parent's place in order: for A, B, C where B is flattened
            // and holds D and E, the list is A, D, E, C. Nested flattened widgets dissolve the
            // same way.
            target = append_children(ctx, n->children(), target);
            continue;
        }
        if (std::optional<Pval> child = node(ctx, id)) target = tavun_array_push(target, *child);
    }
    return target;
}

Pval tree(WidgetId id) {
    return with_context([&](UiContext& ctx) -> Pval {
        if (!ctx.find(id)) return value::null();
        OptId window = ctx.window_of(id);
        // A widget that belongs to no window skips layout and reports the rectangle it already
        // has.
        if (window) {
            auto [w, h] = ctx.window_size(*window);
            ctx.compute_layout(*window, 0, 0, w, h);
        }
        return node(ctx, id).value_or(value::null());
    });
}

}  // namespace tavun::ui::a11y
