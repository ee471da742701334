// GD drawing over a 4000 x 3000 true-colour image through the exported
// entry points: a filled rectangle over the whole image (opaque, and
// half-transparent so that every pixel blends), 1000 lines across it, and a
// flood fill of the whole image. bench/compare_php_gd.sh times the same
// calls in php-cli with its GD extension. Then the pixel movers over a
// photo-like image: imagecopyresampled of 4000 x 3000 down to 800 x 600,
// imagerotate by 30 degrees, the Gaussian blur filter, and imagepng and
// imagejpeg of 2000 x 1500 written to a file.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <unistd.h>

#include "media_image/image_value.h"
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

// A photo-like true-colour image: smooth gradients with a fine texture, the
// same formula as bench/compare_php_gd.sh draws with imagesetpixel.
Pval photo(int w, int h) {
    Pval im = tavun_fn_imagecreatetruecolor(I(w), I(h));
    auto* img = media_image::image_of(im);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const int64_t c = (((x * 255 / w + (x * y) % 7) & 255) << 16) | (((y * 255 / h + (x ^ y) % 5) & 255) << 8) |
                              (((x + y) * 127 / (w + h) + x % 3) & 255);
            img->pixels[img->index(x, y)] = static_cast<uint32_t>(0xFF000000u | c);
        }
    return im;
}

Pval photo_large() {
    static Pval im = photo(4000, 3000);
    return im;
}
Pval photo_medium() {
    static Pval im = photo(2000, 1500);
    return im;
}

void BM_CopyResampled4000x3000To800x600(benchmark::State& state) {
    Pval src = photo_large();
    Pval dst = tavun_fn_imagecreatetruecolor(I(800), I(600));
    for (auto _ : state)
        tavun_fn_imagecopyresampled(dst, src, I(0), I(0), I(0), I(0), I(800), I(600), I(4000), I(3000));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CopyResampled4000x3000To800x600)->Unit(benchmark::kMillisecond);

void BM_Rotate30(benchmark::State& state) {
    Pval src = photo_medium();
    for (auto _ : state) benchmark::DoNotOptimize(tavun_fn_imagerotate(src, value::floating(30), I(0), value::absent()));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Rotate30)->Unit(benchmark::kMillisecond);

void BM_FilterGaussianBlur(benchmark::State& state) {
    Pval im = photo(2000, 1500);
    const Pval none = value::absent();
    for (auto _ : state) tavun_fn_imagefilter(im, I(7), none, none, none, none);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilterGaussianBlur)->Unit(benchmark::kMillisecond);

std::string out_path(const char* ext) { return "/tmp/tavun_bench_gd_" + std::to_string(getpid()) + ext; }

void BM_WritePng(benchmark::State& state) {
    Pval im = photo_medium();
    const std::string path = out_path(".png");
    for (auto _ : state) tavun_fn_imagepng(im, value::from_str(path));
    std::remove(path.c_str());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WritePng)->Unit(benchmark::kMillisecond);

void BM_WriteJpeg(benchmark::State& state) {
    Pval im = photo_medium();
    const std::string path = out_path(".jpg");
    for (auto _ : state) tavun_fn_imagejpeg(im, value::from_str(path), I(-1));
    std::remove(path.c_str());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteJpeg)->Unit(benchmark::kMillisecond);

}  // namespace
