// The CJK fallback cache and the placeholder generator.
#include "font/cjk_font/cjk_font.h"

#include <mutex>
#include <unordered_map>

namespace tavun::font::cjk_font {

namespace {

struct Cache {
    std::mutex lock;
    std::unordered_map<uint32_t, Rows> rows;
};

Cache& cache() {
    static Cache* c = new Cache;  // never destroyed: glyphs may be asked for during exit
    return *c;
}

}  // namespace

Rows placeholder_glyph(uint32_t cp) {
    Rows r{};
    // The frame runs along rows and columns 1 and 14, leaving a one-pixel margin.
    r[1] = r[14] = 0x7FFE;
    for (int i = 2; i <= 13; i++) r[i] = 0x4002;
    const uint32_t h1 = cp * 0x9e3779b1u;
    r[3 + ((h1 >> 16) & 3)] |= 0x3FFC;
    r[7 + ((h1 >> 18) & 3)] |= 0x3FFC;
    // An offset of 3 lands on row 14, where the bar merges into the bottom edge, so only offsets 0
    // to 2 show.
    r[11 + ((h1 >> 20) & 3)] |= 0x3FFC;
    for (int i = 3; i <= 13; i++) r[i] |= 0x0180;
    const uint32_t h2 = cp * 0x85ebca77u;
    if (h2 & (1u << 16)) {
        r[4] |= 0x2000;
        r[5] |= 0x1000;
        r[6] |= 0x0800;
        r[7] |= 0x0400;
        r[8] |= 0x0200;
    }
    if (h2 & (1u << 17)) {
        r[4] |= 0x0040;
        r[7] |= 0x0200;
        r[8] |= 0x0400;
        r[9] |= 0x0800;
    }
    return r;
}

void cache_glyph(uint32_t cp, const Rows& rows) {
    Cache& c = cache();
    std::lock_guard<std::mutex> g(c.lock);
    // Empties the map even when cp is already stored and the write would not grow it.
    if (c.rows.size() >= CACHE_LIMIT) c.rows.clear();
    c.rows[cp] = rows;
}

size_t cache_size() {
    Cache& c = cache();
    std::lock_guard<std::mutex> g(c.lock);
    return c.rows.size();
}

Rows get_cjk_glyph(uint32_t cp) {
    Cache& c = cache();
    {
        // This lock must end with its block, because cache_glyph takes the same non-recursive
        // mutex. Two threads that miss together both build the glyph, and the later store just
        // writes equal rows.
        std::lock_guard<std::mutex> g(c.lock);
        auto it = c.rows.find(cp);
        if (it != c.rows.end()) return it->second;
    }
    std::optional<Rows> designed = designed_glyph(cp);
    Rows rows = designed ? *designed : placeholder_glyph(cp);
    cache_glyph(cp, rows);
    return rows;
}

}  // namespace tavun::font::cjk_font
