// libFuzzer target of the widget method dispatch: a random tree of widgets,
// then random method calls (known names in any letter case, unknown names,
// stale ids) with random arguments (ints, floats, texts, null, handles of
// other widgets, arrays). Undefined methods raise Error; nothing may crash,
// and after every call the tree invariants hold: every listed child is
// known and names its lister as parent, and every parent chain ends within
// the number of widgets (no cycles). Some calls go through the procedural
// ui_ entries instead (those that fire no callback), over the same tree.
#include <cstdint>
#include <string>
#include <vector>

#include "common.h"
#include "errors/errors.h"
#include "module/module.h"
#include "ui/anim/anim.h"
#include "ui/api/dispatch.h"
#include "ui/mod/frame.h"
#include "ui/mod/notify.h"
#include "ui/widgets/ops.h"
#include "value/array.h"
#include "value/pval.h"

using namespace tavun;
using namespace tavun::ui;

namespace {

class Bytes {
public:
    Bytes(const uint8_t* d, size_t n) : d_(d), n_(n) {}
    bool empty() const { return i_ >= n_; }
    uint8_t byte() { return i_ < n_ ? d_[i_++] : 0; }
    int64_t i64() {
        uint64_t v = 0;
        for (int k = 0; k < 8; k++) v = (v << 8) | byte();
        return static_cast<int64_t>(v);
    }
    std::string text() {
        size_t len = byte() % 12;
        std::string s;
        for (size_t k = 0; k < len; k++) s += static_cast<char>(byte());
        return s;
    }

private:
    const uint8_t* d_;
    size_t n_;
    size_t i_ = 0;
};

Pval random_arg(Bytes& in, const std::vector<WidgetId>& ids) {
    switch (in.byte() % 8) {
        case 0: return value::null();
        case 1: return value::integer(static_cast<int8_t>(in.byte()));
        case 2: return value::integer(in.i64());
        case 3: return value::floating(static_cast<double>(in.i64()) / 1024.0);
        case 4: return value::from_str(in.text());
        case 5: return value::boolean(in.byte() & 1);
        case 6: return handle_value(ids.empty() ? 0 : ids[in.byte() % ids.size()]);
        default: {
            std::vector<Pval> items;
            for (int k = in.byte() % 4; k > 0; k--) items.push_back(value::integer(static_cast<int8_t>(in.byte())));
            return value::list_from_values(std::move(items));
        }
    }
}

void check_tree(const std::vector<WidgetId>& ids) {
    with_context([&](UiContext& ctx) {
        for (const auto& [id, node] : ctx.widgets) {
            for (WidgetId child : node.children()) {
                const WidgetNode* c = ctx.find(child);
                fuzz::check(c != nullptr);
                fuzz::check(c->parent == id);
            }
            OptId cur = node.parent;
            size_t steps = 0;
            while (cur && steps <= ctx.widgets.size()) {
                const WidgetNode* p = ctx.find(*cur);
                if (!p) break;
                cur = p->parent;
                steps++;
            }
            fuzz::check(steps <= ctx.widgets.size());
        }
    });
    (void)ids;
}

// One procedural entry on `target` (or on a random value) with random
// arguments; widgets it makes join `ids`.
void call_entry(Bytes& in, std::vector<WidgetId>& ids, WidgetId target) {
    auto arg = [&] { return random_arg(in, ids); };
    const Pval w = (in.byte() % 8 == 0) ? arg() : handle_value(target);
    Pval made = value::null();
    switch (in.byte() % 18) {
        case 0: ui_window_set_content(w, arg()); break;
        case 1: ui_container_add_child(w, arg()); break;
        case 2: {
            Pval a = arg(), b = arg(), c = arg(), d = arg();
            ui_widget_set_padding(w, a, b, c, d);
            break;
        }
        case 3: {
            Pval styles = tavun_new_array();
            for (int k = in.byte() % 4; k > 0; k--) {
                static const char* const KEYS[] = {"padding", "margin", "width", "h", "gap", "border", "bold",
                                                   "align", "opacity", "color", "fontSize", "visible"};
                styles = tavun_array_set(styles, value::from_str(KEYS[in.byte() % 12]), arg());
            }
            ui_widget_set_style(w, styles);
            break;
        }
        case 4: ui_widget_set_size(w, arg(), arg()); break;
        case 5: made = ui_scrollview_create(arg()); break;
        case 6: {
            Pval a = arg(), b = value::integer(static_cast<int8_t>(in.byte()));
            made = ui_picker_create(a, b, value::null());
            break;
        }
        case 7: ui_text_set_content(w, arg()); break;
        case 8: ui_checkbox_set_checked(w, arg()); break;
        case 9: ui_slider_set_value(w, arg()); break;
        case 10: ui_picker_set_selected(w, arg()); break;
        case 11: ui_widget_set_border(w, arg(), arg()); break;
        case 12: ui_widget_set_alignment(w, arg()); break;
        case 13: ui_get_layout_info(w); break;
        case 14: made = ui_window_create(arg(), arg(), arg()); break;
        case 15: made = ui_column_create(arg(), arg()); break;
        case 16: ui_widget_set_spacing(w, arg()); break;
        default: {
            Pval a = arg(), b = arg();
            made = ui_slider_create(a, b, arg(), value::null());
            break;
        }
    }
    if (is_handle_value(made) && ids.size() < 64) ids.push_back(made.payload);
}

}  // namespace

// The procedural entries can export frames to a named file.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The UI's hooks come with its module record.
    tavun::module::register_all();
    fuzz::confine_files();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input input;
    Bytes in(data, size);
    std::vector<WidgetId> ids;
    for (int k = 1 + in.byte() % 8; k > 0; k--)
        ids.push_back(insert_widget(make_kind(static_cast<WidgetKind>(in.byte() % WIDGET_KIND_COUNT))));
    for (size_t k = 1; k < ids.size(); k++) widgets::add_child(ids[in.byte() % k], ids[k]);

    for (int calls = 0; calls < 64 && !in.empty(); calls++) {
        WidgetId target = (in.byte() % 16 == 0) ? 0 : ids[in.byte() % ids.size()];
        if (in.byte() % 4 == 0) {
            call_entry(in, ids, target);
            check_tree(ids);
            continue;
        }
        std::string name;
        if (in.byte() % 8 == 0) {
            name = in.text();
        } else {
            size_t pick = (static_cast<size_t>(in.byte()) << 8 | in.byte()) % api::method_name_count();
            name = std::string(api::method_name_at(pick));
            for (char& ch : name)
                if ((in.byte() & 1) && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
        }
        std::vector<Pval> args;
        for (int a = in.byte() % 5; a > 0; a--) args.push_back(random_arg(in, ids));
        // A simulated tick runs every timer callback due before its new
        // clock, a repeating timer once per interval: a script that
        // advances by 2^62 ms over a 1 ms timer asked for that many calls.
        // The target advances by less than a minute at a time.
        std::string lower = name;
        for (char& ch : lower)
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
        if ((lower == "tick" || lower == "advancetime") && !args.empty())
            args[0] = value::integer(static_cast<int64_t>(in.byte()) * 200);
        try {
            api::call_widget_method(target, name, args.data(), static_cast<uint32_t>(args.size()), handle_value(target));
        } catch (const errors::Raise&) {
            // an undefined method or a refused receiver class; a stored
            // callback (a builtin's name) that refused its arguments
        }
        check_tree(ids);
    }
    with_context([&](UiContext& ctx) {
        for (WidgetId id : ids) widgets::destroy(ctx, id);
    });
    // Timers and tweens an input left would otherwise pile up in the next.
    anim::reset();
    take_render_dirty();
    take_mobile_dirty();
    return 0;
}
