// Halvex\Client\View\Desktop\AccountView: the two pieces of the desktop
// account centre. `overview` is the row at the top of the account home:
// the balance panel (available and reserved amounts, the settling note,
// the top-up actions) beside the links to the other account screens;
// `ledgerRow` is one row of the bill table (the header row has no click
// handler). Both only build widgets into the container they are handed;
// every button reports its key to the account centre's open callable.
#include "support.h"

namespace halvex::desktop {

using namespace detail;
namespace kit = halvex::ui;

namespace {

constexpr char OPEN_KEY[] = "__halvex_desktop_account_view_open";  // (key, open)

struct Action {
    const char* key;
    const char* label;
    const char* id;
    bool primary;
};
constexpr Action ACTIONS[] = {
    {"pay", "充值", "topup-open", true},
    {"orders", "充值记录", "account-orders", false},
    {"rules", "计费规则", "account-rules", false},
};
constexpr Action LINKS[] = {
    {"security", "账号与安全", "account-connections", false},
    {"devices", "登录设备", "account-devices", false},
    {"help", "帮助与反馈", "account-help", false},
};

// The weights of a ledger row's cells by position; the amount (position 3)
// is right-aligned.
constexpr int64_t CELL_WEIGHTS[] = {3, 3, 2, 2, 2};
constexpr uint64_t AMOUNT_CELL = 3;

// The open callable is called with the key alone; what it returns is not
// used.
Pval open_key(Pval key, Pval open) {
    call(open, {key});
    return null();
}

Pval action_button(const Action& a, Pval open) {
    Frame<1> f;
    f.enter_with({open});
    f[0] = closure(OPEN_KEY, {str(a.key), f[0]});
    return f.leave(kit::ui_button(str(a.label), f[0], boolean(a.primary), str(a.id)));
}

// millionths of a yuan as the integer conversion of a wallet field (null
// reads as 0).
Pval minor_of(Pval wallet, const char* key) {
    return integer(is_arr(wallet) ? intval(member(wallet, key)) : 0);
}

}  // namespace

namespace detail {

void register_account_view_callbacks() { tavun::compiled::register_function(OPEN_KEY, open_key, 2); }

}  // namespace detail

Pval account_view_overview(Pval container, Pval wallet, Pval open) {
    // 0 container, 1 wallet, 2 open, 3 row, 4 balance column, 5 widget,
    // 6 wrap, 7 links column
    Frame<8> f;
    f.enter_with({container, wallet, open});
    f[3] = widget("Row", {integer(18), integer(0)});
    wcall(f[3], "setAlignItems", {str("start")});

    f[4] = widget("Column", {integer(10), integer(0)});
    wcall(f[4], "add", {kit::ui_muted(str("可用余额"))});
    wcall(f[4], "add", {kit::ui_title(kit::ui_money(minor_of(f[1], "available_minor")), integer(28))});
    f[5] = kit::ui_money(minor_of(f[1], "reserved_minor"));
    wcall(f[4], "add", {kit::ui_muted(cat({"冻结金额  ", bytes(f[5])}))});
    f[5] = is_arr(f[1]) ? member(f[1], "billing_state") : null();
    if (is_str(f[5]) && bytes(f[5]) == "pending") wcall(f[4], "add", {kit::ui_muted(str("有消费正在结算"))});
    f[6] = widget("Wrap", {integer(8), integer(8)});
    for (const Action& a : ACTIONS) wcall(f[6], "add", {action_button(a, f[2])});
    wcall(f[4], "add", {f[6]});
    f[5] = kit::ui_panel(f[4]);
    wcall(f[5], "setFlex", {integer(2)});
    wcall(f[3], "add", {f[5]});

    f[7] = widget("Column", {integer(6), integer(0)});
    for (const Action& a : LINKS) wcall(f[7], "add", {action_button(a, f[2])});
    f[5] = kit::ui_panel(f[7]);
    wcall(f[5], "setFlex", {integer(1)});
    wcall(f[3], "add", {f[5]});

    wcall(f[0], "add", {f[3]});
    return f.leave(null());
}

Pval account_view_ledger_row(Pval list, Pval cells, Pval on_click) {
    // 0 list, 1 cells, 2 click handler, 3 row, 4 cell, 5 label
    Frame<6> f;
    f.enter_with({list, cells, or_default(on_click, null())});
    const bool header = is_null(f[2]);
    f[3] = widget("Row", {integer(8), integer(10)});
    wcall(f[3], "setAlignItems", {str("center")});
    wcall(f[3], "setBackgroundColor", {str(header ? "#EDF0F7" : "#FFFFFF")});
    f[5] = str("");
    const uint64_t n = is_arr(f[1]) ? std::min<uint64_t>(tavun_array_iter_len(f[1]), std::size(CELL_WEIGHTS)) : 0;
    for (uint64_t i = 0; i < n; i++) {
        f[4] = strval(tavun_array_iter_val(f[1], i));
        f[5] = i == 0 ? f[4] : cat({bytes(f[5]), " ", bytes(f[4])});
        f[4] = kit::ui_text(f[4]);
        wcall(f[4], "setFlex", {integer(CELL_WEIGHTS[i])});
        // The amount ends at its column's right edge; the other cells keep
        // the default alignment.
        if (i == AMOUNT_CELL) wcall(f[4], "setTextAlign", {str("right")});
        wcall(f[3], "add", {f[4]});
    }
    if (!header) {
        wcall(f[3], "setRole", {str("button")});
        wcall(f[3], "setAccessibilityLabel", {f[5]});
        wcall(f[3], "onClick", {f[2]});
    }
    wcall(f[0], "add", {f[3]});
    return f.leave(null());
}

}  // namespace halvex::desktop
