// Halvex\Client\View\Desktop\MainView and AuthView: the window shell every
// desktop page sits in (header, sidebar, page area, notice line) and the
// sign-in page in its six modes. Both keep no state: they build widgets,
// wire the callables they are given and return what the controller keeps.
#include "support.h"

namespace halvex::desktop {

using namespace detail;
namespace kit = halvex::ui;

namespace {

// A closure names its handler by one of these strings, so each must match its register_function
// call below, and the bound values must follow the handler's parameter order.
constexpr char NAV_CLICK[] = "__halvex_desktop_view_nav_click";
constexpr char SUBMIT_CLICK[] = "__halvex_desktop_view_submit_click";

// A button's click: the callable with its one bound value.
Pval nav_click(Pval key, Pval navigate) {
    // Serves the sidebar and the header's account button, and the sign-in page's mode buttons too:
    // there `navigate` is on_switch and `key` is a mode.
    call(navigate, {key});
    return null();
}

// Hands over the four field widgets themselves, not their text, so on_submit has to read what was
// typed. Fields that the current mode leaves off the form are passed too.
Pval submit_click(Pval on_submit, Pval email, Pval password, Pval nickname, Pval link) {
    call(on_submit, {email, password, nickname, link});
    return null();
}

// `key` is what navigate receives and what the open section is compared with. It also forms the
// button's id: "apps" gives "nav-apps".
struct Section {
    const char* key;
    const char* label;
};
constexpr Section SECTIONS[] = {{"apps", "应用"}, {"creation", "创作"}, {"account", "账户"}};

struct ModeText {
    const char* mode;
    const char* title;
};
constexpr ModeText TITLES[] = {{"login", "欢迎回来"},          {"register", "创建你的账户"},
                               {"verify", "验证邮箱"},         {"resend", "重新发送验证邮件"},
                               {"forgot", "找回密码"},         {"reset", "设置新密码"}};
// No button of the sign-in page leads to "reset", and "resend" is offered in verify mode alone,
// outside this table.
constexpr ModeText TARGETS[] = {
    {"login", "返回登录"}, {"register", "注册账户"}, {"forgot", "忘记密码"}, {"verify", "验证邮箱"}};
constexpr ModeText PROVIDERS[] = {{"phone", "手机号登录"}, {"wechat", "微信登录"}, {"alipay", "支付宝登录"}};

// The match is exact, so an empty mode fits none of the lists used below.
bool one_of(std::string_view m, std::initializer_list<std::string_view> modes) {
    for (std::string_view x : modes)
        if (m == x) return true;
    return false;
}

}  // namespace

namespace detail {

// The counts cover the bound values. A click brings no argument of its own, so 2 and 5 are exactly
// what the closures bind.
void register_view_callbacks() {
    tavun::compiled::register_function(NAV_CLICK, nav_click, 2);
    tavun::compiled::register_function(SUBMIT_CLICK, submit_click, 5);
}

}  // namespace detail

// Returns a four-element array that is read by position: root, page column, notice text, account
// button. When signed out, the header lacks the button and the nickname, no sidebar is built and
// the last element is null.
Pval main_view_build(Pval config, Pval signed_in, Pval user, Pval section, Pval navigate) {
    // 0 config, 1 signed in, 2 user, 3 section, 4 navigate, 5 root, 6 header,
    // 7 widget, 8 body, 9 sidebar, 10 main, 11 page, 12 notice, 13 account,
    // 14 handler, 15 result
    Frame<16> f;
    f.enter_with({config, signed_in, user, section, navigate});
    const bool in = truthy(f[1]);
    f[5] = widget("Column", {integer(0), integer(0)});
    wcall(f[5], "setBackgroundColor", {str("#F5F6FA")});

    f[6] = widget("Row", {integer(16), integer(0)});
    wcall(f[6], "setAlignItems", {str("center")});
    wcall(f[6], "setPadding", {integer(15), integer(20)});
    wcall(f[6], "setBackgroundColor", {str("#FFFFFF")});
    wcall(f[6], "setBorder", {integer(1), str("#E3E7EF")});
    // Only the Spacer takes the free width: the slogan, the account button
    // and the nickname keep their own widths, so what follows the Spacer
    // sits at the header's right end.
    wcall(f[6], "setStretch", {boolean(false)});
    f[7] = kit::ui_title(str("◈ Halvex"), integer(20));
    wcall(f[7], "setBold", {boolean(false)});
    wcall(f[7], "setFlex", {integer(0)});
    wcall(f[6], "add", {f[7]});
    wcall(f[6], "add", {kit::ui_muted(str("把想法变成自己的工具"))});
    wcall(f[6], "add", {widget("Spacer", {})});
    f[13] = null();
    if (in) {
        f[14] = closure(NAV_CLICK, {str("account"), f[4]});
        f[13] = kit::ui_button(str("费用账户"), f[14], boolean(false), str("header-account"));
        wcall(f[6], "add", {f[13]});
        f[7] = member(f[2], "nickname");
        f[7] = kit::ui_short(strval(f[7]), integer(12));
        wcall(f[6], "add", {kit::ui_text(f[7])});
    }
    wcall(f[5], "add", {f[6]});

    f[8] = widget("Row", {integer(0), integer(0)});
    wcall(f[8], "setFlex", {integer(1)});
    wcall(f[5], "add", {f[8]});
    if (in) {
        f[9] = widget("Column", {integer(7), integer(0)});
        wcall(f[9], "setWidth", {integer(172)});
        wcall(f[9], "setId", {str("desktop-sidebar")});
        wcall(f[9], "setFlex", {integer(0)});
        wcall(f[9], "setPadding", {integer(20), integer(10)});
        wcall(f[9], "setBackgroundColor", {str("#FFFFFF")});
        wcall(f[9], "setBorder", {integer(1), str("#E3E7EF")});
        for (const Section& s : SECTIONS) {
            // A section that is no string, or has no row in SECTIONS (such as "camera"), leaves
            // the buttons in the plain colours. With "creation", the second button alone gets
            // #465AD5 on #EEF1FF.
            const bool current = is_str(f[3]) && bytes(f[3]) == s.key;
            f[14] = closure(NAV_CLICK, {str(s.key), f[4]});
            f[7] = cat({"nav-", s.key});
            f[7] = kit::ui_button(str(s.label), f[14], boolean(false), f[7]);
            wcall(f[7], "setHeight", {integer(44)});
            wcall(f[7], "setBorder", {integer(0), str("#E3E7EF")});
            wcall(f[7], "setBackgroundColor", {str(current ? "#EEF1FF" : "#FFFFFF")});
            wcall(f[7], "setColor", {str(current ? "#465AD5" : "#20283B")});
            wcall(f[9], "add", {f[7]});
        }
        wcall(f[9], "add", {widget("Spacer", {})});
        wcall(f[8], "add", {f[9]});
    }
    // Built whether signed in or not, so a signed-out window still has a page area and a notice
    // line.
    f[10] = widget("Column", {integer(0), integer(0)});
    wcall(f[10], "setFlex", {integer(1)});
    wcall(f[8], "add", {f[10]});
    f[11] = widget("Column", {integer(16), integer(28)});
    wcall(f[11], "setFlex", {integer(1)});
    wcall(f[10], "add", {f[11]});
    f[12] = kit::ui_muted(str(""));
    wcall(f[12], "setId", {str("notice")});
    wcall(f[12], "setPadding", {integer(8), integer(20)});
    wcall(f[10], "add", {f[12]});

    // Each push returns the array to go on with, so the result goes back into the slot before the
    // next push.
    f[15] = tavun_new_array();
    f[15] = tavun_array_push(f[15], f[5]);
    f[15] = tavun_array_push(f[15], f[11]);
    f[15] = tavun_array_push(f[15], f[12]);
    f[15] = tavun_array_push(f[15], f[13]);
    return f.leave(f[15]);
}

// Fills `page` and returns the submit button. The fields are built in every mode because the
// submit closure binds all four; the mode only decides which of them join the form.
Pval auth_view_build(Pval page, Pval config, Pval mode, Pval on_agreement, Pval on_submit, Pval on_switch) {
    // 0 page, 1 config, 2 mode, 3 on_agreement, 4 on_submit, 5 on_switch,
    // 6 form, 7 email, 8 password, 9 nickname, 10 link, 11 agreement box,
    // 12 submit, 13 wrap, 14 widget, 15 handler
    Frame<16> f;
    f.enter_with({page, config, mode, on_agreement, on_submit, on_switch});
    const bool phone = truthy(halvex::app::prop(f[1], "mobile"));
    // A view into the string held by f[2], so that slot must not be reassigned while `m` is in
    // use. A mode that is no string becomes empty: no title, no field, the label "提交" and all four
    // switch buttons.
    const std::string_view m = is_str(f[2]) ? bytes(f[2]) : std::string_view{};
    f[6] = widget("Column", {integer(14), integer(0)});
    wcall(f[6], "setMaxWidth", {integer(phone ? 330 : 380)});
    const char* title = "";
    for (const ModeText& t : TITLES)
        if (m == t.mode) title = t.title;
    wcall(f[6], "add", {kit::ui_title(str(title), absent())});
    wcall(f[6], "add", {kit::ui_muted(str("同一账户，在电脑和手机上继续创作。"))});

    f[7] = widget("TextField", {str("邮箱")});
    wcall(f[7], "setId", {str("auth-email")});
    // The toolkit's PasswordField takes its first text as the field's
    // content: it starts empty and gets its placeholder set.
    f[8] = widget("PasswordField", {str("")});
    wcall(f[8], "setPlaceholder", {str("密码，至少8位")});
    wcall(f[8], "setId", {str("auth-password")});
    f[9] = widget("TextField", {str("昵称")});
    wcall(f[9], "setId", {str("auth-nickname")});
    f[10] = widget("TextField", {str("粘贴邮件中的链接或验证令牌")});
    wcall(f[10], "setId", {str("auth-link")});
    // The order of these lines is the order in the form: register has email, nickname, password;
    // reset has link, password; resend has the email alone.
    if (one_of(m, {"login", "register", "forgot", "resend"})) wcall(f[6], "add", {f[7]});
    if (m == "register") wcall(f[6], "add", {f[9]});
    if (one_of(m, {"verify", "reset"})) wcall(f[6], "add", {f[10]});
    if (one_of(m, {"login", "register", "reset"})) wcall(f[6], "add", {f[8]});

    // The tick is reported through on_agreement only. The submit closure does not carry it, so a
    // caller that needs it at submit time must keep it.
    f[11] = widget("Checkbox", {str("同意用户协议和隐私政策（v1）"), boolean(false), f[3]});
    wcall(f[11], "setId", {str("auth-agreement")});
    if (m == "register") wcall(f[6], "add", {f[11]});

    const char* label = m == "login" ? "登录" : m == "register" ? "注册" : "提交";
    f[15] = closure(SUBMIT_CLICK, {f[4], f[7], f[8], f[9], f[10]});
    f[12] = kit::ui_button(str(label), f[15], boolean(true), str("auth-submit"));
    wcall(f[6], "add", {f[12]});

    f[13] = widget("Wrap", {integer(8), integer(8)});
    for (const ModeText& t : TARGETS) {
        // The open mode gets no button to itself: login leaves three, while reset, which has no
        // row in the table, keeps all four.
        if (m == t.mode) continue;
        f[15] = closure(NAV_CLICK, {str(t.mode), f[5]});
        wcall(f[13], "add", {kit::ui_button(str(t.title), f[15], boolean(false), str(""))});
    }
    if (m == "verify") {
        f[15] = closure(NAV_CLICK, {str("resend"), f[5]});
        wcall(f[13], "add", {kit::ui_button(str("重新发送验证邮件"), f[15], boolean(false), str("auth-resend"))});
    }
    wcall(f[6], "add", {f[13]});

    wcall(f[0], "setAlignItems", {str("center")});
    f[14] = kit::ui_panel(f[6]);
    wcall(f[14], "setPadding", {integer(30)});
    wcall(f[14], "setMaxWidth", {integer(phone ? 354 : 440)});
    wcall(f[14], "setWidth", {integer(phone ? 354 : 440)});
    wcall(f[0], "add", {widget("Spacer", {})});
    wcall(f[0], "add", {f[14]});
    wcall(f[0], "add", {widget("Spacer", {})});

    // These buttons join the form after its panel is on the page, and land under the switch
    // buttons. The loop reuses f[14] for their ids, so it must stay after the lines that still
    // need the panel in that slot.
    if (m == "login")
        for (const ModeText& p : PROVIDERS) {
            f[15] = closure(NAV_CLICK, {str(p.mode), f[5]});
            f[14] = cat({"auth-", p.mode});
            wcall(f[6], "add", {kit::ui_button(str(p.title), f[15], boolean(false), f[14])});
        }
    return f.leave(f[12]);
}

}  // namespace halvex::desktop
