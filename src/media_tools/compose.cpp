// Drawing one timeline layer: source picture, crop, fit, filters,
// keyframes, transitions and the blend onto the canvas.
#include "media_tools/compose.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "media_tools/filters.h"

namespace tavun::media_tools {

uint32_t to_u32(double v) { return saturate_u32(v); }

// Negative values and NaN give 0. The literal rounds to 2^64 as a double, so everything a 64-bit
// integer cannot hold is caught before the conversion.
uint64_t to_u64(double v) {
    if (std::isnan(v) || v <= 0) return 0;
    return v >= 18446744073709551615.0 ? UINT64_MAX : uint64_t(v);
}

// Copies the drawing settings of the spec into a clip that keeps its source and, later, its caches
// between frames.
VClip VClip::of(const VSpec& s, ClipSource source) {
    VClip c;
    c.source = std::move(source);
    c.rect = s.rect, c.crop = s.crop, c.position = s.position;
    c.x_keys = s.x_keys, c.y_keys = s.y_keys, c.scale_keys = s.scale_keys, c.rotation_keys = s.rotation_keys;
    c.opacity_keys = s.opacity_keys;
    c.transition_in = s.transition_in, c.transition_out = s.transition_out;
    c.blend = s.blend;
    // Text is drawn at its own pixel size, whatever fit the spec names.
    c.fit = s.text ? "none" : s.fit;
    c.filters = s.filters;
    c.start = s.start, c.duration = s.duration, c.in_point = s.in_point;
    // Keeps the source time moving forward even for a speed of zero or less.
    c.speed = std::max(s.speed, 0.01);
    c.opacity = s.opacity;
    return c;
}

namespace {

// At least one pixel, so a very thin picture does not shrink to nothing.
uint32_t side(double v) { return std::max(to_u32(std::round(v)), 1u); }

// The fitted size of a picture of w x h in the box.
std::pair<uint32_t, uint32_t> fitted(uint32_t width, uint32_t height, const VClip& c, double bw, double bh) {
    const double fw = std::max(width, 1u), fh = std::max(height, 1u);
    double tw, th;
    if (c.fit == "fill" || c.fit == "stretch") {
        tw = bw, th = bh;
    } else if (c.fit == "none") {
        tw = fw, th = fh;
    } else {
        // "cover" takes the larger ratio and fills the box, other names the smaller one and stay
        // inside it. For 1920x1080 in a 1080x1080 box the ratios are 0.5625 and 1: cover keeps
        // 1920x1080, the others give 1080x608 (607.5 rounded).
        const double s = c.fit == "cover" ? std::max(bw / fw, bh / fh) : std::min(bw / fw, bh / fh);
        tw = fw * s, th = fh * s;
    }
    return {side(tw), side(th)};
}

// The processed picture; the source picture itself when no step changes it
// (no crop, already the fitted size, nothing cut, no filter).
support::TextResult<std::shared_ptr<const image_codec::RgbaImage>> prepare(
    const std::shared_ptr<const image_codec::RgbaImage>& source, const VClip& c, double bw, double bh) {
    // The source is shared and const, so each step that changes pixels works on img; cur points at
    // whichever of the two is current.
    const image_codec::RgbaImage& frame = *source;
    image_codec::RgbaImage img;
    const image_codec::RgbaImage* cur = &frame;
    const auto& k = c.crop;
    const bool cropped = k[0] != 0 || k[1] != 0 || k[2] != 0 || k[3] != 0;
    if (cropped) {
        const double w = frame.width, h = frame.height;
        // The crop holds the fractions taken off the left, top, right and bottom. With 0.25 at the
        // left and right of a picture 1000 wide, columns 250 to 750 remain. The far edge is put at
        // least one pixel past the near one, then held to the picture's size.
        const uint32_t x0 = to_u32(k[0] * w), y0 = to_u32(k[1] * h);
        const uint32_t x1 = std::min(to_u32(std::max((1 - k[2]) * w, double(x0) + 1)), frame.width);
        const uint32_t y1 = std::min(to_u32(std::max((1 - k[3]) * h, double(y0) + 1)), frame.height);
        img = crop(frame, x0, y0, x1, y1);
        cur = &img;
    }
    const auto [w, h] = fitted(cur->width, cur->height, c, bw, bh);
    // A layer is one picture in memory like the canvas, and bounded alike.
    if (uint64_t(w) * h > uint64_t(MAX_LAYER_SIDE) * MAX_LAYER_SIDE)
        return support::fail("Timeline export: a layer of " + std::to_string(w) + "x" + std::to_string(h) +
                             " pixels is larger than " + std::to_string(MAX_LAYER_SIDE) + "x" +
                             std::to_string(MAX_LAYER_SIDE));
    // Only a clip with a rectangle is cut to its box. The half pixel allows for the rounding in
    // fitted: 608 rows in a box of 607.5 are not cut.
    const bool cut = c.rect && (double(w) > bw + 0.5 || double(h) > bh + 0.5);
    if (!cropped && !cut && c.filters.empty() && w == frame.width && h == frame.height) return source;
    if (w != cur->width || h != cur->height) {
        auto scaled = image_codec::resize_bilinear(*cur, w, h);
        if (!scaled) return scaled.take_error();
        // cur may point at img, which is why the scaled picture is finished in its own object
        // before it replaces img.
        img = scaled.take();
    } else if (cur != &img) {
        // No crop and no resize, yet a cut or a filter follows, so the shared source has to be
        // copied first.
        img = frame;
    }
    if (cut) {
        // Cuts evenly from both sides: 1920 columns in a box of 1080 keep columns 420 to 1500. The
        // sums are made in 64 bits so that they cannot wrap before the limit is applied.
        const uint32_t x0 = to_u32((double(w) - bw) / 2), y0 = to_u32((double(h) - bh) / 2);
        const uint32_t x1 = uint32_t(std::min<uint64_t>(uint64_t(x0) + to_u32(bw), w));
        const uint32_t y1 = uint32_t(std::min<uint64_t>(uint64_t(y0) + to_u32(bh), h));
        img = crop(img, x0, y0, x1, y1);
    }
    // Filters come last and so see the picture at its final size and after its cut, not the source
    // pixels.
    apply_filters(img, c.filters);
    return std::make_shared<const image_codec::RgbaImage>(std::move(img));
}

// Pixels of one alpha below this count are blended one by one unless the
// alpha's table is already made: a table costs 21846 calls of blend_pixel.
constexpr size_t TABLE_PIXELS = 4096;

// Builds all 256 x 256 results for one mode and weight. The row is the canvas value and the column
// the layer value, so an entry is found at d * 256 + s.
std::shared_ptr<const uint8_t[]> make_table(BlendMode mode, double weight) {
    std::shared_ptr<uint8_t[]> t(new uint8_t[65536]);
    // blend_pixel treats the three channels alike and apart: one call
    // gives three entries of a row.
    for (uint32_t d = 0; d < 256; ++d) {
        uint8_t* row = t.get() + d * 256;
        for (uint32_t s = 0; s < 256; s += 3) {
            const uint32_t out =
                blend_pixel(0xFF000000u | d * 0x010101u, double(s), double(std::min(s + 1, 255u)),
                            double(std::min(s + 2, 255u)), mode, weight);
            // The three channels carried the layer values s, s + 1 and s + 2. The last call of a
            // row starts at 255 and has one valid entry; the tests keep the other two from running
            // into the next row.
            row[s] = uint8_t(out >> 16);
            if (s + 1 < 256) row[s + 1] = uint8_t(out >> 8);
            if (s + 2 < 256) row[s + 2] = uint8_t(out);
        }
    }
    return t;
}

// The part of the canvas a wipe leaves visible, in canvas pixels, with x1 and y1 excluded.
struct Window {
    double x0, x1, y0, y1;
};

}  // namespace

// Draws the clip as it stands at timeline second t and leaves the canvas alone outside its span.
// It updates the clip's caches, so a clip must not be drawn from two threads at once.
support::TextResult<std::monostate> draw_clip(image_codec::RgbaImage& canvas, VClip& c, double t) {
    // The end is excluded, so of two clips that meet at t only the later one is drawn.
    if (!(c.start <= t && t < c.start + c.duration)) return std::monostate{};
    // Timeline time becomes source time: at t = 5, a clip starting at 2 with speed 2 and an in
    // point of 1 shows source millisecond 7000.
    const uint64_t ms = to_u64(std::max(0.0, ((t - c.start) * c.speed + c.in_point) * 1000));
    auto got = c.source.frame_at_ms(ms);
    if (!got) return got.take_error();
    std::shared_ptr<const image_codec::RgbaImage> frame = got.take();
    if (!frame) return std::monostate{};

    const double W = canvas.width, H = canvas.height;
    double bw, bh, cx, cy;
    // The rectangle is left, top, width, height, and the picture is centred in it. Without one the
    // box is the whole canvas, and position gives the picture's centre as fractions of the canvas.
    if (c.rect) {
        const auto& r = *c.rect;
        bw = r[2], bh = r[3], cx = r[0] + r[2] / 2, cy = r[1] + r[3] / 2;
    } else {
        bw = W, bh = H, cx = c.position[0] * W, cy = c.position[1] * H;
    }
    // Preparing is skipped while the source hands out the same picture object. Holding that object
    // in cached_source keeps its address from being reused by another. The box is not part of the
    // test, so the cache relies on the rectangle, or the canvas size without one, staying the same
    // between calls.
    if (c.cached_source != frame || !c.cached_image) {
        auto img = prepare(frame, c, bw, bh);
        if (!img) return img.take_error();
        c.cached_image = img.take();
        c.cached_source = frame;
        const auto& px = c.cached_image->pixels;
        // Scanned once per prepared picture, so that each later frame can take the copying path
        // without looking at the pixels.
        c.cached_opaque = std::all_of(px.begin(), px.end(), [](uint32_t p) { return p >> 24 == 0xFF; });
    }
    const image_codec::RgbaImage& img = *c.cached_image;

    // Keyframes and transitions run on seconds since the clip's start, which speed and in point do
    // not alter.
    const double lt = t - c.start;
    double opacity = c.opacity_keys.value_at(lt, c.opacity);
    double scale = c.scale_keys.value_at(lt, 1);
    const double rotation = c.rotation_keys.value_at(lt, 0);
    double dx = c.x_keys.value_at(lt, 0), dy = c.y_keys.value_at(lt, 0);
    std::optional<Window> win;
    // p is the share shown, 0 hidden and 1 complete, for both ends of the clip; "slideup"
    // therefore enters from below and leaves downwards again. On a canvas 1080 high, p = 0.25 puts
    // it 810 pixels down. When both ends overlap, shifts add up and fades multiply, but the later
    // wipe's window replaces the earlier one. A kind not named here fades.
    auto apply = [&](const Transition& tr, double p) {
        const std::string& k = tr.kind;
        if (k == "zoom") scale *= std::max(p, 0.001);
        else if (k == "slideup") dy += (1 - p) * H;
        else if (k == "slidedown") dy -= (1 - p) * H;
        else if (k == "slideleft") dx += (1 - p) * W;
        else if (k == "slideright") dx -= (1 - p) * W;
        else if (k == "wipeup") win = Window{0, W, (1 - p) * H, H};
        else if (k == "wipedown") win = Window{0, W, 0, p * H};
        else if (k == "wipeleft") win = Window{(1 - p) * W, W, 0, H};
        else if (k == "wiperight") win = Window{0, p * W, 0, H};
        else opacity *= p;
    };
    if (c.transition_in) {
        // A duration of 0 divides to infinity, clamped to 1, or to NaN at the very start; neither
        // is below 1, so such a transition does nothing.
        const double p = std::clamp(lt / c.transition_in->duration, 0.0, 1.0);
        if (p < 1) apply(*c.transition_in, p);
    }
    if (c.transition_out) {
        const double p = std::clamp((c.duration - lt) / c.transition_out->duration, 0.0, 1.0);
        if (p < 1) apply(*c.transition_out, p);
    }
    // A NaN opacity is left as it is: every weight made from it then fails the "greater than 0"
    // tests and nothing is drawn.
    if (!std::isnan(opacity)) opacity = std::clamp(opacity, 0.0, 1.0);
    cx += dx, cy += dy;

    const BlendMode mode = blend_mode(c.blend);
    const uint32_t cw = canvas.width, ch = canvas.height;
    const int64_t iw = img.width, ih = img.height;
    // Without rotation or scaling the picture lands on whole pixels and needs no resampling. The
    // tolerance lets keyframe values that miss 0 or 1 by rounding still come here.
    if (std::fabs(rotation) < 0.000000001 && std::fabs(scale - 1) < 0.000000001) {
        const double ox = std::round(cx - double(iw) / 2), oy = std::round(cy - double(ih) / 2);
        // Converting a double outside the 64-bit range is undefined. The test is written so that
        // NaN leaves as well.
        if (!(std::fabs(ox) < 9e18 && std::fabs(oy) < 9e18)) return std::monostate{};
        // May be negative for a layer that hangs over the edge: with x0 = -20, canvas column 0
        // shows source column 20, which is the cx0 - x0 below.
        const int64_t x0 = int64_t(ox), y0 = int64_t(oy);
        // Only the rows and columns that land on the canvas (and in the window).
        int64_t cx0 = std::max<int64_t>(x0, 0), cx1 = std::min<int64_t>(x0 + iw, cw);
        int64_t cy0 = std::max<int64_t>(y0, 0), cy1 = std::min<int64_t>(y0 + ih, ch);
        // The columns inside the window: a window's test per pixel is
        // that of a range of columns.
        if (win) {
            while (cx0 < cx1 && !(win->x0 <= double(cx0) && double(cx0) < win->x1)) ++cx0;
            // Runs to the first column past the window. If no column lies inside, it stays at cx0
            // and the empty range returns below.
            int64_t last = cx0;
            while (last < cx1 && win->x0 <= double(last) && double(last) < win->x1) ++last;
            cx1 = last;
        }
        // Must come before run is computed, as a negative difference would turn into a huge count.
        if (cx0 >= cx1) return std::monostate{};
        const size_t run = size_t(cx1 - cx0);
        // An opaque layer at full weight in the normal mode is copied.
        if (c.cached_opaque && opacity >= 1 && mode == BlendMode::Normal) {
            for (int64_t Y = cy0; Y < cy1; ++Y) {
                if (win && !(win->y0 <= double(Y) && double(Y) < win->y1)) continue;
                std::memcpy(&canvas.pixels[size_t(Y) * cw + size_t(cx0)],
                            &img.pixels[size_t(Y - y0) * size_t(iw) + size_t(cx0 - x0)], run * 4);
            }
            return std::monostate{};
        }
        // Each alpha's weight, as the rule computes it for every pixel.
        double weight[256];
        // Computed once per alpha: at opacity 0.5, alpha 128 weighs about 0.251.
        for (int a = 0; a < 256; ++a) weight[a] = double(a) / 255 * opacity;
        // The tables of this opacity and mode; those of another are dropped.
        if (!c.blend_tables) c.blend_tables = std::make_shared<VClip::BlendTables>();
        VClip::BlendTables& tables = *c.blend_tables;
        // A table's weight includes the opacity, so it is valid for one opacity and mode. A clip
        // at constant opacity reuses its tables from frame to frame; during a fade they are
        // dropped as the opacity changes.
        if (!(tables.opacity == opacity) || tables.mode != mode) {
            tables.by_alpha = {};
            tables.opacity = opacity, tables.mode = mode;
        }
        // A first pass counts the visible pixels of each alpha, to decide which alphas repay a
        // table before any pixel is drawn.
        size_t count[256] = {};
        for (int64_t Y = cy0; Y < cy1; ++Y) {
            if (win && !(win->y0 <= double(Y) && double(Y) < win->y1)) continue;
            const uint32_t* src = &img.pixels[size_t(Y - y0) * size_t(iw) + size_t(cx0 - x0)];
            for (size_t i = 0; i < run; ++i) ++count[src[i] >> 24];
        }
        const uint8_t* table[256];
        for (int a = 0; a < 256; ++a) {
            table[a] = nullptr;
            const double w = weight[a];
            // Pixels of these alphas are skipped or copied in the loop below and never look at a
            // table.
            if (!(w > 0) || (w >= 1 && mode == BlendMode::Normal)) continue;
            if (!tables.by_alpha[size_t(a)] && count[a] >= TABLE_PIXELS) tables.by_alpha[size_t(a)] = make_table(mode, w);
            // A table made for an earlier frame is used even when few pixels need it now. Null
            // sends the pixels of this alpha to blend_pixel.
            table[a] = tables.by_alpha[size_t(a)].get();
        }
        for (int64_t Y = cy0; Y < cy1; ++Y) {
            if (win && !(win->y0 <= double(Y) && double(Y) < win->y1)) continue;
            const uint32_t* src = &img.pixels[size_t(Y - y0) * size_t(iw) + size_t(cx0 - x0)];
            uint32_t* dst = &canvas.pixels[size_t(Y) * cw + size_t(cx0)];
            for (size_t i = 0; i < run; ++i) {
                const uint32_t p = src[i];
                const uint32_t a = p >> 24;
                const double w = weight[a];
                if (!(w > 0)) continue;
                uint32_t& d = dst[i];
                // A full weight in the normal mode gives the source colour
                // exactly: the common opaque case skips the arithmetic.
                if (w >= 1 && mode == BlendMode::Normal) {
                    d = p | 0xFF000000u;
                } else if (const uint8_t* t = table[a]) {
                    // Each index has the canvas channel in its high byte and the layer channel in
                    // its low byte: red 0x20 under red 0x80 reads entry 0x2080.
                    d = 0xFF000000u | uint32_t(t[(d >> 8 & 0xFF00) | (p >> 16 & 0xFF)]) << 16 |
                        uint32_t(t[(d & 0xFF00) | (p >> 8 & 0xFF)]) << 8 | t[(d << 8 & 0xFF00) | (p & 0xFF)];
                } else {
                    // Gives the same pixel a table would, since tables are filled by this function
                    // with the same weight; the choice affects only speed.
                    d = blend_pixel(d, double(p >> 16 & 0xFF), double(p >> 8 & 0xFF), double(p & 0xFF), mode, w);
                }
            }
        }
        return std::monostate{};
    }
    // The loops below divide by the scale, so zero, negative and NaN scales end here.
    if (!(scale > 0.000001) || iw == 0 || ih == 0) return std::monostate{};
    // Degrees to radians. As y grows downwards, a positive rotation turns the picture clockwise on
    // the canvas.
    const double s = scale, th = rotation * 0.017453292519943295;
    const double cs = std::cos(th), sn = std::sin(th);
    const double hw = double(iw) / 2, hh = double(ih) / 2;
    // The four turned corners give the box of canvas pixels the picture can reach; only those are
    // visited.
    double minx = INFINITY, maxx = -INFINITY, miny = INFINITY, maxy = -INFINITY;
    for (double ix : {-hw, hw})
        for (double iy : {-hh, hh}) {
            const double X = cx + s * (cs * ix - sn * iy), Y = cy + s * (sn * ix + cs * iy);
            minx = std::min(minx, X), maxx = std::max(maxx, X), miny = std::min(miny, Y), maxy = std::max(maxy, Y);
        }
    const double wx0 = win ? win->x0 : 0, wx1 = win ? win->x1 : W, wy0 = win ? win->y0 : 0, wy1 = win ? win->y1 : H;
    // The integer parts, kept inside the canvas (NaN gives an empty range).
    auto lo = [](double v, double limit) { return !(v > 0) ? 0.0 : std::min(std::trunc(v), limit); };
    // The bounds stay within 0 and the canvas size, so the conversion to uint32_t and the pixel
    // index below are in range.
    const double xa = lo(std::max({std::floor(minx), 0.0, wx0}), W), xb = lo(std::min({std::ceil(maxx), W, wx1}), W);
    const double ya = lo(std::max({std::floor(miny), 0.0, wy0}), H), yb = lo(std::min({std::ceil(maxy), H, wy1}), H);
    for (uint32_t Y = uint32_t(ya); double(Y) < yb; ++Y) {
        // Works backwards from canvas to picture, so that each canvas pixel is set at most once
        // and no gaps open when enlarging. The 0.5 takes the pixel's centre.
        const double q = (double(Y) + 0.5 - cy) / s;
        for (uint32_t X = uint32_t(xa); double(X) < xb; ++X) {
            const double r = (double(X) + 0.5 - cx) / s;
            // Undoes the rotation and moves the origin to the centre of the first source pixel.
            // Unrotated at scale 2, with a picture 4 wide centred on 10, canvas column 10 gives u
            // = 1.75: a quarter of column 1 and three quarters of column 2.
            double u = cs * r + sn * q + hw - 0.5, v = cs * q - sn * r + hh - 0.5;
            // The half pixel on each side reaches the picture's true edge. In that margin the
            // clamp below repeats the border pixels, so no sample is read from outside.
            if (!(u >= -0.5 && u <= double(iw) - 0.5 && v >= -0.5 && v <= double(ih) - 0.5)) continue;
            u = std::clamp(u, 0.0, double(iw - 1)), v = std::clamp(v, 0.0, double(ih - 1));
            const int64_t u0 = int64_t(std::floor(u)), v0 = int64_t(std::floor(v));
            // On the last column or row the neighbour would lie past the picture; it falls back to
            // the same pixel.
            const int64_t u1 = std::min(u0 + 1, iw - 1), v1 = std::min(v0 + 1, ih - 1);
            const double fu = u - double(u0), fv = v - double(v0);
            double acc[4] = {0, 0, 0, 0};
            const std::pair<int64_t, double> cols[2] = {{u0, 1 - fu}, {u1, fu}}, rows[2] = {{v0, 1 - fv}, {v1, fv}};
            for (const auto& [yy, wy] : rows)
                for (const auto& [xx, wx] : cols) {
                    const uint32_t p = img.pixels[size_t(yy) * size_t(iw) + size_t(xx)];
                    const double k = wx * wy;
                    acc[0] += k * double(p >> 24), acc[1] += k * double(p >> 16 & 0xFF);
                    acc[2] += k * double(p >> 8 & 0xFF), acc[3] += k * double(p & 0xFF);
                }
            // The averaged alpha and the opacity together form the weight. It can take any value
            // between 0 and 1, so the tables, made for 256 fixed weights, do not serve here.
            const double w = acc[0] / 255 * opacity;
            if (!(w > 0)) continue;
            uint32_t& d = canvas.pixels[size_t(Y) * cw + X];
            d = blend_pixel(d, acc[1], acc[2], acc[3], mode, w);
        }
    }
    return std::monostate{};
}

}  // namespace tavun::media_tools
