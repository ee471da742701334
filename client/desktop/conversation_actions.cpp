// The run action area of the conversation page (what the latest run needs
// from the user: a web-page task being prepared or paused, a resume after
// the balance ran out, a design to confirm, a continuation at the step
// limit), design confirmation, release publishing and the attachment
// preview with its cache in the data directory.
//
// Every write carries an idempotency key made once per rendering of its
// control, so repeated clicks on one rendering share it, and the balance
// card's resume keeps a busy mark until its reply, so a double click sends
// one paid resume; the paused web task's resume alone sends a request of its
// own under a new key at each click.
#include "conversation.h"

#include "api.h"
#include "views.h"

namespace halvex::desktop {

using namespace detail;
namespace kit = halvex::ui;

namespace {

constexpr char PAUSED_RESUME[] = "__halvex_desktop_actions_paused_resume";
constexpr char BALANCE_REPLY[] = "__halvex_desktop_actions_balance_reply";
constexpr char BALANCE_RESUME[] = "__halvex_desktop_actions_balance_resume";
constexpr char BALANCE_RESUMED[] = "__halvex_desktop_actions_balance_resumed";
constexpr char BALANCE_RESUME_FAILED[] = "__halvex_desktop_actions_balance_resume_failed";
constexpr char GO_ACCOUNT[] = "__halvex_desktop_actions_account";
constexpr char CONFIRM[] = "__halvex_desktop_actions_confirm";
constexpr char REVISE[] = "__halvex_desktop_actions_revise";
constexpr char ANSWER_REPLY[] = "__halvex_desktop_actions_answer_reply";
constexpr char ANSWER[] = "__halvex_desktop_actions_answer";
constexpr char REFRESH[] = "__halvex_desktop_actions_refresh";
constexpr char PUBLISHED[] = "__halvex_desktop_actions_published";
constexpr char PREVIEW_OK[] = "__halvex_desktop_actions_preview_ok";

bool balance_code(Pval v) {
    if (!is_str(v)) return false;
    for (std::string_view c :
         {"insufficient_balance", "creation_balance_unavailable", "budget_exhausted", "creation_budget_unavailable"})
        if (bytes(v) == c) return true;
    return false;
}

Pval or_empty(Pval v) { return is_null(v) ? str("") : v; }

// The run id of `runState`, or "" (the form the captured ids are compared in).
Pval current_run_id(Pval self) { return or_empty(field(get(self, C_RUN_STATE), "id")); }

// {"confirm_continue": true}
Pval resume_body() {
    Frame<1> f;
    f.enter();
    f[0] = tavun_new_array();
    f[0] = tavun_array_set(f[0], str("confirm_continue"), boolean(true));
    return f.leave(f[0]);
}

Pval refresh(Pval, Pval self) {
    call_method(self, "refreshConversation");
    return null();
}

// ---- the paused web-page task ----

// A click on "继续任务" of a paused web-page task: a request of its own
// under a new key at each click.
Pval paused_resume(Pval run_id, Pval self) {
    // 0 run id, 1 self, 2 path, 3 ok
    Frame<4> f;
    f.enter_with({run_id, self});
    f[2] = path_id(f[0]);
    if (is_null(f[2])) {
        call_method(f[1], "flash", {str(GENERIC_FAILURE)});
        return f.leave(null());
    }
    f[2] = cat({"/api/v1/runs/", bytes(f[2]), "/resume"});
    f[3] = closure(REFRESH, {f[1]});
    controller_request(f[1], str("POST"), f[2], resume_body(), f[3], halvex::api::async_api_key(), null(), null(),
                       null());
    return f.leave(null());
}

// ---- the balance card ----

Pval balance_reply(Pval run, Pval revision, Pval run_id, Pval self) {
    // 0 run, 1 revision, 2 run id, 3 self, 4 key, 5 resume, 6 account
    Frame<7> f;
    f.enter_with({run, revision, run_id, self});
    if (!identical(f[1], get(f[3], C_REVISION)) || !identical(current_run_id(f[3]), f[2]) ||
        !text_is(field(f[0], "state"), "failed") || !balance_code(or_empty(field(field(f[0], "result"), "reason"))))
        return f.leave(null());
    f[4] = halvex::api::async_api_key();
    f[5] = closure(BALANCE_RESUME, {f[4], f[1], f[2], f[3]});
    f[6] = closure(GO_ACCOUNT, {f[3]});
    kit::actions_balance_resume(get(f[3], C_ACTIONS), field(f[0], "wallet"), boolean(on_phone(f[3])), f[5], f[6]);
    return f.leave(null());
}

Pval balance_resume(Pval done, Pval key, Pval revision, Pval run_id, Pval self) {
    // 0 done, 1 key, 2 revision, 3 run id, 4 self, 5 path, 6 ok, 7 failed
    Frame<8> f;
    f.enter_with({done, key, revision, run_id, self});
    call_method(f[4], "flash", {str("")});
    f[5] = path_id(f[3]);
    if (is_null(f[5])) {
        call(f[0], {});
        call_method(f[4], "flash", {str(GENERIC_FAILURE)});
        return f.leave(null());
    }
    f[5] = cat({"/api/v1/runs/", bytes(f[5]), "/resume"});
    f[6] = closure(BALANCE_RESUMED, {f[0], f[4]});
    f[7] = closure(BALANCE_RESUME_FAILED, {f[0]});
    controller_request(f[4], str("POST"), f[5], resume_body(), f[6], f[1], f[7], null(), f[2]);
    return f.leave(null());
}

Pval balance_resumed(Pval, Pval done, Pval self) {
    Frame<2> f;
    f.enter_with({done, self});
    call(f[0], {});
    put(f[1], C_ACTIONS_HASH, str(""));
    call_method(f[1], "refreshConversation");
    return f.leave(null());
}

Pval balance_resume_failed(Pval, Pval done) {
    call(done, {});
    return null();
}

Pval go_account(Pval self) {
    call_method(self, "navigate", {str("account")});
    return null();
}

// ---- the design review ----

Pval confirm(Pval design, Pval key, Pval self) {
    call_method(self, "confirmDesign", {design, boolean(true), key});
    return null();
}

Pval revise(Pval self) {
    Frame<2> f;
    f.enter_with({self, get(self, C_COMPOSER)});
    if (!is_null(f[1])) wcall(f[1], "requestFocus", {});
    return f.leave(null());
}

// ---- the continuation at the step limit ----

Pval answer_reply(Pval run, Pval revision, Pval run_id, Pval self) {
    // 0 run, 1 revision, 2 run id, 3 self, 4 key, 5 answer, 6 question
    Frame<7> f;
    f.enter_with({run, revision, run_id, self});
    if (!identical(f[1], get(f[3], C_REVISION)) || !identical(current_run_id(f[3]), f[2]) ||
        !text_is(or_empty(field(f[0], "state")), "awaiting_answer"))
        return f.leave(null());
    f[4] = halvex::api::async_api_key();
    f[5] = closure(ANSWER, {f[0], f[4], f[3]});
    if (!text_is(or_empty(field(field(f[0], "result"), "reason")), "step_limit")) return f.leave(null());
    wcall(get(f[3], C_ACTIONS), "setVisible", {boolean(true)});
    f[6] = strval(field(field(f[0], "result"), "question"));
    kit::actions_continuation(get(f[3], C_ACTIONS), f[6], f[5]);
    return f.leave(null());
}

Pval answer(Pval text, Pval run, Pval key, Pval self) {
    // 0 text, 1 run, 2 key, 3 self, 4 path, 5 body, 6 ok
    Frame<7> f;
    f.enter_with({text, run, key, self});
    f[4] = path_id(field(f[1], "conversation_id"));
    if (is_null(f[4])) {
        call_method(f[3], "flash", {str(GENERIC_FAILURE)});
        return f.leave(null());
    }
    f[4] = cat({"/api/v1/conversations/", bytes(f[4]), "/answers"});
    f[5] = tavun_new_array();
    f[5] = tavun_array_set(f[5], str("inquiry_id"), field(field(f[1], "result"), "inquiry_id"));
    f[5] = tavun_array_set(f[5], str("text"), f[0]);
    f[6] = closure(REFRESH, {f[3]});
    controller_request(f[3], str("POST"), f[4], f[5], f[6], f[2], null(), null(), null());
    return f.leave(null());
}

// ---- publishing and the preview ----

Pval published(Pval, Pval self) {
    call_method(self, "flash", {str("发布已进入队列，状态将在会话中更新"), boolean(true)});
    return null();
}

// "img" and at least one lower-case hex digit, nothing before or after.
bool attachment_id(Pval v) {
    if (!is_str(v)) return false;
    const std::string_view s = bytes(v);
    if (s.size() < 4 || s.substr(0, 3) != "img") return false;
    for (char c : s.substr(3))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

Pval cache_path(Pval self, Pval id) {
    Frame<2> f;
    f.enter_with({strval(halvex::app::prop(get(self, C_CONFIG), "dataDirectory")), id});
    return f.leave(cat({bytes(f[0]), "/", bytes(f[1]), ".png"}));
}

// Writes `data` to `path` through a temporary name beside it, created
// exclusively and set to 0600 before a byte is written (a folder that
// refuses chmod still takes it), then renamed into place. False (and no
// file left behind) when the write fails.
bool write_private(Pval path, Pval data) {
    // 0 path, 1 data, 2 temporary, 3 handle, 4 scratch
    Frame<5> f;
    f.enter_with({path, data});
    f[4] = halvex::api::async_api_key();
    f[2] = cat({bytes(f[0]), ".", bytes(f[4]), ".tmp"});
    tavun_silence_begin();
    f[3] = call("fopen", {f[2], str("xb")});
    tavun_silence_end(null());
    if (halvex::app::is_false(f[3]) || is_null(f[3])) {
        f.leave();
        return false;
    }
    tavun_silence_begin();
    call("chmod", {f[2], integer(0600)});
    tavun_silence_end(null());
    bool ok = identical(call("fwrite", {f[3], f[1]}), integer(static_cast<int64_t>(bytes(f[1]).size())));
    ok = truthy(call("fclose", {f[3]})) && ok;
    tavun_silence_begin();
    if (ok) ok = truthy(call("rename", {f[2], f[0]}));
    if (!ok) call("unlink", {f[2]});
    tavun_silence_end(null());
    f.leave();
    return ok;
}

Pval preview_ok(Pval data, Pval revision, Pval id, Pval target, Pval self) {
    // 0 data, 1 revision, 2 id, 3 target, 4 self, 5 url, 6 bytes, 7 path
    Frame<8> f;
    f.enter_with({data, revision, id, target, self});
    if (!identical(f[1], get(f[4], C_REVISION))) return f.leave(null());
    f[5] = field(f[0], "data_url");
    if (!is_str(f[5])) return f.leave(null());
    const size_t comma = bytes(f[5]).find(',');
    if (comma == std::string_view::npos) return f.leave(null());
    f[6] = call("substr", {f[5], integer(static_cast<int64_t>(comma + 1))});
    // Strict: text that is not base64 is refused, not decoded to garbage.
    f[6] = call("base64_decode", {f[6], boolean(true)});
    if (!is_str(f[6]) || bytes(f[6]).empty()) return f.leave(null());
    f[7] = cache_path(f[4], f[2]);
    if (!write_private(f[7], f[6])) return f.leave(null());
    kit::messages_image(f[3], f[7]);
    return f.leave(null());
}

}  // namespace

namespace detail {

void register_conversation_actions_callbacks() {
    using tavun::compiled::register_function;
    register_function(PAUSED_RESUME, paused_resume, 2);
    register_function(BALANCE_REPLY, balance_reply, 4);
    register_function(BALANCE_RESUME, balance_resume, 5);
    register_function(BALANCE_RESUMED, balance_resumed, 3);
    register_function(BALANCE_RESUME_FAILED, balance_resume_failed, 2);
    register_function(GO_ACCOUNT, go_account, 1);
    register_function(CONFIRM, confirm, 3);
    register_function(REVISE, revise, 1);
    register_function(ANSWER_REPLY, answer_reply, 4);
    register_function(ANSWER, answer, 4);
    register_function(REFRESH, refresh, 2);
    register_function(PUBLISHED, published, 2);
    register_function(PREVIEW_OK, preview_ok, 5);
}

}  // namespace detail

Pval controller_render_actions(Pval self, Pval state, Pval design) {
    // 0 self, 1 state, 2 design, 3 actions, 4 key, 5 row, 6 scratch,
    // 9 run id, 10 revision, 11 path
    Frame<12> f;
    f.enter_with({self, state, or_default(design, null()), get(self, C_ACTIONS)});
    if (is_null(f[3])) return f.leave(null());
    if (text_is(f[1], "awaiting_client_tool") || text_is(f[1], "client_tool_paused")) {
        wcall(f[3], "clear", {});
        wcall(f[3], "setVisible", {boolean(true)});
        if (text_is(f[1], "awaiting_client_tool")) {
            wcall(f[3], "add", {kit::ui_muted(str("正在准备网页读取任务…"))});
            return f.leave(null());
        }
        wcall(f[3], "add", {kit::ui_muted(str("网页结果会保留。余额充足后，点击继续任务恢复。"))});
        f[6] = closure(PAUSED_RESUME, {current_run_id(f[0]), f[0]});
        wcall(f[3], "add", {kit::ui_button(str("继续任务"), f[6], boolean(true), absent())});
        return f.leave(null());
    }
    const bool balance = text_is(f[1], "failed") && balance_code(or_empty(field(get(f[0], C_RUN_STATE), "last_error_code")));
    wcall(f[3], "clear", {});
    wcall(f[3], "setVisible", {boolean(balance)});

    if (!on_phone(f[0]) && text_is(f[1], "awaiting_review") && !is_null(f[2]) &&
        identical(field(f[2], "run_id"), current_run_id(f[0]))) {
        f[4] = halvex::api::async_api_key();
        wcall(f[3], "setVisible", {boolean(true)});
        f[5] = widget("Row", {integer(8), integer(0)});
        f[6] = closure(CONFIRM, {f[2], f[4], f[0]});
        wcall(f[5], "add", {kit::ui_button(str("确认方案"), f[6], boolean(true), str("confirm-design"))});
        f[6] = closure(REVISE, {f[0]});
        wcall(f[5], "add", {kit::ui_button(str("提出修改"), f[6], boolean(false), str("revise-design"))});
        wcall(f[3], "add", {f[5]});
    }
    if (balance || (text_is(f[1], "awaiting_answer") && !is_null(field(get(f[0], C_RUN_STATE), "id")))) {
        f[9] = current_run_id(f[0]);
        f[10] = get(f[0], C_REVISION);
        f[11] = path_id(f[9]);
        if (is_null(f[11])) {
            call_method(f[0], "flash", {str(GENERIC_FAILURE)});
            return f.leave(null());
        }
        f[11] = cat({"/api/v1/runs/", bytes(f[11])});
        if (balance) {
            f[6] = closure(BALANCE_REPLY, {f[10], f[9], f[0]});
            controller_request(f[0], str("GET"), f[11], null(), f[6], str(""), null(), null(), f[10]);
        } else {
            f[6] = closure(ANSWER_REPLY, {f[10], f[9], f[0]});
            controller_request(f[0], str("GET"), f[11], null(), f[6], str(""), null(), null(), null());
        }
    }
    return f.leave(null());
}

Pval controller_confirm_design(Pval self, Pval design, Pval agreement, Pval key) {
    // 0 self, 1 design, 2 agreement, 3 key, 4 path, 5 body, 6 ok
    Frame<7> f;
    f.enter_with({self, design, agreement, or_default(key, str(""))});
    if (!truthy(f[2])) {
        call_method(f[0], "flash", {str("请确认设计版本")});
        return f.leave(null());
    }
    f[4] = path_id(field(f[1], "id"));
    if (is_null(f[4])) {
        call_method(f[0], "flash", {str(GENERIC_FAILURE)});
        return f.leave(null());
    }
    f[4] = cat({"/api/v1/designs/", bytes(f[4]), "/confirm"});
    f[5] = tavun_new_array();
    f[5] = tavun_array_set(f[5], str("design_hash"), field(f[1], "content_hash"));
    f[6] = closure(REFRESH, {f[0]});
    controller_request(f[0], str("POST"), f[4], f[5], f[6], f[3], null(), null(), null());
    return f.leave(null());
}

Pval controller_publish_release(Pval self, Pval release_id, Pval key) {
    // 0 self, 1 release id, 2 key, 3 path, 4 body, 5 ok
    Frame<6> f;
    f.enter_with({self, release_id, or_default(key, str(""))});
    f[3] = path_id(f[1]);
    if (is_null(f[3])) {
        call_method(f[0], "flash", {str(GENERIC_FAILURE)});
        return f.leave(null());
    }
    f[3] = cat({"/api/v1/releases/", bytes(f[3]), "/deploy"});
    f[4] = tavun_new_array();
    f[4] = tavun_array_set(f[4], str("environment"), str("production"));
    f[5] = closure(PUBLISHED, {f[0]});
    controller_request(f[0], str("POST"), f[3], f[4], f[5], f[2], null(), null(), null());
    return f.leave(null());
}

Pval controller_image_preview(Pval self, Pval id, Pval target) {
    // 0 self, 1 id, 2 target, 3 path, 4 ok
    Frame<5> f;
    f.enter_with({self, id, target});
    if (!attachment_id(f[1])) return f.leave(null());
    f[3] = cache_path(f[0], f[1]);
    if (truthy(tavun_is_file(f[3]))) {
        kit::messages_image(f[2], f[3]);
        return f.leave(null());
    }
    f[4] = closure(PREVIEW_OK, {get(f[0], C_REVISION), f[1], f[2], f[0]});
    f[3] = cat({"/api/v1/attachments/", bytes(f[1])});
    controller_request(f[0], str("GET"), f[3], null(), f[4], str(""), null(), null(), null());
    return f.leave(null());
}

}  // namespace halvex::desktop
