// Halvex\Client\View\CreationActionsView: the cards under a run that needs
// the user: the design confirmation, the continuation after the step
// budget, and the resume after the balance or budget ran out. They only
// build widgets and wire callbacks; the requests behind the buttons are the
// caller's, passed in as callables.
#include "views.h"

namespace halvex::ui {

using namespace views;

namespace {

constexpr char AGREE[] = "__halvex_ui_design_agree";          // (checked, agreement)
constexpr char CONFIRM_PHONE[] = "__halvex_ui_design_confirm";  // (onConfirm, agreement)
constexpr char CONFIRM_DESKTOP[] = "__halvex_ui_design_yes";    // (onConfirm)
constexpr char CONTINUE[] = "__halvex_ui_continuation";         // (onContinue)
constexpr char RESUME[] = "__halvex_ui_balance_continue";       // (canContinue, busy, button, onContinue)
constexpr char RELEASE[] = "__halvex_ui_balance_release";       // (busy, button)

constexpr const char* COST_NOTE = "按实际消费扣账户余额，余额不足时停止；充值后可继续原任务。";

Pval design_agree(Pval checked, Pval agreement) {
    set(agreement, boolean(truthy(checked)));
    return null();
}
Pval design_confirm(Pval on_confirm, Pval agreement) {
    // The agreement at the moment of the click.
    call(on_confirm, {boolean(truthy(get(agreement)))});
    return null();
}
Pval design_yes(Pval on_confirm) {
    call(on_confirm, {boolean(true)});
    return null();
}
Pval continuation_click(Pval on_continue) {
    call(on_continue, {str("继续")});
    return null();
}

// A click on "继续任务": nothing on a card built without balance or while an
// earlier click waits for its release; otherwise busy, the button disabled,
// and the caller handed the release that undoes both.
Pval balance_continue(Pval can_continue, Pval busy, Pval button, Pval on_continue) {
    Frame<5> f;
    f.enter_with({can_continue, busy, button, on_continue});
    if (!truthy(f[0]) || truthy(get(f[1]))) return f.leave(null());
    set(f[1], boolean(true));
    widget_call(get(f[2]), "setEnabled", {boolean(false)});
    f[4] = closure(RELEASE, {f[1], f[2]});
    call(f[3], {f[4]});
    return f.leave(null());
}
Pval balance_release(Pval busy, Pval button) {
    set(busy, boolean(false));
    widget_call(get(button), "setEnabled", {boolean(true)});
    return null();
}

}  // namespace

Pval actions_design(Pval parent, Pval design, Pval mobile, Pval on_confirm) {
    // 0 parent, 1 design, 2 onConfirm, 3 column, 4 version, 5 agreement, 6 widget, 7 label, 8 callback
    Frame<9> f;
    f.enter_with({parent, design, on_confirm});
    if (truthy(mobile)) {
        f[3] = column(10, 0);
        add(f[3], mobile_text(str("reruvid · 方案待确认"), integer(12), str("#465BD4")));
        add(f[3], mobile_text(index(f[1], "content"), absent(), absent()));
        add(f[3], mobile_muted(str(COST_NOTE), absent()));
        f[5] = cell(boolean(false));
        f[4] = index(f[1], "version");
        f[7] = tavun_concat(str("确认设计 v"), f[4]);
        f[8] = closure(AGREE, {f[5]});
        f[6] = make_widget("Checkbox", {f[7], boolean(false), f[8]});
        set_id(f[6], str("confirm-design-agreement"));
        add(f[3], f[6]);
        f[8] = closure(CONFIRM_PHONE, {f[2], f[5]});
        add(f[3], mobile_button(str("确认并开始开发"), f[8], str("primary"), str("confirm-design")));
        add(f[0], mobile_box(f[3]));
        return f.leave(null());
    }
    f[3] = column(6, 8);
    f[4] = index(f[1], "version");
    f[7] = tavun_concat(str("方案 v"), f[4]);
    f[7] = tavun_concat(f[7], str(" · 确认后开始开发"));
    add(f[3], ui_text(f[7]));
    add(f[3], ui_muted(str(COST_NOTE)));
    f[8] = closure(CONFIRM_DESKTOP, {f[2]});
    add(f[3], ui_button(str("确认设计并开发"), f[8], boolean(true), str("confirm-design")));
    add(f[0], ui_panel(f[3]));
    return f.leave(null());
}

Pval actions_continuation(Pval parent, Pval text, Pval on_continue) {
    Frame<3> f;
    f.enter_with({parent, text, on_continue});
    add(f[0], ui_text(f[1]));
    add(f[0], ui_muted(str("会话和工作区已保留。确认后按 qvagent 配置的步数继续，按实际消费扣账户余额；暂不操作则保持等待。")));
    f[1] = closure(CONTINUE, {f[2]});
    add(f[0], ui_button(str("继续执行"), f[1], boolean(true), str("continue-creation")));
    return f.leave(null());
}

Pval actions_balance_resume(Pval parent, Pval wallet, Pval mobile, Pval on_continue, Pval on_recharge) {
    // 0 parent, 1 wallet, 2 onContinue, 3 onRecharge, 4 busy, 5 button cell, 6 column, 7 widget, 8 text
    Frame<9> f;
    f.enter_with({parent, wallet, on_continue, on_recharge});
    f[4] = cell(boolean(false));
    f[5] = cell(null());
    f[6] = column(8, 8);
    add(f[6], ui_text(str("充值后继续原任务")));
    f[8] = tavun_concat(str("当前可用余额 "), ui_money(index(f[1], "available_minor")));
    add(f[6], ui_muted(f[8]));
    add(f[6], ui_muted(str("会话、工作区和已确认设计已保留。充值不会自动执行，点击继续任务后按实际消费扣余额。")));
    const bool can_continue = intval(index(f[1], "available_minor")) > 0;
    f[8] = closure(RESUME, {boolean(can_continue), f[4], f[5], f[2]});
    f[7] = ui_button(str("继续任务"), f[8], boolean(true), str("continue-task"));
    set(f[5], f[7]);
    widget_call(f[7], "setEnabled", {boolean(can_continue)});
    add(f[6], f[7]);
    add(f[6], ui_button(str("前往充值"), f[3], boolean(false), str("recharge-for-task")));
    add(f[0], truthy(mobile) ? mobile_box(f[6]) : ui_panel(f[6]));
    return f.leave(null());
}

namespace views {

void register_actions_closures() {
    register_function(AGREE, design_agree, 2);
    register_function(CONFIRM_PHONE, design_confirm, 2);
    register_function(CONFIRM_DESKTOP, design_yes, 1);
    register_function(CONTINUE, continuation_click, 1);
    register_function(RESUME, balance_continue, 4);
    register_function(RELEASE, balance_release, 2);
}

}  // namespace views

}  // namespace halvex::ui
