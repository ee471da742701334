// Help and feedback: the fixed questions with their answers, and the
// feedback form that ties a report to a record, sends it with an
// idempotency key kept while the body is unchanged, or, with the older
// billing service, copies a summary to the clipboard.
#include "support.h"

#include "api.h"

namespace halvex::mobile {

using namespace detail;
namespace kit = halvex::ui;

namespace {

constexpr char CALL[] = "__halvex_account_call";
constexpr char ANSWER[] = "__halvex_account_help_answer";
constexpr char FEEDBACK[] = "__halvex_account_help_feedback";
constexpr char FB_ORDERS[] = "__halvex_account_feedback_orders";
constexpr char FB_SUBMIT[] = "__halvex_account_feedback_submit";
constexpr char FB_SENT[] = "__halvex_account_feedback_sent";
constexpr char FB_FAILED[] = "__halvex_account_feedback_failed";

// The question text is at once the link label, the screen title and the feedback topic. "充值未到账" is
// also compared literally in answer_screen and account_feedback, so a change of wording has to be
// made in all three places.
struct Question {
    const char* question;
    const char* answer;
};
constexpr Question QUESTIONS[] = {
    {"充值未到账", "打开「充值记录」，选择对应订单并查询支付结果。扣款后请勿重复支付。"},
    {"小程序打不开", "请检查网络后重新打开。如提示需要适配，确认后可在创作会话查看进度。"},
    {"创作状态核对", "系统正在核对上一次提交。可继续写草稿，核对完成后再发送。"},
};

// Reference cells: the lists and the memory the form's handlers share.
Pval cell(Pval v) { return tavun_pval_reference(tavun_ref_new(v)); }
// A value that is no reference is returned as it is, so callers need not know whether they hold a
// cell.
Pval deref(Pval ref) { return type_of(ref) == TAVUN_T_REFERENCE ? *reinterpret_cast<Pval*>(ref.payload) : ref; }
// Replaces the content of a cell, which every closure holding that cell then sees. On a value that
// is no reference it does nothing.
void store(Pval ref, Pval v) {
    if (type_of(ref) == TAVUN_T_REFERENCE) *reinterpret_cast<Pval*>(ref.payload) = tavun_share(v);
}

// One picker option: the reference type at position 0 and the id at position 1, the layout
// feedback_submit reads.
Pval pair(Pval a, Pval b) {
    Pval p = tavun_array_push(new_array(), a);
    return tavun_array_push(p, b);
}

// `index` must be a valid position in QUESTIONS; account_help takes it from its loop over that
// same table.
Pval answer_screen(Pval index, Pval self) {
    Frame<2> f;
    f.enter_with({self});
    const Question& q = QUESTIONS[intval(index)];
    account_show(f[0], str(q.question), closure(CALL, {str("help"), f[0]}));
    f[1] = get(f[0], A_BODY);
    add(f[1], m_text(str(q.answer), 15));
    // The string_view makes this a comparison of contents; comparing the two char pointers would
    // not be reliable.
    if (std::string_view(q.question) == "充值未到账")
        account_link(f[0], f[1], str("查看充值记录"), str(""), closure(CALL, {str("orders"), f[0]}), str(""));
    account_link(f[0], f[1], str("反馈这个问题"), str(""), closure(FEEDBACK, {str(q.question), f[0]}), str(""));
    return f.leave(null());
}

Pval help_feedback(Pval topic, Pval self) {
    call_method(self, "feedback", {topic, str(""), str("")});
    return null();
}

// Adds the orders to a picker that is already on screen. Options and labels grow by one each per
// order, so a picker index always finds its own record. New rows go only at the end: with 3 rows
// present the first order becomes index 3 and an earlier choice keeps its index.
Pval feedback_orders(Pval data, Pval options, Pval labels, Pval picker) {
    // 0 data, 1 options, 2 labels, 3 picker, 4 items, 5 order, 6 label, 7 scratch
    Frame<8> f;
    f.enter_with({data, options, labels, picker, member(data, "items")});
    if (is_arr(f[4]))
        for (uint64_t i = 0, n = tavun_array_iter_len(f[4]); i < n; i++) {
            f[5] = tavun_share(tavun_array_iter_val(f[4], i));
            store(f[1], push_cow(deref(f[1]), pair(str("order"), or_null(member(f[5], "id")))));
            f[6] = kit::ui_money(integer(intval(member(f[5], "amount_minor"))));
            f[7] = account_time(member(f[5], "created_at"));
            store(f[2], push_cow(deref(f[2]), cat({bytes(f[6]), " · ", bytes(f[7])})));
        }
    // The picker was built from a plain list, not from the cell, so the longer list has to be
    // handed to it again.
    wcall(f[3], "setOptions", {deref(f[2])});
    return f.leave(null());
}

// All nine arguments come from the closure in account_feedback, in the same order. The cells among
// them keep their contents between clicks, which lets a retry recognise an unchanged body.
Pval feedback_submit(Pval topic, Pval area, Pval picker, Pval status, Pval button, Pval options, Pval digest,
                     Pval key, Pval self) {
    // 0 topic, 1 area, 2 picker, 3 status, 4 button, 5 options, 6 digest,
    // 7 key, 8 self, 9 message, 10 option, 11 body, 12 scratch, 13 version
    Frame<14> f;
    f.enter_with({topic, area, picker, status, button, options, digest, key, self});
    f[9] = tavun_trim(strval(wcall(f[1], "getText")), absent());
    // Counted after trimming, so a message of blanks alone is refused, and in characters rather
    // than bytes: 1500 Chinese characters pass although they take 4500 bytes in UTF-8.
    const int64_t length = intval(tavun_mb_strlen(f[9], absent()));
    if (length == 0 || length > 1500) {
        wcall(f[3], "setText", {str("请填写 1 至 1500 字的问题描述")});
        return f.leave(null());
    }
    f[12] = wcall(f[2], "getSelectedIndex");
    f[10] = is_int(f[12]) ? tavun_array_get_quiet(deref(f[5]), f[12]) : null();
    // With no selection, or an index without an option, the report goes out with the same pair as
    // the choice of no record.
    if (!is_arr(f[10])) f[10] = pair(str(""), str(""));
    f[13] = account_version();
    f[12] = halvex::app::prop(get(f[8], A_CONFIG), "platform");
    // Without the newer services nothing is sent. The button stays enabled on this path, so the
    // text can be copied again.
    if (!truthy(get(f[8], A_SERVICES))) {
        f[12] = strval(f[12]);
        f[11] = strval(tavun_array_iter_val(f[10], 1));
        f[11] = cat({bytes(f[0]), "\n", bytes(f[9]), "\n", bytes(f[11]), " · ", bytes(f[12]), " ", bytes(f[13])});
        call_static("Clipboard", "setText", {f[11]});
        wcall(f[3], "setText", {str("已复制，可发给管理员")});
        return f.leave(null());
    }
    f[11] = set(new_array(), "topic", f[0]);
    f[11] = set(f[11], "message", f[9]);
    f[11] = set(f[11], "reference_type", tavun_array_iter_val(f[10], 0));
    f[11] = set(f[11], "reference_id", tavun_array_iter_val(f[10], 1));
    f[11] = set(f[11], "platform", f[12]);
    f[11] = set(f[11], "client_version", f[13]);
    // The digest covers every field of the body, including the chosen record and the client
    // version. The fields are set in a fixed order, so equal contents give equal JSON and an equal
    // digest.
    f[12] = tavun_fn_hash(str("sha256"), tavun_fn_json_encode(f[11], absent(), absent()), absent());
    if (!identical(f[12], deref(f[6]))) {
        // Digest and key change together. Sending the same text again after a failure keeps the
        // key, so the server can recognise the repeat; editing one character or picking another
        // record makes a new key.
        store(f[6], f[12]);
        store(f[7], halvex::api::async_api_key());
    }
    // Disabled before sending, so a second tap cannot start a parallel request. Only
    // feedback_failed enables it again; after a success it stays off.
    wcall(f[4], "setEnabled", {boolean(false)});
    // The generation at the time of sending travels with both callbacks, which compare it through
    // current() before they touch this form's widgets.
    f[12] = get(f[8], A_GENERATION);
    send(f[8], "POST", str("/api/v1/account/feedback"), f[11], closure(FB_SENT, {f[3], f[12], f[8]}), deref(f[7]),
         closure(FB_FAILED, {f[4], f[12], f[8]}));
    return f.leave(null());
}

Pval feedback_sent(Pval data, Pval status, Pval generation, Pval self) {
    Frame<4> f;
    f.enter_with({data, status, generation, self});
    if (!current(f[3], f[2])) return f.leave(null());
    f[0] = text_of(member(f[0], "id"));
    wcall(f[1], "setText", {cat({"已收到反馈 · ", bytes(f[0])})});
    return f.leave(null());
}

// Leaves the digest and key cells alone, so the next tap with an unchanged form repeats the
// request under the same key.
Pval feedback_failed(Pval, Pval button, Pval generation, Pval self) {
    if (current(self, generation)) wcall(button, "setEnabled", {boolean(true)});
    return null();
}

}  // namespace

Pval account_help(Pval self) {
    Frame<2> f;
    f.enter_with({self});
    account_show(f[0], str("帮助与反馈"), closure(CALL, {str("home"), f[0]}));
    f[1] = get(f[0], A_BODY);
    for (size_t i = 0; i < std::size(QUESTIONS); i++)
        account_link(f[0], f[1], str(QUESTIONS[i].question), str(""),
                     closure(ANSWER, {integer(static_cast<int64_t>(i)), f[0]}), str(""));
    account_link(f[0], f[1], str("其他问题"), str(""), closure(FEEDBACK, {str("其他问题"), f[0]}), str(""));
    return f.leave(null());
}

// Builds the form. A missing type or id falls back to the default that `with_record` tests for, so
// callers may leave both out. Options and labels are filled in parallel: first no record, then the
// current record if given, then the applications, and later perhaps orders.
Pval account_feedback(Pval self, Pval topic, Pval ref_type, Pval ref_id) {
    // 0 self, 1 topic, 2 type, 3 id, 4 body, 5 area, 6 options, 7 labels,
    // 8 picker, 9 status, 10 button, 11 scratch, 12 names
    Frame<13> f;
    f.enter_with({self, strval(topic), strval(or_default(ref_type, str(""))), strval(or_default(ref_id, str("")))});
    const bool with_record = !is_text(f[3], "");
    account_show(f[0], str("问题反馈"), closure(CALL, {str("help"), f[0]}));
    f[4] = get(f[0], A_BODY);
    add(f[4], title(f[1], 16));
    // The toolkit takes a constructor's text as the content, so the hint
    // goes in as the placeholder.
    f[5] = widget("TextArea", {});
    wcall(f[5], "setPlaceholder", {str("发生了什么？请勿填写密码或验证码。")});
    wcall(f[5], "setHeight", {integer(110)});
    add(f[4], f[5]);
    f[6] = tavun_array_push(new_array(), pair(str(""), str("")));
    f[7] = tavun_array_push(new_array(), str("不关联记录"));
    if (with_record) {
        f[6] = tavun_array_push(f[6], pair(f[2], f[3]));
        f[7] = tavun_array_push(f[7], cat({"当前记录 · ", bytes(f[3])}));
    }
    f[12] = get(f[0], A_NAMES);
    for (uint64_t i = 0, n = tavun_array_iter_len(f[12]); i < n; i++) {
        // The application's id as the names table keys it: a numeric id
        // is an integer key and goes out as a number.
        f[6] = tavun_array_push(f[6], pair(str("app"), tavun_array_iter_key(f[12], i)));
        f[7] = tavun_array_push(f[7], strval(tavun_array_iter_val(f[12], i)));
    }
    // Row 0 is the choice of no record and row 1 the record passed in, so a report opened from an
    // entry starts with that entry selected.
    f[8] = widget("Picker", {f[7], integer(with_record ? 1 : 0)});
    wcall(f[8], "setHeight", {integer(42)});
    add(f[4], f[8]);
    // Wrapped only now, since the pushes above and the picker need the plain lists. From here on
    // the order callback and the submit handler share the same two cells.
    f[6] = cell(f[6]);
    f[7] = cell(f[7]);
    // Only this topic offers payment orders. The request starts after the picker exists, because
    // its callback updates that widget.
    if (is_text(f[1], "充值未到账"))
        account_get(f[0], str("/api/v1/billing/payment-orders"), closure(FB_ORDERS, {f[6], f[7], f[8]}), null());
    f[9] = m_muted(str(""));
    add(f[4], f[9]);
    // Created without a handler, because the submit closure must capture the button itself.
    f[10] = m_button(str(truthy(get(f[0], A_SERVICES)) ? "提交反馈" : "复制反馈内容"), null(), "primary");
    // The two fresh cells are the digest and the key. They belong to this form, so opening it
    // again starts with neither.
    wcall(f[10], "onClick",
          {closure(FB_SUBMIT, {f[1], f[5], f[8], f[9], f[10], f[6], cell(str("")), cell(str("")), f[0]})});
    add(f[4], f[10]);
    return f.leave(null());
}

// The counts again include captured values: feedback_failed is given 1 argument by the failed
// request and 3 by its closure.
void detail::register_help_callbacks() {
    using tavun::compiled::register_function;
    register_function(ANSWER, answer_screen, 2);
    register_function(FEEDBACK, help_feedback, 2);
    register_function(FB_ORDERS, feedback_orders, 4);
    register_function(FB_SUBMIT, feedback_submit, 9);
    register_function(FB_SENT, feedback_sent, 4);
    register_function(FB_FAILED, feedback_failed, 4);
}

}  // namespace halvex::mobile
