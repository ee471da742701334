/*
 * Reads and changes the widget records of a UiContext: child links, text, checked state, values,
 * selection, callbacks and style keys. The `_in` functions work on a context the caller has
 * already borrowed, and most have a twin that takes just an id and borrows through with_context.
 * Behaviour is chosen by the variant in `node.kind`, so a widget of an unsuitable kind is left
 * alone or answers with an empty result. Script values are converted or made persistent before the
 * borrow, because a cast hook may run script code; the borrowed part then stores the prepared
 * forms. A child link has two sides, the parent's slot or list and the child's `parent` field, and
 * the tree functions here keep them in step.
 */
#include "ui/widgets/ops.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "persist/persist.h"
#include "support/ascii.h"
#include "ui/cocoa/cocoa.h"
#include "ui/mod/frame.h"
#include "ui/mod/style.h"
#include "ui/refresh/refresh.h"
#include "ui/gc/retained.h"
#include "ui/markdown/markdown.h"
#include "ui/media_player/media_player.h"
#include "ui/video/player.h"
#include "ui/widgets.h"
#include "ui/webview/webview.h"
#include "ui/widgets/content.h"
#include "value/convert.h"
#include "value/pval.h"

namespace tavun::ui::widgets {

namespace {

// Kinds that hold their children in a `children` vector. The test is made at compile time so that
// generic visitors may name that member. ListView is left out because its widgets sit in
// `item_widgets`, keyed by row.
template <class K>
constexpr bool is_list_kind = std::is_same_v<K, kinds::Column> || std::is_same_v<K, kinds::Row> ||
                              std::is_same_v<K, kinds::Stack> || std::is_same_v<K, kinds::Grid> ||
                              std::is_same_v<K, kinds::Wrap>;
// Kinds whose one child sits in a member named `content`. Container also holds a single child, but
// its member is `child`, so visitors need a separate branch for it.
template <class K>
constexpr bool is_content_kind = std::is_same_v<K, kinds::Window> || std::is_same_v<K, kinds::ScrollView> ||
                                 std::is_same_v<K, kinds::Dialog> || std::is_same_v<K, kinds::Popover>;

// The single-content slot of a kind that has one, else null.
OptId* single_slot(KindData& k) {
    // The result points into the variant itself, so it is good only while the node exists and its
    // kind is not replaced.
    if (auto* w = std::get_if<kinds::Window>(&k)) return &w->content;
    if (auto* c = std::get_if<kinds::Container>(&k)) return &c->child;
    if (auto* s = std::get_if<kinds::ScrollView>(&k)) return &s->content;
    if (auto* d = std::get_if<kinds::Dialog>(&k)) return &d->content;
    if (auto* p = std::get_if<kinds::Popover>(&k)) return &p->content;
    return nullptr;
}

// The ordered child vector of a list kind, else null. SplitView and ListView give null here and
// from single_slot too, which is why add_child_in refuses them as parents; their halves and rows
// are filled by other means.
std::vector<WidgetId>* child_list(KindData& k) {
    return std::visit(
        [](auto& d) -> std::vector<WidgetId>* {
            if constexpr (is_list_kind<std::decay_t<decltype(d)>>)
                return &d.children;
            else
                return nullptr;
        },
        k);
}

// Gives the form of a script value that a widget record may keep after the current call. Setters
// call it before they borrow the context.
Pval persisted(Pval v) { return persist::persist_value(v); }

// MarkdownView task items by task index, checked or not, as the markdown
// parser numbers them ('+' and ordered items count, fenced code does not).
std::map<uint64_t, bool> checklist_of(std::string_view source) {
    // A `checkbox` of 2 keeps the item out of the map, 1 is stored as true and other values as
    // false. The key is the parser's own task index, not the position among the blocks.
    std::map<uint64_t, bool> out;
    for (const markdown::Block& b : markdown::parse(source))
        if (const auto* li = std::get_if<markdown::block::ListItem>(&b))
            if (li->checkbox != 2) out[li->task_index] = li->checkbox == 1;
    return out;
}

}  // namespace

// ---- children ----

void remove_child_ref(KindData& parent, WidgetId child) {
    // Clears the parent's side of the link and nothing else: the child's `parent` field is left
    // for the caller. A child that is not there is no error. Kinds with a single slot or a list
    // return early, since they have no other place checked here.
    if (OptId* slot = single_slot(parent)) {
        if (*slot == child) slot->reset();
        return;
    }
    if (auto* list = child_list(parent)) {
        // Counts the whole list, because std::erase compares the child with each entry even after
        // a match.
        support::work::add(support::work::TREE_CHILD_ENTRIES, list->size());
        std::erase(*list, child);
        return;
    }
    // The halves are tested independently, so a widget named by both is removed from both.
    if (auto* s = std::get_if<kinds::SplitView>(&parent)) {
        if (s->first == child) s->first.reset();
        if (s->second == child) s->second.reset();
    }
    // The cache is keyed by row, so finding a widget means walking the cached rows; the row
    // becomes empty and can be built again by a later pass.
    if (auto* l = std::get_if<kinds::ListView>(&parent))
        std::erase_if(l->item_widgets, [&](const auto& e) { return e.second == child; });
}

bool add_child_in(UiContext& ctx, WidgetId parent, WidgetId child) {
    // Returns true when the child ends up in the parent's slot or list. A widget added to itself,
    // an unknown child and an ancestor of the parent are refused before any link changes; the
    // later refusals do change the child's links.
    if (parent == child) return false;
    WidgetNode* c = ctx.find(child);
    if (!c) return false;
    WidgetNode* p = ctx.find(parent);
    // A child that is the parent's ancestor would close a cycle.
    if (p && ctx.is_ancestor_or_self(child, parent)) return false;
    // The child leaves its old parent before the parent's kind is looked
    // at: a parent that holds no children refuses it then, and the child
    // keeps the parent link the adoption gave it. A parent that is gone
    // leaves it without one (no link names a widget that does not exist).
    if (!p) {
        // The adoption is done for its effect on the old parent. The link it sets would name a
        // missing widget, so the child is looked up again and the link reset.
        ctx.adopt(parent, child);
        if (WidgetNode* left = ctx.find(child)) left->parent.reset();
        return false;
    }
    if (!(single_slot(p->kind) || child_list(p->kind))) {
        ctx.adopt(parent, child);
        return false;
    }
    // A widget a parent lists has that parent as its `parent` (the tree's
    // invariant), so the child's own parent field is the index: only a
    // child already under this parent can be in its list, and only then is
    // the list searched. Adding many children stays linear.
    const bool maybe_listed = c->parent == parent;
    // Whether the child was already under this parent has to be read before this call, which sets
    // that very field. The parent is then looked up again rather than reusing the pointer from
    // before the adoption.
    ctx.adopt(parent, child);
    p = ctx.find(parent);
    if (OptId* slot = single_slot(p->kind)) {
        // A single slot replaces its occupant. The former child loses its parent link, if it still
        // points here, but stays in the context; it is not destroyed. Adding the child that is
        // already in the slot changes nothing.
        if (*slot && *slot != child)
            if (WidgetNode* old = ctx.find(**slot); old && old->parent == parent) old->parent.reset();
        *slot = child;
        return true;
    }
    std::vector<WidgetId>& list = *child_list(p->kind);
    if (maybe_listed) {
        auto at = std::find(list.begin(), list.end(), child);
        // Counts the entries looked at: a child found at index 2 counts 3, and one missing from a
        // list of 5 counts 5.
        support::work::add(support::work::TREE_CHILD_ENTRIES, static_cast<uint64_t>(at - list.begin()) + (at != list.end()));
        // A child still listed keeps its place, so adding it again neither moves it to the end nor
        // lists it twice.
        if (at != list.end()) return true;
    }
    list.push_back(child);
    return true;
}

bool add_child(WidgetId parent, WidgetId child) {
    return with_context([&](UiContext& ctx) { return add_child_in(ctx, parent, child); });
}

void destroy(UiContext& ctx, WidgetId id) {
    // Post-order over the subtree: children first, in child order.
    struct Item {
        // One stack entry per visit. The id is kept rather than a node pointer, because nodes are
        // erased while the stack is still in use.
        WidgetId id;
        // False on the first visit, which queues the children; true on the second, when they have
        // been handled and the widget itself can go.
        bool expanded;
    };
    std::vector<Item> stack{{id, false}};
    // Ids already queued. A widget reachable by two links is queued once, and a loop in the links
    // cannot keep the walk going.
    std::unordered_set<WidgetId> seen{id};
    while (!stack.empty()) {
        Item it = stack.back();
        stack.pop_back();
        WidgetNode* n = ctx.find(it.id);
        // The widget may be unknown from the start or gone by the time its entry is popped; both
        // are skipped.
        if (!n) continue;
        if (!it.expanded) {
            // The widget goes back below its children, and the children are pushed last to first
            // so that the first is popped first. For A with children B and C the stack becomes A,
            // C, B from the bottom up, and the order of destruction is B, C, A.
            stack.push_back({it.id, true});
            std::vector<WidgetId> kids = n->children();
            for (auto k = kids.rbegin(); k != kids.rend(); ++k)
                if (seen.insert(*k).second) stack.push_back({*k, false});
            continue;
        }
        WidgetId gone = it.id;
        if (n->kind_of() == WidgetKind::Video) video::remove(gone);
        media_player::remove(gone);
        // A web view's page stops with its widget: the view leaves the
        // table (its host is closed on the next pump) with its callbacks.
        webview::remove(gone);
        // This copy keeps the record alive after the node is erased below. Other holders of the
        // shared record then find it without references instead of finding it gone.
        std::shared_ptr<gc::retained::WidgetGc> record = n->gc;
        remove_widget_proxy(gone);
        if (record) {
            std::lock_guard<std::mutex> g(record->lock);
            // The swap hands the storage to a temporary that dies at the end of the statement, so
            // the capacity is released as well as the values; clear() would keep the buffer. The
            // lock is held because the record can be shared.
            std::vector<Pval>().swap(record->references);
            record->extra_bytes = 0;
        }
        // `n` dangles from here on, so the remaining steps use the id copied into `gone`. The
        // per-widget tables are emptied along with the node so that no entry outlives the widget
        // it describes.
        ctx.widgets.erase(gone);
        ctx.layout_cache.erase(gone);
        ctx.rendered_revision.erase(gone);
        ctx.rendered_layout_revision.erase(gone);
        ctx.framebuffers.erase(gone);
        ctx.changed_areas.erase(gone);
        ctx.overlays.erase(gone);
        // Overlays other windows keep for it (an open dialog's backdrop, a
        // popover, a menu it owns) go with it.
        for (auto& [window, entries] : ctx.overlays)
            std::erase_if(entries, [&](const Overlay& o) { return o.widget == gone; });
        ctx.toasts.erase(gone);
        refresh::forget_window(gone);
        if (ctx.focus == gone) {
            ctx.focus.reset();
            // A focus change is marked by a new generation number. When the counter wraps it goes
            // to 1, so 0 is not produced here as a generation.
            if (++ctx.focus_generation == 0) ctx.focus_generation = 1;
        }
        if (ctx.hovered == gone) ctx.hovered.reset();
    }
}

// Empties every kind's child slots, the single-content kinds and split views
// included: a child left listed without its parent link would be kept by the
// next add elsewhere and end up under two parents.
void clear_children_in(UiContext& ctx, WidgetId id) {
    WidgetNode* n = ctx.find(id);
    if (!n) return;
    // The children are collected before the slots are emptied, since afterwards the node could no
    // longer name them.
    std::vector<WidgetId> former = n->children();
    std::visit(
        [&](auto& k) {
            using K = std::decay_t<decltype(k)>;
            if constexpr (is_list_kind<K>) {
                k.children.clear();
            } else if constexpr (std::is_same_v<K, kinds::Container>) {
                k.child.reset();
            } else if constexpr (is_content_kind<K>) {
                k.content.reset();
            } else if constexpr (std::is_same_v<K, kinds::SplitView>) {
                k.first.reset();
                k.second.reset();
            } else if constexpr (std::is_same_v<K, kinds::ListView>) {
                k.item_widgets.clear();
            }
        },
        n->kind);
    // A window's menu is held outside its kind data, so the visitor above does not reach it.
    if (n->kind_of() == WidgetKind::Window) n->menu.reset();
    // A child's link is reset only while it still names this widget. The former children stay in
    // the context without a parent; clearing does not destroy them.
    for (WidgetId c : former)
        if (WidgetNode* cn = ctx.find(c); cn && cn->parent == id) cn->parent.reset();
}

void clear_children(WidgetId id) {
    with_context([&](UiContext& ctx) { clear_children_in(ctx, id); });
}

// ---- text ----

std::optional<std::string> get_text_in(UiContext& ctx, WidgetId id) {
    // Nullopt means an unknown widget or a kind without text, while an empty string is a real text
    // that happens to be empty. Callers that treat the two alike lose that difference.
    WidgetNode* n = ctx.find(id);
    if (!n) return std::nullopt;
    return std::visit(
        [](const auto& k) -> std::optional<std::string> {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, kinds::Window>) {
                return k.title;
            } else if constexpr (std::is_same_v<K, kinds::Text> || std::is_same_v<K, kinds::Button> ||
                                 std::is_same_v<K, kinds::Link> || std::is_same_v<K, kinds::Checkbox> ||
                                 std::is_same_v<K, kinds::Radio> || std::is_same_v<K, kinds::Switch>) {
                return k.text;
            } else if constexpr (std::is_same_v<K, kinds::IconButton>) {
                return k.label;
            } else if constexpr (std::is_same_v<K, kinds::TextField> || std::is_same_v<K, kinds::TextArea>) {
                return k.editor.text;
            } else if constexpr (std::is_same_v<K, kinds::MarkdownView>) {
                return k.source;
            } else if constexpr (std::is_same_v<K, kinds::Dialog>) {
                return k.message;
            } else if constexpr (std::is_same_v<K, kinds::RichText>) {
                // Joins the span texts without their styling. Text set as "**a** b" therefore
                // reads back as "a b", and setting that again would lose the bold.
                std::string all;
                for (const RichSpan& s : k.spans) all += s.text;
                return all;
            } else if constexpr (std::is_same_v<K, kinds::Picker>) {
                // The selection can be -1 for none, and it is checked against the current options
                // before it is used as an index. With nothing valid selected the text is empty
                // rather than absent.
                if (k.selected >= 0 && static_cast<size_t>(k.selected) < k.options.size())
                    return k.options[static_cast<size_t>(k.selected)];
                return std::string();
            } else {
                return std::nullopt;
            }
        },
        n->kind);
}

std::optional<std::string> get_text(WidgetId id) {
    return with_context([&](UiContext& ctx) { return get_text_in(ctx, id); });
}

void set_text_in(UiContext& ctx, WidgetId id, std::string_view text) {
    // Kinds without a text of their own ignore the call, as does an unknown id. No change callback
    // is run from here.
    WidgetNode* n = ctx.find(id);
    if (!n) return;
    std::visit(
        [&](auto& k) {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, kinds::Window>) {
                k.title = std::string(text);
                cocoa::set_title(id, k.title);  // the native window, when one is open
            } else if constexpr (std::is_same_v<K, kinds::Text> || std::is_same_v<K, kinds::Button> ||
                                 std::is_same_v<K, kinds::Link> || std::is_same_v<K, kinds::Checkbox> ||
                                 std::is_same_v<K, kinds::Radio> || std::is_same_v<K, kinds::Switch>) {
                k.text = std::string(text);
            } else if constexpr (std::is_same_v<K, kinds::IconButton>) {
                k.label = std::string(text);
            } else if constexpr (std::is_same_v<K, kinds::Dialog>) {
                k.message = std::string(text);
            } else if constexpr (std::is_same_v<K, kinds::RichText>) {
                // The text is read as markup, so the old spans are replaced as a whole rather than
                // edited.
                k.spans = parse_markup(text);
            } else if constexpr (std::is_same_v<K, kinds::TextField> || std::is_same_v<K, kinds::TextArea>) {
                k.editor.set_text(text);
                // The old scroll offset belonged to the old text, so the new text is shown from
                // its start. set_value_in does not do this step.
                k.editor.scroll = 0;
            } else if constexpr (std::is_same_v<K, kinds::Picker>) {
                // The text selects the first option that equals it without regard to ASCII case.
                // With options "Red" and "red", both spellings select index 0. When none matches,
                // the selection stays as it was.
                for (size_t i = 0; i < k.options.size(); i++)
                    if (support::ascii_iequals(k.options[i], text)) {
                        k.selected = static_cast<int32_t>(i);
                        break;
                    }
            } else if constexpr (std::is_same_v<K, kinds::MarkdownView>) {
                k.source = std::string(text);
                // The map is rebuilt from the new source, so ticks made on the earlier text are
                // dropped; the indexes might now belong to different items.
                k.checklist_state = checklist_of(text);
            }
        },
        n->kind);
}

void set_text(WidgetId id, std::string_view text) {
    with_context([&](UiContext& ctx) { set_text_in(ctx, id, text); });
}

bool get_checked(WidgetId id) {
    return with_context([&](UiContext& ctx) {
        // False stands for an unchecked box, an unknown widget and a kind that has no checked
        // state alike.
        WidgetNode* n = ctx.find(id);
        if (!n) return false;
        if (auto* c = std::get_if<kinds::Checkbox>(&n->kind)) return c->checked;
        if (auto* r = std::get_if<kinds::Radio>(&n->kind)) return r->checked;
        if (auto* s = std::get_if<kinds::Switch>(&n->kind)) return s->checked;
        return false;
    });
}

void set_checked_in(UiContext& ctx, WidgetId id, bool checked) {
    // Checkboxes and switches stand alone, while checking a radio also unchecks the others of its
    // group. Unchecking a radio leaves the rest untouched, so a group may have none checked.
    WidgetNode* n = ctx.find(id);
    if (!n) return;
    if (auto* b = std::get_if<kinds::Checkbox>(&n->kind)) b->checked = checked;
    if (auto* s = std::get_if<kinds::Switch>(&n->kind)) s->checked = checked;
    auto* r = std::get_if<kinds::Radio>(&n->kind);
    if (!r) return;
    r->checked = checked;
    if (!checked) return;
    const std::string group = r->group;
    // A group reaches as far as its window: equal group names in two windows do not affect each
    // other. A radio that is not in a window has no such limit, and checking it unchecks its
    // namesakes throughout the context.
    const OptId window = ctx.window_of(id);
    for (auto& [other_id, other] : ctx.widgets) {
        if (other_id == id) continue;
        auto* o = std::get_if<kinds::Radio>(&other.kind);
        if (!o || o->group != group) continue;
        if (!window || ctx.window_of(other_id) == window) o->checked = false;
    }
}

void set_checked(WidgetId id, bool checked) {
    with_context([&](UiContext& ctx) { set_checked_in(ctx, id, checked); });
}

// ---- values and selection ----

namespace {

// The editor shared by the two text input kinds, or null. It points into the variant, so it must
// not be kept after the borrow ends.
text::TextEdit* editor_of(KindData& k) {
    if (auto* f = std::get_if<kinds::TextField>(&k)) return &f->editor;
    if (auto* a = std::get_if<kinds::TextArea>(&k)) return &a->editor;
    return nullptr;
}

// The low 32 bits of the index, clamped into -1 .. options - 1.
int32_t clamp_option(int64_t index, size_t options) {
    // With 3 options, 7 becomes 2 and -5 becomes -1, meaning no selection. Because the high bits
    // are dropped first, 4294967296 becomes 0 and not the last option. With no options both bounds
    // are -1, so the result is -1.
    int32_t i = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(index)));
    return static_cast<int32_t>(std::clamp<int64_t>(i, -1, static_cast<int64_t>(options) - 1));
}

// A plain decimal integer that fits 32 bits: an optional sign, then digits
// and nothing else; none for any other text, a larger number included.
std::optional<int32_t> plain_int32(std::string_view t) {
    size_t i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    // Catches both an empty text and a lone sign, which would otherwise read as 0.
    if (i == t.size()) return std::nullopt;
    int64_t out = 0;
    for (; i < t.size(); i++) {
        if (t[i] < '0' || t[i] > '9') return std::nullopt;
        out = out * 10 + (t[i] - '0');
        // Stopping here keeps `out` far from overflowing however many digits follow. The limit is
        // one above INT32_MAX because the sign is not applied yet: 2147483648 must pass so that
        // -2147483648 can be read. Without the minus sign it is refused after the loop.
        if (out > int64_t{INT32_MAX} + 1) return std::nullopt;
    }
    if (negative) out = -out;
    if (out > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(out);
}

}  // namespace

// Clamps even when the bounds are swapped or missing, which std::clamp does not allow. Bounds 10
// and 0 act as 0 to 10. A NaN bound takes the other's value, so NaN and 3 turn a value of 5 into
// 3; when both are NaN the value is returned unchanged.
double clamp_to_range(double v, double a, double b) {
    if (std::isnan(a)) a = b;
    if (std::isnan(b)) b = a;
    if (std::isnan(a)) return v;
    return std::clamp(v, std::min(a, b), std::max(a, b));
}

// Makes the forms a kind might need in one go, because the kind is not known until the context is
// borrowed and the conversions may run script code. An absent value counts as null, so a Spinner
// handles the two alike.
ValueForms value_forms(Pval v) {
    if (type_code(v) == TAVUN_T_ABSENT) v = value::null();
    return ValueForms{v, type_code(v), value::to_string_lossy(v), value::is_truthy(v), value::to_float(v)};
}

Pval get_value_in(UiContext& ctx, WidgetId id) {
    // A radio answers with the value it stands for, not with its checked state, and a picker with
    // the selected index, not the option text. Null covers an unknown widget, a kind without a
    // value and a spinner without progress.
    const WidgetNode* n = ctx.find(id);
    if (!n) return value::null();
    const KindData& k = n->kind;
    if (auto* f = std::get_if<kinds::TextField>(&k)) return value::from_str(f->editor.text);
    if (auto* a = std::get_if<kinds::TextArea>(&k)) return value::from_str(a->editor.text);
    if (auto* b = std::get_if<kinds::Checkbox>(&k)) return value::boolean(b->checked);
    if (auto* s = std::get_if<kinds::Switch>(&k)) return value::boolean(s->checked);
    if (auto* r = std::get_if<kinds::Radio>(&k)) return r->value;
    if (auto* p = std::get_if<kinds::Picker>(&k)) return value::integer(p->selected);
    if (auto* sl = std::get_if<kinds::Slider>(&k)) return value::floating(sl->value);
    if (auto* sp = std::get_if<kinds::Spinner>(&k))
        return sp->progress ? value::floating(*sp->progress) : value::null();
    if (auto* sv = std::get_if<kinds::SplitView>(&k)) return value::floating(sv->ratio);
    if (std::holds_alternative<kinds::Video>(k)) {
        // The player's position in seconds; null while the widget has none.
        Pval out = value::null();
        video::with_player(id, [&](video::Player& p) { out = value::floating(p.position_ms / 1000); });
        return out;
    }
    return value::null();
}

Pval get_value(WidgetId id) {
    return with_context([&](UiContext& ctx) { return get_value_in(ctx, id); });
}

void set_value_in(UiContext& ctx, WidgetId id, const ValueForms& v) {
    // Works from forms that were converted beforehand, so no cast hook is run from here. Kinds not
    // named in the chain keep their state.
    WidgetNode* n = ctx.find(id);
    if (!n) return;
    KindData& k = n->kind;
    if (text::TextEdit* e = editor_of(k)) {
        e->set_text(v.text);
    } else if (auto* b = std::get_if<kinds::Checkbox>(&k)) {
        b->checked = v.truth;
    } else if (auto* s = std::get_if<kinds::Switch>(&k)) {
        s->checked = v.truth;
    } else if (auto* sl = std::get_if<kinds::Slider>(&k)) {
        sl->value = clamp_to_range(v.number, sl->min, sl->max);
    } else if (auto* p = std::get_if<kinds::Picker>(&k)) {
        // An integer is taken as an index; other values are matched as option text first and read
        // as an index second. With options "10" and "20", the string "20" selects index 1 by its
        // text, the string "1" selects index 1 as a number, and the integer 20 is clamped to index
        // 1.
        if (v.code == TAVUN_T_INT) {
            p->selected = clamp_option(value::int_of(v.raw), p->options.size());
            return;
        }
        for (size_t i = 0; i < p->options.size(); i++)
            if (support::ascii_iequals(p->options[i], v.text)) {
                p->selected = static_cast<int32_t>(i);
                return;
            }
        // Reached when no option has this text. A text that is not a plain 32-bit integer leaves
        // the selection unchanged.
        if (std::optional<int32_t> as_int = plain_int32(v.text))
            p->selected = clamp_option(*as_int, p->options.size());
    } else if (auto* sp = std::get_if<kinds::Spinner>(&k)) {
        // Null takes the progress away, which is different from a progress of 0. NaN is turned
        // into 0 explicitly, because clamping would not remove it.
        if (v.code == TAVUN_T_NULL)
            sp->progress.reset();
        else
            sp->progress = std::isnan(v.number) ? 0.0 : std::clamp(v.number, 0.0, 1.0);
    } else if (auto* sv = std::get_if<kinds::SplitView>(&k)) {
        // The ratio is a share from 0 to 1, so 1.5 is stored as 1. NaN becomes 0, as it must not
        // reach the stored ratio.
        sv->ratio = std::isnan(v.number) ? 0.0f : static_cast<float>(std::clamp(v.number, 0.0, 1.0));
    }
}

void set_value(WidgetId id, Pval v) {
    tavun::gc::with_native_borrow([&] {
        // The order matters: converting may run an object's cast hook, and that script code must
        // not run while the context is borrowed.
        ValueForms forms = value_forms(v);
        with_context([&](UiContext& ctx) { set_value_in(ctx, id, forms); });
    });
}

int64_t get_selected_in(UiContext& ctx, WidgetId id) {
    // Here -1 means no selection, an unknown widget or a kind without one. Tables and lists keep
    // an optional index, which is translated to the same -1.
    const WidgetNode* n = ctx.find(id);
    if (!n) return -1;
    if (auto* p = std::get_if<kinds::Picker>(&n->kind)) return p->selected;
    if (auto* t = std::get_if<kinds::Table>(&n->kind))
        return t->selected_row ? static_cast<int64_t>(*t->selected_row) : -1;
    if (auto* l = std::get_if<kinds::ListView>(&n->kind))
        return l->selected ? static_cast<int64_t>(*l->selected) : -1;
    return -1;
}

int64_t get_selected(WidgetId id) {
    return with_context([&](UiContext& ctx) { return get_selected_in(ctx, id); });
}

void set_selected_in(UiContext& ctx, WidgetId id, int64_t index) {
    // An index outside the range is treated differently by kind. For 5 out of 3 entries a picker
    // moves to the last option, index 2, while a table or list view drops its selection. No
    // callback is run.
    WidgetNode* n = ctx.find(id);
    if (!n) return;
    if (auto* p = std::get_if<kinds::Picker>(&n->kind)) p->selected = clamp_option(index, p->options.size());
    if (auto* t = std::get_if<kinds::Table>(&n->kind))
        t->selected_row = index >= 0 && static_cast<uint64_t>(index) < t->rows.size()
                              ? std::optional<size_t>(static_cast<size_t>(index))
                              : std::nullopt;
    if (auto* l = std::get_if<kinds::ListView>(&n->kind))
        l->selected = index >= 0 && static_cast<uint64_t>(index) < l->item_count
                          ? std::optional<uint64_t>(static_cast<uint64_t>(index))
                          : std::nullopt;
}

void set_selected(WidgetId id, int64_t index) {
    with_context([&](UiContext& ctx) { set_selected_in(ctx, id, index); });
}

// ---- callbacks ----

std::optional<Pval> click_callback_in(UiContext& ctx, WidgetId id) {
    // Three kinds keep the callback in their own data and the others in the node's general click
    // slot. set_click_callback makes the same choice and has to stay in step with it. What is
    // stored is returned as it is, without the null test change_callback_in makes.
    WidgetNode* n = ctx.find(id);
    if (!n) return std::nullopt;
    if (auto* b = std::get_if<kinds::Button>(&n->kind)) return b->on_click;
    if (auto* l = std::get_if<kinds::Link>(&n->kind)) return l->on_click;
    if (auto* i = std::get_if<kinds::IconButton>(&n->kind)) return i->on_click;
    return n->slot(Slot::Click);
}

std::optional<Pval> click_callback(WidgetId id) {
    return with_context([&](UiContext& ctx) { return click_callback_in(ctx, id); });
}

void set_click_callback(WidgetId id, Pval callback) {
    tavun::gc::with_native_borrow([&] {
        // The callback outlives this call inside the widget, so it is made persistent first, even
        // if the id then turns out to be unknown.
        Pval kept = persisted(callback);
        with_context([&](UiContext& ctx) {
            WidgetNode* n = ctx.find(id);
            if (!n) return;
            if (auto* b = std::get_if<kinds::Button>(&n->kind))
                b->on_click = kept;
            else if (auto* l = std::get_if<kinds::Link>(&n->kind))
                l->on_click = kept;
            else if (auto* i = std::get_if<kinds::IconButton>(&n->kind))
                i->on_click = kept;
            else
                n->slot(Slot::Click) = kept;
        });
    });
}

std::optional<Pval> change_callback_in(UiContext& ctx, WidgetId id) {
    const WidgetNode* n = ctx.find(id);
    if (!n) return std::nullopt;
    // The slot read depends on the kind: a table reports row clicks here, and list and tree views
    // report selection. set_change_callback has a matching list of kinds, so a kind added to one
    // needs adding to the other.
    std::optional<Pval> slot = std::visit(
        [](const auto& k) -> std::optional<Pval> {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, kinds::TextField> || std::is_same_v<K, kinds::TextArea> ||
                          std::is_same_v<K, kinds::Checkbox> || std::is_same_v<K, kinds::Radio> ||
                          std::is_same_v<K, kinds::Switch> || std::is_same_v<K, kinds::Slider> ||
                          std::is_same_v<K, kinds::Picker>)
                return k.on_change;
            else if constexpr (std::is_same_v<K, kinds::Table>)
                return k.on_row_click;
            else if constexpr (std::is_same_v<K, kinds::ListView> || std::is_same_v<K, kinds::TreeView>)
                return k.on_select;
            else
                return std::nullopt;
        },
        n->kind);
    // A stored null counts as having no callback, so setting null is a way to remove one.
    if (slot && value::is_nullish(*slot)) return std::nullopt;
    return slot;
}

std::optional<Pval> change_callback(WidgetId id) {
    return with_context([&](UiContext& ctx) { return change_callback_in(ctx, id); });
}

void set_change_callback(WidgetId id, Pval callback) {
    tavun::gc::with_native_borrow([&] {
        Pval kept = persisted(callback);
        with_context([&](UiContext& ctx) {
            WidgetNode* n = ctx.find(id);
            if (!n) return;
            std::visit(
                [&](auto& k) {
                    using K = std::decay_t<decltype(k)>;
                    if constexpr (std::is_same_v<K, kinds::TextField> || std::is_same_v<K, kinds::TextArea> ||
                                  std::is_same_v<K, kinds::Checkbox> || std::is_same_v<K, kinds::Radio> ||
                                  std::is_same_v<K, kinds::Switch> || std::is_same_v<K, kinds::Slider> ||
                                  std::is_same_v<K, kinds::Picker>) {
                        k.on_change = kept;
                    } else if constexpr (std::is_same_v<K, kinds::Table>) {
                        k.on_row_click = kept;
                    } else if constexpr (std::is_same_v<K, kinds::ListView> || std::is_same_v<K, kinds::TreeView>) {
                        k.on_select = kept;
                    } else if constexpr (std::is_same_v<K, kinds::Dialog>) {
                        // Dialogs take their result callback through this same setter.
                        // change_callback_in has no branch for them and answers nullopt.
                        k.on_result = kept;
                    }
                },
                n->kind);
        });
    });
}

// ---- style keys ----

namespace {

// The distinct style properties, after the various spellings have been folded together. convert
// and apply both switch on it, so a new key needs a row in the name table and, unless it is a
// plain integer, a case in convert.
enum class Key {
    None, Width, Height, MinWidth, MaxWidth, MinHeight, MaxHeight, Bg, Color, BorderColor, Hover, FontSize, Bold,
    Italic, Underline, Visible, Flex, Opacity, Padding, Margin, PadTop, PadRight, PadBottom, PadLeft, MarginTop,
    MarginRight, MarginBottom, MarginLeft, Radius, BorderWidth, Border, Elevation, Spacing, Align, Justify,
    AlignItems, TextAlign,
};

// Maps a style name to its key, with several spellings for one property: "pad" and "padding" both
// give Padding. The match is exact and case-sensitive, and an unknown name gives None.
Key key_of(std::string_view k) {
    struct Row {
        std::string_view name;
        Key key;
    };
    static constexpr Row ROWS[] = {
        {"w", Key::Width}, {"width", Key::Width}, {"h", Key::Height}, {"height", Key::Height},
        {"minWidth", Key::MinWidth}, {"maxWidth", Key::MaxWidth}, {"minHeight", Key::MinHeight},
        {"maxHeight", Key::MaxHeight}, {"bg", Key::Bg}, {"background", Key::Bg}, {"backgroundColor", Key::Bg},
        {"color", Key::Color}, {"textColor", Key::Color}, {"borderColor", Key::BorderColor},
        {"border_color", Key::BorderColor}, {"hover", Key::Hover}, {"hoverColor", Key::Hover},
        {"hoverBackground", Key::Hover}, {"fontSize", Key::FontSize}, {"font_size", Key::FontSize},
        {"bold", Key::Bold}, {"fontWeight", Key::Bold}, {"italic", Key::Italic}, {"underline", Key::Underline},
        {"visible", Key::Visible}, {"flex", Key::Flex}, {"opacity", Key::Opacity}, {"pad", Key::Padding},
        {"padding", Key::Padding}, {"margin", Key::Margin}, {"padTop", Key::PadTop}, {"paddingTop", Key::PadTop},
        {"padRight", Key::PadRight}, {"paddingRight", Key::PadRight}, {"padBottom", Key::PadBottom},
        {"paddingBottom", Key::PadBottom}, {"padLeft", Key::PadLeft}, {"paddingLeft", Key::PadLeft},
        {"marginTop", Key::MarginTop}, {"marginRight", Key::MarginRight}, {"marginBottom", Key::MarginBottom},
        {"marginLeft", Key::MarginLeft}, {"radius", Key::Radius}, {"borderRadius", Key::Radius},
        {"cornerRadius", Key::Radius}, {"border_radius", Key::Radius}, {"borderWidth", Key::BorderWidth},
        {"border_width", Key::BorderWidth}, {"border", Key::Border}, {"shadow", Key::Elevation},
        {"elevation", Key::Elevation}, {"gap", Key::Spacing}, {"spacing", Key::Spacing}, {"align", Key::Align},
        {"alignment", Key::Align}, {"justify", Key::Justify}, {"justifyContent", Key::Justify},
        {"mainAxisAlignment", Key::Justify}, {"alignItems", Key::AlignItems},
        {"crossAxisAlignment", Key::AlignItems}, {"textAlign", Key::TextAlign},
    };
    for (const Row& r : ROWS)
        if (r.name == k) return r.key;
    return Key::None;
}

// Keeps the low 32 bits instead of clamping, so 4294967297 becomes 1. Going through unsigned drops
// the high bits without a sign-dependent step.
int32_t i32(Pval v) { return static_cast<int32_t>(static_cast<uint64_t>(value::to_int(v))); }

// The value converted as its key needs, before the context is borrowed (an
// object's cast hook may run script code).
struct Converted {
    // convert fills just the fields its key needs and leaves the others at these defaults, so
    // apply must read the field that convert wrote for the same key.
    int32_t i = 0;
    bool nullish = false;
    bool truth = false;
    double number = 0.0;
    std::string text;
    std::optional<Edges> edges;
    Border border;
    uint8_t align = Align::NONE;
};

Converted convert(Key key, Pval v) {
    Converted c;
    // Recorded for each key, but apply looks at it for width and height, where null means no fixed
    // size rather than 0.
    c.nullish = value::is_nullish(v);
    switch (key) {
        case Key::Bold:
            c.truth = value::is_truthy(v);
            // The text is needed to tell the weight "normal" from other truthy values. A falsy
            // value is not bold whatever its text, so that conversion is skipped.
            if (c.truth) c.text = value::to_string_lossy(v);
            break;
        case Key::Italic:
        case Key::Underline:
        case Key::Visible: c.truth = value::is_truthy(v); break;
        case Key::Flex:
        case Key::Opacity: c.number = value::to_float(v); break;
        case Key::Padding:
        case Key::Margin: c.edges = edges_arg(v); break;
        case Key::Border: c.border = parse_border(value::to_string_lossy(v)); break;
        case Key::Align:
        case Key::Justify:
        case Key::AlignItems:
        case Key::TextAlign: c.align = Align::parse(value::to_string_lossy(v)); break;
        // A boolean is a switch for a standard shadow: true gives an elevation of 2 and false
        // gives 0. The test comes first because other values go through the integer conversion.
        case Key::Elevation:
            if (type_code(v) == TAVUN_T_BOOL)
                c.i = v.payload ? 2 : 0;
            else
                c.i = i32(v);
            break;
        // Colours are not converted here: apply passes the raw value to set_color.
        case Key::Bg:
        case Key::Color:
        case Key::BorderColor:
        case Key::Hover:
        case Key::None: break;
        default: c.i = i32(v); break;
    }
    return c;
}

// Writes one property into the node, using the forms made by convert for the same key. It runs
// inside the borrow, so conversions that might run script code belong in convert.
void apply(WidgetNode& n, Key key, Pval v, const Converted& c) {
    WidgetStyle& s = n.style;
    switch (key) {
        case Key::None: break;
        // Null removes the fixed width, whereas the minimum and maximum sizes below store the
        // converted integer even for null.
        case Key::Width: s.width = c.nullish ? std::nullopt : std::optional<int32_t>(c.i); break;
        case Key::Height: s.height = c.nullish ? std::nullopt : std::optional<int32_t>(c.i); break;
        case Key::MinWidth: s.min_width = c.i; break;
        case Key::MaxWidth: s.max_width = c.i; break;
        case Key::MinHeight: s.min_height = c.i; break;
        case Key::MaxHeight: s.max_height = c.i; break;
        // The number is the colour slot in the style: 0 background, 1 text, 2 border, 3 hover. The
        // border case further down writes slot 2 directly and relies on this numbering.
        case Key::Bg: s.set_color(0, v); break;
        case Key::Color: s.set_color(1, v); break;
        case Key::BorderColor: s.set_color(2, v); break;
        case Key::Hover: s.set_color(3, v); break;
        case Key::FontSize:
            s.font_size = c.i;
            // A text widget has its own copy of the font size, and of the bold flag below, so both
            // places are written to keep them equal.
            if (auto* t = std::get_if<kinds::Text>(&n.kind)) t->font_size = c.i;
            break;
        case Key::Bold:
            // A truthy value makes the text bold unless it reads exactly "normal", so the string
            // "normal" gives plain text although it is truthy.
            s.bold = c.truth && c.text != "normal";
            if (auto* t = std::get_if<kinds::Text>(&n.kind)) t->bold = s.bold;
            break;
        case Key::Italic: s.italic = c.truth; break;
        case Key::Underline: s.underline = c.truth; break;
        case Key::Visible: n.visible = c.truth; break;
        case Key::Flex: n.flex = static_cast<float>(c.number); break;
        case Key::Opacity:
            // NaN becomes fully transparent, since clamping would let it through; other values are
            // limited to 0 to 1.
            s.opacity = std::isnan(c.number) ? 0.0f : static_cast<float>(std::clamp(c.number, 0.0, 1.0));
            break;
        case Key::Padding:
            // A value that could not be read as edges leaves the previous padding in place; the
            // margin case follows the same rule.
            if (c.edges) s.padding = *c.edges;
            break;
        case Key::Margin:
            if (c.edges) s.margin = *c.edges;
            break;
        // The edge arrays run clockwise from the top: 0 top, 1 right, 2 bottom, 3 left. Setting
        // one edge leaves the other three as they were.
        case Key::PadTop: s.padding[0] = c.i; break;
        case Key::PadRight: s.padding[1] = c.i; break;
        case Key::PadBottom: s.padding[2] = c.i; break;
        case Key::PadLeft: s.padding[3] = c.i; break;
        case Key::MarginTop: s.margin[0] = c.i; break;
        case Key::MarginRight: s.margin[1] = c.i; break;
        case Key::MarginBottom: s.margin[2] = c.i; break;
        case Key::MarginLeft: s.margin[3] = c.i; break;
        case Key::Radius: s.radius = c.i; break;
        case Key::BorderWidth: s.border_width = c.i; break;
        case Key::Border:
            // The width is replaced in any case, but a border text without a colour keeps the
            // colour the slot had.
            s.border_width = c.border.width;
            if (c.border.color) {
                // A literal colour: a theme token the slot followed before
                // must not paint over it at the next theme change.
                s.colors[2] = c.border.color;
                s.color_tokens[2] = 0;
            }
            break;
        case Key::Elevation: s.elevation = c.i; break;
        case Key::Spacing:
            std::visit(
                [&](auto& k) {
                    using K = std::decay_t<decltype(k)>;
                    // Names the kinds that have a `spacing` member instead of using is_list_kind,
                    // which also includes Stack. On other kinds the key has no effect.
                    if constexpr (std::is_same_v<K, kinds::Column> || std::is_same_v<K, kinds::Row> ||
                                  std::is_same_v<K, kinds::Grid> || std::is_same_v<K, kinds::Wrap>)
                        k.spacing = c.i;
                },
                n.kind);
            break;
        case Key::Align:
            // Sets both axes at once and ignores an alignment that parsed to NONE. The three
            // single-axis keys below store NONE as it comes, so there such a value clears the
            // earlier setting.
            if (c.align != Align::NONE) s.justify = s.align_items = c.align;
            break;
        case Key::Justify: s.justify = c.align; break;
        case Key::AlignItems: s.align_items = c.align; break;
        case Key::TextAlign: s.text_align = c.align; break;
    }
}

}  // namespace

// Runs the steps in a fixed order: name to key, value converted, context borrowed, result applied.
// An unknown key returns before the conversion, so its value's cast hook is not run; an unknown
// widget is noticed only afterwards, when the hook may have run already.
void apply_style_key(WidgetId id, std::string_view key_text, Pval v) {
    Key key = key_of(key_text);
    if (key == Key::None) return;
    tavun::gc::with_native_borrow([&] {
        Converted c = convert(key, v);
        with_context([&](UiContext& ctx) {
            if (WidgetNode* n = ctx.find(id)) apply(*n, key, v, c);
        });
    });
}

}  // namespace tavun::ui::widgets
