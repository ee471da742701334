// Child management, event registration and dragging.
#include <algorithm>
#include <initializer_list>
#include <vector>

#include "ui/anim/anim.h"
#include "ui/api/args.h"
#include "ui/api/method_table.h"
#include "ui/api/methods.h"
#include "ui/mod/frame.h"
#include "ui/mod/notify.h"
#include "ui/widgets/ops.h"
#include "value/array.h"
#include "value/pval.h"

namespace tavun::ui::api::methods {

namespace {

// The pointer leads into the node's kind and must not outlive the borrow or a change of that kind.
// Null means the kind has no ordered list to insert into, even though it may still hold a child in
// another way.
std::vector<WidgetId>* child_list(KindData& k) {
    if (auto* c = std::get_if<kinds::Column>(&k)) return &c->children;
    if (auto* r = std::get_if<kinds::Row>(&k)) return &r->children;
    if (auto* s = std::get_if<kinds::Stack>(&k)) return &s->children;
    if (auto* g = std::get_if<kinds::Grid>(&k)) return &g->children;
    if (auto* w = std::get_if<kinds::Wrap>(&k)) return &w->children;
    return nullptr;
}

// How a registration fills its slot: plain stores whatever it is given
// (null included: present, calls nothing); checked and kept empty the slot
// for an absent or null value (kept values are persistent either way, as
// every stored callback is).
enum class Fill { Plain, Checked };

// `names` refers to its strings without owning them. That holds for the static table below, whose
// backing arrays live as long as the table; an entry built from temporaries and kept would dangle.
struct SlotName {
    std::initializer_list<std::string_view> names;
    Slot slot;
    Fill fill;
};

// Scanned from the top, and the first row that lists the name is used. Names must be in lower
// case, because the call's name arrives lowered. A name that `children` tests before the scan
// never gets here.
const SlotName SLOT_NAMES[] = {
    {{"onhover", "onmouseenter"}, Slot::Hover, Fill::Plain},
    {{"onfocus"}, Slot::Focus, Fill::Plain},
    {{"onblur"}, Slot::Blur, Fill::Plain},
    {{"onkey", "onkeydown", "onshortcut"}, Slot::Key, Fill::Plain},
    {{"ondblclick", "ondoubleclick"}, Slot::DoubleClick, Fill::Plain},
    {{"onclose", "onremove", "ondelete"}, Slot::Remove, Fill::Plain},
    {{"ondrop", "onfiledrop", "onfilesdrop"}, Slot::Drop, Fill::Plain},
    {{"onpasteimage"}, Slot::PasteImage, Fill::Checked},
    {{"onmousedown", "onpointerdown"}, Slot::MouseDown, Fill::Checked},
    {{"onmousemove", "onpointermove"}, Slot::MouseMove, Fill::Checked},
    {{"onmouseup", "onpointerup"}, Slot::MouseUp, Fill::Checked},
    {{"onwheel", "onscroll"}, Slot::Scroll, Fill::Checked},
    {{"ondragover"}, Slot::DragOver, Fill::Checked},
    {{"ondropitem"}, Slot::DropItem, Fill::Checked},
};

}  // namespace

// Names are tested in order, and the slot table is scanned after the methods with their own
// branch. Arguments are converted before the context is borrowed, and a setter answers its
// receiver even when the widget or the child is gone.
std::optional<Pval> children(const Call& c) {
    const MethodName n{c.name};
    const Pval self = c.receiver;

    if (in(n, {"add", "append", "addchild", "setchild", "setroot", "setbody"})) {
        // Arguments that are not widget handles are passed over and the rest keep their order:
        // `add(a, 5, b)` adds a and then b.
        for (uint32_t i = 0; i < c.count; i++)
            if (auto child = handle_of(c.args[i])) widgets::add_child(c.id, *child);
        return self;
    }
    if (n == "addall" || n == "addchildren") return add_children_arg(c.args, c.count, 0, c.id), self;
    if (n == "setchildren") {
        // Clearing has to come first; the other way round it would remove the children just added.
        widgets::clear_children(c.id);
        add_children_arg(c.args, c.count, 0, c.id);
        return self;
    }
    if (n == "clear" || n == "removeall") return widgets::clear_children(c.id), self;
    if (n == "remove" || n == "removechild") {
        std::optional<WidgetId> child = handle_of(c.arg(0));
        if (!child) return self;
        with_context([&](UiContext& ctx) {
            // Parent and child are looked up separately, since either may be gone. The child's
            // parent link is dropped only when it points at this widget, so a child that meanwhile
            // belongs elsewhere stays attached there. The child itself is not destroyed.
            if (WidgetNode* p = ctx.find(c.id)) widgets::remove_child_ref(p->kind, *child);
            if (WidgetNode* ch = ctx.find(*child))
                if (ch->parent == c.id) ch->parent.reset();
        });
        return self;
    }
    if (n == "insert" || n == "insertchild") {
        // A negative index counts as 0, which also lets it be compared as unsigned further down.
        int64_t index = std::max<int64_t>(0, int_arg(c.args, c.count, 0, 0));
        std::optional<WidgetId> child = handle_of(c.arg(1));
        if (!child) return self;
        with_context([&](UiContext& ctx) {
            WidgetNode* p = ctx.find(c.id);
            // The widget itself and its ancestors are refused, so the tree
            // keeps no cycle. Any other receiver adopts the child; only the
            // list kinds then place it among their children.
            if (!p || !ctx.find(*child) || ctx.is_ancestor_or_self(*child, c.id)) return;
            ctx.adopt(c.id, *child);
            // The parent is looked up again after `adopt` has worked on the context, so no pointer
            // from before that call is used.
            p = ctx.find(c.id);
            std::vector<WidgetId>* list = p ? child_list(p->kind) : nullptr;
            if (!list) return;
            // The child may already be in this list, so it is taken out before being placed;
            // otherwise it would appear twice.
            std::erase(*list, *child);
            // The index is limited by the size after the removal. With children A, B, C, inserting
            // A at 3 leaves B, C, the index becomes 2 and the result is B, C, A.
            list->insert(list->begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(index, list->size())), *child);
        });
        return self;
    }
    if (n == "getchildren") {
        // The ids are copied out under the borrow and turned into script values after it. A stale
        // id answers an empty list.
        std::vector<WidgetId> ids = with_context([&](UiContext& ctx) {
            const WidgetNode* p = ctx.find(c.id);
            return p ? p->children() : std::vector<WidgetId>{};
        });
        std::vector<Pval> values;
        for (WidgetId id : ids) values.push_back(handle_value(id));
        return value::list_from_values(std::move(values));
    }

    if (in(n, {"onclick", "ontap", "onpress"}))
        return widgets::set_click_callback(c.id, callback_arg(c.args, c.count, 0)), self;
    if (in(n, {"onchange", "oninput", "onselect", "onresult", "onrowclick", "ontabchange"}))
        return widgets::set_change_callback(c.id, callback_arg(c.args, c.count, 0)), self;
    if (n == "onenter" || n == "onsubmit") {
        // A TextField stores the callback as read, null included, while a TextArea empties its
        // slot for a missing or null argument. Other kinds ignore the call.
        Pval cb = callback_arg(c.args, c.count, 0);
        bool given = c.given(0);
        edit(c.id, [&](UiContext&, WidgetNode& w) {
            if (auto* f = std::get_if<kinds::TextField>(&w.kind))
                f->on_submit = cb;
            else if (w.kind_of() == WidgetKind::TextArea)
                w.slot(Slot::Submit) = given ? std::optional<Pval>(cb) : std::nullopt;
        });
        return self;
    }
    for (const SlotName& s : SLOT_NAMES) {
        if (!in(n, s.names)) continue;
        Pval cb = callback_arg(c.args, c.count, 0);
        // For a Plain row this is always true: `onhover(null)` fills the slot with null. For a
        // Checked row it depends on the argument: `onwheel(null)` empties the slot.
        bool keep = s.fill == Fill::Plain || c.given(0);
        edit(c.id, [&](UiContext&, WidgetNode& w) {
            // The slot is replaced, not added to, so one callback is kept for each slot. A Window
            // fills its Remove slot here as well as the separate close handler below, which a null
            // callback clears.
            w.slot(s.slot) = keep ? std::optional<Pval>(cb) : std::nullopt;
            // A Window's close callback is its close handler: the window
            // stays open when it returns false.
            if (auto* win = std::get_if<kinds::Window>(&w.kind); win && s.slot == Slot::Remove)
                win->on_close = type_code(cb) == TAVUN_T_NULL ? std::nullopt : std::optional<Pval>(cb);
        });
        return self;
    }
    if (in(n, {"onreachend", "onscrollend", "onendreached"})) {
        Pval cb = callback_arg(c.args, c.count, 0);
        bool given = c.given(0);
        int64_t t = int_arg(c.args, c.count, 1, 48);
        // The range is checked before narrowing to 32 bits: -5 becomes 0, and 5000000000 becomes
        // 4294967295 instead of wrapping round. Without a second argument the threshold is 48.
        uint32_t threshold = t < 1 ? 0 : static_cast<uint32_t>(std::min<int64_t>(t, UINT32_MAX));
        edit(c.id, [&](UiContext&, WidgetNode& w) {
            w.slot(Slot::ReachEnd) = given ? std::optional<Pval>(cb) : std::nullopt;
            w.reach_end_threshold = threshold;
            // Goes back to -1 with every registration, so no marker noted under the earlier
            // callback or threshold is carried over.
            w.reach_end_marker = -1;
        });
        mark_render_dirty();
        return self;
    }
    if (n == "onchecklisttoggle") {
        Pval cb = callback_arg(c.args, c.count, 0);
        bool given = c.given(0);
        edit(c.id, [&](UiContext&, WidgetNode& w) {
            // Only a MarkdownView has this callback; a missing or null argument removes it.
            if (auto* m = std::get_if<kinds::MarkdownView>(&w.kind))
                m->on_checklist_toggle = given ? std::optional<Pval>(cb) : std::nullopt;
        });
        return self;
    }
    if (n == "ontick") {
        // A per-frame callback: a repeating timer of the animation engine.
        Pval cb = callback_arg(c.args, c.count, 0);
        int64_t interval = int_arg(c.args, c.count, 1, 16);
        // An interval of 0 or less becomes 1, and no second argument means 16. A null callback
        // sets no timer.
        if (type_code(cb) != TAVUN_T_NULL) anim::set_timer(static_cast<uint64_t>(std::max<int64_t>(interval, 1)), true, cb);
        return self;
    }

    if (n == "setdraggable") {
        bool v = bool_arg(c.args, c.count, 0, true);
        edit(c.id, [&](UiContext&, WidgetNode& w) { w.draggable = v; });
        return self;
    }
    if (n == "isdraggable" || n == "isdraggableitem") {
        // The widget carries two separate flags, one for each name; `setdraggable` does not touch
        // the item flag. A stale id answers false for both.
        bool item = n == "isdraggableitem";
        return value::boolean(with_context([&](UiContext& ctx) {
            const WidgetNode* w = ctx.find(c.id);
            return w && (item ? w->draggable_item : w->draggable);
        }));
    }
    if (n == "setdraggableitem") {
        bool v = bool_arg(c.args, c.count, 0, true);
        Pval payload = callback_arg(c.args, c.count, 1);  // kept past the request
        // Flag and payload are written together, so a call that passes only the flag also replaces
        // the payload stored earlier.
        edit(c.id, [&](UiContext&, WidgetNode& w) {
            w.draggable_item = v;
            w.drag_payload = payload;
        });
        return self;
    }
    if (n == "getdragpayload") {
        // The payload is copied out under the borrow. A stale id and a widget without a payload
        // both answer null.
        std::optional<Pval> p = with_context([&](UiContext& ctx) -> std::optional<Pval> {
            const WidgetNode* w = ctx.find(c.id);
            return w ? w->drag_payload : std::nullopt;
        });
        return p ? *p : value::null();
    }
    if (n == "dropitem") {
        // The handler gets four arguments whatever the script passed: a missing payload becomes
        // null and missing numbers become 0. The types are fixed too, an integer second and floats
        // third and fourth.
        Pval call_args[4] = {c.given(0) ? c.arg(0) : value::null(), value::integer(int_arg(c.args, c.count, 1, 0)),
                             value::floating(float_arg(c.args, c.count, 2, 0.0)),
                             value::floating(float_arg(c.args, c.count, 3, 0.0))};
        // The callback is copied out of the node, so it can run after the borrow, when script code
        // is free to change the tree. With an empty slot nothing is called.
        std::optional<Pval> cb = with_context([&](UiContext& ctx) -> std::optional<Pval> {
            WidgetNode* w = ctx.find(c.id);
            return w ? w->slot(Slot::DropItem) : std::nullopt;
        });
        if (cb) invoke_ui_callback_n(*cb, call_args, 4);  // after the borrow
        return self;
    }
    return std::nullopt;
}

}  // namespace tavun::ui::api::methods
