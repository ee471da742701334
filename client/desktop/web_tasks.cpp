// The web-page tasks of a run waiting in "awaiting_client_tool": the list
// in the action area, the automatic opening of the first task the service
// allows, the takeover question for a task another device holds, the claim
// and the hand-over of the claimed task to a WebReferenceController, which
// takes the window until it calls back.
#include "api.h"
#include "ids.h"
#include "conversation.h"
#include "market.h"
#include "support.h"

namespace halvex::desktop {

using namespace detail;
namespace kit = halvex::ui;

namespace {

constexpr char LIST_OK[] = "__halvex_desktop_web_tasks_ok";            // (data; run, revision, self)
constexpr char LIST_FAILED[] = "__halvex_desktop_web_tasks_failed";    // (result; self)
constexpr char TASK_CLICK[] = "__halvex_desktop_web_task_click";       // (; task, self)
constexpr char TAKEOVER[] = "__halvex_desktop_web_task_takeover";      // (index; task, self)
constexpr char CLAIM_OK[] = "__halvex_desktop_web_task_claimed";       // (data; conversation, revision, self)
constexpr char CLAIM_FAILED[] = "__halvex_desktop_web_task_failed";    // (result; self)
constexpr char SHOW[] = "__halvex_desktop_web_task_show";              // (widget; self)
constexpr char DONE[] = "__halvex_desktop_web_task_done";              // (; conversation, self)

Pval list_ok(Pval data, Pval run, Pval revision, Pval self) {
    // 0 data, 1 run, 2 revision, 3 self, 4 actions, 5 items, 6 task, 7 widget
    Frame<8> f;
    f.enter_with({data, run, revision, self});
    put(f[3], C_WEB_TASKS_LOADING, boolean(false));
    f[4] = get(f[3], C_RUN_STATE);
    f[4] = is_arr(f[4]) ? member(f[4], "id") : null();
    if (is_null(f[4])) f[4] = str("");
    if (!identical(f[2], get(f[3], C_REVISION)) || !identical(f[4], f[1]) || !is_null(get(f[3], C_WEB_READER)))
        return f.leave(null());
    f[4] = get(f[3], C_ACTIONS);
    wcall(f[4], "clear", {});
    wcall(f[4], "setVisible", {boolean(true)});
    f[5] = is_arr(f[0]) ? member(f[0], "items") : null();
    const uint64_t n = is_arr(f[5]) ? tavun_array_iter_len(f[5]) : 0;
    if (n == 0) {
        wcall(f[4], "add", {kit::ui_muted(str("网页结果已收到，正在交回模型…"))});
        return f.leave(null());
    }
    for (uint64_t i = 0; i < n; i++) {
        f[6] = tavun_array_iter_val(f[5], i);
        if (!is_arr(f[6])) continue;
        wcall(f[4], "add", {kit::ui_muted(strval(member(member(f[6], "arguments"), "url")))});
        const bool takeover = identical(member(f[6], "requires_takeover"), boolean(true));
        f[7] = strval(member(f[6], "id"));
        f[7] = cat({"read-web-", bytes(f[7])});
        f[7] = kit::ui_button(str(takeover ? "在此设备读取网页" : "查看并读取网页"), closure(TASK_CLICK, {f[6], f[3]}),
                              boolean(true), f[7]);
        wcall(f[4], "add", {f[7]});
    }
    f[6] = tavun_array_iter_val(f[5], 0);
    if (is_arr(f[6]) && !identical(member(f[6], "requires_takeover"), boolean(true)) &&
        identical(member(f[6], "automatic"), boolean(true))) {
        f[7] = member(f[6], "id");
        const bool opened = (is_str(f[7]) || is_int(f[7])) && !is_null(tavun_array_get_quiet(get(f[3], C_WEB_OPENED), f[7]));
        if (!opened) call_method(f[3], "openWebTask", {f[6], boolean(false)});
    }
    return f.leave(null());
}

Pval list_failed(Pval, Pval self) {
    put(self, C_WEB_TASKS_LOADING, boolean(false));
    return null();
}

Pval task_click(Pval task, Pval self) {
    Frame<2> f;
    f.enter_with({task, self});
    if (identical(member(f[0], "requires_takeover"), boolean(true))) {
        call_static("Dialog", "confirm",
                    {str("此网页任务来自其他设备，是否在此设备读取？"), str("接管网页任务"), closure(TAKEOVER, {f[0], f[1]}),
                     str("取消"), str("读取")});
        return f.leave(null());
    }
    call_method(f[1], "openWebTask", {f[0], boolean(false)});
    return f.leave(null());
}

Pval takeover(Pval index, Pval task, Pval self) {
    Frame<2> f;
    f.enter_with({task, self});
    if (identical(index, integer(1))) call_method(f[1], "openWebTask", {f[0], boolean(true)});
    return f.leave(null());
}

Pval show(Pval page, Pval self) {
    Frame<2> f;
    f.enter_with({page, self});
    wcall(get(f[1], C_WINDOW), "setContent", {f[0]});
    return f.leave(null());
}

Pval done(Pval conversation, Pval self) {
    Frame<2> f;
    f.enter_with({conversation, self});
    put(f[1], C_WEB_READER, null());
    put(f[1], C_WEB_TASKS_LOADING, boolean(false));
    call_method(f[1], "openConversation", {f[0]});
    return f.leave(null());
}

// The reading controller of a claimed task, or null with the refusal shown
// when the task cannot be read (an id unfit for a path or a file name).
Pval new_reader(Pval self, Pval task, Pval conversation) {
    // 0 self, 1 task, 2 conversation, 3 reader, 4 show, 5 done
    Frame<6> f;
    f.enter_with({self, task, conversation});
    f[4] = closure(SHOW, {f[0]});
    f[5] = closure(DONE, {f[2], f[0]});
    Try t;
    TAVUN_TRY(t) {
        f[3] = halvex::market::web_reference_new(get(f[0], C_API), get(f[0], C_CONFIG), f[1], f[4], f[5]);
        t.close();
    } else {
        f[3] = t.caught();
        if (is_a(f[3], "InvalidArgumentException")) {
            f[3] = tavun_exception_get_message(f[3]);
            call_method(f[0], "flash", {strval(f[3])});
        } else {
            call_method(f[0], "flash", {str("网页任务无法打开")});
        }
        return f.leave(null());
    }
    return f.leave(f[3]);
}

Pval claim_ok(Pval data, Pval conversation, Pval revision, Pval self) {
    // 0 data, 1 conversation, 2 revision, 3 self, 4 reader
    Frame<5> f;
    f.enter_with({data, conversation, revision, self});
    put(f[3], C_WEB_OPENING, boolean(false));
    if (!identical(f[2], get(f[3], C_REVISION)) || !is_null(get(f[3], C_WEB_READER))) return f.leave(null());
    call_method(f[3], "saveDraft");
    f[4] = new_reader(f[3], f[0], f[1]);
    if (is_null(f[4])) return f.leave(null());
    put(f[3], C_WEB_READER, f[4]);
    arm_transfer_timer(f[3]);
    call_method(f[4], "start");
    return f.leave(null());
}

Pval claim_failed(Pval, Pval self) {
    put(self, C_WEB_OPENING, boolean(false));
    return null();
}

}  // namespace

Pval controller_load_web_tasks(Pval self) {
    // 0 self, 1 run id, 2 revision, 3 path
    Frame<4> f;
    f.enter_with({self});
    if (truthy(get(f[0], C_WEB_TASKS_LOADING)) || !is_null(get(f[0], C_WEB_READER))) return f.leave(null());
    put(f[0], C_WEB_TASKS_LOADING, boolean(true));
    f[1] = get(f[0], C_RUN_STATE);
    f[1] = is_arr(f[1]) ? member(f[1], "id") : null();
    if (is_null(f[1])) f[1] = str("");
    f[2] = get(f[0], C_REVISION);
    f[3] = tavun_fn_rawurlencode(strval(f[1]));
    f[3] = cat({"/api/v1/client-tools/pending?run_id=", bytes(f[3])});
    call_method(f[0], "request",
                {str("GET"), f[3], null(), closure(LIST_OK, {f[1], f[2], f[0]}), str(""), closure(LIST_FAILED, {f[0]})});
    return f.leave(null());
}

Pval controller_open_web_task(Pval self, Pval task, Pval take) {
    // 0 self, 1 task, 2 takeover, 3 id, 4 body
    Frame<5> f;
    f.enter_with({self, task, take});
    if (!is_null(get(f[0], C_WEB_READER)) || truthy(get(f[0], C_WEB_OPENING))) return f.leave(null());
    // The id goes into the claim path: a task whose id is no plain id is
    // not claimed.
    f[3] = plain_id(member(f[1], "id"));
    if (is_null(f[3])) {
        call_method(f[0], "flash", {str("Invalid webpage task id")});
        return f.leave(null());
    }
    put(f[0], C_WEB_OPENING, boolean(true));
    put(f[0], C_WEB_OPENED, tavun_array_set_cow(tavun_share(get(f[0], C_WEB_OPENED)), f[3], boolean(true)));
    f[4] = tavun_new_array();
    f[4] = tavun_array_set(f[4], str("takeover"), boolean(truthy(f[2])));
    call_method(f[0], "request",
                {str("POST"), cat({"/api/v1/client-tools/", bytes(f[3]), "/claim"}), f[4],
                 closure(CLAIM_OK, {get(f[0], C_CONVERSATION), get(f[0], C_REVISION), f[0]}),
                 halvex::api::async_api_key(), closure(CLAIM_FAILED, {f[0]})});
    return f.leave(null());
}

namespace detail {

void register_web_task_callbacks() {
    using tavun::compiled::register_function;
    register_function(LIST_OK, list_ok, 4);
    register_function(LIST_FAILED, list_failed, 2);
    register_function(TASK_CLICK, task_click, 2);
    register_function(TAKEOVER, takeover, 3);
    register_function(CLAIM_OK, claim_ok, 4);
    register_function(CLAIM_FAILED, claim_failed, 2);
    register_function(SHOW, show, 2);
    register_function(DONE, done, 2);
}

}  // namespace detail

}  // namespace halvex::desktop
