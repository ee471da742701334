// ui/webview/host: the web host, the native page view behind one WebView
// widget, as the web-view state sees it. An `Engine` makes hosts; the
// desktop's engine is the real one, tests install the recording fake of
// their support library (tests/support/web_fakes). Every call and every callback runs
// on the UI thread; a closed host does nothing and calls back no more.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "ui/mod/tree.h"

namespace tavun::ui::webview {

// Where a page message came from: the frame and the origin of its document
// ("scheme://host[:port]", "null" for a page without one).
struct MessageSource {
    bool main_frame = true;
    std::string origin;
};

// The host's calls into the web-view state, installed once by attach_host.
struct HostCallbacks {
    // Asked before a page replaces the view's document (`main_frame`) or
    // an embedded frame's; false cancels it.
    std::function<bool(const std::string& url, bool main_frame)> navigation_policy;
    std::function<void(bool ok, int32_t code)> navigation_result;
    std::function<void(const std::string& title)> title_change;
    std::function<void(const std::string& body, const MessageSource& from)> script_message;
};

// The outcome of a script evaluation (the JSON text of its value) or of a
// capture (PNG bytes): the text, or an error.
struct Completion {
    bool ok = false;
    std::string text;
};
using CompletionFn = std::function<void(Completion)>;

class Host {
public:
    virtual ~Host() = default;
    virtual void set_callbacks(HostCallbacks cb) = 0;
    // Errors are texts; none on success.
    virtual std::optional<std::string> navigate(const std::string& url) = 0;
    // `base`: the page's address (its origin and the base of its relative
    // addresses); empty: none, an opaque origin.
    virtual std::optional<std::string> navigate_to_string(const std::string& html, const std::string& base) = 0;
    virtual void execute_script(const std::string& js, CompletionFn done) = 0;
    virtual void run_js(const std::string& js) = 0;
    virtual void reload() = 0;
    virtual void go_back() = 0;
    virtual void go_forward() = 0;
    virtual void stop() = 0;
    virtual void capture_png(CompletionFn done) = 0;
    virtual void focus() = 0;
    virtual void open_dev_tools() = 0;
    virtual void set_zoom(double z) = 0;
    virtual void add_script_on_document_created(const std::string& js) = 0;
    virtual std::optional<std::string> map_folder(const std::string& host, const std::string& dir, bool isolated) = 0;
    virtual std::optional<std::string> clear_folder(const std::string& host) = 0;
    // Placement in device pixels inside the window: `visible` is the part
    // of the window the view shows (inside its clip, e.g. a scroll area's),
    // `view` the page's whole rectangle, which keeps its size when part of
    // it is cut off (the page does not reflow). Then visibility.
    virtual void place(Rect visible, Rect view) = 0;
    virtual void set_visible(bool shown) = 0;
    virtual bool can_go_back() const = 0;
    virtual bool can_go_forward() const = 0;
    virtual std::string title() const = 0;
    // The address of the page now showing, as scripts see it.
    virtual std::string source() const = 0;
    virtual void close() = 0;
    virtual bool closed() const = 0;

    // The text evaluated in the page to hand it one JSON value.
    void post_json(const std::string& json) {
        run_js("window.tavun && window.tavun.__receive && window.tavun.__receive(" + json + ");");
    }
};

struct EngineOptions {
    std::optional<std::string> user_agent;
    bool dev_tools = true;
    bool context_menu = true;
    // A store of its own for the view: no cookie, cache or storage of any
    // other view is seen, and nothing it keeps outlives it.
    bool ephemeral = false;
    // Subresources and embedded frames may reach public addresses only.
    // Such a view asks about main-frame pages once the engine can tell
    // them from embedded frames' (when the answer is about to replace the
    // view's document); an embedded frame's navigation is left to the
    // rules and the proxy.
    bool public_only = false;
    // The HTTP proxy every request of the view goes through
    // ("http://127.0.0.1:port"); empty for none. A proxied view has a
    // private store of its own.
    std::string proxy;
};

class Engine {
public:
    virtual ~Engine() = default;
    // Whether views can be shown now (the engine is there and so is a display).
    virtual bool available() const = 0;
    // A host for a widget of a window, or the error text.
    virtual std::variant<std::shared_ptr<Host>, std::string> create(WidgetId id, WidgetId window,
                                                                     const EngineOptions& o) = 0;
    // One turn of the engine's own event processing (the UI tick).
    virtual void pump() = 0;
    // The presenter's native window of a drawn window (an X11 window id),
    // told before its views are made or placed.
    virtual void set_native_window(WidgetId window, uint64_t native) {
        (void)window;
        (void)native;
    }
};

// The engine of the calling thread; none until one is installed. Installing
// none takes it away again.
void set_engine(Engine* e);
Engine* engine();

}  // namespace tavun::ui::webview
