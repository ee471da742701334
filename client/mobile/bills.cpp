// Account entries: the older bill list built from the bills and the
// credited payment orders, an entry's one-line description, the rows of a
// list (phone rows or desktop ledger rows) and an entry's detail screen.
#include <algorithm>
#include <vector>

#include "support.h"

namespace halvex::mobile {

using namespace detail;
namespace kit = halvex::ui;

namespace {

constexpr char BILLS_OK[] = "__halvex_account_bills_ok";
constexpr char ORDERS_OK[] = "__halvex_account_legacy_orders_ok";
constexpr char OPEN_ENTRY[] = "__halvex_account_open_entry";
constexpr char ENTRY_BACK[] = "__halvex_account_entry_back";
constexpr char ENTRY_GO[] = "__halvex_account_entry_go";
constexpr char ENTRY_FEEDBACK[] = "__halvex_account_entry_feedback";

// Tests for null, not truth: a balance of 0 or an id of 0 still counts as present. The screens
// below use it where zero must be shown and truthy() where a zero reference should be skipped.
bool present(Pval v) { return !is_null(v); }

// The items of a reply as entries: each a copy with `kind`, its id under
// `id_key` and the signed `delta_minor`.
Pval entries_of(Pval list, Pval items, const char* kind, const char* id_key, int sign, bool posted_only) {
    Frame<4> f;
    f.enter_with({list, items});
    if (is_arr(f[1]))
        for (uint64_t i = 0, n = tavun_array_iter_len(f[1]); i < n; i++) {
            f[2] = tavun_share(tavun_array_iter_val(f[1], i));
            // Only orders in the state "posted" count as credited; pending or failed ones must not
            // show up as money received.
            if (posted_only && !is_text(member(f[2], "state"), "posted")) continue;
            // An item that is no record carries no fields to keep.
            if (!is_arr(f[2])) f[2] = new_array();
            f[3] = integer(sign * intval(member(f[2], "amount_minor")));
            // The set_cow calls add the fields to the entry in f[2], so the reply's own items keep
            // their shape. The original `id` stays beside the copy under `id_key`.
            f[2] = set_cow(f[2], str("kind"), str(kind));
            f[2] = set_cow(f[2], str(id_key), or_null(member(f[2], "id")));
            f[2] = set_cow(f[2], str("delta_minor"), f[3]);
            f[0] = push_cow(f[0], f[2]);
        }
    return f.leave(f[0]);
}

// Second step of account_load_legacy. A callback receives the reply first and then the values its
// closure captured, in the captured order, so the parameter order here must match the closure
// built there. The bills travel on as a captured value, because nothing is stored until the orders
// have arrived too.
Pval bills_ok(Pval bills, Pval done, Pval failed, Pval self) {
    Frame<4> f;
    f.enter_with({bills, done, failed, self});
    account_get(f[3], str("/api/v1/billing/payment-orders"), closure(ORDERS_OK, {f[0], f[1], f[3]}), f[2]);
    return f.leave(null());
}

// Last step of the chain, run only when both requests have succeeded. It merges the two replies
// into one list, sorts it, stores it under A_LEGACY and then calls `done`.
Pval orders_ok(Pval orders, Pval bills, Pval done, Pval self) {
    // 0 orders, 1 bills, 2 done, 3 self, 4 list, 5 sorted
    Frame<6> f;
    f.enter_with({orders, bills, done, self, new_array()});
    // Bills go in first and top-ups second; the stable sort relies on this order for its tie rule.
    // Bills are taken in any state, while the order list is limited to posted ones.
    f[4] = entries_of(f[4], member(f[1], "items"), "consumption", "bill_id", -1, false);
    f[4] = entries_of(f[4], member(f[0], "items"), "topup", "order_id", 1, true);
    // Newest first by a byte comparison of created_at; a stable sort keeps
    // bills before top-ups of the same stamp.
    // The sort's vectors live in their own scope, gone before anything that
    // may throw (the done callback) runs.
    f[5] = new_array();
    {
        const uint64_t n = tavun_array_iter_len(f[4]);
        // The sort moves positions, not entries: for stamps of 1, 3 and 2 May the order 0, 1, 2
        // becomes 1, 2, 0, and f[5] is then filled in that order.
        std::vector<uint64_t> order(n);
        std::vector<Pval> stamps(n);  // held by the entries of f[4], which stays rooted
        for (uint64_t i = 0; i < n; i++) {
            order[i] = i;
            const Pval stamp = member(tavun_array_iter_val(f[4], i), "created_at");
            // A missing or non-string stamp is replaced by a text, so the comparison only ever
            // reads bytes of strings.
            stamps[i] = is_str(stamp) ? stamp : str("");
        }
        std::stable_sort(order.begin(), order.end(),
                         [&](uint64_t a, uint64_t b) { return bytes(stamps[a]) > bytes(stamps[b]); });
        for (uint64_t i = 0; i < n; i++)
            f[5] = tavun_array_push(f[5], tavun_share(tavun_array_iter_val(f[4], order[i])));
    }
    // Stored before `done` is called, so a callback that draws the list finds the new one.
    put(f[3], A_LEGACY, f[5]);
    call(f[2], {});
    return f.leave(null());
}

// All three arguments are captured by the row's closure in account_list_rows; the click itself
// supplies none.
Pval open_entry(Pval entry, Pval from_home, Pval self) {
    call_method(self, "entry", {entry, from_home});
    return null();
}

// `from_home` is handed along from the list through the row to the entry screen, so that going
// back returns to the screen the entry was opened from.
Pval entry_back(Pval from_home, Pval self) {
    call_method(self, truthy(from_home) ? "home" : "history");
    return null();
}

// `target` names a screen and `value` is the id it opens with, for example "chat" with a
// conversation id. The navigate handler is looked up on self at click time.
Pval entry_go(Pval target, Pval value, Pval self) {
    call(get(self, A_NAVIGATE), {target, value});
    return null();
}

// Uses the general topic, since a report on an entry belongs to none of the fixed questions.
// `kind` and `id` are the pair chosen by account_record_of.
Pval entry_feedback(Pval kind, Pval id, Pval self) {
    call_method(self, "feedback", {str("其他问题"), kind, id});
    return null();
}

// The entry's application name: app_name, else names[app_id], else null.
Pval name_of(Pval self, Pval entry) {
    Frame<3> f;
    f.enter_with({self, entry, member(entry, "app_name")});
    if (present(f[2])) return f.leave(f[2]);
    f[2] = member(f[1], "app_id");
    f[2] = tavun_array_get_quiet(get(f[0], A_NAMES), is_null(f[2]) ? str("") : f[2]);
    return f.leave(or_null(f[2]));
}

}  // namespace

// Returns exactly two texts, kind and id, also when nothing matches, so account_entry can read
// positions 0 and 1 without a check. The order of REFS is the priority: an entry with order_id 81
// and app_id 5 yields "order" and "81", and one that also has a run id yields "run".
Pval account_record_of(Pval entry) {
    // One pick for both: the first truthy reference gives the kind and the
    // id, so an empty or "0" run id never files an order report without
    // its id.
    struct Ref {
        const char* key;
        const char* kind;
    };
    static constexpr Ref REFS[] = {{"run_id", "run"}, {"order_id", "order"}, {"app_id", "app"}};
    Frame<3> f;
    f.enter_with({entry});
    f[2] = new_array();
    for (const Ref& r : REFS) {
        f[1] = member(f[0], r.key);
        if (!truthy(f[1])) continue;
        f[2] = tavun_array_push(f[2], str(r.kind));
        f[2] = tavun_array_push(f[2], strval(f[1]));
        return f.leave(f[2]);
    }
    f[2] = tavun_array_push(f[2], str(""));
    f[2] = tavun_array_push(f[2], str(""));
    return f.leave(f[2]);
}

// Starts the chain: bills first, then payment orders, then the merge in orders_ok. `failed` is
// passed to both requests, and a failure in either leaves A_LEGACY as it was.
Pval account_load_legacy(Pval self, Pval done, Pval failed) {
    Frame<3> f;
    f.enter_with({self, done, failed});
    account_get(f[0], str("/api/v1/billing/bills"), closure(BILLS_OK, {f[1], f[2], f[0]}), f[2]);
    return f.leave(null());
}

// Top-ups are described by their provider, with a general text for unknown ones. Everything else
// is the application's name plus its purpose, so a nameless creation entry reads "历史应用 · 创作".
Pval account_description(Pval self, Pval entry) {
    Frame<3> f;
    f.enter_with({self, entry});
    if (is_text(member(f[1], "kind"), "topup")) {
        f[2] = member(f[1], "provider");
        return f.leave(str(is_text(f[2], "wechat") ? "微信充值" : is_text(f[2], "alipay") ? "支付宝充值" : "账户充值"));
    }
    f[2] = name_of(f[0], f[1]);
    f[2] = is_null(f[2]) ? str("历史应用") : strval(f[2]);
    return f.leave(cat({bytes(f[2]), " · ", is_text(member(f[1], "purpose"), "creation") ? "创作" : "运行"}));
}

// Draws `rows` into `container`. With `append_given` truthy the rows already there stay, and
// neither the heading nor the hint for an empty list is added; this suits loading a further page.
Pval account_list_rows(Pval self, Pval container, Pval rows, Pval from_home, Pval append_given) {
    // 0 self, 1 container, 2 rows, 3 from home, 4 entry, 5 row, 6 column,
    // 7 scratch, 8 cells, 9 description
    Frame<10> f;
    f.enter_with({self, container, rows, from_home});
    const bool append = truthy(or_default(append_given, boolean(false)));
    if (!append) wcall(f[1], "clear");
    if (!truthy(f[2])) {
        if (!append) add(f[1], m_muted(str("暂无收支记录")));
        return f.leave(null());
    }
    const bool phone = truthy(halvex::app::prop(get(f[0], A_CONFIG), "mobile"));
    if (!phone && !append) {
        f[8] = new_array();
        for (const char* c : {"时间", "应用名称", "用途", "金额", "状态"}) f[8] = tavun_array_push(f[8], str(c));
        ledger_row(f[1], f[8], null());
    }
    if (!is_arr(f[2])) return f.leave(null());
    for (uint64_t i = 0, n = tavun_array_iter_len(f[2]); i < n; i++) {
        f[4] = tavun_share(tavun_array_iter_val(f[2], i));
        const int64_t delta = intval(member(f[4], "delta_minor"));
        // One click handler serves both layouts. It holds the whole entry, so the detail screen
        // needs no lookup by id.
        f[7] = closure(OPEN_ENTRY, {f[4], f[3], f[0]});
        if (!phone) {
            f[8] = new_array();
            f[8] = tavun_array_push(f[8], account_time(member(f[4], "created_at")));
            f[9] = name_of(f[0], f[4]);
            f[8] = tavun_array_push(f[8], is_null(f[9]) ? str("—") : strval(f[9]));
            f[8] = tavun_array_push(f[8], str(is_text(member(f[4], "kind"), "topup")          ? "充值"
                                              : is_text(member(f[4], "purpose"), "creation") ? "创作"
                                                                                             : "运行"));
            // The ledger shows the amount as ui_money formats it; only the phone rows add a plus
            // sign and a colour.
            f[8] = tavun_array_push(f[8], kit::ui_money(integer(delta)));
            f[8] = tavun_array_push(f[8], str("已入账"));
            ledger_row(f[1], f[8], f[7]);
            continue;
        }
        f[9] = account_description(f[0], f[4]);
        f[5] = row(8, 8);
        wcall(f[5], "setHeight", {integer(60)});
        wcall(f[5], "setBackgroundColor", {str("#FFFFFF")});
        wcall(f[5], "setAlignItems", {str("center")});
        wcall(f[5], "setRole", {str("button")});
        // The label carries the full description, because the visible text below is shortened to
        // 18.
        wcall(f[5], "setAccessibilityLabel", {f[9]});
        // Must come before f[7] is reused as scratch for the texts below, since until here it
        // holds the click handler.
        wcall(f[5], "onClick", {f[7]});
        f[6] = column(2, 0);
        wcall(f[6], "setFlex", {integer(1)});
        f[7] = m_text(kit::ui_short(f[9], integer(18)), 14);
        wcall(f[7], "setHeight", {integer(22)});
        add(f[6], f[7]);
        f[7] = m_muted(account_time(member(f[4], "created_at")), 11);
        wcall(f[7], "setHeight", {integer(18)});
        add(f[6], f[7]);
        add(f[5], f[6]);
        f[7] = kit::ui_money(integer(delta));
        // Only credits get the plus sign and the green: a delta of 1250 does, while 0 and -1250
        // keep the plain colour and what ui_money wrote.
        if (delta > 0) f[7] = cat({"+", bytes(f[7])});
        f[7] = kit::mobile_text(f[7], integer(14), str(delta > 0 ? "#25724B" : "#20283B"));
        wcall(f[7], "setTextAlign", {str("right")});
        add(f[5], f[7]);
        add(f[1], f[5]);
    }
    return f.leave(null());
}

// Builds the detail screen from the entry alone, without a request. Lines and links whose fields
// are missing are left out, except the record number, which is always shown.
Pval account_entry(Pval self, Pval entry, Pval from_home) {
    // 0 self, 1 entry, 2 from home, 3 body, 4 scratch, 5 record
    Frame<6> f;
    f.enter_with({self, entry, from_home});
    f[5] = account_record_of(f[1]);
    account_show(f[0], str("收支详情"), closure(ENTRY_BACK, {boolean(truthy(f[2])), f[0]}));
    // Read after account_show, so the widgets go into the body that belongs to the screen just
    // opened.
    f[3] = get(f[0], A_BODY);
    add(f[3], title(kit::ui_money(integer(intval(member(f[1], "delta_minor")))), 26));
    add(f[3], m_text(account_description(f[0], f[1])));
    f[4] = account_time(member(f[1], "created_at"));
    add(f[3], m_muted(cat({bytes(f[4]), " · 已入账"})));
    f[4] = member(f[1], "balance_after_minor");
    // A null test on purpose of the zero case: a balance of exactly 0 is still printed, and only
    // an entry without the field skips the line.
    if (present(f[4])) {
        f[4] = kit::ui_money(integer(intval(f[4])));
        add(f[3], m_text(cat({"交易后余额  ", bytes(f[4])})));
    }
    f[4] = str("");
    // The first key that is not null wins. Entries made by entries_of carry bill_id or order_id;
    // plain `id` is the fallback for the others.
    for (const char* key : {"bill_id", "order_id", "id"})
        if (present(member(f[1], key))) {
            f[4] = strval(member(f[1], key));
            break;
        }
    add(f[3], m_muted(cat({"记录编号  ", bytes(f[4])})));
    // At most one conversation link is shown, and a creation conversation takes precedence. The
    // application link requires a run id but opens by app_id.
    if (truthy(member(f[1], "conversation_id"))) {
        account_link(f[0], f[3], str("查看创作会话"), str(""),
                     closure(ENTRY_GO, {str("chat"), member(f[1], "conversation_id"), f[0]}), str(""));
    } else if (truthy(member(f[1], "run_id")) && truthy(member(f[1], "app_id"))) {
        account_link(f[0], f[3], str("查看应用会话"), str(""),
                     closure(ENTRY_GO, {str("app-chat"), member(f[1], "app_id"), f[0]}), str(""));
    }
    // Independent of the links above, so a top-up with a conversation id would show both.
    if (truthy(member(f[1], "provider")) && truthy(member(f[1], "order_id")))
        account_link(f[0], f[3], str("查看充值订单"), str(""),
                     closure(ENTRY_GO, {str("order"), member(f[1], "order_id"), f[0]}), str(""));
    account_link(f[0], f[3], str("反馈这笔记录"), str(""),
                 closure(ENTRY_FEEDBACK, {tavun_array_iter_val(f[5], 0), tavun_array_iter_val(f[5], 1), f[0]}),
                 str(""));
    return f.leave(null());
}

// Closures refer to these functions by name, so registration must precede their first call. Each
// count covers all parameters, the passed ones and the captured ones: orders_ok takes 1 reply and
// 3 captured values, hence 4.
void detail::register_bills_callbacks() {
    using tavun::compiled::register_function;
    register_function(BILLS_OK, bills_ok, 4);
    register_function(ORDERS_OK, orders_ok, 4);
    register_function(OPEN_ENTRY, open_entry, 3);
    register_function(ENTRY_BACK, entry_back, 2);
    register_function(ENTRY_GO, entry_go, 3);
    register_function(ENTRY_FEEDBACK, entry_feedback, 3);
}

}  // namespace halvex::mobile
