// The conversation page's refresh pipeline, per accepted reply: the whole
// conversation comes back about every two seconds, and the pipeline turns it
// into the three change keys (json_encode and SHA-256 of the messages, the
// progress key, the action key), the run header, the send control and the
// progress box. An unchanged reply stops there; a changed one redraws the
// transcript too. At 10, 100 and 1000 messages; bench/compare_php_conversation.sh
// runs php-cli over the same json_encode and hash beside it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "api.h"
#include "app.h"
#include "apps.h"
#include "desktop.h"
#include "module/module.h"
#include "program.h"
#include "std_lib.h"
#include "ui.h"

namespace d = halvex::desktop;

namespace {

Pval S(const std::string& s) { return tavun_pval_string(s.data(), s.size()); }

Pval g_ctl{}, g_replies[2]{}, g_callback{};

Pval get(uint32_t slot) { return tavun_object_get_prop(g_ctl.payload, g_ctl.tag, slot); }

// A conversation record of `n` messages, the last one's text ending in `tail`.
std::string conversation(int n, const std::string& tail) {
    std::string messages = "[";
    for (int i = 0; i < n; i++) {
        const bool user = i % 2 == 0;
        messages += (i ? "," : "") + std::string("{\"id\":\"m") + std::to_string(i) + "\",\"role\":\"" +
                    (user ? "user" : "assistant") + "\",\"content\":{\"text\":\"第 " + std::to_string(i) +
                    " 条：按月份统计支出并导出表格" + (i == n - 1 ? tail : "") + "\"}" +
                    (user ? ",\"client_message_id\":\"0123456789abcdef0123456789abcd" + std::to_string(10 + i % 90) + "\"" : "") +
                    "}";
    }
    return "{\"id\":\"c1\",\"title\":\"记账本\",\"app_id\":\"a1\",\"messages\":" + messages +
           "],\"latest_run\":{\"id\":\"r1\",\"state\":\"running\",\"progress\":{\"current\":\"coding\"},"
           "\"wallet\":{\"available_minor\":1000000}},\"latest_design\":null}";
}

struct Fixture {
    std::string dir;
    Fixture() {
        char tmpl[] = "/tmp/bench_conversation_XXXXXX";
        dir = mkdtemp(tmpl);
        setenv("HOME", dir.c_str(), 1);
        setenv("HALVEX_CLIENT_DATA", (dir + "/data").c_str(), 1);
        setenv("TAVUN_SECURE_DIR", (dir + "/secure").c_str(), 1);
        tavun::module::register_all();
        register_program();
        tavun::std_lib::register_functions();
        halvex::app::register_start_up_classes();
        halvex::apps::register_apps_classes();
        halvex::api::register_api_classes();
        halvex::ui::register_ui_classes();
        d::register_desktop_classes();
        for (Pval* p : {&g_ctl, &g_replies[0], &g_replies[1], &g_callback}) tavun_gc_roots_static(p);
        ui_set_headless(tavun_pval_int(1));
        g_ctl = d::controller_new(halvex::app::client_config_new(Pval{0, 0}));
        tavun_object_set_prop(g_ctl.payload, g_ctl.tag, d::C_USER, tavun_fn_json_decode(S("{\"id\":1}"), tavun_pval_bool(true), Pval{0, 0}, Pval{0, 0}));
        // The page, its first fetch queued and never answered: the
        // pipeline is driven by calling the fetch's success callback.
        Pval id = S("c1");
        tavun_call_method_dynamic(g_ctl, "openConversation", 16, &id, 1);
    }
    ~Fixture() { std::system(("rm -rf '" + dir + "'").c_str()); }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void prepare(int n) {
    fixture();
    for (int i = 0; i < 2; i++)
        g_replies[i] = tavun_fn_json_decode(S(conversation(n, i ? " (更新)" : "")), tavun_pval_bool(true), Pval{0, 0},
                                            Pval{0, 0});
    static const char NAME[] = "__halvex_desktop_conversation_refresh_ok";
    const Pval bound[] = {get(d::C_REVISION), get(d::C_CONVERSATION), get(d::C_CONVERSATION_EPOCH), g_ctl};
    g_callback = tavun_closure_new(NAME, sizeof NAME - 1, bound, 4);
}

void reply(Pval data) { tavun::compiled::call(g_callback, {data}); }

// An unchanged reply: the keys are computed and compared, nothing is redrawn.
void BM_ConversationReplyUnchanged(benchmark::State& state) {
    prepare(static_cast<int>(state.range(0)));
    reply(g_replies[0]);
    for (auto _ : state) reply(g_replies[0]);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConversationReplyUnchanged)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// A reply whose last message changed: the transcript is drawn again, and
// the window is laid out and painted as the next frame would.
void BM_ConversationReplyChanged(benchmark::State& state) {
    prepare(static_cast<int>(state.range(0)));
    int i = 0;
    for (auto _ : state) {
        reply(g_replies[++i % 2]);
        ui_canvas_render(get(d::C_WINDOW));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConversationReplyChanged)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
