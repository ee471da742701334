// Picture conversions of the encoders: RGBA to NV12 (with the coefficients
// of codec's pixel conversions for the matrix) on up to 8 scoped
// workers, NV12 to I420, and fitting a picture into the broadcast size.
#include <algorithm>
#include <cmath>
#include <thread>

#include "stream/stream.h"
#include "support/processors.h"

namespace tavun::stream {

namespace {

inline uint8_t luma(const codec::RgbToYuv& k, uint32_t p) {
    const int r = p >> 16 & 0xFF, g = p >> 8 & 0xFF, b = p & 0xFF;
    return static_cast<uint8_t>(((k.y[0] * r + k.y[1] * g + k.y[2] * b + 128) >> 8) + 16);
}

// Picture rows [2*first, 2*last) and their chroma rows [first, last).
void convert_rows(const image_codec::RgbaImage& pic, const codec::RgbToYuv& k, uint8_t* out, size_t first,
                  size_t last) {
    const size_t w = pic.width, h = pic.height;
    const uint32_t* px = pic.pixels.data();
    for (size_t y = 2 * first; y < std::min(2 * last, h); ++y) {
        const uint32_t* row = px + y * w;
        uint8_t* dst = out + y * w;
        for (size_t x = 0; x < w; ++x) dst[x] = luma(k, row[x]);
    }
    uint8_t* chroma = out + w * h;
    for (size_t c = first; c < std::min(last, h / 2); ++c) {
        const uint32_t* r0 = px + 2 * c * w;
        const uint32_t* r1 = r0 + w;
        uint8_t* dst = chroma + c * w;
        for (size_t j = 0; j + 1 < w; j += 2) {
            const uint32_t a = r0[j], b = r0[j + 1], cc = r1[j], d = r1[j + 1];
            const int r = static_cast<int>(((a >> 16 & 0xFF) + (b >> 16 & 0xFF) + (cc >> 16 & 0xFF) + (d >> 16 & 0xFF)) >> 2);
            const int g = static_cast<int>(((a >> 8 & 0xFF) + (b >> 8 & 0xFF) + (cc >> 8 & 0xFF) + (d >> 8 & 0xFF)) >> 2);
            const int bl = static_cast<int>(((a & 0xFF) + (b & 0xFF) + (cc & 0xFF) + (d & 0xFF)) >> 2);
            dst[j] = static_cast<uint8_t>(((k.u[0] * r + k.u[1] * g + k.u[2] * bl + 128) >> 8) + 128);
            dst[j + 1] = static_cast<uint8_t>(((k.v[0] * r + k.v[1] * g + k.v[2] * bl + 128) >> 8) + 128);
        }
    }
}

}  // namespace

unsigned nv12_workers(uint32_t height, unsigned workers) {
    // The processors this thread may run on: a process pinned to a few
    // gets as many slices, not the machine's count of threads fighting
    // over them.
    if (workers == 0) workers = unsigned(std::min<uint64_t>(support::usable_processors(), 8));
    workers = std::clamp(workers, 1u, 8u);
    return std::min(workers, std::max(1u, height / 2));
}

std::vector<uint8_t> rgba_to_nv12(const image_codec::RgbaImage& pic, unsigned workers) {
    return rgba_to_nv12(pic, codec::YuvMatrix::Bt601, workers);
}

std::vector<uint8_t> rgba_to_nv12(const image_codec::RgbaImage& pic, codec::YuvMatrix matrix, unsigned workers) {
    std::vector<uint8_t> out;
    rgba_to_nv12_into(pic, matrix, out, workers);
    return out;
}

void rgba_to_nv12_into(const image_codec::RgbaImage& pic, codec::YuvMatrix matrix, std::vector<uint8_t>& out,
                       unsigned workers) {
    const codec::RgbToYuv& k = codec::rgb_to_yuv(matrix);
    const size_t w = pic.width, h = pic.height;
    // Every byte is written below for an even width; otherwise, and for a
    // picture without its pixels, the bytes left out are 0.
    if (w % 2 != 0 || h == 0 || pic.pixels.size() < w * h) out.assign(3 * w * h / 2, 0);
    else out.resize(3 * w * h / 2);
    if (w == 0 || h == 0 || pic.pixels.size() < w * h) return;
    const size_t n = nv12_workers(pic.height, workers);
    const size_t chroma_rows = h / 2;
    const size_t per = std::max<size_t>(1, (chroma_rows + n - 1) / n);
    // Slices of 2*per picture rows; the last takes an odd final row too.
    const size_t slices = std::max<size_t>(1, (h + 2 * per - 1) / (2 * per));
    const size_t started = std::min(n, slices);
    if (started <= 1) {
        convert_rows(pic, k, out.data(), 0, (h + 1) / 2);
        return;
    }
    std::vector<std::thread> threads;
    threads.reserve(started - 1);
    for (size_t i = 1; i < started; ++i) {
        const size_t last = i + 1 == started ? (h + 1) / 2 : per * (i + 1);
        threads.emplace_back(convert_rows, std::cref(pic), std::cref(k), out.data(), per * i, last);
    }
    convert_rows(pic, k, out.data(), 0, per);
    for (std::thread& t : threads) t.join();
}

std::vector<uint8_t> nv12_to_i420(const std::vector<uint8_t>& nv12, uint32_t width, uint32_t height) {
    const size_t y = size_t{width} * height;
    std::vector<uint8_t> out(nv12.size());
    if (nv12.size() < y) return out;
    std::copy(nv12.begin(), nv12.begin() + static_cast<std::ptrdiff_t>(y), out.begin());
    const size_t rest = nv12.size() - y, u = (rest + 1) / 2;
    for (size_t i = 0; i < rest; ++i) out[y + (i % 2 == 0 ? i / 2 : u + i / 2)] = nv12[y + i];
    return out;
}

image_codec::RgbaImage fit_frame(const image_codec::RgbaImage& pic, uint32_t tw, uint32_t th) {
    if (pic.width == tw && pic.height == th) return pic;
    const double scale = std::min(static_cast<double>(tw) / std::max(pic.width, 1u),
                                  static_cast<double>(th) / std::max(pic.height, 1u));
    auto side = [](double v, uint32_t limit) {
        v = std::round(v);
        const uint32_t s = v <= 0 ? 0 : v >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
        return std::clamp<uint32_t>(s, 1, std::max(limit, 1u));
    };
    const uint32_t nw = side(pic.width * scale, tw), nh = side(pic.height * scale, th);
    image_codec::RgbaImage out;
    out.width = tw;
    out.height = th;
    out.pixels.assign(size_t{tw} * th, 0xFF000000u);
    auto resized = image_codec::resize_bilinear(pic, nw, nh);
    if (!resized) return out;
    const uint32_t x0 = (tw - nw) / 2, y0 = (th - nh) / 2;
    for (uint32_t y = 0; y < nh; ++y)
        std::copy_n(resized->pixels.begin() + static_cast<std::ptrdiff_t>(size_t{y} * nw), nw,
                    out.pixels.begin() + static_cast<std::ptrdiff_t>(size_t{y0 + y} * tw + x0));
    return out;
}

}  // namespace tavun::stream
