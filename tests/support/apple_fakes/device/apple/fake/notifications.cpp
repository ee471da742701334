// Fake UserNotifications, LocalAuthentication and the main bundle.
//
// Script: "bundle.id" and "bundle.path" (the main bundle); "un.status" (the
// settings' authorization status), "un.grant" and "un.grant.error" (the
// answer to an authorization request: granted flag, error code or 0),
// "un.add.error" (the post's error text, empty for none), "un.add.silent"
// (the post is never answered); "la.policy.1", "la.policy.2" (whether
// a policy can be evaluated), "la.type" (the biometry type), "la.ok" and
// "la.error" (the verification's answer). Completions run later on the
// fakes' completion queue, as the platform runs them on threads of its own.
#include <string>

#include "device/apple/bridge.h"
#include "device/apple/fake/device_fakes.h"
#include "device/apple/fake/fakes.h"

namespace tavun::device::apple::fake {
namespace {

using rt::BOOL;
using rt::id;
using rt::SEL;

struct Content : State {
    std::string title, body;
};
// Owns one reference to its content, given back when the request goes.
struct Request : State {
    std::string identifier;
    id content = nullptr;
    ~Request() override { rt::objc_release(content); }
};
// Owns the reference in next, so letting go of a response also lets go of the notification behind
// it, and then of the request.
struct Holder : State {  // a response or a notification: the object it leads to
    id next = nullptr;
    ~Holder() override { rt::objc_release(next); }
};
// State behind FakeCodedError, the error object that coded_error makes.
struct CodedError : State {
    long code = 0;
    std::string text;
};
struct Settings : State {
    long status = 0;
};

// Stored without a retain, so whoever sets the delegate must keep it alive or set nil before it
// goes.
id centre_delegate = nullptr;

// A block and what to call it with, run on the completion queue.
struct QueuedAnswer {
    // A copy owned by this struct, released by run_pending after the call.
    void* block;
    std::function<void(void*)> call;
};
void run_pending(void* p) {
    auto* pending = static_cast<QueuedAnswer*>(p);
    // The pool catches what the answer creates, such as the settings object or an error, and frees
    // it as soon as the block has returned.
    void* pool = rt::objc_autoreleasePoolPush();
    pending->call(pending->block);
    rt::objc_autoreleasePoolPop(pool);
    rt::Block_release(pending->block);
    delete pending;
}
// Copies the block, since the caller's may be on a stack frame that is gone when the queue gets to
// it. The function receives that copy as its argument.
void answer_later(void* block, std::function<void(void*)> call) {
    later(run_pending, new QueuedAnswer{rt::Block_copy(block), std::move(call)});
}

id bundle_main(id, SEL) {
    // Made without a State, so live_objects does not count it.
    static id b = make("NSBundle", nullptr);  // for the process
    return b;
}
// An empty text gives nil, the answer of a program that has no bundle identifier.
id bundle_id(id, SEL) {
    std::string t = text("bundle.id");
    return t.empty() ? nullptr : ns_string(t);
}
id bundle_path(id, SEL) { return ns_string(text("bundle.path", "/usr/local/bin/tavun")); }

id centre_current(id, SEL) {
    static id c = make("UNUserNotificationCenter", nullptr);  // for the process
    return c;
}
void centre_delegate_set(id, SEL, id d) {
    record("UNUserNotificationCenter setDelegate:");
    centre_delegate = d;
}
void centre_settings(id, SEL, void* block) {
    record("UNUserNotificationCenter getNotificationSettingsWithCompletionHandler:");
    // Read at the time of the call, so changing the script afterwards does not change an answer
    // already queued.
    long status = static_cast<long>(number("un.status"));
    answer_later(block, [status](void* b) {
        // Built on the completion queue, so its autorelease lands in run_pending's pool. The block
        // must retain the settings to keep them longer.
        auto* s = new Settings;
        s->status = status;
        call_block(b, rt::objc_autorelease(make("UNNotificationSettings", s)));
    });
}
long settings_status(id self, SEL) { return state<Settings>(self)->status; }
// The flag and the error are scripted separately. With "un.grant" 0 and "un.grant.error" 1 the
// block gets NO and an error of code 1; with an error code of 0 it gets a nil error whatever the
// flag is.
void centre_request(id, SEL, long options, void* block) {
    record("UNUserNotificationCenter requestAuthorizationWithOptions: " + std::to_string(options));
    BOOL granted = number("un.grant") ? rt::YES : rt::NO;
    long code = static_cast<long>(number("un.grant.error"));
    answer_later(block, [granted, code](void* b) {
        call_block(b, granted, code ? coded_error(code, "Notifications are not allowed for this application") : nullptr);
    });
}
// Both the request and its content must carry their State, as request_new and content_init leave
// them, because the fields are read without a check.
void centre_add(id, SEL, id request, void* block) {
    auto* r = state<Request>(request);
    auto* c = state<Content>(r->content);
    record("UNUserNotificationCenter addNotificationRequest: " + r->identifier + " title " + c->title + " body " +
           c->body);
    // The post is already logged here, but the block is neither copied nor called, so a test can
    // see how the caller copes with an answer that never comes.
    if (number("un.add.silent")) return;
    std::string error = text("un.add.error");
    // A nil error tells the caller the post succeeded. A scripted text arrives as the description
    // of an error with code 0.
    answer_later(block, [error](void* b) { call_block(b, error.empty() ? nullptr : coded_error(0, error)); });
}

// alloc leaves the State slot empty, so the setters below work only after init has attached a
// Content.
id content_init(id self, SEL) {
    attach(self, new Content);
    return self;
}
void content_title(id self, SEL, id t) { state<Content>(self)->title = string_of(t); }
void content_body(id self, SEL, id t) { state<Content>(self)->body = string_of(t); }
// The sound is not kept; only whether one was given reaches the log.
void content_sound(id, SEL, id s) { record(std::string("content setSound: ") + (s ? "sound" : "nil")); }
id sound_default(id, SEL) {
    static id s = make("UNNotificationSound", nullptr);  // for the process
    return s;
}
// The content is retained, not copied: a title set on it after this call still shows up when
// centre_add logs the post.
id request_new(id, SEL, id ident, id content, id trigger) {
    auto* r = new Request;
    r->identifier = string_of(ident);
    r->content = rt::objc_retain(content);
    record(std::string("UNNotificationRequest requestWithIdentifier: ") + r->identifier + " trigger: " +
           (trigger ? "trigger" : "nil"));
    return rt::objc_autorelease(make("UNNotificationRequest", r));
}
id request_identifier(id self, SEL) { return ns_string(state<Request>(self)->identifier); }
// Serves both UNNotification's request and UNNotificationResponse's notification. The result is
// not retained for the caller and is sure to live only as long as the holder.
id holder_next(id self, SEL) { return state<Holder>(self)->next; }

long error_code(id self, SEL) { return state<CodedError>(self)->code; }
id error_description(id self, SEL) { return ns_string(state<CodedError>(self)->text); }

// The error is cleared even when the answer is NO, so a caller must be ready for a refusal without
// an error. Policy 1 reads "la.policy.1".
BOOL la_can(id, SEL, long policy, id* error) {
    record("LAContext canEvaluatePolicy: " + std::to_string(policy));
    if (error) *error = nullptr;
    return number("la.policy." + std::to_string(policy)) ? rt::YES : rt::NO;
}
long la_type(id, SEL) { return static_cast<long>(number("la.type")); }
void la_evaluate(id, SEL, long policy, id reason, void* block) {
    record("LAContext evaluatePolicy: " + std::to_string(policy) + " localizedReason: " + string_of(reason));
    BOOL ok = number("la.ok") ? rt::YES : rt::NO;
    std::string error = text("la.error");
    // How often the reply block is called: once by default, never for 0, twice for 2, which lets a
    // test check that a repeated reply does no harm.
    int64_t replies = number("la.replies", 1);
    // Each round makes its own copy of the block, so each answer releases only what it holds. On
    // success the error is nil; otherwise it has code -2 and the text of "la.error".
    for (int64_t i = 0; i < replies; ++i)
        answer_later(block, [ok, error](void* b) { call_block(b, ok, ok ? nullptr : coded_error(-2, error)); });
}

}  // namespace

// One queue shared by the completions that go through later(), so settle_later has a single place
// to wait on.
rt::dispatch_queue_t completions() {
    static rt::dispatch_queue_t queue = rt::dispatch_queue_create("fake.completions", nullptr);  // for the process
    return queue;
}

void later(void (*work)(void*), void* context) { rt::dispatch_async_f(completions(), context, work); }

// Queues an empty item and waits for it, by which time the items queued before it have run. Work
// that those items queue in turn may land behind it and is not waited for. Calling this from a
// completion would deadlock, as the queue would wait for itself.
void settle_later() { rt::dispatch_sync_f(completions(), nullptr, [](void*) {}); }

// Returns an autoreleased object, so a caller that hands it to another thread must retain it
// first. The FakeCodedError class has to be installed by then, or make ends in fatal.
id coded_error(long code, const std::string& text) {
    auto* e = new CodedError;
    e->code = code;
    e->text = text;
    return rt::objc_autorelease(make("FakeCodedError", e));
}

// Plays a user's click by building the chain the delegate walks: response, notification, request,
// identifier. Each make returns an owned reference that the next holder takes over, so releasing
// the response when the pool is popped frees the whole chain. Returns false if no delegate is set.
bool notification_click(const std::string& identifier) {
    if (!centre_delegate) return false;
    void* pool = rt::objc_autoreleasePoolPush();
    auto* r = new Request;
    r->identifier = identifier;
    r->content = make("UNMutableNotificationContent", new Content);
    auto* n = new Holder;
    n->next = make("UNNotificationRequest", r);
    auto* resp = new Holder;
    resp->next = make("UNNotification", n);
    id response = rt::objc_autorelease(make("UNNotificationResponse", resp));
    // The block writes to this local through a reference, so the delegate has to call its
    // completion handler before it returns.
    bool completed = false;
    void* block = apple::make_block<void()>([&completed] { completed = true; });
    // Sent directly on the calling thread, not through the completion queue.
    send<void>(centre_delegate, "userNotificationCenter:didReceiveNotificationResponse:withCompletionHandler:",
               centre_current(nullptr, nullptr), response, block);
    rt::Block_release(block);
    rt::objc_autoreleasePoolPop(pool);
    return completed;
}

// Asks the delegate how to show a notification while the program is in front. The result is what
// it passed to the handler, or 0 if there is no delegate or the handler was not called. The
// notification argument is nil, so the delegate must not depend on its content.
unsigned long notification_will_present() {
    if (!centre_delegate) return 0;
    unsigned long options = 0;
    void* block = apple::make_block<void(unsigned long)>([&options](unsigned long o) { options = o; });
    send<void>(centre_delegate, "userNotificationCenter:willPresentNotification:withCompletionHandler:",
               centre_current(nullptr, nullptr), static_cast<id>(nullptr), block);
    rt::Block_release(block);
    return options;
}

void install_foundation_devices(Symbols& s) {
    make_class(s, "NSBundle", "NSObject",
               {method("bundleIdentifier", bundle_id, "@@:"), method("bundlePath", bundle_path, "@@:")},
               {method("mainBundle", bundle_main, "@@:")});
    // Shared by the fakes that report errors, speech included, so it must be installed before any
    // of them calls coded_error.
    make_class(s, "FakeCodedError", "NSObject",
               {method("code", error_code, "q@:"), method("localizedDescription", error_description, "@@:")});
}

void install_user_notifications(Symbols& s) {
    make_class(s, "UNUserNotificationCenter", "NSObject",
               {method("setDelegate:", centre_delegate_set, "v@:@"),
                method("getNotificationSettingsWithCompletionHandler:", centre_settings, "v@:@?"),
                method("requestAuthorizationWithOptions:completionHandler:", centre_request, "v@:Q@?"),
                method("addNotificationRequest:withCompletionHandler:", centre_add, "v@:@@?")},
               {method("currentNotificationCenter", centre_current, "@@:")});
    make_class(s, "UNNotificationSettings", "NSObject", {method("authorizationStatus", settings_status, "q@:")});
    // init is replaced here because it has to attach the Content; the other classes of this
    // framework do without one of their own.
    make_class(s, "UNMutableNotificationContent", "NSObject",
               {method("init", content_init, "@@:"), method("setTitle:", content_title, "v@:@"),
                method("setBody:", content_body, "v@:@"), method("setSound:", content_sound, "v@:@")});
    make_class(s, "UNNotificationSound", "NSObject", {}, {method("defaultSound", sound_default, "@@:")});
    make_class(s, "UNNotificationRequest", "NSObject", {method("identifier", request_identifier, "@@:")},
               {method("requestWithIdentifier:content:trigger:", request_new, "@@:@@@")});
    // The same getter serves this class and the next, as both keep their target in a Holder.
    make_class(s, "UNNotification", "NSObject", {method("request", holder_next, "@@:")});
    make_class(s, "UNNotificationResponse", "NSObject", {method("notification", holder_next, "@@:")});
}

void install_local_authentication(Symbols& s) {
    // Its methods keep nothing in the object: answers come from the script, so two contexts behave
    // alike.
    make_class(s, "LAContext", "NSObject",
               {method("canEvaluatePolicy:error:", la_can, "c@:q^@"), method("biometryType", la_type, "q@:"),
                method("evaluatePolicy:localizedReason:reply:", la_evaluate, "v@:q@@?")});
}

}  // namespace tavun::device::apple::fake
