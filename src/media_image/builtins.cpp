// The GD built-ins: image lifecycle and state, colours and palettes, and the
// drawing primitives. Each returns a value and never raises for a bad
// argument: a non-image gives false (or the value its entry names) and
// leaves everything unchanged.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "gc/binding.h"
#include "media_image/builtins.h"
#include "media_image/image_value.h"
#include "ui/screen/screen.h"
#include "ui/window_system/window_system.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"

namespace tavun::media_image {


namespace {

Pval no() { return value::boolean(false); }
Pval yes() { return value::boolean(true); }

bool truthy(Pval v) { return value::is_truthy(v); }

// Packs the integers into a script list in the order given, which is how the two-value and
// four-value getters below return their results.
Pval int_list(std::initializer_list<int64_t> values) {
    std::vector<Pval> out;
    for (int64_t v : values) out.push_back(value::integer(v));
    return value::list_from_values(std::move(out));
}

// Both clip corners are inclusive, so a clip of 2,2 to 4,4 admits nine pixels. Without a clip
// everything passes, even points outside the image, so this is no bounds check: code that indexes
// pixels directly must have limited x and y to the image first.
bool in_clip(const GdImage& img, int64_t x, int64_t y) {
    if (!img.clip) return true;
    const auto& c = *img.clip;
    return x >= c.x1 && x <= c.x2 && y >= c.y1 && y <= c.y2;
}

// A size beyond the pixel limit, or memory that cannot be had, gives false
// and no warning.
Pval create(Pval w, Pval h, bool palette) {
    auto made = GdImage::create(i32_arg(w), i32_arg(h));
    if (!made) return no();
    GdImage img = made.take();
    // An empty palette, as opposed to none, is what marks the image as a palette image. The colour
    // functions dereference it without a further test once is_truecolor() has said no.
    if (palette) img.palette.emplace();
    return new_image_value(std::move(img));
}

// Wraps instead of clamping: 256 becomes 0 and -1 becomes 255. Colour allocation uses this, while
// resolving and setting a palette entry clamp through clamp255.
uint32_t low8(Pval v) { return static_cast<uint32_t>(int_arg(v)) & 0xFF; }
uint32_t clamp127(Pval v) { return static_cast<uint32_t>(std::clamp<int64_t>(int_arg(v), 0, 127)); }
uint32_t clamp255(int64_t v) { return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, 255)); }

// Builds the 32-bit word in which pixels and palette entries are stored: alpha byte on top, then
// red, green and blue. The alpha argument is on GD's 0 to 127 scale, where 0 is opaque, and is
// converted to a byte here. The colour channels must already be at most 255, or they would spill
// into their neighbours.
uint32_t word_from(uint32_t r, uint32_t g, uint32_t b, uint32_t a7) {
    return (alpha_byte_of(a7) << 24) | (r << 16) | (g << 8) | b;
}

}  // namespace

// ---- lifecycle and state ----------------------------------------------------

Pval imagecreate(Pval w, Pval h) { return create(w, h, true); }
Pval imagecreatetruecolor(Pval w, Pval h) { return create(w, h, false); }

Pval imagedestroy(Pval im) {
    if (!image_of(im)) return no();
    // With a collector heap the image lives on until it is unreachable.
    if (!gc::allocation::has_heap()) destroy_now(im);
    return yes();
}

// A non-image measures 0 rather than false, so the result is an integer in every case.
Pval image_size(Axis axis, Pval im) {
    GdImage* img = image_of(im);
    if (!img) return value::integer(0);
    return value::integer(axis == Axis::sx ? img->width : img->height);
}
Pval imageistruecolor(Pval im) {
    GdImage* img = image_of(im);
    return value::boolean(img && img->is_truecolor());
}
Pval imagetypes() { return value::integer(255); }

Pval gd_info() {
    // The three entries set first, the ten from the loop and the two after it fill the 15 reserved
    // slots.
    TavunArray a = TavunArray::with_capacity(15);
    auto put = [&](const char* k, Pval v) { a.set(value::from_str(k), v); };
    put("GD Version", value::from_str("bundled (Tavun 2.1.0 compatible)"));
    put("FreeType Support", yes());
    put("FreeType Linkage", value::from_str("with Tavun glyph rasterizer"));
    for (const char* k : {"GIF Read Support", "GIF Create Support", "JPEG Support", "PNG Support", "WBMP Support",
                          "XPM Support", "XBM Support", "WebP Support", "BMP Support", "TGA Read Support"})
        put(k, yes());
    put("AVIF Support", no());
    put("JIS-mapped Japanese Font Support", no());
    return value::from_array(a);
}

// The main display's picture as a true-colour image; false when the screen
// cannot be read (no window system, or a visual without colours). Without
// an X server nothing is opened, and nothing is said about it.
Pval imagegrabscreen() {
    std::string why;
    if (ui::ws::availability(why) == ui::ws::Availability::Missing) return no();
    auto shot = ui::screen::capture_display(std::nullopt);
    if (!shot) return no();
    const image_codec::RgbaImage& got = *shot;
    // A capture with a zero side still yields an image, because each side is raised to at least 1.
    auto made = GdImage::create(std::max<int64_t>(1, got.width), std::max<int64_t>(1, got.height));
    if (!made) return no();
    GdImage img = made.take();
    // Pixels are taken over only when their number equals width times height of the new image.
    // Otherwise the image keeps the content it was created with, since a buffer of another length
    // would make later index() lookups run past its end.
    if (got.pixels.size() == img.pixels.size()) img.pixels = got.pixels;
    return new_image_value(std::move(img));
}
Pval imagegrabwindow(Pval, Pval) { return imagegrabscreen(); }

Pval set_flag(Flag flag, Pval im, Pval enable) {
    GdImage* img = image_of(im);
    if (!img) return no();
    // Binds a reference to the chosen member so that one assignment serves all three flags.
    // Anything other than alphablending or savealpha falls to antialias.
    bool& field = flag == Flag::alphablending ? img->alpha_blending
                  : flag == Flag::savealpha   ? img->save_alpha
                                              : img->antialias;
    field = truthy(enable);
    return yes();
}
// Returns the state after the call, so leaving out the argument reads the flag without changing
// it.
Pval imageinterlace(Pval im, Pval enable) {
    GdImage* img = image_of(im);
    if (!img) return no();
    if (given(enable)) img->interlace = truthy(enable);
    return value::boolean(img->interlace);
}
Pval imagelayereffect(Pval im, Pval effect) {
    GdImage* img = image_of(im);
    if (!img) return no();
    // Writes the same field as the alphablending flag: effect 0 turns blending off and any other
    // number turns it on. Whichever of the two calls comes last decides.
    img->alpha_blending = int_arg(effect) != 0;
    return yes();
}
Pval imageresolution(Pval im, Pval rx, Pval ry) {
    GdImage* img = image_of(im);
    if (!img) return no();
    // Without a horizontal value this is a getter that returns both resolutions. With one it is a
    // setter, and a missing vertical value copies the horizontal: 96 alone sets 96 by 96. Values
    // below 1 become 1.
    if (!given(rx)) return int_list({img->resolution_x, img->resolution_y});
    img->resolution_x = std::max(1, i32_arg(rx));
    img->resolution_y = given(ry) ? std::max(1, i32_arg(ry)) : img->resolution_x;
    return yes();
}
Pval imagesetclip(Pval im, Pval x1, Pval y1, Pval x2, Pval y2) {
    GdImage* img = image_of(im);
    if (!img) return no();
    // The corners are kept as given, neither reordered nor cut to the image size, and imagegetclip
    // hands back the same four numbers.
    img->clip = Clip{i32_arg(x1), i32_arg(y1), i32_arg(x2), i32_arg(y2)};
    return yes();
}
Pval imagegetclip(Pval im) {
    GdImage* img = image_of(im);
    if (!img) return no();
    // With no clip set the whole image is reported as inclusive corners, so a 100 by 50 image
    // gives 0, 0, 99, 49.
    if (!img->clip) return int_list({0, 0, img->width - 1, img->height - 1});
    const auto& c = *img->clip;
    return int_list({c.x1, c.y1, c.x2, c.y2});
}

// ---- colours and palettes ---------------------------------------------------

Pval imagecolorallocatealpha(Pval im, Pval r, Pval g, Pval b, Pval a) {
    // The channels are read before the image is looked at because the packed colour is also the
    // answer when there is no image.
    const uint32_t R = low8(r), G = low8(g), B = low8(b), A = clamp127(a);
    GdImage* img = image_of(im);
    // A true-colour image needs no table, so the colour itself is the result, with the 0 to 127
    // alpha left unconverted above the channels. Red 255, green 128, blue 0, alpha 0 gives
    // 0xFF8000, which is 16744448.
    if (!img || img->is_truecolor()) return value::integer((int64_t{A} << 24) | (R << 16) | (G << 8) | B);
    auto& p = *img->palette;
    // A full palette refuses the colour, whereas imagecolorresolvealpha falls back to the closest
    // entry.
    if (p.size() >= 256) return no();
    const uint32_t word = word_from(R, G, B, A);
    // No search for an equal entry is made, so allocating the same colour twice uses two of the
    // 256 slots. Callers who want reuse go through resolve.
    p.push_back(word);
    // The first colour of a palette image is its background.
    if (p.size() == 1) std::fill(img->pixels.begin(), img->pixels.end(), word);
    return value::integer(static_cast<int64_t>(p.size() - 1));
}

Pval imagecolorat(Pval im, Pval x, Pval y) {
    GdImage* img = image_of(im);
    if (!img) return no();
    const int64_t X = i32_arg(x), Y = i32_arg(y);
    // The index is computed only for a point inside the image. A point outside reads as word 0 and
    // is converted like any other, so the result is a colour value and not false.
    const uint32_t word = img->inside(X, Y) ? img->pixels[img->index(X, Y)] : 0;
    return value::integer(img->color_of(word));
}

Pval imagecolorclosestalpha(Pval im, Pval r, Pval g, Pval b, Pval a) {
    GdImage* img = image_of(im);
    if (!img) return no();
    return value::integer(closest_color(*img, i32_arg(r), i32_arg(g), i32_arg(b), i32_arg(a)));
}
Pval imagecolorclosesthwb(Pval im, Pval r, Pval g, Pval b) {
    GdImage* img = image_of(im);
    if (!img) return no();
    return value::integer(closest_hwb(*img, i32_arg(r), i32_arg(g), i32_arg(b)));
}
Pval imagecolorexactalpha(Pval im, Pval r, Pval g, Pval b, Pval a) {
    GdImage* img = image_of(im);
    if (!img) return no();
    return value::integer(exact_color(*img, i32_arg(r), i32_arg(g), i32_arg(b), i32_arg(a)));
}

// Tries three steps in order: an exact match, then a new entry with the channels clamped (300
// becomes 255), then, once 256 entries exist, the closest one. For an image the answer is
// therefore a colour even when the palette is full.
Pval imagecolorresolvealpha(Pval im, Pval r, Pval g, Pval b, Pval a) {
    GdImage* img = image_of(im);
    if (!img) return no();
    const int32_t R = i32_arg(r), G = i32_arg(g), B = i32_arg(b), A = i32_arg(a);
    const int64_t found = exact_color(*img, R, G, B, A);
    // A negative result from exact_color means that no entry matched.
    if (found >= 0) return value::integer(found);
    const uint32_t cr = clamp255(R), cg = clamp255(G), cb = clamp255(B);
    const uint32_t ca = static_cast<uint32_t>(std::clamp<int64_t>(A, 0, 127));
    if (img->is_truecolor()) return value::integer((int64_t{ca} << 24) | (cr << 16) | (cg << 8) | cb);
    auto& p = *img->palette;
    if (p.size() >= 256) return value::integer(closest_color(*img, R, G, B, A));
    // Unlike allocation, resolving never repaints the background.
    p.push_back(word_from(cr, cg, cb, ca));
    return value::integer(static_cast<int64_t>(p.size() - 1));
}
// The variants without an alpha argument are the alpha versions called with 0, GD's opaque value.
// The resolve case leaves the switch so that the function ends in a return for every path.
Pval opaque_color(Opaque op, Pval im, Pval r, Pval g, Pval b) {
    const Pval opaque = value::integer(0);
    switch (op) {
        case Opaque::allocate: return imagecolorallocatealpha(im, r, g, b, opaque);
        case Opaque::closest: return imagecolorclosestalpha(im, r, g, b, opaque);
        case Opaque::exact: return imagecolorexactalpha(im, r, g, b, opaque);
        case Opaque::resolve: break;
    }
    return imagecolorresolvealpha(im, r, g, b, opaque);
}

Pval imagecolorset(Pval im, Pval index, Pval r, Pval g, Pval b, Pval a) {
    GdImage* img = image_of(im);
    if (!img) return no();
    // Null is the answer both on success and for a true-colour image, which has no table to
    // change. False is kept for a non-image or an index outside the palette.
    if (img->is_truecolor()) return value::null();
    auto& p = *img->palette;
    const int64_t i = int_arg(index);
    // The sign is tested before the cast, since a negative index turned unsigned would be a huge
    // number.
    if (i < 0 || static_cast<uint64_t>(i) >= p.size()) return no();
    const uint32_t a7 = given(a) ? clamp127(a) : 0;
    p[static_cast<size_t>(i)] = word_from(clamp255(int_arg(r)), clamp255(int_arg(g)), clamp255(int_arg(b)), a7);
    return value::null();
}

Pval imagecolorsforindex(Pval im, Pval color) {
    GdImage* img = image_of(im);
    if (!img) return no();
    // word_of accepts whatever colour value the image kind uses, so one path serves palette
    // indexes and packed colours. The alpha byte is then brought back to the 0 to 127 scale for
    // the caller.
    const uint32_t word = img->word_of(int_arg(color));
    TavunArray a = TavunArray::with_capacity(4);
    a.set(value::from_str("red"), value::integer((word >> 16) & 0xFF));
    a.set(value::from_str("green"), value::integer((word >> 8) & 0xFF));
    a.set(value::from_str("blue"), value::integer(word & 0xFF));
    a.set(value::from_str("alpha"), value::integer(alpha7_of(word >> 24)));
    return value::from_array(a);
}

Pval imagecolortransparent(Pval im, Pval color) {
    GdImage* img = image_of(im);
    if (!img) return no();
    // Stores the colour value, not the pixel word, so that the same number can be returned.
    // Leaving out the argument only queries it.
    if (given(color)) img->transparent = int_arg(color);
    return value::integer(img->transparent);
}

// Zero stands for a true-colour image, a non-image and a palette that is still empty.
Pval imagecolorstotal(Pval im) {
    GdImage* img = image_of(im);
    return value::integer(img && img->palette ? static_cast<int64_t>(img->palette->size()) : 0);
}

Pval imagecolordeallocate(Pval, Pval) { return yes(); }

// Recomputes the palette of the second image from the first: each entry becomes the average colour
// of the first image's pixels at the positions where the second one shows that entry. This pairs
// pixels by position in the two buffers, so both images must have equal width and height.
Pval imagecolormatch(Pval im1, Pval im2) {
    GdImage* a = image_of(im1);
    GdImage* b = image_of(im2);
    if (!a || !b || a->width != b->width || a->height != b->height || !b->palette || b->palette->empty()) return no();
    auto& p = *b->palette;
    struct Sum {
        uint64_t r = 0, g = 0, b = 0, n = 0;
    };
    std::vector<Sum> sums(p.size());
    // Remembers the palette index for each distinct pixel word, so color_of runs once per word
    // instead of once per pixel.
    std::unordered_map<uint32_t, size_t> index_of;
    for (size_t i = 0; i < a->pixels.size(); i++) {
        const uint32_t key = b->pixels[i];
        auto it = index_of.find(key);
        if (it == index_of.end()) it = index_of.emplace(key, static_cast<size_t>(b->color_of(key))).first;
        Sum& s = sums[it->second];
        const uint32_t w = a->pixels[i];
        s.r += (w >> 16) & 0xFF;
        s.g += (w >> 8) & 0xFF;
        s.b += w & 0xFF;
        s.n++;
    }
    for (size_t i = 0; i < p.size(); i++) {
        const Sum& s = sums[i];
        // An entry no pixel uses keeps its colour, and skipping it also avoids a division by zero.
        if (s.n == 0) continue;
        // The average is truncated, so reds of 10 and 11 give 10. The entry is written fully
        // opaque whatever the alpha of the source pixels.
        p[i] = 0xFF000000u | static_cast<uint32_t>(s.r / s.n) << 16 | static_cast<uint32_t>(s.g / s.n) << 8 |
               static_cast<uint32_t>(s.b / s.n);
    }
    return yes();
}

Pval imagepalettecopy(Pval dst, Pval src) {
    GdImage* d = image_of(dst);
    GdImage* s = image_of(src);
    // The table is copied by value, so later changes to one image's palette do not reach the
    // other. The result is null whether or not anything was copied.
    if (d && s && s->palette) d->palette = *s->palette;
    return value::null();
}

Pval imagepalettetotruecolor(Pval im) {
    GdImage* img = image_of(im);
    if (!img) return no();
    // Pixels hold full colour words even in a palette image, so dropping the table is the whole
    // conversion and the pixel buffer stays as it is.
    img->palette.reset();
    return yes();
}

// Reduces the image to its most frequent colours and moves each remaining pixel to the nearest of
// them. With a count of 2 and an image of five white, three black and one 0x404040 pixel, the
// palette is white and black, and the grey goes to black (distance 12288 against 109443).
Pval imagetruecolortopalette(Pval im, Pval, Pval count) {
    GdImage* img = image_of(im);
    if (!img) return no();
    if (!img->is_truecolor()) return yes();
    const int64_t want = int_arg(count);
    // The count is limited to 1 to 256, so a zero or negative request still leaves one entry for
    // the mapping below.
    const size_t n = want > 0 ? static_cast<size_t>(std::min<int64_t>(want, 256)) : 1;
    std::unordered_map<uint32_t, uint64_t> counts;
    for (uint32_t w : img->pixels) counts[w]++;
    std::vector<std::pair<uint32_t, uint64_t>> order(counts.begin(), counts.end());
    std::stable_sort(order.begin(), order.end(), [](const auto& x, const auto& y) {
        // Equal counts are ordered by the smaller word. The hash map's iteration order is
        // unspecified, so without this tie-break the palette could differ between builds.
        return x.second != y.second ? x.second > y.second : x.first < y.first;
    });
    std::vector<uint32_t> palette;
    for (size_t i = 0; i < order.size() && i < n; i++) palette.push_back(order[i].first);
    // Each distinct pixel value maps to its nearest entry in R, G and B.
    std::unordered_map<uint32_t, uint32_t> nearest;
    for (const auto& [w, c] : order) {
        (void)c;
        int64_t best_d = -1;
        // This element exists because the loop runs only when at least one colour was counted, and
        // n is at least 1.
        uint32_t best = palette[0];
        for (uint32_t e : palette) {
            // The casts to a signed 64-bit type let a difference go negative; in unsigned
            // arithmetic it would wrap before being squared.
            const int64_t dr = int64_t((e >> 16) & 0xFF) - ((w >> 16) & 0xFF), dg = int64_t((e >> 8) & 0xFF) - ((w >> 8) & 0xFF),
                          db = int64_t(e & 0xFF) - (w & 0xFF);
            const int64_t d = dr * dr + dg * dg + db * db;
            // The strict comparison leaves a tie with the earlier entry, which is the more
            // frequent colour. A best_d of -1 marks that nothing has been compared yet.
            if (best_d < 0 || d < best_d) {
                best_d = d;
                best = e;
            }
        }
        nearest[w] = best;
    }
    for (uint32_t& w : img->pixels) w = nearest[w];
    img->palette = std::move(palette);
    return yes();
}

// ---- drawing ----------------------------------------------------------------

Pval imagesetpixel(Pval im, Pval x, Pval y, Pval color) {
    GdImage* img = image_of(im);
    if (!img) return no();
    img->put_pixel(i32_arg(x), i32_arg(y), img->word_of(int_arg(color)));
    return yes();
}

Pval imageline(Pval im, Pval x1, Pval y1, Pval x2, Pval y2, Pval color) {
    GdImage* img = image_of(im);
    if (!img) return no();
    img->line(i32_arg(x1), i32_arg(y1), i32_arg(x2), i32_arg(y2), img->word_of(int_arg(color)));
    return yes();
}

// Three points on, four off, then four on and four off repeating, each
// point checked against the clip. Only the steps whose point can lie inside
// the image are visited.
Pval imagedashedline(Pval im, Pval x1v, Pval y1v, Pval x2v, Pval y2v, Pval color) {
    GdImage* img = image_of(im);
    if (!img) return no();
    const uint32_t word = img->word_of(int_arg(color));
    // Widened before subtracting, since the distance between two 32-bit coordinates can need 33
    // bits.
    const int64_t x1 = i32_arg(x1v), y1 = i32_arg(y1v), dx = int64_t{i32_arg(x2v)} - x1, dy = int64_t{i32_arg(y2v)} - y1;
    const int64_t adx = dx < 0 ? -dx : dx, ady = dy < 0 ? -dy : dy;
    // The number of steps is the longer of the two distances, and at least 1 so that a line whose
    // ends coincide does not divide by zero.
    const int64_t n = std::max<int64_t>({adx, ady, 1});
    int64_t k0 = 0, k1 = n;
    // Along the major axis the point moves one pixel per step.
    const bool x_major = adx >= ady;
    const int64_t major_d = x_major ? dx : dy, start = x_major ? x1 : y1, len = x_major ? img->width : img->height;
    if (major_d > 0) {
        // Step k lands on start + k here, so the range is solved for 0 to len - 1. Starting at -10
        // and running right past an image 100 wide, only steps 10 to 109 are visited.
        k0 = std::max<int64_t>(k0, -start);
        k1 = std::min<int64_t>(k1, len - 1 - start);
    } else if (major_d < 0) {
        // Going backwards step k lands on start - k. From 150 in an image 100 wide, steps 51 to
        // 150 remain.
        k0 = std::max<int64_t>(k0, start - (len - 1));
        k1 = std::min<int64_t>(k1, start);
    }
    for (int64_t k = k0; k <= k1; k++) {
        // Steps 0 to 2 are drawn, 3 to 6 skipped, 7 to 10 drawn, 11 to 14 skipped. The phase
        // depends on k counted from the line's true start, so skipping the steps outside the image
        // does not shift the dashes.
        if ((k + 1) % 8 > 3) continue;
        // k * dx reaches 2^64 for the longest lines: the quotient is taken in
        // 128 bits (truncated towards zero, as the walk is defined).
        const int64_t x = x1 + static_cast<int64_t>(static_cast<__int128>(k) * dx / n);
        const int64_t y = y1 + static_cast<int64_t>(static_cast<__int128>(k) * dy / n);
        if (!in_clip(*img, x, y)) continue;
        img->put_pixel(x, y, word);
    }
    return yes();
}

Pval imagerectangle(Pval im, Pval x1v, Pval y1v, Pval x2v, Pval y2v, Pval color) {
    GdImage* img = image_of(im);
    if (!img) return no();
    const uint32_t word = img->word_of(int_arg(color));
    const int64_t x1 = i32_arg(x1v), y1 = i32_arg(y1v), x2 = i32_arg(x2v), y2 = i32_arg(y2v);
    // The four edges run head to tail around the rectangle, so the two corners may be given in any
    // order.
    img->line(x1, y1, x2, y1, word);
    img->line(x2, y1, x2, y2, word);
    img->line(x2, y2, x1, y2, word);
    img->line(x1, y2, x1, y1, word);
    return yes();
}

Pval imagefilledrectangle(Pval im, Pval x1, Pval y1, Pval x2, Pval y2, Pval color) {
    GdImage* img = image_of(im);
    if (!img) return no();
    img->fill_rect(i32_arg(x1), i32_arg(y1), i32_arg(x2), i32_arg(y2), img->word_of(int_arg(color)));
    return yes();
}

Pval imagearc(Pval im, Pval cx, Pval cy, Pval w, Pval h, Pval s, Pval e, Pval color) {
    GdImage* img = image_of(im);
    if (!img) return no();
    img->arc(i32_arg(cx), i32_arg(cy), i32_arg(w), i32_arg(h), i32_arg(s), i32_arg(e), img->word_of(int_arg(color)), false);
    return yes();
}
Pval imageellipse(Pval im, Pval cx, Pval cy, Pval w, Pval h, Pval color) {
    // A full ellipse is an arc from 0 to 360 degrees, so the arc code serves both.
    return imagearc(im, cx, cy, w, h, value::integer(0), value::integer(360), color);
}
Pval imagefilledarc(Pval im, Pval cx, Pval cy, Pval w, Pval h, Pval s, Pval e, Pval color, Pval) {
    GdImage* img = image_of(im);
    if (!img) return no();
    img->arc(i32_arg(cx), i32_arg(cy), i32_arg(w), i32_arg(h), i32_arg(s), i32_arg(e), img->word_of(int_arg(color)), true);
    return yes();
}
Pval imagefilledellipse(Pval im, Pval cx, Pval cy, Pval w, Pval h, Pval color) {
    return imagefilledarc(im, cx, cy, w, h, value::integer(0), value::integer(360), color, value::integer(0));
}

namespace {

// The colour stays as the caller's value here. Each drawing function turns it into a pixel word
// with word_of, which depends on the image.
struct PolygonArgs {
    std::vector<Point> points;
    int64_t color;
};

// Accepts two call shapes, points with colour or points with count and colour. The presence of the
// last argument decides whether the middle one is the colour or the count.
PolygonArgs polygon_args(Pval points, Pval count_or_color, Pval color) {
    PolygonArgs out{polygon_points(points), 0};
    if (!given(color)) {
        out.color = int_arg(count_or_color);
        return out;
    }
    out.color = int_arg(color);
    const int64_t n = int_arg(count_or_color);
    // The count can only shorten the list: of five points, 3 keeps the first three, while 0, -1 or
    // 9 keeps all five.
    if (n > 0 && static_cast<uint64_t>(n) < out.points.size()) out.points.resize(static_cast<size_t>(n));
    return out;
}

// A closed outline reads the first and last points, so the list must not be empty; the callers
// check the size beforehand.
void outline(GdImage& img, const std::vector<Point>& pts, uint32_t word, bool closed) {
    for (size_t i = 0; i + 1 < pts.size(); i++) img.line(pts[i].x, pts[i].y, pts[i + 1].x, pts[i + 1].y, word);
    if (closed) img.line(pts.back().x, pts.back().y, pts[0].x, pts[0].y, word);
}

}  // namespace

Pval imagepolygon(Pval im, Pval points, Pval count_or_color, Pval color) {
    GdImage* img = image_of(im);
    if (!img) return no();
    PolygonArgs a = polygon_args(points, count_or_color, color);
    // Fewer than two points draw nothing yet still give true, unlike the filled variant, which
    // gives false below three.
    if (a.points.size() >= 2) outline(*img, a.points, img->word_of(a.color), true);
    return yes();
}

Pval imageopenpolygon(Pval im, Pval points, Pval count_or_color, Pval color) {
    GdImage* img = image_of(im);
    if (!img) return no();
    PolygonArgs a = polygon_args(points, count_or_color, color);
    if (a.points.size() >= 2) outline(*img, a.points, img->word_of(a.color), false);
    return yes();
}

// Fills by scan lines: for each row it collects where the edges cross, sorts the crossings and
// fills between them in pairs. Overlapping parts therefore follow the even-odd rule, and a region
// covered twice stays open.
Pval imagefilledpolygon(Pval im, Pval points, Pval count_or_color, Pval color) {
    GdImage* img = image_of(im);
    if (!img) return no();
    PolygonArgs a = polygon_args(points, count_or_color, color);
    const auto& pts = a.points;
    if (pts.size() < 3) return no();
    const uint32_t word = img->word_of(a.color);
    int64_t ymin = pts[0].y, ymax = pts[0].y;
    for (const auto& p : pts) {
        ymin = std::min(ymin, p.y);
        ymax = std::max(ymax, p.y);
    }
    std::vector<double> xs;
    // Rows are cut to the image, so a polygon reaching far outside costs no more than the image
    // height.
    for (int64_t y = std::max<int64_t>(ymin, 0); y <= std::min<int64_t>(ymax, img->height - 1); y++) {
        xs.clear();
        for (size_t i = 0; i < pts.size(); i++) {
            const Point& pa = pts[i];
            const Point& pb = pts[(i + 1) % pts.size()];
            // An edge includes its upper end and excludes its lower one. Where two edges meet at y
            // = 4, one coming from above and one going below, only the second counts, so the
            // crossings stay paired. Horizontal edges never qualify, which also keeps the division
            // below from having a zero divisor.
            if ((pa.y <= y && y < pb.y) || (pb.y <= y && y < pa.y)) {
                const double t = static_cast<double>(y - pa.y) / static_cast<double>(pb.y - pa.y);
                xs.push_back(static_cast<double>(pa.x) + static_cast<double>(pb.x - pa.x) * t);
            }
        }
        std::stable_sort(xs.begin(), xs.end(), [](double l, double r) { return l < r; });
        for (size_t i = 0; i + 1 < xs.size(); i += 2) {
            // Only whole x positions between the crossings are filled: 1.2 and 4.7 give pixels 2
            // to 4. Clamping to the image here is what makes the direct pixel access below valid,
            // since in_clip alone does not ensure it.
            const double left = std::max(std::ceil(xs[i]), 0.0);
            const double right = std::min(std::floor(xs[i + 1]), static_cast<double>(img->width - 1));
            for (int64_t x = static_cast<int64_t>(left); static_cast<double>(x) <= right; x++) {
                if (!in_clip(*img, x, y)) continue;
                img->store(img->pixels[img->index(x, y)], word);
            }
        }
    }
    // The crossing rule leaves the lowest row empty, because every edge excludes its lower end.
    // Drawing the outline last supplies that row and the borders.
    outline(*img, pts, word, true);
    return yes();
}

Pval polygon(Polygon kind, Pval im, Pval points, Pval count_or_color, Pval color) {
    switch (kind) {
        case Polygon::polygon: return imagepolygon(im, points, count_or_color, color);
        case Polygon::openpolygon: return imageopenpolygon(im, points, count_or_color, color);
        case Polygon::filledpolygon: break;
    }
    return imagefilledpolygon(im, points, count_or_color, color);
}

Pval imagefill(Pval im, Pval x, Pval y, Pval color) {
    GdImage* img = image_of(im);
    if (!img) return no();
    img->flood_fill(i32_arg(x), i32_arg(y), img->word_of(int_arg(color)));
    return yes();
}

Pval imagefilltoborder(Pval im, Pval xv, Pval yv, Pval border, Pval color) {
    GdImage* img = image_of(im);
    if (!img) return no();
    const int64_t x = i32_arg(xv), y = i32_arg(yv);
    if (!img->inside(x, y)) return no();
    const uint32_t border_word = img->word_of(int_arg(border)), fill_word = img->word_of(int_arg(color));
    // The region is the 4-connected run of pixels that are neither the
    // border nor the fill value (each pixel is tested once, before it is
    // written), so it is walked span by span: one visited byte per pixel
    // and one stack entry per span.
    std::vector<uint8_t> visited(img->pixels.size(), 0);
    // Does no bounds check of its own, so each caller must compare the coordinates with the image
    // first.
    auto open = [&](int64_t px, int64_t py) {
        const size_t i = img->index(px, py);
        return !visited[i] && img->pixels[i] != border_word && img->pixels[i] != fill_word;
    };
    struct Seed {
        int64_t x, y;
    };
    std::vector<Seed> stack;
    if (open(x, y)) stack.push_back({x, y});
    while (!stack.empty()) {
        const Seed sd = stack.back();
        stack.pop_back();
        // A span can be seeded more than once, for example from the rows above and below it, so an
        // entry is tested again when it is popped.
        if (!open(sd.x, sd.y)) continue;
        int64_t l = sd.x, r = sd.x;
        while (l > 0 && open(l - 1, sd.y)) l--;
        while (r + 1 < img->width && open(r + 1, sd.y)) r++;
        // The marks are needed besides the colour test: pixels outside the clip are walked but not
        // written, so they would stay open and be seeded again without end.
        for (int64_t i = l; i <= r; i++) visited[img->index(i, sd.y)] = 1;
        for (int64_t ny : {sd.y - 1, sd.y + 1}) {
            if (ny < 0 || ny >= img->height) continue;
            // Pushes one seed for each run of open pixels touching the span, at the run's first
            // pixel within it. With a span from 1 to 8 and open neighbours at 2, 3 and 6, the
            // seeds are 2 and 6.
            for (int64_t i = l; i <= r; i++)
                if (open(i, ny) && (i == l || !open(i - 1, ny))) stack.push_back({i, ny});
        }
        // The clip limits only what is written, not how far the fill spreads, so a region can be
        // reached through an area outside the clip.
        for (int64_t i = l; i <= r; i++)
            if (in_clip(*img, i, sd.y)) img->store(img->pixels[img->index(i, sd.y)], fill_word);
    }
    return yes();
}

Pval imagesetthickness(Pval im, Pval thickness) {
    GdImage* img = image_of(im);
    if (!img) return no();
    img->thickness = std::max(1, i32_arg(thickness));
    return yes();
}

Pval imagesetstyle(Pval im, Pval style) {
    GdImage* img = image_of(im);
    if (!img) return no();
    // The old style is dropped first, so passing something other than an array clears it. Entries
    // are kept as colour values in array order, not as pixel words.
    img->style.clear();
    if (type_code(style) == TAVUN_T_ARRAY && style.payload) {
        const TavunArray* a = value::array_block(style);
        for (uint64_t i = 0; i < a->count(); i++) img->style.push_back(int_arg(a->entries[i].value));
    }
    return yes();
}

Pval imagesetbrush(Pval im, Pval brush) {
    GdImage* img = image_of(im);
    GdImage* b = image_of(brush);
    if (!img || !b) return no();
    // The brush is a copy, so changing or destroying the source image later does not affect it.
    // The copy is finished before the previous brush is released, which also lets an image serve
    // as its own brush.
    img->brush = std::make_unique<GdImage>(*b);
    return yes();
}

Pval imagesettile(Pval im, Pval tile) {
    GdImage* img = image_of(im);
    GdImage* t = image_of(tile);
    if (!img || !t) return no();
    // Copied for the same reason as the brush, with the image as sole owner of its tile.
    img->tile = std::make_unique<GdImage>(*t);
    return yes();
}

}  // namespace tavun::media_image
