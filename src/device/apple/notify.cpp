// Notifications, the biometric check and sharing (see notify.h).
#include "device/apple/notify.h"

#include <unistd.h>

#include <mutex>
#include <unordered_map>
#include <utility>

#include "device/apple/bridge.h"
#include "device/apple/command.h"
#include "device/apple/loader.h"
#include "device/apple/permissions.h"
#include "device/apple/pool.h"
#include "sandbox/sandbox.h"
#include "device/wait.h"

namespace tavun::device::apple::notify {
namespace {

// Set when the platform refuses the authorization request with error code 1, and cleared only by
// `reset_for_tests`. While it is set, posts go through `osascript` and `authorization` answers
// "granted".
std::atomic<bool> OSASCRIPT_FALLBACK{false};
std::atomic<int64_t> post_wait_ms{POST_WAIT_MS};

// Maps a notification's identifier to its number and click callback. `show_notification` adds the
// entry and the delegate removes it at the first response, so an entry calls back at most once.
struct ClickTable {
    std::mutex lock;
    std::unordered_map<std::string, std::pair<uint64_t, Callback>> entries;
};
ClickTable& clicks() {
    static ClickTable* t = new ClickTable;  // for the process
    return *t;
}

// `lock` guards the fields. The slot owns the picker and the delegate, because a picker does not
// retain its delegate.
struct ShareSlot {
    std::mutex lock;
    std::optional<Callback> pending;
    id picker = nullptr, delegate = nullptr;  // the latest share's, until the next
    std::vector<id> windows;                  // anchor windows made, kept open
};
ShareSlot& share_slot() {
    static ShareSlot* s = new ShareSlot;  // for the process
    return *s;
}

// A completion's answer. Shared by the waiter and the completion block, so
// an answer that comes after the wait has given up lands in a live slot.
template <class T>
struct Reply {
    std::mutex lock;
    std::optional<T> value;
    // The value is stored before the wake-up, so a waiter that checks again finds it, and the lock
    // is released first so that the waiter need not block on it.
    void put(T v) {
        {
            std::lock_guard<std::mutex> g(lock);
            value = std::move(v);
        }
        device::notify();
    }
    std::optional<T> get() {
        std::lock_guard<std::mutex> g(lock);
        return value;
    }
};

struct NSPoint {
    double x, y;
};
struct NSSize {
    double w, h;
};
struct NSRect {
    NSPoint origin;
    NSSize size;
};

// In the encoding, `v` is the void return, `@` self, `:` the selector, then two objects and `@?`
// the block. It must agree with the C++ parameters of the handlers, because the runtime calls them
// by it.
Class notification_delegate_class() {
    return make_class("TavunNotificationDelegate", "NSObject",
                      {method("userNotificationCenter:didReceiveNotificationResponse:withCompletionHandler:",
                              on_notification_response, "v@:@@@?"),
                       method("userNotificationCenter:willPresentNotification:withCompletionHandler:", on_will_present,
                              "v@:@@@?")},
                      {"UNUserNotificationCenterDelegate"});
}

Class share_delegate_class() {
    return make_class("TavunSharePickerDelegate", "NSObject",
                      {method("sharingServicePicker:didChooseSharingService:", on_share_chosen, "v@:@@")},
                      {"NSSharingServicePickerDelegate"});
}

// One pass over the input, so added backslashes are not escaped again: `a"b\c` gives `a\"b\\c`.
// Unescaped, a quote would end the AppleScript literal early.
std::string escaped(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else out += c;
    }
    return out;
}

}  // namespace

bool bundled() {
    Pool pool;
    id bundle = send(cls("NSBundle"), "mainBundle");
    if (!bundle || !send(bundle, "bundleIdentifier")) return false;
    std::string path = string(send(bundle, "bundlePath"));
    // The length test guards the subtraction, which would wrap around on a path shorter than four
    // characters.
    return path.size() > 3 && path.compare(path.size() - 4, 4, ".app") == 0;
}

id center() {
    // `currentNotificationCenter` raises an exception in a process without an app bundle, so this
    // test has to come first.
    if (!bundled()) return nullptr;
    Class c = fcls("UserNotifications", "UNUserNotificationCenter");
    if (!c) return nullptr;
    ensure_app();
    id centre = send(c, "currentNotificationCenter");
    static std::once_flag once;
    // The flag is spent only with a centre in hand, so after a null answer a later call can still
    // set the delegate. The centre does not retain its delegate, hence no release.
    if (centre)
        std::call_once(once, [centre] {
            id delegate = alloc_init(notification_delegate_class());  // for the process
            send<void>(centre, "setDelegate:", delegate);
        });
    return centre;
}

bool fallback_active() { return OSASCRIPT_FALLBACK.load(); }

// Without a centre, or in fallback, posts go through `osascript`, hence "granted". Otherwise this
// blocks for the settings: no answer in time and status 0 both give "prompt", 1 gives "denied",
// and other values, such as 2, give "granted".
std::string authorization() {
    if (OSASCRIPT_FALLBACK.load()) return "granted";
    id centre = center();
    if (!centre) return "granted";
    auto reply = std::make_shared<Reply<int64_t>>();
    NativeBlock block(make_block<void(id)>(
        [reply](id settings) { reply->put(static_cast<int64_t>(send<long>(settings, "authorizationStatus"))); }));
    send<void>(centre, "getNotificationSettingsWithCompletionHandler:", block.get());
    wait_until(STATUS_WAIT_MS, [&] { return reply->get().has_value(); });
    std::optional<int64_t> status = reply->get();
    if (!status || *status == 0) return "prompt";
    return *status == 1 ? "denied" : "granted";
}

void request_authorization(std::function<void(bool)> answer) {
    id centre = center();
    if (!centre) {
        answer(true);
        return;
    }
    // Copies of the block share this one function. It is emptied as it is called, so a second
    // completion finds nothing to call.
    auto held = std::make_shared<std::function<void(bool)>>(std::move(answer));
    NativeBlock block(make_block<void(BOOL, id)>([held](BOOL granted, id error) {
        bool yes = granted != rt::NO;
        // Code 1 means that notifications are not allowed for this app. The request still counts
        // as granted, because `osascript` takes over from here.
        if (!yes && error && send<long>(error, "code") == 1) {
            OSASCRIPT_FALLBACK.store(true);
            yes = true;
        }
        if (*held) std::exchange(*held, nullptr)(yes);
    }));
    send<void>(centre, "requestAuthorizationWithOptions:completionHandler:", AUTHORIZATION_OPTIONS, block.get());
}

// Process 4242 with `n` 7 gives "tavun-4242-7"; the process id keeps equal numbers from two
// running instances apart.
std::string identifier(uint64_t n) {
    return "tavun-" + std::to_string(static_cast<long long>(::getpid())) + "-" + std::to_string(n);
}

// An empty result means success, a text says what failed. Only "prompt" leads to a request;
// "denied" goes on to the post, where an error from the centre becomes the result.
Status show_notification(uint64_t n, std::string_view title, std::string_view body, std::optional<Callback> on_click) {
    if (OSASCRIPT_FALLBACK.load()) return osascript_notification(title, body);
    id centre = center();
    if (!centre) return osascript_notification(title, body);
    if (authorization() == "prompt") {
        SharedAnswer slot = answer_slot();
        request_authorization(answer_to(slot));
        wait_until(PROMPT_WAIT_MS, [&] { return slot->answered(); });
        uint8_t answer = take_answer(*slot);
        // The request just made may have switched the fallback on, so the flag is read again
        // before the answer is judged.
        if (OSASCRIPT_FALLBACK.load()) return osascript_notification(title, body);
        if (answer != 1) return "Permission denied: notifications";
    }
    Pool pool;
    (void)framework("UserNotifications");
    id content = alloc_init(cls("UNMutableNotificationContent"));
    send<void>(content, "setTitle:", nsstring(title));
    send<void>(content, "setBody:", nsstring(body));
    send<void>(content, "setSound:", send(cls("UNNotificationSound"), "defaultSound"));
    const std::string ident = identifier(n);
    id request = send(cls("UNNotificationRequest"), "requestWithIdentifier:content:trigger:", nsstring(ident), content,
                      static_cast<id>(nullptr));
    // The entry goes in before the request is sent, so even an immediate click finds its callback.
    // Posting the same `n` again replaces the entry.
    if (on_click) {
        std::lock_guard<std::mutex> g(clicks().lock);
        clicks().entries.insert_or_assign(ident, std::make_pair(n, *on_click));
    }
    auto reply = std::make_shared<Reply<std::string>>();
    // An empty text stands for success, which keeps it apart from an unset reply, meaning no
    // answer yet.
    NativeBlock block(make_block<void(id)>([reply](id error) { reply->put(error ? error_text(error) : std::string()); }));
    send<void>(centre, "addNotificationRequest:withCompletionHandler:", request, block.get());
    release(content);
    const int64_t wait = post_wait_ms.load();
    wait_until(wait, [&] { return reply->get().has_value(); });
    std::optional<std::string> answered = reply->get();
    // Only an error the centre reported in time fails the post: a centre
    // that has not answered yet has taken the request.
    if (answered && !answered->empty()) return "notification: " + *answered;
    return std::nullopt;
}

std::string osascript_script(std::string_view title, std::string_view body) {
    return "display notification \"" + escaped(body) + "\" with title \"" + escaped(title) + "\"";
}

// No click entry is made on this path, so a click on such a notification calls nothing back. A
// command that did not start and one that failed give different texts.
Status osascript_notification(std::string_view title, std::string_view body) {
    CommandResult res = run_command({"osascript", "-e", osascript_script(title, body)});
    if (!res.started) return res.error;
    if (!res.ok()) return "osascript: " + trimmed_text(res.err);
    return std::nullopt;
}

void call_block0(void* block) {
    if (!block) return;
    auto* b = static_cast<rt::BlockLayout*>(block);
    // A block's function takes the block itself as its first argument, ahead of any declared ones.
    reinterpret_cast<void (*)(void*)>(b->invoke)(block);
}

void on_notification_response(id, SEL, id, id response, void* completion) {
    std::string ident = string(send(send(send(response, "notification"), "request"), "identifier"));
    {
        std::lock_guard<std::mutex> g(clicks().lock);
        auto it = clicks().entries.find(ident);
        if (it != clicks().entries.end()) {
            // The pair is moved out before the erase, which destroys the entry that `it` points
            // at.
            auto [n, callback] = std::move(it->second);
            clicks().entries.erase(it);
            post_callback(callback, {DVal(static_cast<int64_t>(n))});
        }
    }
    // Runs for an unknown identifier too, since the platform expects the completion after each
    // response.
    call_block0(completion);
}

// While the app is in front, the platform shows a notification only as the options passed back
// here allow.
void on_will_present(id, SEL, id, id, void* completion) {
    if (!completion) return;
    auto* b = static_cast<rt::BlockLayout*>(completion);
    reinterpret_cast<void (*)(void*, unsigned long)>(b->invoke)(completion, PRESENTATION_OPTIONS);
}

// ---- biometrics ----

id la_context() {
    Class c = fcls("LocalAuthentication", "LAContext");
    return c ? alloc_init(c) : nullptr;
}

bool hello_available() {
    id context = la_context();
    if (!context) return false;
    // Policy 2 accepts biometrics or the account password, while policy 1 is biometrics alone. So
    // this can be true on a machine without a sensor.
    bool yes = send<BOOL>(context, "canEvaluatePolicy:error:", 2L, static_cast<id*>(nullptr)) != rt::NO;
    release(context);
    return yes;
}

std::string biometry_kind() {
    id context = la_context();
    if (!context) return "none";
    bool b = send<BOOL>(context, "canEvaluatePolicy:error:", 1L, static_cast<id*>(nullptr)) != rt::NO;
    bool d = send<BOOL>(context, "canEvaluatePolicy:error:", 2L, static_cast<id*>(nullptr)) != rt::NO;
    // `biometryType` is meaningful only after `canEvaluatePolicy` has run, so the order matters.
    // With type 1 but policy 1 unusable and policy 2 usable, the answer is "password".
    long t = send<long>(context, "biometryType");
    release(context);
    if (b && t == 1) return "touchid";
    if (b && t == 2) return "faceid";
    if (b && t == 4) return "opticid";
    return d ? "password" : "none";
}

// Returns without waiting for the user. The callback later gets true with an empty value, or false
// with the error's text.
void hello_verify(std::string_view reason, std::optional<Callback> callback) {
    id context = la_context();
    if (!context) {
        post_opt(callback, {DVal(false), DVal(std::string("LocalAuthentication is unavailable"))});
        return;
    }
    struct Held {
        std::mutex lock;
        std::optional<Callback> callback;
        id context = nullptr;  // kept until the platform has replied
    };
    auto held = std::make_shared<Held>();
    held->callback = std::move(callback);
    held->context = context;
    NativeBlock block(make_block<void(BOOL, id)>([held](BOOL ok, id error) {
        std::optional<Callback> cb;
        id context = nullptr;
        {
            // The callback and the context are taken out under the lock and used after it is
            // released. A repeated reply would find both already gone.
            std::lock_guard<std::mutex> g(held->lock);
            cb.swap(held->callback);
            context = std::exchange(held->context, nullptr);
        }
        if (ok) post_opt(cb, {DVal(true), DVal()});
        else post_opt(cb, {DVal(false), DVal(error_text(error))});
        release(context);
    }));
    Pool pool;
    send<void>(context, "evaluatePolicy:localizedReason:reply:", 2L, nsstring(reason), block.get());
}

// ---- sharing ----

Status share(ShareKind kind, std::string_view text, std::optional<Callback> callback) {
    // Checked before any window is touched, so a refused file leaves nothing on screen.
    if (kind == ShareKind::FILE)
        if (auto refused = sandbox::check_access(text, sandbox::Access::Read)) return refused;
    id app = ensure_app();
    Class delegate_class = share_delegate_class();
    Pool pool;
    id window = send(app, "keyWindow");
    // The picker must be anchored to a view. The key window is preferred, then the first visible
    // one, and only then is a small window made.
    if (!window)
        for (id w : array_items(send(app, "windows")))
            if (send<BOOL>(w, "isVisible")) {
                window = w;
                break;
            }
    if (!window) {
        window = send(send(cls("NSWindow"), "alloc"), "initWithContentRect:styleMask:backing:defer:",
                      NSRect{{200, 400}, {320, 80}}, 3UL, 2UL, rt::NO);  // kept until the user closes it
        send<void>(window, "setTitle:", nsstring("Share"));
        // `windows` keeps the pointer, so closing the window must not release it.
        send<void>(window, "setReleasedWhenClosed:", rt::NO);
        send<void>(window, "center");
        send<void>(window, "makeKeyAndOrderFront:", static_cast<id>(nullptr));
        std::lock_guard<std::mutex> g(share_slot().lock);
        share_slot().windows.push_back(window);
    }
    send<void>(app, "activateIgnoringOtherApps:", rt::YES);
    id view = send(window, "contentView");
    (void)framework("AppKit");
    id item = nullptr;
    if (kind == ShareKind::LINK) item = send(cls("NSURL"), "URLWithString:", nsstring(text));
    else if (kind == ShareKind::FILE) item = file_url(text);
    if (!item) item = nsstring(text);  // text, or a link the platform does not take as a URL
    id picker = send(send(cls("NSSharingServicePicker"), "alloc"), "initWithItems:", nsarray({item}));
    id delegate = alloc_init(delegate_class);
    send<void>(picker, "setDelegate:", delegate);
    id old_picker, old_delegate;
    {
        // The new pair is in the slot before the picker is shown, and the old pair is released
        // outside the lock. A callback still pending from an earlier share is replaced without
        // being called.
        std::lock_guard<std::mutex> g(share_slot().lock);
        share_slot().pending = std::move(callback);
        old_picker = std::exchange(share_slot().picker, picker);
        old_delegate = std::exchange(share_slot().delegate, delegate);
    }
    release(old_picker);
    release(old_delegate);
    send<void>(picker, "showRelativeToRect:ofView:preferredEdge:", NSRect{{20, 20}, {1, 1}}, view, 1UL);
    // Success means only that the picker was shown; the user's choice arrives in
    // `on_share_chosen`.
    return std::nullopt;
}

// A null service means the picker was dismissed: the callback gets false and an empty value. A
// choice gives true and the service's title. The swap empties `pending`, so one share answers at
// most once.
void on_share_chosen(id, SEL, id, id service) {
    std::string title = service ? string(send(service, "title")) : std::string();
    std::lock_guard<std::mutex> g(share_slot().lock);
    std::optional<Callback> cb;
    cb.swap(share_slot().pending);
    if (cb) post_callback(*cb, {DVal(service != nullptr), title.empty() ? DVal() : DVal(title)});
}

// ---- tests ----

void set_post_wait_ms(int64_t ms) { post_wait_ms.store(ms); }
size_t click_entries() {
    std::lock_guard<std::mutex> g(clicks().lock);
    return clicks().entries.size();
}
// The picker, its delegate and the anchor windows stay in the slot, and the centre keeps the
// delegate set once for the process.
void reset_for_tests() {
    OSASCRIPT_FALLBACK.store(false);
    post_wait_ms.store(POST_WAIT_MS);
    {
        std::lock_guard<std::mutex> g(clicks().lock);
        clicks().entries.clear();
    }
    std::lock_guard<std::mutex> g(share_slot().lock);
    share_slot().pending.reset();
}

}  // namespace tavun::device::apple::notify
