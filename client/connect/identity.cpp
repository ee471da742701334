// The identity page controller: its state and construction, the request
// discipline of `call`, the phone form (sign-in, binding and the phone step
// of an authorization), the account-and-security page, authorization
// through the browser with its 2 s polling, and authorization through the
// phone apps.
#include "support.h"

#include "api.h"

namespace halvex::connect {

using namespace detail;
namespace kit = halvex::ui;

namespace {

// Names under which register_identity_callbacks registers the handlers and closure() finds them. A
// handler receives the caller's arguments first and the bound values after them: CALL_OK is bound
// to on_ok, revision and self, so call_ok takes the reply data followed by those three.
constexpr char CALL_OK[] = "__halvex_identity_call_ok";
constexpr char CALL_FAIL[] = "__halvex_identity_call_fail";
constexpr char START_FAIL[] = "__halvex_identity_start_fail";
constexpr char LEAVE[] = "__halvex_identity_leave";
constexpr char SEND_CODE[] = "__halvex_identity_send_code";
constexpr char CODE_SENT[] = "__halvex_identity_code_sent";
constexpr char SUBMIT[] = "__halvex_identity_submit";
constexpr char SUBMITTED[] = "__halvex_identity_submitted";
constexpr char BIND_PHONE[] = "__halvex_identity_bind_phone";
constexpr char BIND_EMAIL[] = "__halvex_identity_bind_email";
constexpr char EMAIL_SENT[] = "__halvex_identity_email_sent";
constexpr char BIND_PROVIDER[] = "__halvex_identity_bind_provider";
constexpr char DETAIL_SCREEN[] = "__halvex_identity_detail";
constexpr char RETURN_LIST[] = "__halvex_identity_return_list";
constexpr char STARTED[] = "__halvex_identity_started";
constexpr char REOPEN[] = "__halvex_identity_reopen";
constexpr char POLLED[] = "__halvex_identity_polled";
constexpr char POLL_TIMER[] = "__halvex_identity_poll_timer";
constexpr char NOTHING[] = "__halvex_identity_nothing";
constexpr char NATIVE_STARTED[] = "__halvex_identity_native_started";
constexpr char NATIVE_ANSWER[] = "__halvex_identity_native_answer";
constexpr char COMPLETED[] = "__halvex_identity_completed";

Pval trimmed(Pval v) { return tavun_trim(strval(v), absent()); }
// Whole seconds, the unit in which I_RESEND_AT is stored and compared.
int64_t now_seconds() { return int_of(tavun_time()); }

// A session record merged with a form's fields, the record's keys first; a
// field of the same name wins.
Pval with_record(Pval record, Pval fields) {
    Frame<2> f;
    f.enter_with({record, fields});
    // A record that is not an array counts as empty, so the merge below gets two arrays and the
    // form's fields go out alone.
    if (!is_arr(f[0])) f[0] = new_array();
    Pval parts[2] = {f[0], f[1]};
    return f.leave(tavun_fn_array_merge(parts, 2));
}

// Reads `oauth` at the time of the call, whereas the phone form passes with_record the record it
// captured when it was built.
Pval with_session(Pval self, Pval fields) { return with_record(get(self, I_OAUTH), fields); }

// Cancellation replaces `oauth` with an empty array, so this turns false at once and a poll still
// waiting on its timer sends nothing.
bool has_session(Pval oauth) { return !is_null(member(oauth, "session_id")); }

// ---- the request discipline ----

Pval call_ok(Pval data, Pval on_ok, Pval revision, Pval self) {
    Frame<4> f;
    f.enter_with({data, on_ok, revision, self});
    // The revision was captured when the request was sent. If cancelOAuth has raised it since, the
    // reply belongs to an abandoned flow, and `busy` may already stand for a newer request, so
    // neither may be touched.
    if (!identical(get(f[3], I_OAUTH_REVISION), f[2])) return f.leave(null());
    // Must come before on_ok runs: handlers such as started and completed go on to send the next
    // request, and identity_call drops a request made while `busy` is set.
    put(f[3], I_BUSY, boolean(false));
    // With the page gone the reply is dropped, but the flag above is already down.
    if (truthy(call(get(f[3], I_ALIVE)))) call(f[1], {f[0]});
    return f.leave(null());
}

// Only releases the controller for its next request; it draws nothing and does not navigate, so it
// needs no check that the page is alive. A failure from an older revision leaves the flag to
// whichever request holds it now.
Pval call_fail(Pval, Pval revision, Pval self) {
    if (identical(get(self, I_OAUTH_REVISION), revision)) put(self, I_BUSY, boolean(false));
    return null();
}

// A refused start of a sign-in's authorization leaves the empty page the
// sign-in opened for it: the sign-in page comes back, and the refusal's
// notice is shown on it. A binding's refused start leaves the security
// page as it was (the plain failure).
Pval start_fail(Pval result, Pval revision, Pval self) {
    Frame<3> f;
    f.enter_with({result, revision, self});
    // After a cancellation the user has already left or moved on, so a late refusal must not
    // navigate a second time.
    if (!identical(get(f[2], I_OAUTH_REVISION), f[1])) return f.leave(null());
    put(f[2], I_BUSY, boolean(false));
    if (truthy(call(get(f[2], I_ALIVE)))) call(get(f[2], I_BACK));
    return f.leave(null());
}

Pval nothing(Pval) { return null(); }

// ---- the phone form ----

Pval leave(Pval self) {
    call_method(self, "cancelOAuth", {boolean(true)});
    return null();
}

// The phone form's requests carry the session record the form was built
// with (empty unless it completes an authorization).
Pval send_code(Pval purpose, Pval phone_field, Pval session, Pval self) {
    Frame<5> f;
    f.enter_with({purpose, phone_field, self, null(), session});
    // The wait is enforced here, before any request. If a reply at second 1000 asks for 60,
    // I_RESEND_AT is 1060: a press at 1059 is refused with a notice and one at 1060 goes through.
    if (now_seconds() < intval(get(f[2], I_RESEND_AT))) {
        call(get(f[2], I_NOTIFY), {str("请稍后再获取验证码")});
        return f.leave(null());
    }
    f[3] = new_array();
    f[3] = set(f[3], "phone", trimmed(wcall(f[1], "getText")));
    f[3] = set(f[3], "purpose", f[0]);
    // Fields are set first and merged last, so `phone` and `purpose` from the form win over keys
    // of the same name in the session record.
    f[3] = with_record(f[4], f[3]);
    identity_call(f[2], str("/api/v1/auth/sms"), f[3], closure(CODE_SENT, {f[2]}));
    return f.leave(null());
}

Pval code_sent(Pval data, Pval self) {
    Frame<2> f;
    f.enter_with({data, self});
    // The challenge ties the code the user types to this message; submit refuses to send until it
    // is non-empty. A second code request replaces it, so the latest challenge is the one
    // submitted.
    put(f[1], I_CHALLENGE, text_of(member(f[0], "challenge_id")));
    // Kept on the controller and not on the form: identity_phone clears the challenge but not this
    // time, so reopening the form does not shorten the wait.
    put(f[1], I_RESEND_AT, integer(now_seconds() + intval(member(f[0], "resend_after"))));
    call(get(f[1], I_NOTIFY), {str(is_text(member(f[0], "delivery"), "development_sink")
                                       ? "开发验证码已写入服务端私有测试目录"
                                       : "验证码已提交发送，请查收短信")});
    return f.leave(null());
}

// Purposes other than "login" and "bind_phone" fall through to the authorization's phone step;
// outcome opens the form with "oauth_phone" for that case.
const char* submit_path(Pval purpose) {
    if (is_text(purpose, "login")) return "/api/v1/auth/phone-login";
    if (is_text(purpose, "bind_phone")) return "/api/v1/account/phone";
    return "/api/v1/auth/oauth/phone";
}

Pval submit(Pval purpose, Pval phone_field, Pval code_field, Pval agreement, Pval session, Pval self) {
    Frame<7> f;
    f.enter_with({purpose, phone_field, code_field, agreement, self, null(), session});
    // Empty until code_sent has stored a challenge for this form, so a code typed without
    // requesting one is stopped here.
    if (is_text(get(f[4], I_CHALLENGE), "")) {
        call(get(f[4], I_NOTIFY), {str("请先获取验证码")});
        return f.leave(null());
    }
    // Binding a phone to an existing account needs no agreement, and its form has no checkbox, so
    // `agreement` is null there. For the other purposes a null or unchecked box blocks the
    // request.
    if (!is_text(f[0], "bind_phone") && !(!is_null(f[3]) && truthy(wcall(f[3], "isChecked")))) {
        call(get(f[4], I_NOTIFY), {str("请先同意用户协议和隐私政策")});
        return f.leave(null());
    }
    f[5] = new_array();
    f[5] = set(f[5], "phone", trimmed(wcall(f[1], "getText")));
    f[5] = set(f[5], "code", trimmed(wcall(f[2], "getText")));
    f[5] = set(f[5], "challenge_id", get(f[4], I_CHALLENGE));
    // Matches the version named in the checkbox label that identity_phone builds; change the two
    // together.
    f[5] = set(f[5], "agreement_version", str("v1"));
    f[5] = set(f[5], "device_name", str("Halvex 客户端"));
    f[5] = with_record(f[6], f[5]);
    identity_call(f[4], str(submit_path(f[0])), f[5], closure(SUBMITTED, {f[2], f[4]}));
    return f.leave(null());
}

Pval submitted(Pval data, Pval code_field, Pval self) {
    Frame<3> f;
    f.enter_with({data, code_field, self});
    // The code field is emptied before the success callable runs, because that callable may
    // replace the page. A failed submit does not come here, so the typed code stays in the field.
    wcall(f[1], "setText", {str("")});
    call(get(f[2], I_SUCCESS), {f[0]});
    return f.leave(null());
}

// ---- the account-and-security page ----

Pval bind_phone(Pval self) {
    call_method(self, "phone", {str("bind_phone")});
    return null();
}

// The caller supplies the success text as `message`, which lets the desktop and phone pages share
// this handler with different wording.
Pval bind_email(Pval field, Pval message, Pval self) {
    Frame<4> f;
    f.enter_with({field, message, self});
    f[3] = set(new_array(), "email", trimmed(wcall(f[0], "getText")));
    identity_call(f[2], str("/api/v1/account/email"), f[3], closure(EMAIL_SENT, {f[1], f[2]}));
    return f.leave(null());
}

// Nothing on the page changes here: the address counts as bound only when an account record
// arrives with email_verified true.
Pval email_sent(Pval, Pval message, Pval self) {
    call(get(self, I_NOTIFY), {message});
    return null();
}

Pval bind_provider(Pval key, Pval self) {
    call_method(self, "authorize", {key, str("bind")});
    return null();
}

struct Row {
    const char* key;
    const char* label;
};
// The order is the display order on phones. The keys do several jobs: account members, provider
// names sent to the backend, and parts of the widget ids.
constexpr Row ROWS[] = {{"email", "邮箱"}, {"phone", "手机号"}, {"wechat", "微信"}, {"alipay", "支付宝"}};

// The providers the account's `identities` name.
Pval bound_providers(Pval account) {
    Frame<3> f;
    f.enter_with({member(account, "identities"), new_array()});
    if (is_arr(f[0]))
        for (uint64_t i = 0, n = tavun_array_iter_len(f[0]); i < n; i++) {
            // Builds a set keyed by provider name, so a provider listed twice gives one entry.
            // Entries whose provider is neither text nor an integer are skipped, and a missing
            // `identities` gives an empty set.
            f[2] = member(tavun_array_iter_val(f[0], i), "provider");
            if (is_str(f[2]) || is_int(f[2])) f[1] = tavun_array_set(f[1], strval(f[2]), boolean(true));
        }
    return f.leave(f[1]);
}

bool row_bound(Pval account, Pval providers, const Row& r) {
    // Strictly the boolean true: 1 or "true" in the account record does not count as verified.
    // Email and phone go by these flags, the other rows by the provider set.
    if (std::string_view(r.key) == "email") return identical(member(account, "email_verified"), boolean(true));
    if (std::string_view(r.key) == "phone") return identical(member(account, "phone_verified"), boolean(true));
    return is_arr(providers) && tavun_array_key_exists(str(r.key), providers);
}

void connections_desktop(Pval self, Pval account) {
    Frame<6> f;
    f.enter_with({self, account, get(self, I_PAGE), bound_providers(account)});
    wcall(f[2], "clear");
    add(f[2], kit::ui_title(str("账号与安全"), integer(22)));
    for (const char* key : {"email", "phone"}) {
        // The stored value is shown whether or not it is verified; the bind controls below depend
        // on the verified flags instead.
        f[4] = member(f[1], key);
        f[4] = is_null(f[4]) ? str("未绑定") : strval(f[4]);
        add(f[2], kit::ui_text(cat({std::string_view(key) == "email" ? "邮箱：" : "手机号：", bytes(f[4])})));
        if (std::string_view(key) == "phone" && !truthy(member(f[1], "phone_verified")))
            add(f[2], kit::ui_button(str("绑定手机号"), closure(BIND_PHONE, {f[0]}), boolean(false), str("bind-phone")));
    }
    if (!truthy(member(f[1], "email_verified"))) {
        f[4] = widget("TextField", {str("要绑定的邮箱")});
        wcall(f[4], "setId", {str("binding-email")});
        add(f[2], f[4]);
        // The text field itself is bound, not its content, so bind_email reads what has been typed
        // at the moment of the press.
        f[5] = closure(BIND_EMAIL, {f[4], str("验证链接已进入发送队列，请在邮箱中确认"), f[0]});
        add(f[2], kit::ui_button(str("发送邮箱验证链接"), f[5], boolean(false), str("bind-email")));
    }
    for (const Row& r : ROWS) {
        // Email and phone were drawn above with their values; this loop adds only the providers.
        if (std::string_view(r.key) == "email" || std::string_view(r.key) == "phone") continue;
        const bool bound = row_bound(f[1], f[3], r);
        add(f[2], kit::ui_text(cat({r.label, "：", bound ? "已绑定" : "未绑定"})));
        if (!bound) {
            f[5] = closure(BIND_PROVIDER, {str(r.key), f[0]});
            add(f[2], kit::ui_button(cat({"绑定", r.label}), f[5], boolean(false), cat({"bind-", r.key})));
        }
    }
    add(f[2], kit::ui_muted(str("绑定后可登录同一账户，共享应用、余额与创作记录。")));
    add(f[2], kit::ui_button(str("返回账户"), get(f[0], I_BACK), boolean(false), absent()));
    f.leave();
}

void connections_phone(Pval self, Pval account) {
    Frame<6> f;
    f.enter_with({self, account, get(self, I_PAGE), bound_providers(account)});
    // Set on every drawing of the list, since detail_screen points the back action at return_list
    // and coming back from it must restore the way out.
    page_back(get(f[0], I_BACK));
    wcall(f[2], "clear");
    add(f[2], kit::ui_title(str("账号与安全"), integer(22)));
    for (const Row& r : ROWS) {
        const bool bound = row_bound(f[1], f[3], r);
        f[4] = member(f[1], r.key);
        // Three states: bound; a value present but not verified; nothing there. An account with an
        // email text and email_verified false shows "待验证", and with no email or an empty one
        // "未绑定".
        const char* status = bound ? "已绑定" : (!is_null(f[4]) && !is_text(strval(f[4]), "")) ? "待验证" : "未绑定";
        // The account record travels inside the closures from list to detail and back, so moving
        // between the two screens needs no request.
        f[5] = closure(DETAIL_SCREEN, {str(r.key), str(r.label), boolean(bound), f[1], f[0]});
        add(f[2], kit::ui_button(cat({r.label, "     ", status, "  ›"}), f[5], boolean(false), cat({"security-", r.key})));
    }
    add(f[2], kit::ui_button(str("返回账户"), get(f[0], I_BACK), boolean(false), absent()));
    f.leave();
}

Pval detail_screen(Pval key, Pval label, Pval bound, Pval account, Pval self) {
    Frame<8> f;
    f.enter_with({key, label, bound, account, self, get(self, I_PAGE)});
    // An unbound phone has no detail page of its own: the phone form opens directly, before this
    // page is cleared.
    if (!truthy(f[2]) && is_text(f[0], "phone")) {
        call_method(f[4], "phone", {str("bind_phone")});
        return f.leave(null());
    }
    wcall(f[5], "clear");
    add(f[5], kit::ui_title(f[1], integer(22)));
    if (truthy(f[2])) {
        // A bound provider usually has no text member of its own in the account, in which case the
        // plain "已绑定" stands in for the value.
        f[6] = is_arr(f[3]) ? tavun_array_get_quiet(f[3], f[0]) : null();
        add(f[5], kit::ui_text(is_null(f[6]) ? str("已绑定") : strval(f[6])));
    } else if (is_text(f[0], "email")) {
        f[6] = widget("TextField", {str("邮箱地址")});
        // An address that is still unverified is filled in, so the link can be sent again without
        // typing it.
        wcall(f[6], "setText", {text_of(member(f[3], "email"))});
        add(f[5], f[6]);
        f[7] = closure(BIND_EMAIL, {f[6], str("请在邮箱中确认验证链接"), f[4]});
        add(f[5], kit::ui_button(str("发送验证链接"), f[7], boolean(true), str("bind-email")));
    } else {
        f[7] = closure(BIND_PROVIDER, {f[0], f[4]});
        add(f[5], kit::ui_button(cat({"绑定", bytes(f[1])}), f[7], boolean(true), absent()));
    }
    f[7] = closure(RETURN_LIST, {f[3], f[4]});
    page_back(f[7]);
    add(f[5], kit::ui_button(str("返回账号与安全"), f[7], boolean(false), absent()));
    return f.leave(null());
}

// Redraws from the record the list was first built with; a change made on the backend meanwhile
// does not show until a fresh account is passed to connections.
Pval return_list(Pval account, Pval self) {
    connections_phone(self, account);
    return null();
}

// ---- authorization ----

// The session record of a start reply: its two identifying fields only.
Pval session_of(Pval data) {
    Frame<1> f;
    f.enter_with({new_array()});
    // These two fields become the whole body of the poll and cancel requests and are merged into
    // the completion and phone requests; the rest of the start reply is not kept.
    f[0] = set(f[0], "session_id", member(data, "session_id"));
    f[0] = set(f[0], "poll_token", member(data, "poll_token"));
    return f.leave(f[0]);
}

Pval started(Pval data, Pval self) {
    Frame<4> f;
    f.enter_with({data, self, get(self, I_PAGE), member(data, "authorization_url")});
    // Must precede the poll at the end, which sends nothing while `oauth` has no session_id.
    put(f[1], I_OAUTH, session_of(f[0]));
    wcall(f[2], "clear");
    add(f[2], kit::ui_title(str("等待授权"), integer(22)));
    add(f[2], kit::ui_text(str("请在打开的授权页面确认，完成后返回 Halvex。")));
    add(f[2], kit::ui_button(str("重新打开授权页面"), closure(REOPEN, {f[3]}), boolean(false), str("oauth-open")));
    add(f[2], kit::ui_button(str("取消"), closure(LEAVE, {f[1]}), boolean(false), str("oauth-cancel")));
    open_url(f[3]);
    // The first poll goes out at once; call_ok lowered `busy` before running this handler, so it
    // is not dropped.
    call_method(f[1], "poll");
    return f.leave(null());
}

Pval reopen(Pval url) {
    open_url(url);
    return null();
}

// The outcome of a poll or a completion reply: true when it ended the
// polling (completed, phone required, and for a poll failed or cancelled).
// A completion reply in any other state hands over to the poll, whose
// reply decides: it shows no notice of its own.
bool outcome(Pval self, Pval data, bool poll) {
    Frame<3> f;
    f.enter_with({self, data, member(data, "state")});
    bool ended = true;
    // A completed session, and one handed to the phone form, stay in
    // `oauth`: the controller's disposal when the page is left sends the
    // cancellation for them too, so the backend never keeps a session open
    // that the client has finished with.
    if (is_text(f[2], "completed")) {
        call(get(f[0], I_SUCCESS), {member(f[1], "result")});
    } else if (is_text(f[2], "phone_required")) {
        // The phone form captures `oauth` as it is built, so the session must still be there for
        // its requests to complete this authorization.
        call_method(f[0], "phone", {str("oauth_phone")});
    } else if (poll && (is_text(f[2], "failed") || is_text(f[2], "cancelled")))
        call(get(f[0], I_NOTIFY), {str("授权未完成，请返回重新发起")});
    else ended = false;
    f.leave();
    return ended;
}

Pval polled(Pval data, Pval self) {
    Frame<2> f;
    f.enter_with({data, self});
    // The timer starts only after a reply, so the 2 seconds run from one reply to the next
    // request, and a slow backend does not pile up polls.
    if (!outcome(f[1], f[0], true)) set_timeout(2000, closure(POLL_TIMER, {f[1]}));
    return f.leave(null());
}

Pval poll_timer(Pval self) {
    call_method(self, "poll");
    return null();
}

Pval completed(Pval data, Pval self) {
    Frame<2> f;
    f.enter_with({data, self});
    // For example, a completion reply with state "failed" is not an end here: the poll that
    // follows receives the state and shows the single notice.
    if (!outcome(f[1], f[0], false)) call_method(f[1], "poll");
    return f.leave(null());
}

// Creates the provider's login connector and starts it; runs under a guard
// that catches every exception.
Pval native_connect(Pval provider, Pval native_request, Pval session_id, Pval handler) {
    Frame<6> f;
    f.enter_with({provider, native_request, session_id, handler, new_array()});
    f[4] = set(f[4], "app_id", text_of(member(f[1], "app_id")));
    // Each provider's connector takes its own way back into the client: WeChat the backend's
    // universal link, and any other provider value the Alipay connector with its fixed scheme.
    if (is_text(f[0], "wechat")) {
        f[4] = set(f[4], "universal_link", text_of(member(f[1], "universal_link")));
        f[5] = tavun_new_dyn(str("Halvex\\Client\\Connect\\WeChatLogin"), &f[4], 1);
    } else {
        f[4] = set(f[4], "scheme", str(ALIPAY_SCHEME));
        f[5] = tavun_new_dyn(str("Halvex\\Client\\Connect\\AlipayLogin"), &f[4], 1);
    }
    // The session id doubles as the state value the app's answer must carry; native_answer
    // compares the two.
    call_method(f[5], "login", {f[2], f[3]});
    return f.leave(null());
}

Pval native_started(Pval data, Pval provider, Pval self) {
    Frame<5> f;
    f.enter_with({data, provider, self, get(self, I_PAGE)});
    // Stored before the connector starts, because native_answer checks against it and would
    // discard an answer that arrived while `login` was still running.
    put(f[2], I_OAUTH, session_of(f[0]));
    wcall(f[3], "clear");
    add(f[3], kit::ui_title(str("等待手机授权"), integer(22)));
    add(f[3], kit::ui_text(str("请在微信或支付宝中确认授权，完成后返回 Halvex。")));
    add(f[3], kit::ui_button(str("取消"), closure(LEAVE, {f[2]}), boolean(false), str("native-oauth-cancel")));
    f[4] = closure(NATIVE_ANSWER, {text_of(member(f[0], "session_id")), f[2]});
    // The connector may throw, for instance on configuration it rejects. The guard turns that into
    // a notice and a cancelled session instead of an exception escaping from the reply handler.
    const auto r = tavun::compiled::call_entry_guarded(
        reinterpret_cast<const void*>(&native_connect),
        {f[1], member(f[0], "native_request"), text_of(member(f[0], "session_id")), f[4]});
    if (r.threw) {
        call(get(f[2], I_NOTIFY), {str("无法发起微信或支付宝授权，请更新客户端后重试")});
        // The false argument keeps the user on the waiting page with the notice; the session is
        // still cancelled at the backend, so its cancel button afterwards only navigates back.
        call_method(f[2], "cancelOAuth", {boolean(false)});
    }
    return f.leave(null());
}

const char* answer_notice(Pval status) {
    struct Notice {
        const char* status;
        const char* text;
    };
    static constexpr Notice NOTICES[] = {{"not_installed", "请先安装对应的微信或支付宝客户端"},
                                         {"cancelled", "已取消授权"},
                                         {"denied", "已拒绝授权"},
                                         {"untrusted", "微信未能确认本应用，请更新客户端后重试"}};
    for (const Notice& n : NOTICES)
        if (is_text(status, n.status)) return n.text;
    // Catches every status not listed, including an empty one, so an answer that is not an
    // authorization still produces a notice.
    return "原生授权未完成，请返回重试";
}

Pval native_answer(Pval answer, Pval session_id, Pval self) {
    Frame<5> f;
    f.enter_with({answer, session_id, self});
    if (!truthy(call(get(f[2], I_ALIVE)))) return f.leave(null());
    f[3] = text_of(member(get(f[2], I_OAUTH), "session_id"));
    // Two checks: the controller must still hold the session this login began with, and the answer
    // must name that same session. After a cancellation `oauth` is empty, so the first comparison
    // fails and the answer is dropped without a notice.
    if (!identical(f[3], f[1]) || !identical(text_of(member(f[0], "state")), f[1])) return f.leave(null());
    f[3] = text_of(member(f[0], "status"));
    if (!is_text(f[3], "authorized")) {
        call(get(f[2], I_NOTIFY), {str(answer_notice(f[3]))});
        call_method(f[2], "cancelOAuth", {boolean(false)});
        return f.leave(null());
    }
    // The app returns only a code; the backend finishes the authorization, so the code goes out
    // together with the session_id and poll_token.
    f[4] = with_session(f[2], set(new_array(), "code", text_of(member(f[0], "code"))));
    identity_call(f[2], str("/api/v1/auth/oauth/native/complete"), f[4], closure(COMPLETED, {f[2]}));
    return f.leave(null());
}

}  // namespace

// ---- Halvex\Client\Controller\IdentityController ----

Pval identity_initialize(Pval self) {
    // Every slot gets a value, then those read before their first write get typed ones: `oauth` an
    // array for the merges, the revision an integer so that identical() compares like with like.
    for (uint32_t s = 0; s < I_SLOTS; s++) put(self, s, null());
    put(self, I_OAUTH, new_array());
    put(self, I_BUSY, boolean(false));
    put(self, I_CHALLENGE, str(""));
    put(self, I_RESEND_AT, integer(0));
    put(self, I_NATIVE_PLATFORM, str(""));
    put(self, I_OAUTH_REVISION, integer(0));
    return null();
}

Pval identity_construct(Pval self, Pval page, Pval request, Pval notify, Pval alive, Pval success, Pval back,
                        Pval platform) {
    Frame<8> f;
    f.enter_with({self, page, request, notify, alive, success, back, strval(or_default(platform, str("")))});
    // Relies on the first six slots, I_PAGE to I_BACK, standing in the same order as the
    // parameters: slot 0 takes f[1], the page, and slot 5 takes f[6], the back callable.
    // Reordering IdentitySlot breaks this silently.
    for (uint32_t s = 0; s < 6; s++) put(f[0], s, f[s + 1]);
    put(f[0], I_NATIVE_PLATFORM, f[7]);
    page_back(f[6]);
    return f.leave(null());
}

namespace {

// One request of the page at a time; `fail` names the callable a failure
// runs (bound to the revision and the controller).
void identity_call_with(Pval self, Pval path, Pval body, Pval on_ok, const char* fail) {
    Frame<6> f;
    f.enter_with({self, path, body, on_ok});
    // A request made while another is out is dropped without running either callable, so a double
    // press on a button sends one request.
    if (truthy(get(f[0], I_BUSY))) {
        f.leave();
        return;
    }
    // Raised before the request callable runs; raised afterwards, it would overwrite the release
    // made by a reply delivered inside that call and block the page.
    put(f[0], I_BUSY, boolean(true));
    // One captured revision is bound to both callables, so success and failure are judged against
    // the same moment.
    f[4] = get(f[0], I_OAUTH_REVISION);
    f[5] = halvex::api::async_api_key();
    call(get(f[0], I_REQUEST), {str("POST"), f[1], f[2], closure(CALL_OK, {f[3], f[4], f[0]}), f[5],
                                closure(fail, {f[4], f[0]})});
    f.leave();
}

}  // namespace

Pval identity_call(Pval self, Pval path, Pval body, Pval on_ok) {
    identity_call_with(self, path, body, on_ok, CALL_FAIL);
    return null();
}

// Cancels without navigating, as the page is already being left; an open session is still reported
// to the backend.
Pval identity_dispose(Pval self) {
    call_method(self, "cancelOAuth", {boolean(false)});
    return null();
}

Pval identity_phone(Pval self, Pval purpose) {
    // 0 self, 1 purpose, 2 page, 3 leave, 4 phone field, 5 code field,
    // 6 agreement box, 7 scratch
    Frame<8> f;
    f.enter_with({self, strval(or_default(purpose, str("login"))), get(self, I_PAGE)});
    const bool login = is_text(f[1], "login");
    f[3] = closure(LEAVE, {f[0]});
    page_back(f[3]);
    wcall(f[2], "clear");
    // A challenge from an earlier form or purpose must not be submitted with this one.
    put(f[0], I_CHALLENGE, str(""));
    add(f[2], kit::ui_title(str(login ? "手机号登录" : "验证绑定手机号"), integer(22)));
    f[4] = widget("TextField", {str("中国大陆手机号")});
    wcall(f[4], "setId", {str("identity-phone")});
    add(f[2], f[4]);
    f[5] = widget("TextField", {str("6位短信验证码")});
    wcall(f[5], "setId", {str("identity-code")});
    add(f[2], f[5]);
    // `oauth` is bound by value of the moment: empty for a plain sign-in, the open session when an
    // authorization asked for a phone number.
    add(f[2], kit::ui_button(str("获取验证码"), closure(SEND_CODE, {f[1], f[4], get(f[0], I_OAUTH), f[0]}), boolean(false),
                             str("identity-send")));
    f[6] = null();
    // Stays null for "bind_phone", which submit reads as no agreement being needed.
    if (!is_text(f[1], "bind_phone")) {
        f[6] = widget("Checkbox", {str("同意用户协议和隐私政策（v1）")});
        wcall(f[6], "setId", {str("identity-agreement")});
        add(f[2], f[6]);
    }
    f[7] = closure(SUBMIT, {f[1], f[4], f[5], f[6], get(f[0], I_OAUTH), f[0]});
    add(f[2], kit::ui_button(str(login ? "登录 / 注册" : "确认绑定"), f[7], boolean(true), str("identity-submit")));
    add(f[2], kit::ui_button(str("返回"), f[3], boolean(false), str("identity-back")));
    return f.leave(null());
}

Pval identity_connections(Pval self, Pval account) {
    // An empty platform text, the default when none is passed, means desktop; the same test picks
    // browser or app in identity_authorize.
    if (is_text(get(self, I_NATIVE_PLATFORM), "")) connections_desktop(self, account);
    else connections_phone(self, account);
    return null();
}

Pval identity_authorize(Pval self, Pval provider, Pval purpose) {
    Frame<4> f;
    f.enter_with({self, provider, or_default(purpose, str("login"))});
    // Set before the two ways part, so going back cancels the authorization on both.
    page_back(closure(LEAVE, {f[0]}));
    if (!is_text(get(f[0], I_NATIVE_PLATFORM), "")) {
        call_method(f[0], "nativeAuthorize", {f[1], f[2]});
        return f.leave(null());
    }
    f[3] = set(set(new_array(), "provider", f[1]), "purpose", f[2]);
    identity_call_with(f[0], str("/api/v1/auth/oauth/start"), f[3], closure(STARTED, {f[0]}),
                       is_text(f[2], "login") ? START_FAIL : CALL_FAIL);
    return f.leave(null());
}

Pval identity_poll(Pval self) {
    Frame<1> f;
    f.enter_with({self});
    // This test is what ends the polling chain: once the page is gone or the session cancelled,
    // the timer's call returns without a request or a new timer.
    if (!truthy(call(get(f[0], I_ALIVE))) || !has_session(get(f[0], I_OAUTH))) return f.leave(null());
    identity_call(f[0], str("/api/v1/auth/oauth/poll"), get(f[0], I_OAUTH), closure(POLLED, {f[0]}));
    return f.leave(null());
}

Pval identity_cancel_oauth(Pval self, Pval go_back) {
    Frame<3> f;
    f.enter_with({self, or_default(go_back, boolean(true)), get(self, I_OAUTH)});
    // Raising the revision makes call_ok, call_fail and start_fail ignore replies still on their
    // way. They will then not lower `busy` either, which is why it is lowered here.
    put(f[0], I_OAUTH_REVISION, integer(intval(get(f[0], I_OAUTH_REVISION)) + 1));
    put(f[0], I_OAUTH, new_array());
    put(f[0], I_BUSY, boolean(false));
    if (has_session(f[2]))
        call(get(f[0], I_REQUEST), {str("POST"), str("/api/v1/auth/oauth/cancel"), f[2], closure(NOTHING),
                                    halvex::api::async_api_key(), closure(NOTHING)});
    // Runs last, when the state is already reset; if the back action disposes of this controller,
    // the second cancelOAuth finds no session and sends no second cancellation.
    if (truthy(f[1])) call(get(f[0], I_BACK));
    return f.leave(null());
}

Pval identity_native_authorize(Pval self, Pval provider, Pval purpose) {
    Frame<4> f;
    f.enter_with({self, provider, purpose});
    // The platform tells the backend which phone system is asking; its reply carries the
    // `native_request` data that native_connect turns into the connector's configuration.
    f[3] = set(set(set(new_array(), "provider", f[1]), "purpose", f[2]), "platform", get(f[0], I_NATIVE_PLATFORM));
    identity_call_with(f[0], str("/api/v1/auth/oauth/native/start"), f[3], closure(NATIVE_STARTED, {f[1], f[0]}),
                       is_text(f[2], "login") ? START_FAIL : CALL_FAIL);
    return f.leave(null());
}

namespace detail {

void register_identity_callbacks() {
    using tavun::compiled::register_function;
    // The number is the handler's full parameter count, caller's arguments plus bound values; it
    // must change with the handler's signature and with the closure() calls that bind it.
    register_function(CALL_OK, call_ok, 4);
    register_function(CALL_FAIL, call_fail, 3);
    register_function(START_FAIL, start_fail, 3);
    register_function(NOTHING, nothing, 1);
    register_function(LEAVE, leave, 1);
    register_function(SEND_CODE, send_code, 4);
    register_function(CODE_SENT, code_sent, 2);
    register_function(SUBMIT, submit, 6);
    register_function(SUBMITTED, submitted, 3);
    register_function(BIND_PHONE, bind_phone, 1);
    register_function(BIND_EMAIL, bind_email, 3);
    register_function(EMAIL_SENT, email_sent, 3);
    register_function(BIND_PROVIDER, bind_provider, 2);
    register_function(DETAIL_SCREEN, detail_screen, 5);
    register_function(RETURN_LIST, return_list, 2);
    register_function(STARTED, started, 2);
    register_function(REOPEN, reopen, 1);
    register_function(POLLED, polled, 2);
    register_function(POLL_TIMER, poll_timer, 1);
    register_function(NATIVE_STARTED, native_started, 3);
    register_function(NATIVE_ANSWER, native_answer, 3);
    register_function(COMPLETED, completed, 2);
}

}  // namespace detail

}  // namespace halvex::connect
