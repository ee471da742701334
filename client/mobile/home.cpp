// The account homes: the phone home (profile, wallet card, recent entries,
// services) and the desktop home (the wallet overview with its six actions
// and the consumption bills below it), with the billing-rules sub-screen;
// and the desktop overview and ledger row drawn here while
// Desktop\AccountView is not registered.
#include "support.h"

namespace halvex::mobile {

using namespace detail;
namespace kit = halvex::ui;

namespace {

// These names connect the closures of both homes to the functions registered at the end. The text
// of CALL is also written out in history.cpp, so a change here must be made there too.
constexpr char GO[] = "__halvex_account_go";
constexpr char CALL[] = "__halvex_account_call";
constexpr char CALL_WITH[] = "__halvex_account_call_with";
constexpr char NAMES_OK[] = "__halvex_account_names_ok";
constexpr char WALLET_OK[] = "__halvex_account_wallet_ok";
constexpr char WALLET_FAILED[] = "__halvex_account_wallet_failed";
constexpr char LEGACY_RECENT[] = "__halvex_account_legacy_recent";
constexpr char LEGACY_RECENT_FAILED[] = "__halvex_account_legacy_recent_failed";
constexpr char DESK_WALLET_OK[] = "__halvex_account_desk_wallet_ok";
constexpr char DESK_WALLET_FAILED[] = "__halvex_account_desk_wallet_failed";
constexpr char DESK_NAMES_OK[] = "__halvex_account_desk_names_ok";
constexpr char DESK_HISTORY[] = "__halvex_account_desk_history";
constexpr char DESK_ACTION[] = "__halvex_account_desk_action";
constexpr char OVERVIEW_KEY[] = "__halvex_account_overview_key";

constexpr const char* ACCOUNT_VIEW = "Halvex\\Client\\View\\Desktop\\AccountView";

Pval go_cb(Pval target, Pval value, Pval self) {
    call(get(self, A_NAVIGATE), {target, value});
    return null();
}
// A click that calls one of the instance's own screens by name.
Pval call_cb(Pval name, Pval self) {
    call_method(self, bytes(name));
    return null();
}
// Used for beginHistory, whose argument is the purpose: "consumption" from the bills button, ""
// for all entries from "全部 ›".
Pval call_with_cb(Pval name, Pval arg, Pval self) {
    call_method(self, bytes(name), {arg});
    return null();
}

// `$this->names[id] = name` for every item of a reply's items.
void take_names(Pval self, Pval data) {
    Frame<4> f;
    f.enter_with({self, member(data, "items"), get(self, A_NAMES)});
    if (is_arr(f[1]))
        for (uint64_t i = 0, n = tavun_array_iter_len(f[1]); i < n; i++) {
            f[3] = tavun_array_iter_val(f[1], i);
            f[2] = set_cow(f[2], or_null(member(f[3], "id")), or_null(member(f[3], "name")));
        }
    put(f[0], A_NAMES, f[2]);
    f.leave();
}

// Only stores the names for later use by the history's application filter; nothing on the home is
// redrawn.
Pval names_ok(Pval data, Pval self) {
    take_names(self, data);
    return null();
}

// Fills the widgets account_home left waiting. It sets the amount, builds the notice from up to
// two parts, and then picks the source of the recent entries.
Pval wallet_ok(Pval data, Pval amount, Pval notice, Pval recent, Pval self) {
    // 0 data, 1 amount, 2 notice, 3 recent list, 4 self, 5 parts, 6 scratch
    Frame<7> f;
    f.enter_with({data, amount, notice, recent, self, new_array()});
    wcall(f[1], "setText", {account_balance(member(f[0], "available_minor"))});
    // A missing or null amount equals 0, as PHP's loose comparison has it.
    f[6] = or_null(member(f[0], "reserved_minor"));
    if (!loose_eq(f[6], integer(0))) {
        f[6] = kit::ui_money(integer(intval(f[6])));
        f[5] = tavun_array_push(f[5], cat({"冻结 ", bytes(f[6])}));
    }
    if (is_text(member(f[0], "billing_state"), "pending")) f[5] = tavun_array_push(f[5], str("有费用待结算"));
    wcall(f[2], "setText", {tavun_implode(str(" · "), f[5])});
    // With both parts present they are joined by " · "; with one there is no separator; with none
    // the text is empty and the line is hidden, so it leaves no gap.
    wcall(f[2], "setVisible", {boolean(tavun_array_iter_len(f[5]) > 0)});
    f[6] = member(f[0], "recent");
    // The presence of "recent" tells whether the service has the paged history. An empty list
    // still counts as present; only null or a missing member leads to the older list. The answer
    // is kept in A_SERVICES, where historyControls reads it later.
    const bool services = !is_null(f[6]);
    put(f[4], A_SERVICES, boolean(services));
    put(f[4], A_POLICY, text_of(member(f[0], "privacy_url")));
    if (services) {
        account_list_rows(f[4], f[3], f[6], boolean(true), boolean(false));
    } else {
        call_method(f[4], "loadLegacy",
                    {closure(LEGACY_RECENT, {f[3], f[4]}), closure(LEGACY_RECENT_FAILED, {f[3], f[4]})});
    }
    return f.leave(null());
}

// The notice is not passed in because it is still hidden at this point. The dash replaces the
// loading text, and the retry calls the whole home again, which repeats both of its requests.
Pval wallet_failed(Pval amount, Pval recent, Pval self) {
    Frame<3> f;
    f.enter_with({amount, recent, self});
    wcall(f[0], "setText", {str("—")});
    account_retry(f[2], f[1], closure(CALL, {str("home"), f[2]}));
    return f.leave(null());
}

Pval legacy_recent(Pval recent, Pval self) {
    Frame<3> f;
    f.enter_with({recent, self});
    // Takes the first three entries in the order held; a shorter list is shown whole.
    f[2] = tavun_array_slice(get(f[1], A_LEGACY), integer(0), integer(3), absent());
    call_method(f[1], "listRows", {f[0], f[2], boolean(true)});
    return f.leave(null());
}

Pval legacy_recent_failed(Pval recent, Pval self) {
    Frame<2> f;
    f.enter_with({recent, self});
    account_retry(f[1], f[0], closure(CALL, {str("home"), f[1]}));
    return f.leave(null());
}

// ---- the desktop home ----

Pval desk_history(Pval area, Pval self) {
    call_method(self, "historyControls", {area});
    return null();
}

// The names are stored before the loader runs, because historyControls builds the application
// picker from them right away.
Pval desk_names_ok(Pval data, Pval loader, Pval self) {
    Frame<2> f;
    f.enter_with({loader, self});
    take_names(f[1], data);
    call(f[0], {});
    return f.leave(null());
}

// Receives the key of the overview button pressed. "pay" and "security" leave through navigate,
// the others open screens of this instance, and an unknown key does nothing.
Pval desk_action(Pval key, Pval self) {
    Frame<2> f;
    f.enter_with({strval(key), self});
    // The view points into the text held in f[0], so that slot must not be reused while k is being
    // compared.
    const std::string_view k = bytes(f[0]);
    if (k == "pay" || k == "security") go(f[1], k == "pay" ? "pay" : "security", str(""));
    else if (k == "orders") call_method(f[1], "orders");
    else if (k == "devices") call_method(f[1], "devices");
    else if (k == "help") call_method(f[1], "help");
    else if (k == "rules") {
        // The screen is made first, since the text is added to the body. Its back handler draws
        // the home again.
        account_show(f[1], str("计费规则"), closure(CALL, {str("home"), f[1]}));
        add(get(f[1], A_BODY),
            kit::ui_text(str("需求设计与开发按实际 AI 用量计费。本地打开应用免费，应用内 AI 调用单独记录为运行费用。")));
    }
    return f.leave(null());
}

// Turns a click, which carries no key, into a call of the shared open callable with the key its
// button captured. On the desktop home that callable is desk_action.
Pval overview_key(Pval key, Pval open) {
    call(open, {key});
    return null();
}

// The desktop overview as Desktop\AccountView draws it: the balance panel
// (two thirds) and the links panel (one third).
void overview(Pval container, Pval wallet, Pval open) {
    // Looked up at each draw, so the class is used from the first draw after it is registered. It
    // gets the same three values as the drawing below.
    if (has_method(ACCOUNT_VIEW, "overview")) {
        call_static(ACCOUNT_VIEW, "overview", {container, wallet, open});
        return;
    }
    // The key must match a branch of desk_action, or the button does nothing; the id only names
    // the widget.
    struct Button {
        const char* key;
        const char* label;
        const char* id;
    };
    static constexpr Button ACTIONS[] = {
        {"pay", "充值", "topup-open"}, {"orders", "充值记录", "account-orders"}, {"rules", "计费规则", "account-rules"}};
    static constexpr Button LINKS[] = {{"security", "账号与安全", "account-connections"},
                                       {"devices", "登录设备", "account-devices"},
                                       {"help", "帮助与反馈", "account-help"}};
    // 0 container, 1 wallet, 2 open, 3 row, 4 column, 5 scratch, 6 wrap
    Frame<7> f;
    f.enter_with({container, wallet, open});
    f[3] = row(18, 0);
    wcall(f[3], "setAlignItems", {str("start")});
    f[4] = column(10, 0);
    add(f[4], kit::ui_muted(str("可用余额")));
    add(f[4], title(kit::ui_money(integer(intval(member(f[1], "available_minor")))), 28));
    // Unlike the phone's notice, the reserved amount is shown here even when it is 0.
    f[5] = kit::ui_money(integer(intval(member(f[1], "reserved_minor"))));
    add(f[4], kit::ui_muted(cat({"冻结金额  ", bytes(f[5])})));
    if (is_text(member(f[1], "billing_state"), "pending")) add(f[4], kit::ui_muted(str("有消费正在结算")));
    f[6] = widget("Wrap", {integer(8), integer(8)});
    for (const Button& b : ACTIONS)
        add(f[6], kit::ui_button(str(b.label), closure(OVERVIEW_KEY, {str(b.key), f[2]}),
                                 boolean(std::string_view(b.key) == "pay"), str(b.id)));
    add(f[4], f[6]);
    f[5] = kit::ui_panel(f[4]);
    wcall(f[5], "setFlex", {integer(2)});
    add(f[3], f[5]);
    // The slot can be reused because the first column already sits in its panel.
    f[4] = column(6, 0);
    for (const Button& b : LINKS)
        add(f[4], kit::ui_button(str(b.label), closure(OVERVIEW_KEY, {str(b.key), f[2]}), boolean(false), str(b.id)));
    f[5] = kit::ui_panel(f[4]);
    wcall(f[5], "setFlex", {integer(1)});
    add(f[3], f[5]);
    add(f[0], f[3]);
    f.leave();
}

// Replaces the loading line with the overview, then asks for the application names; the bills are
// drawn only once that request has ended.
Pval desk_wallet_ok(Pval data, Pval summary, Pval area, Pval self) {
    // 0 data, 1 summary, 2 area, 3 self, 4 loader
    Frame<5> f;
    f.enter_with({data, summary, area, self});
    // Has to be set before the bill area is drawn, since historyControls reads it to choose
    // between the paged and the older list.
    put(f[3], A_SERVICES, boolean(!is_null(member(f[0], "recent"))));
    wcall(f[1], "clear");
    overview(f[1], f[0], closure(DESK_ACTION, {f[3]}));
    f[4] = closure(DESK_HISTORY, {f[2], f[3]});
    // The loader serves twice: inside the success callback, after the names are stored, and as the
    // failure callback. Without the second use a failed names request would leave the bill area
    // empty.
    account_get(f[3], str("/api/v1/apps"), closure(DESK_NAMES_OK, {f[4], f[3]}), f[4]);
    return f.leave(null());
}

// The retry goes into the summary. The bill area stays empty, because its loading starts only from
// a successful wallet reply.
Pval desk_wallet_failed(Pval summary, Pval self) {
    Frame<2> f;
    f.enter_with({summary, self});
    account_retry(f[1], f[0], closure(CALL, {str("home"), f[1]}));
    return f.leave(null());
}

}  // namespace

// The desktop ledger row as Desktop\AccountView draws it.
void detail::ledger_row(Pval list, Pval cells, Pval click) {
    if (has_method(ACCOUNT_VIEW, "ledgerRow")) {
        call_static(ACCOUNT_VIEW, "ledgerRow", {list, cells, click});
        return;
    }
    // Shares of the row's free width, 12 in total: the first two cells get 3/12 each, the last
    // three 2/12.
    static constexpr int64_t WEIGHTS[] = {3, 3, 2, 2, 2};
    // 0 list, 1 cells, 2 click, 3 row, 4 cell
    Frame<5> f;
    f.enter_with({list, cells, click});
    f[3] = row(8, 10);
    wcall(f[3], "setAlignItems", {str("center")});
    wcall(f[3], "setBackgroundColor", {str(is_null(f[2]) ? "#EDF0F7" : "#FFFFFF")});
    const uint64_t n = tavun_array_iter_len(f[1]);
    // Stops at five cells because WEIGHTS has no entry for a sixth. A shorter list gives a shorter
    // row.
    for (uint64_t i = 0; i < n && i < 5; i++) {
        f[4] = kit::ui_text(strval(tavun_array_iter_val(f[1], i)));
        wcall(f[4], "setFlex", {integer(WEIGHTS[i])});
        // The amount ends at its column's right edge; the state is centred
        // in its own, clear of the amount and of the row's end.
        if (i == 3) wcall(f[4], "setTextAlign", {str("right")});
        if (i == 4) wcall(f[4], "setTextAlign", {str("center")});
        add(f[3], f[4]);
    }
    // A null click makes a plain, tinted row that cannot be pressed. A row with a click is white,
    // has the button role and is read out as one label made of its cells.
    if (!is_null(f[2])) {
        wcall(f[3], "setRole", {str("button")});
        wcall(f[3], "setAccessibilityLabel", {tavun_implode(str(" "), f[1])});
        wcall(f[3], "onClick", {f[2]});
    }
    add(f[0], f[3]);
    f.leave();
}

// Draws the whole page with placeholders first and sends the requests last, so the page is visible
// while they run. Most slots are reused on the way down, but 6, 7 and 8 must keep the amount,
// notice and recent list until the wallet callbacks capture them.
Pval account_home(Pval self) {
    // 0 self, 1 body, 2 nickname, 3 row, 4 column, 5 scratch, 6 amount,
    // 7 notice, 8 recent list, 9 contact
    Frame<10> f;
    f.enter_with({self});
    // Both layouts enter here, so a retry or back handler can call "home" without knowing which
    // one is in use.
    if (!truthy(halvex::app::prop(get(f[0], A_CONFIG), "mobile"))) {
        call_method(f[0], "desktopHome");
        return f.leave(null());
    }
    account_show(f[0], str("账户"), null());
    f[1] = get(f[0], A_BODY);
    f[5] = get(f[0], A_USER);
    f[2] = text_of(member(f[5], "nickname"));
    f[9] = member(f[5], "email");
    // The phone number stands in only when the email is missing or null; an empty email text is
    // kept. Either one is masked before it is shown.
    if (is_null(f[9])) f[9] = member(f[5], "phone");
    f[9] = text_of(f[9]);

    f[3] = row(12, 4);
    wcall(f[3], "setAlignItems", {str("center")});
    // Cuts by character, not by byte, so a Chinese nickname gives its whole first character for
    // the icon.
    add(f[3], kit::mobile_icon(tavun_mb_substr(f[2], integer(0), integer(1))));
    f[4] = column(3, 0);
    wcall(f[4], "setFlex", {integer(1)});
    add(f[4], title(f[2], 19));
    add(f[4], m_muted(account_mask(f[9])));
    add(f[3], f[4]);
    add(f[3], widget("Icon", {str("chevron-right"), integer(15), str("#8490A3")}));
    wcall(f[3], "setRole", {str("button")});
    wcall(f[3], "setAccessibilityLabel", {str("账号资料")});
    wcall(f[3], "onClick", {closure(GO, {str("security"), str(""), f[0]})});
    add(f[1], f[3]);

    f[4] = column(4, 0);
    add(f[4], m_muted(str("可用余额")));
    f[3] = row(8, 0);
    wcall(f[3], "setAlignItems", {str("center")});
    // Only the amount takes the free width; "充值" keeps its own.
    wcall(f[3], "setStretch", {boolean(false)});
    f[6] = title(str("读取中…"), 29);
    wcall(f[6], "setId", {str("mobile-wallet-amount")});
    wcall(f[6], "setFlex", {integer(1)});
    add(f[3], f[6]);
    add(f[3], m_button(str("充值"), closure(GO, {str("pay"), str(""), f[0]}), "primary", "topup-open"));
    add(f[4], f[3]);
    f[7] = m_muted(str(""));
    // Hidden from the start, as an empty line would still take up space; wallet_ok shows it once
    // there is something to say.
    wcall(f[7], "setVisible", {boolean(false)});
    add(f[4], f[7]);
    f[3] = row(8, 0);
    add(f[3], m_button(str("消费账单"), closure(CALL_WITH, {str("beginHistory"), str("consumption"), f[0]}), "quiet",
                       "account-bills"));
    add(f[3], m_button(str("充值记录"), closure(CALL, {str("orders"), f[0]}), "quiet", "account-orders"));
    add(f[4], f[3]);
    add(f[1], kit::mobile_box(f[4]));

    f[3] = row(8, 0);
    wcall(f[3], "setAlignItems", {str("center")});
    // Only the title takes the free width; "全部 ›" keeps its own.
    wcall(f[3], "setStretch", {boolean(false)});
    f[5] = title(str("最近收支"), 16);
    wcall(f[5], "setFlex", {integer(1)});
    add(f[3], f[5]);
    add(f[3], m_button(str("全部 ›"), closure(CALL_WITH, {str("beginHistory"), str(""), f[0]}), "quiet"));
    add(f[1], f[3]);
    f[8] = column(1, 0);
    add(f[8], m_muted(str("正在读取…")));
    add(f[1], f[8]);

    add(f[1], title(str("常用服务"), 16));
    f[4] = column(1, 0);
    add(f[1], f[4]);
    account_link(f[0], f[4], str("账号与安全"), str(""), closure(GO, {str("security"), str(""), f[0]}),
                 str("account-connections"));
    account_link(f[0], f[4], str("存储管理"), str(""), closure(CALL, {str("storage"), f[0]}), str("account-storage"));
    account_link(f[0], f[4], str("帮助与反馈"), str(""), closure(CALL, {str("help"), f[0]}), str("account-help"));

    // No failure handler: nothing on this page waits for the names, so a failed request leaves
    // those already held and goes unnoticed.
    account_get(f[0], str("/api/v1/apps"), closure(NAMES_OK, {f[0]}), null());
    account_get(f[0], str("/api/v1/billing/account?mobile_home=1"), closure(WALLET_OK, {f[6], f[7], f[8], f[0]}),
                closure(WALLET_FAILED, {f[6], f[8], f[0]}));
    return f.leave(null());
}

// Puts the summary, the heading and an empty bill area in place before anything is loaded, so each
// reply fills its own part and the order on the page is fixed. The wallet reply starts everything
// that follows.
Pval account_desktop_home(Pval self) {
    // 0 self, 1 body, 2 summary, 3 bill area
    Frame<4> f;
    f.enter_with({self});
    account_show(f[0], str("账户"), null());
    f[1] = get(f[0], A_BODY);
    f[2] = column(0, 0);
    add(f[2], kit::ui_muted(str("正在读取账户…")));
    add(f[1], f[2]);
    add(f[1], title(str("消费账单"), 18));
    f[3] = column(8, 0);
    add(f[1], f[3]);
    // Every visit starts again with consumption, all dates and all applications. Both values must
    // be set before the reply arrives, because the filter row built from it reads them.
    put(f[0], A_FILTERS, filters_of(str("consumption"), 0, str("")));
    put(f[0], A_DEFAULT_PURPOSE, str("consumption"));
    account_get(f[0], str("/api/v1/billing/account?mobile_home=1"), closure(DESK_WALLET_OK, {f[2], f[3], f[0]}),
                closure(DESK_WALLET_FAILED, {f[2], f[0]}));
    return f.leave(null());
}

// The counts include captured values: WALLET_OK has 5, the reply and four captured, while
// WALLET_FAILED has 3, all captured. DESK_HISTORY takes only its two captured values, which lets
// it serve both as a failure callback and as the loader called without arguments.
void detail::register_home_callbacks() {
    using tavun::compiled::register_function;
    register_function(GO, go_cb, 3);
    register_function(CALL, call_cb, 2);
    register_function(CALL_WITH, call_with_cb, 3);
    register_function(NAMES_OK, names_ok, 2);
    register_function(WALLET_OK, wallet_ok, 5);
    register_function(WALLET_FAILED, wallet_failed, 3);
    register_function(LEGACY_RECENT, legacy_recent, 2);
    register_function(LEGACY_RECENT_FAILED, legacy_recent_failed, 2);
    register_function(DESK_WALLET_OK, desk_wallet_ok, 4);
    register_function(DESK_WALLET_FAILED, desk_wallet_failed, 2);
    register_function(DESK_NAMES_OK, desk_names_ok, 3);
    register_function(DESK_HISTORY, desk_history, 2);
    register_function(DESK_ACTION, desk_action, 2);
    register_function(OVERVIEW_KEY, overview_key, 2);
}

}  // namespace halvex::mobile
