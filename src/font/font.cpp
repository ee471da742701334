// The glyph cache, the glyphs drawn from code, the built-in fallbacks and
// the measure cache (font.h).
#include "font/font.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "font/ascii8.h"
#include "font/cjk_font/cjk_font.h"
#include "font/font_ct/font_ct.h"
#include "value/utf8.h"

namespace tavun::font {

namespace {

struct Key {
    uint32_t cp;
    int32_t size;
    bool bold;
    bool operator==(const Key&) const = default;
};
struct KeyHash {
    size_t operator()(const Key& k) const {
        return (size_t{k.cp} * 0x9E3779B97F4A7C15ull) ^ (size_t(uint32_t(k.size)) << 1) ^ size_t{k.bold};
    }
};

struct GlyphCache {
    std::mutex lock;
    std::unordered_map<Key, GlyphRef, KeyHash> glyphs;
};

GlyphCache& glyph_cache() {
    static GlyphCache* c = new GlyphCache;  // never destroyed: text may be measured during exit
    return *c;
}

// Raised by use_fonts: every thread's measure cache empties itself when it
// sees a newer generation.
std::atomic<uint64_t> g_generation{0};

// A small direct-mapped table of this thread's last glyphs per slot, in
// front of the shared cache. It lives on the heap, made on a thread's first
// glyph: in thread-local storage itself its 20 KiB would be reserved in
// every thread's stack, drawing or not.
constexpr size_t RECENT_GLYPHS = 512;
struct RecentGlyph {
    Key key{};
    uint64_t generation = 0;
    GlyphRef ref;
};
std::array<RecentGlyph, RECENT_GLYPHS>& recent_glyphs() {
    thread_local std::unique_ptr<std::array<RecentGlyph, RECENT_GLYPHS>> table;
    if (!table) table = std::make_unique<std::array<RecentGlyph, RECENT_GLYPHS>>();
    return *table;
}

// The shared cache's glyph for `key` (of clamped size `s`), made on a miss.
GlyphRef shared_glyph(const Key& key, int32_t s);

Glyph blank(int32_t advance, int32_t s) {
    Glyph g;
    g.height = static_cast<uint32_t>(s);
    g.advance = advance;
    return g;
}

Glyph square(int32_t s) {
    Glyph g;
    g.width = g.height = static_cast<uint32_t>(s);
    g.advance = s + 2;
    g.bitmap.assign(size_t(s) * size_t(s), 0);
    return g;
}

void set(Glyph& g, int32_t x, int32_t y, uint8_t v) {
    if (x >= 0 && y >= 0 && x < int32_t(g.width) && y < int32_t(g.height)) g.bitmap[size_t(y) * g.width + size_t(x)] = v;
}

// The heavy minus, and with the vertical bar the heavy plus.
Glyph heavy_bar(int32_t s, bool plus) {
    Glyph g = square(s);
    const int32_t half = s / 2, fifth = s / 5, t = fifth < 3 ? 1 : fifth / 2, arm = 3 * s / 8;
    for (int32_t y = half - t; y <= half + t; y++)
        for (int32_t x = half - arm; x <= half + arm; x++) set(g, x, y, 255);
    if (plus)
        for (int32_t y = half - arm; y <= half + arm; y++)
            for (int32_t x = half - t; x <= half + t; x++) set(g, x, y, 255);
    return g;
}

// Two circular arrows: a ring with two arrowheads.
Glyph circular_arrows(int32_t s) {
    Glyph g = square(s);
    const float c = static_cast<float>(s) * 0.5f;
    const float R = std::max(0.42f * static_cast<float>(s), 4.0f), r = std::max(0.24f * static_cast<float>(s), 2.0f);
    for (int32_t y = 0; y < s; y++)
        for (int32_t x = 0; x < s; x++) {
            const float dx = static_cast<float>(x) - c, dy = static_cast<float>(y) - c;
            const float d = std::sqrt(dx * dx + dy * dy);
            if (d < r || d > R) continue;
            float a = std::min(1.0f, std::max(0.0f, R - d)) * std::min(1.0f, std::max(0.0f, d - r)) * 255.0f;
            const int32_t v = static_cast<int32_t>(std::clamp(a, 0.0f, 255.0f));
            if (v >= 21) set(g, x, y, static_cast<uint8_t>(std::max(v, 180)));
        }
    const int32_t k = std::max(3, s / 4);
    const int32_t L = static_cast<int32_t>(c - 0.6f * R), T = static_cast<int32_t>(c - 0.8f * R);
    const int32_t N = static_cast<int32_t>(c + 0.6f * R), B = static_cast<int32_t>(c + 0.8f * R);
    for (int32_t j = 0; j < k; j++) {
        for (int32_t x = L; x <= L + j; x++) set(g, x, T + j, 255);
        for (int32_t x = N - j; x <= N; x++) set(g, x, B - j, 255);
    }
    return g;
}

// A u x u one-bit grid (rows as words, bit u-1 the leftmost cell) scaled
// to w x h: 4 x 4 samples per pixel, ink = set samples x 255 / 16.
template <size_t U, class Word>
Glyph scale_grid(const std::array<Word, U>& rows, int32_t w, int32_t h, int32_t advance) {
    Glyph g;
    g.width = static_cast<uint32_t>(w);
    g.height = static_cast<uint32_t>(h);
    g.advance = advance;
    g.bitmap.assign(size_t(w) * size_t(h), 0);
    const int64_t u = static_cast<int64_t>(U);
    for (int32_t y = 0; y < h; y++)
        for (int32_t x = 0; x < w; x++) {
            uint32_t n = 0;
            for (int ky = 1; ky <= 7; ky += 2) {
                const int64_t sr = std::clamp<int64_t>((int64_t{y} * 8 + ky) * u / (int64_t{h} * 8), 0, u - 1);
                for (int kx = 1; kx <= 7; kx += 2) {
                    const int64_t sc = std::clamp<int64_t>((int64_t{x} * 8 + kx) * u / (int64_t{w} * 8), 0, u - 1);
                    if ((rows[size_t(sr)] >> (u - 1 - sc)) & 1) n++;
                }
            }
            g.bitmap[size_t(y) * size_t(w) + size_t(x)] = static_cast<uint8_t>(n * 255 / 16);
        }
    return g;
}

// The regular glyph of `cp` at clamped size `s`.
Glyph build(uint32_t cp, int32_t s) {
    switch (cp) {
    case 0x2795: return heavy_bar(s, true);
    case 0x2796: return heavy_bar(s, false);
    case 0x1F504: return circular_arrows(s);
    case 0x09: return blank(std::max(12, 5 * s / 3), s);
    case 0x0A:
    case 0x0D: return blank(0, s);
    case 0x20: return blank(std::max(3, 5 * s / 12), s);
    default: break;
    }
    if (auto r = font_ct::rasterize_glyph(cp, s)) {
        Glyph g;
        g.bitmap = std::move(r->bitmap);
        g.width = r->width;
        g.height = r->height;
        g.advance = r->advance;
        return g;
    }
    if (cp > 0x7F) return scale_grid(cjk_font::get_cjk_glyph(cp), s, s, s);
    const int32_t w = 5 * s / 9;
    return scale_grid(ascii_rows(cp), w, s, w + 1);
}

bool is_whitespace_shape(uint32_t cp) { return cp == 0x09 || cp == 0x0A || cp == 0x0D || cp == 0x20; }

// The measure cache of this thread: (size as passed, bold) -> text -> size.
struct MeasureCache {
    uint64_t generation = 0;
    size_t count = 0;
    std::map<std::pair<int32_t, bool>, std::unordered_map<std::string, std::pair<int32_t, int32_t>>> groups;
};

MeasureCache& measure_cache() {
    thread_local MeasureCache c;
    const uint64_t gen = g_generation.load(std::memory_order_acquire);
    if (c.generation != gen) {
        c.groups.clear();
        c.count = 0;
        c.generation = gen;
    }
    return c;
}

}  // namespace

int32_t clamp_size(int32_t size) { return size < 9 ? 8 : std::min(size, 96); }

Glyph embolden(Glyph g) {
    if (g.width > 0 && g.height > 0 && !g.bitmap.empty()) {
        const uint32_t w = g.width + 1;
        std::vector<uint8_t> out(size_t(w) * g.height, 0);
        for (uint32_t y = 0; y < g.height; y++)
            for (uint32_t x = 0; x < w; x++) {
                uint8_t v = x < g.width ? g.bitmap[size_t(y) * g.width + x] : 0;
                if (x >= 1) v = std::max(v, g.bitmap[size_t(y) * g.width + x - 1]);
                out[size_t(y) * w + x] = v;
            }
        g.bitmap = std::move(out);
        g.width = w;
    }
    g.advance += 1;
    return g;
}

GlyphRef get_glyph_weighted(uint32_t cp, int32_t size, bool bold) {
    const int32_t s = clamp_size(size);
    const Key key{cp, s, bold};
    // This thread's recent glyphs first, without the shared cache's lock
    // (text is measured and drawn a character at a time). An entry holds
    // the glyph the shared cache handed out, for its font generation.
    const uint64_t gen = g_generation.load(std::memory_order_acquire);
    RecentGlyph& recent = recent_glyphs()[KeyHash{}(key) % RECENT_GLYPHS];
    if (recent.ref && recent.generation == gen && recent.key == key) return recent.ref;
    GlyphRef found = shared_glyph(key, s);
    recent = RecentGlyph{key, gen, found};
    return found;
}

namespace {

GlyphRef shared_glyph(const Key& key, int32_t s) {
    const uint32_t cp = key.cp;
    const bool bold = key.bold;
    GlyphCache& cache = glyph_cache();
    {
        std::lock_guard<std::mutex> g(cache.lock);
        auto it = cache.glyphs.find(key);
        if (it != cache.glyphs.end()) return it->second;
    }
    Glyph glyph = build(cp, s);
    if (bold && !is_whitespace_shape(cp)) glyph = embolden(std::move(glyph));
    GlyphRef ref = std::make_shared<const Glyph>(std::move(glyph));
    std::lock_guard<std::mutex> g(cache.lock);
    if (cache.glyphs.size() >= GLYPH_CACHE_LIMIT && !cache.glyphs.count(key)) cache.glyphs.clear();
    cache.glyphs[key] = ref;
    return ref;
}

}  // namespace

std::pair<int32_t, int32_t> measure_text_weighted(std::string_view text, int32_t size, bool bold) {
    MeasureCache& mc = measure_cache();
    auto& group = mc.groups[{size, bold}];
    const std::string key(text);
    if (auto it = group.find(key); it != group.end()) return it->second;
    int64_t width = 0;
    int32_t height = size;
    const char* cur = text.data();
    const char* end = cur + text.size();
    uint32_t cp = 0;
    while (value::next_utf8_char(cur, end, cp)) {
        if (cp == '\n') continue;
        GlyphRef g = get_glyph_weighted(cp, size, bold);
        width += g->advance;
        height = std::max<int32_t>(height, static_cast<int32_t>(g->height));
    }
    const std::pair<int32_t, int32_t> result{
        static_cast<int32_t>(std::clamp<int64_t>(width, INT32_MIN, INT32_MAX)), height};
    if (mc.count >= MEASURE_CACHE_LIMIT) {
        mc.groups.clear();
        mc.count = 0;
    }
    if (text.size() <= MEASURE_TEXT_LIMIT) {
        auto& g2 = mc.groups[{size, bold}];
        if (g2.emplace(key, result).second) mc.count++;
    }
    return result;
}

MeasureFn measure_scaled(float scale) {
    const float sc = std::max(scale, 0.1f);
    return [sc](std::string_view text, int32_t size, bool bold) -> uint32_t {
        const float scaled = std::round(static_cast<float>(size) * sc);
        const int32_t px = std::max<int32_t>(6, std::isnan(scaled) ? 0
                                                 : static_cast<int32_t>(std::clamp(scaled, -2147483648.0f, 2147483520.0f)));
        const int32_t w = measure_text_weighted(text, px, bold).first;
        const float q = std::round(static_cast<float>(w) / sc);
        if (std::isnan(q) || q <= 0.0f) return 0;
        if (q > 2147483647.0f) return 2147483647u;
        return static_cast<uint32_t>(q);
    };
}

void use_fonts(std::optional<std::string_view> setting) {
    font_ct::configure(setting);
    GlyphCache& cache = glyph_cache();
    {
        std::lock_guard<std::mutex> g(cache.lock);
        cache.glyphs.clear();
    }
    g_generation.fetch_add(1, std::memory_order_acq_rel);
}

uint64_t fonts_generation() { return g_generation.load(std::memory_order_acquire); }

size_t glyph_cache_size() {
    GlyphCache& cache = glyph_cache();
    std::lock_guard<std::mutex> g(cache.lock);
    return cache.glyphs.size();
}

size_t measure_cache_size() { return measure_cache().count; }

}  // namespace tavun::font
