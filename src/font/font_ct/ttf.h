// font::font_ct: the outline-font glyph source. This header is the TrueType
// reader: one face of a .ttf file or of a .ttc collection, its table
// directory, character map (formats 4 and 12), head, hhea, hmtx, maxp, loca
// and glyf with simple and composite glyphs. Every offset and count is
// checked against the file: a hostile or damaged font gives no face or no
// glyph, never a read outside the bytes. Outlines are in font units, y up.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavun::font::font_ct {

struct OutlinePoint {
    float x, y;
    bool on;  // on the curve; off-curve points are quadratic control points
};

struct Outline {
    std::vector<OutlinePoint> points;
    std::vector<uint32_t> contour_ends;  // index of each contour's last point
};

// Composite glyphs may nest this deep, an outline holds at most this many
// points, and reading one visits at most this many glyphs (every component
// counts, an empty one too: composites that fan out over empty leaves add
// no points yet would take exponential time); other glyphs are refused.
inline constexpr int MAX_COMPOSITE_DEPTH = 8;
inline constexpr size_t MAX_OUTLINE_POINTS = 1 << 16;
inline constexpr size_t MAX_OUTLINE_VISITS = 1 << 16;

class Face {
public:
    // The number of faces in the bytes: 1 for a TrueType file, the count of
    // a collection ("ttcf"), 0 for anything else.
    static uint32_t face_count(std::string_view bytes);
    // Face `index` of the bytes (shared, so the faces of one collection
    // keep one copy), or nothing when a table it needs is missing or broken.
    static std::optional<Face> parse(std::shared_ptr<const std::string> bytes, uint32_t index = 0);

    uint16_t units_per_em() const { return units_per_em_; }
    int16_t ascender() const { return ascender_; }    // hhea, font units
    int16_t descender() const { return descender_; }  // hhea, font units (negative below the baseline)
    uint16_t glyph_count() const { return num_glyphs_; }

    // The glyph of a code point by the character map, 0 when none.
    uint32_t glyph_index(uint32_t code_point) const;
    // The advance width in font units (the last hmtx entry repeats).
    uint16_t advance(uint32_t glyph) const;
    // The glyph's outline, composites resolved; false for a broken glyph.
    // An empty outline (a space) is a valid glyph.
    bool outline(uint32_t glyph, Outline& out) const;

private:
    std::shared_ptr<const std::string> bytes_;
    uint32_t glyf_ = 0, glyf_len_ = 0, loca_ = 0, loca_len_ = 0, hmtx_ = 0, hmtx_len_ = 0;
    uint32_t cmap_sub_ = 0;  // offset of the chosen subtable
    uint16_t cmap_format_ = 0;
    uint16_t units_per_em_ = 0, num_glyphs_ = 0, num_hmetrics_ = 0;
    int16_t ascender_ = 0, descender_ = 0;
    bool long_loca_ = false;

    bool glyph_range(uint32_t glyph, uint32_t& start, uint32_t& length) const;
    bool append_outline(uint32_t glyph, int depth, Outline& out, size_t& visits) const;
};

}  // namespace tavun::font::font_ct
