// What the launcher puts in front of the user while an opening waits on a
// decision or a newer release: the update announcement (a Dialog over the
// phone applet page, a small window of its own on desktops) and the
// interface-adaptation offer with its request.
#include "api.h"
#include "launcher.h"
#include "launcher_support.h"
#include "ui.h"
#include "views.h"

namespace halvex::launcher {

using namespace detail;
namespace views = halvex::ui::views;

namespace {

constexpr char ADAPT_ANSWER[] = "__tavun_closure_318";
constexpr char ADAPT_CHOICE[] = "__tavun_closure_319";
constexpr char POPUP_CLOSE[] = "__halvex_launcher_popup_close";
constexpr char POPUP_DISMISSED[] = "__halvex_launcher_popup_dismissed";
constexpr char POPUP_WINDOW_CLOSED[] = "__halvex_launcher_popup_window_closed";

// The dialog's buttons: "暂不适配" first (0), "同意适配" second (1); Enter
// gives the last button, so it counts as consent, and Escape (-1) declines.
constexpr int64_t CONSENT = 1;
constexpr char CONSENT_LABEL[] = "同意适配";
constexpr char DECLINE_LABEL[] = "暂不适配";

bool one_of(Pval state, std::initializer_list<std::string_view> names) {
    if (!is_str(state)) return false;
    for (std::string_view n : names)
        if (bytes(state) == n) return true;
    return false;
}

// Removes the application's busy mark only while it still holds the page
// generation `generation`: a stale offer never releases a newer opening.
void release_if_own(Pval self, Pval app_id, Pval generation) {
    Frame<3> f;
    f.enter_with({self, app_id, generation});
    if (identical(or_default(table_get(f[0], L_BUSY, f[1]), null()), f[2])) table_unset(f[0], L_BUSY, f[1]);
    f.leave();
}

}  // namespace

// ---- update announcements ----

Pval launcher_announce_update(Pval self, Pval app_id, Pval release_id) {
    // 0 self, 1 app, 2 release, 3 entry, 4 page, 5 title, 6 popup, 7 closer,
    // 8 box, 9 scratch
    Frame<10> f;
    f.enter_with({self, app_id, release_id});
    f[3] = or_default(table_get(f[0], L_RUNNING, f[1]), null());
    if (!truthy(f[3])) return f.leave(null());
    if (identical(member(member(f[3], "release"), "release_id"), f[2])) return f.leave(null());
    if (identical(member_or(f[3], "announced_release", str("")), f[2])) return f.leave(null());
    if (!truthy(launcher_is_running(f[0], f[1]))) return f.leave(null());
    const bool phone = mobile(f[0]);
    if (phone) {
        f[9] = get(f[0], L_MOBILE_APPLET);
        if (type_of(f[9]) == TAVUN_T_NULL || !identical(member_or(f[3], "applet", null()), f[9]))
            return f.leave(null());
        f[4] = with(tavun_share(get(f[0], L_MOBILE_PAGE)), "update_release", f[2]);
        put(f[0], L_MOBILE_PAGE, f[4]);
        if (identical(member(f[4], "failed"), boolean(true))) {
            halvex::ui::widget_call(member(f[4], "status"), "setText", {str("当前版本运行失败，正在准备新版…")});
            return f.leave(null());
        }
        if (!truthy(member(f[4], "ready"))) return f.leave(null());
    }
    launcher_close_update_popup(f[0], f[1]);
    f[3] = with(tavun_share(table_get(f[0], L_RUNNING, f[1])), "announced_release", f[2]);
    table_set(f[0], L_RUNNING, f[1], f[3]);
    f[5] = cat({bytes(strval(member(f[3], "name"))), " · 新版本准备中"});
    if (phone) {
        f[9] = tavun_array_push(tavun_new_array(), str("知道了"));
        f[6] = halvex::ui::make_widget(
            "Dialog", {f[5], str("你可以继续使用当前版本，准备完成后会自动切换到新版。"), f[9],
                       views::closure(POPUP_DISMISSED, {f[0], f[1]})});
        f[7] = views::closure(POPUP_CLOSE, {f[6]});
        table_set(f[0], L_UPDATE_POPUPS, f[1], f[7]);
        halvex::ui::widget_call(f[6], "open", {});
        return f.leave(null());
    }
    f[6] = halvex::ui::make_widget("Window", {f[5], integer(410), integer(158)});
    f[7] = views::closure(POPUP_CLOSE, {f[6]});
    f[8] = views::column(12, 20);
    views::add(f[8], halvex::ui::ui_text(str("你可以继续使用当前版本。")));
    views::add(f[8], halvex::ui::ui_text(str("准备完成后会自动切换到新版。")));
    views::add(f[8], halvex::ui::ui_button(str("知道了"), f[7], boolean(true), absent()));
    halvex::ui::widget_call(f[6], "setContent", {f[8]});
    halvex::ui::widget_call(f[6], "setResizable", {boolean(false)});
    halvex::ui::widget_call(f[6], "setAlwaysOnTop", {boolean(true)});
    halvex::ui::widget_call(f[6], "onClose", {views::closure(POPUP_WINDOW_CLOSED, {f[0], f[1]})});
    table_set(f[0], L_UPDATE_POPUPS, f[1], f[7]);
    halvex::ui::widget_call(f[6], "show", {});
    return f.leave(null());
}

Pval launcher_close_update_popup(Pval self, Pval app_id) {
    Frame<3> f;
    f.enter_with({self, app_id});
    f[2] = or_default(table_get(f[0], L_UPDATE_POPUPS, f[1]), null());
    if (type_of(f[2]) == TAVUN_T_NULL) return f.leave(null());
    // The entry goes first, so a close handler that removes it again finds
    // nothing.
    table_unset(f[0], L_UPDATE_POPUPS, f[1]);
    tavun_call_callable(f[2], nullptr, 0);
    return f.leave(null());
}

// The closer of an announcement and the click of the desktop window's
// button: closes the Dialog or window it holds (a click's own argument is
// ignored).
Pval launcher_popup_close(Pval, Pval popup) {
    halvex::ui::widget_call(popup, "close", {});
    return null();
}

// The phone Dialog's button: the Dialog closes itself; only the entry goes.
Pval launcher_popup_dismissed(Pval, Pval, Pval self, Pval app_id) {
    table_unset(self, L_UPDATE_POPUPS, app_id);
    return null();
}

// The desktop window closed by its button or its own close control.
Pval launcher_popup_window_closed(Pval self, Pval app_id) {
    table_unset(self, L_UPDATE_POPUPS, app_id);
    return boolean(true);
}

// ---- the interface-adaptation offer ----

Pval launcher_offer_adaptation(Pval self, Pval app_id, Pval user_id, Pval name, Pval notice, Pval return_content,
                               Pval data) {
    // 0 self, 1 app, 2 user, 3 name, 4 notice, 5 return content, 6 answer,
    // 7 profile, 8 token, 9 key, 10 generation, 11 text, 12 handler
    Frame<13> f;
    f.enter_with({self, app_id, user_id, name, notice, or_default(return_content, null()), data});
    if (!identical(member(f[6], "can_adapt"), boolean(true))) {
        table_unset(f[0], L_BUSY, f[1]);
        notify(f[4], "此版本尚未适配当前设备，请联系应用作者");
        return f.leave(null());
    }
    if (is_arr(member(f[6], "task"))) {
        table_unset(f[0], L_BUSY, f[1]);
        const bool under_way =
            one_of(member_or(member(f[6], "task"), "state", str("")), {"queued", "submitting", "running", "verifying"});
        notify(f[4], under_way ? "正在适配，请在原创作会话查看消息" : "适配尚未完成，请回原创作会话回复“继续”");
        return f.leave(null());
    }
    const bool phone = mobile(f[0]);
    f[7] = str(phone ? "mobile" : "desktop");
    if (!identical(member_or(f[6], "target_profile", str("")), f[7]) || !is_str(member(f[6], "base_release_id"))) {
        table_unset(f[0], L_BUSY, f[1]);
        notify(f[4], "适配版本信息无效，请重新打开");
        return f.leave(null());
    }
    f[8] = api_token(f[0]);
    f[9] = halvex::api::async_api_key();
    f[10] = get(f[0], L_PAGE_GENERATION);
    f[11] = cat({"此版本尚未适配", phone ? "手机" : "桌面",
                 "界面。是否在原应用上继续适配？会按实际模型用量扣费，已有版本仍可使用。"});
    f[12] = views::closure(ADAPT_CHOICE, {f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10], f[0]});
    views::call_static("Dialog", "confirm", {f[11], str("适配界面"), f[12], str(DECLINE_LABEL), str(CONSENT_LABEL)});
    return f.leave(null());
}

Pval launcher_adaptation_choice(Pval choice, Pval, Pval app_id, Pval user_id, Pval name, Pval notice,
                                Pval return_content, Pval answer, Pval profile, Pval token, Pval key, Pval generation,
                                Pval self) {
    // 0 choice, 1 app, 2 user, 3 name, 4 notice, 5 return content, 6 answer,
    // 7 profile, 8 token, 9 key, 10 generation, 11 self, 12 body, 13 handler,
    // 14 path
    Frame<15> f;
    f.enter_with({choice, app_id, user_id, name, notice, return_content, answer, profile, token, key, generation, self});
    if (!identical(get(f[11], L_PAGE_GENERATION), f[10])) {
        release_if_own(f[11], f[1], f[10]);
        return f.leave(null());
    }
    // The app id goes into the request path: one that is no plain
    // identifier sends nothing.
    if (!identical(f[0], integer(CONSENT)) || !identical(api_token(f[11]), f[8]) || !valid_identifier(f[1])) {
        table_unset(f[11], L_BUSY, f[1]);
        notify(f[4], "");
        return f.leave(null());
    }
    notify(f[4], "正在提交适配任务…");
    f[12] = tavun_new_array();
    f[12] = with(f[12], "base_release_id", member(f[6], "base_release_id"));
    f[12] = with(f[12], "target_profile", f[7]);
    f[12] = with(f[12], "consent", boolean(true));
    f[13] = views::closure(ADAPT_ANSWER, {f[1], f[2], f[3], f[4], f[5], f[8], f[10], f[11]});
    f[14] = cat({"/api/v1/apps/", bytes(strval(f[1])), "/ui-adaptations"});
    halvex::api::async_api_request(get(f[11], L_API), str("POST"), f[14], f[12], f[13], f[9], null());
    return f.leave(null());
}

Pval launcher_adaptation_answer(Pval result, Pval app_id, Pval user_id, Pval name, Pval notice, Pval return_content,
                                Pval token, Pval generation, Pval self) {
    Frame<9> f;
    f.enter_with({result, app_id, user_id, name, notice, return_content, token, generation, self});
    if (!identical(get(f[8], L_PAGE_GENERATION), f[7])) {
        release_if_own(f[8], f[1], f[7]);
        return f.leave(null());
    }
    table_unset(f[8], L_BUSY, f[1]);
    if (!identical(api_token(f[8]), f[6])) return f.leave(null());
    if (!truthy(member(f[0], "ok"))) {
        notify(f[4], strval(member_or(f[0], "message", str(""))));
        return f.leave(null());
    }
    if (!identical(member_or(member(f[0], "data"), "state", str("")), str("ready"))) {
        notify(f[4], ADAPTING_NOTICE);
        return f.leave(null());
    }
    launcher_open(f[8], f[1], f[2], f[3], f[4], f[5]);
    return f.leave(null());
}

}  // namespace halvex::launcher
