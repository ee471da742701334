// The platform's web engine over the object bridge (see wkwebview.h).
#include "ui/wkwebview/wkwebview.h"

#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "applet/applet.h"
#include "device/apple/bridge.h"
#include "device/apple/loader.h"
#include "device/apple/pool.h"
#include "ui/media_player/media_player.h"
#include "ui/mod/frame.h"
#include "ui/webview/bridge.h"
#include "ui/webview/folder.h"

namespace tavun::ui::wkwebview {

namespace ap = tavun::device::apple;
namespace rt = tavun::device::apple::rt;
using ap::BOOL;
using ap::Class;
using ap::cls;
using ap::id;
using ap::SEL;
using ap::send;
using webview::Completion;
using webview::CompletionFn;
using webview::HostCallbacks;

namespace {

// Passed by value to setFrame: and initWithFrame:, so the order and width of the fields form a
// binary contract with the platform: origin first, then size, four doubles.
struct NSRect {
    double x, y, width, height;
};

constexpr id NIL = nullptr;

class WkHost;

// The UI thread's tables.
struct Tables {
    // Each open host has three keys here: its script handler, its delegate and its web view. The
    // run-time callbacks receive one of these pointers and find the host through it.
    std::unordered_map<id, std::shared_ptr<WkHost>> owners;  // HOST_OWNERS
    // One strong handle per open host, which poll_titles walks. Together with the owner entries it
    // keeps a host alive until close().
    std::vector<std::shared_ptr<WkHost>> hosts;               // HOSTS
    // Raw task pointers used purely as identities. An entry must go before its task is released,
    // or a later task at the same address would look stopped.
    std::set<id> stopped;                                      // STOPPED_TASKS
    std::map<WidgetId, id> parents;
    // Device pixels per view unit; place() divides by it.
    double scale = 1.0;
};
// Each thread gets its own tables, so a call from another thread would see empty ones and change
// nothing the UI thread uses. Code that touches hosts or stopped tasks must run on the UI thread.
Tables& tables() {
    thread_local Tables t;
    return t;
}

// Returns a strong handle, so a callback that closes its host still has a live object until it
// returns. An unknown object gives null.
std::shared_ptr<WkHost> host_of(id object) {
    auto it = tables().owners.find(object);
    return it == tables().owners.end() ? nullptr : it->second;
}

bool responds(id object, const char* selector) {
    return object && send<BOOL>(object, "respondsToSelector:", ap::sel(selector)) != rt::NO;
}

// A text result of a script: a string as it is, a number as its value, nil
// (or anything else) as "null".
std::string result_text(id result) {
    if (!result) return "null";
    // The string test must come first: NSString answers doubleValue too, so "12px" would otherwise
    // come out as 12.
    if (responds(result, "UTF8String")) return ap::string(result);
    if (responds(result, "doubleValue")) {
        char buf[32];
        // Seventeen significant digits let a double survive the trip through text: 3 becomes "3"
        // and 0.1 becomes "0.10000000000000001". The longest result is 24 characters, which fits
        // the buffer.
        std::snprintf(buf, sizeof buf, "%.17g", send<double>(result, "doubleValue"));
        return buf;
    }
    return "null";
}

id url_with_string(const std::string& text) { return send(cls("NSURL"), "URLWithString:", ap::nsstring(text)); }
std::string absolute_string(id url) { return url ? ap::string(send(url, "absoluteString")) : std::string(); }

void load_target(id web_view, const webview::folder::Target& t) {
    if (t.file) {
        // The second URL grants read access to the whole root, not just the opened file, so the
        // page can load its neighbours.
        send<id>(web_view, "loadFileURL:allowingReadAccessToURL:", ap::file_url(t.path), ap::file_url(t.root));
        return;
    }
    id url = url_with_string(t.url);
    // NSURL gives nil for text it cannot parse; the current page then stays as it is.
    if (!url) return;
    send<id>(web_view, "loadRequest:", send(cls("NSURLRequest"), "requestWithURL:", url));
}

// A block reached as a raw pointer is called through its invoke field, and the block itself must
// be the first argument. For a navigation decision, 0 cancels and 1 allows.
void call_block(void* block, long value) {
    auto* b = static_cast<rt::BlockLayout*>(block);
    reinterpret_cast<void (*)(void*, long)>(b->invoke)(b, value);
}

// One of the four run-time classes.
BOOL clip_is_flipped(id, SEL) { return rt::YES; }
void on_script_message(id self, SEL, id controller, id message);
void on_decide_policy(id self, SEL, id web_view, id action, void* decision);
void on_navigation_finished(id self, SEL, id web_view, id navigation);
void on_navigation_failed(id self, SEL, id web_view, id navigation, id error);
void on_scheme_start(id self, SEL, id web_view, id task);
void on_scheme_stop(id self, SEL, id web_view, id task);

struct Classes {
    Class clip, handler, delegate, scheme;
};
// The list fills the fields of Classes by position, so both orders must match. An encoding names
// the return type, self, the selector and then the arguments: "v@:@@@?" is void with two objects
// and a block. Failures before and after a page starts to arrive share one function.
Classes classes() {
    using ap::method;
    return {
        ap::make_class("TavunWebClipView", "NSView", {method("isFlipped", clip_is_flipped, "c@:")}, {}),
        ap::make_class("TavunScriptHandler", "NSObject",
                       {method("userContentController:didReceiveScriptMessage:", on_script_message, "v@:@@")},
                       {"WKScriptMessageHandler"}),
        ap::make_class("TavunNavigationDelegate", "NSObject",
                       {method("webView:decidePolicyForNavigationAction:decisionHandler:", on_decide_policy, "v@:@@@?"),
                        method("webView:didFinishNavigation:", on_navigation_finished, "v@:@@"),
                        method("webView:didFailNavigation:withError:", on_navigation_failed, "v@:@@@"),
                        method("webView:didFailProvisionalNavigation:withError:", on_navigation_failed, "v@:@@@")},
                       {"WKNavigationDelegate"}),
        ap::make_class("TavunAppletSchemeHandler", "NSObject",
                       {method("webView:startURLSchemeTask:", on_scheme_start, "v@:@@"),
                        method("webView:stopURLSchemeTask:", on_scheme_stop, "v@:@@")},
                       {"WKURLSchemeHandler"}),
    };
}

// Lives in one of two states. While open, it forwards to the web view; after close(), calls that
// would reach the web view return early with a neutral or failed result, yet the native objects
// remain valid until the destructor. It must be held by a shared_ptr, because close() calls
// shared_from_this().
class WkHost : public webview::Host, public std::enable_shared_from_this<WkHost> {
public:
    // Takes over one reference to each object except the parent, so the caller must not release
    // those four afterwards.
    WkHost(id parent, id web_view, id clip, id handler, id delegate)
        : parent_(parent), web_view_(web_view), clip_(clip), handler_(handler), delegate_(delegate) {}
    ~WkHost() override {
        // The objects stay alive until the last handle goes.
        for (id o : {web_view_, clip_, handler_, delegate_}) ap::release(o);
    }

    void set_callbacks(HostCallbacks c) override { cb_ = std::move(c); }
    // Returns text only for an address that cannot be parsed. A load that fails later is reported
    // through navigation_result, and a closed host ignores the call without an error.
    std::optional<std::string> navigate(const std::string& url) override {
        if (closed_) return std::nullopt;
        ap::Pool pool;
        // Folder mappings are tried before the address is used as given, so a mapped address loads
        // its target instead.
        if (std::optional<webview::folder::Target> t = webview::folder::resolve_mapped_url(maps_, url)) {
            load_target(web_view_, *t);
            return std::nullopt;
        }
        id u = url_with_string(url);
        if (!u) return "invalid URL: " + url;
        send<id>(web_view_, "loadRequest:", send(cls("NSURLRequest"), "requestWithURL:", u));
        return std::nullopt;
    }
    std::optional<std::string> navigate_to_string(const std::string& html, const std::string& base) override {
        if (closed_) return std::nullopt;
        ap::Pool pool;
        // An empty base is passed as nil rather than as a URL made from empty text.
        send<id>(web_view_, "loadHTMLString:baseURL:", ap::nsstring(html), base.empty() ? NIL : url_with_string(base));
        return std::nullopt;
    }
    void execute_script(const std::string& js, CompletionFn done) override { evaluate(js, std::move(done)); }
    void run_js(const std::string& js) override { evaluate(js, nullptr); }
    void reload() override { plain("reload"); }
    void go_back() override { plain("goBack"); }
    void go_forward() override { plain("goForward"); }
    void stop() override { plain("stopLoading"); }
    void capture_png(CompletionFn done) override {
        if (closed_) {
            if (done) done({false, "closed"});
            return;
        }
        // The block owns the completion and runs it when the snapshot arrives, after this method
        // may have returned. It captures no host, so closing the host in between does not matter
        // to it.
        ap::NativeBlock block(ap::block2_local([done = std::move(done)](void* image, void*) {
            if (!done) return;
            if (!image) return done({false, "snapshot failed"});
            Png p = png(static_cast<id>(image));
            done({p.ok, std::move(p.bytes_or_error)});
        }));
        send<void>(web_view_, "takeSnapshotWithConfiguration:completionHandler:", NIL, block.get());
    }
    void focus() override {
        if (closed_) return;
        if (id window = send(web_view_, "window")) send<BOOL>(window, "makeFirstResponder:", web_view_);
    }
    // The second true leaves the context menu alone: configure() acts on that argument only when
    // it is false.
    void open_dev_tools() override { configure(true, true, std::nullopt); }
    void set_zoom(double z) override {
        if (!closed_ && responds(web_view_, "setPageZoom:")) send<void>(web_view_, "setPageZoom:", z);
    }
    void add_script_on_document_created(const std::string& js) override {
        if (closed_) return;
        ap::Pool pool;
        // Injection time 0 is document start, before the page's own scripts, and NO for the
        // main-frame flag makes the script run in inner frames too. A document that is already
        // loaded is not affected.
        id script = send(send(cls("WKUserScript"), "alloc"), "initWithSource:injectionTime:forMainFrameOnly:",
                         ap::nsstring(js), 0L, rt::NO);
        send<void>(controller(), "addUserScript:", script);
        // The content controller keeps its own reference, so the one from alloc is given back
        // here.
        ap::release(script);
    }
    std::optional<std::string> map_folder(const std::string& host, const std::string& dir, bool isolated) override {
        return webview::folder::map(maps_, host, dir, isolated);
    }
    std::optional<std::string> clear_folder(const std::string& host) override {
        webview::folder::clear(maps_, host);
        return std::nullopt;
    }
    // The clip view gets the visible part in the parent's coordinates, and the web view its full
    // size at an offset inside the clip. With scale 2, visible {100, 50, 300, 200} and view {100,
    // 0, 300, 250}, the clip lands at (50, 25) sized 150 by 100 and the web view at (0, -25) sized
    // 150 by 125. The flipped clip measures y downwards, so the top 25 units are cut off.
    void place(Rect visible, Rect view) override {
        if (closed_) return;
        const double s = tables().scale > 0 ? tables().scale : 1.0;
        // A side of zero or less counts as one device pixel, so neither view gets an empty or
        // negative size.
        auto side = [](int32_t v) { return static_cast<double>(v > 0 ? v : 1); };
        send<void>(clip_, "setFrame:", NSRect{visible.x / s, visible.y / s, side(visible.width) / s, side(visible.height) / s});
        // The cast to double comes before the subtraction, so distant coordinates cannot overflow
        // an integer.
        send<void>(web_view_, "setFrame:",
                   NSRect{(static_cast<double>(view.x) - visible.x) / s, (static_cast<double>(view.y) - visible.y) / s,
                          side(view.width) / s, side(view.height) / s});
    }
    void set_visible(bool shown) override {
        if (!closed_) send<void>(clip_, "setHidden:", shown ? rt::NO : rt::YES);
    }
    bool can_go_back() const override { return !closed_ && send<BOOL>(web_view_, "canGoBack") != rt::NO; }
    bool can_go_forward() const override { return !closed_ && send<BOOL>(web_view_, "canGoForward") != rt::NO; }
    std::string title() const override {
        if (closed_) return {};
        ap::Pool pool;
        return ap::string(send(web_view_, "title"));
    }
    std::string source() const override {
        if (closed_) return {};
        ap::Pool pool;
        return webview::folder::reported_url(maps_, absolute_string(send(web_view_, "URL")));
    }
    void close() override {
        if (closed_) return;
        // Set before anything else, so a nested close() returns at once and call_slot() does not
        // put a running callable back.
        closed_ = true;
        // The callables of the web-view state hold this host: dropping them
        // breaks the cycle.
        HostCallbacks gone = std::move(cb_);
        // A moved-from callable is in an unspecified state, so the slots are emptied explicitly
        // before the old callables are destroyed. The tables still hold this host at that point,
        // so dropping the callables' handles does not destroy it.
        cb_ = {};
        gone = {};
        ap::Pool pool;
        send<void>(web_view_, "stopLoading");
        send<void>(web_view_, "setNavigationDelegate:", NIL);
        id ucc = controller();
        // The name must equal the one create_now() registered.
        send<void>(ucc, "removeScriptMessageHandlerForName:", ap::nsstring("tavun"));
        send<void>(ucc, "removeAllUserScripts");
        send<void>(clip_, "removeFromSuperview");
        Tables& t = tables();
        std::shared_ptr<WkHost> keep = shared_from_this();  // the tables may hold the last handles
        // From here on the run-time callbacks find no host: messages and navigation events are
        // dropped, and navigation decisions default to allow.
        for (id o : {handler_, delegate_, web_view_}) t.owners.erase(o);
        std::erase_if(t.hosts, [&](const std::shared_ptr<WkHost>& h) { return h.get() == this; });
    }
    bool closed() const override { return closed_; }

    // Dev tools, the page's context menu and the user agent; only adds.
    void configure(bool dev_tools, bool context_menu, const std::optional<std::string>& user_agent) {
        if (closed_) return;
        ap::Pool pool;
        if (dev_tools) {
            if (responds(web_view_, "setInspectable:")) send<void>(web_view_, "setInspectable:", rt::YES);
            send<void>(send(send(web_view_, "configuration"), "preferences"), "setValue:forKey:",
                       send(cls("NSNumber"), "numberWithBool:", rt::YES), ap::nsstring("developerExtrasEnabled"));
        }
        // Takes effect from the next document on, which is why create_now() calls configure()
        // before it hands out the host.
        if (!context_menu) add_script_on_document_created(std::string(webview::bridge::NO_CONTEXT_MENU_SCRIPT));
        if (user_agent) send<void>(web_view_, "setCustomUserAgent:", ap::nsstring(*user_agent));
    }

    // The slot discipline of every callback call: the callable is out of its
    // slot while it runs (a nested delivery finds nothing); afterwards it is
    // dropped when the host was closed, replaced when the slot was filled
    // again, else put back.
    template <class Fn, class Call>
    bool call_slot(Fn HostCallbacks::*slot, Call&& call) {
        // The callable now lives on this stack frame, so a callback that closes the host or
        // installs a new callable does not destroy the one that is running.
        Fn f = std::move(cb_.*slot);
        cb_.*slot = nullptr;
        if (!f) return false;
        call(f);
        // If the callback installed a replacement, the slot is no longer empty and f is dropped;
        // otherwise f goes back for the next event.
        if (!closed_ && !(cb_.*slot)) cb_.*slot = std::move(f);
        return true;
    }
    void finish_navigation(bool ok, int32_t code) {
        call_slot(&HostCallbacks::navigation_result, [&](auto& f) { f(ok, code); });
        // The result callback may have closed the host; refresh_title() checks for that itself.
        refresh_title();
    }
    void refresh_title() {
        if (closed_) return;
        std::string now = title();
        if (now == title_) return;
        // Stored before the callback runs, so a nested refresh with the same title finds no change
        // and does not report it twice. The callback gets the local copy, which a nested refresh
        // cannot overwrite.
        title_ = now;
        call_slot(&HostCallbacks::title_change, [&](auto& f) { f(now); });
    }
    void message(const std::string& body, bool main_frame) {
        // The origin comes from source(), the address of the view's page; main_frame travels
        // beside it to mark messages sent by an inner frame.
        webview::MessageSource from{main_frame, webview::bridge::origin_of(source())};
        call_slot(&HostCallbacks::script_message, [&](auto& f) { f(body, from); });
    }
    // Allow (true) or cancel a main-frame navigation that no mapping took.
    bool policy(const std::string& url) {
        // Stays true when the slot is empty, which includes a decision requested while the policy
        // callable is already running.
        bool allow = true;
        call_slot(&HostCallbacks::navigation_policy, [&](auto& f) { allow = f(url, true); });
        return allow;
    }
    const std::vector<webview::folder::Mapping>& mappings() const { return maps_; }
    id web_view() const { return web_view_; }

private:
    // The configuration property returns a copy, but the copy refers to the same content
    // controller, so changes made through it reach the live view.
    id controller() const { return send(send(web_view_, "configuration"), "userContentController"); }
    void plain(const char* selector) {
        if (!closed_) send<void>(web_view_, selector);
    }
    // A completion, when given, gets an answer on a closed host too, so callers do not wait for
    // nothing. Script errors are reduced to one fixed text.
    void evaluate(const std::string& js, CompletionFn done) {
        if (closed_) {
            if (done) done({false, "the script failed"});
            return;
        }
        ap::Pool pool;
        ap::NativeBlock block(ap::block2_local([done = std::move(done)](void* result, void* error) {
            if (!done) return;
            if (error) return done({false, "the script failed"});
            done({true, result_text(static_cast<id>(result))});
        }));
        send<void>(web_view_, "evaluateJavaScript:completionHandler:", ap::nsstring(js), block.get());
    }

    std::vector<webview::folder::Mapping> maps_;
    std::string title_;
    [[maybe_unused]] id parent_;  // not owned
    id web_view_, clip_, handler_, delegate_;
    HostCallbacks cb_;
    bool closed_ = false;
};

void on_script_message(id self, SEL, id, id message) {
    std::shared_ptr<WkHost> h = host_of(self);
    if (!h) return;
    ap::Pool pool;
    id body = send(message, "body");
    // A body that is not a string is still delivered, as empty text.
    std::string text = body && responds(body, "UTF8String") ? ap::string(body) : std::string();
    id frame = send(message, "frameInfo");
    const bool main_frame = !frame || send<BOOL>(frame, "isMainFrame") != rt::NO;
    h->message(text, main_frame);
}

// WebKit requires the decision block to be called exactly once, so every path through this
// function must do so.
void on_decide_policy(id self, SEL, id, id action, void* decision) {
    std::shared_ptr<WkHost> h = host_of(self);
    if (!h) return call_block(decision, 1);
    ap::Pool pool;
    // Frames inside a page are never checked.
    id frame = send(action, "targetFrame");
    // A nil target frame, as for a link that opens a new window, passes this test and is handled
    // like a main-frame navigation.
    if (frame && send<BOOL>(frame, "isMainFrame") == rt::NO) return call_block(decision, 1);
    const std::string url = absolute_string(send(send(action, "request"), "URL"));
    if (std::optional<webview::folder::Target> t = webview::folder::resolve_mapped_url(h->mappings(), url)) {
        // The original navigation is cancelled before the target is loaded in its place. That load
        // is a navigation of its own and asks for a decision here again.
        call_block(decision, 0);
        load_target(h->web_view(), *t);
        return;
    }
    call_block(decision, h->policy(url) ? 1 : 0);
}

void on_navigation_finished(id self, SEL, id, id) {
    // The finish event carries no status, so 200 stands for success.
    if (std::shared_ptr<WkHost> h = host_of(self)) h->finish_navigation(true, 200);
}

void on_navigation_failed(id self, SEL, id, id, id error) {
    std::shared_ptr<WkHost> h = host_of(self);
    if (!h) return;
    // The platform's error code is passed on, such as -1003 for a host name that was not found; -1
    // stands for a missing error object.
    const int32_t code = error ? static_cast<int32_t>(send<long>(error, "code")) : -1;
    h->finish_navigation(false, code);
}

// Answers a scheme task with status 200 and the headers of every answer.
void respond(id task, id url, const std::string& mime, const std::string& body) {
    ap::Pool pool;
    const std::string length = std::to_string(body.size());
    const char* const keys[] = {"Content-Type", "Content-Length", "Cross-Origin-Opener-Policy",
                                "Cross-Origin-Embedder-Policy", "Cross-Origin-Resource-Policy", "Cache-Control"};
    // Pairs with keys by position. The opener and embedder policies together make a page
    // cross-origin isolated, and no-store keeps answers out of the cache, so a changed file shows
    // on the next load.
    const std::string values[] = {mime, length, "same-origin", "require-corp", "same-origin", "no-store"};
    // The size, the loop bound and the count given to the dictionary must all follow the number of
    // headers.
    id k[6], v[6];
    for (int i = 0; i < 6; ++i) {
        k[i] = ap::nsstring(keys[i]);
        v[i] = ap::nsstring(values[i]);
    }
    id headers = send(cls("NSDictionary"), "dictionaryWithObjects:forKeys:count:", static_cast<const id*>(v),
                      static_cast<const id*>(k), 6UL);
    id response = send(send(cls("NSHTTPURLResponse"), "alloc"), "initWithURL:statusCode:HTTPVersion:headerFields:", url,
                       200L, ap::nsstring("HTTP/1.1"), headers);
    send<void>(task, "didReceiveResponse:", response);
    ap::release(response);
    send<void>(task, "didReceiveData:", ap::nsdata(body));
    send<void>(task, "didFinish");
}

// Ends the task with an error. It replaces respond() and must not follow it on the same task.
void fail(id task) {
    ap::Pool pool;
    id error = send(cls("NSError"), "errorWithDomain:code:userInfo:", ap::nsstring(webview::folder::SCHEME),
                    static_cast<long>(webview::folder::NOT_SERVED), NIL);
    send<void>(task, "didFailWithError:", error);
}

// A retained scheme task on its proxy round trip, with its host held
// weakly. Released on the UI thread only.
struct SendId {
    id task;
    // Weak, so a slow request does not keep a closed host alive.
    std::weak_ptr<WkHost> host;
    SendId(id t, std::weak_ptr<WkHost> h) : task(ap::retain(t)), host(std::move(h)) {}
    SendId(const SendId&) = delete;
    SendId& operator=(const SendId&) = delete;
    ~SendId() {
        // The tables belong to one thread, so this erases the right entry only on the UI thread.
        // It comes before the release, while the address still belongs to this task.
        tables().stopped.erase(task);
        ap::release(task);
    }
};

void finish_proxy_task(SendId& s, const std::string& bytes) {
    // Erasing both tests and clears the mark: a count of 1 means WebKit stopped the task during
    // the round trip, and answering it now would raise an exception.
    const bool stopped = tables().stopped.erase(s.task) > 0;
    std::shared_ptr<WkHost> h = s.host.lock();
    if (stopped || !h || h->closed()) return;
    ap::Pool pool;
    respond(s.task, send(send(s.task, "request"), "URL"), "application/octet-stream", bytes);
}

// The host is looked up by the web view, because the scheme handler object is not among the
// owners.
void on_scheme_start(id, SEL, id web_view, id task) {
    ap::Pool pool;
    id url = send(send(task, "request"), "URL");
    const std::string text = absolute_string(url);
    const webview::folder::SchemeRequest r = webview::folder::split_scheme_url(text);
    std::shared_ptr<WkHost> h = host_of(web_view);
    // Proxy paths are recognised before the mappings, so they need no mapped folder.
    if (applet::disabled::is_proxy_path(r.path)) {
        auto held = std::make_shared<SendId>(task, h);
        // The request runs off the UI thread and gets only the address as plain text. The lambda
        // is mutable so that held is truly moved into the queued closure; a const capture would be
        // copied, and the worker could then drop the last handle on its own thread.
        std::thread([held = std::move(held), text]() mutable {
            std::string answer = applet::disabled::proxy_request(text);
            ap::on_queue(ap::main_queue(), [held = std::move(held), answer = std::move(answer)] {
                finish_proxy_task(*held, answer);
            });
        }).detach();
        return;
    }
    if (h) {
        const webview::folder::Mapping* m = webview::folder::serving_mapping(h->mappings(), r.host);
        if (m)
            if (std::optional<webview::folder::File> f = webview::folder::mapped_file(m->root, r.path))
                return respond(task, url, f->mime, f->bytes);
    }
    // Reached when there is no host, no mapping for the name or no file at the path.
    fail(task);
}

void on_scheme_stop(id, SEL, id, id task) { tables().stopped.insert(task); }

}  // namespace

bool available() {
    // The framework is loaded first, because the class lookup succeeds only once WebKit is in the
    // process.
    return ap::framework("WebKit") != nullptr && rt::objc_getClass("WKWebView") != nullptr;
}

// Gives back either a live host or an error text. A missing parent is reported with the same text
// as a missing framework.
std::variant<std::shared_ptr<webview::Host>, std::string> create_now(id parent, bool allow_autoplay,
                                                                      const webview::EngineOptions& o) {
    if (!parent || !available()) return std::string("WebKit.framework is not available");
    // What this engine cannot hold a view to, it refuses to make.
    if (o.public_only) return std::string("the web engine cannot block local addresses");
    if (!o.proxy.empty()) return std::string("the web engine cannot use the view's proxy");
    ap::Pool pool;
    const Classes c = classes();
    // Starts tiny and hidden; place() and set_visible() bring it on screen.
    id clip = send(send(c.clip, "alloc"), "initWithFrame:", NSRect{0, 0, 1, 1});
    send<void>(clip, "setHidden:", rt::YES);
    if (responds(clip, "setClipsToBounds:")) send<void>(clip, "setClipsToBounds:", rt::YES);
    id configuration = ap::alloc_init(cls("WKWebViewConfiguration"));
    // Zero is the empty set of media types, so none of them waits for a user action.
    if (allow_autoplay) send<void>(configuration, "setMediaTypesRequiringUserActionForPlayback:", 0UL);
    if (o.ephemeral)
        send<void>(configuration, "setWebsiteDataStore:", send(cls("WKWebsiteDataStore"), "nonPersistentDataStore"));
    id controller = send(configuration, "userContentController");
    id scheme = ap::alloc_init(c.scheme);
    // The web view copies its configuration when it is created, so the scheme handler and the data
    // store must be set before that.
    send<void>(configuration, "setURLSchemeHandler:forURLScheme:", scheme, ap::nsstring(webview::folder::SCHEME));
    id handler = ap::alloc_init(c.handler);
    send<void>(controller, "addScriptMessageHandler:name:", handler, ap::nsstring("tavun"));
    id web_view = send(send(cls("WKWebView"), "alloc"), "initWithFrame:configuration:", NSRect{0, 0, 1, 1}, configuration);
    if (!web_view) {
        // The delegate does not exist yet, so these four are all there is to give back.
        for (id x : {configuration, scheme, handler, clip}) ap::release(x);
        return std::string("could not create a WKWebView");
    }
    id delegate = ap::alloc_init(c.delegate);
    // The web view's copy of the configuration keeps the scheme handler alive. The delegate is
    // different: the web view refers to it weakly, so the host must own it.
    ap::release(configuration);
    ap::release(scheme);
    send<void>(web_view, "setNavigationDelegate:", delegate);
    send<void>(clip, "addSubview:", web_view);
    send<void>(parent, "addSubview:", clip);
    auto host = std::make_shared<WkHost>(parent, web_view, clip, handler, delegate);
    Tables& t = tables();
    for (id owner : {handler, delegate, web_view}) t.owners[owner] = host;
    t.hosts.push_back(host);
    host->configure(o.dev_tools, o.context_menu, o.user_agent);
    return std::shared_ptr<webview::Host>(host);
}

// Catches titles that a page changes by script without a navigation, which no navigation event
// would report.
void poll_titles() {
    // A copy: a title callback may open or close hosts.
    std::vector<std::shared_ptr<WkHost>> hosts = tables().hosts;
    for (const std::shared_ptr<WkHost>& h : hosts) h->refresh_title();
}

// Converts in two steps, from the image to TIFF data and from a bitmap of that to PNG, which is
// file type 4.
Png png(id image) {
    ap::Pool pool;
    id tiff = image ? send(image, "TIFFRepresentation") : NIL;
    id rep = send(cls("NSBitmapImageRep"), "imageRepWithData:", tiff);
    if (!rep) return {false, "snapshot encoding failed"};
    id data = send(rep, "representationUsingType:properties:", 4UL, send(cls("NSDictionary"), "dictionary"));
    if (!data) return {false, "snapshot encoding failed"};
    const unsigned long length = send<unsigned long>(data, "length");
    const void* bytes = send<const void*>(data, "bytes");
    if (length == 0 || !bytes) return {false, "snapshot is empty"};
    // The explicit length matters because PNG data contains zero bytes. The copy is made before
    // the pool drains and can free the data.
    return {true, std::string(static_cast<const char*>(bytes), length)};
}

bool Engine::available() const { return wkwebview::available(); }

std::variant<std::shared_ptr<webview::Host>, std::string> Engine::create(WidgetId id_, WidgetId window,
                                                                          const webview::EngineOptions& o) {
    auto it = tables().parents.find(window);
    // Autoplay is allowed only when a media player exists under the same widget id. A window
    // without a recorded parent passes nil, which create_now() turns into an error.
    return create_now(it == tables().parents.end() ? NIL : it->second, media_player::exists(id_), o);
}

void Engine::pump() {
    // Pending native events run first, so the title poll sees what they changed.
    ap::pump();
    poll_titles();
}

// Applies to views created later; existing ones stay under the parent they were added to.
void Engine::set_parent_view(WidgetId window, id view) { tables().parents[window] = view; }
void Engine::set_scale(double s) { tables().scale = s; }

void Engine::set_native_window(WidgetId window, uint64_t native) {
    // The placement pass of a drawn window: its content view is the parent
    // of the window's new views, and the UI's scale (read from the context
    // after its drain, under the mutator's native borrow) divides the device
    // pixels it places them at.
    set_parent_view(window, reinterpret_cast<id>(static_cast<uintptr_t>(native)));
    set_scale(with_context([](UiContext& c) { return static_cast<double>(c.scale); }));
}

// One engine per thread, in step with the per-thread tables it works on.
Engine& engine() {
    thread_local Engine e;
    return e;
}

// Three times host_count() while the tables are consistent, as each host has three owner keys;
// both return to zero once every host is closed.
size_t host_owner_count() { return tables().owners.size(); }
size_t host_count() { return tables().hosts.size(); }
size_t stopped_task_count() { return tables().stopped.size(); }

}  // namespace tavun::ui::wkwebview
