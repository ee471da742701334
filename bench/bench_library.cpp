// The library page under typing: 500 application tiles in the page's grid,
// each keystroke of the own tab's search re-rendering the tiles that match
// (ApplicationsView::render, as the loader's search handler calls it) and
// painting the window, which has to fit one 16 ms frame. The queries cycle
// through a narrowing and a widening search, so both few and many tiles are
// drawn. A keystroke puts back the tiles the last one made where a fresh
// tile would be the same; the widest case makes all 500 anew.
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

Pval g_config{}, g_window{}, g_parts{}, g_apps{}, g_noop{}, g_other{};

Pval noop() { return tavun_pval_null(); }

struct Fixture {
    std::string dir;
    Fixture() {
        char tmpl[] = "/tmp/bench_library_XXXXXX";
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
        tavun::compiled::register_function("bench_library_noop", noop, 0);
        for (Pval* p : {&g_config, &g_window, &g_parts, &g_apps, &g_noop, &g_other}) tavun_gc_roots_static(p);
        ui_set_headless(tavun_pval_int(1));
        g_config = halvex::app::client_config_new(Pval{0, 0});
        g_window = ui_window_create(S("library"), tavun_pval_int(1240), tavun_pval_int(840));
        Pval page = halvex::ui::make_widget("Column", {tavun_pval_int(16), tavun_pval_int(28)});
        halvex::ui::widget_call(g_window, "setContent", {page});
        g_noop = tavun_closure_new("bench_library_noop", 18, nullptr, 0);
        g_other = tavun_closure_new("bench_library_noop", 18, nullptr, 0);
        g_parts = d::library_build(page, S("mine"), g_noop, g_noop, g_noop, g_noop);
        std::string items = "[";
        const char* states[] = {"ready", "creating", "failed", "draft"};
        for (int i = 0; i < 500; i++)
            items += (i ? "," : "") + std::string("{\"id\":") + std::to_string(i + 1) + ",\"name\":\"客户管理 Tool " +
                     std::to_string(i) + "\",\"state\":\"" + states[i % 4] + "\",\"current_version\":\"1." +
                     std::to_string(i % 9) + "\"" + (i % 5 == 0 ? ",\"source_app_id\":7" : "") + "}";
        items += "]";
        g_apps = tavun_fn_json_decode(S(items), tavun_pval_bool(true), Pval{0, 0}, Pval{0, 0});
    }
    ~Fixture() { std::system(("rm -rf '" + dir + "'").c_str()); }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

Pval part(int i) { return tavun_array_get_quiet(g_parts, tavun_pval_int(i)); }

void render(const std::string& query, Pval on_open) {
    d::library_render(g_config, part(1), part(2), g_apps, S(query), on_open, g_noop, g_noop, g_noop, g_noop, g_noop);
}

// One keystroke: the filter, the tiles and the painted frame.
void BM_LibraryKeystroke(benchmark::State& state) {
    fixture();
    const char* queries[] = {"", "t", "to", "too", "tool", "tool 4", "tool 49", "tool 4", "tool", "客户"};
    size_t k = 0;
    for (auto _ : state) {
        render(queries[k++ % std::size(queries)], g_noop);
        ui_canvas_render(g_window);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LibraryKeystroke)->Unit(benchmark::kMillisecond)->UseRealTime();

// The widest case: all 500 tiles made anew and painted (the open callback
// alternates, so no tile of the last render is the same).
void BM_LibraryAllTiles(benchmark::State& state) {
    fixture();
    size_t k = 0;
    for (auto _ : state) {
        render("", k++ % 2 ? g_other : g_noop);
        ui_canvas_render(g_window);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LibraryAllTiles)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
