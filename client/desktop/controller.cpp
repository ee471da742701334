// Halvex\Client\Controller\AppController: construction with the three
// timers (armed while they have work), the main loop, session restore and sign-out, the request wrapper
// and the notice line, the page frame with the cached balance, navigation
// and the account centre. Sign-in and the identity page are in auth.cpp.
#include <cstdio>

#include "support.h"

#include "api.h"
#include "launcher.h"

namespace halvex::desktop {

using namespace detail;

namespace {

constexpr char REQUEST_DONE[] = "__halvex_desktop_request_done";
constexpr char TICK_TRANSFER[] = "__halvex_desktop_tick_transfer";
constexpr char TICK_LAYOUT[] = "__halvex_desktop_tick_layout";
constexpr char TICK_PROGRESS[] = "__halvex_desktop_tick_progress";
constexpr char RESTORE_OK[] = "__halvex_desktop_restore_ok";
constexpr char RESTORE_FAILED[] = "__halvex_desktop_restore_failed";
constexpr char NAVIGATE[] = "__halvex_desktop_navigate";
constexpr char BALANCE_OK[] = "__halvex_desktop_balance_ok";
constexpr char BALANCE_FAILED[] = "__halvex_desktop_balance_failed";
constexpr char ACCOUNT_REQUEST[] = "__halvex_desktop_account_request";
constexpr char ACCOUNT_FAILURE[] = "__halvex_desktop_account_failure";
constexpr char ACCOUNT_NAVIGATE[] = "__halvex_desktop_account_navigate";
constexpr char ACCOUNT_BUSY[] = "__halvex_desktop_account_busy";
constexpr char PAGE_ALIVE[] = "__halvex_desktop_page_alive";
constexpr char LOGOUT_DONE[] = "__halvex_desktop_logout_done";


bool empty_array(Pval v) { return is_arr(v) && tavun_array_count(v) == 0; }
bool is_text(Pval v, std::string_view s) { return is_str(v) && bytes(v) == s; }
int64_t now_seconds() { return int_of(tavun_time()); }
bool mobile(Pval self) { return truthy(halvex::app::prop(get(self, C_CONFIG), "mobile")); }

// ---- the guard ----

// Logs the exception with its class and message.
Pval log_body(Pval e) {
    Frame<3> f;
    f.enter_with({e});
    f[1] = strval(tavun_fn_get_class(f[0]));
    f[2] = strval(tavun_exception_get_message(f[0]));
    f[2] = cat({"Halvex: ", bytes(f[1]), " in a callback: ", bytes(f[2])});
    call("error_log", {f[2]});
    return f.leave(null());
}

// Logs the exception and shows the generic notice.
Pval report_body(Pval controller, Pval e) {
    Frame<2> f;
    f.enter_with({controller, e});
    tavun::compiled::call_entry_guarded(reinterpret_cast<const void*>(&log_body), {f[1]});
    call_method(f[0], "flash", {str(GENERIC_FAILURE)});
    return f.leave(null());
}

// ---- timers ----

// Each of the three timers is armed while it has something to do on the
// page shown and disarms itself when a tick finds nothing: an idle page
// wakes no one. One controller runs them (the last one built).
enum TimerKind { TRANSFER, LAYOUT, PROGRESS, TIMER_KINDS };
struct TimerRow {
    int64_t ms;
    const char* callback;
};
constexpr TimerRow TIMER_ROWS[TIMER_KINDS] = {
    {50, TICK_TRANSFER}, {500, TICK_LAYOUT}, {1000, TICK_PROGRESS}};
struct Armed {
    int64_t id[TIMER_KINDS] = {};
    Pval owner{0, TAVUN_T_NULL};
};
Armed& armed() {
    static Armed a;
    static const bool rooted = (tavun_gc_roots_static(&a.owner), true);
    (void)rooted;
    return a;
}

void arm(Pval self, TimerKind kind) {
    Armed& a = armed();
    if (!identical(a.owner, self) || a.id[kind] != 0) return;
    a.id[kind] = intval(call_static("App", "setInterval", {integer(TIMER_ROWS[kind].ms),
                                                          closure(TIMER_ROWS[kind].callback, {self})}));
}

void disarm(TimerKind kind) {
    Armed& a = armed();
    if (a.id[kind] == 0) return;
    call_static("App", "clearInterval", {integer(a.id[kind])});
    a.id[kind] = 0;
}

// The API client of the controller that runs the timers queued a job.
void request_queued(Pval api) {
    Armed& a = armed();
    if (!is_null(a.owner) && identical(get(a.owner, C_API), api)) arm(a.owner, TRANSFER);
}

bool conversation_shown(Pval self) {
    return is_text(get(self, C_SECTION), "creation") && !is_text(get(self, C_CONVERSATION), "");
}

Pval tick_transfer_body(Pval self) {
    Frame<2> f;
    f.enter_with({self});
    call_method(get(f[0], C_API), "tick");
    f[1] = get(f[0], C_LAUNCHER);
    if (!is_null(f[1])) call_method(f[1], "tick");
    f[1] = get(f[0], C_WEB_READER);
    if (!is_null(f[1])) call_method(f[1], "tick");
    // Nothing in flight, nothing for the launcher and no web reading:
    // nothing to poll.
    f[1] = get(f[0], C_LAUNCHER);
    const bool launcher_waits = !is_null(f[1]) && !halvex::launcher::launcher_idle(f[1]);
    f[1] = get(f[0], C_API);
    if (tavun_array_count(get(f[1], halvex::api::ASYNC_JOBS)) == 0 &&
        tavun_array_count(get(f[1], halvex::api::ASYNC_ACTIVE)) == 0 && !launcher_waits &&
        is_null(get(f[0], C_WEB_READER)))
        disarm(TRANSFER);
    return f.leave(null());
}

Pval tick_layout_body(Pval self) {
    Frame<2> f;
    f.enter_with({self});
    f[1] = get(f[0], C_DESKTOP_LAYOUT);
    if (!is_null(f[1])) call(f[1]);
    if (is_null(get(f[0], C_WEB_READER)) && !empty_array(get(f[0], C_USER)) && conversation_shown(f[0]) &&
        !truthy(get(f[0], C_POLLING)) && now_seconds() >= intval(get(f[0], C_POLL_AT)))
        call_method(f[0], "refreshConversation");
    // The layout follows the conversation page's width and the refresh
    // polls its conversation; other pages have neither.
    if (is_null(get(f[0], C_DESKTOP_LAYOUT)) && !conversation_shown(f[0])) disarm(LAYOUT);
    return f.leave(null());
}

Pval tick_progress_body(Pval self) {
    Frame<2> f;
    f.enter_with({self});
    f[1] = get(f[0], C_EXECUTION_PROGRESS);
    if (conversation_shown(f[0]) && !is_null(f[1])) call_method(f[1], "tick");
    else disarm(PROGRESS);
    return f.leave(null());
}

Pval tick_transfer(Pval self) {
    guarded(self, tick_transfer_body, {self});
    return null();
}
Pval tick_layout(Pval self) {
    guarded(self, tick_layout_body, {self});
    return null();
}
Pval tick_progress(Pval self) {
    guarded(self, tick_progress_body, {self});
    return null();
}

// ---- the session restore ----

Pval restore_ok(Pval data, Pval self) {
    Frame<2> f;
    f.enter_with({data, self});
    put(f[1], C_RESTORING_SESSION, boolean(false));
    // An account reply that is no record cannot stand for a user: the
    // sign-in page stays, and the token with it for the next start.
    if (!is_arr(f[0]) || tavun_array_count(f[0]) == 0) {
        call_method(f[1], "flash", {str(GENERIC_FAILURE)});
        return f.leave(null());
    }
    put(f[1], C_USER, f[0]);
    call_method(f[1], "home");
    return f.leave(null());
}

Pval restore_failed(Pval result, Pval self) {
    Frame<2> f;
    f.enter_with({result, self});
    put(f[1], C_RESTORING_SESSION, boolean(false));
    if (identical(member(f[0], "status"), integer(401))) call_method(f[1], "clearSession");
    return f.leave(null());
}

// ---- the request wrapper's completion ----

Pval request_done_body(Pval result, Pval on_ok, Pval on_error, Pval revision, Pval self) {
    // 0 result, 1 on_ok, 2 on_error, 3 revision, 4 self, 5 scratch
    Frame<6> f;
    f.enter_with({result, on_ok, on_error, revision, self});
    if (!is_null(f[3]) && !identical(f[3], get(f[4], C_REVISION))) return f.leave(null());
    if (truthy(member(f[0], "ok"))) {
        call(f[1], {member(f[0], "data")});
        return f.leave(null());
    }
    bool handled = false, threw = false;
    if (!is_null(f[2])) {
        // The page's own handling runs under a guard of its own, so that a
        // failing error callback still lets the sign-out rule below run;
        // the generic notice then stands on the page shown last.
        tavun::compiled::Guarded g = tavun::compiled::call_guarded(f[2], {f[0]});
        f[5] = g.value;
        threw = g.threw;
        if (threw) tavun::compiled::call_entry_guarded(reinterpret_cast<const void*>(&log_body), {f[5]});
        else handled = identical(f[5], boolean(true));
    }
    if (identical(member(f[0], "status"), integer(401)) && !empty_array(get(f[4], C_USER))) {
        // An expired session (or one signed out elsewhere) ends here as a
        // sign-out does: the user is signed out, the drafts go with it.
        call_method(f[4], "clearSession");
        call_method(f[4], "auth", {str("login")});
    }
    if (threw) call_method(f[4], "flash", {str(GENERIC_FAILURE)});
    else if (!handled) call_method(f[4], "flash", {strval(member(f[0], "message"))});
    return f.leave(null());
}

Pval request_done(Pval result, Pval on_ok, Pval on_error, Pval revision, Pval self) {
    guarded(self, request_done_body, {result, on_ok, on_error, revision, self});
    return null();
}

// ---- the page frame ----

Pval navigate_callback(Pval section, Pval self) {
    call_method(self, "navigate", {section});
    return null();
}

Pval balance_ok(Pval data, Pval self) {
    call_method(self, "updateBalance", {data});
    return null();
}

Pval balance_failed(Pval, Pval self) {
    put(self, C_BALANCE_LOADING, boolean(false));
    return null();
}

Pval balance_text(Pval minor) {
    Frame<1> f;
    f.enter_with({minor});
    f[0] = halvex::ui::ui_money(f[0]);
    return f.leave(cat({"余额 ", bytes(f[0])}));
}

// ---- the account centre's functions ----

// request(method, path, body, onOk, key, onError) of the account centre,
// bound to the page revision and the controller.
Pval account_request(Pval a0, Pval a1, Pval a2, Pval a3, Pval a4, Pval a5, Pval a6, Pval a7) {
    const Pval p[] = {a0, a1, a2, a3, a4, a5, a6, a7};
    Pval args[6], bound[2];
    split_args(p, 8, 2, args, bound);
    // 0 self, 1 path, 2 wrapped failure, 3 on_error
    Frame<4> f;
    f.enter_with({bound[1], strval(given_or(args[1], str(""))), null(), given_or(args[5], null())});
    f[2] = is_null(f[3]) ? null() : closure(ACCOUNT_FAILURE, {f[3], f[1]});
    controller_request(f[0], given_or(args[0], str("GET")), f[1], given_or(args[2], null()),
                       given_or(args[3], null()), given_or(args[4], str("")), f[2], null(), bound[0]);
    return f.leave(null());
}

Pval account_failure(Pval result, Pval on_error, Pval path) {
    Frame<3> f;
    f.enter_with({result, on_error, path});
    call(f[1], {f[0]});
    const bool own = bytes(f[2]).starts_with("/api/v1/billing/history");
    return f.leave(boolean(own));
}

Pval account_navigate(Pval a0, Pval a1, Pval a2, Pval a3) {
    const Pval p[] = {a0, a1, a2, a3};
    Pval args[2], bound[2];
    split_args(p, 4, 2, args, bound);
    // 0 self, 1 target, 2 argument, 3 conversation to return to, 4 unused,
    // 5 the logout's success callback
    Frame<6> f;
    f.enter_with({bound[1], given_or(args[0], str("")), given_or(args[1], str("")), bound[0]});
    const std::string_view target = is_str(f[1]) ? bytes(f[1]) : std::string_view{};
    if (target == "return-chat") {
        if (!is_text(f[3], "")) call_method(f[0], "openConversation", {f[3]});
    } else if (target == "security") {
        call_method(f[0], "connections");
    } else if (target == "pay" || target == "order") {
        call_method(f[0], "paymentForm", {str(""), f[2]});
    } else if (target == "chat") {
        call_method(f[0], "openConversation", {f[2]});
    } else if (target == "app-chat") {
        call_method(f[0], "selectApp", {f[2]});
    } else if (target == "logout") {
        // The session ends only when the server has signed it out: a failed
        // sign-out shows its message through the request's own failure
        // handling and leaves the user signed in to try again.
        f[5] = closure(LOGOUT_DONE, {f[0]});
        controller_request(f[0], str("POST"), str("/api/v1/auth/logout"), tavun_new_array(), f[5], str(""), null(),
                           null(), null());
    }
    return f.leave(null());
}
Pval logout_done(Pval, Pval self) {
    call_method(self, "clearSession");
    call_method(self, "auth", {str("login")});
    return null();
}

Pval account_busy(Pval app_id, Pval self) {
    Frame<3> f;
    f.enter_with({app_id, self});
    f[2] = get(f[1], C_LAUNCHER);
    const bool busy = !is_null(f[2]) && truthy(call_method(f[2], "storageBusy", {f[0]}));
    return f.leave(boolean(busy));
}

Pval page_alive(Pval revision, Pval self) { return boolean(identical(get(self, C_REVISION), revision)); }

}  // namespace

namespace detail {

bool guarded(Pval controller, const void* entry, std::initializer_list<Pval> args) {
    Frame<2> f;
    f.enter_with({controller});
    tavun::compiled::Guarded g = tavun::compiled::call_entry_guarded(entry, args);
    if (!g.threw) {
        f.leave();
        return false;
    }
    f[1] = g.value;
    // The report runs under its own guard: a notice line that cannot be
    // written must not end the client either.
    tavun::compiled::call_entry_guarded(reinterpret_cast<const void*>(&report_body), {f[0], f[1]});
    f.leave();
    return true;
}

Pval new_instance(uint32_t id, uint32_t slots, std::string_view name) {
    Pval o = tavun_new_object(id, slots, name.data(), name.size());
    tavun_initialize_object(o);
    return o;
}

void arm_transfer_timer(Pval controller) { arm(controller, TRANSFER); }
void arm_conversation_timers(Pval controller) {
    arm(controller, LAYOUT);
    arm(controller, PROGRESS);
}

void register_callbacks() {
    using tavun::compiled::register_function;
    halvex::api::set_queued_hook(&request_queued);
    register_function(REQUEST_DONE, request_done, 5);
    register_function(TICK_TRANSFER, tick_transfer, 1);
    register_function(TICK_LAYOUT, tick_layout, 1);
    register_function(TICK_PROGRESS, tick_progress, 1);
    register_function(RESTORE_OK, restore_ok, 2);
    register_function(RESTORE_FAILED, restore_failed, 2);
    register_function(NAVIGATE, navigate_callback, 2);
    register_function(BALANCE_OK, balance_ok, 2);
    register_function(BALANCE_FAILED, balance_failed, 2);
    register_function(ACCOUNT_REQUEST, account_request, 8);
    register_function(ACCOUNT_FAILURE, account_failure, 3);
    register_function(ACCOUNT_NAVIGATE, account_navigate, 4);
    register_function(ACCOUNT_BUSY, account_busy, 2);
    register_function(PAGE_ALIVE, page_alive, 2);
    register_function(LOGOUT_DONE, logout_done, 2);
}

}  // namespace detail

// ---- construction and the main loop ----

Pval controller_initialize(Pval self) {
    Frame<1> f;
    f.enter_with({self});
    for (uint32_t s = 0; s < CONTROLLER_SLOTS; s++) put(f[0], s, null());
    for (uint32_t s : {C_USER, C_APPS, C_CONVERSATIONS, C_DRAFTS, C_DETAIL, C_RUN_STATE, C_RELEASES,
                       C_PENDING_MESSAGE, C_PICKED, C_CONVERSATION_DRAFTS, C_WEB_OPENED, C_PACKAGE_EXPORTS})
        put(f[0], s, tavun_new_array());
    for (uint32_t s : {C_CONVERSATION, C_MESSAGE_HASH, C_ACTIONS_HASH, C_PROGRESS_HASH, C_DRAFT_USER,
                       C_MARKET_CURSOR, C_MARKET_QUERY})
        put(f[0], s, str(""));
    for (uint32_t s : {C_SENDING, C_POLLING, C_PAUSE_PENDING, C_PROGRESS_OFFLINE, C_WEB_TASKS_LOADING,
                       C_WEB_OPENING, C_AGREEMENT, C_PICKING_IMAGE, C_RESTORING_SESSION, C_MARKET_AGREEMENT,
                       C_MARKET_INSTALLING, C_BALANCE_LOADING})
        put(f[0], s, boolean(false));
    for (uint32_t s : {C_REVISION, C_POLL_AT, C_CONVERSATION_EPOCH, C_MARKET_GENERATION, C_BALANCE_LOADED_AT})
        put(f[0], s, integer(0));
    put(f[0], C_FOLLOW_LATEST, boolean(true));
    put(f[0], C_FIRST_HISTORY, boolean(true));
    put(f[0], C_AUTH_PENDING_REVISION, integer(-1));
    put(f[0], C_RELEASE_REQUEST_REVISION, integer(-1));
    put(f[0], C_SECTION, str("apps"));
    return f.leave(null());
}

Pval controller_construct(Pval self, Pval config) {
    // 0 self, 1 config, 2 scratch, 3 token, 4 and 5 the restore's callbacks
    Frame<6> f;
    f.enter_with({self, config});
    put(f[0], C_CONFIG, f[1]);
    put(f[0], C_API, halvex::api::api_client_new(f[1]));
    put(f[0], C_STORE, halvex::app::session_store_new(f[1], str("user")));
    put(f[0], C_DRAFT_STORE, halvex::app::draft_store_new(f[1]));
    call_static("Theme", "set", {str("light")});
    const bool phone = mobile(f[0]);
    f[2] = ui_window_create(str("Halvex · 把想法变成工具"), integer(phone ? 390 : 1240), integer(phone ? 844 : 840));
    put(f[0], C_WINDOW, f[2]);
    // This controller runs the timers from now on; each is armed when its
    // work appears (a request queued, a conversation shown).
    for (TimerKind k : {TRANSFER, LAYOUT, PROGRESS}) disarm(k);
    armed().owner = f[0];
    call_method(f[0], "auth", {str("login")});

    f[3] = strval(call_method(get(f[0], C_STORE), "get"));
    if (bytes(f[3]).empty()) return f.leave(null());
    put(f[0], C_RESTORING_SESSION, boolean(true));
    call_method(get(f[0], C_API), "reset", {f[3]});
    f[4] = closure(RESTORE_OK, {f[0]});
    f[5] = closure(RESTORE_FAILED, {f[0]});
    controller_request(f[0], str("GET"), str("/api/v1/account"), null(), f[4], str(""), f[5], null(), null());
    return f.leave(null());
}

Pval controller_run(Pval self) {
    ui_app_run(get(self, C_WINDOW));
    return null();
}

Pval controller_new(Pval config) {
    static const char NAME[] = "Halvex\\Client\\Controller\\AppController";
    Frame<2> f;
    f.enter_with({config});
    f[1] = tavun_new_dyn(str(NAME), &f[0], 1);
    return f.leave(f[1]);
}

// ---- the request wrapper and the notice line ----

Pval controller_request(Pval self, Pval method, Pval path, Pval body, Pval on_ok, Pval key, Pval on_error,
                        Pval upload, Pval revision) {
    Frame<9> f;
    f.enter_with({self, method, path, or_default(body, null()), on_ok, or_default(key, str("")),
                  or_default(on_error, null()), or_default(upload, null()), or_default(revision, null())});
    f[4] = closure(REQUEST_DONE, {f[4], f[6], f[8], f[0]});
    call_method(get(f[0], C_API), "request", {f[1], f[2], f[3], f[4], f[5], f[7]});
    return f.leave(null());
}

Pval controller_flash(Pval self, Pval message, Pval success) {
    Frame<3> f;
    f.enter_with({self, or_default(message, str("")), or_default(success, boolean(false))});
    Pval notice = get(f[0], C_NOTICE);
    if (is_null(notice)) return f.leave(null());
    wcall(notice, "setText", {strval(f[1])});
    wcall(get(f[0], C_NOTICE), "setColor", {str(truthy(f[2]) ? NOTICE_SUCCESS : NOTICE_FAILURE)});
    return f.leave(null());
}

// ---- the session ----

Pval controller_cancel_session_restore(Pval self) {
    Frame<1> f;
    f.enter_with({self});
    if (!truthy(get(f[0], C_RESTORING_SESSION))) return f.leave(null());
    put(f[0], C_RESTORING_SESSION, boolean(false));
    call_method(get(f[0], C_STORE), "clear");
    call_method(get(f[0], C_API), "reset");
    return f.leave(null());
}

Pval controller_clear_session(Pval self) {
    // 0 self, 1 scratch, 2 drafts, 3 entry
    Frame<4> f;
    f.enter_with({self});
    put(f[0], C_PACKAGE_EXPORTS, tavun_new_array());
    f[1] = get(f[0], C_WEB_READER);
    if (!is_null(f[1])) {
        call_method(f[1], "dispose");
        put(f[0], C_WEB_READER, null());
    }
    f[1] = get(f[0], C_CONFIG);
    tavun_static_call_dyn(str("Halvex\\Client\\Controller\\WebReferenceController"), str("clearLocal"), &f[1], 1);
    put(f[0], C_WEB_OPENED, tavun_new_array());
    put(f[0], C_WEB_TASKS_LOADING, boolean(false));
    put(f[0], C_WEB_OPENING, boolean(false));
    f[1] = get(f[0], C_IDENTITY_CONTROLLER);
    if (!is_null(f[1])) {
        call_method(f[1], "dispose");
        put(f[0], C_IDENTITY_CONTROLLER, null());
    }
    put(f[0], C_RESTORING_SESSION, boolean(false));
    put(f[0], C_AUTH_PENDING_REVISION, integer(-1));
    // Whichever way the session ended, what the user had not sent yet goes
    // with it: the clipboard images of every draft, then the stored drafts.
    f[2] = tavun_share(get(f[0], C_CONVERSATION_DRAFTS));
    const uint64_t n = is_arr(f[2]) ? tavun_array_iter_len(f[2]) : 0;
    for (uint64_t i = 0; i < n; i++) {
        f[3] = member(tavun_array_iter_val(f[2], i), "picked");
        call_method(f[0], "releasePastedImages", {is_arr(f[3]) ? f[3] : tavun_new_array()});
    }
    call_method(f[0], "releasePastedImages", {get(f[0], C_PICKED)});
    f[1] = member(get(f[0], C_USER), "id");
    call_method(get(f[0], C_DRAFT_STORE), "clear", {is_null(f[1]) ? str("") : strval(f[1])});
    put(f[0], C_DRAFT_USER, str(""));
    put(f[0], C_COMPOSER, null());
    f[1] = get(f[0], C_LAUNCHER);
    if (!is_null(f[1])) call_method(f[1], "reset");
    call_method(get(f[0], C_STORE), "clear");
    call_method(get(f[0], C_API), "reset");
    put(f[0], C_USER, tavun_new_array());
    put(f[0], C_AVAILABLE_BALANCE, null());
    put(f[0], C_BALANCE_LOADED_AT, integer(0));
    put(f[0], C_BALANCE_LOADING, boolean(false));
    put(f[0], C_HEADER_ACCOUNT, null());
    for (uint32_t s : {C_DRAFTS, C_CONVERSATION_DRAFTS, C_PICKED, C_PENDING_MESSAGE, C_DETAIL, C_RUN_STATE,
                       C_RELEASES})
        put(f[0], s, tavun_new_array());
    put(f[0], C_CONVERSATION, str(""));
    return f.leave(null());
}

Pval controller_release_pasted_images(Pval self, Pval images) {
    // 0 self, 1 images, 2 id, 3 path, 4 recorded path
    Frame<5> f;
    f.enter_with({self, tavun_share(images)});
    const uint64_t n = is_arr(f[1]) ? tavun_array_iter_len(f[1]) : 0;
    for (uint64_t i = 0; i < n; i++) {
        f[2] = strval(tavun_array_iter_key(f[1], i));
        const std::string_view id = bytes(f[2]);
        bool pasted = id.size() == 32;
        for (char c : id) pasted = pasted && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
        if (!pasted) continue;
        f[4] = member(tavun_array_iter_val(f[1], i), "path");
        if (is_null(f[4])) f[4] = str("");
        // Only the client's own clipboard files: a camera photo stays in
        // the data directory, like a file chosen from the album.
        f[3] = call_method(f[0], "pastedImagePath", {f[2]});
        if (!identical(f[4], f[3]) || !truthy(tavun_is_file(f[3]))) continue;
        tavun_silence_begin();
        tavun_silence_end(tavun_unlink(f[3], absent()));
    }
    return f.leave(null());
}

Pval controller_pasted_image_path(Pval self, Pval id) {
    Frame<3> f;
    f.enter_with({self, strval(id)});
    f[2] = strval(halvex::app::prop(get(f[0], C_CONFIG), "dataDirectory"));
    return f.leave(cat({bytes(f[2]), "/clipboard-", bytes(f[1]), ".png"}));
}

// ---- the page frame and navigation ----

Pval controller_base(Pval self, Pval signed_in) {
    // 0 self, 1 signed in, 2 scratch, 3 parts, 4 account button, 5 and 6
    // the balance callbacks
    Frame<7> f;
    f.enter_with({self, or_default(signed_in, boolean(true))});
    put(f[0], C_DESKTOP_LAYOUT, null());
    put(f[0], C_DESKTOP_SHOW_RESULTS, null());
    f[2] = get(f[0], C_IDENTITY_CONTROLLER);
    if (!is_null(f[2])) {
        call_method(f[2], "dispose");
        put(f[0], C_IDENTITY_CONTROLLER, null());
    }
    put(f[0], C_REVISION, integer(intval(get(f[0], C_REVISION)) + 1));
    // A menu goes with the page it was opened on.
    library_close_menu();
    f[3] = main_view_build(get(f[0], C_CONFIG), f[1], get(f[0], C_USER), get(f[0], C_SECTION),
                           closure(NAVIGATE, {f[0]}));
    put(f[0], C_ROOT, tavun_array_get_quiet(f[3], integer(0)));
    put(f[0], C_PAGE, tavun_array_get_quiet(f[3], integer(1)));
    put(f[0], C_NOTICE, tavun_array_get_quiet(f[3], integer(2)));
    wcall(get(f[0], C_WINDOW), "setContent", {get(f[0], C_ROOT)});
    if (!truthy(f[1])) return f.leave(null());
    f[4] = tavun_array_get_quiet(f[3], integer(3));
    put(f[0], C_HEADER_ACCOUNT, f[4]);
    f[2] = get(f[0], C_AVAILABLE_BALANCE);
    if (!is_null(f[2]) && !is_null(f[4])) wcall(f[4], "setText", {balance_text(f[2])});
    if (!truthy(get(f[0], C_BALANCE_LOADING)) && now_seconds() - intval(get(f[0], C_BALANCE_LOADED_AT)) >= 15) {
        put(f[0], C_BALANCE_LOADING, boolean(true));
        f[5] = closure(BALANCE_OK, {f[0]});
        f[6] = closure(BALANCE_FAILED, {f[0]});
        controller_request(f[0], str("GET"), str("/api/v1/billing/account"), null(), f[5], str(""), f[6], null(),
                           null());
    }
    return f.leave(null());
}

Pval controller_update_balance(Pval self, Pval account) {
    Frame<3> f;
    f.enter_with({self, account});
    f[2] = integer(intval(member(f[1], "available_minor")));
    put(f[0], C_AVAILABLE_BALANCE, f[2]);
    put(f[0], C_BALANCE_LOADED_AT, integer(now_seconds()));
    put(f[0], C_BALANCE_LOADING, boolean(false));
    if (!is_null(get(f[0], C_HEADER_ACCOUNT))) wcall(get(f[0], C_HEADER_ACCOUNT), "setText", {balance_text(f[2])});
    return f.leave(null());
}

Pval controller_heading(Pval self, Pval title, Pval subtitle) {
    Frame<3> f;
    f.enter_with({self, title, or_default(subtitle, str(""))});
    wcall(get(f[0], C_PAGE), "add", {halvex::ui::ui_title(f[1], integer(mobile(f[0]) ? 22 : 26))});
    if (!identical(f[2], str(""))) wcall(get(f[0], C_PAGE), "add", {halvex::ui::ui_muted(f[2])});
    return f.leave(null());
}

Pval controller_navigate(Pval self, Pval section) {
    Frame<2> f;
    f.enter_with({self, section});
    call_method(f[0], "saveDraft");
    put(f[0], C_SECTION, f[1]);
    put(f[0], C_CONVERSATION, str(""));
    put(f[0], C_COMPOSER, null());
    if (is_text(f[1], "apps")) call_method(f[0], "home");
    else if (is_text(f[1], "account")) call_method(f[0], "account");
    else call_method(f[0], "creationList");
    return f.leave(null());
}

Pval controller_account(Pval self, Pval bill_app, Pval bill_name) {
    // 0 self, 1 bill app, 2 bill name, 3 return to, 4 revision, 5 centre,
    // 6-12 the centre's arguments
    Frame<13> f;
    f.enter_with({self, or_default(bill_app, str("")), or_default(bill_name, str(""))});
    f[3] = identical(f[1], str("")) ? str("") : get(f[0], C_CONVERSATION);
    put(f[0], C_SECTION, str("account"));
    call_method(f[0], "base", {boolean(true)});
    f[4] = get(f[0], C_REVISION);
    f[6] = get(f[0], C_PAGE);
    f[7] = get(f[0], C_USER);
    f[8] = get(f[0], C_CONFIG);
    f[9] = closure(ACCOUNT_REQUEST, {f[4], f[0]});
    f[10] = closure(ACCOUNT_NAVIGATE, {f[3], f[0]});
    f[11] = closure(ACCOUNT_BUSY, {f[0]});
    f[12] = closure(PAGE_ALIVE, {f[4], f[0]});
    f[5] = tavun_new_dyn(str("Halvex\\Client\\Controller\\MobileAccount"), &f[6], 7);
    if (!identical(f[1], str(""))) call_method(f[5], "applicationBills", {f[1], f[2]});
    else call_method(f[5], "home");
    return f.leave(null());
}

}  // namespace halvex::desktop
