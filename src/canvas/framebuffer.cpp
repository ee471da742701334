// The frame buffer's primitives; the geometry of each is in framebuffer.h's
// contract and in the comments below.
#include "canvas/framebuffer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#if defined(__x86_64__) && defined(__GNUC__)
#include <emmintrin.h>
#endif

#include "image_codec/codec.h"
#include "value/utf8.h"

namespace tavun::canvas {

namespace {

// Draws rectangles, rounded shapes, lines, arcs, polygons, text and images in software into a
// row-major array of 32-bit words, alpha in the top byte and then red, green and blue. The larger
// shapes are split into rectangles, corner pieces or single pixels; each piece is cut to the clip
// rectangle and then reaches the pixels through a solid fill, a blended run or a one-pixel blend.
// The run writers index the array with no bounds check, so the clip has to stay inside the frame
// and callers have to cut to it first. Creating or resizing a frame sets the clip back to the
// whole frame, so a narrower clip must be set again afterwards.
constexpr float TWO_PI = 6.2831855f;
// Slightly below TWO_PI, so a sweep meant as a full turn but rounded a little short still counts
// as a closed ring in stroke_arc_aa and leaves no hairline gap.
constexpr float FULL_SWEEP = 6.2821856f;

// Float to int, saturating to the signed 32-bit range, NaN gives 0.
int64_t sat(float v) {
    // The range tests must come before the cast, because converting an out-of-range float to an
    // integer is undefined. The literal 2147483647.0f rounds to 2^31 as a float, so >= catches
    // exactly the values that no longer fit.
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0f) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
    return static_cast<int64_t>(v);
}
// The result is within 32 bits but typed as 64, so callers can add 1 or subtract an origin from a
// saturated bound without overflow.
int64_t floor_i(float v) { return sat(std::floor(v)); }
int64_t ceil_i(float v) { return sat(std::ceil(v)); }

// The blending rule over runs of pixels: every step is 16-bit integer
// arithmetic, and x / 255 for x <= 65025 is (x + 1 + (x >> 8)) >> 8, which
// stays below 65536. On x86-64 the runs go four pixels at a time through
// SSE2 (part of every x86-64), the loops below taking the tails and other
// targets; every form gives the blending rule's result exactly.
#define TAVUN_SPAN_INLINE inline __attribute__((always_inline))

// Gives the truncated quotient without a division. 254 gives 255 >> 8 = 0, 255 gives 256 >> 8 = 1,
// and the largest input 65025 gives (65025 + 1 + 254) >> 8 = 65280 >> 8 = 255.
TAVUN_SPAN_INLINE uint16_t div255(uint16_t x) { return static_cast<uint16_t>((x + 1 + (x >> 8)) >> 8); }

// Pixels [0, n) blended with `colour` at one alpha a, 0 < a < 255.
TAVUN_SPAN_INLINE void blend_run_body(uint32_t* p, int64_t n, uint32_t colour, uint32_t a) {
    const uint16_t ia = static_cast<uint16_t>(255 - a);
    // The source products are the same for the whole run, so they are computed once. With the
    // weights a and 255 - a, the sum per channel is at most 255 x 255 = 65025, which is what keeps
    // it inside 16 bits and inside div255's range.
    const uint16_t sr = static_cast<uint16_t>(((colour >> 16) & 0xFF) * a),
                   sg = static_cast<uint16_t>(((colour >> 8) & 0xFF) * a),
                   sb = static_cast<uint16_t>((colour & 0xFF) * a);
    for (int64_t col = 0; col < n; col++) {
        const uint32_t d = p[col];
        // Black at alpha 128 over a white channel: 0 + 255 x 127 = 32385, and div255 gives 127.
        const uint16_t r = div255(static_cast<uint16_t>(sr + static_cast<uint16_t>((d >> 16) & 0xFF) * ia));
        const uint16_t g = div255(static_cast<uint16_t>(sg + static_cast<uint16_t>((d >> 8) & 0xFF) * ia));
        const uint16_t b = div255(static_cast<uint16_t>(sb + static_cast<uint16_t>(d & 0xFF) * ia));
        p[col] = 0xFF000000u | (uint32_t{r} << 16) | (uint32_t{g} << 8) | b;
    }
}

// Pixels [0, n) blended with `colour` at alpha cover[i] x A / 255 each
// (A <= 255): a pixel of alpha 0 keeps its word, one of 255 takes the
// colour, as the rule says.
TAVUN_SPAN_INLINE void blend_cover_body(uint32_t* p, const uint8_t* cover, int64_t n, uint32_t colour, uint32_t A) {
    const uint16_t cr = static_cast<uint16_t>((colour >> 16) & 0xFF), cg = static_cast<uint16_t>((colour >> 8) & 0xFF),
                   cb = static_cast<uint16_t>(colour & 0xFF), A16 = static_cast<uint16_t>(A);
    for (int64_t i = 0; i < n; i++) {
        const uint32_t d = p[i];
        // The coverage is scaled by the colour's alpha first, and the truncation can bring it to
        // 0: coverage 1 at A = 128 gives 128 / 255 = 0, and that pixel is then kept as it was.
        const uint16_t a = div255(static_cast<uint16_t>(cover[i] * A16));
        const uint16_t ia = static_cast<uint16_t>(255 - a);
        const uint16_t r = div255(static_cast<uint16_t>(cr * a + static_cast<uint16_t>((d >> 16) & 0xFF) * ia));
        const uint16_t g = div255(static_cast<uint16_t>(cg * a + static_cast<uint16_t>((d >> 8) & 0xFF) * ia));
        const uint16_t b = div255(static_cast<uint16_t>(cb * a + static_cast<uint16_t>(d & 0xFF) * ia));
        const uint32_t out = 0xFF000000u | (uint32_t{r} << 16) | (uint32_t{g} << 8) | b;
        // Without this choice a pixel of alpha 0 would keep its colour but have its alpha byte
        // forced to 255. Computing both values and selecting one keeps the loop body free of a
        // skip.
        p[i] = a == 0 ? d : out;
    }
}

#if !defined(__x86_64__) || !defined(__GNUC__)
void blend_run_base(uint32_t* p, int64_t n, uint32_t colour, uint32_t a) { blend_run_body(p, n, colour, a); }
void blend_cover_base(uint32_t* p, const uint8_t* cover, int64_t n, uint32_t colour, uint32_t A) {
    blend_cover_body(p, cover, n, colour, A);
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
// blend_cover_body four pixels at a time in SSE2: glyph rows are a few
// pixels wide. The same 16-bit steps per channel, the alpha lane set to
// 255, and pixels of alpha 0 keeping their word.
void blend_cover_sse2(uint32_t* p, const uint8_t* cover, int64_t n, uint32_t colour, uint32_t A) {
    const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1), v255 = _mm_set1_epi16(255);
    const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xFF000000u)), vA = _mm_set1_epi16(static_cast<short>(A));
    // The colour's own alpha byte is masked off so that lane adds nothing; the lane's result is
    // overwritten by the OR with `opaque` anyway. Widening bytes to 16-bit lanes leaves room for
    // the products, and the low half of the register holds two copies of the colour, one per
    // pixel.
    const __m128i c16 = _mm_unpacklo_epi8(_mm_set1_epi32(static_cast<int>(colour & 0xFFFFFFu)), zero);
    // The same formula as div255 on eight lanes. The shifts have to be logical ones, since sums
    // above 32767 would be negative as signed 16-bit values.
    auto div = [&](__m128i x) { return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(x, one), _mm_srli_epi16(x, 8)), 8); };
    auto mix = [&](__m128i d16, __m128i a16) {
        return div(_mm_add_epi16(_mm_mullo_epi16(c16, a16), _mm_mullo_epi16(d16, _mm_sub_epi16(v255, a16))));
    };
    int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        uint32_t cov4;
        // Copying through memcpy reads four coverage bytes at any alignment, and one integer
        // comparison then skips four empty pixels without loading the frame.
        std::memcpy(&cov4, cover + i, 4);
        if (cov4 == 0) continue;
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i a = div(_mm_mullo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(cov4)), zero), vA));
        // Each pixel needs its alpha in all four channel lanes. Doubling the 16-bit lanes here and
        // the 32-bit pairs in the two mix calls gives a0 four times and a1 four times for the low
        // half, then a2 and a3 for the high half.
        const __m128i a2 = _mm_unpacklo_epi16(a, a);  // a0 a0 a1 a1 a2 a2 a3 a3
        const __m128i lo = mix(_mm_unpacklo_epi8(d, zero), _mm_unpacklo_epi32(a2, a2));
        const __m128i hi = mix(_mm_unpackhi_epi8(d, zero), _mm_unpackhi_epi32(a2, a2));
        const __m128i out = _mm_or_si128(_mm_packus_epi16(lo, hi), opaque);
        // Pairing each 16-bit alpha with a zero makes one 32-bit lane per pixel, so the comparison
        // yields an all-ones mask exactly where alpha is 0. The store then takes the old word
        // under the mask and the blended word elsewhere.
        const __m128i keep = _mm_cmpeq_epi32(_mm_unpacklo_epi16(a, zero), zero);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), _mm_or_si128(_mm_and_si128(keep, d), _mm_andnot_si128(keep, out)));
    }
    // The last one to three pixels go through the scalar body, because a four-pixel load or store
    // there would touch memory past the run.
    if (i < n) blend_cover_body(p + i, cover + i, n - i, colour, A);
}

// blend_run_body four pixels at a time in SSE2: the source terms once per
// run, each pixel's channels in 16-bit lanes, the alpha lane set to 255.
void blend_run_sse2(uint32_t* p, int64_t n, uint32_t colour, uint32_t a) {
    const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1), ia = _mm_set1_epi16(static_cast<short>(255 - a));
    const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    // The source product already has its final value here, so each step in the loop only
    // multiplies the destination by 255 - a, adds and divides. No keep mask is needed, as the
    // alpha is above 0 for the whole run.
    const __m128i src = _mm_mullo_epi16(_mm_unpacklo_epi8(_mm_set1_epi32(static_cast<int>(colour & 0xFFFFFFu)), zero),
                                        _mm_set1_epi16(static_cast<short>(a)));
    auto div = [&](__m128i x) { return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(x, one), _mm_srli_epi16(x, 8)), 8); };
    int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i lo = div(_mm_add_epi16(src, _mm_mullo_epi16(_mm_unpacklo_epi8(d, zero), ia)));
        const __m128i hi = div(_mm_add_epi16(src, _mm_mullo_epi16(_mm_unpackhi_epi8(d, zero), ia)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), _mm_or_si128(_mm_packus_epi16(lo, hi), opaque));
    }
    if (i < n) blend_run_body(p + i, n - i, colour, a);
}

#endif

// The form is chosen when compiling, not at run time, and there is no bounds check: [p, p + n)
// must already lie within one row of the frame.
void blend_run(uint32_t* p, int64_t n, uint32_t colour, uint32_t a) {
#if defined(__x86_64__) && defined(__GNUC__)
    blend_run_sse2(p, n, colour, a);
#else
    blend_run_base(p, n, colour, a);
#endif
}

void blend_cover(uint32_t* p, const uint8_t* cover, int64_t n, uint32_t colour, uint32_t A) {
#if defined(__x86_64__) && defined(__GNUC__)
    blend_cover_sse2(p, cover, n, colour, A);
#else
    blend_cover_base(p, cover, n, colour, A);
#endif
}

// round(min(coverage, 1) x alpha), halves away from zero; 0 for coverage <= 0.
uint32_t coverage_alpha(float coverage, uint32_t colour) {
    // Written as a negated comparison so that a NaN coverage also gives 0. For a half-covered
    // pixel of an opaque colour, 0.5 x 255 = 127.5 rounds to 128.
    if (!(coverage > 0.0f)) return 0;
    float a = std::round(std::min(coverage, 1.0f) * static_cast<float>(colour >> 24));
    return a <= 0.0f ? 0u : static_cast<uint32_t>(std::min(a, 255.0f));
}

// The product is taken in 64 bits, since 65536 x 65536 would wrap to 0 in 32. A negative size
// would convert to a huge unsigned value, so both callers raise the sizes to at least 1 first.
bool too_large(int32_t w, int32_t h) { return uint64_t(w) * uint64_t(h) > image_codec::MAX_PIXELS; }

}  // namespace

// Sizes 1 to 4 are steps with fixed pixel heights, and 8 or more is taken as pixels with no upper
// limit. What is left is scaled by 14 and clamped: 5 gives 70, 7 gives 98 cut to 96, and 0 or a
// negative size gives 8.
int32_t resolve_font_size(int32_t size) {
    switch (size) {
    case 1: return 14;
    case 2: return 22;
    case 3: return 28;
    case 4: return 36;
    default: break;
    }
    if (size >= 8) return size;
    return std::clamp<int32_t>(14 * std::max(size, 0), 8, 96);
}

// Sizes below 1 become 1, so a frame made here has at least one pixel. The pixel limit is tested
// before allocating, and a failed allocation is turned into an error text instead of an exception.
// The new frame is opaque white with the clip covering all of it.
support::Result<Framebuffer, std::string> Framebuffer::create(int32_t width, int32_t height) {
    width = std::max(width, 1);
    height = std::max(height, 1);
    if (too_large(width, height))
        return std::string("canvas: frame buffer too large: ") + std::to_string(width) + " x " + std::to_string(height);
    Framebuffer fb;
    try {
        fb.pixels.assign(size_t(width) * size_t(height), 0xFFFFFFFFu);
    } catch (const std::bad_alloc&) {
        return std::string("canvas: out of memory");
    }
    fb.width = width;
    fb.height = height;
    fb.clip = {0, 0, width, height};
    return fb;
}

// Overwrites each word as given: the clip is ignored, nothing is blended, and the colour's alpha
// byte is stored, so a translucent colour leaves words that export_png may have to make opaque.
void Framebuffer::clear(uint32_t colour) { std::fill(pixels.begin(), pixels.end(), colour); }

// A size over the limit returns false and leaves the pixels and dimensions as they were. The clip
// is reset in every case, even when the size is unchanged. Added words are white, while kept words
// stay in their linear order in the array.
bool Framebuffer::resize(int32_t w, int32_t h) {
    w = std::max(w, 1);
    h = std::max(h, 1);
    bool ok = true;
    if (w != width || h != height) {
        if (too_large(w, h)) {
            ok = false;
        } else {
            pixels.resize(size_t(w) * size_t(h), 0xFFFFFFFFu);
            width = w;
            height = h;
        }
    }
    clip = {0, 0, width, height};
    return ok;
}

// Encodes the frame without copying it in the usual case, which is why the method is not const. A
// copy is made only when opaque output is asked for and some pixel has an alpha below 255; the
// frame's own words keep their alpha then.
support::TextResult<std::string> Framebuffer::export_png(bool opaque) {
    image_codec::RgbaImage img;
    img.width = static_cast<uint32_t>(width);
    img.height = static_cast<uint32_t>(height);
    if (opaque && std::any_of(pixels.begin(), pixels.end(), [](uint32_t p) { return (p >> 24) != 0xFF; })) {
        img.pixels.reserve(pixels.size());
        for (uint32_t p : pixels) img.pixels.push_back(p | 0xFF000000u);
        return image_codec::encode_png(img);
    }
    // The swap lends the pixel array to the image, so the frame holds no pixels while encoding
    // runs and must not be drawn to. The guard's destructor swaps the array back on return and
    // also when the encoder throws. It is declared after `img`, so it runs while the image still
    // exists.
    img.pixels.swap(pixels);
    struct GiveBack {
        std::vector<uint32_t>& from;
        std::vector<uint32_t>& to;
        ~GiveBack() { to.swap(from); }
    } give_back{img.pixels, pixels};
    return image_codec::encode_png(img);
}

// The string is grown to its final size once and then filled through a pointer, three bytes per
// pixel with the alpha dropped. A 2 x 1 frame takes 11 header bytes plus 6, which is 17.
std::string Framebuffer::export_ppm() const {
    std::string out = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    size_t head = out.size();
    out.resize(head + pixels.size() * 3);
    char* p = out.data() + head;
    for (uint32_t v : pixels) {
        *p++ = static_cast<char>((v >> 16) & 0xFF);
        *p++ = static_cast<char>((v >> 8) & 0xFF);
        *p++ = static_cast<char>(v & 0xFF);
    }
    return out;
}

void Framebuffer::plot(int64_t x, int64_t y, uint32_t colour) {
    if (in_clip(x, y)) blend_at(x, y, colour, colour >> 24);
}

// Clips before computing the alpha. Shape code may pass coverages above 1 or below 0, since
// coverage_alpha limits them, and a result of 0 leaves the pixel's word untouched.
void Framebuffer::plot_coverage(int64_t x, int64_t y, float coverage, uint32_t colour) {
    if (!in_clip(x, y)) return;
    uint32_t a = coverage_alpha(coverage, colour);
    if (a) blend_at(x, y, colour, a);
}

void Framebuffer::fill_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t colour) {
    fill_rect_under(x, y, w, h, colour, nullptr);
}

// Fills a rectangle but leaves out the pixels that `cover` hides, so those keep their old content
// until something is drawn over them. A null cover, or one without area, means a plain fill.
void Framebuffer::fill_rect_under(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t colour,
                                  const OpaqueCover* cover) {
    const uint32_t a = colour >> 24;
    if (a == 0) return;
    // The right and bottom edges are summed in 64 bits, so a rectangle near the int32 limit does
    // not wrap. A negative width or height gives an empty range and returns below.
    int64_t c0 = std::max<int64_t>(x, clip.x0), c1 = std::min<int64_t>(int64_t{x} + w, clip.x1);
    int64_t r0 = std::max<int64_t>(y, clip.y0), r1 = std::min<int64_t>(int64_t{y} + h, clip.y1);
    if (c0 >= c1 || r0 >= r1) return;
    // The cover's columns per row: its middle rows whole, its top and
    // bottom bands between the corners (fill_rounded_rect_aa's parts).
    int64_t kx = 0, ky0 = 0, ky1 = 0, kw = 0, kr = 0;
    if (cover && cover->w >= 1 && cover->h >= 1) {
        kx = cover->x, ky0 = cover->y, kw = cover->w, ky1 = ky0 + cover->h;
        kr = std::min({cover->radius, cover->w / 2, cover->h / 2});
        // Below radius 2 fill_rounded_rect_aa draws square corners, so the cover is then taken as
        // a full rectangle too. The two limits have to agree, or corner pixels would be skipped or
        // drawn needlessly.
        if (kr < 2) kr = 0;
    } else {
        cover = nullptr;
    }
    for (int64_t row = r0; row < r1; row++) {
        if (cover && row >= ky0 && row < ky1) {
            const bool middle = row >= ky0 + kr && row < ky1 - kr;
            // The corner boxes are not skipped, as their edge pixels are only partly covered. For
            // a cover at (10, 10), 20 x 20, radius 4, rows 14 to 25 skip columns 10 to 29, and
            // rows 10 to 13 and 26 to 29 skip only columns 14 to 25.
            const int64_t s0 = middle ? kx : kx + kr, s1 = middle ? kx + kw : kx + kw - kr;
            // When the hidden span misses [c0, c1) the row falls through to the plain fill.
            // Otherwise the two calls would run past the rectangle's own columns.
            if (s0 < s1 && s0 < c1 && s1 > c0) {
                if (c0 < s0) fill_row(row, c0, s0, colour);
                if (s1 < c1) fill_row(row, s1, c1, colour);
                continue;
            }
        }
        fill_row(row, c0, c1, colour);
    }
}

// Writes columns [c0, c1) of one row. Row and columns must already be inside the clip, as nothing
// is checked here. Alpha 255 is a plain overwrite and other values go to blend_run.
void Framebuffer::fill_row(int64_t row, int64_t c0, int64_t c1, uint32_t colour) {
    const uint32_t a = colour >> 24;
    uint32_t* p = pixels.data() + static_cast<size_t>(row) * static_cast<size_t>(width);
    if (a == 255) {
        std::fill(p + c0, p + c1, 0xFF000000u | (colour & 0xFFFFFFu));
    } else if (c1 > c0) {
        blend_run(p + c0, c1 - c0, colour, a);
    }
}

// The far edges are computed in 64 bits and then narrowed, so adding y and h cannot overflow on
// the way. Each bar is clipped on its own by fill_rect.
void Framebuffer::draw_rect_outline(int32_t x, int32_t y, int32_t w, int32_t h, int32_t t, uint32_t colour) {
    fill_rect(x, y, w, t, colour);
    fill_rect(x, int32_t(int64_t{y} + h - t), w, t, colour);
    fill_rect(x, y, t, h, colour);
    fill_rect(int32_t(int64_t{x} + w - t), y, t, h, colour);
}

// The pixels (cx + sx*j, cy + sy*i), i and j in 0..r, with
// inner^2 <= i^2 + j^2 <= r^2 (inner < 0: the whole quarter disc).
void Framebuffer::quarter_disc(int64_t cx, int64_t cy, int sx, int sy, int64_t r, int64_t inner, uint32_t colour) {
    // The -1 lets every distance pass the lower test when the disc is solid. Squares are compared,
    // so no root is needed: with r = 2, the offset (1, 1) has 2 <= 4 and is drawn, while (2, 1)
    // has 5 and is not.
    const int64_t rr = r * r, ii = inner < 0 ? -1 : inner * inner;
    for (int64_t i = 0; i <= r; i++)
        for (int64_t j = 0; j <= r; j++) {
            int64_t d = i * i + j * j;
            if (d <= rr && d >= ii) plot(cx + sx * j, cy + sy * i, colour);
        }
}

// Hard-edged version: a cross of three rectangles plus four quarter discs. The radius is cut to
// half of the shorter side so that opposite corners cannot cross, and below 2 the shape is a plain
// rectangle.
void Framebuffer::draw_rounded_rect(int32_t x, int32_t y, int32_t w, int32_t h, int32_t radius, uint32_t colour) {
    const int32_t r = std::min({radius, w / 2, h / 2});
    if (r < 2) {
        fill_rect(x, y, w, h, colour);
        return;
    }
    fill_rect(x + r, y, w - 2 * r, h, colour);
    fill_rect(x, y + r, r, h - 2 * r, colour);
    fill_rect(x + w - r, y + r, r, h - 2 * r, colour);
    const int64_t X = x, Y = y;
    quarter_disc(X + r, Y + r, -1, -1, r, -1, colour);
    // The right and bottom centres are one less than x + w - r, because the disc includes its
    // centre column. For x = 0, w = 10, r = 3 the left disc covers columns 0 to 3 and the right
    // one, centred at 6, covers 6 to 9.
    quarter_disc(X + w - r - 1, Y + r, +1, -1, r, -1, colour);
    quarter_disc(X + r, Y + h - r - 1, -1, +1, r, -1, colour);
    quarter_disc(X + w - r - 1, Y + h - r - 1, +1, +1, r, -1, colour);
}

void Framebuffer::draw_rounded_rect_outline(int32_t x, int32_t y, int32_t w, int32_t h, int32_t radius,
                                            int32_t thickness, uint32_t colour) {
    const int32_t r = std::min({radius, w / 2, h / 2});
    // A negative radius is raised to 0, since it would otherwise push the bars outside the
    // rectangle. A thickness below 1 is drawn as 1 here, unlike stroke_rounded_rect_aa, which
    // draws nothing.
    const int32_t m = std::max(r, 0), t = std::max(thickness, 1);
    fill_rect(x + m, y, w - 2 * m, t, colour);
    fill_rect(x + m, y + h - t, w - 2 * m, t, colour);
    fill_rect(x, y + m, t, h - 2 * m, colour);
    fill_rect(x + w - t, y + m, t, h - 2 * m, colour);
    if (r < 2) return;
    // The inner radius stops at 0 when the stroke is thicker than the corner, making the corner
    // solid. Radius 8 and thickness 3 give inner 5, so squared distances from 25 to 64 are drawn.
    const int64_t X = x, Y = y, inner = std::max(m - t, 0);
    quarter_disc(X + m, Y + m, -1, -1, m, inner, colour);
    quarter_disc(X + w - m - 1, Y + m, +1, -1, m, inner, colour);
    quarter_disc(X + m, Y + h - m - 1, -1, +1, m, inner, colour);
    quarter_disc(X + w - m - 1, Y + h - m - 1, +1, +1, m, inner, colour);
}

// One r x r corner box at (bx, by) around the corner centre (cx, cy):
// coverage r - d + 0.5 of a disc, or with ring >= 0 the ring of thickness
// `ring` inside it (min(d - (r - ring) + 0.5, r - d + 0.5), clamped).
void Framebuffer::aa_corner(int64_t bx, int64_t by, int64_t r, int64_t cx, int64_t cy, float ring, uint32_t colour) {
    const float rf = static_cast<float>(r);
    // Columns are cut to the clip once here and rows in the loops below, which is what allows
    // fill_row to be called directly.
    const int64_t x0 = std::max<int64_t>(bx, clip.x0), x1 = std::min<int64_t>(bx + r, clip.x1);
    if (x0 >= x1) return;
    // Filled corners: a pixel centre within r - 1/2 of the centre has
    // coverage 1 (blended as a fill row does), one at r + 1/2 or beyond
    // none; squared distances of pixel centres are exact in float, so
    // these tests agree with the square root's (for radii up to 1024,
    // where the squares stay exact).
    const bool fast = ring < 0.0f && r <= 1024;
    // For r = 4 the limits are 12.25 and 20.25. In the outermost row (dy = 3.5) the corner pixel
    // has 24.5 and is skipped, and the next three have 18.5, 14.5 and 12.5, so they are edge
    // pixels with coverages of about 0.20, 0.69 and 0.96.
    const float full = (rf - 0.5f) * (rf - 0.5f), none = (rf + 0.5f) * (rf + 0.5f);
    // With the centre at one side of the box, the squared distance only
    // falls (centre to the right) or only rises along a row: each row is a
    // run of pixels past the disc, the edge pixels, and a run of full ones,
    // whose ends a binary search over the same tests finds.
    const bool falling = cx >= bx + r, rising = cx <= bx;
    if (fast && (falling || rising)) {
        for (int64_t py = std::max(by, int64_t{clip.y0}); py < std::min(by + r, int64_t{clip.y1}); py++) {
            const float dy = static_cast<float>(py - cy) + 0.5f;
            auto d2_at = [&](int64_t px) {
                const float dx = static_cast<float>(px - cx) + 0.5f;
                return dx * dx + dy * dy;
            };
            // The first pixel of [x0, x1) where `test` holds, `test` holding
            // from some pixel on.
            auto first = [&](auto test) {
                // If the test holds nowhere the search ends at x1, so the runs built from it come
                // out empty and need no special case.
                int64_t lo = x0, hi = x1;
                while (lo < hi) {
                    const int64_t mid = lo + (hi - lo) / 2;
                    if (test(mid)) hi = mid;
                    else lo = mid + 1;
                }
                return lo;
            };
            int64_t e0, e1, f0, f1;  // edge pixels [e0, e1), full ones [f0, f1)
            if (falling) {
                e0 = first([&](int64_t px) { return d2_at(px) < none; });
                // One search gives both the end of the edge pixels and the start of the full ones,
                // so the two runs neither overlap nor leave a gap. Overlap would blend a
                // translucent colour twice.
                f0 = e1 = first([&](int64_t px) { return d2_at(px) <= full; });
                f1 = x1;
            } else {
                f0 = x0;
                f1 = e0 = first([&](int64_t px) { return d2_at(px) > full; });
                e1 = first([&](int64_t px) { return d2_at(px) >= none; });
            }
            if (f0 < f1) fill_row(py, f0, f1, colour);
            for (int64_t px = e0; px < e1; px++) plot_coverage(px, py, rf - std::sqrt(d2_at(px)) + 0.5f, colour);
        }
        return;
    }
    // The general form tests each pixel. The shown callers put the centre at a side of the box, so
    // they come here for rings and for filled corners with a radius above 1024.
    for (int64_t py = by; py < by + r; py++) {
        if (py < clip.y0 || py >= clip.y1) continue;
        const float dy = static_cast<float>(py - cy) + 0.5f;
        int64_t run = -1;  // start of the pending run of full pixels
        for (int64_t px = x0; px < x1; px++) {
            const float dx = static_cast<float>(px - cx) + 0.5f;
            const float d2 = dx * dx + dy * dy;
            if (fast) {
                if (d2 <= full) {
                    if (run < 0) run = px;
                    continue;
                }
                if (run >= 0) fill_row(py, run, px, colour), run = -1;
                if (d2 >= none) continue;
            }
            const float d = std::sqrt(d2);
            float cov = rf - d + 0.5f;
            // Coverage falls off on both sides of the ring, and the smaller value counts. With r =
            // 8 and ring 2, distance 7 gives full coverage, while 5.75 and 8.25 both give 0.25.
            if (ring >= 0.0f) cov = std::clamp(std::min(d - (rf - ring) + 0.5f, cov), 0.0f, 1.0f);
            plot_coverage(px, py, cov, colour);
        }
        if (run >= 0) fill_row(py, run, x1, colour);
    }
}

// The middle band, the two strips between the corners and the four r x r corner boxes do not
// overlap, so a translucent colour is blended once per pixel. When w is 2 x r the strips have no
// width and fill_rect drops them.
void Framebuffer::fill_rounded_rect_aa(int32_t x, int32_t y, int32_t w, int32_t h, int32_t radius, uint32_t colour) {
    if (w < 1 || h < 1) return;
    const int32_t r = std::min({radius, w / 2, h / 2});
    if (r < 2) {
        fill_rect(x, y, w, h, colour);
        return;
    }
    fill_rect(x, y + r, w, h - 2 * r, colour);
    fill_rect(x + r, y, w - 2 * r, r, colour);
    fill_rect(x + r, y + h - r, w - 2 * r, r, colour);
    const int64_t X = x, Y = y;
    aa_corner(X, Y, r, X + r, Y + r, -1.0f, colour);
    aa_corner(X + w - r, Y, r, X + w - r, Y + r, -1.0f, colour);
    aa_corner(X, Y + h - r, r, X + r, Y + h - r, -1.0f, colour);
    aa_corner(X + w - r, Y + h - r, r, X + w - r, Y + h - r, -1.0f, colour);
}

// Must split the shape exactly as fill_rounded_rect_aa does, so that the visible pixels come out
// the same. Only the three rectangles skip what the cover hides; the corners are drawn in full.
void Framebuffer::fill_rounded_rect_aa_under(int32_t x, int32_t y, int32_t w, int32_t h, int32_t radius,
                                             uint32_t colour, const OpaqueCover& cover) {
    if (w < 1 || h < 1) return;
    const int32_t r = std::min({radius, w / 2, h / 2});
    if (r < 2) {
        fill_rect_under(x, y, w, h, colour, &cover);
        return;
    }
    fill_rect_under(x, y + r, w, h - 2 * r, colour, &cover);
    fill_rect_under(x + r, y, w - 2 * r, r, colour, &cover);
    fill_rect_under(x + r, y + h - r, w - 2 * r, r, colour, &cover);
    const int64_t X = x, Y = y;
    aa_corner(X, Y, r, X + r, Y + r, -1.0f, colour);
    aa_corner(X + w - r, Y, r, X + w - r, Y + r, -1.0f, colour);
    aa_corner(X, Y + h - r, r, X + r, Y + h - r, -1.0f, colour);
    aa_corner(X + w - r, Y + h - r, r, X + w - r, Y + h - r, -1.0f, colour);
}

void Framebuffer::stroke_rounded_rect_aa(int32_t x, int32_t y, int32_t w, int32_t h, int32_t radius, int32_t t,
                                         uint32_t colour) {
    if (w < 1 || h < 1 || t < 1) return;
    const int32_t r = std::min({radius, w / 2, h / 2});
    // The side bars start at n, below the horizontal bars, so the two do not overlap. With radius
    // 0 and thickness 3, the top bar takes rows 0 to 2 and the sides begin at row 3.
    const int32_t m = std::max(r, 0), n = std::max(m, t);
    fill_rect(x + m, y, w - 2 * m, t, colour);
    fill_rect(x + m, y + h - t, w - 2 * m, t, colour);
    fill_rect(x, y + n, t, h - 2 * n, colour);
    fill_rect(x + w - t, y + n, t, h - 2 * n, colour);
    if (r < 1) return;
    const int64_t X = x, Y = y;
    const float ring = static_cast<float>(t);
    aa_corner(X, Y, r, X + r, Y + r, ring, colour);
    aa_corner(X + w - r, Y, r, X + w - r, Y + r, ring, colour);
    aa_corner(X, Y + h - r, r, X + r, Y + h - r, ring, colour);
    aa_corner(X + w - r, Y + h - r, r, X + w - r, Y + h - r, ring, colour);
}

// Tests squared distances in 64 bits, so the squares of a large radius do not overflow. Radius 0
// draws the single centre pixel and a negative radius nothing. Rows outside the clip are skipped
// whole, columns one by one in plot.
void Framebuffer::draw_circle(int32_t cx, int32_t cy, int32_t r, uint32_t colour) {
    if (r < 0) return;
    const int64_t R = r, rr = R * R;
    for (int64_t i = -R; i <= R; i++) {
        if (int64_t{cy} + i < clip.y0 || int64_t{cy} + i >= clip.y1) continue;
        for (int64_t j = -R; j <= R; j++)
            if (i * i + j * j <= rr) plot(int64_t{cx} + j, int64_t{cy} + i, colour);
    }
}

void Framebuffer::bresenham(int64_t x0, int64_t y0, int64_t x1, int64_t y1, uint32_t colour) {
    const int64_t dx = x1 > x0 ? x1 - x0 : x0 - x1, dy = y1 > y0 ? y1 - y0 : y0 - y1;
    const int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
    int64_t err = dx - dy, x = x0, y = y0;
    for (;;) {
        plot(x, y, colour);
        if (x == x1 && y == y1) break;
        // The doubled error is read once, so both tests see the value from before either step, and
        // a diagonal move can happen in one pass. From (0, 0) to (3, 1) the pixels are (0, 0), (1,
        // 0), (2, 1) and (3, 1); both end points are drawn.
        int64_t e2 = 2 * err;
        if (e2 >= -dy) {
            err -= dy;
            x += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y += sy;
        }
    }
}

void Framebuffer::draw_line_thick(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t thickness, uint32_t colour) {
    // Thickness is built from shifted copies of the line: 3 gives offsets -1 to 1, and 4 gives -2
    // to 1, with the extra one on the negative side. Shifting along both axes widens flat lines as
    // well as steep ones.
    const int64_t t = std::max(thickness, 1), lo = -(t / 2), hi = t - t / 2 - 1;
    for (int64_t k = lo; k <= hi; k++) {
        bresenham(x0 + k, y0, x1 + k, y1, colour);
        bresenham(x0, y0 + k, x1, y1 + k, colour);
    }
}

void Framebuffer::draw_checkmark(int32_t x, int32_t y, int32_t size, int32_t thickness, uint32_t colour) {
    // Sizes below 5 are drawn as 4, so the divisions below leave a visible shape. Size 12 runs
    // from (x - 6, y) down to (x - 2, y + 4) and up to (x + 6, y - 4); both strokes use the same
    // joint point.
    const int32_t s = size < 5 ? 4 : size;
    draw_line_thick(x - s / 2, y, x - s / 6, y + s / 3, thickness, colour);
    draw_line_thick(x - s / 6, y + s / 3, x + s / 2, y - s / 3, thickness, colour);
}

void Framebuffer::draw_chevron_down(int32_t x, int32_t y, int32_t size, int32_t thickness, uint32_t colour) {
    // Here q is half of the chevron's height, so it is centred on y: size 12 goes from (x - 6, y -
    // 3) to (x, y + 3) to (x + 6, y - 3).
    const int32_t s = size < 5 ? 4 : size, q = s / 4;
    draw_line_thick(x - s / 2, y - q, x, y + q, thickness, colour);
    draw_line_thick(x, y + q, x + s / 2, y - q, thickness, colour);
}

void Framebuffer::fill_circle_aa(uint32_t colour, float cx, float cy, float r) {
    // The box reaches one pixel beyond the radius because coverage only ends half a pixel outside
    // it. A pixel centre exactly on the circle gets coverage 0.5.
    const int64_t r0 = floor_i(cy - r - 1.0f), r1 = ceil_i(cy + r + 1.0f);
    const int64_t c0 = floor_i(cx - r - 1.0f), c1 = ceil_i(cx + r + 1.0f);
    for (int64_t py = std::max<int64_t>(r0, clip.y0); py <= r1 && py < clip.y1; py++)
        for (int64_t px = std::max<int64_t>(c0, clip.x0); px <= c1 && px < clip.x1; px++) {
            float dx = static_cast<float>(px) + 0.5f - cx, dy = static_cast<float>(py) + 0.5f - cy;
            plot_coverage(px, py, r - std::sqrt(dx * dx + dy * dy) + 0.5f, colour);
        }
}

void Framebuffer::stroke_arc_aa(uint32_t colour, float cx, float cy, float r, float w, float start, float sweep) {
    const bool full = std::fabs(sweep) >= FULL_SWEEP;
    const int64_t r0 = floor_i(cy - r - w), r1 = ceil_i(cy + r + w);
    const int64_t c0 = floor_i(cx - r - w), c1 = ceil_i(cx + r + w);
    for (int64_t py = std::max<int64_t>(r0, clip.y0); py <= r1 && py < clip.y1; py++)
        for (int64_t px = std::max<int64_t>(c0, clip.x0); px <= c1 && px < clip.x1; px++) {
            float dx = static_cast<float>(px) + 0.5f - cx, dy = static_cast<float>(py) + 0.5f - cy;
            float cov = std::clamp(w / 2.0f - std::fabs(std::sqrt(dx * dx + dy * dy) - r) + 0.5f, 0.0f, 1.0f);
            if (!full) {
                // The pixel's angle is measured from `start` and brought into one turn, so arcs
                // crossing the atan2 seam work. With start 0 and sweep 3.14, a pixel straight
                // above the centre has -1.57, becomes 4.71 and is skipped, while one straight
                // below has 1.57 and is kept. As theta is never negative, a partial arc with a
                // negative sweep draws nothing.
                float theta = std::fmod(std::atan2(dy, dx) - start, TWO_PI);
                if (theta < 0.0f) theta += TWO_PI;
                if (!(theta <= sweep)) continue;
            }
            plot_coverage(px, py, cov, colour);
        }
}

void Framebuffer::stroke_segment_aa(uint32_t colour, float x0, float y0, float x1, float y1, float w) {
    const float half = w / 2.0f;
    const int64_t c0 = floor_i(std::min(x0, x1) - half - 1.0f), c1 = ceil_i(std::max(x0, x1) + half + 1.0f);
    const int64_t r0 = floor_i(std::min(y0, y1) - half - 1.0f), r1 = ceil_i(std::max(y0, y1) + half + 1.0f);
    // This is the squared length, kept above 0 so that the division below is defined when both
    // ends coincide. Such a segment becomes a disc of diameter w.
    const float ex = x1 - x0, ey = y1 - y0, len = std::max(ex * ex + ey * ey, 1e-6f);
    for (int64_t py = std::max<int64_t>(r0, clip.y0); py <= r1 && py < clip.y1; py++)
        for (int64_t px = std::max<int64_t>(c0, clip.x0); px <= c1 && px < clip.x1; px++) {
            float qx = static_cast<float>(px) + 0.5f - x0, qy = static_cast<float>(py) + 0.5f - y0;
            // Clamping the position along the segment makes pixels past an end measure their
            // distance to that end point, which gives round caps. For (0, 0) to (10, 0) with w =
            // 2, the pixel centre (5.5, 0.5) has distance 0.5 and coverage 1, and (5.5, 1.5) gets
            // 0.
            float t = std::clamp((ex * qx + ey * qy) / len, 0.0f, 1.0f);
            float ddx = qx - t * ex, ddy = qy - t * ey;
            plot_coverage(px, py, half - std::sqrt(ddx * ddx + ddy * ddy) + 0.5f, colour);
        }
}

// Fills by the even-odd rule: each pixel row is sampled on four lines, the crossings on a line are
// sorted, and the stretch between each pair adds a quarter of its exact horizontal overlap to the
// cells it touches. Fewer than three points draw nothing, and the last point is joined to the
// first.
void Framebuffer::fill_polygon_aa(const std::vector<PointF>& pts, uint32_t colour) {
    const size_t n = pts.size();
    if (n < 3) return;
    float minx = INFINITY, maxx = -INFINITY, miny = INFINITY, maxy = -INFINITY;
    for (const PointF& p : pts) {
        // NaN coordinates are left out of the bounds. If no usable x or y remains, the minimum
        // stays above the maximum and the method returns.
        if (!std::isnan(p.x)) minx = std::min(minx, p.x), maxx = std::max(maxx, p.x);
        if (!std::isnan(p.y)) miny = std::min(miny, p.y), maxy = std::max(maxy, p.y);
    }
    if (minx > maxx || miny > maxy) return;
    const int64_t Y0 = std::max<int64_t>(floor_i(miny), clip.y0), Y1 = std::min<int64_t>(ceil_i(maxy), clip.y1);
    const int64_t X0 = std::max<int64_t>(floor_i(minx), clip.x0), X1 = std::min<int64_t>(ceil_i(maxx), clip.x1);
    if (Y0 >= Y1 || X0 >= X1) return;
    // The span loop below may reach column X1 itself, one past the last pixel, so the row needs
    // more than X1 - X0 cells.
    std::vector<float> cov(static_cast<size_t>(X1 - X0 + 2));
    std::vector<float> xs;
    xs.reserve(n);
    const float fx0 = static_cast<float>(X0), fx1 = static_cast<float>(X1);
    for (int64_t py = Y0; py < Y1; py++) {
        std::fill(cov.begin(), cov.end(), 0.0f);
        for (int s = 0; s < 4; s++) {
            const float ys = static_cast<float>(py) + (static_cast<float>(s) + 0.5f) * 0.25f;
            xs.clear();
            for (size_t i = 1; i <= n; i++) {
                const PointF& a = pts[i - 1];
                const PointF& b = pts[i % n];
                // One end is included and the other is not, so a vertex shared by two edges that
                // continue in the same direction counts once. Horizontal edges never match, which
                // also keeps the divisor below from being 0.
                if ((a.y <= ys && ys < b.y) || (b.y <= ys && ys < a.y))
                    xs.push_back(a.x + (b.x - a.x) * ((ys - a.y) / (b.y - a.y)));
            }
            // Short lists are sorted in place by insertion, leaving the general sort for shapes
            // with many crossings on one line.
            if (xs.size() <= 20) {
                for (size_t i = 1; i < xs.size(); i++)
                    for (size_t j = i; j > 0 && xs[j - 1] > xs[j]; j--) std::swap(xs[j - 1], xs[j]);
            } else {
                std::stable_sort(xs.begin(), xs.end());
            }
            for (size_t k = 0; k + 1 < xs.size(); k += 2) {
                const float a = std::max(xs[k], fx0), b = std::min(xs[k + 1], fx1);
                if (!(a < b)) continue;
                for (int64_t i = std::max<int64_t>(floor_i(a), X0); i <= floor_i(b) && i <= X1; i++) {
                    const float fi = static_cast<float>(i);
                    // A span from 2.25 to 4.5 overlaps cells 2, 3 and 4 by 0.75, 1 and 0.5, adding
                    // 0.1875, 0.25 and 0.125 for this sample line.
                    const float overlap = std::min(b, fi + 1.0f) - std::max(a, fi);
                    if (overlap > 0.0f) cov[static_cast<size_t>(i - X0)] += overlap * 0.25f;
                }
            }
        }
        for (size_t k = 0; k < cov.size(); k++) plot_coverage(X0 + int64_t(k), py, cov[k], colour);
    }
}

void Framebuffer::blend_glyph(int32_t x, int32_t y, const font::Glyph& g, uint32_t colour) {
    // A bitmap shorter than width x height is rejected here, because the row loop reads it without
    // further checks.
    if (g.width == 0 || g.height == 0 || g.bitmap.size() < size_t{g.width} * g.height) return;
    // A colour with alpha 0 is drawn opaque, so a plain 0xRRGGBB value works for text. This
    // differs from fill_rect, where alpha 0 draws nothing.
    const uint32_t A = (colour >> 24) == 0 ? 255u : colour >> 24;
    const int64_t c0 = std::max<int64_t>(x, clip.x0), c1 = std::min<int64_t>(int64_t{x} + g.width, clip.x1);
    const int64_t r0 = std::max<int64_t>(y, clip.y0), r1 = std::min<int64_t>(int64_t{y} + g.height, clip.y1);
    if (c0 >= c1) return;
    // Each pixel at alpha coverage x A / 255 (0 where that is below 1); the
    // empty ends of a row (most of the line cell above and below the ink)
    // leave the frame untouched.
    for (int64_t py = r0; py < r1; py++) {
        // The columns cut off on the left are skipped in the bitmap as well: for x = -3 and a clip
        // starting at 0, reading begins at the glyph's column 3.
        const uint8_t* cover = g.bitmap.data() + static_cast<size_t>(py - y) * g.width + static_cast<size_t>(c0 - x);
        int64_t i0 = 0, i1 = c1 - c0;
        while (i0 < i1 && cover[i0] == 0) i0++;
        while (i1 > i0 && cover[i1 - 1] == 0) i1--;
        if (i0 == i1) continue;
        blend_cover(pixels.data() + static_cast<size_t>(py) * static_cast<size_t>(width) + static_cast<size_t>(c0 + i0),
                    cover + i0, i1 - i0, colour, A);
    }
}

void Framebuffer::draw_text(int32_t x, int32_t y, std::string_view text, int32_t size, uint32_t colour) {
    draw_text_weighted(x, y, text, size, colour, false);
}

void Framebuffer::draw_text_weighted(int32_t x, int32_t y, std::string_view text, int32_t size, uint32_t colour,
                                     bool bold) {
    draw_text_px(x, y, text, resolve_font_size(size), colour, bold);
}

// Walks the text by code point, with y as the top of the glyph bitmaps. A line feed only takes the
// pen back to x; y is not advanced here.
void Framebuffer::draw_text_px(int32_t x, int32_t y, std::string_view text, int32_t px_size, uint32_t colour,
                               bool bold) {
    int64_t pen = x;
    const char* cur = text.data();
    const char* end = cur + text.size();
    uint32_t cp = 0;
    while (value::next_utf8_char(cur, end, cp)) {
        if (cp == '\n') {
            pen = x;
            continue;
        }
        font::GlyphRef g = font::get_glyph_weighted(cp, px_size, bold);
        // The pen is 64 bits wide so that long text cannot overflow it. A glyph whose position
        // does not fit 32 bits is skipped, but its advance still counts.
        if (pen >= INT32_MIN && pen <= INT32_MAX) blend_glyph(static_cast<int32_t>(pen), y, *g, colour);
        pen += g->advance;
    }
}

// Measures in the regular weight with the same size mapping as draw_text, so it matches that
// method and not text drawn bold.
std::pair<int32_t, int32_t> Framebuffer::compute_text_width(std::string_view text, int32_t size) const {
    return font::measure_text_weighted(text, resolve_font_size(size), false);
}

void Framebuffer::blit_image(const image_codec::RgbaImage& img, float sx0, float sy0, float sw, float sh, int32_t x,
                             int32_t y, int32_t w, int32_t h, float opacity, int32_t radius) {
    if (img.width == 0 || img.height == 0 || w <= 0 || h <= 0) return;
    // Protects the unchecked pixel reads below from an image whose data is shorter than its
    // dimensions claim.
    if (img.pixels.size() < size_t{img.width} * img.height) return;
    const int64_t c0 = std::max<int64_t>(x, clip.x0), c1 = std::min<int64_t>(int64_t{x} + w, clip.x1);
    const int64_t r0 = std::max<int64_t>(y, clip.y0), r1 = std::min<int64_t>(int64_t{y} + h, clip.y1);
    if (c0 >= c1 || r0 >= r1) return;
    const int32_t rr = std::min({radius, w / 2, h / 2});
    const float t = static_cast<float>(std::max(rr, 0));
    const float fw = static_cast<float>(w), fh = static_cast<float>(h);
    const int64_t iw = img.width, ih = img.height;
    auto channel = [](uint32_t p, int shift) { return static_cast<float>((p >> shift) & 0xFF); };
    for (int64_t py = r0; py < r1; py++)
        for (int64_t px = c0; px < c1; px++) {
            const float lx = static_cast<float>(px - x) + 0.5f, ly = static_cast<float>(py - y) + 0.5f;
            float k = 1.0f;
            // Only pixels near both a vertical and a horizontal edge lie in a corner box. For a 20
            // x 20 target with radius 4, the corner pixel at (0.5, 0.5) is 4.95 from (4, 4) and
            // gets 0, and its neighbour at (1.5, 0.5) gets about 0.20, matching aa_corner.
            if (rr >= 1 && (ly < t || ly > fh - t) && (lx < t || lx > fw - t)) {
                const float cx = lx < t ? t : fw - t, cy = ly < t ? t : fh - t;
                k = std::clamp(t - std::sqrt((lx - cx) * (lx - cx) + (ly - cy) * (ly - cy)) + 0.5f, 0.0f, 1.0f);
            }
            const float C = k * opacity;
            if (!(C > 0.0f)) continue;
            // Maps the target pixel's centre into the source; the -0.5 makes whole numbers fall on
            // source pixel centres. Drawing 4 source columns 8 wide, target column 0 maps to -0.25
            // and, after clamping, takes column 0 alone. Column 1 maps to 0.25 and mixes in a
            // quarter of source column 1.
            const float sx = lx * sw / fw + sx0 - 0.5f, sy = ly * sh / fh + sy0 - 0.5f;
            // Both neighbours are clamped to the whole image, not to the source rectangle, so edge
            // pixels repeat at the image border and no read leaves the array.
            const int64_t col0 = std::clamp<int64_t>(floor_i(sx), 0, iw - 1), col1 = std::min(col0 + 1, iw - 1);
            const int64_t row0 = std::clamp<int64_t>(floor_i(sy), 0, ih - 1), row1 = std::min(row0 + 1, ih - 1);
            const float fx = std::clamp(sx - static_cast<float>(col0), 0.0f, 1.0f);
            const float fy = std::clamp(sy - static_cast<float>(row0), 0.0f, 1.0f);
            const uint32_t p00 = img.pixels[size_t(row0 * iw + col0)], p01 = img.pixels[size_t(row0 * iw + col1)];
            const uint32_t p10 = img.pixels[size_t(row1 * iw + col0)], p11 = img.pixels[size_t(row1 * iw + col1)];
            uint32_t out[4];
            for (int c = 0; c < 4; c++) {
                // The shifts run 24, 16, 8, 0, so out[0] is the alpha and out[1] to out[3] are
                // red, green and blue.
                const int shift = 24 - 8 * c;
                float v = (channel(p11, shift) * fx + channel(p10, shift) * (1.0f - fx)) * fy +
                          (channel(p01, shift) * fx + channel(p00, shift) * (1.0f - fx)) * (1.0f - fy);
                out[c] = static_cast<uint32_t>(std::clamp(std::round(v), 0.0f, 255.0f));
            }
            // Sampled alpha, opacity and corner coverage are joined into one blend alpha, with the
            // combined factor limited to 1. An alpha of 200 at opacity 0.5 gives 100. The colour
            // word handed to blend_at carries no alpha byte, as the alpha goes separately.
            const float af = std::round(std::min(C, 1.0f) * static_cast<float>(out[0]));
            const uint32_t a = af <= 0.0f ? 0u : static_cast<uint32_t>(std::min(af, 255.0f));
            if (a == 0) continue;
            blend_at(px, py, (out[1] << 16) | (out[2] << 8) | out[3], a);
        }
}

}  // namespace tavun::canvas
