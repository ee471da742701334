// The phone side of the launcher: the applet page that takes the main
// window's place while an application opens and runs (its 300 ms status
// line, the back handler, failures), opening an applet through the applet
// host with its storage scope, trust list and HTTP origins, the
// preparation thread, and the live switch of a running applet to a newer
// version with its 10 s fallback.
//
// Everything but the preparation thread runs on the UI thread; callbacks
// that may arrive late compare the page generation, the applet's identity
// and, for the switch, its token before they act.
#include "api.h"
#include "applet_host.h"
#include "export.h"
#include "launcher.h"
#include "launcher_support.h"
#include "ui.h"
#include "views.h"

namespace halvex::launcher {

using namespace detail;
namespace views = halvex::ui::views;
using halvex::ui::widget_call;
using halvex::app::throw_runtime;

namespace {

// Runs one applet at a time inside the phone window, with a page record beside it.
// launcher_open_phone starts a new page generation, marks the app busy, shows the page and lets a
// timer go on to launcher_open_available. launcher_start_applet queues a preparation job for a
// plan without install_info, and opens or switches once the plan has it. The page record, the
// current applet and the running and busy tables on the launcher object are shared by all these
// steps. A live switch asks the running applet by message, then either replaces it or keeps it and
// asks the user to reopen.
constexpr char PREPARE_THREAD[] = "__tavun_closure_322";
constexpr char SWITCH_FALLBACK[] = "__tavun_closure_323";
constexpr char SWITCH_MESSAGE[] = "__tavun_closure_324";
constexpr char APPLET_READY[] = "__tavun_closure_325";
constexpr char APPLET_ERROR[] = "__tavun_closure_326";
// The value lists given to views::closure follow the parameter order of the matching function,
// after any argument supplied at call time: launcher_phone_status takes its text first, then
// generation, notice and self. Changing one side means changing the other.
constexpr char PAGE_BACK[] = "__halvex_launcher_page_back";
constexpr char PAGE_REVEAL[] = "__halvex_launcher_page_reveal";
constexpr char PHONE_OPEN[] = "__halvex_launcher_phone_open";
constexpr char PHONE_STATUS[] = "__halvex_launcher_phone_status";
constexpr char MOBILE_BACK[] = "Halvex\\Client\\Controller\\MobileBack";
constexpr char REOPEN_TEXT[] = "新版已准备好，当前版本未确认保存。请关闭后重新打开。";
// launcher_announce_update writes the same sentence on a page that has already failed, so the two
// texts have to stay equal.
constexpr char PREPARING_TEXT[] = "当前版本运行失败，正在准备新版…";
constexpr char FAILED_TEXT[] = "小程序运行失败，请关闭后重新打开。";

Pval page(Pval self) { return get(self, L_MOBILE_PAGE); }
// The record is changed as a copy and put back whole. A key set on an emptied record would make
// page_shown true, so a page must be up before this is called.
void page_set(Pval self, std::string_view key, Pval value) { put(self, L_MOBILE_PAGE, with(tavun_share(page(self)), key, value)); }
void page_unset(Pval self, const char* key) {
    Frame<2> f;
    f.enter_with({self});
    f[1] = page(f[0]);
    if (is_arr(f[1]) && tavun_array_key_exists(str(key), f[1]))
        put(f[0], L_MOBILE_PAGE, tavun_array_unset_cow(tavun_share(f[1]), str(key)));
    f.leave();
}
// An empty array means that no applet page is up; launcher_leave_mobile_page leaves that behind.
bool page_shown(Pval self) { return tavun_array_count(page(self)) > 0; }
// A missing key reads as "", which cannot equal a switch token of 32 hex digits, so a removed
// token matches no callback.
Pval page_text(Pval self, const char* key) { return member_or(page(self), key, str("")); }
void set_timeout(int64_t ms, Pval callable) { views::call_static("App", "setTimeout", {integer(ms), callable}); }
// The phone layout's overlay back panel "applet" (null removes it), when the
// phone controller's back handling is there.
void back_panel(Pval handler) {
    if (truthy(tavun_fn_method_exists(str(MOBILE_BACK), str("panel"))))
        views::call_static(MOBILE_BACK, "panel", {str("applet"), handler});
}
// Navigates an applet's view away and closes the applet.
void retire(Pval applet) {
    Frame<2> f;
    f.enter_with({applet});
    // The view is fetched and navigated while the applet is still open; close comes last.
    f[1] = halvex::app::call_method(f[0], "view");
    halvex::app::call_method(f[1], "navigate", {str("about:blank")});
    halvex::app::call_method(f[0], "close");
    f.leave();
}

// scheme "://" host [":" port] of a service address; null when it has no
// scheme or host.
Pval origin_of(Pval url) {
    Frame<2> f;
    f.enter_with({tavun_fn_parse_url(strval(url), absent())});
    // Path, query and user part are left out of the result: an address with port 8443 and path
    // /apps/a1/api keeps scheme, host and ":8443".
    if (!is_arr(f[0]) || !is_str(member(f[0], "scheme")) || !is_str(member(f[0], "host"))) return f.leave(null());
    f[1] = cat({bytes(member(f[0], "scheme")), "://", bytes(member(f[0], "host"))});
    if (present(member(f[0], "port"))) f[1] = cat({bytes(f[1]), ":", bytes(strval(member(f[0], "port")))});
    return f.leave(f[1]);
}

}  // namespace

// ---- the phone applet page ----

Pval launcher_show_mobile_page(Pval self, Pval app_id, Pval name, Pval return_content, Pval generation) {
    // 0 self, 1 app, 2 name, 3 return content, 4 generation, 5 root, 6 bar,
    // 7 back handler, 8 widget, 9 status, 10 record
    Frame<11> f;
    // An omitted return content becomes null here, so launcher_page_back can decide with a plain
    // null test whether there is something to restore.
    f.enter_with({self, app_id, strval(name), or_default(return_content, null()), generation});
    f[5] = views::column(0, 0);
    widget_call(f[5], "setBackgroundColor", {str("#F5F6FA")});
    f[6] = views::row(10, 18);
    widget_call(f[6], "setHeight", {integer(80)});
    widget_call(f[6], "setAlignItems", {str("center")});
    // The bar's two buttons and the overlay back panel share this handler. It is bound to the
    // generation, so whichever fires first makes the others do nothing.
    f[7] = views::closure(PAGE_BACK, {f[4], f[1], f[3], f[0]});
    back_panel(f[7]);
    f[8] = halvex::ui::mobile_button(str("‹ 返回"), f[7], str("quiet"), absent());
    widget_call(f[8], "setFlex", {integer(0)});
    views::add(f[6], f[8]);
    f[8] = halvex::ui::mobile_text(f[2], integer(19), absent());
    widget_call(f[8], "setFlex", {integer(1)});
    views::add(f[6], f[8]);
    f[8] = halvex::ui::mobile_button(str("×"), f[7], str("quiet"), absent());
    widget_call(f[8], "setWidth", {integer(44)});
    widget_call(f[8], "setFlex", {integer(0)});
    views::add(f[6], f[8]);
    views::add(f[5], f[6]);
    f[9] = halvex::ui::mobile_muted(cat({"正在打开", bytes(f[2]), "…"}), integer(15));
    widget_call(f[9], "setTextAlign", {str("center")});
    widget_call(f[9], "setPadding", {integer(16)});
    // The line starts hidden, so an applet that becomes ready within 300 ms shows no opening text
    // at all.
    widget_call(f[9], "setVisible", {boolean(false)});
    views::add(f[5], f[9]);
    f[10] = tavun_new_array();
    f[10] = with(f[10], "app_id", f[1]);
    f[10] = with(f[10], "root", f[5]);
    f[10] = with(f[10], "status", f[9]);
    // "ready" stops the delayed reveal and lets update announcements through; "failed" keeps a
    // late ready event from undoing a failure.
    f[10] = with(f[10], "ready", boolean(false));
    f[10] = with(f[10], "failed", boolean(false));
    // The whole record is replaced, so a switch_token, update_release, reopen_message or notice of
    // the page before does not carry over. Keys for the new page must be set after this call.
    put(f[0], L_MOBILE_PAGE, f[10]);
    widget_call(get(f[0], L_WINDOW), "setContent", {f[5]});
    // The status widget is bound along with the generation because a live switch builds a second
    // page under the same generation.
    set_timeout(300, views::closure(PAGE_REVEAL, {f[4], f[9], f[0]}));
    return f.leave(null());
}

Pval launcher_leave_mobile_page(Pval self) {
    // With no page up this does nothing. Otherwise it removes the back panel and empties the
    // record, but leaves the window content, the generation and the applet to the caller.
    if (!page_shown(self)) return null();
    back_panel(null());
    put(self, L_MOBILE_PAGE, tavun_new_array());
    return null();
}

Pval launcher_page_reveal(Pval generation, Pval status, Pval self) {
    Frame<3> f;
    f.enter_with({generation, status, self});
    // The widget comparison tells two pages of one generation apart: after a live switch the timer
    // of the old page finds another status widget in the record and stops.
    if (identical(f[0], get(f[2], L_PAGE_GENERATION)) && page_shown(f[2]) &&
        identical(member(page(f[2]), "status"), f[1]) && !truthy(member(page(f[2]), "ready")))
        widget_call(f[1], "setVisible", {boolean(true)});
    return f.leave(null());
}

Pval launcher_page_back(Pval generation, Pval app_id, Pval return_content, Pval self) {
    // 0 generation, 1 app, 2 return content, 3 self
    Frame<4> f;
    f.enter_with({generation, app_id, return_content, self});
    if (!identical(f[0], get(f[3], L_PAGE_GENERATION))) return f.leave(null());
    // Raised before the teardown, so callbacks that arrive during or after it are already stale.
    // With generation 7 on the page, the first tap moves it to 8 and a second tap, still bound to
    // 7, returns above.
    put(f[3], L_PAGE_GENERATION, integer(intval(get(f[3], L_PAGE_GENERATION)) + 1));
    if (type_of(get(f[3], L_MOBILE_APPLET)) != TAVUN_T_NULL) {
        retire(get(f[3], L_MOBILE_APPLET));
        // Clearing the field makes late ready, error and switch callbacks of the closed applet
        // fail their identity check.
        put(f[3], L_MOBILE_APPLET, null());
    }
    launcher_close_update_popup(f[3], f[1]);
    // All three entries go, so the app no longer counts as running or busy and can be opened
    // afresh.
    table_unset(f[3], L_RUNNING, f[1]);
    table_unset(f[3], L_BUSY, f[1]);
    table_unset(f[3], L_BUILDS, f[1]);
    launcher_leave_mobile_page(f[3]);
    // With no return content the window is not given anything new here.
    if (type_of(f[2]) != TAVUN_T_NULL) widget_call(get(f[3], L_WINDOW), "setContent", {f[2]});
    return f.leave(null());
}

Pval launcher_mobile_failed(Pval self, Pval app_id, Pval applet, Pval notice) {
    // 0 self, 1 app, 2 applet, 3 notice, 4 text
    Frame<5> f;
    f.enter_with({self, app_id, applet, notice});
    // An error from an applet that has since been closed or replaced must not mark the current
    // page as failed.
    if (!identical(f[2], get(f[0], L_MOBILE_APPLET))) return f.leave(null());
    page_set(f[0], "failed", boolean(true));
    // Not being ready also holds back launcher_announce_update, which then changes the status text
    // instead of opening a dialog over a dead applet.
    page_set(f[0], "ready", boolean(false));
    launcher_close_update_popup(f[0], f[1]);
    widget_call(halvex::app::call_method(f[2], "view"), "setVisible", {boolean(false)});
    // The preparing text needs both a noted newer release and a busy mark; without either one
    // nothing is on its way and the user is told to reopen.
    f[4] = str(present(member(page(f[0]), "update_release")) && table_has(f[0], L_BUSY, f[1]) ? PREPARING_TEXT
                                                                                             : FAILED_TEXT);
    // A message left by launcher_switch_fallback wins. That function removed update_release and
    // the busy mark, so the choice above gives FAILED_TEXT, which is replaced here.
    if (present(member(page(f[0]), "reopen_message"))) f[4] = strval(member(page(f[0]), "reopen_message"));
    widget_call(member(page(f[0]), "status"), "setText", {f[4]});
    widget_call(member(page(f[0]), "status"), "setVisible", {boolean(true)});
    notify(f[3], f[4]);
    return f.leave(null());
}

// ---- the phone opening ----

Pval launcher_open_phone(Pval self, Pval app_id, Pval user_id, Pval name, Pval notice, Pval return_content) {
    // 0 self, 1 app, 2 user, 3 name, 4 notice, 5 return content, 6 generation,
    // 7 status callable
    Frame<8> f;
    f.enter_with({self, app_id, user_id, name, notice, return_content});
    f[6] = integer(intval(get(f[0], L_PAGE_GENERATION)) + 1);
    put(f[0], L_PAGE_GENERATION, f[6]);
    // The busy mark holds the generation as its value, which lets release_if_own tell this opening
    // from a newer one.
    table_set(f[0], L_BUSY, f[1], f[6]);
    launcher_show_mobile_page(f[0], f[1], f[3], f[5], f[6]);
    // Set after the page is shown, because launcher_show_mobile_page replaces the record.
    page_set(f[0], "notice", f[4]);
    f[7] = views::closure(PHONE_STATUS, {f[6], f[4], f[0]});
    // The opening goes on from a timer, after this call has returned to the event loop. Going back
    // in between raises the generation and launcher_phone_open then does nothing.
    set_timeout(1, views::closure(PHONE_OPEN, {f[1], f[2], f[3], f[7], f[5], f[6], f[0]}));
    return f.leave(null());
}

Pval launcher_phone_open(Pval app_id, Pval user_id, Pval name, Pval status, Pval return_content, Pval generation,
                         Pval self) {
    Frame<7> f;
    f.enter_with({app_id, user_id, name, status, return_content, generation, self});
    // No cleanup is needed on a mismatch: launcher_page_back has removed its own busy mark, and a
    // newer opening has set its own.
    if (identical(get(f[6], L_PAGE_GENERATION), f[5])) launcher_open_available(f[6], f[0], f[1], f[2], f[3], f[4]);
    return f.leave(null());
}

Pval launcher_phone_status(Pval text, Pval generation, Pval notice, Pval self) {
    Frame<4> f;
    f.enter_with({strval(or_default(text, str(""))), generation, notice, self});
    if (!identical(get(f[3], L_PAGE_GENERATION), f[1])) return f.leave(null());
    // Once an applet is in place, its ready and failure handlers own the status line, so progress
    // text then goes to the notice alone. Empty text leaves the line as it is.
    if (!bytes(f[0]).empty() && page_shown(f[3]) && type_of(get(f[3], L_MOBILE_APPLET)) == TAVUN_T_NULL) {
        widget_call(member(page(f[3]), "status"), "setText", {f[0]});
        widget_call(member(page(f[3]), "status"), "setVisible", {boolean(true)});
    }
    notify(f[2], f[0]);
    return f.leave(null());
}

// ---- opening an applet ----

Pval launcher_start_applet(Pval self, Pval app_id, Pval plan, Pval notice, Pval return_content) {
    // 0 self, 1 app, 2 plan, 3 notice, 4 return content, 5 artifact, 6 trust,
    // 7 http, 8 scratch, 9 options, 10 previous, 11 job, 12 entry, 13 applet,
    // 14 fallback, 15 old applet, 16 token
    Frame<17> f;
    // The plan is shared because this function later removes install_info from it and adds the
    // applet, which must not show in the caller's copy.
    f.enter_with({self, app_id, tavun_share(plan), notice, or_default(return_content, null())});
    f[5] = member(f[2], "artifact");
    f[6] = member_or(f[5], "trusted_signers", tavun_new_array());
    // A trust list the host cannot read as signers is as good as none.
    if (!is_arr(f[6]) || tavun_array_count(f[6]) == 0) throw_runtime("小程序签名信任信息缺失");
    f[7] = tavun_array_push(tavun_new_array(), str("*"));
    if (present(member(f[2], "runtime"))) {
        // A runtime address without a scheme or host yields null and adds no entry to the list.
        f[8] = origin_of(member(member(f[2], "runtime"), "api_base_url"));
        if (present(f[8])) f[7] = tavun_array_push(f[7], f[8]);
    }
    f[9] = tavun_new_array();
    f[9] = with(f[9], "mode", str("embed"));
    f[9] = with(f[9], "storage", halvex::apps::applet_storage_scope(config_of(f[0]), member(f[2], "user_id"), f[1]));
    f[9] = with(f[9], "trust", f[6]);
    f[9] = with(f[9], "http", f[7]);
    f[8] = tavun_new_array();
    f[8] = with(f[8], "release", member(member(f[2], "release"), "release_id"));
    f[8] = with(f[8], "sha256", member(f[5], "sha256"));
    f[9] = with(f[9], "installation", f[8]);
    f[8] = tavun_new_array();
    f[8] = with(f[8], "app_id", f[1]);
    f[8] = with(f[8], "runtime_config", member_or(f[2], "runtime", null()));
    f[8] = with(f[8], "launch_context", member_or(f[2], "launch_context", null()));
    f[9] = with(f[9], "params", f[8]);
    f[10] = member_or(table_get(f[0], L_RUNNING, f[1]), "applet", null());
    // True when this app's running applet is also the one on the page. It selects staging over
    // opening in the thread, and the live switch over a direct open further down.
    const bool showing = type_of(f[10]) != TAVUN_T_NULL && identical(f[10], get(f[0], L_MOBILE_APPLET));

    // First pass: the plan has not been prepared, so the work goes to a thread and this call ends.
    // The second pass comes with install_info in the plan.
    if (!present(member(f[2], "install_info"))) {
        f[11] = tavun_new_array();
        f[11] = with(f[11], "file", member(f[2], "file"));
        f[11] = with(f[11], "options", f[9]);
        f[11] = with(f[11], "stage", boolean(showing));
        f[8] = spawn(PREPARE_THREAD, f[11]);
        f[12] = tavun_new_array();
        f[12] = with(f[12], "thread", f[8]);
        // Generation and API token are recorded as they are now, since both can change while the
        // thread runs.
        f[12] = with(f[12], "generation", get(f[0], L_PAGE_GENERATION));
        f[12] = with(f[12], "token", api_token(f[0]));
        f[12] = with(f[12], "app_id", f[1]);
        f[12] = with(f[12], "prepared", f[2]);
        f[12] = with(f[12], "notice", f[3]);
        f[12] = with(f[12], "return_content", f[4]);
        table_push(f[0], L_MOBILE_JOBS, f[12]);
        return f.leave(null());
    }

    if (showing) {
        // Called before the applet is asked, so it takes place even if the switch later falls
        // back.
        launcher_remember(f[0], f[2]);
        // Sixteen random bytes give 32 hex digits, new for each attempt. Storing them on the page
        // makes the timer and answers of an earlier attempt mismatch.
        f[16] = tavun_fn_bin2hex(tavun_fn_random_bytes(integer(16)));
        page_set(f[0], "switch_token", f[16]);
        f[14] = views::closure(SWITCH_FALLBACK, {f[16], f[10], f[1], f[2], f[3], f[0]});
        f[8] = views::closure(SWITCH_MESSAGE, {f[16], f[10], f[1], f[2], f[3], f[4], f[14], f[0]});
        // The handler is in place before the question is posted, so a quick answer is not lost.
        halvex::app::call_method(f[10], "onMessage", {f[8]});
        // The timer is not cancelled. An answer removes the token from the page, and the fallback
        // then finds no match and returns.
        set_timeout(10000, f[14]);
        f[8] = with(tavun_new_array(), "__halvex_storage_switch", f[16]);
        Try t;
        TAVUN_TRY(t) {
            halvex::app::call_method(f[10], "postMessage", {f[8]});
            t.close();
        } else {
            t.caught();
            // The fallback checks the token on the page, so it has to run before the token is
            // removed; in the other order it would return without telling the user.
            tavun_call_callable(f[14], nullptr, 0);
            page_unset(f[0], "switch_token");
        }
        return f.leave(null());
    }

    f[13] = tavun::applet_host::applet_open_prepared(member(f[2], "install_info"), f[9]);
    // install_info serves one opening. Without it, a later start from this plan goes through
    // preparation again.
    f[2] = tavun_array_unset_cow(f[2], str("install_info"));
    f[8] = strval(member(f[2], "file"));
    // This is the download name that launcher_prepare chooses. An installed app.qvo or a file
    // named after the artifact id does not match and stays; a failed delete is ignored.
    if (bytes(tavun_basename(f[8], absent())) ==
        bytes(cat({"download-", bytes(strval(member(f[5], "sha256"))), ".qvo"}))) {
        tavun_silence_begin();
        tavun_silence_end(tavun_unlink(f[8], absent()));
    }
    // An opening that did not come through launcher_open_phone, or whose page has gone, gets a
    // page and a generation here, before the view is added to its root.
    if (!page_shown(f[0])) {
        put(f[0], L_PAGE_GENERATION, integer(intval(get(f[0], L_PAGE_GENERATION)) + 1));
        launcher_show_mobile_page(f[0], f[1], member(f[2], "name"), f[4], get(f[0], L_PAGE_GENERATION));
    }
    f[8] = halvex::app::call_method(f[13], "view");
    widget_call(f[8], "setFlex", {integer(1)});
    views::add(member(page(f[0]), "root"), f[8]);
    f[15] = get(f[0], L_MOBILE_APPLET);
    // The new applet is stored before its handlers are registered and before the old one is
    // retired: the ready handler compares against this field, and late callbacks of the old applet
    // now fail the same comparison.
    put(f[0], L_MOBILE_APPLET, f[13]);
    halvex::app::call_method(f[13], "onReady", {views::closure(APPLET_READY, {f[1], f[13], f[0]})});
    if (type_of(f[15]) != TAVUN_T_NULL) {
        // The loop walks a shared copy because table_unset changes the table itself. It removes
        // the entries that point at the old applet, under whichever app id they stand.
        f[8] = tavun_share(get(f[0], L_RUNNING));
        for (uint64_t i = 0, n = tavun_array_iter_len(f[8]); i < n; i++)
            if (identical(member(tavun_array_iter_val(f[8], i), "applet"), f[15]))
                table_unset(f[0], L_RUNNING, tavun_array_iter_key(f[8], i));
        retire(f[15]);
    }
    halvex::app::call_method(f[13], "onError", {views::closure(APPLET_ERROR, {f[1], f[3], f[13], f[0]})});
    f[2] = with(f[2], "applet", f[13]);
    // A page already marked as failed keeps its failure notice instead of having it replaced by
    // empty text.
    if (!truthy(member(page(f[0]), "failed"))) notify(f[3], "");
    launcher_opened(f[0], f[1], f[2], f[3], f[4]);
    return f.leave(null());
}

// ---- the preparation thread and the live switch ----

Pval launcher_prepare_thread(Pval job) {
    // 0 job, 1 result, 2 info
    Frame<3> f;
    // Runs off the UI thread, so it uses just the job it was given and no launcher state. The
    // result holds either "info" or "error"; an exception becomes its message.
    f.enter_with({job});
    f[1] = tavun_new_array();
    Try t;
    TAVUN_TRY(t) {
        if (truthy(member(f[0], "stage"))) {
            tavun::applet_host::applet_prepare_update(member(f[0], "file"), member(f[0], "options"));
            // Staging gives nothing to open with, so an empty array is returned. The live switch
            // needs install_info to be there but does not read it.
            f[2] = tavun_new_array();
        } else {
            f[2] = tavun::applet_host::applet_prepare_open(member(f[0], "file"), member(f[0], "options"));
        }
        t.close();
        f[1] = with(f[1], "info", f[2]);
    } else {
        f[2] = t.caught();
        f[1] = with(f[1], "error", message_of(f[2]));
    }
    return f.leave(f[1]);
}

Pval launcher_switch_fallback(Pval token, Pval applet, Pval app_id, Pval plan, Pval notice, Pval self) {
    Frame<6> f;
    f.enter_with({token, applet, app_id, plan, notice, self});
    // Reached from the 10 s timer, a failed post or a refusal. The first run removes the busy
    // mark, so a second run for the same attempt stops here and the notice appears once.
    if (!identical(get(f[5], L_MOBILE_APPLET), f[1]) || !identical(page_text(f[5], "switch_token"), f[0]) ||
        !table_has(f[5], L_BUSY, f[2]))
        return f.leave(null());
    // Without this key a later failure no longer claims that a new version is being prepared. The
    // running applet is left open.
    page_unset(f[5], "update_release");
    table_unset(f[5], L_BUSY, f[2]);
    launcher_close_update_popup(f[5], f[2]);
    // Kept on the page so that launcher_mobile_failed repeats this advice if the old version
    // breaks afterwards.
    page_set(f[5], "reopen_message", str(REOPEN_TEXT));
    widget_call(member(page(f[5]), "status"), "setText", {str(REOPEN_TEXT)});
    widget_call(member(page(f[5]), "status"), "setVisible", {boolean(true)});
    notify(f[4], REOPEN_TEXT);
    return f.leave(null());
}

Pval launcher_switch_message(Pval message, Pval token, Pval applet, Pval app_id, Pval plan, Pval notice,
                             Pval return_content, Pval fallback, Pval self) {
    // 0 message, 1 token, 2 applet, 3 app, 4 plan, 5 notice, 6 return
    // content, 7 fallback, 8 self, 9 next plan
    Frame<10> f;
    f.enter_with({or_default(message, null()), token, applet, app_id, plan, notice, return_content, fallback, self});
    // The applet may post other messages; one that does not echo the token of the current attempt
    // is ignored.
    if (!is_arr(f[0]) || !identical(member_or(f[0], "__halvex_storage_ready", str("")), f[1]) ||
        !identical(get(f[8], L_MOBILE_APPLET), f[2]) || !identical(page_text(f[8], "switch_token"), f[1]))
        return f.leave(null());
    if (!truthy(member(f[0], "ok"))) {
        // Fallback first, token second, for the same reason as after a failed post.
        tavun_call_callable(f[7], nullptr, 0);
        page_unset(f[8], "switch_token");
        return f.leave(null());
    }
    page_unset(f[8], "switch_token");
    // The mark is set again because the timer's fallback may have removed it. That path leaves the
    // token on the page, so a ready answer after 10 s still switches.
    table_set(f[8], L_BUSY, f[3], get(f[8], L_PAGE_GENERATION));
    launcher_close_update_popup(f[8], f[3]);
    halvex::app::call_method(f[2], "close");
    table_unset(f[8], L_RUNNING, f[3]);
    // With the running entry gone and this field null, launcher_start_applet finds no previous
    // applet and takes the ordinary opening path.
    put(f[8], L_MOBILE_APPLET, null());
    // The install_info from staging cannot open an applet, so it is dropped and the package is
    // prepared again for opening.
    f[9] = tavun_array_unset_cow(tavun_share(f[4]), str("install_info"));
    f[9] = with(f[9], "background", boolean(false));
    launcher_show_mobile_page(f[8], f[3], member(f[9], "name"), f[6], get(f[8], L_PAGE_GENERATION));
    Try t;
    TAVUN_TRY(t) {
        launcher_start(f[8], f[3], f[9], f[5], f[6]);
        t.close();
    } else {
        f[9] = t.caught();
        // A failed start has no applet to go back to, as the old one is closed: the busy mark and
        // page are removed, and the earlier content returns if there was any.
        table_unset(f[8], L_BUSY, f[3]);
        launcher_leave_mobile_page(f[8]);
        if (type_of(f[6]) != TAVUN_T_NULL && type_of(f[6]) != TAVUN_T_ABSENT)
            widget_call(get(f[8], L_WINDOW), "setContent", {f[6]});
        notify(f[5], message_of(f[9]));
    }
    return f.leave(null());
}

Pval launcher_applet_ready(Pval app_id, Pval applet, Pval self) {
    Frame<3> f;
    f.enter_with({app_id, applet, self});
    if (!identical(get(f[2], L_MOBILE_APPLET), f[1]) || truthy(member(page(f[2]), "failed"))) return f.leave(null());
    // Must precede the announcement below, since launcher_announce_update returns early on a phone
    // page that is not ready.
    page_set(f[2], "ready", boolean(true));
    widget_call(member(page(f[2]), "status"), "setVisible", {boolean(false)});
    // A release found while the applet was still loading was merely noted on the page; it is
    // announced now if the app is still busy with it.
    if (table_has(f[2], L_BUSY, f[0]) && present(member(page(f[2]), "update_release")))
        launcher_announce_update(f[2], f[0], member(page(f[2]), "update_release"));
    return f.leave(null());
}

Pval launcher_applet_error(Pval, Pval app_id, Pval notice, Pval applet, Pval self) {
    // The error value itself is not used; the user sees one of the fixed texts.
    return launcher_mobile_failed(self, app_id, applet, notice);
}

}  // namespace halvex::launcher
