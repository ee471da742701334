// The account centre's shell: construction, the screen frame (`show`), the
// generation-guarded GET (`get`), list rows (`link`), the retry button, and
// the display formats `mask`, `balance`, `time`, `version` and `bytes`.
#include "support.h"

namespace halvex::mobile {

using namespace detail;
namespace kit = halvex::ui;

namespace {

constexpr char GET_OK[] = "__halvex_account_get_ok";
constexpr char GET_FAILED[] = "__halvex_account_get_failed";
constexpr char OPEN_SETTINGS[] = "__halvex_account_open_settings";

// The success wrapper of `get`: the callback only for the screen that asked.
Pval get_ok(Pval data, Pval callback, Pval generation, Pval self) {
    Frame<4> f;
    f.enter_with({data, callback, generation, self});
    // A request sent at generation 4 is answered in vain once account_show has moved the account
    // to 5. Without this test a late answer would add its rows to whatever screen is open.
    if (current(f[3], f[2])) call(f[1], {f[0]});
    return f.leave(null());
}

Pval get_failed(Pval, Pval failure, Pval generation, Pval self) {
    Frame<3> f;
    f.enter_with({failure, generation, self});
    // The failure handler is called without arguments, so it works from its bound values alone. A
    // null handler means the failure goes unhandled here.
    if (current(f[2], f[1]) && !is_null(f[0])) call(f[0], {});
    return f.leave(null());
}

Pval open_settings(Pval self) {
    call_method(self, "settings");
    return null();
}

// The phone layout's page-level back action, when the phone controller's
// back handling is there.
void page_back(Pval handler) {
    static constexpr const char* MOBILE_BACK = "Halvex\\Client\\Controller\\MobileBack";
    // Runs for top-level screens too, with a null handler, so the back action is told of each
    // screen change. Without the class or its method nothing happens.
    if (has_method(MOBILE_BACK, "page")) call_static(MOBILE_BACK, "page", {handler});
}

// PHP's float-to-text form of a rounded size (no trailing ".0").
Pval rounded_text(double value, int64_t precision) {
    // Rounds first and then converts, so 1.5 gives "1.5" and 2.0 gives "2".
    Frame<1> f;
    f.enter_with({tavun_round(floating(value), integer(precision))});
    return f.leave(strval(f[0]));
}

}  // namespace

Pval account_initialize(Pval self) {
    // Comes first because it would wipe the defaults set below. The slots filled by
    // account_construct stay null until then.
    for (uint32_t s = 0; s < A_SLOTS; s++) put(self, s, null());
    put(self, A_GENERATION, integer(0));
    put(self, A_NAMES, new_array());
    put(self, A_LEGACY, new_array());
    put(self, A_SERVICES, boolean(false));
    put(self, A_POLICY, str(""));
    put(self, A_FILTERS, filters_of(str(""), 0, str("")));
    put(self, A_DEFAULT_PURPOSE, str(""));
    put(self, A_SCREEN, str(""));
    put(self, A_RETURN_TO_CHAT, boolean(false));
    return null();
}

namespace {
// Null until the first account is constructed, then the most recent one.
Pval g_last_account{0, TAVUN_T_NULL};
}  // namespace

Pval account_construct(Pval self, Pval page, Pval user, Pval config, Pval request, Pval navigate, Pval busy,
                       Pval alive) {
    put(self, A_PAGE, page);
    put(self, A_USER, user);
    put(self, A_CONFIG, config);
    put(self, A_REQUEST, request);
    put(self, A_NAVIGATE, navigate);
    put(self, A_BUSY, busy);
    put(self, A_ALIVE, alive);
    static bool rooted = false;
    // A C++ global is not found by the collector on its own, so its address is registered as a
    // root. Once is enough: later accounts are stored at the same address.
    if (!rooted) tavun_gc_roots_static(&g_last_account);
    rooted = true;
    g_last_account = self;
    return null();
}

Pval last_account() { return g_last_account; }

// Starts a screen: callers run this first, then fill A_BODY or send their request. A missing or
// null back makes it a top-level screen, with a settings button in place of the back button and a
// larger title.
Pval account_show(Pval self, Pval title_text, Pval back) {
    // 0 self, 1 title, 2 back, 3 page, 4 header, 5 scratch, 6 body
    Frame<7> f;
    f.enter_with({self, title_text, or_default(back, null()), get(self, A_PAGE)});
    const bool sub = !is_null(f[2]);
    put(f[0], A_SCREEN, f[1]);
    // Makes answers to earlier requests outdated, also when the same screen is opened again, as a
    // title comparison could not.
    put(f[0], A_GENERATION, integer(intval(get(f[0], A_GENERATION)) + 1));
    wcall(f[3], "clear");
    page_back(sub ? f[2] : null());
    f[4] = row(6, 0);
    wcall(f[4], "setAlignItems", {str("center")});
    // Only the title takes the free width; the buttons keep their own.
    wcall(f[4], "setStretch", {boolean(false)});
    if (sub) add(f[4], m_button(str("‹ 返回"), f[2], "quiet", "account-back"));
    f[5] = title(f[1], sub ? 18 : 23);
    wcall(f[5], "setFlex", {integer(1)});
    add(f[4], f[5]);
    if (!sub) add(f[4], m_button(str("设置"), closure(OPEN_SETTINGS, {f[0]}), "quiet", "account-settings"));
    add(f[3], f[4]);
    f[6] = column(10, 0);
    // The body is the column inside the scroll view, so rows added later scroll while the header
    // stays in place.
    put(f[0], A_BODY, f[6]);
    f[5] = widget("ScrollView", {f[6]});
    wcall(f[5], "setFlex", {integer(1)});
    add(f[3], f[5]);
    return f.leave(null());
}

// Binds the generation at the time of sending. The bound values follow the caller's own arguments,
// so their order here must match the last three parameters of get_ok and get_failed.
Pval account_get(Pval self, Pval path, Pval callback, Pval failure) {
    Frame<6> f;
    f.enter_with({self, path, callback, or_default(failure, null()), get(self, A_GENERATION)});
    f[5] = closure(GET_FAILED, {f[3], f[4], f[0]});
    send(f[0], "GET", f[1], null(), closure(GET_OK, {f[2], f[4], f[0]}), str(""), f[5]);
    return f.leave(null());
}

Pval account_link(Pval, Pval parent, Pval label, Pval value, Pval click, Pval id) {
    // 0 parent, 1 label, 2 value, 3 click, 4 id, 5 row, 6 scratch
    Frame<7> f;
    // The value and id are turned into text before the tests for empty text below, which match
    // strings alone. A number can thus be passed as the value.
    f.enter_with({parent, label, strval(value), click, strval(or_default(id, str("")))});
    f[5] = row(8, 10);
    wcall(f[5], "setHeight", {integer(46)});
    wcall(f[5], "setAlignItems", {str("center")});
    // Only the label takes the free width: the value sits by the chevron.
    wcall(f[5], "setStretch", {boolean(false)});
    wcall(f[5], "setBackgroundColor", {str("#FFFFFF")});
    wcall(f[5], "setRole", {str("button")});
    wcall(f[5], "setAccessibilityLabel", {f[1]});
    if (!is_text(f[4], "")) wcall(f[5], "setId", {f[4]});
    f[6] = m_text(f[1], 15);
    wcall(f[6], "setFlex", {integer(1)});
    add(f[5], f[6]);
    if (!is_text(f[2], "")) add(f[5], m_muted(f[2]));
    add(f[5], widget("Icon", {str("chevron-right"), integer(15), str("#8490A3")}));
    wcall(f[5], "onClick", {f[3]});
    add(f[0], f[5]);
    return f.leave(null());
}

// Clears the container before adding the button, so partly built rows do not remain and repeated
// failures do not stack buttons.
Pval account_retry(Pval, Pval container, Pval handler) {
    Frame<2> f;
    f.enter_with({container, handler});
    wcall(f[0], "clear");
    add(f[0], m_button(str("读取失败，重新加载"), f[1]));
    return f.leave(null());
}

Pval account_mask(Pval value) {
    Frame<3> f;
    f.enter_with({strval(value)});
    const std::string_view v = bytes(f[0]);
    const size_t at = v.find('@');
    if (at != std::string_view::npos) {
        // Takes one character, not one byte, so a multi-byte first letter is not cut in half.
        f[1] = tavun_mb_substr(f[0], integer(0), integer(1));
        f[2] = str(bytes(f[0]).substr(at));
        return f.leave(cat({bytes(f[1]), "***", bytes(f[2])}));
    }
    // Seven bytes is the least at which the first three and last four do not overlap.
    if (v.size() >= 7) return f.leave(cat({v.substr(0, 3), "****", v.substr(v.size() - 4)}));
    return f.leave(str(""));
}

Pval account_balance(Pval minor) {
    const int64_t m = intval(minor);
    // 10000 units make ¥0.01. A smaller amount other than zero gets words, since it would
    // otherwise show as zero; zero itself goes on to the money format.
    if (m != 0 && m > -10000 && m < 10000) return str(m < 0 ? "欠费不足 ¥0.01" : "不足 ¥0.01");
    // Integer division drops the part below ¥0.01 toward zero: 12345 becomes 10000 and -12345
    // becomes -10000.
    return kit::ui_money(integer(m / 10000 * 10000));
}

Pval account_time(Pval value) {
    Frame<2> f;
    f.enter_with({value});
    // strtotime takes text; anything else reads as no date.
    if (!is_str(f[0])) return f.leave(str(""));
    f[1] = tavun_fn_strtotime(f[0], absent());
    // strtotime gives false for text it cannot read, which is shown as no date.
    if (!is_int(f[1])) return f.leave(str(""));
    // gmdate formats in UTC, so adding 28800 seconds gives the time at UTC+8 whatever the device's
    // time zone: midnight UTC shows as 08:00.
    return f.leave(tavun_fn_gmdate(str("Y-m-d H:i"), integer(int_of(f[1]) + 28800)));
}

Pval account_version() {
    Frame<1> f;
    f.enter_with({str("HALVEX_CLIENT_VERSION")});
    // Tested first because reading an undefined constant is an error.
    if (truthy(tavun_fn_defined(f[0]))) return f.leave(strval(tavun_fn_constant(f[0])));
    return f.leave(str("0.1.0"));
}

Pval account_bytes(Pval size) {
    Frame<1> f;
    const int64_t s = intval(size);
    f.enter();
    // 1572864 gives "1.5 MB", 1536 rounds to "2 KB" and 500 gives "500 B". The unit is chosen
    // before rounding, so 1048575 shows as "1024 KB".
    if (s >= 1048576) f[0] = rounded_text(static_cast<double>(s) / 1048576.0, 1), f[0] = cat({bytes(f[0]), " MB"});
    else if (s >= 1024) f[0] = rounded_text(static_cast<double>(s) / 1024.0, 0), f[0] = cat({bytes(f[0]), " KB"});
    else {
        f[0] = strval(integer(s));
        f[0] = cat({bytes(f[0]), " B"});
    }
    return f.leave(f[0]);
}

void detail::register_shell_callbacks() {
    using tavun::compiled::register_function;
    register_function(GET_OK, get_ok, 4);
    register_function(GET_FAILED, get_failed, 4);
    register_function(OPEN_SETTINGS, open_settings, 1);
}

}  // namespace halvex::mobile
