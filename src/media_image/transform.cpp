// Copies, merges, resizes, crops, flips, rotation, affine maps and the
// in-place filters of GD images. Every loop is limited to the points that
// lie inside the images it touches, so no coordinate reaches memory outside
// a pixel vector and huge sizes cost no more than the images.
#include "media_image/transform.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "gd_filter/filter.h"
#include "media_image/image_value.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"

namespace tavun::media_image {


namespace {

// The two answers that the built-ins below give: no for a missing image or a refused argument, yes
// once the operation is done.
Pval no() { return value::boolean(false); }
Pval yes() { return value::boolean(true); }

Pval deref(Pval v) {
    if (type_code(v) == TAVUN_T_REFERENCE && v.payload) return reinterpret_cast<RefCell*>(v.payload)->value;
    return v;
}
// Follows a reference itself, so callers may pass the raw argument. The payload test means that a
// true result guarantees a block to read.
bool is_array(Pval v) {
    v = deref(v);
    return type_code(v) == TAVUN_T_ARRAY && v.payload != 0;
}
// An absent or null argument counts as 0, which callers such as imageconvolution rely on for their
// defaults.
double float_arg(Pval v) { return value::is_nullish(deref(v)) ? 0.0 : value::to_float(deref(v)); }

// Makes a double fit for 32-bit use: NaN becomes 0, 1e12 becomes INT32_MAX, and other values lose
// their fraction. Callers that want the nearest integer round first.
int64_t sat32(double v) {
    if (std::isnan(v)) return 0;
    if (v <= -2147483648.0) return INT32_MIN;
    if (v >= 2147483647.0) return INT32_MAX;
    return static_cast<int64_t>(v);
}

// A new true-colour image with the defaults of imagecreatetruecolor; a
// size beyond the pixel limit, or memory that cannot be had, gives nothing
// and no warning (the caller's false says it).
std::optional<GdImage> fresh(int64_t w, int64_t h) {
    // The reason for a refusal is dropped here, and callers turn the empty result into false.
    auto made = GdImage::create(w, h);
    if (!made) return std::nullopt;
    return made.take();
}

// The w x h block at (x, y) of src written over opaque black by the blend rule.
Pval cropped(const GdImage& src, int64_t x, int64_t y, int64_t w, int64_t h) {
    auto out = fresh(w, h);
    if (!out) return no();
    // Limits the loops to the part of the block that meets the source. With x = -2, w = 5 and a
    // source 10 wide, c runs from 2 to 4 and reads source columns 0 to 2. A block that misses the
    // source altogether gives an empty range and stays black.
    const int64_t r0 = std::max<int64_t>(0, -y), r1 = std::min<int64_t>(h, src.height - y);
    const int64_t c0 = std::max<int64_t>(0, -x), c1 = std::min<int64_t>(w, src.width - x);
    for (int64_t r = r0; r < r1; r++)
        for (int64_t c = c0; c < c1; c++) {
            uint32_t& d = out->pixels[out->index(c, r)];
            d = GdImage::blend(d, src.pixels[src.index(x + c, y + r)]);
        }
    return new_image_value(std::move(*out));
}

}  // namespace

// Reads the elements in stored order and ignores their keys, converting each to a float. A value
// that is not an array gives an empty list, so callers only have to test the size.
std::vector<double> float_list(Pval v) {
    std::vector<double> out;
    v = deref(v);
    if (!is_array(v)) return out;
    const TavunArray* a = value::array_block(v);
    out.reserve(a->count());
    for (uint64_t i = 0; i < a->count(); i++) out.push_back(value::to_float(deref(a->entries[i].value)));
    return out;
}

// The order is that of PHP's affine arrays: x' = m0 x + m2 y + m4 and y' = m1 x + m3 y + m5. The
// functions below read and write the six values in this way.
Pval affine_array(const double m[6]) {
    std::vector<Pval> values;
    for (int i = 0; i < 6; i++) values.push_back(value::floating(m[i]));
    return value::list_from_values(std::move(values));
}

// ---- copies ------------------------------------------------------------------

Pval imagecopy(Pval dst, Pval src, Pval dx, Pval dy, Pval sx, Pval sy, Pval sw, Pval sh) {
    // A plain copy is a merge at 100 percent, so both share the clipping in GdImage::copy_merge.
    return imagecopymerge(dst, src, dx, dy, sx, sy, sw, sh, value::integer(100));
}

Pval imagecopymerge(Pval dst, Pval src, Pval dx, Pval dy, Pval sx, Pval sy, Pval sw, Pval sh, Pval pct) {
    GdImage* d = image_of(dst);
    GdImage* s = image_of(src);
    if (!d || !s) return no();
    GdImage::copy_merge(*d, *s, i32_arg(dx), i32_arg(dy), i32_arg(sx), i32_arg(sy), i32_arg(sw), i32_arg(sh),
                        i32_arg(pct));
    return yes();
}

Pval imagecopymergegray(Pval dst, Pval src, Pval dxv, Pval dyv, Pval sxv, Pval syv, Pval swv, Pval shv, Pval pctv) {
    GdImage* d = image_of(dst);
    GdImage* s0 = image_of(src);
    if (!d || !s0) return no();
    const int64_t dx = i32_arg(dxv), dy = i32_arg(dyv), sx = i32_arg(sxv), sy = i32_arg(syv);
    const int64_t w = i32_arg(swv), h = i32_arg(shv);
    // A missing percentage counts as 0, and values outside 0 to 100 are clamped. At 0 the source
    // adds nothing and the region simply turns gray.
    const double p = static_cast<double>(std::clamp<int64_t>(given(pctv) ? i32_arg(pctv) : 0, 0, 100)) / 100.0;
    // An empty block is no error: nothing is drawn and the answer is true.
    if (w <= 0 || h <= 0) return yes();
    // A merge within one image reads the pixels as the points before left
    // them, as php-cli's does (no copy of the source is taken).
    const GdImage& s = *s0;
    // Only destination points inside the image (and the clip) change.
    int64_t x0 = 0, y0 = 0, x1 = d->width - 1, y1 = d->height - 1;
    // The corners of the clip are inclusive, like x1 and y1 here, so the intersection needs no
    // adjustment by one.
    if (d->clip) {
        x0 = std::max<int64_t>(x0, d->clip->x1), y0 = std::max<int64_t>(y0, d->clip->y1);
        x1 = std::min<int64_t>(x1, d->clip->x2), y1 = std::min<int64_t>(y1, d->clip->y2);
    }
    // Turns the inclusive limits into half-open loop ranges relative to the block. For an image
    // 100 wide with dx = 95 and w = 10, j1 is min(10, 99 - 95 + 1) = 5, so only columns 95 to 99
    // are touched.
    const int64_t i0 = std::max<int64_t>(0, y0 - dy), i1 = std::min<int64_t>(h, y1 - dy + 1);
    const int64_t j0 = std::max<int64_t>(0, x0 - dx), j1 = std::min<int64_t>(w, x1 - dx + 1);
    for (int64_t i = i0; i < i1; i++)
        for (int64_t j = j0; j < j1; j++) {
            // A source point outside the image is not skipped but counts as black, so it darkens
            // the target according to the percentage.
            const uint32_t sp = s.inside(sx + j, sy + i) ? s.pixels[s.index(sx + j, sy + i)] : 0u;
            uint32_t& dp = d->pixels[d->index(dx + j, dy + i)];
            // The gray level comes from the destination pixel: its own colour is replaced by its
            // brightness before the source is mixed in.
            const double gray = std::round(0.299 * ((dp >> 16) & 0xFF) + 0.587 * ((dp >> 8) & 0xFF) + 0.114 * (dp & 0xFF));
            const double g = gray * (1.0 - p);
            // The new word starts with the alpha of the destination, and the source alpha is not
            // used.
            uint32_t n = dp & 0xFF000000u;
            for (int shift = 0; shift <= 16; shift += 8) {
                // At 50 percent with a gray level of 100, g is 50; a source channel of 200 adds
                // 100, which gives 150. The loop handles blue, green and red in turn.
                const double v = std::round(static_cast<double>((sp >> shift) & 0xFF) * p + g);
                n |= static_cast<uint32_t>(std::clamp(v, 0.0, 255.0)) << shift;
            }
            d->store(dp, n);
        }
    return yes();
}

Pval imagecopyresized(Pval dst, Pval src, Pval dxv, Pval dyv, Pval sxv, Pval syv, Pval dwv, Pval dhv, Pval swv,
                      Pval shv) {
    GdImage* d = image_of(dst);
    GdImage* s0 = image_of(src);
    if (!d || !s0) return no();
    const int32_t dx = i32_arg(dxv), dy = i32_arg(dyv), sx = i32_arg(sxv), sy = i32_arg(syv);
    const int32_t dw = i32_arg(dwv), dh = i32_arg(dhv), sw = i32_arg(swv), sh = i32_arg(shv);
    // This also protects the divisions by dh and dw below.
    if (dw <= 0 || dh <= 0) return yes();
    // A resize within one image reads its pixels as they were before the
    // call, from a copy; without memory for it the call answers false (a
    // departure: php-gd copies nothing and answers true).
    std::vector<uint32_t> before;
    if (d == s0 && !try_copy(before, s0->pixels)) return no();
    // A reference, so the ordinary case of two different images copies no pixels. It must name the
    // copy when both arguments are the same image, or early writes would be sampled again later.
    const std::vector<uint32_t>& from = d == s0 ? before : s0->pixels;
    const GdImage& s = *s0;
    const bool keyed = s.transparent >= 0;
    // The transparent entry is resolved to a colour word once, because samples are compared as
    // whole words, alpha included.
    const uint32_t key = keyed ? s.word_of(s.transparent) : 0;
    // 32-bit arithmetic that wraps as the integer operations it models do.
    auto mul = [](int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b)); };
    // Going through uint32_t makes overflow wrap; in signed arithmetic it would be undefined.
    auto add = [](int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); };
    // The widening comes before the minus sign because the negation of INT32_MIN does not fit in
    // 32 bits. The ranges keep dx + j and dy + i inside the destination.
    const int64_t i0 = std::max<int64_t>(0, -static_cast<int64_t>(dy)), i1 = std::min<int64_t>(dh, d->height - static_cast<int64_t>(dy));
    const int64_t j0 = std::max<int64_t>(0, -static_cast<int64_t>(dx)), j1 = std::min<int64_t>(dw, d->width - static_cast<int64_t>(dx));
    for (int64_t i = i0; i < i1; i++) {
        // Multiplying before dividing keeps the precision: with sh = 25 and dh = 10, row 3 gives
        // 75 / 10 = 7, while 25 / 10 first would give 2 and then 6.
        const int32_t row = add(mul(static_cast<int32_t>(i), sh) / dh, sy);
        for (int64_t j = j0; j < j1; j++) {
            const int32_t col = add(sx, mul(static_cast<int32_t>(j), sw) / dw);
            // The source position may lie outside the image, through the offsets or through
            // wrapping, so it is tested for every point. An outside sample is the zero word and is
            // still stored unless it equals the key.
            const uint32_t sample = s.inside(col, row) ? from[s.index(col, row)] : 0u;
            // A transparent sample leaves the destination pixel as it was.
            if (keyed && sample == key) continue;
            d->store(d->pixels[d->index(dx + j, dy + i)], sample);
        }
    }
    return yes();
}

Pval imagecopyresampled(Pval dst, Pval src, Pval dx, Pval dy, Pval sx, Pval sy, Pval dw, Pval dh, Pval sw, Pval sh) {
    GdImage* d = image_of(dst);
    GdImage* s = image_of(src);
    if (!d || !s) return no();
    GdImage::copy_resampled(*d, *s, i32_arg(dx), i32_arg(dy), i32_arg(sx), i32_arg(sy), i32_arg(dw), i32_arg(dh),
                            i32_arg(sw), i32_arg(sh));
    return yes();
}

// The mode of imagescale and the ignore_transparent flag of imagerotate are
// accepted so that scripts written for PHP 8.2 run, and not used: scaling
// always samples one way, and rotation treats transparency one way.
Pval imagescale(Pval im, Pval wv, Pval hv) {
    GdImage* s = image_of(im);
    if (!s) return no();
    const int64_t w = i32_arg(wv);
    // The width must be positive, since the height may be derived from it.
    if (w <= 0) return no();
    // A missing, zero or negative height asks for the proportional one. A 200 x 100 image scaled
    // to width 50 gets round(100 x 50 / 200) = 25 rows.
    int64_t h = given(hv) ? i32_arg(hv) : 0;
    if (h <= 0) {
        const double t = std::round(static_cast<double>(s->height) * static_cast<double>(w) / static_cast<double>(s->width));
        // A very flat image can round to 0 rows, as 1000 x 1 does at width 10, so the height is
        // raised to 1.
        h = std::max<int64_t>(sat32(t), 1);
    }
    auto out = fresh(w, h);
    if (!out) return no();
    GdImage::copy_resampled(*out, *s, 0, 0, 0, 0, w, h, s->width, s->height);
    return new_image_value(std::move(*out));
}

Pval imagecrop(Pval im, Pval rect) {
    GdImage* s = image_of(im);
    if (!s || !is_array(rect)) return no();
    auto field = [&](std::string_view key, int64_t fallback) {
        // Keeps the low 32 bits of the option as a signed number, so 4294967297 becomes 1. This
        // wraps where sat32 would saturate.
        return static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(int_option(rect, key, fallback))));
    };
    // The default width is that of the whole image, even when x is not 0. On an image 10 wide, x =
    // 4 without a width gives a result 10 wide whose last 4 columns are black.
    const int64_t x = field("x", 0), y = field("y", 0), w = field("width", s->width), h = field("height", s->height);
    if (w <= 0 || h <= 0) return no();
    return cropped(*s, x, y, w, h);
}

// Finds the smallest rectangle that holds every pixel different from one border colour and crops
// to it. The comparison is exact: the third argument has no name and no effect.
Pval imagecropauto(Pval im, Pval modev, Pval, Pval colorv) {
    GdImage* s = image_of(im);
    if (!s) return no();
    const int64_t mode = given(modev) ? int_arg(modev) : 0;
    // The top-left pixel is the border colour unless a mode below replaces it. Mode 1 keeps it too
    // when the image has no transparent colour.
    uint32_t border = s->pixels[0];
    if (mode == 1 && s->transparent >= 0) border = s->word_of(s->transparent);
    if (mode == 2) border = 0xFF000000u;
    if (mode == 3) border = 0xFFFFFFFFu;
    if (mode == 5) border = s->word_of(given(colorv) ? int_arg(colorv) : 0);
    // The limits start inverted, so the first differing pixel sets all four. An x1 that is still
    // -1 afterwards means that the whole image is border, and the answer is false.
    int64_t x0 = s->width, y0 = s->height, x1 = -1, y1 = -1;
    for (int64_t y = 0; y < s->height; y++)
        for (int64_t x = 0; x < s->width; x++)
            if (s->pixels[s->index(x, y)] != border) {
                x0 = std::min(x0, x), x1 = std::max(x1, x);
                y0 = std::min(y0, y), y1 = std::max(y1, y);
            }
    if (x1 < 0) return no();
    // Both corners are inclusive, hence the + 1: columns 3 to 7 are 5 wide.
    return cropped(*s, x0, y0, x1 - x0 + 1, y1 - y0 + 1);
}

Pval imageflip(Pval im, Pval modev) {
    GdImage* img = image_of(im);
    if (!img) return no();
    const int64_t mode = given(modev) ? int_arg(modev) : 0;
    // Mode 1 mirrors left to right and mode 2 top to bottom. Other modes, and images with alpha
    // blending off, go to GdImage::flip below.
    if ((mode == 1 || mode == 2) && img->alpha_blending) {
        // Each of a mirrored pair is written onto the other's place by the
        // store rule, both read before either is written.
        auto exchange = [&](uint32_t& a, uint32_t& b) {
            const uint32_t pa = a, pb = b;
            a = GdImage::blend(pa, pb);
            b = GdImage::blend(pb, pa);
        };
        if (mode == 1) {
            // Only half of each row is walked, because one exchange handles both sides; a full
            // walk would process each pair twice. At width 5, columns 0 and 1 pair with 4 and 3,
            // and column 2 is left alone.
            for (int64_t y = 0; y < img->height; y++)
                for (int64_t x = 0; x < img->width / 2; x++)
                    exchange(img->pixels[img->index(x, y)], img->pixels[img->index(img->width - 1 - x, y)]);
        } else {
            for (int64_t y = 0; y < img->height / 2; y++)
                for (int64_t x = 0; x < img->width; x++)
                    exchange(img->pixels[img->index(x, y)], img->pixels[img->index(x, img->height - 1 - y)]);
        }
        return yes();
    }
    img->flip(mode);
    return yes();
}

// ---- rotation and affine maps ----------------------------------------------------

Pval imagerotate(Pval im, Pval anglev, Pval bgv, Pval /*ignore_transparent*/) {
    GdImage* s = image_of(im);
    if (!s) return no();
    const double angle = float_arg(anglev);
    int64_t bg = int_arg(bgv);
    // The failure answer is set first and not returned early, because the conversion of the source
    // further down also runs when the background is negative or the rotation gives no image.
    Pval result = no();
    if (bg >= 0) {
        // For a palette image the background is a palette index and is turned into a colour number
        // here. This has to happen before the palette is dropped below. An index beyond the
        // palette is passed on unchanged.
        if (s->palette && static_cast<uint64_t>(bg) < s->palette->size()) bg = GdImage().color_of((*s->palette)[static_cast<size_t>(bg)]);
        auto out = gd_filter::imagerotate(*s, bg, angle);
        if (out) result = new_image_value(std::move(*out));
    }
    // The source leaves as a true-colour image, its transparent entry cleared.
    if (s->palette) {
        const bool keyed = s->transparent >= 0 && static_cast<uint64_t>(s->transparent) < s->palette->size();
        // The key is read before the reset, which destroys the palette it comes from.
        const uint32_t key = keyed ? (*s->palette)[static_cast<size_t>(s->transparent)] : 0;
        // The pixels already hold colour words, so dropping the palette is enough to make the
        // image true-colour; no pixel has to be converted.
        s->palette.reset();
        if (keyed)
            for (uint32_t& p : s->pixels)
                if (p == key) p = 0;
    }
    return result;
}

// Maps the corners of the clip rectangle forward to find the output size, then walks the output
// and maps each point back to the source. Going backwards leaves no holes when the map enlarges.
Pval imageaffine(Pval im, Pval affine, Pval clipv) {
    GdImage* s = image_of(im);
    if (!s) return no();
    const std::vector<double> m = float_list(affine);
    if (m.size() < 6) return no();
    int64_t cx = 0, cy = 0, cw = s->width, ch = s->height;
    // If the clip is not an array, the whole image is used. Missing fields fall back to the values
    // of the whole image one by one.
    if (is_array(clipv)) {
        auto narrow = [](int64_t v) { return static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(v))); };
        cx = narrow(int_option(clipv, "x", 0)), cy = narrow(int_option(clipv, "y", 0));
        cw = narrow(int_option(clipv, "width", s->width)), ch = narrow(int_option(clipv, "height", s->height));
    }
    auto wrap32 = [](int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(a + b))); };
    // The far corner wraps at 32 bits. With cx = 2147483647 and cw = 1, cx2 is -2147483648, so no
    // point passes the clip test and the result stays fully transparent.
    const int64_t cx2 = wrap32(cx, cw), cy2 = wrap32(cy, ch);
    double minx = 0, maxx = 0, miny = 0, maxy = 0;
    bool first = true;
    // A rotation or shear can make any of the four corners the outermost one, so all of them are
    // mapped before the bounds are known.
    for (auto [x, y] : {std::pair<int64_t, int64_t>{cx, cy}, {cx2, cy}, {cx, cy2}, {cx2, cy2}}) {
        const double px = m[0] * static_cast<double>(x) + m[2] * static_cast<double>(y) + m[4];
        const double py = m[1] * static_cast<double>(x) + m[3] * static_cast<double>(y) + m[5];
        if (first) {
            minx = maxx = px, miny = maxy = py, first = false;
        } else {
            minx = std::min(minx, px), maxx = std::max(maxx, px);
            miny = std::min(miny, py), maxy = std::max(maxy, py);
        }
    }
    // sat32 keeps huge or undefined extents within 32 bits, and at least one pixel is left; fresh
    // then decides whether the size is allowed.
    const int64_t ow = std::max<int64_t>(1, sat32(std::round(maxx - minx)));
    const int64_t oh = std::max<int64_t>(1, sat32(std::round(maxy - miny)));
    const double det = m[0] * m[3] - m[2] * m[1];
    // A determinant near 0 means that the map flattens the plane and cannot be inverted. Written
    // as a negation, the test refuses NaN as well.
    if (!(std::fabs(det) >= 1e-12)) return no();
    auto out = fresh(ow, oh);
    if (!out) return no();
    // fresh gives opaque black, but points that no source pixel reaches must stay transparent
    // here, so all words are set to 0.
    std::fill(out->pixels.begin(), out->pixels.end(), 0u);
    // These are the four terms of the inverse matrix. For a scale by 2, det is 4 and ia = ic = 2 /
    // 4 = 0.5, so output column 4 reads source column 2 when minx and m[4] are 0.
    const double ia = m[3] / det, ib = -m[2] / det, ic = m[0] / det, id = -m[1] / det;
    for (int64_t j = 0; j < oh; j++)
        for (int64_t i = 0; i < ow; i++) {
            // Adding minx turns an output column back into a mapped coordinate, and taking off
            // m[4] removes the translation; the inverse above covers only the linear part.
            const double u = minx + static_cast<double>(i) - m[4], v = miny + static_cast<double>(j) - m[5];
            const int64_t sx = sat32(std::round(u * ia + v * ib)), sy = sat32(std::round(v * ic + u * id));
            // The clip is half-open, with cx2 and cy2 outside it. It may reach beyond the image,
            // so the bounds of the source are tested too.
            if (sx < cx || sx >= cx2 || sy < cy || sy >= cy2 || !s->inside(sx, sy)) continue;
            uint32_t& d = out->pixels[out->index(i, j)];
            d = GdImage::blend(d, s->pixels[s->index(sx, sy)]);
        }
    return new_image_value(std::move(*out));
}

Pval imageaffinematrixget(Pval typev, Pval options) {
    const int64_t type = int_arg(typev);
    double x = 0, y = 0;
    if (is_array(options)) {
        // An absent or null field counts as 0. For a scale this gives a determinant of 0, which
        // imageaffine refuses.
        Pval xv = array_field(options, "x"), yv = array_field(options, "y");
        x = value::is_nullish(xv) ? 0.0 : value::to_float(xv);
        y = value::is_nullish(yv) ? 0.0 : value::to_float(yv);
    } else {
        // A plain number serves as both x and y, so a scale by 2 is the same in both directions.
        // The rotation and the shears read only x, as an angle.
        x = y = float_arg(options);
    }
    // Converts degrees to radians for the trigonometric functions. It is computed for every type
    // but used only by types 2 to 4.
    const double t = x * 0.017453292519943295;
    double m[6];
    // Type 0 translates, 1 scales, 2 rotates, 3 shears x by y and 4 shears y by x. For type 2 with
    // 90 degrees the matrix is about {0, 1, -1, 0, 0, 0}, which takes the point (1, 0) to (0, 1).
    switch (type) {
        case 0: m[0] = 1, m[1] = 0, m[2] = 0, m[3] = 1, m[4] = x, m[5] = y; break;
        case 1: m[0] = x, m[1] = 0, m[2] = 0, m[3] = y, m[4] = 0, m[5] = 0; break;
        case 2: m[0] = std::cos(t), m[1] = std::sin(t), m[2] = -std::sin(t), m[3] = std::cos(t), m[4] = 0, m[5] = 0; break;
        case 3: m[0] = 1, m[1] = 0, m[2] = std::tan(t), m[3] = 1, m[4] = 0, m[5] = 0; break;
        case 4: m[0] = 1, m[1] = std::tan(t), m[2] = 0, m[3] = 1, m[4] = 0, m[5] = 0; break;
        default: return no();
    }
    return affine_array(m);
}

Pval imageaffinematrixconcat(Pval m1v, Pval m2v) {
    const std::vector<double> a = float_list(m1v), b = float_list(m2v);
    if (a.size() < 6 || b.size() < 6) return no();
    // The result applies m1 first and m2 second, so the order matters. A translation by (10, 0)
    // followed by a scale of 2 gives m[4] = 10 x 2 = 20; the other way round it is 10.
    const double m[6] = {a[0] * b[0] + a[1] * b[2],        a[0] * b[1] + a[1] * b[3],
                         a[2] * b[0] + a[3] * b[2],        a[2] * b[1] + a[3] * b[3],
                         a[4] * b[0] + a[5] * b[2] + b[4], a[4] * b[1] + a[5] * b[3] + b[5]};
    return affine_array(m);
}

Pval imagesetinterpolation(Pval im, Pval method) {
    GdImage* img = image_of(im);
    if (!img) return no();
    // The number is stored without a range check, and a missing argument resets it to 1.
    // imagescale above does not consult it.
    img->interpolation = given(method) ? i32_arg(method) : 1;
    return yes();
}

Pval imagegetinterpolation(Pval im) {
    GdImage* img = image_of(im);
    if (!img) return no();
    return value::integer(img->interpolation);
}

// ---- filters ------------------------------------------------------------------

Pval imagefilter(Pval im, Pval filter, Pval arg1, Pval arg2, Pval arg3, Pval arg4) {
    GdImage* img = image_of(im);
    if (!img) return no();
    // The four arguments are passed on unconverted, because their meaning depends on the filter. A
    // missing filter number counts as 0.
    return gd_filter::imagefilter(*img, given(filter) ? int_arg(filter) : 0, {arg1, arg2, arg3, arg4});
}

Pval imageconvolution(Pval im, Pval matrix, Pval divv, Pval offv) {
    GdImage* img = image_of(im);
    if (!img || !is_array(matrix)) return no();
    // The kernel starts at zero, so missing rows or columns, and rows that are not arrays, add
    // nothing. Extra entries are ignored.
    double k[3][3] = {};
    const TavunArray* rows = value::array_block(deref(matrix));
    for (uint64_t r = 0; r < 3 && r < rows->count(); r++) {
        const std::vector<double> row = float_list(rows->entries[r].value);
        for (size_t c = 0; c < 3 && c < row.size(); c++) k[r][c] = row[c];
    }
    double div = float_arg(divv);
    // A divisor of zero, which is also what a missing or null one becomes, is replaced by 1 to
    // avoid dividing by zero.
    if (std::fabs(div) < DBL_EPSILON) div = 1.0;
    const double offset = float_arg(offv);
    // Every pixel is computed from the unchanged copy. Reading the image itself would mix in
    // neighbours that this loop has already overwritten.
    std::vector<uint32_t> copy;
    if (!try_copy(copy, img->pixels)) return no();
    const int64_t w = img->width, h = img->height;
    auto channel = [](double v) -> uint32_t {
        // The negated test sends NaN to 0 along with negative values, so the cast below only sees
        // numbers it can hold. Fractions are cut off, not rounded.
        if (!(v > 0)) return 0;
        return v >= 255 ? 255u : static_cast<uint32_t>(v);
    };
    for (int64_t y = 0; y < h; y++)
        for (int64_t x = 0; x < w; x++) {
            double sum[3] = {0, 0, 0};
            for (int64_t r = 0; r < 3; r++)
                for (int64_t c = 0; c < 3; c++) {
                    // Neighbours beyond an edge are replaced by the nearest edge pixel. At the
                    // corner (0, 0) of a larger image, that pixel is read for four of the nine
                    // kernel entries.
                    const int64_t sx = std::clamp<int64_t>(x + c - 1, 0, w - 1), sy = std::clamp<int64_t>(y + r - 1, 0, h - 1);
                    const uint32_t p = copy[static_cast<size_t>(sy * w + sx)];
                    for (int ch = 0; ch < 3; ch++) sum[ch] += k[r][c] * static_cast<double>((p >> (16 - 8 * ch)) & 0xFF);
                }
            // Alpha is taken over from the pixel itself, and the kernel works on the three colours
            // only.
            uint32_t out = copy[static_cast<size_t>(y * w + x)] & 0xFF000000u;
            // With nine ones and a divisor of 9, a flat area of value 90 sums to 810 and comes out
            // as 90 again.
            for (int ch = 0; ch < 3; ch++) out |= channel(sum[ch] / div + offset) << (16 - 8 * ch);
            img->pixels[img->index(x, y)] = out;
        }
    return yes();
}

Pval imagegammacorrect(Pval im, Pval inv, Pval outv) {
    GdImage* img = image_of(im);
    if (!img) return no();
    const double gi = float_arg(inv), go = float_arg(outv);
    // Refuses zero, negative and NaN values, which would make the quotient or the power below
    // meaningless.
    if (!(gi > 0) || !(go > 0)) return no();
    const double p = gi / go;
    // There are only 256 channel values, so pow runs once for each of them and not for every
    // pixel. With an input gamma of 2 and an output gamma of 1, p is 2 and 128 becomes round((128
    // / 255)^2 x 255) = 64.
    uint32_t table[256];
    for (int v = 0; v < 256; v++) {
        const double t = std::round(std::pow(v / 255.0, p) * 255.0);
        // The bounds are tested before the cast, and a NaN fails both comparisons and ends up as
        // 0.
        table[v] = t >= 255 ? 255u : t > 0 ? static_cast<uint32_t>(t) : 0u;
    }
    for (uint32_t& px : img->pixels)
        px = (px & 0xFF000000u) | (table[(px >> 16) & 0xFF] << 16) | (table[(px >> 8) & 0xFF] << 8) | table[px & 0xFF];
    return yes();
}

Pval imagemosaic(Pval im, Pval x, Pval y, Pval w, Pval h, Pval block) {
    GdImage* img = image_of(im);
    if (!img) return no();
    // The block size is 10 when the argument is missing. The region is passed on as given, so any
    // limiting to the image is up to GdImage::mosaic.
    img->mosaic(i32_arg(x), i32_arg(y), i32_arg(w), i32_arg(h), given(block) ? int_arg(block) : 10);
    return yes();
}

Pval imageblurregion(Pval im, Pval x, Pval y, Pval w, Pval h, Pval radius) {
    GdImage* img = image_of(im);
    if (!img) return no();
    // Unlike imagemosaic, this hands on the result of the GdImage method, so the script sees false
    // if blur_region fails. A missing radius counts as 6.
    return value::boolean(
        img->blur_region(i32_arg(x), i32_arg(y), i32_arg(w), i32_arg(h), given(radius) ? int_arg(radius) : 6));
}

}  // namespace tavun::media_image
