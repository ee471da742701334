// The barcode service: scan_image on a 1600 x 1200 camera-sized frame (a QR
// code and an EAN-13 on a grey, noisy background, and the same frame with
// no code) beside zbarimg and ZXingReader reading the same frame from a PNG
// file, and QR encoding beside libqrencode. The command-line readers are
// timed as whole processes (start, PNG decoding, scan), so the matching
// row of ours decodes the same file before scanning. libqrencode is linked
// into this program only; the runtime does not use it.
#include <benchmark/benchmark.h>

#include <qrencode.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "device/barcode/linear.h"
#include "device/barcode/mod.h"
#include "device/barcode/qr.h"
#include "image_codec/codec.h"

using namespace tavun;
namespace barcode = device::barcode;

namespace {

// The QR payload for both encoders, and the text that the scan check and the command-line readers
// look for.
constexpr const char* URL = "https://pay.example.com/checkout/2f9c6d1e-7a4b-4c8e-9d3f-1b2a3c4d5e6f?amount=12800";

// Paints one frame from a fixed generator seed, so each run scans identical pixels. The noise is
// drawn first and the codes are written over it, which leaves the area around them grey and
// uneven.
image_codec::RgbaImage make_frame(bool with_codes) {
    image_codec::RgbaImage img = image_codec::RgbaImage::create(1600, 1200, 0).take();
    std::mt19937 rng(17);
    for (uint32_t& p : img.pixels) {
        // Grey levels run from 150 to 209. The one value goes into all three colour channels under
        // an opaque alpha.
        uint32_t v = 150 + rng() % 60;
        p = 0xFF000000u | v << 16 | v << 8 | v;
    }
    if (!with_codes) return img;
    auto sym = std::get<barcode::qr::QrSymbol>(barcode::qr::encode(URL, barcode::qr::Ecl::M));
    const uint32_t s = 8, n = static_cast<uint32_t>(sym.modules.size());
    // Each module is 8 pixels wide, and the added 8 modules leave a light margin of four on each
    // side. A symbol of 37 modules would cover (37 + 8) * 8 = 360 pixels a side, its first module
    // starting at pixel 32.
    for (uint32_t y = 0; y < (n + 8) * s; ++y)
        for (uint32_t x = 0; x < (n + 8) * s; ++x) {
            uint32_t mx = x / s, my = y / s;
            // The range tests come first because the coordinates are unsigned: in the margin `my -
            // 4` would wrap round and index far outside the symbol.
            bool dark = mx >= 4 && my >= 4 && mx < n + 4 && my < n + 4 && sym.modules[my - 4][mx - 4];
            img.at(200 + x, 150 + y) = dark ? 0xFF202020u : 0xFFF0F0F0u;
        }
    auto ean = std::get<barcode::linear::EanPattern>(barcode::linear::encode_ean("4006381333931")).modules;
    // An EAN-13 has 95 modules, so with nine light ones on either side at 4 pixels each the strip
    // is (95 + 18) * 4 = 452 pixels wide. It spans columns 900 to 1351, inside the 1600 of the
    // frame.
    for (uint32_t y = 700; y < 1000; ++y)
        for (uint32_t x = 0; x < (ean.size() + 18) * 4; ++x) {
            uint32_t m = x / 4;
            bool dark = m >= 9 && m < ean.size() + 9 && ean[m - 9];
            img.at(900 + x, y) = dark ? 0xFF202020u : 0xFFF0F0F0u;
        }
    return img;
}

// The first call builds both frames, whichever is asked for; later calls return references to the
// same two images.
const image_codec::RgbaImage& frame(bool with_codes) {
    static const image_codec::RgbaImage a = make_frame(true), b = make_frame(false);
    return with_codes ? a : b;
}

std::string frame_file(bool with_codes) {
    static std::string paths[2];
    std::string& p = paths[with_codes];
    if (p.empty()) {
        p = std::string("/tmp/tavun_bench_barcode_") + (with_codes ? "codes" : "empty") + ".png";
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the file is complete before its path is handed out.
        std::ofstream(p, std::ios::binary) << image_codec::encode_png(frame(with_codes)).value();
    }
    return p;
}

void check_codes(benchmark::State& state, const std::vector<barcode::Code>& codes, bool with_codes) {
    // With codes, the scan must give exactly two results with the QR code first; the size test
    // guards `codes[0]`. The EAN's text is not compared. Without codes, any result counts as an
    // error.
    if (with_codes ? codes.size() != 2 || codes[0].text != URL : !codes.empty()) state.SkipWithError("wrong scan result");
}

void BM_ScanFrame(benchmark::State& state) {
    const bool with_codes = state.range(0) != 0;
    for (auto _ : state) {
        std::vector<barcode::Code> codes = barcode::scan_image(frame(with_codes));
        check_codes(state, codes, with_codes);
        benchmark::DoNotOptimize(codes);
    }
}
BENCHMARK(BM_ScanFrame)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_ScanPngFile(benchmark::State& state) {
    const bool with_codes = state.range(0) != 0;
    const std::string path = frame_file(with_codes);
    for (auto _ : state) {
        // The file is opened and read again inside the loop, because the external readers also pay
        // for that on each run.
        std::ifstream f(path, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        std::vector<barcode::Code> codes = barcode::scan_image(image_codec::decode(ss.str()).take());
        check_codes(state, codes, with_codes);
    }
}
BENCHMARK(BM_ScanPngFile)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// Times a shell command from start to exit. Output is read to its end before `pclose` waits for
// the process, and error output is dropped. The text is checked just for the frame with codes.
void run_reader(benchmark::State& state, const std::string& command, const char* expect) {
    const bool with_codes = state.range(0) != 0;
    const std::string path = frame_file(with_codes);
    for (auto _ : state) {
        FILE* p = popen((command + " '" + path + "' 2>/dev/null").c_str(), "r");
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
        if (with_codes && out.find(expect) == std::string::npos) state.SkipWithError("reader missed the code");
    }
}

void BM_ScanPngFileZbarimg(benchmark::State& state) { run_reader(state, "zbarimg -q", URL); }
BENCHMARK(BM_ScanPngFileZbarimg)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_ScanPngFileZXingReader(benchmark::State& state) { run_reader(state, "ZXingReader", URL); }
BENCHMARK(BM_ScanPngFileZXingReader)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_QrEncode(benchmark::State& state) {
    for (auto _ : state) {
        auto r = barcode::qr::encode(URL, barcode::qr::Ecl::M);
        if (!std::holds_alternative<barcode::qr::QrSymbol>(r)) state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_QrEncode)->Unit(benchmark::kMicrosecond);

void BM_QrEncodeLibqrencode(benchmark::State& state) {
    for (auto _ : state) {
        // Version 0 lets the library pick the smallest symbol that fits, at the same correction
        // level M as our encoder.
        QRcode* q = QRcode_encodeString8bit(URL, 0, QR_ECLEVEL_M);
        if (!q) state.SkipWithError("libqrencode failed");
        benchmark::DoNotOptimize(q);
        QRcode_free(q);
    }
}
BENCHMARK(BM_QrEncodeLibqrencode)->Unit(benchmark::kMicrosecond);

}  // namespace
