// Text, input and value methods.
#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string>
#include <vector>

#include "ui/api/args.h"
#include "ui/api/method_table.h"
#include "ui/api/methods.h"
#include "ui/mod/canvas.h"
#include "ui/mod/frame.h"
#include "ui/mod/notify.h"
#include "ui/mod/style.h"
#include "ui/text/trim.h"
#include "ui/widgets/content.h"
#include "ui/widgets/ops.h"
#include "value/convert.h"
#include "value/pval.h"

namespace tavun::ui::api::methods {

namespace {

// Points into the kind data it is given, so the result is valid only while that node keeps its
// kind. Null for a kind that holds no editor; callers test for it, which makes editor setters do
// nothing on such widgets.
text::TextEdit* editor_of(KindData& k) {
    if (auto* f = std::get_if<kinds::TextField>(&k)) return &f->editor;
    if (auto* a = std::get_if<kinds::TextArea>(&k)) return &a->editor;
    return nullptr;
}

// The characters between caret and anchor.
std::string selected_chars(const text::TextEdit& e) {
    // The caret may lie on either side of the anchor, so the two are sorted first. They bound a
    // half-open range of characters, not bytes; equal ends give an empty string.
    uint32_t from = std::min(e.caret, e.anchor), to = std::max(e.caret, e.anchor);
    std::string out;
    int64_t ch = -1;  // the character the current byte belongs to
    for (char byte : e.text) {
        // UTF-8 continuation bytes (10xxxxxx) stay with the character before them. "aéb" is
        // numbered 0, 1, 1, 2, so caret 2 and anchor 1 yield both bytes of é. The ch < 0 test
        // makes a continuation byte at the very start count as character 0.
        if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80 || ch < 0) ch++;
        if (ch >= from && ch < to) out += byte;
    }
    return out;
}

// Takes the node, not an id, so that toggle can read the state within the same edit that changes
// it. The false for other kinds means "not checkable" as well as "unchecked", so toggle tests the
// kind first.
bool checked_of(const WidgetNode& w) {
    if (auto* b = std::get_if<kinds::Checkbox>(&w.kind)) return b->checked;
    if (auto* s = std::get_if<kinds::Switch>(&w.kind)) return s->checked;
    if (auto* r = std::get_if<kinds::Radio>(&w.kind)) return r->checked;
    return false;
}

}  // namespace

// An empty optional means the name is not one of these methods, which differs from a null Pval, a
// real answer. Most setters hand back the receiver so calls can be chained, even when the widget's
// kind makes them do nothing.
std::optional<Pval> text(const Call& c) {
    const MethodName n{c.name};
    const Pval self = c.receiver;

    // The comma runs set_text first and then returns the receiver. A call without an argument sets
    // the empty string.
    if (in(n, {"settext", "setlabel", "settitle", "setmessage", "setcontenttext"}))
        return widgets::set_text(c.id, c.given(0) ? value::to_string_lossy(c.arg(0)) : std::string()), self;
    if (in(n, {"gettext", "getlabel", "gettitle", "getselecteditem"})) {
        // No text at all becomes null, while a text that happens to be empty stays an empty
        // string.
        auto t = widgets::get_text(c.id);
        return t ? value::from_str(*t) : value::null();
    }
    if (n == "setcontent") {
        // An argument that is a widget handle is added as a child; anything else is turned into
        // text. The handle test must come first, or a widget would be shown as its string form.
        if (auto child = handle_of(c.arg(0))) return widgets::add_child(c.id, *child), self;
        return widgets::set_text(c.id, c.given(0) ? value::to_string_lossy(c.arg(0)) : std::string()), self;
    }
    if (n == "getcontent") {
        // Copies the source out as a string, so nothing points into the node once the context is
        // left. A missing widget and one that is no MarkdownView both give "".
        std::string s = with_context([&](UiContext& ctx) {
            const WidgetNode* w = ctx.find(c.id);
            const auto* m = w ? std::get_if<kinds::MarkdownView>(&w->kind) : nullptr;
            return m ? m->source : std::string();
        });
        return value::from_str(s);
    }
    if (n == "setspans" || n == "setmarkup") {
        Pval a = c.arg(0);
        // The argument's type picks the parser, not the method's name: an array given to setmarkup
        // is read as spans, and a string given to setspans as markup. A missing argument goes to
        // parse_spans.
        std::vector<RichSpan> spans =
            type_code(a) == TAVUN_T_ARRAY || !c.given(0) ? widgets::parse_spans(a)
                                                         : widgets::parse_markup(value::to_string_lossy(a));
        edit(c.id, [&](UiContext&, WidgetNode& w) {
            if (auto* r = std::get_if<kinds::RichText>(&w.kind)) r->spans = spans;
        });
        return self;
    }
    if (n == "sethref" || n == "seturl") {
        std::string s = string_arg(c.args, c.count, 0, "");
        edit(c.id, [&](UiContext&, WidgetNode& w) {
            if (auto* l = std::get_if<kinds::Link>(&w.kind)) l->href = s;
        });
        return self;
    }
    if (n == "seticon") {
        std::string s = string_arg(c.args, c.count, 0, "");
        edit(c.id, [&](UiContext&, WidgetNode& w) {
            // A Button's icon is optional, so an empty name removes it. IconButton and Icon below
            // store the string as it is, empty or not.
            if (auto* b = std::get_if<kinds::Button>(&w.kind))
                b->icon = s.empty() ? std::nullopt : std::optional<std::string>(s);
            if (auto* i = std::get_if<kinds::IconButton>(&w.kind)) i->icon = s;
            if (auto* i = std::get_if<kinds::Icon>(&w.kind)) i->icon = s;
        });
        return self;
    }
    if (n == "setplaceholder") {
        std::string s = string_arg(c.args, c.count, 0, "");
        edit(c.id, [&](UiContext&, WidgetNode& w) {
            if (text::TextEdit* e = editor_of(w.kind)) e->placeholder = s;
        });
        return self;
    }
    if (n == "setpassword" || n == "setsecure") {
        bool v = bool_arg(c.args, c.count, 0, true);
        edit(c.id, [&](UiContext&, WidgetNode& w) {
            // Deliberately narrower than editor_of: a TextArea has an editor too, but is left
            // unchanged here.
            if (auto* f = std::get_if<kinds::TextField>(&w.kind)) f->password = v;
        });
        return self;
    }
    if (n == "setreadonly" || n == "seteditable") {
        bool v = bool_arg(c.args, c.count, 0, true);
        // The two names are opposites over one flag: seteditable(false) stores read_only = true.
        // Without an argument each name means what it says, so seteditable() makes the widget
        // editable.
        bool ro = n == "setreadonly" ? v : !v;
        edit(c.id, [&](UiContext&, WidgetNode& w) {
            if (text::TextEdit* e = editor_of(w.kind)) e->read_only = ro;
        });
        return self;
    }
    if (n == "setmaxlength") {
        int64_t v = int_arg(c.args, c.count, 0, 0);
        edit(c.id, [&](UiContext&, WidgetNode& w) {
            // Zero, a negative number or no argument lifts the limit. The value is capped before
            // it is narrowed, as 4294967296 would otherwise wrap to 0. Only the limit is stored
            // here; text already in the editor is not cut.
            if (text::TextEdit* e = editor_of(w.kind))
                e->max_length = v > 0 ? std::optional<uint32_t>(static_cast<uint32_t>(std::min<int64_t>(v, UINT32_MAX)))
                                      : std::nullopt;
        });
        return self;
    }
    if (n == "setrows") {
        int32_t v = static_cast<int32_t>(static_cast<uint32_t>(int_arg(c.args, c.count, 0, 4)));
        edit(c.id, [&](UiContext&, WidgetNode& w) {
            if (auto* a = std::get_if<kinds::TextArea>(&w.kind)) a->rows = v;
        });
        return self;
    }
    if (n == "selectall") {
        edit(c.id, [&](UiContext&, WidgetNode& w) {
            if (text::TextEdit* e = editor_of(w.kind)) e->select_all();
        });
        return self;
    }
    if (n == "getselection" || n == "getselectedtext") {
        // The flags keep apart cases that an empty text alone would merge: no such widget, an
        // editor with nothing selected, and a widget whose text cannot be selected.
        struct Answer {
            bool editor = false, selectable = false, found = false;
            std::string text;
        };
        Answer a = with_context([&](UiContext& ctx) {
            Answer out;
            WidgetNode* w = ctx.find(c.id);
            if (!w) return out;
            out.found = true;
            // An editor answers from its own caret and anchor, so the context's shared selection
            // is consulted just for other widgets, and counts only when this widget owns it.
            if (text::TextEdit* e = editor_of(w->kind)) {
                out.editor = true;
                out.text = selected_chars(*e);
            } else if (ctx.selection && ctx.selection->owner == c.id) {
                out.text = ctx.selection->selected_text();
            }
            WidgetKind k = w->kind_of();
            out.selectable = w->text_selection_enabled ||
                             in(kind_name(k), {"Text", "TextArea", "RichText", "TextField", "MarkdownView"});
            return out;
        });
        // getselection is for editors alone and gives null for every other widget, even one that
        // owns a static-text selection. getselectedtext goes on to the cases below.
        if (n == "getselection") return a.editor ? value::from_str(a.text) : value::null();
        if (!a.found) return value::null();
        // An editor's own selection, else the part of the window's static-text
        // selection this widget is the scope of ("" when it is another's).
        if (a.selectable) return value::from_str(a.text);
        // Where text cannot be selected, the whole text stands in for the selection: a Button
        // labelled "Save" answers "Save".
        auto t = widgets::get_text(c.id);
        return t ? value::from_str(*t) : value::null();
    }
    if (n == "settextselectionenabled") {
        bool v = bool_arg(c.args, c.count, 0, true);
        edit(c.id, [&](UiContext& ctx, WidgetNode& w) {
            w.text_selection_enabled = v;
            // A scope that stops being one takes its selection with it.
            if (!v && ctx.selection && ctx.selection->owner == c.id) ctx.selection.reset();
        });
        return self;
    }
    if (in(n, {"ison", "ischecked", "getchecked"})) return value::boolean(widgets::get_checked(c.id));
    if (in(n, {"seton", "setchecked", "setselectedstate"})) {
        bool v = bool_arg(c.args, c.count, 0, true);
        widgets::set_checked(c.id, v);
        return self;
    }
    if (n == "toggle") {
        edit(c.id, [&](UiContext& ctx, WidgetNode& w) {
            // Without this test another kind would read as unchecked through checked_of and be
            // sent a true. set_checked_in works on the context that edit has already opened.
            if (std::holds_alternative<kinds::Checkbox>(w.kind) || std::holds_alternative<kinds::Switch>(w.kind) ||
                std::holds_alternative<kinds::Radio>(w.kind))
                widgets::set_checked_in(ctx, w.id, !checked_of(w));
        });
        return self;
    }
    if (in(n, {"setvalue", "setdate", "settime", "setselectedtext", "setselecteditem"})) {
        widgets::set_value(c.id, c.arg(0));
        return self;
    }
    if (in(n, {"getvalue", "getcolor", "getdate", "gettime"}))
        return widgets::get_value(c.id);
    if (n == "setrange" || n == "setminmax") {
        // Each bound has its own default, so setrange(10) means 10 to 100.
        double lo = float_arg(c.args, c.count, 0, 0.0), hi = float_arg(c.args, c.count, 1, 100.0);
        edit(c.id, [&](UiContext&, WidgetNode& w) {
            if (auto* s = std::get_if<kinds::Slider>(&w.kind)) {
                s->min = lo;
                s->max = hi;
                // The value is fitted again after the bounds change, since one stored under the
                // old range may lie outside the new one.
                s->value = widgets::clamp_to_range(s->value, lo, hi);
            }
        });
        return self;
    }
    if (n == "setstep") {
        double v = float_arg(c.args, c.count, 0, 1.0);
        edit(c.id, [&](UiContext&, WidgetNode& w) {
            if (auto* s = std::get_if<kinds::Slider>(&w.kind)) s->step = v;
        });
        return self;
    }
    if (n == "setindeterminate") {
        bool v = bool_arg(c.args, c.count, 0, true);
        edit(c.id, [&](UiContext&, WidgetNode& w) {
            if (auto* s = std::get_if<kinds::Spinner>(&w.kind)) {
                // Having no progress is what marks a Spinner as indeterminate. Switching that off
                // keeps a progress already set, such as 0.4, and starts at 0.0 only when there is
                // none.
                if (v)
                    s->progress.reset();
                else if (!s->progress)
                    s->progress = 0.0;
            }
        });
        return self;
    }
    if (in(n, {"select", "setselected", "setselectedindex", "setselectedtab"})) {
        Pval a = c.arg(0);
        // For these classes an int is an index and anything else is a value to look up. Other
        // classes go straight to the index, 0 when none is given.
        if (in(c.cls, {"Picker", "Select", "Dropdown", "ComboBox"}) && type_code(a) != TAVUN_T_INT) {
            widgets::set_value(c.id, a);
            return self;
        }
        widgets::set_selected(c.id, int_arg(c.args, c.count, 0, 0));
        return self;
    }
    if (in(n, {"getselected", "getselectedindex", "getselectedtab"})) {
        return value::integer(widgets::get_selected(c.id));
    }
    if (n == "setoptions" || n == "setitems") {
        std::vector<std::string> list = widgets::parse_string_list(c.arg(0));
        edit(c.id, [&](UiContext&, WidgetNode& w) {
            if (auto* p = std::get_if<kinds::Picker>(&w.kind)) {
                // Pulls the selection back into the new list: with 5 selected, a list of three
                // gives 2 and an empty list gives -1, for none. A selection of -1 stays -1.
                p->selected = std::min<int32_t>(p->selected, static_cast<int32_t>(list.size()) - 1);
                p->options = list;
            }
        });
        return self;
    }
    if (n == "setgroup") {
        std::string s = string_arg(c.args, c.count, 0, "default");
        edit(c.id, [&](UiContext&, WidgetNode& w) {
            if (auto* r = std::get_if<kinds::Radio>(&w.kind)) r->group = s;
        });
        return self;
    }
    if (n == "open") {
        // A press and release 4 pixels inside the Picker's top-left corner,
        // as a click there does; nothing outside a window.
        struct Where {
            OptId window;
            int32_t x = 0, y = 0;
        };
        Where at = with_context([&](UiContext& ctx) {
            Where w;
            if (const WidgetNode* node = ctx.find(c.id)) {
                w.window = ctx.window_of(c.id);
                // The sum is made in 64 bits and then capped, because adding 4 to an x near
                // INT32_MAX would overflow an int32_t.
                w.x = static_cast<int32_t>(std::min<int64_t>(int64_t{node->rect.x} + 4, INT32_MAX));
                w.y = static_cast<int32_t>(std::min<int64_t>(int64_t{node->rect.y} + 4, INT32_MAX));
            }
            return w;
        });
        // The click is sent after with_context has returned, using the copied window and position.
        // A widget that was not found leaves the window empty, so no click is made.
        if (at.window) canvas_entry::click(*at.window, at.x, at.y);
        return self;
    }
    if (n == "togglechecklist") {
        int64_t index = int_arg(c.args, c.count, 0, 0);
        // Stays empty when no second argument is given, which means "flip"; a given one is taken
        // by its truthiness.
        std::optional<bool> state;
        if (c.given(1)) state = value::is_truthy(c.arg(1));
        struct Fired {
            std::optional<Pval> callback;
            bool state = false;
        };
        Fired f = with_context([&](UiContext& ctx) {
            Fired out;
            WidgetNode* w = ctx.find(c.id);
            auto* m = w ? std::get_if<kinds::MarkdownView>(&w->kind) : nullptr;
            if (!m) return out;
            // A negative index becomes a very large key instead of being refused.
            // getcheckliststate converts the same way, so both reach the same entry.
            uint64_t key = static_cast<uint64_t>(index);
            auto it = m->checklist_state.find(key);
            // An item without an entry counts as unchecked, so its first flip stores true. The old
            // state must be read before operator[] below, which would create the entry.
            out.state = state ? *state : !(it != m->checklist_state.end() && it->second);
            m->checklist_state[key] = out.state;
            out.callback = m->on_checklist_toggle;
            return out;
        });
        // Called once the context has been left, with the index as it was passed and the new
        // state. Nothing is called when the widget is missing or is no MarkdownView.
        if (f.callback) {
            Pval args[2] = {value::integer(index), value::boolean(f.state)};
            invoke_ui_callback_n(*f.callback, args, 2);
        }
        return self;
    }
    if (n == "getcheckliststate") {
        int64_t index = int_arg(c.args, c.count, 0, 0);
        return value::boolean(with_context([&](UiContext& ctx) {
            const WidgetNode* w = ctx.find(c.id);
            const auto* m = w ? std::get_if<kinds::MarkdownView>(&w->kind) : nullptr;
            if (!m) return false;
            // Uses find, so asking about an item does not add an entry for it; an unknown item
            // reads as false.
            auto it = m->checklist_state.find(static_cast<uint64_t>(index));
            return it != m->checklist_state.end() && it->second;
        }));
    }
    return std::nullopt;
}

}  // namespace tavun::ui::api::methods
