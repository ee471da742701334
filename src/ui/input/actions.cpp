// The action runner.
#include "gc/pin_frame.h"
#include "ui/input/clipboard.h"
#include "ui/input/input.h"
#include "ui/platform/open_url.h"
#include "ui/video/player.h"
#include "value/array.h"
#include "value/pval.h"
#include "support/script_local.h"

namespace tavun::ui::input {

namespace {
// The script thread's: its fibers run the same actions.
struct ActionHooks {
    std::function<void(WidgetId)> webview_focus;
    std::function<void(const std::string&)> clipboard;
};
const support::ScriptLocal<ActionHooks> t_hooks;

Pval make_value(const Arg& a) {
    if (const Pval* v = std::get_if<Pval>(&a)) return *v;
    if (const std::string* s = std::get_if<std::string>(&a)) return value::from_str(*s);
    const auto& list = std::get<std::vector<std::string>>(a);
    std::vector<Pval> items;
    items.reserve(list.size());
    for (const std::string& s : list) items.push_back(value::from_str(s));
    return value::list_from_values(std::move(items));
}

void run_callback(const Action& a) {
    uint32_t code = type_code(a.callback);
    if (code == TAVUN_T_ABSENT || code == TAVUN_T_NULL) return;
    // The argument values exist only in this frame: each is pinned as it is
    // made, so a collection while later ones are made, or during the call,
    // keeps them.
    std::vector<Pval> values(a.args.size(), value::null());
    tavun::gc::PinFrame pins;
    pins.pin(a.callback);
    for (size_t i = 0; i < a.args.size(); ++i) {
        values[i] = make_value(a.args[i]);
        pins.pin(values[i]);
    }
    invoke_ui_callback_n(a.callback, values.data(), values.size());
}
}  // namespace

Arg float_arg(double v) { return Arg{value::floating(v)}; }

Action Action::clipboard(std::string text) {
    Action a;
    a.kind = ClipboardWrite;
    a.text = std::move(text);
    return a;
}
Action Action::call(Pval callback, std::vector<Arg> args) {
    Action a;
    a.kind = Callback;
    a.callback = callback;
    a.args = std::move(args);
    return a;
}
Action Action::open(std::string url) {
    Action a;
    a.kind = OpenUrl;
    a.text = std::move(url);
    return a;
}
Action Action::focus_webview(WidgetId id) {
    Action a;
    a.kind = WebViewFocus;
    a.widget = id;
    return a;
}

void set_webview_focus(std::function<void(WidgetId)> f) { t_hooks->webview_focus = std::move(f); }
void set_clipboard_writer(std::function<void(const std::string&)> f) { t_hooks->clipboard = std::move(f); }

void open_url(std::string_view url) { platform::open_url(url); }

void run_actions(Actions&& actions) {
    Actions list = std::move(actions);
    // Every value the list holds stays alive until the list is done: an
    // earlier callback may destroy the widget that kept a later callback
    // or payload, and a collection may run inside it.
    tavun::gc::PinFrame held;
    for (const Action& a : list) {
        if (a.kind != Action::Callback) continue;
        held.pin(a.callback);
        for (const Arg& arg : a.args)
            if (const Pval* v = std::get_if<Pval>(&arg)) held.pin(*v);
    }
    for (const Action& a : list) {
        switch (a.kind) {
            case Action::ClipboardWrite:
                if (t_hooks->clipboard)
                    t_hooks->clipboard(a.text);
                else
                    clipboard_set(a.text);
                break;
            case Action::Callback:
                run_callback(a);
                break;
            case Action::OpenUrl:
                open_url(a.text);
                break;
            case Action::WebViewFocus:
                if (t_hooks->webview_focus) t_hooks->webview_focus(a.widget);
                break;
        }
    }
    if (!list.empty()) notify_ui_updated();
    // Player events that the input caused (seeks, play and pause).
    video::flush_events();
}

}  // namespace tavun::ui::input
