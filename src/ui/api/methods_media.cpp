// The media family: rendering and frame export on any widget, the Canvas's
// text measuring and the WebView's methods over its plain state
// (ui/webview). Setters answer the receiver.
#include <atomic>
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "font/font.h"
#include "persist/persist.h"
#include "ui/api/args.h"
#include "ui/api/method_table.h"
#include "ui/api/methods.h"
#include "ui/mod/canvas.h"
#include "ui/mod/notify.h"
#include "ui/mod/present.h"
#include "ui/webview/webview.h"
#include "value/pval.h"

namespace tavun::ui::api::methods {

namespace {
// Pixels each character counts for in measuretext; 0 means the real font is measured. Relaxed
// ordering is enough because the number stands alone and no other data is published with it.
std::atomic<int> g_fixed_text_advance{0};
}  // namespace

// A negative advance is stored as 0, so it turns the fixed measuring off just as 0 does.
void set_fixed_text_advance(int px) { g_fixed_text_advance.store(px < 0 ? 0 : px, std::memory_order_relaxed); }

namespace {

using webview::Cb;
using webview::Op;

bool slash(std::string_view s) { return s.find('/') != std::string_view::npos || s.find('\\') != std::string_view::npos; }
// A text without a slash still counts as a path when it names an existing directory, such as "."
// or a folder below the working directory. The error_code overload keeps a failing check from
// throwing; it then counts as no directory.
bool path_like(const std::string& s) {
    std::error_code ec;
    return slash(s) || std::filesystem::is_directory(s, ec);
}

// (directory, host) from the two texts in either order.
std::pair<std::string, std::string> folder_mapping(const std::string& a, const std::string& b) {
    // A text that is a path beside one without a slash settles the order: ("./dist", "app.local")
    // stays as it is and ("app.local", "./dist") is swapped. If both qualify, as with two existing
    // directory names, the first test wins and a is the directory.
    if (path_like(a) && !slash(b)) return {a, b};
    if (path_like(b) && !slash(a)) return {b, a};
    // Neither text was clearly the path, so a dot in the first marks it as the host: ("my.app",
    // "dist") gives directory "dist" and host "my.app" even when "dist" does not exist yet.
    if (!slash(a) && a.find('.') != std::string::npos) return {b, a};
    return {a, b};
}

// The size test comes first because std::equal takes its length from a alone and would read past a
// shorter b. The casts are needed since tolower is undefined for negative char values.
bool same_host(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Maps the accepted spellings of an event setter to one slot. An empty result means the name is no
// event setter, and webview_method goes on to its next test.
std::optional<Cb> callback_slot(std::string_view n) {
    if (in(n, {"onload", "onloaded", "onnavigationcompleted"})) return Cb::Load;
    if (n == "onerror") return Cb::Error;
    if (in(n, {"onnavigate", "onnavigating", "onnavigationstarting"})) return Cb::Navigate;
    if (in(n, {"ontitlechange", "ontitlechanged"})) return Cb::TitleChange;
    if (n == "onmessage") return Cb::Message;
    return std::nullopt;
}

// Runs f inside with_context with the widget's view state. The pointer is null when the widget has
// no view, so each f has to test it, and it must not be kept after f returns.
template <class F>
auto with_view(WidgetId id, F&& f) {
    return with_context([&](UiContext& c) { return f(c, webview::view(c, id)); });
}

// Tries the names in turn and gives nullopt for one it does not know, which lets media go on to
// the methods shared by other widgets. Actions go out as commands through submit_op. Settings kept
// in the View are written there first, and several are then also sent with submit_if_hosted.
std::optional<Pval> webview_method(const Call& c) {
    const MethodName n{c.name};
    // Answers the receiver at once, so a script can chain calls; a result of the operation can
    // only reach it through the optional callback.
    auto queue = [&](Op op, std::string text, std::optional<Pval> cb = std::nullopt) {
        webview::submit_op(c.id, webview::Command{op, std::move(text), cb});
        return c.receiver;
    };
    auto optional_callback = [&](uint32_t i) -> std::optional<Pval> {
        if (!c.given(i)) return std::nullopt;
        return callback_arg(c.args, c.count, i);
    };
    if (in(n, {"go", "load", "open", "seturl", "loadurl", "navigate"}))
        return queue(Op::Navigate, string_arg(c.args, c.count, 0, "about:blank"));
    if (in(n, {"sethtml", "loadhtml", "navigatetostring"})) return queue(Op::LoadHtml, string_arg(c.args, c.count, 0, ""));
    if (in(n, {"back", "goback"})) return queue(Op::Back, "");
    if (in(n, {"forward", "goforward"})) return queue(Op::Forward, "");
    if (in(n, {"reload", "refresh"})) return queue(Op::Reload, "");
    if (n == "stop") return queue(Op::Stop, "");
    if (in(n, {"opendevtools", "showdevtools"})) return queue(Op::DevTools, "");
    if (in(n, {"eval", "evaljs", "evaluate", "executescript", "runjavascript"}))
        return queue(Op::Evaluate, string_arg(c.args, c.count, 0, ""), optional_callback(1));
    if (in(n, {"capture", "screenshot", "capturepng"}))
        return queue(Op::Snapshot, string_arg(c.args, c.count, 0, "webview.png"), optional_callback(1));
    if (n == "focus") {
        with_context([&](UiContext& ctx) {
            // The generation moves only when the focus really changes, so focusing the same widget
            // twice counts once. On wrapping round it skips 0 and goes to 1. The command below is
            // submitted in either case.
            if (ctx.focus != c.id) {
                ctx.focus = c.id;
                if (++ctx.focus_generation == 0) ctx.focus_generation = 1;
            }
        });
        webview::submit_op(c.id, webview::Command{Op::Focus, "", std::nullopt});
        return c.receiver;
    }
    if (in(n, {"send", "postmessage", "sendmessage"})) {
        // A call without arguments posts an encoded null rather than nothing.
        Pval v = c.count > 0 ? c.args[0] : value::null();
        return queue(Op::PostMessage, webview::encode_value(v));
    }
    if (in(n, {"bind", "expose", "exposefunction"})) {
        // Without both a name and a callback the call changes nothing and still answers the
        // receiver.
        if (c.count >= 2 && c.given(1)) {
            std::string name = string_arg(c.args, c.count, 0, "");
            Pval cb = callback_arg(c.args, c.count, 1);
            with_view(c.id, [&](UiContext&, webview::View* w) {
                if (!w) return;
                // Binding a name again replaces its callback: the old entry goes before the new
                // one is added, so a name has at most one entry. The comparison is case-sensitive.
                std::erase_if(w->bound, [&](const auto& b) { return b.first == name; });
                w->bound.emplace_back(name, persist::persist_value(cb));
            });
            webview::submit_if_hosted(c.id, webview::Command{Op::AddInitScript, webview::bind_script(name), std::nullopt});
        }
        return c.receiver;
    }
    // Reads one text out of the view state, with an empty string standing in when the widget has
    // no view.
    auto text_of = [&](auto get) {
        return value::from_str(with_view(c.id, [&](UiContext&, webview::View* w) { return w ? get(*w) : std::string(); }));
    };
    if (in(n, {"geturl", "getsource", "getlocation"})) {
        // What the native view shows when there is one (a redirect, a link
        // followed), else the last address the view was given.
        std::shared_ptr<webview::Host> host;
        std::string url = with_view(c.id, [&](UiContext&, webview::View* w) {
            if (!w) return std::string();
            // Copying the shared_ptr keeps the host alive after with_view returns, so source() can
            // be asked outside the context. An empty answer from it falls back to the stored
            // address.
            host = w->host;
            return w->url;
        });
        if (host) {
            std::string shown = host->source();
            if (!shown.empty()) return value::from_str(shown);
        }
        return value::from_str(url);
    }
    if (in(n, {"gettitle", "getdocumenttitle"})) return text_of([](const webview::View& w) { return w.title; });
    // Null tells "no error recorded" apart from an error whose text is empty.
    if (n == "geterror") {
        std::optional<std::string> e =
            with_view(c.id, [&](UiContext&, webview::View* w) { return w ? w->error : std::nullopt; });
        return e ? value::from_str(*e) : value::null();
    }
    if (n == "isloading")
        return value::boolean(with_view(c.id, [](UiContext&, webview::View* w) { return w && w->loading; }));
    if (in(n, {"cangoback", "cangoforward"})) return value::boolean(webview::can_go(c.id, n == "cangoback"));
    // An unset zoom, like a widget without a view, reads as 1.0.
    if (in(n, {"getzoom", "getzoomfactor"}))
        return value::floating(
            with_view(c.id, [](UiContext&, webview::View* w) { return w && w->zoom ? *w->zoom : 1.0; }));
    if (in(n, {"setzoom", "setzoomfactor"})) {
        // The clamped factor is what gets stored and sent, so setzoom(10) makes getzoom answer 5.0
        // and setzoom(0.1) makes it answer 0.25.
        double z = std::clamp(float_arg(c.args, c.count, 0, 1.0), 0.25, 5.0);
        with_view(c.id, [&](UiContext&, webview::View* w) {
            if (w) w->zoom = z;
        });
        webview::Command op{Op::SetZoom, "", std::nullopt};
        op.number = z;
        webview::submit_if_hosted(c.id, std::move(op));
        return c.receiver;
    }
    if (in(n, {"addscript", "injectscript", "addinitscript", "addusertscript"})) {
        std::string s = string_arg(c.args, c.count, 0, "");
        with_view(c.id, [&](UiContext&, webview::View* w) {
            // Scripts add up in call order; adding the same text twice keeps it twice.
            if (w) w->init_scripts.push_back(s);
        });
        webview::submit_if_hosted(c.id, webview::Command{Op::AddInitScript, s, std::nullopt});
        return c.receiver;
    }
    if (in(n, {"mapfolder", "servefolder", "servedirectory"})) {
        // Without arguments the host "app.local" serves the folder ".".
        const std::pair<std::string, std::string> mapping =
            folder_mapping(string_arg(c.args, c.count, 0, "."), string_arg(c.args, c.count, 1, "app.local"));
        const std::string& dir = mapping.first;
        const std::string& host = mapping.second;
        const bool isolated = bool_arg(c.args, c.count, 2, false);
        with_view(c.id, [&](UiContext&, webview::View* w) {
            // The entry is appended without looking for an earlier one for the same host. Clearing
            // a host therefore has to erase every match.
            if (w) w->folders.push_back({host, dir, isolated});
        });
        webview::Command op{Op::MapFolder, host, std::nullopt};
        op.extra = dir;
        op.isolated = isolated;
        webview::submit_if_hosted(c.id, std::move(op));
        return c.receiver;
    }
    if (in(n, {"clearfolder", "unmapfolder", "cleardirectory", "cleardirectorymapping"})) {
        std::string host = string_arg(c.args, c.count, 0, "");
        with_view(c.id, [&](UiContext&, webview::View* w) {
            // Hosts compare without regard to case, so clearing "App.Local" also removes what was
            // mapped as "app.local".
            if (w) std::erase_if(w->folders, [&](const auto& f) { return same_host(f.host, host); });
        });
        webview::submit_if_hosted(c.id, webview::Command{Op::ClearFolder, host, std::nullopt});
        return c.receiver;
    }
    if (in(n, {"setdevtools", "setdevtoolsenabled", "setcontextmenu", "setcontextmenuenabled"})) {
        bool on = bool_arg(c.args, c.count, 0, true);
        // The four names share this branch; the prefix "setdev" separates the two devtools
        // spellings from the context menu ones. Only the view state is written here, no command is
        // submitted.
        bool devtools = n.text.starts_with("setdev");
        with_view(c.id, [&](UiContext&, webview::View* w) {
            if (w) (devtools ? w->devtools : w->context_menu) = on;
        });
        return c.receiver;
    }
    if (n == "setuseragent") {
        std::string a = string_arg(c.args, c.count, 0, "");
        with_view(c.id, [&](UiContext&, webview::View* w) {
            if (w) w->user_agent = a;
        });
        return c.receiver;
    }
    if (std::optional<Cb> slot = callback_slot(n)) {
        // Null or nothing clears the slot: a script unhooks its handler so.
        const bool given = c.given(0);
        Pval cb = given ? callback_arg(c.args, c.count, 0) : value::null();
        std::optional<std::string> waiting = with_view(c.id, [&](UiContext&, webview::View* w) -> std::optional<std::string> {
            if (!w) return std::nullopt;
            if (given) w->callbacks[static_cast<size_t>(*slot)] = cb;
            else w->callbacks[static_cast<size_t>(*slot)].reset();
            // An error recorded before the handler was set is handed to it now, so a script that
            // sets onerror late still learns of it. The text is copied out, since the callback
            // runs after with_view has returned and may itself call back into the UI.
            return given && *slot == Cb::Error ? w->error : std::nullopt;
        });
        if (waiting) invoke_ui_callback_1(cb, value::from_str(*waiting));  // after the borrow
        return c.receiver;
    }
    if (in(n, {"close", "dispose"})) {
        // The view state goes first, then the node is hidden. The node itself is not removed here,
        // so the receiver can still be answered and looked up.
        webview::remove(c.id);
        with_context([&](UiContext& ctx) {
            if (WidgetNode* w = ctx.find(c.id)) w->visible = false;
        });
        notify_ui_updated();
        return c.receiver;
    }
    return std::nullopt;
}

}  // namespace

// A WebView's own methods come before the shared ones, so "screenshot" on a WebView queues a
// snapshot while on other widgets it exports a PNG. A name webview_method does not know, such as
// "render", falls through to the tests below.
std::optional<Pval> media(const Call& c) {
    const MethodName n{c.name};
    if (c.cls == "WebView")
        if (std::optional<Pval> r = webview_method(c)) return r;
    if (in(n, {"render", "repaint", "rendertocanvas", "requestrepaint"})) {
        // Rendering works on whole windows. A widget that belongs to none renders nothing, and the
        // call still answers the receiver. The id is fetched first so that render runs outside
        // with_context.
        OptId w = with_context([&](UiContext& ctx) { return ctx.window_of(c.id); });
        if (w) present::render(*w);
        return c.receiver;
    }
    if (in(n, {"getpixel", "get_pixel"}))
        return value::integer(
            canvas_entry::pixel(c.id, int_arg(c.args, c.count, 0, 0), int_arg(c.args, c.count, 1, 0)));
    if (in(n, {"exportpng", "export_png", "screenshot"}))
        return canvas_entry::deliver(canvas_entry::encode(c.id, true), c.arg(0));
    if (in(n, {"exportppm", "export_ppm"})) return canvas_entry::deliver(canvas_entry::encode(c.id, false), c.arg(0));
    if (n == "measuretext" && c.cls == "Canvas") {
        std::string text = string_arg(c.args, c.count, 0, "");
        // With a fixed advance set, the width no longer depends on the font and the size argument
        // is ignored.
        if (const int px = g_fixed_text_advance.load(std::memory_order_relaxed)) [[unlikely]]
        {
            int64_t chars = 0;
            // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted. "né" is
            // three bytes but two characters, so with an advance of 8 it measures 16.
            for (unsigned char b : text) chars += (b & 0xC0) != 0x80;  // lead bytes
            return value::integer(chars * px);
        }
        int64_t size = int_arg(c.args, c.count, 1, 14);
        // Sizes under 7 become 6, so 0 and negative sizes still measure, and sizes above 4096
        // become 4096. Limiting the value while it is 64 bits wide keeps the narrowing to int32_t
        // from changing it.
        if (size < 7) size = 6;
        return value::integer(font::measure_text_weighted(text, static_cast<int32_t>(std::min<int64_t>(size, 4096)), false).first);
    }
    return std::nullopt;
}

}  // namespace tavun::ui::api::methods
