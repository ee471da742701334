// Halvex\Shared\ExecutionProgress: the run vocabulary: which run states are
// in progress, a run's title from its state (and, while it runs, its
// stage), the labels of the agent's tools and activities, and a running
// time in Chinese units.
#include "std_lib.h"
#include "ui.h"

namespace halvex::ui {

using namespace tavun::std_lib;

namespace {

struct Pair {
    const char* key;
    const char* text;
};
constexpr const char* ACTIVE[] = {"queued",    "submitting", "running", "stop_requested", "reconciliation_required",
                                  "verifying", "awaiting_client_tool"};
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
static_assert(std::size(TOOL_LABELS) == 38);
constexpr Pair ACTIVITIES[] = {
    {"organizing_context", "正在整理历史上下文"}, {"reviewing_repetition", "正在调整执行步骤"},
    {"waiting_model", "正在等待模型响应"}, {"executing_tool", "正在执行工具"},
};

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
    if (type_of(f[1]) == TAVUN_T_ABSENT || type_of(f[1]) == TAVUN_T_NULL) f[1] = str("draft");
    if (identical(f[1], str("running"))) {
        f[2] = member(f[0], "stage");
        return f.leave(str(lookup(STAGE_TITLES, f[2], "正在执行")));
    }
    return f.leave(str(lookup(STATE_TITLES, f[1], "等待需求")));
}

Pval progress_tool_labels() {
    Frame<1> f;
    f.enter();
    f[0] = tavun_new_array();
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
    return f.leave(str(lookup(ACTIVITIES, f[0], "")));
}

Pval progress_elapsed(Pval seconds) {
    const int64_t s = std::max<int64_t>(0, intval(seconds));
    char a[24], b[24];
    if (s < 60) return cat({decimal(s, a), "秒"});
    if (s < 3600) return cat({decimal(s / 60, a), "分", decimal(s % 60, b), "秒"});
    return cat({decimal(s / 3600, a), "小时", decimal(s % 3600 / 60, b), "分"});
}

}  // namespace halvex::ui
