// Sending a message and stopping a run from the conversation page: the send
// control's click and the composer's submit, the control's icon, tooltip
// and enabled state by run state, and the run header line.
//
// A message keeps its client message id and idempotency key, with the body
// they were made for, in `pendingMessage` until the service's history shows
// it: sending the same content again (after a failure that may have reached
// the service, a page change or a restart) reuses both; any edit makes new
// ones.
#include "conversation.h"

#include "api.h"

namespace halvex::desktop {

using namespace detail;

namespace {

constexpr char STOP_OK[] = "__halvex_desktop_stop_ok";
constexpr char STOP_FAILED[] = "__halvex_desktop_stop_failed";
constexpr char SEND_OK[] = "__halvex_desktop_send_ok";
constexpr char SEND_FAILED[] = "__halvex_desktop_send_failed";

bool one_of(Pval v, std::initializer_list<std::string_view> states) {
    if (!is_str(v)) return false;
    for (std::string_view s : states)
        if (bytes(v) == s) return true;
    return false;
}

// The states in which the control stops the run.
bool stoppable(Pval state) {
    return one_of(state, {"queued", "submitting", "running", "reconciliation_required", "awaiting_client_tool"});
}

Pval run_state(Pval self) {
    Pval s = field(get(self, C_RUN_STATE), "state");
    return is_null(s) ? str("") : s;
}

Pval stop_ok(Pval, Pval self) {
    Frame<2> f;
    f.enter_with({self});
    put(f[0], C_PAUSE_PENDING, boolean(false));
    put(f[0], C_CONVERSATION_EPOCH, integer(intval(get(f[0], C_CONVERSATION_EPOCH)) + 1));
    f[1] = tavun_share(get(f[0], C_RUN_STATE));
    if (!is_arr(f[1])) f[1] = tavun_new_array();
    put(f[0], C_RUN_STATE, tavun_array_set_cow(f[1], str("state"), str("stop_requested")));
    call_method(f[0], "updateExecutionProgress");
    call_method(f[0], "refreshConversation");
    return f.leave(null());
}

Pval stop_failed(Pval, Pval self) {
    Frame<1> f;
    f.enter_with({self});
    put(f[0], C_PAUSE_PENDING, boolean(false));
    wcall(get(f[0], C_SEND), "setEnabled", {boolean(true)});
    put(f[0], C_PROGRESS_OFFLINE, boolean(true));
    call_method(f[0], "updateExecutionProgress");
    return f.leave(null());
}

Pval send_ok(Pval data, Pval revision, Pval conversation, Pval self) {
    Frame<4> f;
    f.enter_with({data, revision, conversation, self});
    if (!identical(f[1], get(f[3], C_REVISION)) || !identical(f[2], get(f[3], C_CONVERSATION)))
        return f.leave(null());
    put(f[3], C_SENDING, boolean(false));
    put(f[3], C_CONVERSATION_EPOCH, integer(intval(get(f[3], C_CONVERSATION_EPOCH)) + 1));
    put(f[3], C_RUN_STATE, is_arr(f[0]) ? f[0] : tavun_new_array());
    call_method(f[3], "updateExecutionProgress");
    wcall(get(f[3], C_COMPOSER), "setEnabled", {boolean(true)});
    call_method(f[3], "releasePastedImages", {get(f[3], C_PICKED)});
    wcall(get(f[3], C_COMPOSER), "setText", {str("")});
    put(f[3], C_DRAFTS, tavun_array_set_cow(tavun_share(get(f[3], C_DRAFTS)), f[2], str("")));
    put(f[3], C_PICKED, tavun_new_array());
    put(f[3], C_PENDING_MESSAGE, tavun_new_array());
    // The store forgets the message too: nothing of it is offered again.
    call_method(f[3], "saveDraft");
    call_method(f[3], "renderPicked");
    call_method(f[3], "refreshConversation");
    return f.leave(null());
}

// The pending message without its hand-over mark: what it was before the
// send left.
Pval pending_kept(Pval pending) {
    if (!is_arr(pending) || !tavun_array_key_exists(str(PENDING_HANDED_OVER), pending)) return pending;
    return tavun_array_unset_cow(tavun_share(pending), str(PENDING_HANDED_OVER));
}

Pval send_failed(Pval, Pval revision, Pval self) {
    Frame<2> f;
    f.enter_with({revision, self});
    if (identical(f[0], get(f[1], C_REVISION))) {
        put(f[1], C_SENDING, boolean(false));
        wcall(get(f[1], C_COMPOSER), "setEnabled", {boolean(true)});
        wcall(get(f[1], C_SEND), "setEnabled", {boolean(true)});
        call_method(f[1], "updateExecutionProgress");
        // The text the composer still shows is a draft again.
        put(f[1], C_PENDING_MESSAGE, pending_kept(get(f[1], C_PENDING_MESSAGE)));
        call_method(f[1], "saveDraft");
    }
    return f.leave(null());
}

void stop_run(Pval self) {
    // 0 self, 1 run id, 2 path, 3 revision, 4 key, 5 ok, 6 failed
    Frame<7> f;
    f.enter_with({self, path_id(field(get(self, C_RUN_STATE), "id"))});
    if (is_null(f[1])) {
        call_method(f[0], "flash", {str(GENERIC_FAILURE)});
        return f.leave();
    }
    put(f[0], C_PAUSE_PENDING, boolean(true));
    wcall(get(f[0], C_SEND), "setEnabled", {boolean(false)});
    wcall(get(f[0], C_SEND), "setTooltip", {str("正在请求暂停")});
    call_method(f[0], "updateExecutionProgress");
    f[3] = get(f[0], C_REVISION);
    f[2] = cat({"/api/v1/runs/", bytes(f[1]), "/stop"});
    f[4] = halvex::api::async_api_key();
    f[5] = closure(STOP_OK, {f[0]});
    f[6] = closure(STOP_FAILED, {f[0]});
    controller_request(f[0], str("POST"), f[2], tavun_new_array(), f[5], f[4], f[6], null(), f[3]);
    f.leave();
}

void send_message(Pval self, Pval state) {
    // 0 self, 1 state, 2 picked, 3 ids, 4 record, 5 text, 6 body, 7 pending,
    // 8 path, 9 revision, 10 conversation, 11 scratch, 12 ok, 13 failed
    Frame<14> f;
    f.enter_with({self, state, tavun_share(get(self, C_PICKED))});
    f[3] = tavun_new_array();
    const uint64_t n = is_arr(f[2]) ? tavun_array_iter_len(f[2]) : 0;
    for (uint64_t i = 0; i < n; i++) {
        f[4] = tavun_array_iter_val(f[2], i);
        if (!text_is(field(f[4], "state"), "uploaded")) {
            call_method(f[0], "flash", {str("请等待图片上传完成")});
            return f.leave();
        }
        f[3] = tavun_array_push(f[3], field(f[4], "id"));
    }
    f[5] = call("trim", {strval(wcall(get(f[0], C_COMPOSER), "getText", {}))});
    if (text_is(f[5], "") && tavun_array_count(f[3]) == 0) {
        call_method(f[0], "flash", {str("请输入文字或添加图片")});
        return f.leave();
    }
    f[10] = get(f[0], C_CONVERSATION);
    f[8] = path_id(f[10]);
    if (is_null(f[8])) {
        call_method(f[0], "flash", {str(GENERIC_FAILURE)});
        return f.leave();
    }
    f[6] = tavun_new_array();
    f[6] = tavun_array_set(f[6], str("text"), f[5]);
    f[6] = tavun_array_set(f[6], str("attachment_ids"), f[3]);
    f[11] = field(get(f[0], C_RUN_STATE), "inquiry_id");
    if (text_is(f[1], "awaiting_answer") && is_str(f[11])) f[6] = tavun_array_set(f[6], str("inquiry_id"), f[11]);

    f[7] = get(f[0], C_PENDING_MESSAGE);
    if (!is_arr(f[7]) || tavun_array_count(f[7]) == 0 || !identical(member(f[7], "draft"), f[6])) {
        f[7] = tavun_new_array();
        f[7] = tavun_array_set(f[7], str("draft"), f[6]);
        f[11] = halvex::api::async_api_key();
        f[7] = tavun_array_set(f[7], str("client_message_id"), f[11]);
        f[11] = halvex::api::async_api_key();
        f[7] = tavun_array_set(f[7], str("key"), f[11]);
        put(f[0], C_PENDING_MESSAGE, f[7]);
    }
    call_method(f[0], "saveDraft");
    f[6] = tavun_array_set_cow(tavun_share(f[6]), str("client_message_id"), member(f[7], "client_message_id"));
    f[9] = get(f[0], C_REVISION);
    put(f[0], C_SENDING, boolean(true));
    wcall(get(f[0], C_COMPOSER), "setEnabled", {boolean(false)});
    wcall(get(f[0], C_SEND), "setEnabled", {boolean(false)});
    put(f[0], C_FOLLOW_LATEST, boolean(true));
    call_method(f[0], "updateExecutionProgress");
    call_method(f[0], "historyChanged");
    f[8] = cat({"/api/v1/conversations/", bytes(f[8]), "/messages"});
    f[12] = closure(SEND_OK, {f[9], f[10], f[0]});
    f[13] = closure(SEND_FAILED, {f[9], f[0]});
    controller_request(f[0], str("POST"), f[8], f[6], f[12], member(f[7], "key"), f[13], null(), null());
    // Handed to the transport (and not already refused): the text is no
    // longer a draft, so a client ended before the reply does not offer it
    // again beside the message the service got. The pending message keeps
    // it, marked, and gives it back if the service's history never shows
    // the message (the send failed after all).
    if (truthy(get(f[0], C_SENDING)) && identical(get(f[0], C_PENDING_MESSAGE), f[7])) {
        put(f[0], C_PENDING_MESSAGE, tavun_array_set_cow(tavun_share(f[7]), str(PENDING_HANDED_OVER), boolean(true)));
        call_method(f[0], "saveDraft");
    }
    f.leave();
}

}  // namespace

namespace detail {

void register_conversation_send_callbacks() {
    using tavun::compiled::register_function;
    register_function(STOP_OK, stop_ok, 2);
    register_function(STOP_FAILED, stop_failed, 2);
    register_function(SEND_OK, send_ok, 4);
    register_function(SEND_FAILED, send_failed, 3);
}

}  // namespace detail

Pval controller_send_or_stop(Pval self) {
    Frame<2> f;
    f.enter_with({self});
    if (truthy(get(f[0], C_SENDING)) || is_null(get(f[0], C_COMPOSER))) return f.leave(null());
    if (truthy(get(f[0], C_PAUSE_PENDING))) return f.leave(null());
    f[1] = run_state(f[0]);
    if (stoppable(f[1])) stop_run(f[0]);
    else if (text_is(f[1], "client_tool_paused")) call_method(f[0], "flash", {str("请点击继续任务恢复网页读取")});
    else if (!one_of(f[1], {"stop_requested", "verifying"})) send_message(f[0], f[1]);
    return f.leave(null());
}

Pval controller_submit_composer(Pval self) {
    Frame<2> f;
    f.enter_with({self, run_state(self)});
    if (one_of(f[1], {"queued", "submitting", "running", "reconciliation_required", "stop_requested", "verifying",
                      "awaiting_client_tool", "client_tool_paused"}))
        return f.leave(null());
    call_method(f[0], "sendOrStop");
    return f.leave(null());
}

Pval controller_update_send_control(Pval self, Pval state) {
    Frame<3> f;
    f.enter_with({self, state, get(self, C_SEND)});
    if (is_null(f[2])) return f.leave(null());
    const bool active =
        one_of(f[1], {"queued", "submitting", "running", "stop_requested", "reconciliation_required", "awaiting_client_tool"});
    const bool pausing = truthy(get(f[0], C_PAUSE_PENDING));
    wcall(f[2], "setIcon", {str(active ? "pause" : "arrow-up")});
    const char* tip = text_is(f[1], "stop_requested") || pausing ? "正在请求暂停" : active ? "暂停任务" : "发送";
    wcall(f[2], "setTooltip", {str(tip)});
    const bool enabled = !truthy(get(f[0], C_SENDING)) && !pausing && !one_of(f[1], {"stop_requested", "verifying"});
    wcall(f[2], "setEnabled", {boolean(enabled)});
    return f.leave(null());
}

Pval controller_update_run_header(Pval self, Pval conversation, Pval state) {
    // 0 self, 1 conversation, 2 state, 3 run, 4 label
    Frame<5> f;
    f.enter_with({self, conversation, state});
    if (is_null(get(f[0], C_RUN_LABEL))) return f.leave(null());
    f[3] = field(f[1], "latest_run");
    if (is_null(f[3])) {
        f[3] = tavun_new_array();
        f[3] = tavun_array_set(f[3], str("state"), f[2]);
    }
    f[4] = strval(halvex::ui::progress_title(f[3]));
    f[3] = strval(field(f[1], "title"));
    f[4] = cat({bytes(f[3]), " · ", bytes(f[4])});
    wcall(get(f[0], C_RUN_LABEL), "setText", {f[4]});
    return f.leave(null());
}

}  // namespace halvex::desktop
