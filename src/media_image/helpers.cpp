// The GD image value and the helpers the GD built-ins share.
#include <algorithm>
#include <limits>

#include "gc/alloc.h"
#include "media_image/image_value.h"
#include "support/saturating.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"

namespace tavun::media_image {

namespace {

// Runs both as the collector's release hook in IMAGE_OPS and from destroy_now. Nulling the pointer
// is what makes the second of those runs harmless: it then deletes null instead of freeing the
// image twice.
void release_block(void* block) {
    auto* b = static_cast<ImageBlock*>(block);
    delete b->image;
    b->image = nullptr;
}

// Reports 0 once the image has been freed early, because the block outlives its pixels.
uint64_t block_bytes(const void* block) {
    const auto* b = static_cast<const ImageBlock*>(block);
    return b->image ? b->image->external_bytes() : 0;
}

const gc::BlockOps IMAGE_OPS{"GD image", nullptr, release_block, block_bytes, nullptr};

// Follows one reference level only; a reference with a zero payload comes back unchanged and then
// fails the type checks of the callers.
Pval deref(Pval v) {
    if (type_code(v) == TAVUN_T_REFERENCE && v.payload) return reinterpret_cast<RefCell*>(v.payload)->value;
    return v;
}

int64_t clamp_i(int64_t v, int64_t lo, int64_t hi) { return std::clamp(v, lo, hi); }

}  // namespace

// The pointer is borrowed: the block keeps ownership, and destroy_now through any value naming the
// same block invalidates it.
GdImage* image_of(Pval v) {
    v = deref(v);
    if (type_code(v) != TAVUN_T_GD_IMAGE || v.payload == 0) return nullptr;
    return reinterpret_cast<ImageBlock*>(v.payload)->image;
}

Pval new_image_value(GdImage&& image) {
    // The image moves to the heap so that the managed block holds just a pointer, which
    // destroy_now can free while the block itself stays.
    auto* owned = new GdImage(std::move(image));
    // The block is small; the schedule is charged with the pixels it owns.
    const uint64_t charge = sat_add(sizeof(ImageBlock), owned->external_bytes());
    auto* block = static_cast<ImageBlock*>(
        gc::alloc_managed_charged(IMAGE_OPS, alignof(ImageBlock), sizeof(ImageBlock), charge));
    // From here the block owns the image, and release_block is what deletes it.
    block->image = owned;
    return Pval{reinterpret_cast<uint64_t>(block), make_tag(TAVUN_T_GD_IMAGE, 0)};
}

void destroy_now(Pval v) {
    v = deref(v);
    if (type_code(v) != TAVUN_T_GD_IMAGE || v.payload == 0) return;
    release_block(reinterpret_cast<void*>(v.payload));
}

int64_t int_arg(Pval v) { return value::to_int(deref(v)); }
// The step through uint32_t keeps the low 32 bits instead of saturating: 4294967297 gives 1 and
// 2147483648 gives -2147483648.
int32_t i32_arg(Pval v) { return static_cast<int32_t>(static_cast<uint32_t>(value::to_int(deref(v)))); }
bool given(Pval v) { return !value::is_nullish(deref(v)); }

Pval array_field(Pval array, std::string_view key) {
    array = deref(array);
    if (type_code(array) != TAVUN_T_ARRAY || array.payload == 0) return value::absent();
    Pval found = value::array_block(array)->get(value::from_str(key));
    // An element can itself be a reference, so it is followed before the null test; a reference to
    // null therefore also counts as absent.
    found = deref(found);
    return value::is_nullish(found) ? value::absent() : found;
}

int64_t int_option(Pval array, std::string_view key, int64_t fallback) {
    Pval v = array_field(array, key);
    return value::is_nullish(v) ? fallback : value::to_int(v);
}

// Splits the value into 7-bit groups, lowest first, then emits them in reverse with the high bit
// set on all but the last byte. For 300 the groups are 0x2C and 0x02, so the output is 0x82 0x2C.
// The do-while makes 0 produce one zero byte.
void write_wbmp_int(int32_t value, std::string& out) {
    uint32_t v = value < 1 ? 0 : static_cast<uint32_t>(value);
    // A positive int32_t has at most 31 bits, which fit in five groups of seven.
    char groups[5];
    int n = 0;
    do {
        groups[n++] = static_cast<char>(v & 0x7F);
        v >>= 7;
    } while (v != 0);
    while (n > 1) out.push_back(static_cast<char>(groups[--n] | 0x80));
    out.push_back(groups[0]);
}

// Both "#define" and the key match as substrings anywhere in a line. The first matching line that
// has a token decides the result, so a malformed number there returns 0 without looking at later
// lines.
int32_t xbm_define(std::string_view text, std::string_view key) {
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        // Stepping past text.size() ends the loop after a last line that has no newline.
        pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find("#define") == std::string_view::npos || line.find(key) == std::string_view::npos) continue;
        // The last white-space separated token.
        size_t end = line.size();
        while (end > 0 && value::is_numeric_space(static_cast<unsigned char>(line[end - 1]))) end--;
        if (end == 0) continue;
        size_t begin = end;
        while (begin > 0 && !value::is_numeric_space(static_cast<unsigned char>(line[begin - 1]))) begin--;
        std::string_view tok = line.substr(begin, end - begin);
        bool negative = false;
        if (!tok.empty() && (tok[0] == '+' || tok[0] == '-')) {
            negative = tok[0] == '-';
            tok.remove_prefix(1);
        }
        if (tok.empty()) return 0;
        int64_t n = 0;
        for (char c : tok) {
            if (c < '0' || c > '9') return 0;
            n = n * 10 + (c - '0');
            // Checking after every digit keeps n small enough that the next multiplication cannot
            // overflow. The limit is one above INT32_MAX so that "-2147483648" gets through; the
            // check after the sign is applied then rejects a positive 2147483648.
            if (n > int64_t{INT32_MAX} + 1) return 0;
        }
        if (negative) n = -n;
        if (n > INT32_MAX || n < INT32_MIN) return 0;
        return static_cast<int32_t>(n);
    }
    return 0;
}

std::vector<Point> polygon_points(Pval points) {
    points = deref(points);
    std::vector<Point> out;
    if (type_code(points) != TAVUN_T_ARRAY || points.payload == 0) return out;
    const TavunArray* a = value::array_block(points);
    out.reserve(a->count() / 2);
    // Testing i + 1 keeps the second read in bounds: five values give two points, and zero or one
    // value gives none.
    for (uint64_t i = 0; i + 1 < a->count(); i += 2) {
        out.push_back({static_cast<int32_t>(static_cast<uint32_t>(value::to_int(deref(a->entries[i].value)))),
                       static_cast<int32_t>(static_cast<uint32_t>(value::to_int(deref(a->entries[i + 1].value))))});
    }
    return out;
}

int64_t exact_color(const GdImage& img, int32_t r, int32_t g, int32_t b, int32_t a) {
    if (!img.palette || img.palette->empty()) return -1;
    // Packs the request in the palette's own layout, alpha in the top byte, so one integer
    // comparison covers all four components. A red of 300 is searched as 255, and of duplicate
    // entries the lowest index wins.
    const uint32_t word = (alpha_byte_of(static_cast<uint32_t>(clamp_i(a, 0, 127))) << 24) |
                          (static_cast<uint32_t>(clamp_i(r, 0, 255)) << 16) |
                          (static_cast<uint32_t>(clamp_i(g, 0, 255)) << 8) | static_cast<uint32_t>(clamp_i(b, 0, 255));
    const auto& p = *img.palette;
    for (size_t i = 0; i < p.size(); i++)
        if (p[i] == word) return static_cast<int64_t>(i);
    return -1;
}

int64_t closest_color(const GdImage& img, int32_t r, int32_t g, int32_t b, int32_t a) {
    if (!img.palette || img.palette->empty()) return -1;
    const auto& p = *img.palette;
    int64_t best = -1;
    // Components far outside 0..255 make each square near 2^62, so the sum
    // of four is taken in 128 bits.
    unsigned __int128 best_d = ~static_cast<unsigned __int128>(0);
    for (size_t i = 0; i < p.size(); i++) {
        const int64_t dr = int64_t((p[i] >> 16) & 0xFF) - r, dg = int64_t((p[i] >> 8) & 0xFF) - g,
                      db = int64_t(p[i] & 0xFF) - b, da = int64_t(alpha7_of(p[i] >> 24)) - a;
        auto sq = [](int64_t v) { return static_cast<unsigned __int128>(static_cast<__int128>(v) * v); };
        const unsigned __int128 d = sq(dr) + sq(dg) + sq(db) + sq(da);
        // The strict comparison keeps the lowest index when several entries are equally near.
        if (d < best_d) {
            best_d = d;
            best = static_cast<int64_t>(i);
        }
    }
    return best;
}

namespace {

// For components in 0..255, h runs from -1 to 5 (red 0, green 2, blue 4), while w and b run from 0
// to 255.
struct Hwb {
    double h, w, b;
};

Hwb hwb_of(double r, double g, double b) {
    const double mx = std::max({r, g, b}), mn = std::min({r, g, b});
    const double d = mx - mn;
    double h = 0;
    // Greys have no spread between components, so the division is skipped and their hue stays 0.
    if (std::abs(d) >= 0x1p-52) {
        // When two components share the maximum, red is preferred over green and green over blue.
        // For (255, 128, 0) the last branch gives h = 128 / 255, about 0.5, with w and b both 0.
        if (r != mx && g != mx)
            h = (r - g) / d + 4;
        else if (r != mx)
            h = (b - r) / d + 2;
        else
            h = (g - b) / d;
    }
    return Hwb{h, mn, 255 - mx};
}

}  // namespace

int64_t closest_hwb(const GdImage& img, int32_t r, int32_t g, int32_t b) {
    if (!img.palette || img.palette->empty()) return -1;
    const Hwb want = hwb_of(r, g, b);
    const auto& p = *img.palette;
    int64_t best = -1;
    double best_d = 0;
    for (size_t i = 0; i < p.size(); i++) {
        const Hwb e = hwb_of((p[i] >> 16) & 0xFF, (p[i] >> 8) & 0xFF, p[i] & 0xFF);
        // The terms are unweighted: between in-range colours hue adds at most 36 and whiteness or
        // blackness up to 65025 each, so hue mostly separates entries that are close in the other
        // two. Alpha plays no part.
        const double d = (want.b - e.b) * (want.b - e.b) + (want.w - e.w) * (want.w - e.w) + (want.h - e.h) * (want.h - e.h);
        // The test for best < 0 accepts the first entry unconditionally, so the initial 0 in
        // best_d is never compared.
        if (best < 0 || d < best_d) {
            best_d = d;
            best = static_cast<int64_t>(i);
        }
    }
    return best;
}

}  // namespace tavun::media_image
