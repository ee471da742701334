// The market-listing entry and the opening of an application, operations
// of AppController: marketSubmission leaves for a fresh page of the
// "apps" section, reads the application's listing and hands it, with
// callables bound to that page's revision, to a new
// MarketSubmissionController; openApplication opens an application
// through the controller's one Launcher, made on first use, and shows the
// launcher's texts only while the page that asked is on screen.
#include "support.h"

#include "launcher.h"

#include "ids.h"

namespace halvex::desktop {

using namespace detail;

namespace {

constexpr char LISTING_OK[] = "__halvex_desktop_market_listing";          // (data; app id, revision, self)
constexpr char PAGE_REQUEST[] = "__halvex_desktop_market_page_request";   // (7 arguments; revision, self)
constexpr char PAGE_FLASH[] = "__halvex_desktop_market_page_flash";       // (text; self)
constexpr char PAGE_REFRESH[] = "__halvex_desktop_market_page_refresh";   // (; app id, self)
constexpr char PAGE_BACK[] = "__halvex_desktop_market_page_back";         // (; self)
constexpr char PAGE_ALIVE[] = "__halvex_desktop_page_alive";              // (; revision, self)
constexpr char LAUNCH_NOTICE[] = "__halvex_desktop_launch_notice";        // (text; notice, revision, self)

Pval listing_ok(Pval data, Pval app_id, Pval revision, Pval self) {
    // 0 data, 1 app id, 2 revision, 3 self, 4-11 the page's arguments, 12 page
    Frame<13> f;
    f.enter_with({data, app_id, revision, self});
    if (!identical(f[2], get(f[3], C_REVISION))) return f.leave(null());
    f[4] = get(f[3], C_PAGE);
    f[5] = get(f[3], C_CONFIG);
    f[6] = f[0];
    f[7] = closure(PAGE_REQUEST, {f[2], f[3]});
    f[8] = closure(PAGE_FLASH, {f[3]});
    f[9] = closure(PAGE_REFRESH, {f[1], f[3]});
    f[10] = closure(PAGE_BACK, {f[3]});
    f[11] = closure(PAGE_ALIVE, {f[2], f[3]});
    f[12] = tavun_new_dyn(str("Halvex\\Client\\Controller\\MarketSubmissionController"), &f[4], 8);
    return f.leave(null());
}

// request(method, path, body, onOk, key, onError, upload) of the market
// page, bound to its revision and the controller.
Pval page_request(Pval a0, Pval a1, Pval a2, Pval a3, Pval a4, Pval a5, Pval a6, Pval a7, Pval a8) {
    const Pval p[] = {a0, a1, a2, a3, a4, a5, a6, a7, a8};
    Pval args[7], bound[2];
    split_args(p, 9, 2, args, bound);
    controller_request(bound[1], given_or(args[0], str("GET")), given_or(args[1], str("")),
                       given_or(args[2], null()), given_or(args[3], null()), given_or(args[4], str("")),
                       given_or(args[5], null()), given_or(args[6], null()), bound[0]);
    return null();
}

Pval page_flash(Pval text, Pval self) {
    call_method(self, "flash", {text});
    return null();
}

Pval page_refresh_body(Pval app_id, Pval self) {
    call_method(self, "marketSubmission", {app_id});
    return null();
}
Pval page_refresh(Pval app_id, Pval self) {
    guarded(self, page_refresh_body, {app_id, self});
    return null();
}

Pval page_back_body(Pval self) {
    call_method(self, "navigate", {str("apps")});
    return null();
}
Pval page_back(Pval self) {
    guarded(self, page_back_body, {self});
    return null();
}

Pval launch_notice(Pval text, Pval notice, Pval revision, Pval self) {
    Frame<4> f;
    f.enter_with({text, notice, revision, self});
    if (!identical(f[2], get(f[3], C_REVISION))) return f.leave(null());
    if (!is_null(f[1])) {
        call(f[1], {f[0]});
        return f.leave(null());
    }
    // Steps on their way and an opening that went ahead are shown as the
    // page's notice in the success colour; a refusal or failure
    // ("应用标识无效") in the failure colour, never as a success.
    if (halvex::launcher::notice_kind(bytes(strval(f[0]))) == halvex::launcher::NoticeKind::Failure)
        call_method(f[3], "flash", {f[0]});
    else
        call_method(f[3], "flash", {f[0], boolean(true)});
    return f.leave(null());
}

}  // namespace

namespace detail {

void register_market_entry_callbacks() {
    using tavun::compiled::register_function;
    register_function(LISTING_OK, listing_ok, 4);
    register_function(PAGE_REQUEST, page_request, 9);
    register_function(PAGE_FLASH, page_flash, 2);
    register_function(PAGE_REFRESH, page_refresh, 2);
    register_function(PAGE_BACK, page_back, 1);
    register_function(LAUNCH_NOTICE, launch_notice, 4);
}

}  // namespace detail

Pval controller_market_submission(Pval self, Pval app_id) {
    // 0 self, 1 app id, 2 revision, 3 path id, 4 path
    Frame<5> f;
    f.enter_with({self, app_id});
    call_method(f[0], "saveDraft");
    put(f[0], C_SECTION, str("apps"));
    put(f[0], C_CONVERSATION, str(""));
    put(f[0], C_COMPOSER, null());
    call_method(f[0], "base", {boolean(true)});
    f[2] = get(f[0], C_REVISION);
    f[3] = plain_id(f[1]);
    if (is_null(f[3])) {
        call_method(f[0], "flash", {str(GENERIC_FAILURE)});
        return f.leave(null());
    }
    f[4] = cat({"/api/v1/apps/", bytes(f[3]), "/market-listing"});
    controller_request(f[0], str("GET"), f[4], null(), closure(LISTING_OK, {f[1], f[2], f[0]}), str(""), null(),
                       null(), f[2]);
    return f.leave(null());
}

Pval controller_open_application(Pval self, Pval app, Pval notice) {
    // 0 self, 1 app, 2 notice, 3 launcher, 4-6 the launcher's arguments, 7-11 open's arguments
    Frame<12> f;
    f.enter_with({self, app, or_default(notice, null())});
    f[3] = get(f[0], C_LAUNCHER);
    if (is_null(f[3])) {
        f[4] = get(f[0], C_CONFIG);
        f[5] = get(f[0], C_API);
        f[6] = get(f[0], C_WINDOW);
        f[3] = tavun_new_dyn(str("Halvex\\Client\\Model\\Launcher"), &f[4], 3);
        put(f[0], C_LAUNCHER, f[3]);
    }
    // The launcher's ticks stop while it has nothing to do; an opening
    // starts them again.
    arm_transfer_timer(f[0]);
    f[7] = member(f[1], "id");
    f[8] = member(get(f[0], C_USER), "id");
    f[9] = member(f[1], "name");
    f[10] = closure(LAUNCH_NOTICE, {f[2], get(f[0], C_REVISION), f[0]});
    f[11] = get(f[0], C_ROOT);
    call_method(f[3], "open", {f[7], f[8], f[9], f[10], f[11]});
    return f.leave(null());
}

}  // namespace halvex::desktop
