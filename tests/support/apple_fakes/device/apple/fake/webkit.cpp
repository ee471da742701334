// Fake WebKit with the Foundation and AppKit pieces of web views (see
// device/apple/webkit_fakes.h).
#include "device/apple/webkit_fakes.h"

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>

#include "device/apple/bridge.h"
#include "device/apple/fake/fakes.h"

namespace tavun::device::apple::fake {
namespace {

using rt::BOOL;
using rt::id;
using rt::SEL;

// Four doubles in the order of CGRect's origin and size, because the view methods receive a CGRect
// by value under the encoding {CGRect={CGPoint=dd}{CGSize=dd}}. Reordering or adding a field would
// make them read the wrong numbers.
struct Rect {
    double x, y, w, h;
};

std::string yes_no(BOOL b) { return b ? "YES" : "NO"; }

// ---- Foundation ----
struct Request : State {
    // Retained by request_with_url and released with this state. Releasing nil does nothing, so a
    // request made without a URL is fine.
    id url = nullptr;
    ~Request() override { rt::objc_release(url); }
};
struct HttpResponse : State {
    id url = nullptr;
    long status = 0;
    std::string version;
    std::map<std::string, std::string> headers;
    ~HttpResponse() override { rt::objc_release(url); }
};
// Attached to the NSError objects that error_with_domain makes. The userInfo dictionary is not
// kept.
struct CodedError : State {
    std::string domain;
    long code = 0;
};
// Stands for an image as plain bytes. A snapshot's scripted text goes unchanged from the NSImage
// through TIFFRepresentation and the NSBitmapImageRep to the encoded data, so a test can compare
// the end result with the text it set.
struct Snapshot : State {
    std::string bytes;
};

// URLs as the other fakes make them (AppKit's "URLWithString:" among
// them): an NSURL whose path is the text; a text with a scheme is a web
// address, anything else a file path.
id web_url(const std::string& text) {
    return send<id>(as_id(rt::objc_getClass("NSURL")), "fileURLWithPath:", ns_string(text));
}
id url_absolute(id self, SEL) {
    const std::string path = string_of(send<id>(self, "path"));
    if (path.find("://") != std::string::npos || path.starts_with("about:")) return ns_string(path);
    return ns_string("file://" + path);
}
std::string url_text(id url) { return url ? string_of(send<id>(url, "absoluteString")) : std::string(); }

id request_with_url(id, SEL, id url) {
    auto* r = new Request;
    r->url = rt::objc_retain(url);
    return rt::objc_autorelease(make("NSURLRequest", r));
}
id request_url(id self, SEL) { return state<Request>(self)->url; }

// Copies the fields out of the Objective-C arguments, so that task_response can later read them as
// plain C++ values.
id response_init(id self, SEL, id url, long status, id version, id headers) {
    auto* r = new HttpResponse;
    r->url = rt::objc_retain(url);
    r->status = status;
    r->version = string_of(version);
    // The loop looks up just these names, and a header outside the list is dropped. To let a test
    // see another header, add its name here.
    for (const char* name : {"Content-Type", "Content-Length", "Cross-Origin-Opener-Policy",
                             "Cross-Origin-Embedder-Policy", "Cross-Origin-Resource-Policy", "Cache-Control",
                             "Content-Range", "Accept-Ranges"})
        if (id v = send<id>(headers, "objectForKey:", ns_string(name))) r->headers[name] = string_of(v);
    // The number of headers passed in, stored under the made-up name "count". It shows a test that
    // a header outside the list above was sent: two listed headers and one unlisted give two
    // entries and a count of "3".
    r->headers["count"] = std::to_string(send<unsigned long>(headers, "count"));
    attach(self, r);
    return self;
}

id error_with_domain(id, SEL, id domain, long code, id) {
    auto* e = new CodedError;
    e->domain = string_of(domain);
    e->code = code;
    return rt::objc_autorelease(make("NSError", e));
}
// An NSError may come from another fake and carry no CodedError, hence the null check. Such an
// error reads as code 0, and its domain as an empty string.
long error_code(id self, SEL) {
    auto* e = state<CodedError>(self);
    return e ? e->code : 0;
}
id error_domain(id self, SEL) {
    auto* e = state<CodedError>(self);
    return ns_string(e ? e->domain : "");
}
// Calls the method's implementation directly. Nil for self and selector works because
// error_with_domain uses neither.
id coded_error(const std::string& domain, long code) {
    return error_with_domain(nullptr, nullptr, ns_string(domain), code, nullptr);
}

id dict_empty(id, SEL) {
    return send<id>(as_id(rt::objc_getClass("NSDictionary")), "dictionaryWithObjects:forKeys:count:",
                    static_cast<const id*>(nullptr), static_cast<const id*>(nullptr), 0UL);
}
// Stores the flag as the long long 1 or 0, which is what prefs_set reads back through
// longLongValue.
id number_with_bool(id, SEL, BOOL b) {
    return send<id>(as_id(rt::objc_getClass("NSNumber")), "numberWithLongLong:", static_cast<long long>(b ? 1 : 0));
}

// ---- AppKit views and images ----
struct ViewState : State {
    Rect frame{0, 0, 0, 0};
    bool hidden = false;
    // Parent and child would keep each other alive if this were retained. The parent's destructor
    // and view_remove set it to nil instead, so it does not outlive the parent.
    id superview = nullptr;  // not retained
    std::vector<id> subviews;  // retained
    ~ViewState() override {
        for (id v : subviews) {
            if (auto* s = state<ViewState>(v)) s->superview = nullptr;
            rt::objc_release(v);
        }
    }
};
// Attaches the state on first use, so a view that never went through initWithFrame: still works,
// with a zero frame and not hidden. A WKWebView already has a WebView, which derives from
// ViewState, and so shares these methods.
ViewState* view_state(id self) {
    if (!state<ViewState>(self)) attach(self, new ViewState);
    return state<ViewState>(self);
}
id view_init(id self, SEL, Rect r) {
    // The record names the object's real class, so a subclass shows under its own name. Sizes are
    // cut to whole numbers: 99.9 is recorded as 99.
    record(std::string(rt::class_getName(rt::object_getClass(self))) + " initWithFrame: " + std::to_string(int(r.w)) +
           "x" + std::to_string(int(r.h)));
    view_state(self)->frame = r;
    return self;
}
void view_set_frame(id self, SEL, Rect r) { view_state(self)->frame = r; }
void view_set_hidden(id self, SEL, BOOL b) { view_state(self)->hidden = b != rt::NO; }
BOOL view_is_hidden(id self, SEL) { return view_state(self)->hidden ? rt::YES : rt::NO; }
void view_remove(id self, SEL) {
    ViewState* v = view_state(self);
    if (!v->superview) return;
    ViewState* p = view_state(v->superview);
    // The parent's reference may be the last one, so both links are undone before the release.
    // Neither self nor v may be touched after it.
    v->superview = nullptr;
    std::erase(p->subviews, self);
    rt::objc_release(self);
}
// Takes the child out of its present parent first, which keeps it in one subviews list at a time.
// The list owns a reference, given back by view_remove or by the parent's destructor.
void view_add(id self, SEL, id child) {
    view_remove(child, nullptr);
    rt::objc_retain(child);
    view_state(self)->subviews.push_back(child);
    view_state(child)->superview = self;
}
// No view is ever in a window here, so code that asks gets nil.
id view_window(id, SEL) { return nullptr; }

// An image without a Snapshot gives nil, and rep_with_data passes that on as nil, so a caller
// meets the failure path of both steps.
id image_tiff(id self, SEL) {
    auto* s = state<Snapshot>(self);
    if (!s) return nullptr;
    return send<id>(as_id(rt::objc_getClass("NSData")), "dataWithBytes:length:", static_cast<const void*>(s->bytes.data()),
                    static_cast<unsigned long>(s->bytes.size()));
}
id rep_with_data(id, SEL, id data) {
    if (!data) return nullptr;
    auto* s = new Snapshot;
    auto n = send<unsigned long>(data, "length");
    if (n) s->bytes.assign(static_cast<const char*>(send<const void*>(data, "bytes")), n);
    return rt::objc_autorelease(make("NSBitmapImageRep", s));
}
// The type is recorded but converts nothing: the bytes given to imageRepWithData: come back
// whatever format is asked for.
id rep_representation(id self, SEL, unsigned long type, id) {
    record("NSBitmapImageRep representationUsingType: " + std::to_string(type));
    const std::string& b = state<Snapshot>(self)->bytes;
    return send<id>(as_id(rt::objc_getClass("NSData")), "dataWithBytes:length:", static_cast<const void*>(b.data()),
                    static_cast<unsigned long>(b.size()));
}

// ---- WebKit ----
struct Controller : State {
    // Keyed by message name in a sorted map, so page_info lists the handlers by name and not in
    // the order they were added.
    std::map<std::string, id> handlers;  // retained
    std::vector<id> scripts;             // retained
    ~Controller() override {
        for (auto& [n, h] : handlers) rt::objc_release(h);
        for (id s : scripts) rt::objc_release(s);
    }
};
struct Script : State {
    std::string source;
};
// Owns one reference to each object below. The controller and preferences come with config_init,
// the scheme handler with config_scheme.
struct Config : State {
    id controller = nullptr, preferences = nullptr, scheme_handler = nullptr;
    std::string scheme;
    ~Config() override {
        rt::objc_release(controller);
        rt::objc_release(preferences);
        rt::objc_release(scheme_handler);
    }
};
struct Entry {
    std::string url, html;
};
// Deriving from ViewState lets one attached state serve both the NSView methods and the WKWebView
// ones. While history is not empty, index is a valid position in it. An empty history keeps index
// at 0, and readers must test for that before using the entry.
struct WebView : ViewState {
    id config = nullptr;    // retained
    // Not retained, so whoever owns the delegate must set it to nil before the delegate goes away.
    id delegate = nullptr;  // weak, as WebKit holds it
    std::vector<Entry> history;
    size_t index = 0;
    std::string read_access;
    std::vector<std::string> evaluated;
    ~WebView() override { rt::objc_release(config); }
};
struct FrameInfo : State {
    bool main = true;
};
struct Action : State {
    id request = nullptr, frame = nullptr;
    ~Action() override {
        rt::objc_release(request);
        rt::objc_release(frame);
    }
};
struct Message : State {
    id body = nullptr, frame = nullptr;
    ~Message() override {
        rt::objc_release(body);
        rt::objc_release(frame);
    }
};
struct Task : State {
    id request = nullptr;
    TaskAnswer answer;
    // Set by load for a page fetched through the scheme handler. It stays empty for tasks from
    // start_scheme_task, whose answers are just stored for task_answer.
    std::function<void(const TaskAnswer&)> done;  // a navigation's own task
    ~Task() override { rt::objc_release(request); }
};

// The pointers are not retained. wv_init adds a view and wv_dealloc takes it out, so a view that
// leaks stays visible to a test here.
std::vector<id>& live_views() {
    static std::vector<id> v;
    return v;
}
std::vector<id>& kept_tasks() {
    static std::vector<id> v;  // the tasks the page started, for the process
    return v;
}
// Counts the work queued by later that has not started yet. It is a plain number without a lock,
// so queue work from the main thread.
size_t& pending() {
    static size_t n = 0;
    return n;
}

// Runs the work on a later pass of the main queue.
void later(std::function<void()> work) {
    ++pending();
    on_queue(main_queue(), [work = std::move(work)] {
        // Counted down before the work runs. Work that queues more raises the count again, and a
        // run_main_queue called from inside the work does not wait for the work itself.
        --pending();
        work();
    });
}

id frame_info(bool main) {
    auto* f = new FrameInfo;
    f->main = main;
    return rt::objc_autorelease(make("WKFrameInfo", f));
}
BOOL frame_is_main(id self, SEL) { return state<FrameInfo>(self)->main ? rt::YES : rt::NO; }

id config_init(id self, SEL) {
    auto* c = new Config;
    // make gives a reference that the Config keeps and its destructor releases. The getters hand
    // out these same objects each time, so a handler added through userContentController is the
    // one post_message finds.
    c->controller = make("WKUserContentController", new Controller);
    c->preferences = make("WKPreferences", nullptr);
    attach(self, c);
    return self;
}
id config_controller(id self, SEL) { return state<Config>(self)->controller; }
id config_preferences(id self, SEL) { return state<Config>(self)->preferences; }
// Holds one scheme at a time: a second call replaces both handler and scheme. The new handler is
// retained before the old one is released, because they may be the same object.
void config_scheme(id self, SEL, id handler, id scheme) {
    Config* c = state<Config>(self);
    rt::objc_retain(handler);
    rt::objc_release(c->scheme_handler);
    c->scheme_handler = handler;
    c->scheme = string_of(scheme);
    record("WKWebViewConfiguration setURLSchemeHandler:forURLScheme: " + c->scheme);
}
void config_media(id, SEL, unsigned long types) {
    record("WKWebViewConfiguration setMediaTypesRequiringUserActionForPlayback: " + std::to_string(types));
}
void config_store(id, SEL, id) { record("WKWebViewConfiguration setWebsiteDataStore:"); }
id store_non_persistent(id, SEL) { return rt::objc_autorelease(make("WKWebsiteDataStore", nullptr)); }
// The value must answer longLongValue, and nothing is stored. YES for a key is recorded as
// "setValue: 1 forKey: " and the key.
void prefs_set(id, SEL, id value, id key) {
    record("WKPreferences setValue: " + std::to_string(send<long long>(value, "longLongValue")) + " forKey: " +
           string_of(key));
}

void ucc_add_handler(id self, SEL, id handler, id name) {
    Controller* c = state<Controller>(self);
    std::string n = string_of(name);
    // A name added twice replaces its handler. Retaining first keeps the object alive when the
    // same handler is added again.
    rt::objc_retain(handler);
    if (c->handlers.count(n)) rt::objc_release(c->handlers[n]);
    c->handlers[n] = handler;
    record("WKUserContentController addScriptMessageHandler:name: " + n);
}
void ucc_remove_handler(id self, SEL, id name) {
    Controller* c = state<Controller>(self);
    std::string n = string_of(name);
    // Recorded before the lookup, so removing a name that was never added still shows in the
    // record and is otherwise harmless.
    record("WKUserContentController removeScriptMessageHandlerForName: " + n);
    auto it = c->handlers.find(n);
    if (it == c->handlers.end()) return;
    rt::objc_release(it->second);
    c->handlers.erase(it);
}
// The scripts are kept in the order added and are not run. A test reads their sources through
// page_info.
void ucc_add_script(id self, SEL, id script) {
    state<Controller>(self)->scripts.push_back(rt::objc_retain(script));
}
void ucc_remove_scripts(id self, SEL) {
    Controller* c = state<Controller>(self);
    record("WKUserContentController removeAllUserScripts");
    for (id s : c->scripts) rt::objc_release(s);
    c->scripts.clear();
}
// Injection time and the main frame flag go to the record alone. The source is the one thing kept.
id script_init(id self, SEL, id source, long time, BOOL main_only) {
    auto* s = new Script;
    s->source = string_of(source);
    record("WKUserScript initWithSource:injectionTime: " + std::to_string(time) + " forMainFrameOnly: " +
           yes_no(main_only));
    attach(self, s);
    return self;
}

WebView* web(id self) { return state<WebView>(self); }
// Follows web view, configuration and controller without checks, so it needs a web view that
// wv_init finished with a configuration made by config_init.
Controller* controller_of(id web_view) { return state<Controller>(state<Config>(web(web_view)->config)->controller); }

// Finds the first plain lower-case pair of tags. In "<title>Hi</title>" a is 0 and b is 9, and 7
// is the length of "<title>", so two characters from position 7 give "Hi". A missing or reversed
// pair gives an empty title.
std::string title_of(const std::string& html) {
    size_t a = html.find("<title>"), b = html.find("</title>");
    if (a == std::string::npos || b == std::string::npos || b < a) return "";
    return html.substr(a + 7, b - a - 7);
}

// Reports the end of a navigation to the delegate. Both methods are optional in the protocol, so
// each is asked for before it is sent. The navigation argument is nil, matching the nil that the
// load methods return. code matters for a failure alone.
void tell(id self, bool ok, long code) {
    WebView* w = web(self);
    if (!w || !w->delegate) return;
    if (ok) {
        if (send<BOOL>(w->delegate, "respondsToSelector:", rt::sel_registerName("webView:didFinishNavigation:")))
            send<void>(w->delegate, "webView:didFinishNavigation:", self, static_cast<id>(nullptr));
        return;
    }
    if (send<BOOL>(w->delegate, "respondsToSelector:",
                   rt::sel_registerName("webView:didFailProvisionalNavigation:withError:")))
        send<void>(w->delegate, "webView:didFailProvisionalNavigation:withError:", self, static_cast<id>(nullptr),
                   coded_error("NSURLErrorDomain", code));
}

void commit(id self, const std::string& url, const std::string& html) {
    WebView* w = web(self);
    // A new page drops the entries ahead of the current one, as a browser does. With three entries
    // and index 1, two are kept, the new one becomes the third and index becomes 2.
    if (!w->history.empty()) w->history.resize(w->index + 1);
    w->history.push_back({url, html});
    w->index = w->history.size() - 1;
    record("webkit loaded " + url);
    tell(self, true, 0);
}

// How a navigation gets its page, once the policy allowed it.
enum class Kind { Html, File, Request };
// Each way through ends in commit or tell, at once or, for a scheme task, when the handler
// answers. A failed load leaves the history as it was.
void load(id self, Kind kind, const std::string& url, const std::string& html, const std::string& root) {
    WebView* w = web(self);
    if (kind == Kind::Html) return commit(self, url, html);
    if (kind == Kind::File) {
        const std::string path = url.substr(7);
        std::ifstream in(path, std::ios::binary);
        // The slash at the end makes the prefix stop at a folder name: with root "/site", the path
        // "/site/a.html" is inside and "/site-old/a.html" is not.
        const bool inside = path.starts_with(root.ends_with('/') ? root : root + "/");
        if (!in || !inside) {
            record("webkit cannot read " + path);
            return tell(self, false, -1100);
        }
        // Set when a file load succeeds. Later navigations of other kinds leave it in place.
        w->read_access = root;
        return commit(self, url, std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    }
    Config* c = state<Config>(w->config);
    if (!c->scheme.empty() && url.starts_with(c->scheme + "://") && c->scheme_handler) {
        auto* t = new Task;
        t->request = rt::objc_retain(request_with_url(nullptr, nullptr, web_url(url)));
        id task = make("FakeURLSchemeTask", t);
        // The handler may answer long after load returns, so the web view is held until the done
        // function below has reported to it. A task that is never answered keeps the view alive.
        rt::objc_retain(self);
        t->done = [self, url](const TaskAnswer& a) {
            if (a.finished)
                commit(self, url, a.body);
            else
                tell(self, false, a.error_code);
            rt::objc_release(self);
        };
        send<void>(c->scheme_handler, "webView:startURLSchemeTask:", self, task);
        // Gives up the reference from make. A handler that wants to answer later must have
        // retained the task during the call above.
        rt::objc_release(task);
        return;
    }
    if (url == "about:blank") return commit(self, url, "");
    // The "\x01" default marks an address for which the test set no page. That keeps an empty
    // page, which is a valid load, apart from an unknown address, which fails with -1003.
    const std::string page = text("webkit.page:" + url, "\x01");
    if (page == "\x01") return tell(self, false, -1003);
    commit(self, url, page);
}

// A navigation: the delegate's policy first, on a later pass.
void navigate(id self, Kind kind, std::string url, std::string html = {}, std::string root = {}) {
    // The work runs after this call has returned, when the caller may have let go of the view. The
    // matching release is the last step of the work.
    rt::objc_retain(self);
    later([self, kind, url, html, root] {
        WebView* w = web(self);
        // Read when the work runs and not when the load was asked for, so a delegate set or
        // cleared in between counts.
        id delegate = w ? w->delegate : nullptr;
        SEL decide = rt::sel_registerName("webView:decidePolicyForNavigationAction:decisionHandler:");
        // Without a delegate, or with one that lacks the policy method, the navigation is allowed
        // without a question.
        if (w && delegate && send<BOOL>(delegate, "respondsToSelector:", decide)) {
            auto* a = new Action;
            a->request = rt::objc_retain(request_with_url(nullptr, nullptr, web_url(url)));
            a->frame = rt::objc_retain(frame_info(true));
            id action = make("WKNavigationAction", a);
            // 0 means no answer yet, 1 cancel and 2 allow. It is shared with the block because the
            // delegate may keep the block beyond this pass.
            auto decided = std::make_shared<int>(0);
            void* block = make_block<void(long)>([decided](long policy) {
                // The first call finds 0 and goes on to store 1 or 2. A second call finds one of
                // those and is fatal, since a decision handler must be called exactly once.
                if ((*decided)++) tavun::fatal("fake WebKit: a decision handler was called twice");
                record(std::string("webkit policy ") + (policy ? "allow" : "cancel"));
                *decided = policy ? 2 : 1;
            });
            send<void>(delegate, "webView:decidePolicyForNavigationAction:decisionHandler:", self, action, block);
            rt::Block_release(block);
            rt::objc_release(action);
            // The answer must come before the delegate method returns; a delegate that decides
            // later is fatal here. After a cancel nothing is loaded and the delegate hears neither
            // success nor failure.
            if (*decided == 0) tavun::fatal("fake WebKit: the decision handler was not called");
            if (*decided == 2) load(self, kind, url, html, root);
        } else if (w) {
            load(self, kind, url, html, root);
        }
        rt::objc_release(self);
    });
}

id wv_init(id self, SEL, Rect r, id config) {
    record("WKWebView initWithFrame: " + std::to_string(int(r.w)) + "x" + std::to_string(int(r.h)));
    // Lets a test make creation fail. As init methods do, it releases the object it was given and
    // returns nil, so the caller has nothing left to release.
    if (number("webkit.refuse")) {
        rt::objc_release(self);
        return nullptr;
    }
    auto* w = new WebView;
    w->frame = r;
    // The view keeps the same configuration object, not a copy, so a scheme handler or message
    // handler changed later takes effect on this view.
    w->config = rt::objc_retain(config);
    attach(self, w);
    live_views().push_back(self);
    return self;
}
void wv_dealloc(id self, SEL) {
    // Taken out of the list first, so web_views never offers a view that is being torn down.
    // Detaching the state comes before object_dispose frees the object it hangs on.
    std::erase(live_views(), self);
    attach(self, nullptr);
    rt::object_dispose(self);
}
void wv_delegate(id self, SEL, id d) {
    web(self)->delegate = d;
    record(std::string("WKWebView setNavigationDelegate: ") + (d ? "delegate" : "nil"));
}
id wv_config(id self, SEL) { return web(self)->config; }
// Like the other load methods, it records the call at once and leaves the rest to navigate. The
// URL and title change on a later pass of the main queue.
id wv_load_request(id self, SEL, id request) {
    const std::string url = url_text(send<id>(request, "URL"));
    record("WKWebView loadRequest: " + url);
    navigate(self, Kind::Request, url);
    return nullptr;
}
id wv_load_html(id self, SEL, id html, id base) {
    // Without a base URL the page is listed in the history as "about:blank".
    const std::string url = base ? url_text(base) : "about:blank";
    record("WKWebView loadHTMLString:baseURL: " + url);
    navigate(self, Kind::Html, url, string_of(html));
    return nullptr;
}
id wv_load_file(id self, SEL, id file, id root) {
    const std::string path = string_of(send<id>(file, "path")), dir = string_of(send<id>(root, "path"));
    record("WKWebView loadFileURL: " + path + " allowingReadAccessToURL: " + dir);
    navigate(self, Kind::File, "file://" + path, {}, dir);
    return nullptr;
}
// Calls a completion block that takes two objects, a result and an error. A block's invoke
// function expects the block itself as its first argument. The release uses up the caller's copy,
// so call this once for each Block_copy.
void call_completion(void* block, id a, id b) {
    auto* l = static_cast<rt::BlockLayout*>(block);
    reinterpret_cast<void (*)(void*, id, id)>(l->invoke)(l, a, b);
    rt::Block_release(block);
}
void wv_evaluate(id self, SEL, id script, void* block) {
    const std::string js = string_of(script);
    // Stored right away and in call order, even when no completion block is given. The script is
    // not run; the test supplies its answer.
    web(self)->evaluated.push_back(js);
    // The caller's block may live on the stack, so it is copied to outlast this call. The queued
    // work does not touch the web view, which may be gone by then.
    void* held = block ? rt::Block_copy(block) : nullptr;
    later([held, js] {
        if (!held) return;
        if (number("webkit.eval.fails")) return call_completion(held, nullptr, coded_error("WKErrorDomain", 4));
        // An unset answer gives a nil result with a nil error, as for a script without a value. An
        // answer set to empty text gives an empty string instead.
        const std::string answer = text("webkit.eval:" + js, "\x01");
        call_completion(held, answer == "\x01" ? nullptr : ns_string(answer), nullptr);
    });
}
void wv_snapshot(id, SEL, id, void* block) {
    record("WKWebView takeSnapshotWithConfiguration:completionHandler:");
    void* held = rt::Block_copy(block);
    later([held] {
        const std::string png = text("webkit.snapshot");
        // A test that sets no snapshot text gets the failure path: a nil image and an error.
        if (png.empty()) return call_completion(held, nullptr, coded_error("WKErrorDomain", 1));
        auto* s = new Snapshot;
        s->bytes = png;
        id image = rt::objc_autorelease(make("NSImage", s));
        call_completion(held, image, nullptr);
    });
}
id wv_title(id self, SEL) {
    WebView* w = web(self);
    if (w->history.empty()) return nullptr;
    return ns_string(title_of(w->history[w->index].html));
}
id wv_url(id self, SEL) {
    WebView* w = web(self);
    return w->history.empty() ? nullptr : web_url(w->history[w->index].url);
}
BOOL wv_can_back(id self, SEL) { return web(self)->index > 0 ? rt::YES : rt::NO; }
// Compares index + 1 with the size, because size - 1 would wrap round for an empty history.
BOOL wv_can_forward(id self, SEL) {
    WebView* w = web(self);
    return w->index + 1 < w->history.size() ? rt::YES : rt::NO;
}
void wv_step(id self, int by) {
    WebView* w = web(self);
    // A step past either end does nothing: no queued work and no delegate call. Before the first
    // page index is 0 and the size 0, so both directions stop here.
    if ((by < 0 && w->index == 0) || (by > 0 && w->index + 1 >= w->history.size())) return;
    // The position moves at once, so title and URL change before the delegate hears of it on a
    // later pass. No policy is asked and nothing is fetched again.
    w->index = static_cast<size_t>(static_cast<long>(w->index) + by);
    rt::objc_retain(self);
    later([self] {
        tell(self, true, 0);
        rt::objc_release(self);
    });
}
id wv_back(id self, SEL) {
    record("WKWebView goBack");
    wv_step(self, -1);
    return nullptr;
}
id wv_forward(id self, SEL) {
    record("WKWebView goForward");
    wv_step(self, 1);
    return nullptr;
}
id wv_reload(id, SEL) {
    record("WKWebView reload");
    return nullptr;
}
void wv_stop(id, SEL) { record("WKWebView stopLoading"); }
void wv_zoom(id, SEL, double z) { record("WKWebView setPageZoom: " + std::to_string(z)); }
void wv_inspectable(id, SEL, BOOL b) { record("WKWebView setInspectable: " + yes_no(b)); }
void wv_agent(id, SEL, id agent) { record("WKWebView setCustomUserAgent: " + string_of(agent)); }

id action_request(id self, SEL) { return state<Action>(self)->request; }
id action_frame(id self, SEL) { return state<Action>(self)->frame; }
id message_body(id self, SEL) { return state<Message>(self)->body; }
id message_frame(id self, SEL) { return state<Message>(self)->frame; }

Task* task(id self) { return state<Task>(self); }
id task_request(id self, SEL) { return task(self)->request; }
// Expects a response that went through response_init, as its state is read without a check.
// Finished and failed are untouched, so the task is still open.
void task_response(id self, SEL, id response) {
    TaskAnswer& a = task(self)->answer;
    HttpResponse* r = state<HttpResponse>(response);
    a.status = r->status;
    a.http_version = r->version;
    a.headers = r->headers;
    a.response_url = url_text(r->url);
}
// Adds each piece to the body, so a handler may send its data in parts: "ab" and then "c" give
// "abc".
void task_data(id self, SEL, id data) {
    auto n = send<unsigned long>(data, "length");
    if (n) task(self)->answer.body.append(static_cast<const char*>(send<const void*>(data, "bytes")), n);
}
void task_finish(id self, SEL) {
    Task* t = task(self);
    if (t->answer.finished || t->answer.failed) tavun::fatal("fake WebKit: a scheme task was answered twice");
    // Set before done runs, as done reads this flag to choose between committing the page and
    // reporting a failure.
    t->answer.finished = true;
    if (t->done) t->done(t->answer);
}
// Shares the one-answer rule with task_finish: finishing after a failure, or failing after a
// finish, is fatal. Data received earlier stays in the answer.
void task_fail(id self, SEL, id error) {
    Task* t = task(self);
    if (t->answer.finished || t->answer.failed) tavun::fatal("fake WebKit: a scheme task was answered twice");
    t->answer.failed = true;
    t->answer.error_domain = string_of(send<id>(error, "domain"));
    t->answer.error_code = send<long>(error, "code");
    if (t->done) t->done(t->answer);
}

// Extends a class that already exists, which is why a missing one is fatal. class_addMethod does
// not replace a method the class itself defines, so such a method stays as it was.
void add_methods(const char* cls, std::initializer_list<MethodRow> instance, std::initializer_list<MethodRow> meta = {}) {
    rt::Class c = rt::objc_getClass(cls);
    if (!c) tavun::fatal(std::string("fake WebKit: no class ") + cls);
    for (const MethodRow& m : instance) rt::class_addMethod(c, rt::sel_registerName(m.selector), m.imp, m.types);
    // Class methods live on the metaclass, which is what object_getClass returns for a class
    // object.
    rt::Class mc = rt::object_getClass(as_id(c));
    for (const MethodRow& m : meta) rt::class_addMethod(mc, rt::sel_registerName(m.selector), m.imp, m.types);
}

}  // namespace

// The four add_methods calls need their classes registered already. NSURLResponse must come before
// NSHTTPURLResponse, its subclass.
void install_foundation_web(Symbols& s) {
    add_methods("NSURL", {method("absoluteString", url_absolute, "@@:")});
    add_methods("NSError", {method("code", error_code, "q@:"), method("domain", error_domain, "@@:")},
                {method("errorWithDomain:code:userInfo:", error_with_domain, "@@:@q@")});
    add_methods("NSDictionary", {}, {method("dictionary", dict_empty, "@@:")});
    add_methods("NSNumber", {}, {method("numberWithBool:", number_with_bool, "@@:c")});
    make_class(s, "NSURLRequest", "NSObject", {method("URL", request_url, "@@:")},
               {method("requestWithURL:", request_with_url, "@@:@")});
    make_class(s, "NSURLResponse", "NSObject", {});
    make_class(s, "NSHTTPURLResponse", "NSURLResponse",
               {method("initWithURL:statusCode:HTTPVersion:headerFields:", response_init, "@@:@q@@")});
}

// NSView and NSImage have to exist before this runs. The type strings must match the C++
// signatures, self and selector included, so change both together.
void install_appkit_views(Symbols& s) {
    add_methods("NSView", {method("initWithFrame:", view_init, "@@:{CGRect={CGPoint=dd}{CGSize=dd}}"),
                           method("setFrame:", view_set_frame, "v@:{CGRect={CGPoint=dd}{CGSize=dd}}"),
                           method("setHidden:", view_set_hidden, "v@:c"), method("isHidden", view_is_hidden, "c@:"),
                           method("addSubview:", view_add, "v@:@"),
                           method("removeFromSuperview", view_remove, "v@:"), method("window", view_window, "@@:")});
    add_methods("NSImage", {method("TIFFRepresentation", image_tiff, "@@:")});
    make_class(s, "NSBitmapImageRep", "NSObject",
               {method("representationUsingType:properties:", rep_representation, "@@:Q@")},
               {method("imageRepWithData:", rep_with_data, "@@:@")});
}

void install_webkit(Symbols& s) {
    // A protocol is registered once for a process, so a name the runtime already knows is left
    // alone.
    for (const char* p : {"WKScriptMessageHandler", "WKNavigationDelegate", "WKURLSchemeHandler"})
        if (!rt::objc_getProtocol(p)) rt::objc_registerProtocol(rt::objc_allocateProtocol(p));
    make_class(s, "WKWebViewConfiguration", "NSObject",
               {method("init", config_init, "@@:"), method("userContentController", config_controller, "@@:"),
                method("preferences", config_preferences, "@@:"),
                method("setURLSchemeHandler:forURLScheme:", config_scheme, "v@:@@"),
                method("setMediaTypesRequiringUserActionForPlayback:", config_media, "v@:Q"),
                method("setWebsiteDataStore:", config_store, "v@:@")});
    make_class(s, "WKWebsiteDataStore", "NSObject", {}, {method("nonPersistentDataStore", store_non_persistent, "@@:")});
    make_class(s, "WKPreferences", "NSObject", {method("setValue:forKey:", prefs_set, "v@:@@")});
    make_class(s, "WKUserContentController", "NSObject",
               {method("addScriptMessageHandler:name:", ucc_add_handler, "v@:@@"),
                method("removeScriptMessageHandlerForName:", ucc_remove_handler, "v@:@"),
                method("addUserScript:", ucc_add_script, "v@:@"),
                method("removeAllUserScripts", ucc_remove_scripts, "v@:")});
    make_class(s, "WKUserScript", "NSObject",
               {method("initWithSource:injectionTime:forMainFrameOnly:", script_init, "@@:@qc")});
    // Inherits setFrame:, setHidden: and addSubview: from NSView. It brings its own
    // initWithFrame:configuration: and dealloc, because its state is a WebView and it has a place
    // in live_views.
    make_class(s, "WKWebView", "NSView",
               {method("initWithFrame:configuration:", wv_init, "@@:{CGRect={CGPoint=dd}{CGSize=dd}}@"),
                method("dealloc", wv_dealloc, "v@:"), method("setNavigationDelegate:", wv_delegate, "v@:@"),
                method("configuration", wv_config, "@@:"), method("loadRequest:", wv_load_request, "@@:@"),
                method("loadHTMLString:baseURL:", wv_load_html, "@@:@@"),
                method("loadFileURL:allowingReadAccessToURL:", wv_load_file, "@@:@@"),
                method("evaluateJavaScript:completionHandler:", wv_evaluate, "v@:@@?"),
                method("takeSnapshotWithConfiguration:completionHandler:", wv_snapshot, "v@:@@?"),
                method("title", wv_title, "@@:"), method("URL", wv_url, "@@:"),
                method("canGoBack", wv_can_back, "c@:"), method("canGoForward", wv_can_forward, "c@:"),
                method("goBack", wv_back, "@@:"), method("goForward", wv_forward, "@@:"),
                method("reload", wv_reload, "@@:"), method("stopLoading", wv_stop, "v@:"),
                method("setPageZoom:", wv_zoom, "v@:d"), method("setInspectable:", wv_inspectable, "v@:c"),
                method("setCustomUserAgent:", wv_agent, "v@:@")});
    make_class(s, "WKFrameInfo", "NSObject", {method("isMainFrame", frame_is_main, "c@:")});
    make_class(s, "WKNavigationAction", "NSObject",
               {method("request", action_request, "@@:"), method("targetFrame", action_frame, "@@:")});
    make_class(s, "WKScriptMessage", "NSObject",
               {method("body", message_body, "@@:"), method("frameInfo", message_frame, "@@:")});
    make_class(s, "FakeURLSchemeTask", "NSObject",
               {method("request", task_request, "@@:"), method("didReceiveResponse:", task_response, "v@:@"),
                method("didReceiveData:", task_data, "v@:@"), method("didFinish", task_finish, "v@:"),
                method("didFailWithError:", task_fail, "v@:@")});
}

std::vector<rt::id> web_views() { return live_views(); }

// A copy of the view's state at this moment, so call it again after running the queue. A view
// without WebView state gives the default values, and one with no page yet leaves url and html as
// they start out.
PageInfo page_info(rt::id web_view) {
    PageInfo p;
    WebView* w = web(web_view);
    if (!w) return p;
    if (!w->history.empty()) {
        p.url = w->history[w->index].url;
        p.html = w->history[w->index].html;
    }
    p.read_access = w->read_access;
    Controller* c = controller_of(web_view);
    for (id s : c->scripts) p.user_scripts.push_back(state<Script>(s)->source);
    for (auto& [n, h] : c->handlers) p.handlers.push_back(n);
    p.evaluated = w->evaluated;
    p.frame[0] = w->frame.x;
    p.frame[1] = w->frame.y;
    p.frame[2] = w->frame.w;
    p.frame[3] = w->frame.h;
    p.has_delegate = w->delegate != nullptr;
    return p;
}

// Plays the part of page script posting to a named handler. The handler is called before this
// returns, and a name without a handler is ignored.
void post_message(rt::id web_view, const std::string& name, const std::string& body, bool main_frame) {
    Controller* c = controller_of(web_view);
    auto it = c->handlers.find(name);
    if (it == c->handlers.end()) return;
    auto* m = new Message;
    m->body = rt::objc_retain(ns_string(body));
    m->frame = rt::objc_retain(frame_info(main_frame));
    id message = make("WKScriptMessage", m);
    // The handler may remove itself during the call, which releases the controller's reference and
    // erases the map entry. This extra reference keeps it alive until the call is over.
    id handler = rt::objc_retain(it->second);
    send<void>(handler, "userContentController:didReceiveScriptMessage:", state<Config>(web(web_view)->config)->controller,
               message);
    rt::objc_release(handler);
    rt::objc_release(message);
}

rt::id start_scheme_task(rt::id web_view, const std::string& url) {
    auto* t = new Task;
    t->request = rt::objc_retain(request_with_url(nullptr, nullptr, web_url(url)));
    id task = make("FakeURLSchemeTask", t);
    // Keeps the reference from make for good, so the returned task stays valid for task_answer
    // even after the handler has let go of it.
    kept_tasks().push_back(task);
    Config* c = state<Config>(web(web_view)->config);
    // Without a scheme handler the task is still returned, with an answer that is neither finished
    // nor failed.
    if (c->scheme_handler) send<void>(c->scheme_handler, "webView:startURLSchemeTask:", web_view, task);
    return task;
}

// Passes the stop on to the handler and leaves the task's answer as it is, so a test can see
// whether anything arrives afterwards.
void stop_scheme_task(rt::id web_view, rt::id t) {
    Config* c = state<Config>(web(web_view)->config);
    if (c->scheme_handler) send<void>(c->scheme_handler, "webView:stopURLSchemeTask:", web_view, t);
}

TaskAnswer task_answer(rt::id t) { return task(t)->answer; }

ViewInfo view_info(rt::id view) {
    ViewInfo v;
    // Looks up the state without creating it, unlike view_state, so asking about a view does not
    // change it. A view not yet used gives the default values.
    auto* s = state<ViewState>(view);
    if (!s) return v;
    v.frame[0] = s->frame.x;
    v.frame[1] = s->frame.y;
    v.frame[2] = s->frame.w;
    v.frame[3] = s->frame.h;
    v.hidden = s->hidden;
    v.subviews = s->subviews.size();
    v.superview = s->superview;
    return v;
}

// Runs passes of zero seconds until no work from later is waiting. The bound of 10000 passes ends
// the loop if work keeps queueing more, so it can return with work left. Call it on the main
// thread, since CFRunLoopRunInMode runs the loop of the calling thread.
void run_main_queue() {
    for (int i = 0; i < 10000 && pending() > 0; ++i) rt::CFRunLoopRunInMode(rt::kCFRunLoopDefaultMode, 0, rt::NO);
}

}  // namespace tavun::device::apple::fake
