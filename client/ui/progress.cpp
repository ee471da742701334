// Halvex\Shared\ExecutionProgress: the run vocabulary: which run states are
// in progress, a run's title from its state (and, while it runs, its
// stage), the labels of the agent's tools and activities, and a running
// time in Chinese units; and Halvex\Client\View\ExecutionProgressView, the
// tinted box of a conversation page that shows the run's standing and the
// step in progress, or the client's own moments (a message on its way, a
// pause request, a backend out of reach).
#include "std_lib.h"
#include "ui.h"
#include "views.h"

namespace halvex::ui {

using namespace tavun::std_lib;

namespace {

// Turns a run's state, stage, tool and activity keys into Chinese labels through fixed tables, and
// draws the box that shows where a run stands. The static functions share one exact-match lookup
// and hold no state. The box is an object whose slots keep its three widgets, the last run and
// three flags. An update stores the run and flags, decides whether the box shows, then calls the
// tick, which rebuilds both lines from the slots alone and so can be repeated without new data.
struct Pair {
    const char* key;
    const char* text;
};
// States that count as in progress and give the box its marker and moving dots. Waiting states
// such as awaiting_review or client_tool_paused are left out, so their title stands still.
constexpr const char* ACTIVE[] = {"queued",    "submitting", "running", "stop_requested", "reconciliation_required",
                                  "verifying", "awaiting_client_tool"};
// "running" has no entry because progress_title answers it from STAGE_TITLES before this table is
// read.
constexpr Pair STATE_TITLES[] = {
    {"queued", "等待处理"}, {"submitting", "正在提交需求"}, {"stop_requested", "正在请求暂停"},
    {"reconciliation_required", "正在核对任务状态"}, {"verifying", "正在验证交付"},
    {"awaiting_client_tool", "等待读取参考网页"}, {"client_tool_paused", "网页任务已暂停"},
    {"awaiting_review", "等待回复"}, {"awaiting_answer", "等待回答"}, {"interrupted", "本轮已暂停或中断"},
    {"failed", "本轮未完成"}, {"delivered", "已交付"},
};
constexpr Pair STAGE_TITLES[] = {
    {"planning", "正在分析需求"}, {"developing", "正在开发"}, {"testing", "正在进行基本验证"},
    {"healing", "正在修复问题"}, {"building", "正在构建"}, {"reading_webpage", "正在读取参考网页"},
};
constexpr Pair TOOL_LABELS[] = {
    {"validate_application", "验证核心操作"}, {"finalize_source_delivery", "打包交付源码"},
    {"read_file", "读取项目文件"}, {"write_file", "编写项目文件"}, {"write_files", "编写项目文件"},
    {"edit_file", "修改项目文件"}, {"replace_lines", "修改项目文件"}, {"replace_lines_batch", "修改项目文件"},
    {"replace_file_content", "修改项目文件"}, {"delete_file", "删除项目文件"}, {"list_dir", "查看项目结构"},
    {"list_directory", "查看项目结构"}, {"grep_search", "检索项目文件"}, {"file_search", "检索项目文件"},
    {"search_files", "检索项目文件"}, {"run_command", "执行命令"}, {"execute_command", "执行命令"},
    {"tavun_compile", "编译应用"}, {"tavun_build", "构建应用"}, {"tavun_check", "检查代码"},
    {"tavun_ui_check", "检查界面"}, {"tavun_ui_test", "测试界面"}, {"test_ui_flow", "测试界面"},
    {"tavun_run_headless", "运行应用检查"}, {"read_webpage", "读取参考网页"}, {"run_tests", "执行测试"},
    {"run_test_script", "执行测试"}, {"test_service_api", "测试服务接口"}, {"init_mvc_project", "创建项目结构"},
    {"query_knowledge", "查阅开发文档"}, {"get_doc_catalog", "查阅开发文档"}, {"tavun_api_lookup", "查阅开发文档"},
    {"install_ui_module", "安装界面模块"}, {"tavun_package_applet", "打包应用"},
    {"finalize_applet_delivery", "验证交付文件"}, {"finalize_desktop_delivery", "验证交付文件"},
    {"finalize_server_delivery", "验证交付文件"}, {"ask_user", "请求用户回复"},
};
// Adding or removing a tool label stops the build until this count is changed with it.
static_assert(std::size(TOOL_LABELS) == 38);
constexpr Pair ACTIVITIES[] = {
    {"organizing_context", "正在整理历史上下文"}, {"reviewing_repetition", "正在调整执行步骤"},
    {"waiting_model", "正在等待模型响应"}, {"executing_tool", "正在执行工具"},
};

// Scans from the top and returns the first entry whose bytes equal the key, case included. A key
// that is no string, such as an absent stage, gets the fallback, so callers need no check of their
// own.
template <size_t N>
const char* lookup(const Pair (&table)[N], Pval key, const char* fallback) {
    if (type_of(key) != TAVUN_T_STRING) return fallback;
    const std::string_view k = bytes(key);
    for (const Pair& p : table)
        if (k == p.key) return p.text;
    return fallback;
}
Pval member(Pval array, const char* key) { return is_arr(array) ? tavun_array_get_quiet(array, str(key)) : absent(); }

}  // namespace

Pval progress_active(Pval state) {
    if (type_of(state) != TAVUN_T_STRING) return boolean(false);
    Frame<1> f;
    f.enter_with({state});
    for (const char* s : ACTIVE)
        if (bytes(f[0]) == s) return f.leave(boolean(true));
    return f.leave(boolean(false));
}

Pval progress_title(Pval run) {
    Frame<3> f;
    f.enter_with({run});
    f[1] = member(f[0], "state");
    // "draft" is in neither table, so a run that is empty, no array, or without a state falls
    // through to the fallback "等待需求".
    if (type_of(f[1]) == TAVUN_T_ABSENT || type_of(f[1]) == TAVUN_T_NULL) f[1] = str("draft");
    if (identical(f[1], str("running"))) {
        f[2] = member(f[0], "stage");
        // A missing or unknown stage still reads as work going on: stage "testing" gives
        // "正在进行基本验证", anything unlisted "正在执行".
        return f.leave(str(lookup(STAGE_TITLES, f[2], "正在执行")));
    }
    return f.leave(str(lookup(STATE_TITLES, f[1], "等待需求")));
}

Pval progress_tool_labels() {
    Frame<1> f;
    f.enter();
    f[0] = tavun_new_array();
    // The set returns the array to go on with, so the result has to be stored back on each pass.
    for (const Pair& p : TOOL_LABELS) f[0] = tavun_array_set(f[0], str(p.key), str(p.text));
    return f.leave(f[0]);
}

Pval progress_tool(Pval name) {
    Frame<1> f;
    f.enter_with({name});
    return f.leave(str(lookup(TOOL_LABELS, f[0], "执行工具")));
}

Pval progress_activity(Pval key) {
    Frame<1> f;
    f.enter_with({key});
    // An unknown activity gives an empty string, not a general label as progress_tool does, so the
    // caller can tell that there is nothing to show.
    return f.leave(str(lookup(ACTIVITIES, f[0], "")));
}

// Shows the two largest units and drops the rest: 59 gives "59秒", 60 gives "1分0秒", and 3725 gives
// "1小时2分", its last 5 seconds cut off. Negative input counts as 0, and hours are not folded into
// days.
Pval progress_elapsed(Pval seconds) {
    const int64_t s = std::max<int64_t>(0, intval(seconds));
    char a[24], b[24];
    if (s < 60) return cat({decimal(s, a), "秒"});
    if (s < 3600) return cat({decimal(s / 60, a), "分", decimal(s % 60, b), "秒"});
    return cat({decimal(s / 3600, a), "小时", decimal(s % 3600 / 60, b), "分"});
}

// ---- ExecutionProgressView ----

namespace {

using halvex::app::get;
using halvex::app::put;

}  // namespace

// Gives each slot a value before the constructor runs. The constructor fills only the three widget
// slots, so the empty run and the false flags a first tick reads come from here.
Pval progress_view_initialize(Pval self) {
    put(self, PROGRESS_BOX, null());
    put(self, PROGRESS_TITLE, null());
    put(self, PROGRESS_CURRENT, null());
    put(self, PROGRESS_RUN, tavun_new_array());
    put(self, PROGRESS_OFFLINE, boolean(false));
    put(self, PROGRESS_SENDING, boolean(false));
    put(self, PROGRESS_PAUSING, boolean(false));
    return null();
}

Pval progress_view_construct(Pval self, Pval parent) {
    Frame<3> f;
    f.enter_with({self, parent});
    f[2] = views::column(8, 14);
    views::set_id(f[2], str("execution-progress"));
    widget_call(f[2], "setBackgroundColor", {str("#EEF1FF")});
    widget_call(f[2], "setCornerRadius", {integer(12)});
    // The box stays hidden until an update finds something to show.
    views::visible(f[2], false);
    put(f[0], PROGRESS_BOX, f[2]);
    views::add(f[1], f[2]);
    f[2] = ui_title(str(""), integer(14));
    views::set_id(f[2], str("execution-progress-title"));
    put(f[0], PROGRESS_TITLE, f[2]);
    // The box must already be in its slot here, as it is read back from there; f[2] now holds the
    // title. The order of the adds puts the title above the current step.
    views::add(get(f[0], PROGRESS_BOX), f[2]);
    f[2] = ui_text(str(""));
    views::set_id(f[2], str("execution-progress-current"));
    put(f[0], PROGRESS_CURRENT, f[2]);
    views::add(get(f[0], PROGRESS_BOX), f[2]);
    return f.leave(null());
}

Pval progress_view_update(Pval self, Pval run, Pval offline, Pval sending, Pval pausing) {
    Frame<3> f;
    f.enter_with({self, run});
    // The run and flags go into their slots first, because both the visibility test and the tick
    // read them from there. An omitted flag counts as false.
    put(f[0], PROGRESS_RUN, f[1]);
    put(f[0], PROGRESS_OFFLINE, or_default(offline, boolean(false)));
    put(f[0], PROGRESS_SENDING, or_default(sending, boolean(false)));
    put(f[0], PROGRESS_PAUSING, or_default(pausing, boolean(false)));
    f[2] = views::or_null(views::member(f[1], "state"), str(""));
    // No run is passed as an empty array; null is not identical to one and would count as a run. A
    // failed or interrupted run keeps the box open, while a delivered one closes it unless a flag
    // is set.
    const bool running = !identical(f[1], tavun_new_array()) && !identical(f[2], str("delivered"));
    const bool shown = running || truthy(get(f[0], PROGRESS_SENDING)) || truthy(get(f[0], PROGRESS_PAUSING)) ||
                       truthy(get(f[0], PROGRESS_OFFLINE));
    views::visible(get(f[0], PROGRESS_BOX), shown);
    progress_view_tick(f[0]);
    return f.leave(null());
}

// Both lines from the stored run and flags and the clock: the title line
// with its live marker and one to three dots by the second, the current
// step below it, hidden when it would only repeat the title. There is no
// running time on the box.
Pval progress_view_tick(Pval self) {
    // 0 self, 1 run, 2 state, 3 progress, 4 title, 5 current, 6 shown title
    Frame<7> f;
    f.enter_with({self});
    f[1] = get(f[0], PROGRESS_RUN);
    f[2] = views::or_null(views::member(f[1], "state"), str(""));
    const bool active = truthy(progress_active(f[2]));
    f[3] = views::or_null(views::member(f[1], "progress"), tavun_new_array());
    f[4] = progress_title(f[1]);
    // Without a reported step the current line falls back to the title, which the comparison at
    // the end uses to hide it.
    f[5] = views::or_null(views::member(f[3], "current"), f[4]);
    if (identical(f[2], str("stop_requested"))) f[5] = str("暂停请求已提交，等待执行端确认");
    const bool sending = truthy(get(f[0], PROGRESS_SENDING));
    const bool pausing = truthy(get(f[0], PROGRESS_PAUSING));
    const bool offline = truthy(get(f[0], PROGRESS_OFFLINE));
    // The client's own moments override the run's text in this order: sending, then pausing, then
    // offline. Offline replaces only the second line, so the last known title stays in view.
    if (sending) {
        f[4] = str("正在发送需求");
        f[5] = str("正在提交这条消息，请勿重复发送");
    } else if (pausing) {
        f[4] = str("正在请求暂停");
        f[5] = str("等待后端确认暂停，已生成的内容会保留");
    } else if (offline) {
        f[5] = str("暂时无法连接Halvex，正在重新查询；不会重复提交任务");
    }
    const char* marker = active || sending || pausing ? "● " : "";
    static constexpr const char* DOTS[] = {"·", "··", "···"};
    // The clock picks the dots: second 100 gives 100 % 3 = 1, so two dots. Offline stops them,
    // while the marker stays for an active run. Pausing alone adds a marker but no dots.
    const char* dots = (active || sending) && !offline ? DOTS[int_of(tavun_time()) % 3] : "";
    f[6] = tavun_concat(tavun_concat(str(marker), f[4]), str(dots));
    widget_call(get(f[0], PROGRESS_TITLE), "setText", {f[6]});
    widget_call(get(f[0], PROGRESS_CURRENT), "setText", {f[5]});
    // Compares with the bare title in f[4], not the shown f[6], whose marker and dots would make a
    // repeated text look different.
    views::visible(get(f[0], PROGRESS_CURRENT), !identical(f[5], f[4]));
    return f.leave(null());
}

Pval progress_view_new(Pval parent) {
    static const char NAME[] = "Halvex\\Client\\View\\ExecutionProgressView";
    Frame<2> f;
    f.enter_with({parent});
    f[1] = tavun_new_object(EXECUTION_PROGRESS_VIEW_CLASS, PROGRESS_SLOTS, NAME, sizeof NAME - 1);
    // Must come before the constructor: run afterwards, the defaults would overwrite the widget
    // slots with null.
    tavun_initialize_object(f[1]);
    progress_view_construct(f[1], f[0]);
    return f.leave(f[1]);
}

}  // namespace halvex::ui
