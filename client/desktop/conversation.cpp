// The conversation page of AppController: opening a conversation (its
// composer state saved and restored per conversation), the execution
// progress and the jump-to-latest button, and the refresh pipeline that
// fetches the whole conversation about every two seconds and re-renders
// only what its three change keys say has changed.
#include "conversation.h"

#include "api.h"

namespace halvex::desktop {

using namespace detail;
namespace kit = halvex::ui;

namespace {

constexpr char GO_BACK[] = "__halvex_desktop_conversation_back";
constexpr char CHANGE[] = "__halvex_desktop_conversation_change";
constexpr char PICK[] = "__halvex_desktop_conversation_pick";
constexpr char SEND[] = "__halvex_desktop_conversation_send";
constexpr char PASTE[] = "__halvex_desktop_conversation_paste";
constexpr char SUBMIT[] = "__halvex_desktop_conversation_submit";
constexpr char JUMP[] = "__halvex_desktop_conversation_jump";
constexpr char REFRESH_OK[] = "__halvex_desktop_conversation_refresh_ok";
constexpr char REFRESH_FAILED[] = "__halvex_desktop_conversation_refresh_failed";
constexpr char IMAGE[] = "__halvex_desktop_conversation_image";
constexpr char DELIVERY[] = "__halvex_desktop_conversation_delivery";

Pval go_back(Pval self) {
    call_method(self, "navigate", {str("creation")});
    return null();
}
Pval change(Pval text, Pval self) {
    call_method(self, "changeDraft", {text});
    return null();
}
Pval pick(Pval self) {
    call_method(self, "pickImage");
    return null();
}
Pval send(Pval self) {
    call_method(self, "sendOrStop");
    return null();
}
Pval paste(Pval self) {
    call_method(self, "pasteImage");
    return null();
}
Pval submit(Pval, Pval self) {
    call_method(self, "submitComposer");
    return null();
}

Pval jump(Pval self) {
    Frame<1> f;
    f.enter_with({self});
    put(f[0], C_FOLLOW_LATEST, boolean(true));
    wcall(get(f[0], C_MESSAGE_SCROLL), "scrollToBottom", {});
    wcall(get(f[0], C_JUMP_LATEST), "setVisible", {boolean(false)});
    return f.leave(null());
}

Pval image(Pval id, Pval target, Pval self) {
    call_method(self, "imagePreview", {id, target});
    return null();
}
Pval delivery(Pval self) {
    call_method(self, "showDelivery");
    return null();
}

// The JSON text of a value as json_encode gives it without flags.
Pval json_text(Pval v) { return strval(tavun_json_encode(v)); }

// `$runState[key] ?? default` for the keys the change keys read.
Pval or_else(Pval v, Pval d) { return is_null(v) ? d : v; }

// The pending message is settled: the service's history holds a message
// with its client message id. The composer is emptied only when it still
// holds what was sent: its text, trimmed as the send trims it, and the
// same uploaded images in the same order.
void settle_pending(Pval self, Pval messages, Pval conversation) {
    // 0 self, 1 messages, 2 conversation, 3 pending, 4 wanted id, 5 scratch,
    // 6 ids, 7 picked, 8 draft, 9 text, 10 composer
    Frame<11> f;
    f.enter_with({self, messages, conversation, get(self, C_PENDING_MESSAGE)});
    if (!is_arr(f[3]) || tavun_array_count(f[3]) == 0 || !is_arr(f[1])) return f.leave();
    f[4] = member(f[3], "client_message_id");
    bool found = false;
    const uint64_t n = tavun_array_iter_len(f[1]);
    for (uint64_t i = 0; i < n && !found; i++) {
        f[5] = field(tavun_array_iter_val(f[1], i), "client_message_id");
        found = !is_null(f[5]) && identical(f[5], f[4]);
    }
    const bool handed_over = truthy(tavun_array_get_quiet(f[3], str(PENDING_HANDED_OVER)));
    f[10] = get(f[0], C_COMPOSER);
    f[9] = is_null(f[10]) ? str("") : call("trim", {strval(wcall(f[10], "getText", {}))});
    if (!found) {
        // A message handed over on an earlier page or by a client that
        // ended before its reply, which the service does not have: its
        // text comes back into the empty composer, a draft again.
        if (handed_over && !truthy(get(f[0], C_SENDING)) && !is_null(f[10]) && identical(f[9], str(""))) {
            f[8] = field(member(f[3], "draft"), "text");
            if (is_str(f[8])) wcall(f[10], "setText", {f[8]});
            put(f[0], C_PENDING_MESSAGE, tavun_array_unset_cow(tavun_share(f[3]), str(PENDING_HANDED_OVER)));
            call_method(f[0], "saveDraft");
        }
        return f.leave();
    }
    f[6] = tavun_new_array();
    f[7] = tavun_share(get(f[0], C_PICKED));
    const uint64_t m = is_arr(f[7]) ? tavun_array_iter_len(f[7]) : 0;
    for (uint64_t i = 0; i < m; i++) {
        f[5] = field(tavun_array_iter_val(f[7], i), "id");
        if (!is_null(f[5])) f[6] = tavun_array_push(f[6], f[5]);
    }
    f[8] = member(f[3], "draft");
    // The composer still holds what was sent: its text, or nothing where
    // the text was handed over with the send (a page or a client later).
    const bool same_text = identical(f[9], field(f[8], "text")) || (handed_over && identical(f[9], str("")));
    if (!is_null(f[10]) && same_text && identical(f[6], field(f[8], "attachment_ids"))) {
        call_method(f[0], "releasePastedImages", {get(f[0], C_PICKED)});
        wcall(f[10], "setText", {str("")});
        put(f[0], C_DRAFTS, tavun_array_set_cow(tavun_share(get(f[0], C_DRAFTS)), f[2], str("")));
        put(f[0], C_PICKED, tavun_new_array());
    }
    put(f[0], C_PENDING_MESSAGE, tavun_new_array());
    call_method(f[0], "saveDraft");
    call_method(f[0], "renderPicked");
    f.leave();
}

Pval refresh_ok(Pval data, Pval revision, Pval conversation, Pval epoch, Pval self) {
    // 0 data, 1 revision, 2 conversation, 3 epoch, 4 self, 5 run, 6 state,
    // 7 key, 8 scratch, 9 list
    Frame<10> f;
    f.enter_with({data, revision, conversation, epoch, self});
    const bool same_page = identical(f[1], get(f[4], C_REVISION)) && identical(f[2], get(f[4], C_CONVERSATION));
    if (same_page && !identical(f[3], get(f[4], C_CONVERSATION_EPOCH))) {
        put(f[4], C_POLLING, boolean(false));
        put(f[4], C_POLL_AT, integer(0));
        return f.leave(null());
    }
    if (!same_page) return f.leave(null());
    put(f[4], C_POLLING, boolean(false));
    put(f[4], C_DETAIL, f[0]);
    settle_pending(f[4], field(f[0], "messages"), f[2]);
    put(f[4], C_FOLLOW_LATEST, call_method(f[4], "nearHistoryEnd"));

    bool changed = false;
    f[5] = field(f[0], "latest_run");
    f[6] = field(f[5], "state");
    if (is_null(f[6])) f[6] = str("draft");
    // A reply whose latest run is not a record (a server fault or a foreign
    // shape) counts as no run, so the run state stays a record the action
    // area and the progress box can read.
    put(f[4], C_RUN_STATE, is_arr(f[5]) ? f[5] : tavun_new_array());
    put(f[4], C_PROGRESS_OFFLINE, boolean(false));
    call_method(f[4], "updateRunHeader", {f[0], f[6]});
    call_method(f[4], "updateSendControl", {f[6]});

    f[8] = field(f[0], "messages");
    f[7] = halvex::app::sha256_hex(json_text(f[8]));
    if (!identical(f[7], get(f[4], C_MESSAGE_HASH))) {
        put(f[4], C_MESSAGE_HASH, f[7]);
        call_method(f[4], "renderMessages", {f[8]});
        changed = true;
    }

    f[5] = get(f[4], C_RUN_STATE);
    f[9] = tavun_new_array();
    f[9] = tavun_array_push(f[9], f[6]);
    f[9] = tavun_array_push(f[9], or_else(field(f[5], "id"), str("")));
    f[9] = tavun_array_push(f[9], or_else(field(field(f[5], "progress"), "current"), str("")));
    f[7] = json_text(f[9]);
    if (!identical(f[7], get(f[4], C_PROGRESS_HASH))) {
        put(f[4], C_PROGRESS_HASH, f[7]);
        changed = true;
    }
    call_method(f[4], "updateExecutionProgress");
    if (changed) call_method(f[4], "historyChanged");

    f[5] = field(f[0], "latest_run");
    f[9] = tavun_new_array();
    f[9] = tavun_array_push(f[9], f[6]);
    f[9] = tavun_array_push(f[9], or_else(field(f[5], "id"), str("")));
    f[9] = tavun_array_push(f[9], or_else(field(f[5], "last_error_code"), str("")));
    f[9] = tavun_array_push(f[9], or_else(field(f[5], "wallet"), null()));
    f[8] = or_else(field(f[0], "latest_design"), null());
    f[9] = tavun_array_push(f[9], f[8]);
    f[7] = halvex::app::sha256_hex(json_text(f[9]));
    if (!identical(f[7], get(f[4], C_ACTIONS_HASH))) {
        put(f[4], C_ACTIONS_HASH, f[7]);
        call_method(f[4], "renderActions", {f[6], f[8]});
    }
    if (text_is(f[6], "awaiting_client_tool")) call_method(f[4], "loadWebTasks");
    if (intval(get(f[4], C_POLL_AT)) % 6 < 2 || no_items(get(f[4], C_RELEASES)))
        call_method(f[4], "loadReleases", {field(f[0], "app_id"), f[1]});
    return f.leave(null());
}

Pval refresh_failed(Pval, Pval revision, Pval epoch, Pval self) {
    Frame<3> f;
    f.enter_with({revision, epoch, self});
    if (identical(f[0], get(f[2], C_REVISION))) {
        put(f[2], C_POLLING, boolean(false));
        if (identical(f[1], get(f[2], C_CONVERSATION_EPOCH))) {
            put(f[2], C_PROGRESS_OFFLINE, boolean(true));
            call_method(f[2], "updateExecutionProgress");
        }
    }
    return f.leave(boolean(on_phone(f[2])));
}

}  // namespace

namespace detail {

void register_conversation_callbacks() {
    using tavun::compiled::register_function;
    register_function(GO_BACK, go_back, 1);
    register_function(CHANGE, change, 2);
    register_function(PICK, pick, 1);
    register_function(SEND, send, 1);
    register_function(PASTE, paste, 1);
    register_function(SUBMIT, submit, 2);
    register_function(JUMP, jump, 1);
    register_function(REFRESH_OK, refresh_ok, 5);
    register_function(REFRESH_FAILED, refresh_failed, 4);
    register_function(IMAGE, image, 3);
    register_function(DELIVERY, delivery, 1);
}

}  // namespace detail

Pval controller_open_conversation(Pval self, Pval id) {
    // 0 self, 1 id, 2 saved, 3 parts, 4 scratch, 5-12 build's arguments
    Frame<13> f;
    f.enter_with({self, strval(id)});
    call_method(f[0], "saveDraft");
    put(f[0], C_SECTION, str("creation"));
    put(f[0], C_CONVERSATION, f[1]);
    put(f[0], C_DETAIL, tavun_new_array());
    put(f[0], C_RUN_STATE, tavun_new_array());
    put(f[0], C_MESSAGE_HASH, str(""));
    put(f[0], C_ACTIONS_HASH, str(""));
    put(f[0], C_SENDING, boolean(false));
    put(f[0], C_POLLING, boolean(false));
    f[2] = is_arr(get(f[0], C_CONVERSATION_DRAFTS)) ? tavun_array_get_quiet(get(f[0], C_CONVERSATION_DRAFTS), f[1])
                                                    : null();
    f[4] = field(f[2], "picked");
    put(f[0], C_PICKED, is_arr(f[4]) ? f[4] : tavun_new_array());
    f[4] = field(f[2], "pending");
    put(f[0], C_PENDING_MESSAGE, is_arr(f[4]) ? f[4] : tavun_new_array());
    put(f[0], C_RELEASES, tavun_new_array());
    call_method(f[0], "base", {boolean(true)});

    // The desktop platforms paste an image from the clipboard; a phone
    // layout ("android", "ios") has no clipboard image to offer.
    f[4] = strval(halvex::app::prop(get(f[0], C_CONFIG), "platform"));
    f[11] = text_is(f[4], "windows") || text_is(f[4], "macos") || text_is(f[4], "linux") ? closure(PASTE, {f[0]})
                                                                                        : null();
    f[5] = get(f[0], C_PAGE);
    f[6] = is_arr(get(f[0], C_DRAFTS)) ? tavun_array_get_quiet(get(f[0], C_DRAFTS), f[1]) : null();
    f[6] = is_null(f[6]) ? str("") : f[6];
    f[7] = closure(GO_BACK, {f[0]});
    f[8] = closure(CHANGE, {f[0]});
    f[9] = closure(PICK, {f[0]});
    f[10] = closure(SEND, {f[0]});
    f[12] = f[4];
    f[3] = tavun_static_call_dyn(str("Halvex\\Client\\View\\Desktop\\CreationView"), str("build"), &f[5], 8);
    auto part = [&](int64_t i) { return tavun_array_get_quiet(f[3], integer(i)); };
    put(f[0], C_DESKTOP_LAYOUT, part(11));
    put(f[0], C_DESKTOP_SHOW_RESULTS, part(12));
    put(f[0], C_RUN_LABEL, part(0));
    put(f[0], C_MESSAGE_LIST, part(1));
    put(f[0], C_ACTIONS, part(2));
    put(f[0], C_ATTACHMENTS, part(3));
    put(f[0], C_COMPOSER, part(4));
    put(f[0], C_SEND, part(5));
    put(f[0], C_RESULTS, part(6));
    put(f[0], C_MESSAGE_SCROLL, part(7));
    call_method(f[0], "setupExecutionProgress", {part(8), part(9), part(10)});
    wcall(get(f[0], C_COMPOSER), "onSubmit", {closure(SUBMIT, {f[0]})});
    call_method(f[0], "renderPicked");
    call_method(f[0], "refreshConversation");
    return f.leave(null());
}

Pval controller_setup_execution_progress(Pval self, Pval history, Pval host, Pval overlay) {
    Frame<5> f;
    f.enter_with({self, history, host, overlay});
    put(f[0], C_HISTORY_CONTENT, f[1]);
    put(f[0], C_FIRST_HISTORY, boolean(true));
    put(f[0], C_FOLLOW_LATEST, boolean(true));
    put(f[0], C_PAUSE_PENDING, boolean(false));
    put(f[0], C_PROGRESS_OFFLINE, boolean(false));
    put(f[0], C_PROGRESS_HASH, str(""));
    put(f[0], C_CONVERSATION_EPOCH, integer(intval(get(f[0], C_CONVERSATION_EPOCH)) + 1));
    put(f[0], C_EXECUTION_PROGRESS, kit::progress_view_new(f[2]));
    arm_conversation_timers(f[0]);
    f[4] = kit::ui_button(str(on_phone(f[0]) ? "有新消息 ↓" : "有新进展，回到底部"), closure(JUMP, {f[0]}),
                          boolean(false), str("chat-jump-latest"));
    put(f[0], C_JUMP_LATEST, f[4]);
    wcall(f[4], "setVisible", {boolean(false)});
    wcall(f[3], "add", {f[4]});
    return f.leave(null());
}

Pval controller_refresh_conversation(Pval self) {
    // 0 self, 1 id, 2 path, 3 revision, 4 epoch, 5 ok, 6 failed
    Frame<7> f;
    f.enter_with({self, get(self, C_CONVERSATION)});
    if (text_is(f[1], "") || truthy(get(f[0], C_POLLING))) return f.leave(null());
    f[2] = path_id(f[1]);
    if (is_null(f[2])) {
        // An id that cannot go into a path is never sent; the timer asks
        // again no sooner than a timed fetch would.
        put(f[0], C_POLL_AT, integer(seconds_now() + 2));
        call_method(f[0], "flash", {str(GENERIC_FAILURE)});
        return f.leave(null());
    }
    put(f[0], C_POLLING, boolean(true));
    f[3] = get(f[0], C_REVISION);
    f[4] = get(f[0], C_CONVERSATION_EPOCH);
    put(f[0], C_POLL_AT, integer(seconds_now() + 2));
    f[2] = cat({"/api/v1/conversations/", bytes(f[2])});
    f[5] = closure(REFRESH_OK, {f[3], f[1], f[4], f[0]});
    f[6] = closure(REFRESH_FAILED, {f[3], f[4], f[0]});
    controller_request(f[0], str("GET"), f[2], null(), f[5], str(""), f[6], null(), f[3]);
    return f.leave(null());
}

Pval controller_render_messages(Pval self, Pval messages) {
    Frame<4> f;
    f.enter_with({self, messages});
    f[2] = closure(IMAGE, {f[0]});
    f[3] = closure(DELIVERY, {f[0]});
    kit::messages_render(get(f[0], C_MESSAGE_LIST), f[1], boolean(on_phone(f[0])), f[2], f[3]);
    return f.leave(null());
}

Pval controller_near_history_end(Pval self) {
    Frame<3> f;
    f.enter_with({self, get(self, C_HISTORY_CONTENT), get(self, C_MESSAGE_SCROLL)});
    if (truthy(get(f[0], C_FIRST_HISTORY)) || is_null(f[1]) || is_null(f[2])) return f.leave(boolean(true));
    const int64_t content = intval(field(wcall(f[1], "getBounds", {}), "height"));
    const int64_t viewport = intval(field(wcall(f[2], "getBounds", {}), "height"));
    const int64_t offset = intval(wcall(f[2], "getScroll", {}));
    return f.leave(boolean((content - viewport) - offset <= 48));
}

Pval controller_history_changed(Pval self) {
    Frame<2> f;
    f.enter_with({self, get(self, C_MESSAGE_SCROLL)});
    if (is_null(f[1])) return f.leave(null());
    if (truthy(get(f[0], C_FOLLOW_LATEST)) || truthy(get(f[0], C_FIRST_HISTORY))) {
        wcall(f[1], "scrollToBottom", {});
        wcall(get(f[0], C_JUMP_LATEST), "setVisible", {boolean(false)});
    } else {
        wcall(get(f[0], C_JUMP_LATEST), "setVisible", {boolean(true)});
    }
    put(f[0], C_FIRST_HISTORY, boolean(false));
    return f.leave(null());
}

Pval controller_update_execution_progress(Pval self) {
    Frame<2> f;
    f.enter_with({self, get(self, C_EXECUTION_PROGRESS)});
    if (!is_null(f[1]))
        call_method(f[1], "update", {get(f[0], C_RUN_STATE), get(f[0], C_PROGRESS_OFFLINE), get(f[0], C_SENDING),
                                     get(f[0], C_PAUSE_PENDING)});
    return f.leave(null());
}

Pval controller_show_delivery(Pval self) {
    Frame<2> f;
    f.enter_with({self, get(self, C_DESKTOP_SHOW_RESULTS)});
    if (!is_null(f[1])) call(f[1], {});
    return f.leave(null());
}

}  // namespace halvex::desktop
