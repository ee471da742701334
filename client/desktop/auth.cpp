// Sign-in: the sign-in page in its six modes with the form's checks and
// request bodies, the sign-in request with its one-per-page guard, and the
// identity page with the callables it hands the identity controller.
#include "support.h"

#include "api.h"

namespace halvex::desktop {

using namespace detail;

namespace detail {

// The token of a verify or reset form: the "token" parameter of a pasted
// link's query, else the text itself.
Pval link_token(Pval text) {
    Frame<4> f;
    f.enter_with({text});
    f[1] = tavun_fn_parse_url(f[0], absent());
    // Text that does not parse to an array, or that parses without a query, comes back whole: a
    // pasted "abc" stays "abc", while a link ending in "?token=abc&x=1" goes on to the query and
    // yields "abc".
    if (!is_arr(f[1])) return f.leave(f[0]);
    f[2] = member(f[1], "query");
    if (is_null(f[2])) return f.leave(f[0]);
    // parse_str delivers its result through its second argument, so it is given a reference to a
    // fresh array, which is read back through cell.
    Pval* cell = tavun_ref_new(tavun_new_array());
    f[3] = tavun_pval_reference(cell);
    call("Tavun\\Std\\parse_str", {strval(f[2]), f[3]});
    f[3] = member(*cell, "token");
    // Once there is a query, the whole text is no longer a candidate: a missing token, or one that
    // parsed to an array, gives "".
    if (is_null(f[3]) || is_arr(f[3])) return f.leave(str(""));
    return f.leave(strval(f[3]));
}

}  // namespace detail

namespace {

constexpr char AGREEMENT[] = "__halvex_desktop_auth_agreement";
constexpr char SWITCH_MODE[] = "__halvex_desktop_auth_mode";
constexpr char SUBMIT[] = "__halvex_desktop_auth_submit";
constexpr char SIGNED_IN[] = "__halvex_desktop_auth_success";
constexpr char AUTH_DONE[] = "__halvex_desktop_auth_done";
constexpr char IDENTITY_REQUEST[] = "__halvex_desktop_identity_request";
constexpr char IDENTITY_NOTIFY[] = "__halvex_desktop_identity_notify";
constexpr char IDENTITY_SUCCESS[] = "__halvex_desktop_identity_success";
constexpr char IDENTITY_BACK[] = "__halvex_desktop_identity_back";
constexpr char IDENTITY_BOUND[] = "__halvex_desktop_identity_bound";
constexpr char PAGE_ALIVE[] = "__halvex_desktop_page_alive";

bool is_text(Pval v, std::string_view s) { return is_str(v) && bytes(v) == s; }
bool mobile(Pval self) { return truthy(halvex::app::prop(get(self, C_CONFIG), "mobile")); }
// Used for the e-mail, nickname and link; passwords are read with text_of alone, so their outer
// spaces count.
Pval trimmed(Pval v) { return tavun_trim(strval(v), absent()); }
Pval text_of(Pval field) { return strval(wcall(field, "getText", {})); }

// The signed-in state from a sign-in reply: the token to the API client
// first, to the store second, then the user and the home page. A reply
// without a token string or an identity record stores nothing.
void sign_in(Pval self, Pval data) {
    Frame<4> f;
    f.enter_with({self, data});
    f[2] = member(f[1], "token");
    f[3] = member(f[1], "identity");
    // Both parts are checked before the first write, so a rejected reply leaves the API client,
    // the store and the current user as they were.
    if (!is_str(f[2]) || bytes(f[2]).empty() || !is_arr(f[3]) || tavun_array_count(f[3]) == 0) {
        call_method(f[0], "flash", {str("登录回复无效，请重试")});
        f.leave();
        return;
    }
    call_method(get(f[0], C_API), "reset", {f[2]});
    call_method(get(f[0], C_STORE), "save", {f[2]});
    put(f[0], C_USER, f[3]);
    // home comes last so that the page it opens finds the token and the user already in place.
    call_method(f[0], "home");
    f.leave();
}

Pval agreement(Pval checked, Pval self) {
    // submit_body reads this flag for the register mode only; controller_auth sets it back to
    // false for each form it builds.
    put(self, C_AGREEMENT, boolean(truthy(checked)));
    return null();
}

Pval switch_mode(Pval mode, Pval self) {
    call_method(self, "auth", {mode});
    return null();
}

Pval submit_body(Pval email, Pval password, Pval nickname, Pval link, Pval mode, Pval self) {
    // 0 email, 1 password, 2 nickname, 3 link, 4 mode, 5 self, 6 body,
    // 7 e-mail text, 8 password text, 9 action
    Frame<10> f;
    f.enter_with({email, password, nickname, link, mode, self});
    // m is a view into the string held in f[4], so f[4] has to keep the mode until the end;
    // scratch values go to slots 6 to 9.
    const std::string_view m = is_str(f[4]) ? bytes(f[4]) : std::string_view{};
    f[6] = tavun_new_array();
    if (m == "login" || m == "register") {
        f[7] = trimmed(text_of(f[0]));
        f[8] = text_of(f[1]);
        if (bytes(f[7]).empty() || bytes(f[8]).empty()) {
            call_method(f[5], "flash", {str("请填写邮箱和密码")});
            return f.leave(null());
        }
        f[6] = tavun_array_set(f[6], str("email"), f[7]);
        f[6] = tavun_array_set(f[6], str("password"), f[8]);
        if (m == "login") {
            f[6] = tavun_array_set(f[6], str("device_name"), str(mobile(f[5]) ? "Halvex 手机" : "Halvex 桌面"));
        } else {
            // Checked after the e-mail and password, so an empty form gets the message about those
            // fields first.
            if (!truthy(get(f[5], C_AGREEMENT))) {
                call_method(f[5], "flash", {str("请先同意用户协议和隐私政策")});
                return f.leave(null());
            }
            f[6] = tavun_array_set(f[6], str("nickname"), trimmed(text_of(f[2])));
            f[6] = tavun_array_set(f[6], str("agreement_version"), str("v1"));
        }
        // For these two modes the mode is also the last part of the request path; the other
        // branches map it, as "forgot" to "request-password-reset".
        f[9] = f[4];
    } else if (m == "forgot" || m == "resend") {
        f[7] = trimmed(text_of(f[0]));
        if (bytes(f[7]).empty()) {
            call_method(f[5], "flash", {str("请填写邮箱")});
            return f.leave(null());
        }
        f[6] = tavun_array_set(f[6], str("email"), f[7]);
        f[9] = str(m == "resend" ? "resend-verification" : "request-password-reset");
    } else {
        f[6] = tavun_array_set(f[6], str("token"), link_token(trimmed(text_of(f[3]))));
        f[9] = str(m == "verify" ? "verify" : "reset-password");
        if (m == "reset") f[6] = tavun_array_set(f[6], str("password"), text_of(f[1]));
    }
    // The handler carries the password field itself, so signed_in can clear it, and the revision
    // at submit time, so it can tell whether the page has changed since.
    f[7] = closure(SIGNED_IN, {f[4], f[1], get(f[5], C_REVISION), f[5]});
    call_method(f[5], "authRequest", {f[9], f[6], f[7]});
    return f.leave(null());
}

// The form's call supplies the four fields; mode and self are the values controller_auth bound,
// and they follow the call's own arguments.
Pval submit(Pval email, Pval password, Pval nickname, Pval link, Pval mode, Pval self) {
    guarded(self, submit_body, {email, password, nickname, link, mode, self});
    return null();
}

Pval signed_in(Pval data, Pval mode, Pval password, Pval revision, Pval self) {
    Frame<5> f;
    f.enter_with({data, mode, password, revision, self});
    // The password field is emptied before the revision test, so this happens even when the rest
    // of the reply is dropped.
    wcall(f[2], "setText", {str("")});
    if (!identical(get(f[4], C_REVISION), f[3])) return f.leave(null());
    const std::string_view m = is_str(f[1]) ? bytes(f[1]) : std::string_view{};
    // One row per mode that leads to another form: the mode submitted, the form to open next and
    // the notice to show there. "login" has no row because it ends in sign_in.
    struct Next {
        const char* mode;
        const char* page;
        const char* notice;
    };
    static constexpr Next NEXT[] = {
        {"register", "verify", "注册请求已接收，请查看验证邮件"},
        {"forgot", "reset", "如果邮箱可用，重置链接已进入发送队列"},
        {"resend", "verify", "如果邮箱符合条件，验证邮件已进入发送队列，请使用最新链接"},
        {"verify", "login", "邮箱验证完成，请登录"},
        {"reset", "login", "密码已更新，请重新登录"},
    };
    if (m == "login") {
        sign_in(f[4], f[0]);
        return f.leave(null());
    }
    for (const Next& n : NEXT)
        if (m == n.mode) {
            // The next form is opened first and the notice flashed after it, so the notice belongs
            // to the new page. Modes are unique in the table, so at most one row matches.
            call_method(f[4], "auth", {str(n.page)});
            call_method(f[4], "flash", {str(n.notice), boolean(true)});
        }
    return f.leave(null());
}

Pval auth_done_body(Pval result, Pval revision, Pval on_ok, Pval self) {
    // 0 result, 1 revision, 2 on ok, 3 self, 4 scratch
    Frame<5> f;
    f.enter_with({result, revision, on_ok, self});
    // A late reply must leave the pending mark alone, as it may belong to a newer request. If a
    // request from revision 4 answers while revision 5 has its own pending, 4 differs from 5 and
    // the mark stays 5.
    if (!identical(get(f[3], C_REVISION), f[1])) return f.leave(null());
    // -1 stands for no request pending. The mark and the button are restored before on_ok runs,
    // because on_ok may open another form with its own button.
    put(f[3], C_AUTH_PENDING_REVISION, integer(-1));
    f[4] = get(f[3], C_AUTH_SUBMIT);
    if (!is_null(f[4])) wcall(f[4], "setEnabled", {boolean(true)});
    if (truthy(member(f[0], "ok"))) call(f[2], {member(f[0], "data")});
    else call_method(f[3], "flash", {strval(member(f[0], "message"))});
    return f.leave(null());
}

Pval auth_done(Pval result, Pval revision, Pval on_ok, Pval self) {
    guarded(self, auth_done_body, {result, revision, on_ok, self});
    return null();
}

// ---- the identity page's callables ----

Pval identity_request(Pval a0, Pval a1, Pval a2, Pval a3, Pval a4, Pval a5, Pval a6, Pval a7) {
    const Pval p[] = {a0, a1, a2, a3, a4, a5, a6, a7};
    Pval args[6], bound[2];
    // Bound values follow however many arguments the caller passed, so their position shifts: with
    // only a method and a path, the revision is a2 and self is a3. split_args sorts them into args
    // and bound, and given_or fills in what was omitted.
    split_args(p, 8, 2, args, bound);
    controller_request(bound[1], given_or(args[0], str("GET")), given_or(args[1], str("")),
                       given_or(args[2], null()), given_or(args[3], null()), given_or(args[4], str("")),
                       given_or(args[5], null()), null(), bound[0]);
    return null();
}

Pval identity_notify(Pval message, Pval self) {
    call_method(self, "flash", {message});
    return null();
}

Pval identity_success(Pval data, Pval binding, Pval self) {
    Frame<3> f;
    f.enter_with({data, binding, self});
    // Without the binding flag the data is a sign-in reply. With it the user is already signed in,
    // so the data is not used and the account is fetched again for identity_bound.
    if (!truthy(f[1])) sign_in(f[2], f[0]);
    else
        controller_request(f[2], str("GET"), str("/api/v1/account"), null(), closure(IDENTITY_BOUND, {f[2]}), str(""),
                           null(), null(), null());
    return f.leave(null());
}

Pval identity_bound(Pval data, Pval self) {
    Frame<2> f;
    f.enter_with({data, self});
    // An empty or non-array account leaves the stored user unchanged.
    if (!is_arr(f[0]) || tavun_array_count(f[0]) == 0) {
        call_method(f[1], "flash", {str(GENERIC_FAILURE)});
        return f.leave(null());
    }
    // The user is replaced before the connections page opens, and the notice follows once that
    // page is up.
    put(f[1], C_USER, f[0]);
    call_method(f[1], "connections");
    call_method(f[1], "flash", {str("绑定完成"), boolean(true)});
    return f.leave(null());
}

Pval identity_back(Pval binding, Pval self) {
    if (truthy(binding)) call_method(self, "account");
    else call_method(self, "auth", {str("login")});
    return null();
}

}  // namespace

namespace detail {

void register_auth_callbacks() {
    using tavun::compiled::register_function;
    // The number is the full parameter count, call arguments plus bound values: submit takes four
    // fields and two bound values, hence 6.
    register_function(AGREEMENT, agreement, 2);
    register_function(SWITCH_MODE, switch_mode, 2);
    register_function(SUBMIT, submit, 6);
    register_function(SIGNED_IN, signed_in, 5);
    register_function(AUTH_DONE, auth_done, 4);
    register_function(IDENTITY_REQUEST, identity_request, 8);
    register_function(IDENTITY_NOTIFY, identity_notify, 2);
    register_function(IDENTITY_SUCCESS, identity_success, 3);
    register_function(IDENTITY_BACK, identity_back, 2);
    register_function(IDENTITY_BOUND, identity_bound, 2);
}

}  // namespace detail

Pval controller_auth(Pval self, Pval mode) {
    Frame<6> f;
    f.enter_with({self, mode});
    // These three modes have no form here; identityLogin takes them over before anything on the
    // page is touched.
    if (is_text(f[1], "phone") || is_text(f[1], "wechat") || is_text(f[1], "alipay")) {
        call_method(f[0], "identityLogin", {f[1]});
        return f.leave(null());
    }
    call_method(f[0], "cancelSessionRestore");
    call_method(f[0], "base", {boolean(false)});
    put(f[0], C_AGREEMENT, boolean(false));
    f[3] = closure(AGREEMENT, {f[0]});
    f[4] = closure(SUBMIT, {f[1], f[0]});
    f[5] = closure(SWITCH_MODE, {f[0]});
    // The page is read after base has run, so the form is built into the page base leaves in
    // place.
    f[2] = auth_view_build(get(f[0], C_PAGE), get(f[0], C_CONFIG), f[1], f[3], f[4], f[5]);
    // Kept so that controller_auth_request can disable the submit control and auth_done_body can
    // enable it again; both allow for null.
    put(f[0], C_AUTH_SUBMIT, f[2]);
    return f.leave(null());
}

Pval controller_auth_request(Pval self, Pval action, Pval body, Pval on_ok) {
    // 0 self, 1 action, 2 body, 3 on_ok, 4 revision, 5 scratch, 6 handler,
    // 7 key
    Frame<8> f;
    f.enter_with({self, action, body, on_ok});
    f[4] = get(f[0], C_REVISION);
    // The guard: a first submit at revision 7 stores 7, so a second one finds 7 equal to 7 and
    // returns silently. A page with another revision is not held back.
    if (identical(get(f[0], C_AUTH_PENDING_REVISION), f[4])) return f.leave(null());
    // A form may carry a password: it goes only to an origin the transport
    // would hand a token to (HTTPS, or plain HTTP to this machine).
    if (!halvex::app::origin_carries_secrets(halvex::app::prop(get(f[0], C_CONFIG), "origin"))) {
        call_method(f[0], "flash", {str("后端地址不安全，未发送")});
        return f.leave(null());
    }
    call_method(f[0], "cancelSessionRestore");
    // Marked only after the origin check, so a refused form stays usable, and before the request
    // goes out, so that even an immediate reply finds the mark to clear.
    put(f[0], C_AUTH_PENDING_REVISION, f[4]);
    f[5] = get(f[0], C_AUTH_SUBMIT);
    if (!is_null(f[5])) wcall(f[5], "setEnabled", {boolean(false)});
    call_method(f[0], "flash", {str("正在提交…")});
    f[5] = cat({"/api/v1/auth/", bytes(strval(f[1]))});
    f[6] = closure(AUTH_DONE, {f[4], f[3], f[0]});
    f[7] = halvex::api::async_api_key();
    call_method(get(f[0], C_API), "request", {str("POST"), f[5], f[2], f[6], f[7], null()});
    return f.leave(null());
}

Pval controller_identity_login(Pval self, Pval provider) {
    Frame<3> f;
    f.enter_with({self, provider});
    call_method(f[0], "cancelSessionRestore");
    f[2] = call_method(f[0], "identityForm", {boolean(false)});
    // "phone" has its own entry point; the other providers are passed by name to authorize.
    if (is_text(f[1], "phone")) call_method(f[2], "phone");
    else call_method(f[2], "authorize", {f[1]});
    return f.leave(null());
}

Pval controller_identity_form(Pval self, Pval signed_in) {
    // 0 self, 1 binding flag, 2 revision, 3 column, 4 scroll, 5 controller,
    // 6-12 the identity controller's arguments
    Frame<13> f;
    // An omitted flag counts as false. This one value steers base, what success does and where
    // going back leads.
    f.enter_with({self, boolean(truthy(or_default(signed_in, boolean(false))))});
    call_method(f[0], "base", {f[1]});
    // Read after base, so the closures below bind the revision that holds for the page just set
    // up.
    f[2] = get(f[0], C_REVISION);
    const bool phone = mobile(f[0]);
    f[3] = widget("Column", {integer(14), integer(0)});
    wcall(f[3], "setMaxWidth", {integer(phone ? 340 : 520)});
    f[4] = widget("ScrollView", {f[3]});
    wcall(f[4], "setFlex", {integer(1)});
    wcall(get(f[0], C_PAGE), "add", {f[4]});
    // Slots 6 to 12 must stay adjacent and in this order: the constructor call takes them as an
    // array of 7 starting at f[6].
    f[6] = f[3];
    f[7] = closure(IDENTITY_REQUEST, {f[2], f[0]});
    f[8] = closure(IDENTITY_NOTIFY, {f[0]});
    f[9] = closure(PAGE_ALIVE, {f[2], f[0]});
    f[10] = closure(IDENTITY_SUCCESS, {f[1], f[0]});
    f[11] = closure(IDENTITY_BACK, {f[1], f[0]});
    // Only the mobile configuration passes its platform on; otherwise the argument is an empty
    // string.
    f[12] = phone ? strval(halvex::app::prop(get(f[0], C_CONFIG), "platform")) : str("");
    f[5] = tavun_new_dyn(str("Halvex\\Client\\Controller\\IdentityController"), &f[6], 7);
    put(f[0], C_IDENTITY_CONTROLLER, f[5]);
    // Returned as well as stored, because controller_identity_login calls phone or authorize on
    // the result.
    return f.leave(f[5]);
}

}  // namespace halvex::desktop
