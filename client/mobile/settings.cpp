// The payment orders, settings with About and signing out after a
// confirmation, and the signed-in devices with signing another device out.
#include "support.h"

#include "api.h"

namespace halvex::mobile {

using namespace detail;
namespace kit = halvex::ui;

namespace {

// Bound with a method name and the account, in that order. register_settings_callbacks does not
// register this name, and storage.cpp spells it again as STORAGE_BACK, so the text has to stay the
// same in both.
constexpr char CALL[] = "__halvex_account_call";
constexpr char OPEN_ORDER[] = "__halvex_account_open_order";
constexpr char ORDERS_OK[] = "__halvex_account_orders_ok";
constexpr char ABOUT[] = "__halvex_account_about";
constexpr char OPEN_POLICY[] = "__halvex_account_open_policy";
constexpr char LOGOUT_ASK[] = "__halvex_account_logout_ask";
constexpr char LOGOUT_ANSWER[] = "__halvex_account_logout_answer";
constexpr char DEVICES_OK[] = "__halvex_account_devices_ok";
constexpr char REVOKE_ASK[] = "__halvex_account_revoke_ask";
constexpr char REVOKE_ANSWER[] = "__halvex_account_revoke_answer";
constexpr char REVOKED[] = "__halvex_account_revoked";

// Replaces the body with a reload button that carries the name of the screen's method. The header
// stays, so the user can still go back. Loading again through that method starts with account_show
// and so gets a new generation.
Pval retry_screen(Pval self, const char* screen) {
    Frame<1> f;
    f.enter_with({self});
    account_retry(f[0], get(f[0], A_BODY), closure(CALL, {str(screen), f[0]}));
    return f.leave(null());
}

// ---- orders ----

Pval open_order(Pval id, Pval self) {
    call(get(self, A_NAVIGATE), {str("order"), id});
    return null();
}

// Reached through get_ok, which drops the answer once another screen has been shown, so A_BODY is
// still the body of the orders screen here. The answer comes first and the bound self after it.
Pval orders_ok(Pval data, Pval self) {
    // 0 data, 1 self, 2 items, 3 order, 4 label, 5 scratch
    Frame<6> f;
    f.enter_with({data, self, member(data, "items")});
    // An empty array is falsy, so missing, malformed and empty items all end in the same notice
    // instead of a blank screen.
    if (!truthy(f[2]) || !is_arr(f[2])) {
        add(get(f[1], A_BODY), m_muted(str("暂无充值订单")));
        return f.leave(null());
    }
    for (uint64_t i = 0, n = tavun_array_iter_len(f[2]); i < n; i++) {
        f[3] = tavun_share(tavun_array_iter_val(f[2], i));
        const char* state = kit::order_state_text(f[3]);
        f[4] = kit::ui_money(integer(intval(member(f[3], "amount_minor"))));
        // cat builds the new text from the old one before the slot is overwritten, so one slot
        // serves for both the amount and the finished label.
        f[4] = cat({bytes(f[4]), " · ", state});
        // A created_at that is no readable date gives empty text, and account_link then leaves the
        // value out of the row.
        account_link(f[1], get(f[1], A_BODY), f[4], account_time(member(f[3], "created_at")),
                     closure(OPEN_ORDER, {or_null(member(f[3], "id")), f[1]}), str(""));
    }
    return f.leave(null());
}

// ---- settings and About ----

Pval open_policy(Pval self) {
    // The address as it is at the time of the press, through the UI's own
    // opener.
    Frame<1> f;
    f.enter_with({get(self, A_POLICY)});
    call_static("App", "openUrl", {f[0]});
    return f.leave(null());
}

// Whether an address is https:// followed by at least one character and
// no white space ("~^https://[^\s]+$~D").
bool https_address(Pval v) {
    if (!is_str(v)) return false;
    const std::string_view s = bytes(v);
    if (!s.starts_with("https://") || s.size() == 8) return false;
    for (unsigned char c : s.substr(8))
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') return false;
    return true;
}

Pval about(Pval self) {
    Frame<3> f;
    f.enter_with({self});
    // Must come before A_BODY is read: account_show puts a new column in that slot, and a body
    // read earlier would belong to the screen just cleared.
    account_show(f[0], str("关于Halvex"), closure(CALL, {str("settings"), f[0]}));
    f[1] = get(f[0], A_BODY);
    add(f[1], title(str("Halvex"), 22));
    f[2] = account_version();
    add(f[1], m_text(cat({"客户端版本  ", bytes(f[2])})));
    // The slot starts as empty text, which fails the test, so the row appears once the slot holds
    // an https address.
    if (https_address(get(f[0], A_POLICY)))
        account_link(f[0], f[1], str("隐私政策"), str(""), closure(OPEN_POLICY, {f[0]}), str(""));
    return f.leave(null());
}

Pval logout_ask(Pval self) {
    confirm(str("退出当前设备的Halvex账户？"), str("退出登录"), closure(LOGOUT_ANSWER, {self}), "取消", "退出");
    return null();
}

// The dialog passes two arguments, and the bound self follows them as the third. Leaving is the
// second label given to confirm in logout_ask, so swapping the labels there would turn cancel into
// signing out.
Pval logout_answer(Pval index, Pval, Pval self) {
    if (second_button(index)) go(self, "logout", str(""));
    return null();
}

// ---- devices ----

Pval devices_ok(Pval data, Pval self) {
    // 0 data, 1 self, 2 items, 3 device, 4 column, 5 scratch
    Frame<6> f;
    f.enter_with({data, self, member(data, "items")});
    // Unlike the orders screen, a malformed list adds no notice; the body stays empty.
    if (!is_arr(f[2])) return f.leave(null());
    for (uint64_t i = 0, n = tavun_array_iter_len(f[2]); i < n; i++) {
        f[3] = tavun_share(tavun_array_iter_val(f[2], i));
        const bool here = truthy(member(f[3], "is_current"));
        f[4] = column(4, 0);
        f[5] = text_of(member(f[3], "device_name"));
        add(f[4], m_text(cat({bytes(f[5]), here ? " · 当前设备" : ""})));
        f[5] = account_time(member(f[3], "active_at"));
        add(f[4], m_muted(cat({"最近活动  ", bytes(f[5])})));
        // The button is offered for another device whose id gives a path. The current device gets
        // the marker in its name line instead and is left through the settings screen.
        if (!here && !is_null(account_revoke_path(member(f[3], "id"))))
            add(f[4], m_button(str("退出这台设备"), closure(REVOKE_ASK, {f[3], f[1]})));
        add(get(f[1], A_BODY), kit::mobile_box(f[4]));
    }
    return f.leave(null());
}

// Binds the whole device record, not just its id, so revoke_answer can build the path from the
// same record the dialog was opened for.
Pval revoke_ask(Pval device, Pval self) {
    Frame<3> f;
    f.enter_with({device, self, text_of(member(device, "device_name"))});
    confirm(str("让这台设备重新登录？"), f[2], closure(REVOKE_ANSWER, {f[0], f[1]}), "取消", "退出设备");
    return f.leave(null());
}

Pval revoke_answer(Pval index, Pval, Pval device, Pval self) {
    Frame<3> f;
    f.enter_with({index, device, self});
    if (!second_button(f[0])) return f.leave(null());
    // Slot 0 held the button index, which is no longer needed after the test above. The path is
    // built anew from the record, and a null one ends here without a request.
    f[0] = account_revoke_path(member(f[1], "id"));
    if (is_null(f[0])) return f.leave(null());
    // Goes through send directly, so the generation check of account_get does not apply, and the
    // answer may arrive after the user has moved to another screen.
    send(f[2], "POST", f[0], new_array(), closure(REVOKED, {f[2]}), halvex::api::async_api_key(), null());
    return f.leave(null());
}

Pval revoked(Pval, Pval self) {
    // The screen is recognised by its title, which must equal the one account_devices passes to
    // account_show. Elsewhere the answer changes nothing; on the device list it loads the list
    // again.
    if (is_text(get(self, A_SCREEN), "登录设备")) call_method(self, "devices");
    return null();
}

}  // namespace

// A null result means the device cannot be signed out; devices_ok and revoke_answer both rely on
// it. The id "a/b" gives "/api/v1/account/devices/a%2Fb/revoke".
Pval account_revoke_path(Pval id) {
    Frame<1> f;
    // Any id of the list can be signed out: percent-encoded, it stays one
    // segment of the path ("d.1", "a/b"). An id that is no text or integer,
    // an empty one and "." or ".." name no device.
    f.enter_with({halvex::app::path_segment(id)});
    if (is_null(f[0])) return f.leave(null());
    return f.leave(cat({"/api/v1/account/devices/", bytes(f[0]), "/revoke"}));
}

Pval account_orders(Pval self) {
    Frame<1> f;
    f.enter_with({self});
    // Show first, then get: account_show raises the generation and account_get binds the raised
    // value. In the other order the answer would count as outdated and be dropped.
    account_show(f[0], str("充值记录"), closure(CALL, {str("home"), f[0]}));
    account_get(f[0], str("/api/v1/billing/payment-orders"), closure(ORDERS_OK, {f[0]}),
                closure("__halvex_account_retry_screen", {str("orders"), f[0]}));
    return f.leave(null());
}

Pval account_settings(Pval self) {
    Frame<2> f;
    f.enter_with({self});
    account_show(f[0], str("设置"), closure(CALL, {str("home"), f[0]}));
    f[1] = get(f[0], A_BODY);
    // Starts as false in account_initialize, so the device row stays away until the slot is set.
    if (truthy(get(f[0], A_SERVICES)))
        account_link(f[0], f[1], str("登录设备"), str(""), closure(CALL, {str("devices"), f[0]}), str(""));
    account_link(f[0], f[1], str("关于Halvex"), str(""), closure(ABOUT, {f[0]}), str(""));
    add(f[1], m_button(str("退出登录"), closure(LOGOUT_ASK, {f[0]}), "normal", "logout"));
    return f.leave(null());
}

Pval account_devices(Pval self) {
    Frame<1> f;
    f.enter_with({self});
    account_show(f[0], str("登录设备"), closure(CALL, {str("settings"), f[0]}));
    account_get(f[0], str("/api/v1/account/devices"), closure(DEVICES_OK, {f[0]}),
                closure("__halvex_account_retry_screen", {str("devices"), f[0]}));
    return f.leave(null());
}

Pval retry_screen_cb(Pval screen, Pval self) {
    Frame<1> f;
    f.enter_with({self});
    // Maps the bound text to a literal, since retry_screen takes a C string. Text other than
    // "orders" leads to the device list.
    if (is_text(screen, "orders")) retry_screen(f[0], "orders");
    else retry_screen(f[0], "devices");
    return f.leave(null());
}

// The counts cover call arguments plus bound values: revoke_answer has 4, two from the dialog and
// two bound. Closures find these functions by name, so a name and its count must match the places
// where the closure is built.
void detail::register_settings_callbacks() {
    using tavun::compiled::register_function;
    register_function("__halvex_account_retry_screen", retry_screen_cb, 2);
    register_function(OPEN_ORDER, open_order, 2);
    register_function(ORDERS_OK, orders_ok, 2);
    register_function(ABOUT, about, 1);
    register_function(OPEN_POLICY, open_policy, 1);
    register_function(LOGOUT_ASK, logout_ask, 1);
    register_function(LOGOUT_ANSWER, logout_answer, 3);
    register_function(DEVICES_OK, devices_ok, 2);
    register_function(REVOKE_ASK, revoke_ask, 2);
    register_function(REVOKE_ANSWER, revoke_answer, 4);
    register_function(REVOKED, revoked, 2);
}

}  // namespace halvex::mobile
