// Appending and describing input actions (queue.h).
#include "ui/input/queue.h"

#include <cmath>

#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"

namespace tavun::ui::input {

void queue_callback(Actions& out, const std::optional<Pval>& callback, std::vector<Pval> args) {
    out.push_back(Action{Action::Callback{callback.value_or(value::absent()), std::move(args)}});
}

void queue_clipboard(Actions& out, std::string text) { out.push_back(Action{Action::ClipboardWrite{std::move(text)}}); }

void queue_url(Actions& out, std::string url) { out.push_back(Action{Action::OpenUrl{std::move(url)}}); }

void queue_webview_focus(Actions& out, WidgetId widget) { out.push_back(Action{Action::WebViewFocus{widget}}); }

namespace {

std::string value_text(Pval v) {
    switch (type_code(v)) {
    case TAVUN_T_ABSENT: return "absent";
    case TAVUN_T_NULL: return "null";
    case TAVUN_T_BOOL: return value::is_truthy(v) ? "true" : "false";
    case TAVUN_T_INT: return std::to_string(value::to_int(v));
    case TAVUN_T_STRING: return "\"" + std::string(value::string_bytes(v)) + "\"";
    case TAVUN_T_ARRAY: {
        std::string s = "[";
        if (v.payload) {
            const TavunArray* a = value::array_block(v);
            for (uint64_t i = 0; i < a->entries.len; i++) {
                if (i) s += ", ";
                s += value_text(a->entries[i].value);
            }
        }
        return s + "]";
    }
    default: return value::to_string_lossy(v);
    }
}

}  // namespace

std::string describe(const Action& a) {
    if (auto* c = std::get_if<Action::ClipboardWrite>(&a.v)) return "clipboard \"" + c->text + "\"";
    if (auto* u = std::get_if<Action::OpenUrl>(&a.v)) return "url \"" + u->url + "\"";
    if (auto* f = std::get_if<Action::WebViewFocus>(&a.v)) return "focus " + std::to_string(f->widget);
    const auto& cb = std::get<Action::Callback>(a.v);
    std::string s = "callback " + value_text(cb.callback) + " (";
    for (size_t i = 0; i < cb.args.size(); i++) {
        if (i) s += ", ";
        s += value_text(cb.args[i]);
    }
    return s + ")";
}

std::vector<std::string> describe(const Actions& list) {
    std::vector<std::string> out;
    for (const Action& a : list) out.push_back(describe(a));
    return out;
}

}  // namespace tavun::ui::input
