// The client kit's formatters over 10^6 calls each beside php-cli running
// the same PHP on the same inputs (php's time is measured inside php with
// hrtime and reported as a counter), and 100 application tiles with
// cached images built and painted again, as a page refresh does (the goal:
// well within one 16 ms frame); and the shared views' two heavy paths, each
// also within a 16 ms frame: a 500-message transcript rendered and painted,
// and a 10 KB delivery note fitted to its two preview lines.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "app.h"
#include "module/module.h"
#include "std_lib.h"
#include "compiled.h"
#include "ui.h"

namespace ui = halvex::ui;

namespace {

Pval S(const std::string& s) { return tavun_pval_string(s.data(), s.size()); }
std::string text(Pval v) {
    size_t n = 0;
    const char* p = tavun_string_bytes(&v, &n);
    return std::string(p, n);
}

void setup() {
    static bool done = false;
    if (done) return;
    done = true;
    tavun::module::register_all();
    register_program();
    tavun::std_lib::register_functions();
    halvex::app::register_start_up_classes();
    ui::register_ui_classes();
    ui_set_headless(tavun_pval_int(1));
}

// php-cli's ns per call of the same loop.
double php_ns_per_call(const std::string& body) {
    const std::string script = R"(<?php
function money($minor) {
    if (!is_int($minor)) return "—";
    $negative = $minor < 0; $a = abs($minor);
    $fraction = str_pad((string)($a % 1000000), 6, "0", STR_PAD_LEFT);
    $fraction = str_pad(rtrim($fraction, "0"), 2, "0");
    return ($negative ? "-¥" : "¥") . intdiv($a, 1000000) . "." . $fraction;
}
function amount($text) {
    if (!preg_match('/^([0-9]{1,8})(?:\.([0-9]{1,6}))?$/D', trim($text), $m)) return null;
    return intval($m[1]) * 1000000 + intval(str_pad($m[2] ?? "", 6, "0"));
}
function shorten($text, $max = 30) { return mb_strlen($text) > $max ? mb_substr($text, 0, $max) . "…" : $text; }
$n = 1000000; $t = hrtime(true); $sink = 0;
for ($i = 0; $i < $n; $i++) { )" + body + R"( }
echo (hrtime(true) - $t) / $n;
)";
    char path[] = "/tmp/bench_client_ui_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return 0;
    (void)!write(fd, script.data(), script.size());
    ::close(fd);
    std::string out;
    if (FILE* p = popen(("php -d opcache.enable_cli=1 -d opcache.jit=tracing -d opcache.jit_buffer_size=64M " +
                         std::string(path) + " 2>/dev/null").c_str(), "r")) {
        char buf[256];
        size_t k;
        while ((k = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, k);
        pclose(p);
    }
    ::unlink(path);
    return out.empty() ? 0 : std::atof(out.c_str());
}

void BM_Money(benchmark::State& state) {
    setup();
    int64_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(ui::ui_money(tavun_pval_int(1234567 + (i++ & 1023))));
    state.counters["php_ns"] = php_ns_per_call("$sink += strlen(money(1234567 + ($i & 1023)));");
}
void BM_Amount(benchmark::State& state) {
    setup();
    Pval t = S(" 12345.678 ");
    for (auto _ : state) benchmark::DoNotOptimize(ui::ui_amount(t));
    state.counters["php_ns"] = php_ns_per_call("$sink += amount(' 12345.678 ');");
}
void BM_Short(benchmark::State& state) {
    setup();
    Pval t = S("一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三");
    for (auto _ : state) benchmark::DoNotOptimize(ui::ui_short(t, Pval{0, 0}));
    state.counters["php_ns"] = php_ns_per_call("$sink += strlen(shorten('一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三'));");
}

// 100 tiles whose images are in the cache: built and the window painted.
void BM_HundredIconTiles(benchmark::State& state) {
    setup();
    char tmpl[] = "/tmp/bench_icons_XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    setenv("HALVEX_CLIENT_DATA", dir.c_str(), 1);
    Pval config = halvex::app::client_config_new(Pval{0, 0});
    unsetenv("HALVEX_CLIENT_DATA");
    std::system(("convert -size 64x64 xc:#336699 '" + dir + "/i.png' 2>/dev/null").c_str());
    std::ifstream in(dir + "/i.png", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    const std::string url = "data:image/png;base64," + text(tavun_base64_encode(S(bytes)));
    Pval app = tavun_fn_json_decode(
        S("{\"name\":\"a\",\"icon\":{\"mime_type\":\"image/png\",\"data_url\":\"" + url + "\",\"byte_size\":" +
          std::to_string(bytes.size()) + "}}"),
        tavun_pval_bool(true), Pval{0, 0}, Pval{0, 0});
    tavun_gc_roots_static(&app);
    Pval window = ui::make_widget("Window", {S("t"), tavun_pval_int(1240), tavun_pval_int(840)});
    ui::application_icon_make(config, app, tavun_pval_int(44));  // warms the cache
    for (auto _ : state) {
        Pval grid = ui::make_widget("Grid", {tavun_pval_int(10), tavun_pval_int(8)});
        for (int k = 0; k < 100; k++) ui::widget_call(grid, "add", {ui::application_icon_make(config, app, tavun_pval_int(44))});
        ui::widget_call(window, "setContent", {grid});
        ui_canvas_render(window);
    }
    std::system(("rm -rf '" + dir + "'").c_str());
}

// 500 messages (text, replies, attachments) rendered into the list of a
// window (argument 0), and the window painted too (argument 1), as a
// conversation refresh does. The window's first paint (glyphs, the frame
// buffer) happens once before the timed refreshes.
Pval bench_image(Pval id, Pval bubble) {
    (void)id;
    ui::messages_image(bubble, S("/nonexistent.png"));
    return tavun_pval_null();
}
void BM_TranscriptFiveHundredMessages(benchmark::State& state) {
    setup();
    tavun::compiled::register_function("bench_transcript_image", bench_image, 2);
    std::string json = "[";
    for (int k = 0; k < 500; k++) {
        if (k) json += ",";
        json += k % 2 ? R"({"role":"assistant","content":{"reply":"好的，已经按你的要求调整了记账分类和月度统计。)"
                      : R"({"role":"user","content":{"text":"把分类改成餐饮、交通和其他，再加一个月度统计)";
        json += k % 10 == 0 ? R"(","attachment_ids":["img1a"]}})" : R"("}})";
    }
    json += "]";
    static Pval messages = tavun_fn_json_decode(S(json), tavun_pval_bool(true), Pval{0, 0}, Pval{0, 0});
    tavun_gc_roots_static(&messages);
    static Pval window = ui::make_widget("Window", {S("t"), tavun_pval_int(1240), tavun_pval_int(840)});
    static Pval list = ui::make_widget("Column", {tavun_pval_int(12), tavun_pval_int(0)});
    tavun_gc_roots_static(&window);
    tavun_gc_roots_static(&list);
    ui::widget_call(window, "setContent", {ui::make_widget("ScrollView", {list})});
    static Pval on_image = tavun_closure_new("bench_transcript_image", 22, nullptr, 0);
    tavun_gc_roots_static(&on_image);
    ui::messages_render(list, messages, tavun_pval_bool(false), on_image, tavun_pval_null());
    ui_canvas_render(window);
    for (auto _ : state) {
        ui::messages_render(list, messages, tavun_pval_bool(false), on_image, tavun_pval_null());
        if (state.range(0)) ui_canvas_render(window);
    }
    state.counters["messages"] = static_cast<double>(tavun_count(messages).payload);
}

// A 10 KB note (ten paragraphs of mixed Chinese and Latin text) fitted to
// the panel's 205 px preview with the toolkit's own text metrics.
void BM_FitTenKilobyteNote(benchmark::State& state) {
    setup();
    std::string note;
    while (note.size() < 10240)
        note += "本次更新修复了记账本的分类统计 and the monthly export, 并调整了界面的间距与字号。\n";
    static Pval notes = S(note);
    tavun_gc_roots_static(&notes);
    static Pval canvas = ui::make_widget("Canvas", {tavun_pval_int(1), tavun_pval_int(1)});
    tavun_gc_roots_static(&canvas);
    for (auto _ : state)
        benchmark::DoNotOptimize(ui::delivery_preview(notes, tavun_pval_int(205), tavun_pval_int(12), canvas));
    state.counters["bytes"] = static_cast<double>(note.size());
}

}  // namespace

BENCHMARK(BM_Money);
BENCHMARK(BM_Amount);
BENCHMARK(BM_Short);
BENCHMARK(BM_HundredIconTiles)->Unit(benchmark::kMillisecond);
// A fixed count of refreshes: without a collector in this program the
// cleared bubbles stay in the UI context, and the frame's scans over every
// widget would otherwise grow with the run's length.
BENCHMARK(BM_TranscriptFiveHundredMessages)->Arg(0)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TranscriptFiveHundredMessages)->Arg(1)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FitTenKilobyteNote)->Unit(benchmark::kMillisecond);
