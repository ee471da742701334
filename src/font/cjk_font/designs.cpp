// The designed 16x16 glyphs, each written as one-pixel strokes on the grid
// (column 0 left, row 0 top):
//   h ROW X0 X1     a horizontal run
//   v COL Y0 Y1     a vertical run
//   l X0 Y0 X1 Y1   a straight line between two cells
//   d X0 Y0 X1 Y1   a filled block of cells
//   o CX CY R       a ring of radius R around the cell corner (CX, CY)
// Strokes are separated by ';'. The drawing is built once per code point
// and then kept by the glyph cache of cjk_font.cpp.
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "font/cjk_font/cjk_font.h"

namespace tavun::font::cjk_font {

namespace {

struct Design {
    uint32_t cp;
    const char* strokes;
};

constexpr Design DESIGNS[] = {
    // ASCII and fullwidth punctuation
    {0x0028, "l 10 1 7 4; v 6 5 10; l 7 11 10 14"},
    {0x0029, "l 5 1 8 4; v 9 5 10; l 8 11 5 14"},
    {0x003A, "d 7 4 8 5; d 7 10 8 11"},
    {0xFF08, "l 13 1 10 4; v 9 5 10; l 10 11 13 14"},
    {0xFF09, "l 2 1 5 4; v 6 5 10; l 5 11 2 14"},
    {0xFF1A, "d 7 4 8 5; d 7 10 8 11"},
    {0xFF01, "v 7 2 10; v 8 2 10; d 7 13 8 14"},
    {0xFF0C, "d 3 11 4 12; v 4 13 13; l 4 13 2 15"},
    {0x3002, "h 11 3 4; v 2 12 13; v 5 12 13; h 14 3 4"},
    {0x3010, "d 9 1 12 2; d 9 13 12 14; d 9 3 10 12; v 11 3 3; v 11 12 12"},
    {0x3011, "d 3 1 6 2; d 3 13 6 14; d 5 3 6 12; v 4 3 3; v 4 12 12"},
    // heavy plus and minus, circular arrows
    {0x2795, "d 6 2 9 13; d 2 6 13 9; h 1 7 8; h 14 7 8; v 1 7 8; v 14 7 8"},
    {0x2796, "d 2 6 13 9; v 1 7 8; v 14 7 8"},
    {0x1F504, "o 8 8 6; l 11 0 13 2; l 13 2 10 3; l 4 15 2 13; l 2 13 5 12"},
    // ideographs
    {0x4E2D, "h 3 2 13; h 7 2 13; v 2 3 7; v 13 3 7; v 7 0 14"},  // 中
};

void plot(Rows& r, int x, int y) {
    if (x >= 0 && x < 16 && y >= 0 && y < 16) r[static_cast<size_t>(y)] |= static_cast<uint16_t>(0x8000u >> x);
}

void line(Rows& r, int x0, int y0, int x1, int y1) {
    const int dx = std::abs(x1 - x0), dy = std::abs(y1 - y0), sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
    int err = dx - dy;
    for (;;) {
        plot(r, x0, y0);
        if (x0 == x1 && y0 == y1) return;
        const int e2 = 2 * err;
        if (e2 >= -dy) err -= dy, x0 += sx;
        if (e2 <= dx) err += dx, y0 += sy;
    }
}

Rows draw(std::string_view s) {
    Rows r{};
    size_t i = 0;
    while (i < s.size()) {
        const char op = s[i++];
        int a[4] = {0, 0, 0, 0};
        int n = 0;
        while (i < s.size() && s[i] != ';') {
            if (s[i] >= '0' && s[i] <= '9') {
                int v = 0;
                while (i < s.size() && s[i] >= '0' && s[i] <= '9') v = v * 10 + (s[i++] - '0');
                if (n < 4) a[n++] = v;
            } else {
                i++;
            }
        }
        i++;
        switch (op) {
        case 'h': line(r, a[1], a[0], a[2], a[0]); break;
        case 'v': line(r, a[0], a[1], a[0], a[2]); break;
        case 'l': line(r, a[0], a[1], a[2], a[3]); break;
        case 'd':
            for (int y = a[1]; y <= a[3]; y++)
                for (int x = a[0]; x <= a[2]; x++) plot(r, x, y);
            break;
        case 'o':
            for (int y = 0; y < 16; y++)
                for (int x = 0; x < 16; x++) {
                    const double d = std::hypot(x + 0.5 - a[0], y + 0.5 - a[1]);
                    if (std::fabs(d - a[2]) < 0.5) plot(r, x, y);
                }
            break;
        default: break;
        }
        while (i < s.size() && s[i] == ' ') i++;
    }
    return r;
}

}  // namespace

std::optional<Rows> designed_glyph(uint32_t cp) {
    for (const Design& d : DESIGNS)
        if (d.cp == cp) return draw(d.strokes);
    return std::nullopt;
}

}  // namespace tavun::font::cjk_font
