// The phone sign-in page `Mobile\AuthView` in its six modes, the library
// header of `Mobile\MainView` (search field and the two library tabs), and
// the phone controller's sign-in screen with the form checks: a new password
// (register, reset) must be given twice alike; the token of verify and
// reset goes as the field gives it (an empty one too), for the backend to
// answer.
#include "phone_support.h"

namespace halvex::phone {

using namespace detail;
namespace kit = halvex::ui;

namespace {

constexpr char MODE_CLICK[] = "__halvex_phone_auth_mode_click";  // (on mode, mode)
constexpr char SUBMIT_CLICK[] = "__halvex_phone_auth_submit_click";  // (on submit, 4 fields)
constexpr char AGREEMENT[] = "__halvex_phone_auth_agreement";    // (checked, self)
constexpr char SWITCH_MODE[] = "__halvex_phone_auth_switch";     // (mode, self)
constexpr char SUBMIT[] = "__halvex_phone_auth_submit";          // (4 fields, mode, self)
constexpr char DONE[] = "__halvex_phone_auth_done";              // (data, mode, password, confirm, revision, self)
constexpr char TAB_CLICK[] = "__halvex_phone_library_tab";       // (active, key, on tab)
// The desktop's sign-in success: (data, mode, password field, revision, self).
constexpr char DESKTOP_SIGNED_IN[] = "__halvex_desktop_auth_success";

Pval mode_click(Pval on_mode, Pval mode) {
    call(on_mode, {mode});
    return null();
}
Pval submit_click(Pval on_submit, Pval email, Pval password, Pval confirm, Pval link) {
    call(on_submit, {email, password, confirm, link});
    return null();
}

bool one_of(std::string_view m, std::initializer_list<std::string_view> modes) {
    for (std::string_view x : modes)
        if (m == x) return true;
    return false;
}

struct ModeText {
    const char* mode;
    const char* title;
};
constexpr ModeText TITLES[] = {{"login", "欢迎回来"}, {"register", "创建账户"},     {"forgot", "找回密码"},
                               {"reset", "设置新密码"}, {"verify", "验证邮箱"}, {"resend", "重新发送验证邮件"}};

Pval labelled(Pval column, const char* label, Pval field) {
    add(column, m_text(str(label)));
    add(column, field);
    return null();
}

}  // namespace

// ---- Halvex\Client\View\Mobile\AuthView ----

Pval auth_build(Pval page, Pval, Pval mode, Pval on_agreement, Pval on_submit, Pval on_mode) {
    // 0 page, 1 mode, 2 on agreement, 3 on submit, 4 on mode, 5 main, 6 widget,
    // 7 row, 8 email, 9 password, 10 confirm, 11 link, 12 submit
    Frame<13> f;
    f.enter_with({page, mode, on_agreement, on_submit, on_mode});
    const std::string m(is_str(f[1]) ? bytes(f[1]) : std::string_view{});
    f[5] = column(12);
    f[6] = widget("ScrollView", {f[5]});
    wcall(f[6], "setFlex", {integer(1)});
    add(f[0], f[6]);
    f[7] = column(9);
    wcall(f[7], "setPadding", {integer(12), integer(0), integer(24), integer(0)});
    add(f[7], m_text(str("◈ Halvex"), 24));
    add(f[7], m_muted(str("把想法变成自己的工具")));
    add(f[5], f[7]);
    f[7] = row(8);
    add(f[7], m_button(str("登录"), closure(MODE_CLICK, {f[4], str("login")}), m == "login" ? "active" : "normal",
                       "auth-mode-login"));
    add(f[7], m_button(str("注册"), closure(MODE_CLICK, {f[4], str("register")}),
                       m == "register" ? "active" : "normal", "auth-mode-register"));
    add(f[5], f[7]);
    const char* title = "";
    for (const ModeText& t : TITLES)
        if (m == t.mode) title = t.title;
    add(f[5], m_text(str(title), 19));
    if (m == "login") {
        f[7] = widget("Wrap", {integer(6), integer(6)});
        struct Quick {
            const char* key;
            const char* label;
            const char* id;
        };
        static constexpr Quick QUICK[] = {
            {"phone", "手机号登录", "auth-phone"}, {"wechat", "微信登录", "auth-wechat"}, {"alipay", "支付宝登录", "auth-alipay"}};
        for (const Quick& q : QUICK)
            add(f[7], m_button(str(q.label), closure(MODE_CLICK, {f[4], str(q.key)}), "quiet", q.id));
        add(f[5], f[7]);
    }
    struct Input {
        const char* cls;
        const char* placeholder;
        const char* id;
    };
    static constexpr Input INPUTS[] = {{"TextField", "请输入邮箱", "auth-email"},
                                       {"PasswordField", "请输入密码", "auth-password"},
                                       {"PasswordField", "请再次输入密码", "auth-password-confirm"},
                                       {"TextField", "粘贴邮件中的链接或验证令牌", "auth-link"}};
    for (int i = 0; i < 4; i++) {
        f[8 + i] = widget(INPUTS[i].cls, {});
        wcall(f[8 + i], "setPlaceholder", {str(INPUTS[i].placeholder)});
        wcall(f[8 + i], "setId", {str(INPUTS[i].id)});
        kit::mobile_field(f[8 + i]);
    }
    if (one_of(m, {"login", "register", "forgot", "resend"})) labelled(f[5], "邮箱", f[8]);
    if (one_of(m, {"verify", "reset"})) labelled(f[5], "邮件验证链接", f[11]);
    if (one_of(m, {"login", "register", "reset"})) labelled(f[5], "密码", f[9]);
    // A new password is asked for twice, on registering and on a reset alike.
    if (m == "register") labelled(f[5], "确认密码", f[10]);
    if (m == "register") {
        f[6] = widget("Checkbox", {str("同意用户协议与隐私政策"), boolean(false), f[2]});
        wcall(f[6], "setId", {str("auth-agreement")});
        add(f[5], f[6]);
    }
    f[12] = m_button(str(m == "login" ? "登录" : m == "register" ? "注册" : "提交"),
                     closure(SUBMIT_CLICK, {f[3], f[8], f[9], f[10], f[11]}), "primary", "auth-submit");
    // The page calls out from its buttons, tabs and agreement box only:
    // Enter in a field and an edit leave the form and its notice alone.
    add(f[5], f[12]);
    if (m == "login") {
        add(f[5], m_button(str("忘记密码"), closure(MODE_CLICK, {f[4], str("forgot")}), "quiet"));
        add(f[5], m_button(str("验证邮箱"), closure(MODE_CLICK, {f[4], str("verify")}), "quiet"));
    } else {
        add(f[5], m_button(str("返回登录"), closure(MODE_CLICK, {f[4], str("login")}), "quiet"));
    }
    if (m == "verify")
        add(f[5], m_button(str("重新发送验证邮件"), closure(MODE_CLICK, {f[4], str("resend")}), "quiet", "auth-resend"));
    return f.leave(f[12]);
}

// ---- the controller's sign-in screen ----

namespace {

Pval agreement(Pval checked, Pval self) {
    put(self, C_AGREEMENT, boolean(truthy(checked)));
    return null();
}

Pval switch_mode(Pval mode, Pval self) {
    call_method(self, "auth", {mode});
    return null();
}

Pval field_text(Pval field) { return strval(wcall(field, "getText", {})); }
Pval trimmed(Pval v) { return tavun_trim(v, absent()); }

// Whether the check passed; flashes `notice` when it did not.
bool check(Pval self, bool ok, const char* notice) {
    if (!ok) call_method(self, "flash", {str(notice)});
    return ok;
}

Pval submit_body(Pval email, Pval password, Pval confirm, Pval link, Pval mode, Pval self) {
    // 0 email, 1 password, 2 confirm, 3 link, 4 mode, 5 self, 6 body,
    // 7 e-mail or token, 8 password text, 9 action, 10 scratch
    Frame<11> f;
    f.enter_with({email, password, confirm, link, mode, self});
    const std::string m(is_str(f[4]) ? bytes(f[4]) : std::string_view{});
    f[6] = tavun_new_array();
    if (m == "login" || m == "register") {
        f[7] = trimmed(field_text(f[0]));
        f[8] = field_text(f[1]);
        if (!check(f[5], !bytes(f[7]).empty() && !bytes(f[8]).empty(), "请填写邮箱和密码")) return f.leave(null());
        f[6] = tavun_array_set(f[6], str("email"), f[7]);
        f[6] = tavun_array_set(f[6], str("password"), f[8]);
        if (m == "login") {
            f[6] = tavun_array_set(f[6], str("device_name"), str("Halvex 手机"));
        } else {
            if (!check(f[5], identical(f[8], field_text(f[2])), "两次输入的密码不一致")) return f.leave(null());
            if (!check(f[5], truthy(get(f[5], C_AGREEMENT)), "请先同意用户协议和隐私政策")) return f.leave(null());
            const std::string_view e = bytes(f[7]);
            const size_t at = e.find('@');
            f[10] = at == std::string_view::npos ? f[7] : str(e.substr(0, at));
            f[6] = tavun_array_set(f[6], str("nickname"), f[10]);
            f[6] = tavun_array_set(f[6], str("agreement_version"), str("v1"));
        }
        f[9] = f[4];
    } else if (m == "forgot" || m == "resend") {
        f[7] = trimmed(field_text(f[0]));
        if (!check(f[5], !bytes(f[7]).empty(), "请填写邮箱")) return f.leave(null());
        f[6] = tavun_array_set(f[6], str("email"), f[7]);
        f[9] = str(m == "resend" ? "resend-verification" : "request-password-reset");
    } else if (m == "verify" || m == "reset") {
        // An empty token and an empty new password go to the backend,
        // which answers them like any other request.
        f[7] = halvex::desktop::detail::link_token(trimmed(field_text(f[3])));
        f[6] = tavun_array_set(f[6], str("token"), f[7]);
        if (m == "reset") f[6] = tavun_array_set(f[6], str("password"), field_text(f[1]));
        f[9] = str(m == "verify" ? "verify" : "reset-password");
    } else {
        return f.leave(null());
    }
    f[10] = closure(DONE, {f[4], f[1], f[2], get(f[5], C_REVISION), f[5]});
    call_method(f[5], "authRequest", {f[9], f[6], f[10]});
    return f.leave(null());
}

Pval submit(Pval email, Pval password, Pval confirm, Pval link, Pval mode, Pval self) {
    guarded(self, submit_body, {email, password, confirm, link, mode, self});
    return null();
}

// A successful reply: the confirmation is emptied with the password, then
// the desktop's next step (the signed-in home, or the next mode).
Pval done(Pval data, Pval mode, Pval password, Pval confirm, Pval revision, Pval self) {
    Frame<6> f;
    f.enter_with({data, mode, password, confirm, revision, self});
    wcall(f[3], "setText", {str("")});
    call(closure(DESKTOP_SIGNED_IN, {f[1], f[2], f[4], f[5]}), {f[0]});
    return f.leave(null());
}

}  // namespace

Pval phone_auth(Pval self, Pval mode) {
    Frame<6> f;
    f.enter_with({self, mode});
    if (is_text(f[1], "phone") || is_text(f[1], "wechat") || is_text(f[1], "alipay")) {
        call_method(f[0], "identityLogin", {f[1]});
        return f.leave(null());
    }
    call_method(f[0], "cancelSessionRestore");
    call_method(f[0], "base", {boolean(false)});
    put(f[0], C_AGREEMENT, boolean(false));
    if (is_text(f[1], "login")) call_static(MOBILE_BACK, "reset", {null()});
    f[3] = closure(AGREEMENT, {f[0]});
    f[4] = closure(SUBMIT, {f[1], f[0]});
    f[5] = closure(SWITCH_MODE, {f[0]});
    f[2] = auth_build(get(f[0], C_PAGE), get(f[0], C_CONFIG), f[1], f[3], f[4], f[5]);
    put(f[0], C_AUTH_SUBMIT, f[2]);
    return f.leave(null());
}

// ---- Halvex\Client\View\Mobile\MainView::libraryHeader ----

namespace {

// A library tab's click: the inactive tab calls the tab callable.
Pval tab_click(Pval active, Pval key, Pval on_tab) {
    if (!truthy(active)) call(on_tab, {key});
    return null();
}

}  // namespace

Pval main_library_header(Pval page, Pval tab, Pval query, Pval on_tab) {
    // 0 page, 1 tab, 2 query, 3 on tab, 4 field, 5 switch, 6 button
    Frame<7> f;
    f.enter_with({page, tab, query, on_tab});
    const bool mine = is_text(f[1], "mine");
    f[4] = widget("TextField", {});
    wcall(f[4], "setPlaceholder", {str(mine ? "搜索我的应用" : "搜索应用市场")});
    wcall(f[4], "setId", {str(mine ? "app-search" : "market-search")});
    kit::mobile_field(f[4]);
    wcall(f[4], "setText", {strval(or_default(f[2], str("")))});
    add(f[0], f[4]);
    f[5] = widget("Row", {integer(0), integer(3)});
    wcall(f[5], "setBackgroundColor", {str(SWITCH_TRACK)});
    wcall(f[5], "setCornerRadius", {integer(12)});
    struct Tab {
        const char* key;
        const char* label;
        const char* id;
    };
    static constexpr Tab TABS[] = {{"mine", "我的应用", "my-apps"}, {"market", "应用市场", "market-tab"}};
    for (const Tab& t : TABS) {
        const bool on = is_text(f[1], t.key);
        f[6] = m_button(str(t.label), closure(TAB_CLICK, {boolean(on), str(t.key), f[3]}), "quiet", t.id);
        wcall(f[6], "setHeight", {integer(38)});
        wcall(f[6], "setFlex", {integer(1)});
        wcall(f[6], "setBackgroundColor", {str(on ? SURFACE : SWITCH_TRACK)});
        wcall(f[6], "setColor", {str(on ? INK : INACTIVE)});
        add(f[5], f[6]);
    }
    add(f[0], f[5]);
    return f.leave(f[4]);
}

namespace detail {

void register_auth_callbacks() {
    using tavun::compiled::register_function;
    register_function(MODE_CLICK, mode_click, 2);
    register_function(SUBMIT_CLICK, submit_click, 5);
    register_function(AGREEMENT, agreement, 2);
    register_function(SWITCH_MODE, switch_mode, 2);
    register_function(SUBMIT, submit, 6);
    register_function(DONE, done, 6);
    register_function(TAB_CLICK, tab_click, 3);
}

}  // namespace detail

}  // namespace halvex::phone
