// The imagefilter modes and general rotation.
#include "gd_filter/filter.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>

#include "gd_filter/rotate.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"

namespace tavun::gd_filter {

using media_image::alpha7_of;
using media_image::alpha_byte_of;
using media_image::GdImage;

namespace {

struct Rgba {
    int64_t r, g, b, a;  // a: GD alpha 0..127
};

// Unpacks a pixel word laid out as alpha byte, red, green, blue from the top; only the alpha is
// converted, to GD's scale where 0 is opaque and 127 fully transparent.
Rgba split(uint32_t w) {
    return {(w >> 16) & 0xFF, (w >> 8) & 0xFF, w & 0xFF, static_cast<int64_t>(alpha7_of(w >> 24))};
}

// Nothing is masked here, so r, g and b must already be 0..255 and a 0..127; a larger value would
// spill into the neighbouring channel's bits.
uint32_t word_of(int64_t r, int64_t g, int64_t b, int64_t a) {
    return (alpha_byte_of(static_cast<uint32_t>(a)) << 24) | (static_cast<uint32_t>(r) << 16) |
           (static_cast<uint32_t>(g) << 8) | static_cast<uint32_t>(b);
}

int64_t clamp255(int64_t v) { return std::clamp<int64_t>(v, 0, 255); }

// A float or double channel clamped to 0..255 and truncated; NaN gives 0.
template <typename F>
int64_t channel_of(F v) {
    // The negated test catches NaN as well as zero and negatives. Both bounds come before the
    // cast, because casting an out-of-range float to an integer is undefined.
    if (!(v > 0)) return 0;
    if (v >= 255) return 255;
    return static_cast<int64_t>(v);
}

Pval yes() { return value::boolean(true); }
Pval no() { return value::boolean(false); }

// Follows one level of reference; a reference without a payload is returned as it is.
Pval deref(Pval v) {
    if (type_code(v) == TAVUN_T_REFERENCE && v.payload) return reinterpret_cast<RefCell*>(v.payload)->value;
    return v;
}

Pval arg(const std::vector<Pval>& args, size_t i) { return i < args.size() ? deref(args[i]) : value::absent(); }

// Averages each pixel with its eight neighbours, channel by channel, giving similar neighbours
// more weight. The image is rewritten in place, so the scan order is part of the result.
void selective_blur(GdImage& img) {
    const int64_t w = img.width, h = img.height;
    for (int64_t y = 0; y < h; y++)
        for (int64_t x = 0; x < w; x++) {
            const uint32_t c = img.pixels[img.index(x, y)];
            uint32_t n[9];
            int k = 0;
            // k runs row by row, so n[4] is the pixel itself. Neighbours beyond the edge count as
            // word 0, black, and still take part in the average.
            for (int64_t dy = -1; dy <= 1; dy++)
                for (int64_t dx = -1; dx <= 1; dx++, k++)
                    n[k] = img.inside(x + dx, y + dy) ? img.pixels[img.index(x + dx, y + dy)] : 0u;
            int64_t out[3];
            for (int ch = 0; ch < 3; ch++) {
                const int shift = 16 - 8 * ch;
                const float cv = static_cast<float>((c >> shift) & 0xFF);
                float weight[9], sum = 0;
                for (int i = 0; i < 9; i++) {
                    const float nv = static_cast<float>((n[i] >> shift) & 0xFF);
                    // The weight is the inverse of the difference: a channel of 100 beside 104
                    // gives 1/4. Equal values get 1, which also avoids a division by zero, and the
                    // centre is fixed at 0.5.
                    weight[i] = i == 4 ? 0.5f : (nv == cv ? 1.0f : 1.0f / std::fabs(cv - nv));
                    sum += weight[i];
                }
                // After this the weights total 1, so the weighted sum below stays on the 0..255
                // scale.
                if (sum != 0)
                    for (float& wt : weight) wt /= sum;
                float v = 0;
                for (int i = 0; i < 9; i++) v += weight[i] * static_cast<float>((n[i] >> shift) & 0xFF);
                out[ch] = channel_of(v);
            }
            const int64_t a = img.inside(x + 1, y + 1) ? split(n[8]).a : 0;
            put_pixel(img, x, y, out[0], out[1], out[2], a);
        }
}

Pval pixelate(GdImage& img, int64_t block, bool advanced) {
    if (block < 1) return no();
    // Cells of one pixel would change nothing, so the image is left untouched.
    if (block == 1) return yes();
    for (int64_t by = 0; by < img.height; by += block)
        for (int64_t bx = 0; bx < img.width; bx += block) {
            // Cells at the right and bottom are cut at the edge: width 10 with block 4 gives
            // columns of 4, 4 and 2. The sums cannot overflow even for a huge block, since bx is
            // above 0 only when block is smaller than the width.
            const int64_t ex = std::min<int64_t>(bx + block, img.width), ey = std::min<int64_t>(by + block, img.height);
            // The plain mode paints the whole cell in the colour of its top-left pixel; the
            // advanced one replaces that with the cell's mean.
            Rgba c = split(img.pixels[img.index(bx, by)]);
            if (advanced) {
                int64_t s[4] = {0, 0, 0, 0};
                for (int64_t y = by; y < ey; y++)
                    for (int64_t x = bx; x < ex; x++) {
                        Rgba p = split(img.pixels[img.index(x, y)]);
                        s[0] += p.r, s[1] += p.g, s[2] += p.b, s[3] += p.a;
                    }
                // Counts the pixels of the cut cell, not block * block, so edge cells average
                // correctly; it is at least 1.
                const int64_t n = (ex - bx) * (ey - by);
                c = {s[0] / n, s[1] / n, s[2] / n, s[3] / n};
            }
            for (int64_t y = by; y < ey; y++)
                for (int64_t x = bx; x < ex; x++) put_pixel(img, x, y, c.r, c.g, c.b, c.a);
        }
    return yes();
}

Pval scatter(GdImage& img, int64_t sub, int64_t plus, Pval colors) {
    if (sub == 0 && plus == 0) return yes();
    // Past this check range is at least 1, which the modulo below relies on.
    if (sub >= plus) return no();
    const uint64_t range = static_cast<uint64_t>(plus - sub);
    // An empty list, also the result of a colours argument that is no array, means that pixels of
    // every colour may move.
    std::vector<int64_t> list;
    if (type_code(colors) == TAVUN_T_ARRAY && colors.payload) {
        const TavunArray* a = value::array_block(colors);
        for (uint64_t i = 0; i < a->count(); i++) list.push_back(value::to_int(deref(a->entries[i].value)));
    }
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Seeds from the clock in nanoseconds, so results differ from run to run; a clock before 1970
    // gives the fixed seed 1.
    uint64_t state = ts.tv_sec < 0 ? 1
                                   : (static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec)) | 1u;
    auto next = [&] {
        // A linear congruential step that wraps modulo 2^64. The upper 31 bits are returned
        // because the low bits of such a generator repeat with short periods.
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return state >> 33;
    };
    for (int64_t y = 0; y < img.height; y++)
        for (int64_t x = 0; x < img.width; x++) {
            const int64_t dx = static_cast<int64_t>(next() % range), dy = static_cast<int64_t>(next() % range);
            // Offsets run from sub to plus - 1: sub -2 and plus 3 give range 5 and shifts of
            // -2..2.
            const int64_t tx = x + sub + dx, ty = y + sub + dy;
            if (!img.inside(tx, ty)) continue;
            uint32_t& here = img.pixels[img.index(x, y)];
            // Only the pixel being scanned is checked against the list; the one it trades places
            // with may have any colour.
            if (!list.empty() && std::find(list.begin(), list.end(), img.color_of(here)) == list.end()) continue;
            // Whole words are exchanged without put_pixel, so no blending happens and no palette
            // entry is added. A pixel moved ahead of the scan can be moved again.
            std::swap(here, img.pixels[img.index(tx, ty)]);
        }
    return yes();
}

// Limits a double before the cast, which would be undefined out of range. INT64_MAX becomes 2^63
// as a double, so the >= test is what keeps that value away from the cast.
int64_t sat(double v, int64_t lo, int64_t hi) {
    if (std::isnan(v)) return 0;
    if (v <= static_cast<double>(lo)) return lo;
    if (v >= static_cast<double>(hi)) return hi;
    return static_cast<int64_t>(v);
}

}  // namespace

int64_t int_arg(const std::vector<Pval>& args, size_t i) {
    Pval v = arg(args, i);
    return value::is_nullish(v) ? 0 : value::to_int(v);
}

int64_t put_pixel(GdImage& img, int64_t x, int64_t y, int64_t r, int64_t g, int64_t b, int64_t a) {
    if (!img.inside(x, y)) return 0;
    uint32_t& dst = img.pixels[img.index(x, y)];
    // Pixels of a palette image hold the colour word itself, not an index, so the entry's word is
    // stored in both branches.
    if (img.palette) {
        auto& pal = *img.palette;
        const uint32_t word = word_of(r, g, b, a);
        // No equal entry is looked for first: while there is room, each pixel written adds an
        // entry, even for a colour already present.
        if (pal.size() < 256) {
            pal.push_back(word);
            dst = word;
            return static_cast<int64_t>(pal.size() - 1);
        }
        // With the palette full, the entry with the smallest squared distance over r, g, b and
        // alpha wins; the strict comparison keeps the lowest index on a tie.
        size_t best = 0;
        int64_t best_d = std::numeric_limits<int64_t>::max();
        for (size_t i = 0; i < pal.size(); i++) {
            const Rgba e = split(pal[i]);
            const int64_t d =
                (e.r - r) * (e.r - r) + (e.g - g) * (e.g - g) + (e.b - b) * (e.b - b) + (e.a - a) * (e.a - a);
            if (d < best_d) best_d = d, best = i;
        }
        dst = pal[best];
        return static_cast<int64_t>(best);
    }
    if (img.alpha_blending && a != 0) {
        const Rgba old = split(dst);
        // A fully transparent colour leaves the old one in place. Returning here also keeps t
        // below at 1 or more, so mix never divides by zero.
        if (a == 127) {
            dst = word_of(old.r, old.g, old.b, old.a);
            return 0;
        }
        // A destination whose alpha byte is 0 or 1 has next to no colour to contribute, so the new
        // pixel replaces it below instead of being mixed.
        if ((dst >> 24) >= 2) {
            // t is the new colour's weight and rr what the old one keeps behind it. With a = 64
            // over an opaque pixel t is 63 and rr 64, so 200 over 100 gives 19000 / 127 = 149, and
            // the alpha stays 0.
            const int64_t t = 127 - a, rr = (127 - old.a) * a / 127;
            auto mix = [&](int64_t nv, int64_t ov) { return (nv * t + ov * rr) / (t + rr); };
            dst = word_of(mix(r, old.r), mix(g, old.g), mix(b, old.b), old.a * a / 127);
            return 0;
        }
    }
    dst = word_of(r, g, b, a);
    return 0;
}

bool convolve(GdImage& img, const Kernel& k) {
    // Neighbours must be read as they were before filtering, while put_pixel overwrites img during
    // the scan.
    std::vector<uint32_t> copy;
    if (!media_image::try_copy(copy, img.pixels)) return false;
    // Clears the colour bits left in transparent pixels, which would otherwise enter their
    // neighbours' sums.
    for (uint32_t& p : copy)
        if ((p >> 24) == 0) p = 0;
    const int64_t w = img.width, h = img.height;
    for (int64_t y = 0; y < h; y++)
        for (int64_t x = 0; x < w; x++) {
            float sum[3] = {0, 0, 0};
            int i = 0;
            for (int64_t dy = -1; dy <= 1; dy++)
                for (int64_t dx = -1; dx <= 1; dx++, i++) {
                    // Outside coordinates are pulled to the nearest edge pixel, so at x = 0 the
                    // left column of the kernel reads column 0 again.
                    const int64_t sx = std::clamp<int64_t>(x + dx, 0, w - 1), sy = std::clamp<int64_t>(y + dy, 0, h - 1);
                    const uint32_t p = copy[static_cast<size_t>(sy * w + sx)];
                    sum[0] += k.weights[i] * static_cast<float>((p >> 16) & 0xFF);
                    sum[1] += k.weights[i] * static_cast<float>((p >> 8) & 0xFF);
                    sum[2] += k.weights[i] * static_cast<float>(p & 0xFF);
                }
            // Alpha is not filtered; it is taken from the centre pixel of the copy.
            const int64_t a = split(copy[static_cast<size_t>(y * w + x)]).a;
            put_pixel(img, x, y, channel_of(sum[0] / k.divisor + k.offset), channel_of(sum[1] / k.divisor + k.offset),
                      channel_of(sum[2] / k.divisor + k.offset), a);
        }
    return true;
}

Pval imagefilter(GdImage& img, int64_t filter, const std::vector<Pval>& args) {
    if (filter < 0 || filter > 12) return value::null();
    const int64_t w = img.width, h = img.height;
    // Each pixel is read before f overwrites it and f sees no neighbours, so these modes need no
    // copy of the image.
    auto each = [&](auto&& f) {
        for (int64_t y = 0; y < h; y++)
            for (int64_t x = 0; x < w; x++) {
                const Rgba c = split(img.pixels[img.index(x, y)]);
                f(x, y, c);
            }
    };
    switch (filter) {
        case 0:
            each([&](int64_t x, int64_t y, Rgba c) { put_pixel(img, x, y, 255 - c.r, 255 - c.g, 255 - c.b, c.a); });
            return yes();
        case 1: {
            const bool blending = img.alpha_blending;
            // Blending would mix the grey of a translucent pixel with its old colour; with it off
            // the pixel is replaced. The caller's setting is put back after the loop.
            img.alpha_blending = false;
            each([&](int64_t x, int64_t y, Rgba c) {
                // A weighted brightness, truncated: pure red (255, 0, 0) gives 76.245 and so 76.
                const auto g = static_cast<int64_t>(0.299 * static_cast<double>(c.r) + 0.587 * static_cast<double>(c.g) +
                                                    0.114 * static_cast<double>(c.b));
                put_pixel(img, x, y, g, g, g, c.a);
            });
            img.alpha_blending = blending;
            return yes();
        }
        case 2: {
            const int64_t level = int_arg(args, 0);
            if (level < -255 || level > 255) return no();
            if (level == 0) return yes();
            each([&](int64_t x, int64_t y, Rgba c) {
                put_pixel(img, x, y, clamp255(c.r + level), clamp255(c.g + level), clamp255(c.b + level), c.a);
            });
            return yes();
        }
        case 3: {
            // Negative arguments raise the contrast: -100 gives f0 = 2 and f = 4, and a channel of
            // 150 becomes 127.5 + 22.5 * 4 = 217.5, cut to 217. An argument of 100 gives f = 0 and
            // turns every channel to 127.
            const double f0 = (100.0 - static_cast<double>(int_arg(args, 0))) / 100.0, f = f0 * f0;
            auto ch = [&](int64_t v) { return channel_of(((static_cast<double>(v) / 255.0 - 0.5) * f + 0.5) * 255.0); };
            each([&](int64_t x, int64_t y, Rgba c) { put_pixel(img, x, y, ch(c.r), ch(c.g), ch(c.b), c.a); });
            return yes();
        }
        case 4: {
            const int64_t r = int_arg(args, 0), g = int_arg(args, 1), b = int_arg(args, 2), a = int_arg(args, 3);
            // The arguments may be any 64-bit integers, so the sum saturates rather than
            // overflowing before it is clamped.
            auto add = [](int64_t v, int64_t d) { return d > 0 && v > INT64_MAX - d ? INT64_MAX : d < 0 && v < INT64_MIN - d ? INT64_MIN : v + d; };
            each([&](int64_t x, int64_t y, Rgba c) {
                put_pixel(img, x, y, clamp255(add(c.r, r)), clamp255(add(c.g, g)), clamp255(add(c.b, b)),
                          std::clamp<int64_t>(add(c.a, a), 0, 127));
            });
            return yes();
        }
        // Weights that total 0 turn flat areas into the offset 127. A centre of 110 with corners
        // of 100 gives 440 - 400 + 127 = 167.
        case 5: return value::boolean(convolve(img, {{-1, 0, -1, 0, 4, 0, -1, 0, -1}, 1, 127}));
        // Takes 1.5 times the difference of two opposite corners around 127: 120 at the top left
        // and 100 at the bottom right give 157.
        case 6: return value::boolean(convolve(img, {{1.5f, 0, 0, 0, 0, 0, 0, 0, -1.5f}, 1, 127}));
        // The weights add up to the divisor 16, so flat areas keep their value.
        case 7: return value::boolean(convolve(img, {{1, 2, 1, 2, 4, 2, 1, 2, 1}, 16, 0}));
        case 8: selective_blur(img); return yes();
        // The weights total 1, so flat areas stay while differences grow: 110 among eight pixels
        // of 100 becomes 990 - 800 = 190.
        case 9: return value::boolean(convolve(img, {{-1, -1, -1, -1, 9, -1, -1, -1, -1}, 1, 0}));
        case 10: {
            Pval wv = arg(args, 0);
            const float weight = static_cast<float>(value::is_nullish(wv) ? 0.0 : value::to_float(wv));
            // A weight of -8 makes the divisor 0. The float quotient is then infinite or NaN,
            // which channel_of turns into 255 or 0.
            return value::boolean(convolve(img, {{1, 1, 1, 1, weight, 1, 1, 1, 1}, weight + 8.0f, 0}));
        }
        case 11: {
            Pval adv = arg(args, 1);
            return pixelate(img, int_arg(args, 0), !value::is_nullish(adv) && value::is_truthy(adv));
        }
        // Only mode 12 gets here, because the range was checked on entry.
        default: return scatter(img, int_arg(args, 0), int_arg(args, 1), arg(args, 2));
    }
}

std::optional<GdImage> imagerotate(const GdImage& src, int64_t background, double angle) {
    const int64_t W = src.width, H = src.height;
    // The GD colour value (7-bit alpha) of a pixel word, and back.
    auto to_color = [](uint32_t p) {
        return (static_cast<int64_t>(alpha7_of(p >> 24)) << 24) | (p & 0xFFFFFF);
    };
    auto to_word = [](int64_t c) {
        return (alpha_byte_of(static_cast<uint32_t>(c >> 24) & 0x7F) << 24) | (static_cast<uint32_t>(c) & 0xFFFFFF);
    };
    const float theta = static_cast<float>(angle);
    // Hundredths of a degree, rounded down, so 90.004 counts as exactly 90. The remainder keeps
    // its sign, hence the paired tests below (9000 or -27000). NaN becomes 0 through sat and
    // yields a plain copy.
    int64_t k = sat(static_cast<double>(std::floor(100.0f * theta)), INT64_MIN, INT64_MAX) % 36000;
    auto made = [](int64_t w, int64_t h) -> std::optional<GdImage> {
        auto r = GdImage::create(w, h);
        if (!r) return std::nullopt;
        return r.take();
    };
    auto rearranged = [&](int64_t ow, int64_t oh, auto&& from) -> std::optional<GdImage> {
        auto out = made(ow, oh);
        if (!out) return out;
        for (int64_t y = 0; y < oh; y++)
            for (int64_t x = 0; x < ow; x++) {
                // from maps a destination pixel back to its source, so every output pixel is
                // filled exactly once.
                auto [sx, sy] = from(x, y);
                out->pixels[out->index(x, y)] = to_word(to_color(src.pixels[static_cast<size_t>(sy * W + sx)]));
            }
        return out;
    };
    using P = std::pair<int64_t, int64_t>;
    if (k == 0) return rearranged(W, H, [&](int64_t x, int64_t y) { return P{x, y}; });
    // A quarter turn counter-clockwise with the sides swapped: for a 3 x 2 source, output (0, 0)
    // reads source (2, 0), the top-right corner.
    if (k == 9000 || k == -27000) return rearranged(H, W, [&](int64_t x, int64_t y) { return P{W - 1 - y, x}; });
    if (k == 18000 || k == -18000)
        return rearranged(W, H, [&](int64_t x, int64_t y) { return P{W - 1 - x, H - 1 - y}; });
    if (k == 27000 || k == -9000) return rearranged(H, W, [&](int64_t x, int64_t y) { return P{y, H - 1 - x}; });

    const double phi = static_cast<double>(theta) * M_PI / 180.0, cs = std::cos(phi), sn = std::sin(phi);
    double minx = 0, maxx = 0, miny = 0, maxy = 0;
    bool first = true;
    // The rotated corners give the bounding box. The first one sets all four limits, so that the
    // initial zeros do not count as a point.
    for (auto [x, y] : {P{0, 0}, P{W, 0}, P{0, H}, P{W, H}}) {
        const double px = static_cast<double>(x) * cs - static_cast<double>(y) * sn;
        const double py = static_cast<double>(x) * sn + static_cast<double>(y) * cs;
        if (first) {
            minx = maxx = px, miny = maxy = py, first = false;
        } else {
            minx = std::min(minx, px), maxx = std::max(maxx, px);
            miny = std::min(miny, py), maxy = std::max(maxy, py);
        }
    }
    const int64_t nh = sat(std::floor(maxy - miny), INT32_MIN, INT32_MAX);
    // A 100 x 100 source at 45 degrees spans 141.42 each way, giving nh = 141 and nw = 140.
    // Clamping to 32 bits keeps huge extents castable.
    const int64_t nw = sat(std::floor(maxx - minx), INT32_MIN, INT32_MAX) - 1;
    if (nw <= 0 || nh <= 0) return std::nullopt;
    auto out = made(nw, nh);
    if (!out) return out;
    // The sampler reads the source as GD colour values: 8 bytes a pixel
    // more, refused as the new image is when they cannot be had.
    std::vector<int64_t> work;
    if (!media_image::try_assign(work, src.pixels.size(), int64_t{0})) return std::nullopt;
    for (size_t i = 0; i < work.size(); i++) work[i] = to_color(src.pixels[i]);
    RotateContext ctx;
    ctx.source = std::move(work);
    ctx.width = W;
    ctx.height = H;
    ctx.cx = nw >> 1;
    ctx.cy = nh >> 1;
    const float psi = static_cast<float>(static_cast<double>(theta / 180.0f) * M_PI);
    // Truncated to 1/256 units, the scale rotate_sample expects: at 45 degrees both values are
    // 181.
    ctx.sin256 = static_cast<int64_t>(std::sin(static_cast<double>(psi)) * 256.0);
    ctx.cos256 = static_cast<int64_t>(std::cos(static_cast<double>(psi)) * 256.0);
    // The side is halved as an integer before scaling, so an odd width of 5 gives 2 * 256.
    ctx.half_w256 = (W / 2) * 256;
    ctx.half_h256 = (H / 2) * 256;
    ctx.background = background;
    for (int64_t y = 0; y < nh; y++)
        for (int64_t x = 0; x < nw; x++) out->pixels[out->index(x, y)] = to_word(rotate_sample(ctx, x, y));
    return out;
}

}  // namespace tavun::gd_filter
