// The desktop controller's two paths that run most: a scripted reply
// carried into the widget tree (the 50 ms tick that delivers it through the
// request wrapper, the callback's text change and the render of the
// window), and the 500 ms page tick while the window's width is unchanged,
// with no layout callback and with one that compares the width (what the
// creation page's callback does before it re-arranges): neither may lay the
// window out. The backend is the tests' scripted backend on loopback.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "api.h"
#include "app.h"
#include "apps.h"
#include "desktop.h"
#include "module/module.h"
#include "program.h"
#include "std_lib.h"
#include "support/scripted_backend.h"
#include "ui.h"

using testsupport::BackendReply;
using testsupport::BackendRequest;
using testsupport::ScriptedBackend;
namespace d = halvex::desktop;

bool bench_desktop_window_stale(uint64_t window);

namespace {

Pval S(const std::string& s) { return tavun_pval_string(s.data(), s.size()); }

Pval g_ctl{}, g_label{}, g_last_width{};

Pval get(uint32_t slot) { return tavun_object_get_prop(g_ctl.payload, g_ctl.tag, slot); }
void put(uint32_t slot, Pval v) { tavun_object_set_prop(g_ctl.payload, g_ctl.tag, slot, v); }

// The reply's callback: the page shows the reply's name.
Pval on_reply(Pval data) {
    halvex::ui::widget_call(g_label, "setText", {tavun_array_get_quiet(data, S("name"))});
    return tavun_pval_null();
}
// A layout callback that re-arranges only when the page's width moved.
Pval on_layout() {
    Pval bounds = halvex::ui::widget_call(get(d::C_PAGE), "getBounds", {});
    Pval width = tavun_array_get_quiet(bounds, S("width"));
    if (tavun_identical(width, g_last_width).payload) return tavun_pval_null();
    g_last_width = width;
    return tavun_pval_null();
}

struct Fixture {
    std::string dir;
    std::unique_ptr<ScriptedBackend> server;
    Fixture() {
        char tmpl[] = "/tmp/bench_desktop_XXXXXX";
        dir = mkdtemp(tmpl);
        server = std::make_unique<ScriptedBackend>([](const BackendRequest& r) {
            if (r.path == "/api/v1/billing/account") return BackendReply::ok("{\"available_minor\":1000000}");
            return BackendReply::ok("{\"name\":\"记账本\"}");
        });
        setenv("HOME", dir.c_str(), 1);
        setenv("HALVEX_CLIENT_DATA", (dir + "/data").c_str(), 1);
        setenv("TAVUN_SECURE_DIR", (dir + "/secure").c_str(), 1);
        setenv("HALVEX_CLIENT_ORIGIN", server->origin().c_str(), 1);
        tavun::module::register_all();
        register_program();
        tavun::std_lib::register_functions();
        halvex::app::register_start_up_classes();
        halvex::apps::register_apps_classes();
        halvex::api::register_api_classes();
        halvex::ui::register_ui_classes();
        d::register_desktop_classes();
        tavun::compiled::register_function("bench_desktop_reply", on_reply, 1);
        tavun::compiled::register_function("bench_desktop_layout", on_layout, 0);
        tavun_gc_roots_static(&g_ctl);
        tavun_gc_roots_static(&g_label);
        tavun_gc_roots_static(&g_last_width);
        ui_set_headless(tavun_pval_int(1));
        g_ctl = d::controller_new(halvex::app::client_config_new(Pval{0, 0}));
        tavun_call_method_dynamic(g_ctl, "run", 3, nullptr, 0);
        put(d::C_USER, tavun_fn_json_decode(S("{\"id\":1,\"nickname\":\"Ada\"}"), tavun_pval_bool(true),
                                            Pval{0, 0}, Pval{0, 0}));
        tavun_call_method_dynamic(g_ctl, "home", 4, nullptr, 0);
        g_label = halvex::ui::ui_text(S("未加载"));
        halvex::ui::widget_call(get(d::C_PAGE), "add", {g_label});
        ui_canvas_render(get(d::C_WINDOW));
    }
    ~Fixture() { std::system(("rm -rf '" + dir + "'").c_str()); }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void tick(int64_t ms) {
    ui_tick(tavun_pval_null(), tavun_pval_int(ms));
    ui_drain_main_queue();
}

void BM_ReplyToTree(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        halvex::ui::widget_call(g_label, "setText", {S("未加载")});
        ui_canvas_render(get(d::C_WINDOW));
        const size_t before = f.server->requests().size();
        Pval args[] = {S("GET"), S("/api/v1/apps/1"), tavun_pval_null(),
                       tavun_closure_new("bench_desktop_reply", 19, nullptr, 0), S(""), tavun_pval_null(),
                       tavun_pval_null(), get(d::C_REVISION)};
        tavun_call_method_dynamic(g_ctl, "request", 7, args, 8);
        while (f.server->requests().size() == before) std::this_thread::sleep_for(std::chrono::microseconds(50));
        // The worker has the reply once its thread has ended.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        state.ResumeTiming();
        tick(50);
        ui_canvas_render(get(d::C_WINDOW));
    }
    Pval t = halvex::ui::widget_call(g_label, "getText", {});
    size_t n = 0;
    const char* p = tavun_string_bytes(&t, &n);
    if (std::string(p, n) != "记账本") state.SkipWithError("the reply did not reach the tree");
}
BENCHMARK(BM_ReplyToTree)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PageTickWidthUnchanged(benchmark::State& state) {
    fixture();
    const bool callback = state.range(0) != 0;
    put(d::C_DESKTOP_LAYOUT, callback ? tavun_closure_new("bench_desktop_layout", 20, nullptr, 0) : tavun_pval_null());
    Pval tick_args[] = {g_ctl};
    Pval page_tick = tavun_closure_new("__halvex_desktop_tick_layout", 28, nullptr, 0);
    tavun_call_callable(page_tick, tick_args, 1);
    ui_canvas_render(get(d::C_WINDOW));
    bool laid_out = false;
    for (auto _ : state) {
        tavun_call_callable(page_tick, tick_args, 1);
        laid_out = laid_out || bench_desktop_window_stale(get(d::C_WINDOW).payload);
    }
    put(d::C_DESKTOP_LAYOUT, tavun_pval_null());
    if (laid_out) state.SkipWithError("the page tick changed the window");
}
BENCHMARK(BM_PageTickWidthUnchanged)->Arg(0)->Arg(1)->Unit(benchmark::kNanosecond);

// For scale: a render of the window when nothing changed.
void BM_RenderUnchanged(benchmark::State& state) {
    fixture();
    ui_canvas_render(get(d::C_WINDOW));
    for (auto _ : state) ui_canvas_render(get(d::C_WINDOW));
}
BENCHMARK(BM_RenderUnchanged)->Unit(benchmark::kMicrosecond);

}  // namespace
