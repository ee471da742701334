// The local storage screen: the applet storage measured on a runtime
// thread that the UI thread looks at every 120 ms (never waiting for the
// walk), one card per application, and clearing an application's package
// files after a confirmation.
#include "support.h"

#include "export.h"

namespace halvex::mobile {

using namespace detail;
namespace kit = halvex::ui;

namespace {

constexpr char MEASURE[] = "__halvex_account_measure";
constexpr char AWAIT[] = "__halvex_account_await_storage";
constexpr char CLEAR_ASK[] = "__halvex_account_clear_ask";
constexpr char CLEAR_ANSWER[] = "__halvex_account_clear_answer";
constexpr char STORAGE_BACK[] = "__halvex_account_call";

// The measuring thread's body: the report of the root it was handed.
Pval measure(Pval root) { return halvex::apps::applet_storage_inspect(root); }

Pval await_cb(Pval thread, Pval generation, Pval root, Pval status, Pval self) {
    call_method(self, "awaitStorage", {thread, generation, root, status});
    return null();
}

void note(Pval self, Pval text) {
    Frame<1> f;
    f.enter_with({self});
    add(get(f[0], A_BODY), m_muted(text));
    f.leave();
}

Pval clear_ask(Pval root, Pval id, Pval name, Pval self) {
    confirm(str("下次打开可能需要联网重新下载。收藏、历史和数据库会保留。"), name,
            closure(CLEAR_ANSWER, {root, id, self}), "取消", "清理");
    return null();
}

Pval clear_answer(Pval index, Pval, Pval root, Pval id, Pval self) {
    Frame<4> f;
    f.enter_with({index, root, id, self});
    if (!second_button(f[0])) return f.leave(null());
    if (identical(call(get(f[3], A_BUSY), {f[2]}), boolean(true))) {
        note(f[3], str("应用正在使用，请关闭后重试"));
        return f.leave(null());
    }
    Try t;
    TAVUN_TRY(t) {
        halvex::apps::applet_storage_clear_packages(f[1], f[2]);
        t.close();
    } else {
        f[0] = t.caught();
        f[0] = tavun_exception_get_message(f[0]);
        note(f[3], f[0]);
        return f.leave(null());
    }
    call_method(f[3], "storage");
    return f.leave(null());
}

// The status text's failure and the end of the measurement.
Pval failed(Pval status) {
    wcall(status, "setText", {str("读取本地存储失败")});
    return null();
}

}  // namespace

Pval account_storage(Pval self) {
    // 0 self, 1 root, 2 generation, 3 status, 4 thread
    Frame<5> f;
    f.enter_with({self});
    account_show(f[0], str("存储管理"), closure(STORAGE_BACK, {str("home"), f[0]}));
    f[2] = get(f[0], A_GENERATION);
    f[3] = m_muted(str("正在统计本机占用…"));
    add(get(f[0], A_BODY), f[3]);
    // A user id that cannot name a directory, or a thread the system will
    // not start, ends the measurement with the failure text.
    Try t;
    TAVUN_TRY(t) {
        f[1] = halvex::apps::applet_storage_root(get(f[0], A_CONFIG), or_null(member(get(f[0], A_USER), "id")));
        f[4] = tavun_thread_spawn(closure(MEASURE, {}), f[1]);
        t.close();
    } else {
        t.caught();
        failed(f[3]);
        return f.leave(null());
    }
    call_method(f[0], "awaitStorage", {f[4], f[2], f[1], f[3]});
    return f.leave(null());
}

Pval account_await_storage(Pval self, Pval thread, Pval generation, Pval root, Pval status) {
    // 0 self, 1 thread, 2 generation, 3 root, 4 status, 5 report, 6 row,
    // 7 card, 8 and 10 scratch, 9 name
    Frame<11> f;
    f.enter_with({self, thread, generation, root, status});
    if (truthy(tavun_thread_is_alive(f[1]))) {
        call_static("App", "setTimeout",
                    {integer(STORAGE_POLL_MS), closure(AWAIT, {f[1], f[2], f[3], f[4], f[0]})});
        return f.leave(null());
    }
    Try t;
    TAVUN_TRY(t) {
        f[5] = tavun_thread_join(f[1]);
        t.close();
    } else {
        t.caught();
        failed(f[4]);
        return f.leave(null());
    }
    if (!truthy(call(get(f[0], A_ALIVE), {})) || !current(f[0], f[2])) return f.leave(null());
    int64_t total = 0;
    const uint64_t n = is_arr(f[5]) ? tavun_array_iter_len(f[5]) : 0;
    for (uint64_t i = 0; i < n; i++) total += intval(member(tavun_array_iter_val(f[5], i), "total"));
    if (n > 0) {
        f[8] = account_bytes(integer(total));
        wcall(f[4], "setText", {cat({"本机小程序共占用 ", bytes(f[8])})});
    } else {
        wcall(f[4], "setText", {str("这台设备还没有小程序文件")});
    }
    for (uint64_t i = 0; i < n; i++) {
        f[6] = tavun_share(tavun_array_iter_val(f[5], i));
        f[7] = column(4, 0);
        f[9] = or_null(tavun_array_get_quiet(get(f[0], A_NAMES), or_null(member(f[6], "id"))));
        f[9] = is_null(f[9]) ? text_of(member(f[6], "id")) : strval(f[9]);
        f[8] = account_bytes(member(f[6], "total"));
        add(f[7], title(cat({bytes(f[9]), " · ", bytes(f[8])}), 15));
        f[8] = account_bytes(member(f[6], "cache"));
        f[8] = cat({"安装包 ", bytes(f[8]), "    用户文件 "});
        f[10] = account_bytes(member(f[6], "data"));
        f[8] = cat({bytes(f[8]), bytes(f[10])});
        add(f[7], m_muted(f[8]));
        if (intval(member(f[6], "cache")) > 0)
            add(f[7], m_button(str("清理安装包"), closure(CLEAR_ASK, {f[3], member(f[6], "id"), f[9], f[0]})));
        add(get(f[0], A_BODY), kit::mobile_box(f[7]));
    }
    return f.leave(null());
}

void detail::register_storage_callbacks() {
    using tavun::compiled::register_function;
    register_function(MEASURE, measure, 1);
    register_function(AWAIT, await_cb, 5);
    register_function(CLEAR_ASK, clear_ask, 4);
    register_function(CLEAR_ANSWER, clear_answer, 5);
}

}  // namespace halvex::mobile
