// ui/input: the toolkit's input entries and what they hand to scripts.
//
// Every input entry (pointer, wheel, dropped files, keys, typed text and
// the input method) changes the widget tree while it holds the thread's
// `UiContext`, but never calls script code while it does: what must reach
// scripts or the system is recorded as `Action`s, and the entry runs them
// in order once its borrows have ended (`enter`, `run_actions`). So a
// callback may call any UI operation, even another input entry, and sees
// the tree as the handler left it.
//
// Owned here: the action record and its runner and the entry protocol.
// Links are opened through the UI's one URL check and opener
// (ui/platform/open_url.h).
// The pointer entries are in ui/input/pointer.h.
//
// UI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tavun.h"
#include "ui/mod/frame.h"
#include "ui/mod/notify.h"
#include "ui/mod/tree.h"

namespace tavun::ui::input {

// One argument of a callback action. Numbers, booleans and kept values
// are plain values; texts and lists of texts stay C++ strings until the
// runner makes them, after the borrows have ended, pinned for the call.
using Arg = std::variant<Pval, std::string, std::vector<std::string>>;

inline Arg int_arg(int64_t v) { return Arg{Pval{static_cast<uint64_t>(v), TAVUN_T_INT}}; }
Arg float_arg(double v);
inline Arg bool_arg(bool v) { return Arg{Pval{v ? 1u : 0u, TAVUN_T_BOOL}}; }
inline Arg text_arg(std::string v) { return Arg{std::move(v)}; }
inline Arg value_arg(Pval v) { return Arg{v}; }

struct Action {
    enum Kind : uint8_t { ClipboardWrite = 0, Callback = 1, OpenUrl = 2, WebViewFocus = 3 };
    Kind kind = Callback;
    std::string text;  // the clipboard text or the URL
    Pval callback = Pval{0, TAVUN_T_NULL};
    std::vector<Arg> args;
    WidgetId widget = 0;  // the web view to focus

    static Action clipboard(std::string text);
    static Action call(Pval callback, std::vector<Arg> args = {});
    static Action open(std::string url);
    static Action focus_webview(WidgetId id);
};
using Actions = std::vector<Action>;

// Adds a callback action when the slot holds a value (a null one is kept:
// the runner drops it, as it drops every callback that is absent or null).
inline void queue_call(Actions& out, const std::optional<Pval>& callback, std::vector<Arg> args = {}) {
    if (callback) out.push_back(Action::call(*callback, std::move(args)));
}

// Runs and consumes the list in order: clipboard writes, callbacks (absent
// and null ones are dropped; results ignored), URL openings and web-view
// focus. Then the UI is notified of a change, when the list was not empty.
void run_actions(Actions&& actions);

// Asks the system to open the URL through the UI's one check and opener
// (ui/platform/open_url.h: web and mail addresses only, an argument vector,
// never a shell); a refused URL and a failure to start are ignored.
void open_url(std::string_view url);

// Hooks the runner calls, per thread: the web-view focus and the clipboard
// write (by default the clipboard of ui/input/clipboard.h). Tests and the
// modules that own these services set them; an empty function restores
// the default.
void set_webview_focus(std::function<void(WidgetId)> f);
void set_clipboard_writer(std::function<void(const std::string&)> f);

// How an entry asks for a repaint before it runs: most mark the UI
// render-dirty first; the movement entry and the dropped-files entry decide
// their repaint themselves.
enum class Repaint : uint8_t { Mark, Own };

// The entry protocol: the repaint mark, then the handler under the UI call
// frame (the mutator's native borrow, the exclusive context borrow and the
// drain, ui/mod/frame.h) with the entry's action list, then, with both
// borrows ended, the actions. Returns the handler's result. Reaching an
// entry while the context is borrowed (from inside a handler) is fatal,
// as every second borrow is.
template <class F>
auto enter(Repaint repaint, F&& handler) -> decltype(handler(std::declval<UiContext&>(), std::declval<Actions&>())) {
    if (repaint == Repaint::Mark) mark_render_dirty();
    Actions actions;
    using R = decltype(handler(std::declval<UiContext&>(), std::declval<Actions&>()));
    if constexpr (std::is_void_v<R>) {
        with_context([&](UiContext& ctx) { handler(ctx, actions); });
        run_actions(std::move(actions));
    } else {
        R result = with_context([&](UiContext& ctx) -> R { return handler(ctx, actions); });
        run_actions(std::move(actions));
        return result;
    }
}

}  // namespace tavun::ui::input
