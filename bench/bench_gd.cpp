// GD drawing over a 4000 x 3000 true-colour image through the exported
// entry points: a filled rectangle over the whole image (opaque, and
// half-transparent so that every pixel blends), 1000 lines across it, and a
// flood fill of the whole image. bench/compare_php_gd.sh times the same
// calls in php-cli with its GD extension.
#include <benchmark/benchmark.h>

#include "tavun.h"
#include "value/pval.h"

using namespace tavun;

namespace {

Pval I(int64_t v) { return value::integer(v); }

Pval big_image() {
    static Pval im = tavun_fn_imagecreatetruecolor(I(4000), I(3000));
    return im;
}

void check_pixel(benchmark::State& state, int x, int y, int64_t want) {
    if (value::int_of(tavun_fn_imagecolorat(big_image(), I(x), I(y))) != want) state.SkipWithError("wrong pixel");
}

void BM_FilledRectangle(benchmark::State& state) {
    Pval im = big_image();
    int64_t c = 0;
    for (auto _ : state) {
        c = c == 0xFF0000 ? 0x00FF00 : 0xFF0000;
        tavun_fn_imagefilledrectangle(im, I(0), I(0), I(3999), I(2999), I(c));
    }
    check_pixel(state, 1234, 2345, c);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilledRectangle)->Unit(benchmark::kMillisecond);

void BM_FilledRectangleBlended(benchmark::State& state) {
    Pval im = big_image();
    for (auto _ : state) tavun_fn_imagefilledrectangle(im, I(0), I(0), I(3999), I(2999), I(0x40FFFFFF));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilledRectangleBlended)->Unit(benchmark::kMillisecond);

void BM_Lines1000(benchmark::State& state) {
    Pval im = big_image();
    for (auto _ : state)
        for (int i = 0; i < 1000; i++) tavun_fn_imageline(im, I(0), I(i * 3), I(3999), I(2999 - i * 3), I(0x0000FF));
    check_pixel(state, 0, 0, 0x0000FF);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Lines1000)->Unit(benchmark::kMillisecond);

void BM_FillWholeImage(benchmark::State& state) {
    Pval im = big_image();
    tavun_fn_imagefilledrectangle(im, I(0), I(0), I(3999), I(2999), I(0));
    int64_t c = 0;
    for (auto _ : state) {
        c = c == 0x123456 ? 0 : 0x123456;
        tavun_fn_imagefill(im, I(2000), I(1500), I(c));
    }
    check_pixel(state, 3999, 2999, c);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FillWholeImage)->Unit(benchmark::kMillisecond);

}  // namespace
