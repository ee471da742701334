/*
 * Turns script values into plain arguments and widget ids, and tests whether a setter call would
 * change anything. The typed readers share one lookup that treats missing, absent and null alike,
 * and differ in the conversion they then apply. handle_of decides whether a value names a known
 * widget, and adding children builds on it. Conversions may run script code, so call_with_mutator
 * finishes them before it borrows the context to compare. The page metadata functions work on a
 * list of pairs held by the context.
 */
#include "ui/api/args.h"

#include "ui/api/method_table.h"

#include "ops/object_link.h"
#include "persist/persist.h"
#include "ui/mod/frame.h"
#include "ui/mod/style.h"
#include "ui/widgets/ops.h"
#include "value/convert.h"
#include "value/pval.h"

namespace tavun::ui::api {

namespace {

std::optional<Pval> present(const Pval* args, uint32_t count, uint32_t index) {
    // The count is tested first, so args is not read at all when count is 0.
    if (index >= count || value::is_nullish(args[index])) return std::nullopt;
    return args[index];
}

}  // namespace

int64_t int_arg(const Pval* args, uint32_t count, uint32_t index, int64_t default_value) {
    auto v = present(args, count, index);
    return v ? value::to_int(*v) : default_value;
}

double float_arg(const Pval* args, uint32_t count, uint32_t index, double default_value) {
    auto v = present(args, count, index);
    return v ? value::to_float(*v) : default_value;
}

bool bool_arg(const Pval* args, uint32_t count, uint32_t index, bool default_value) {
    auto v = present(args, count, index);
    return v ? value::is_truthy(*v) : default_value;
}

std::string string_arg(const Pval* args, uint32_t count, uint32_t index, std::string_view default_text) {
    auto v = present(args, count, index);
    return v ? value::to_string_lossy(*v) : std::string(default_text);
}

Pval callback_arg(const Pval* args, uint32_t count, uint32_t index) {
    auto v = present(args, count, index);
    return v ? persist::persist_value(*v) : value::null();
}

int64_t entry_int(Pval v) { return value::to_int(v); }

std::string entry_string(Pval v) {
    if (value::is_nullish(v) || type_code(v) == TAVUN_T_ARRAY) return std::string();
    return value::to_string_lossy(v);
}

// Wraps instead of saturating: 4294967297 gives 1 and 2147483648 gives the smallest int32.
int32_t to_i32(Pval v) { return static_cast<int32_t>(static_cast<uint64_t>(value::to_int(v))); }

std::optional<WidgetId> handle_of(Pval v) {
    for (int unwrapped = 0; type_code(v) == TAVUN_T_OBJECT; unwrapped++) {
        // Eight nested objects are followed and a ninth gives none, which also ends the loop for
        // an object whose first slot leads back to itself.
        if (unwrapped == 8) return std::nullopt;
        const ops::ObjectModel& m = ops::object_model();
        if (!m.slot_count || !m.slots || m.slot_count(v) == 0) return std::nullopt;
        const Pval* slots = m.slots(v);
        if (!slots) return std::nullopt;
        v = slots[0];
    }
    if (type_code(v) != TAVUN_T_INT) return std::nullopt;
    // The integer's bits are taken as an id without a range test; the lookup below turns down a
    // negative or outdated one.
    WidgetId id = v.payload;
    if (!contains_widget(id)) return std::nullopt;
    return id;
}

void add_children_arg(const Pval* args, uint32_t count, uint32_t index, WidgetId parent) {
    if (index >= count || type_code(args[index]) != TAVUN_T_ARRAY) return;
    for (Pval v : array_values(args[index]))
        if (auto id = handle_of(v)) widgets::add_child(parent, *id);
}

bool call_with_mutator(WidgetId id, std::string_view method, const Pval* args, uint32_t count) {
    // The row's argument rule names the test; a method without one always
    // runs.
    const MethodRow* row = method_row(method);
    const ArgRule test = row ? row->rule : ArgRule::NONE;
    // EDGES has no comparison here, so it is answered like no rule at all: false, and the setter
    // runs.
    if (test == ArgRule::NONE || test == ArgRule::EDGES) return false;
    // The argument is read before the borrow (a cast hook may run).
    Pval first = count > 0 ? args[0] : value::absent();
    std::string text = test == ArgRule::SAME_TEXT ? string_arg(args, count, 0, "") : std::string();
    // A missing flag reads as true, so a visibility setter called without arguments is compared
    // with "visible".
    bool flag = bool_arg(args, count, 0, true);
    bool has_size = count > 0 && !value::is_nullish(first);
    int64_t size = has_size && (test == ArgRule::SAME_WIDTH || test == ArgRule::SAME_HEIGHT) ? value::to_int(first) : 0;
    return with_context([&](UiContext& ctx) {
        const WidgetNode* n = ctx.find(id);
        if (!n) return false;
        switch (test) {
            case ArgRule::COLOUR_BG:
            case ArgRule::COLOUR_FG: {
                int slot = test == ArgRule::COLOUR_BG ? 0 : 1;
                // The colour is set on a copy, so it goes through the same parsing as the real
                // setter. The token is compared as well as the colour: a literal equal to the
                // token's present colour still counts as a change.
                WidgetStyle copy = n->style;
                copy.set_color(slot, first);
                return copy.colors[static_cast<size_t>(slot)] == n->style.colors[static_cast<size_t>(slot)] &&
                       copy.color_tokens[static_cast<size_t>(slot)] ==
                           n->style.color_tokens[static_cast<size_t>(slot)];
            }
            case ArgRule::SAME_TEXT:
                if (auto* w = std::get_if<kinds::Window>(&n->kind)) return w->title == text;
                if (auto* t = std::get_if<kinds::Text>(&n->kind)) return t->text == text;
                if (auto* l = std::get_if<kinds::Link>(&n->kind)) return l->text == text;
                if (auto* b = std::get_if<kinds::Button>(&n->kind)) return b->text == text;
                if (auto* i = std::get_if<kinds::IconButton>(&n->kind)) return i->label == text;
                // Kinds without a text compared above report a change, so the setter runs.
                return false;
            case ArgRule::SAME_WIDTH:
            case ArgRule::SAME_HEIGHT: {
                const std::optional<int32_t>& cur = test == ArgRule::SAME_WIDTH ? n->style.width : n->style.height;
                // Compared at 64 bits, so 4294967496 does not pass for 200 as it would after a cut
                // to 32. An unset size matches only a call without one.
                if (cur) return has_size && size == *cur;
                return !has_size;
            }
            case ArgRule::SAME_VISIBLE: return n->visible == flag;
            case ArgRule::SAME_ENABLED: return n->enabled == flag;
            // Already disabled means enabled is false while the flag is true, so the two must
            // differ.
            case ArgRule::SAME_DISABLED: return n->enabled != flag;
            case ArgRule::NONE:
            case ArgRule::EDGES: break;
        }
        return false;
    });
}

void clear_children(WidgetId id) { widgets::clear_children(id); }

void set_tree_expanded(std::vector<TreeNode>& nodes, bool expanded) {
    // An explicit stack of lists replaces recursion, so a deep tree does not use up the call
    // stack. The pointers stay valid because no node list is resized during the walk.
    std::vector<std::vector<TreeNode>*> stack{&nodes};
    while (!stack.empty()) {
        std::vector<TreeNode>* list = stack.back();
        stack.pop_back();
        for (TreeNode& n : *list) {
            n.expanded = expanded;
            stack.push_back(&n.children);
        }
    }
}

void set_page_meta(std::string_view name, std::string_view content) {
    with_context([&](UiContext& ctx) {
        // Setting a name again moves its pair to the end of the list instead of updating it in
        // place.
        std::erase_if(ctx.page_meta, [&](const auto& e) { return e.first == name; });
        ctx.page_meta.emplace_back(std::string(name), std::string(content));
    });
}

// Returns a copy of the text, which therefore outlives the borrow.
std::optional<std::string> page_meta(std::string_view name) {
    return with_context([&](UiContext& ctx) -> std::optional<std::string> {
        for (const auto& [n, c] : ctx.page_meta)
            if (n == name) return c;
        return std::nullopt;
    });
}

}  // namespace tavun::ui::api
