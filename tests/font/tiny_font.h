// A small TrueType font built in memory for the reader's tests: glyph 0
// empty, glyph 1 a square (simple, on-curve points), glyph 2 a diamond of
// quadratic curves (off-curve points only), glyph 3 a composite of glyph 1
// shifted and glyph 2 scaled; 'A' -> 1, 'B' -> 2, 'C' -> 3 through a
// format 4 map, and with the format 12 map also U+1F600 -> 3.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tiny_font {

inline void put16(std::string& s, uint32_t v) {
    s += char((v >> 8) & 0xFF);
    s += char(v & 0xFF);
}
inline void put32(std::string& s, uint32_t v) {
    put16(s, v >> 16);
    put16(s, v & 0xFFFF);
}

inline std::string simple_square() {
    std::string g;
    put16(g, 1);  // one contour
    put16(g, 100); put16(g, 0); put16(g, 500); put16(g, 400);  // bbox
    put16(g, 3);  // last point index
    put16(g, 0);  // no instructions
    for (int i = 0; i < 4; i++) g += char(0x01);  // on curve, 16-bit deltas
    for (int16_t dx : {100, 400, 0, -400}) put16(g, uint16_t(dx));
    for (int16_t dy : {0, 0, 400, 0}) put16(g, uint16_t(dy));
    return g;
}

inline std::string curved_diamond() {
    std::string g;
    put16(g, 1);
    put16(g, 0); put16(g, 0); put16(g, 600); put16(g, 600);
    put16(g, 3);
    put16(g, 0);
    for (int i = 0; i < 4; i++) g += char(0x00);  // off curve, 16-bit deltas
    for (int16_t dx : {300, 300, -300, -300}) put16(g, uint16_t(dx));
    for (int16_t dy : {0, 300, 300, -300}) put16(g, uint16_t(dy));
    return g;
}

inline std::string composite() {
    std::string g;
    put16(g, 0xFFFF);  // -1 contours
    put16(g, 0); put16(g, 0); put16(g, 900); put16(g, 700);
    put16(g, 0x0001 | 0x0002 | 0x0020);  // word args, xy values, more
    put16(g, 1);
    put16(g, 300); put16(g, 100);
    put16(g, 0x0002 | 0x0008);  // byte args, xy values, one scale
    put16(g, 2);
    g += char(10); g += char(20);
    put16(g, 0x2000);  // 0.5 in F2Dot14
    return g;
}

inline std::string cmap(bool with_format12) {
    // Format 4: one segment 'A'..'C' with delta -64 (A -> 1), then 0xFFFF.
    std::string f4;
    put16(f4, 4); put16(f4, 32); put16(f4, 0);
    put16(f4, 4); put16(f4, 4); put16(f4, 1); put16(f4, 0);
    put16(f4, 'C'); put16(f4, 0xFFFF);
    put16(f4, 0);
    put16(f4, 'A'); put16(f4, 0xFFFF);
    put16(f4, uint16_t(-64)); put16(f4, 1);
    put16(f4, 0); put16(f4, 0);
    if (!with_format12) {
        std::string c;
        put16(c, 0); put16(c, 1);
        put16(c, 3); put16(c, 1); put32(c, 12);
        return c + f4;
    }
    // Format 12 (preferred when present) maps the same letters and more.
    std::string f12;
    put16(f12, 12); put16(f12, 0); put32(f12, 40); put32(f12, 0); put32(f12, 2);
    put32(f12, 'A'); put32(f12, 'C'); put32(f12, 1);
    put32(f12, 0x1F600); put32(f12, 0x1F600); put32(f12, 3);
    std::string c;
    put16(c, 0); put16(c, 2);
    put16(c, 3); put16(c, 1); put32(c, 20);
    put16(c, 3); put16(c, 10); put32(c, 20 + uint32_t(f4.size()));
    return c + f4 + f12;
}

// A composite of `count` components, each glyph `sub` shifted by nothing.
inline std::string fan_out(uint32_t sub, int count) {
    std::string g;
    put16(g, 0xFFFF);
    put16(g, 0); put16(g, 0); put16(g, 0); put16(g, 0);
    for (int i = 0; i < count; i++) {
        put16(g, 0x0002 | (i + 1 < count ? 0x0020 : 0));  // byte args, xy values, more but the last
        put16(g, sub);
        g += char(0); g += char(0);
    }
    return g;
}

// The font of these glyphs (the cmap maps A, B, C to glyphs 1, 2, 3).
inline std::string build_glyphs(const std::vector<std::string>& glyphs, bool with_format12 = true) {
    std::string glyf, loca;
    for (auto& g : glyphs) {
        put16(loca, uint32_t(glyf.size() / 2));
        glyf += g;
        if (glyf.size() % 2) glyf += '\0';
    }
    put16(loca, uint32_t(glyf.size() / 2));
    std::string head(54, '\0');
    head[18] = char(1000 >> 8); head[19] = char(1000 & 0xFF);  // units per em
    std::string hhea(36, '\0');
    hhea[4] = char(800 >> 8); hhea[5] = char(800 & 0xFF);      // ascender
    const uint16_t desc = uint16_t(-200);
    hhea[6] = char(desc >> 8); hhea[7] = char(desc & 0xFF);    // descender
    hhea[34] = char(glyphs.size() >> 8);                      // metrics
    hhea[35] = char(glyphs.size() & 0xFF);
    std::string maxp(6, '\0');
    maxp[4] = char(glyphs.size() >> 8);
    maxp[5] = char(glyphs.size() & 0xFF);
    std::string hmtx;
    for (size_t i = 0; i < glyphs.size(); i++) {
        const uint16_t advances[] = {500, 600, 700, 900};
        put16(hmtx, advances[i < 4 ? i : 3]);
        put16(hmtx, 0);
    }
    struct T {
        const char* tag;
        std::string data;
    };
    std::vector<T> tables = {{"cmap", cmap(with_format12)}, {"glyf", glyf}, {"head", head}, {"hhea", hhea},
                             {"hmtx", hmtx}, {"loca", loca}, {"maxp", maxp}};
    std::string out;
    put32(out, 0x00010000);
    put16(out, uint16_t(tables.size()));
    put16(out, 0); put16(out, 0); put16(out, 0);
    uint32_t off = 12 + 16 * uint32_t(tables.size());
    std::string body;
    for (auto& t : tables) {
        out += std::string(t.tag, 4);
        put32(out, 0);
        put32(out, off + uint32_t(body.size()));
        put32(out, uint32_t(t.data.size()));
        body += t.data;
        while (body.size() % 4) body += '\0';
    }
    return out + body;
}

inline std::string build(bool with_format12 = true) {
    return build_glyphs({"", simple_square(), curved_diamond(), composite()}, with_format12);
}

}  // namespace tiny_font
