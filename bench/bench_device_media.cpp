// Sound mixing and print pages: one 882-frame mixing pass of 64 looping
// voices (real time allows 20 ms per pass), and whole PDF print pages (an
// A4 text page rastered, JPEG-encoded and laid out). Each checks its
// result.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "device/print.h"
#include "device/sound.h"
#include "device/wav.h"

namespace {

using namespace tavun::device;

void BM_MixPass64Voices(benchmark::State& state) {
    sound::Mixer mixer;
    auto tone = std::make_shared<const sound::PcmAudio>(
        sound::to_output_form(wav::sine(0, 44100, 44100, 440, 0.5), 44100, 1));
    for (int i = 0; i < 64; ++i) mixer.add(tone, true, 0.05f);
    int16_t out[sound::CHUNK * 2];
    for (auto _ : state) {
        if (!mixer.mix(0, 0, out)) state.SkipWithError("nothing mixed");
        benchmark::DoNotOptimize(out);
    }
    state.counters["passes/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MixPass64Voices);

void BM_PdfTextPage(benchmark::State& state) {
    std::string text;
    for (int i = 0; i < 46; ++i) text += (i ? "\n" : "") + std::string("The quick brown fox jumps over the lazy dog, line ") + std::to_string(i);
    for (auto _ : state) {
        auto pages = print::text_pages(text, {});
        std::string pdf = print::pdf_bytes(pages, 595, 842, "Bench");
        if (pages.size() != 1 || pdf.size() < 5000) state.SkipWithError(("unexpected output: " + std::to_string(pages.size()) + " pages, " + std::to_string(pdf.size()) + " bytes").c_str());
        benchmark::DoNotOptimize(pdf);
    }
    state.counters["pages/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PdfTextPage)->Unit(benchmark::kMillisecond);

}  // namespace
