// The TrueType reader. Tables are located through the face's table
// directory and kept as (offset, length) pairs into the shared bytes; every
// read goes through `Reader`, which answers false past a table's end.
#include "font/font_ct/ttf.h"

#include <algorithm>
#include <cstring>

namespace tavun::font::font_ct {

namespace {

// Reads TrueType faces and answers glyph queries straight from the file's bytes. Face::parse finds
// the tables, checks their sizes and counts and stores offsets; the Face shares ownership of the
// bytes, and its other methods build a short-lived Reader over a stored range. A code point goes
// through glyph_index to a glyph number, which advance and outline then take. outline hands over
// to append_outline, which calls itself for the parts of composite glyphs.
constexpr uint32_t tag(const char (&t)[5]) {
    return (uint32_t(uint8_t(t[0])) << 24) | (uint32_t(uint8_t(t[1])) << 16) | (uint32_t(uint8_t(t[2])) << 8) |
           uint32_t(uint8_t(t[3]));
}

// Bounds-checked big-endian reads over [base, base + length) of the bytes.
struct Reader {
    std::string_view b;
    uint32_t base = 0, length = 0;

    Reader(std::string_view bytes, uint32_t off, uint32_t len) : b(bytes), base(off), length(len) {
        // A range that leaves the bytes becomes empty, so every later read fails. The sum is
        // 64-bit because two 32-bit values could wrap round and seem to fit.
        if (uint64_t{off} + len > bytes.size()) base = length = 0;
    }
    bool has(uint64_t off, uint64_t n) const { return off + n <= length; }
    // Does no check of its own; callers test has() first.
    uint8_t at(uint32_t off) const { return static_cast<uint8_t>(b[size_t{base} + off]); }
    bool u8(uint64_t off, uint32_t& v) const {
        if (!has(off, 1)) return false;
        v = at(uint32_t(off));
        return true;
    }
    bool u16(uint64_t off, uint32_t& v) const {
        if (!has(off, 2)) return false;
        v = (uint32_t(at(uint32_t(off))) << 8) | at(uint32_t(off + 1));
        return true;
    }
    bool s16(uint64_t off, int32_t& v) const {
        uint32_t u;
        if (!u16(off, u)) return false;
        // Narrowing to 16 bits before widening restores the sign: 0xFFFE becomes -2.
        v = static_cast<int16_t>(static_cast<uint16_t>(u));
        return true;
    }
    bool u32(uint64_t off, uint32_t& v) const {
        uint32_t hi, lo;
        if (!u16(off, hi) || !u16(off + 2, lo)) return false;
        v = (hi << 16) | lo;
        return true;
    }
};

struct Table {
    uint32_t offset = 0, length = 0;
};

// Scores a character map subtable: format 12 over format 4, Unicode
// encodings only (platform 0, or Windows 1 and 10).
int cmap_score(uint32_t platform, uint32_t encoding, uint32_t format) {
    // A score of 0 means unusable. Format 12 wins because it can map code points above 0xFFFF,
    // which format 4 cannot.
    const bool unicode = platform == 0 || (platform == 3 && (encoding == 1 || encoding == 10));
    if (!unicode) return 0;
    if (format == 12) return 2;
    if (format == 4) return 1;
    return 0;
}

}  // namespace

uint32_t Face::face_count(std::string_view bytes) {
    // Reader lengths are 32-bit, so a larger size is clamped here; parse refuses such a file.
    Reader r(bytes, 0, static_cast<uint32_t>(std::min<size_t>(bytes.size(), 0xFFFFFFFFu)));
    uint32_t v = 0;
    if (!r.u32(0, v)) return 0;
    if (v == tag("ttcf")) {
        uint32_t n = 0;
        // The count is accepted only if its whole array of 4-byte face offsets fits in the file.
        // The faces themselves are not examined.
        if (!r.u32(8, n) || !r.has(12, uint64_t{n} * 4)) return 0;
        return n;
    }
    return (v == 0x00010000u || v == tag("true")) ? 1 : 0;
}

// A returned Face has at least one glyph, at least one advance entry, a loca table long enough for
// its glyphs and a Unicode character map. The other methods build on these guarantees, so a check
// removed here has to be replaced there.
std::optional<Face> Face::parse(std::shared_ptr<const std::string> bytes, uint32_t index) {
    if (!bytes || bytes->size() > 0xFFFFFFFFu) return std::nullopt;
    const std::string_view all(*bytes);
    const Reader file(all, 0, static_cast<uint32_t>(all.size()));
    uint32_t face_off = 0, version = 0;
    if (!file.u32(0, version)) return std::nullopt;
    if (version == tag("ttcf")) {
        uint32_t n = 0;
        // A collection lists its face offsets from byte 12, counted from the start of the file;
        // the face's own version is read again from there.
        if (!file.u32(8, n) || index >= n || !file.u32(12 + uint64_t{index} * 4, face_off)) return std::nullopt;
        if (!file.u32(face_off, version)) return std::nullopt;
    } else if (index != 0) {
        // A plain font file holds one face, so only index 0 exists.
        return std::nullopt;
    }
    if (version != 0x00010000u && version != tag("true")) return std::nullopt;
    uint32_t num_tables = 0;
    if (!file.u16(uint64_t{face_off} + 4, num_tables)) return std::nullopt;
    Table head, hhea, maxp, hmtx, loca, glyf, cmap;
    for (uint32_t i = 0; i < num_tables; i++) {
        // Records of 16 bytes follow a 12-byte header: tag, checksum (not read), offset and
        // length. Record 2 of a plain file starts at 12 + 32 = 44.
        const uint64_t rec = uint64_t{face_off} + 12 + uint64_t{i} * 16;
        uint32_t t, off, len;
        if (!file.u32(rec, t) || !file.u32(rec + 8, off) || !file.u32(rec + 12, len)) return std::nullopt;
        if (uint64_t{off} + len > all.size()) continue;  // a table outside the file is absent
        Table tb{off, len};
        // If a tag is repeated, the last usable record wins. A table not found keeps length 0, so
        // the reads or size checks below reject the face; glyf alone is not tested, and without it
        // only empty glyphs have a valid range.
        if (t == tag("head")) head = tb;
        else if (t == tag("hhea")) hhea = tb;
        else if (t == tag("maxp")) maxp = tb;
        else if (t == tag("hmtx")) hmtx = tb;
        else if (t == tag("loca")) loca = tb;
        else if (t == tag("glyf")) glyf = tb;
        else if (t == tag("cmap")) cmap = tb;
    }
    Face f;
    f.bytes_ = bytes;
    uint32_t v = 0;
    int32_t s = 0;
    const Reader rh(all, head.offset, head.length);
    // The range also rules out zero, by which callers divide to get their scale.
    if (!rh.u16(18, v) || v < 16 || v > 16384) return std::nullopt;
    f.units_per_em_ = static_cast<uint16_t>(v);
    if (!rh.s16(50, s) || (s != 0 && s != 1)) return std::nullopt;
    f.long_loca_ = s == 1;
    const Reader rhh(all, hhea.offset, hhea.length);
    if (!rhh.s16(4, s)) return std::nullopt;
    f.ascender_ = static_cast<int16_t>(s);
    if (!rhh.s16(6, s)) return std::nullopt;
    f.descender_ = static_cast<int16_t>(s);
    // Zero is refused because advance() subtracts one from this count.
    if (!rhh.u16(34, v) || v == 0) return std::nullopt;
    f.num_hmetrics_ = static_cast<uint16_t>(v);
    const Reader rm(all, maxp.offset, maxp.length);
    if (!rm.u16(4, v) || v == 0) return std::nullopt;
    f.num_glyphs_ = static_cast<uint16_t>(v);
    if (f.num_hmetrics_ > f.num_glyphs_) f.num_hmetrics_ = f.num_glyphs_;
    if (uint64_t{f.num_hmetrics_} * 4 > hmtx.length) return std::nullopt;
    f.hmtx_ = hmtx.offset;
    f.hmtx_len_ = hmtx.length;
    // loca has one entry more than there are glyphs, since a glyph ends where the next one starts.
    if (uint64_t{f.num_glyphs_ + 1u} * (f.long_loca_ ? 4 : 2) > loca.length) return std::nullopt;
    f.loca_ = loca.offset;
    f.loca_len_ = loca.length;
    f.glyf_ = glyf.offset;
    f.glyf_len_ = glyf.length;
    // The character map: the best Unicode subtable whose header is readable.
    const Reader rc(all, cmap.offset, cmap.length);
    uint32_t n = 0;
    int best = 0;
    if (rc.u16(2, n)) {
        for (uint32_t i = 0; i < n; i++) {
            uint32_t platform, encoding, off, format;
            // An unreadable record ends the scan but keeps the best subtable found so far.
            if (!rc.u16(4 + uint64_t{i} * 8, platform) || !rc.u16(6 + uint64_t{i} * 8, encoding) ||
                !rc.u32(8 + uint64_t{i} * 8, off) || !rc.u16(off, format))
                break;
            int score = cmap_score(platform, encoding, format);
            // Strictly greater, so the first of equally good subtables is kept.
            if (score > best) {
                best = score;
                // Stored relative to the file. Its format field was just read inside cmap, so the
                // offset lies within the bytes and the subtraction in glyph_index cannot wrap.
                f.cmap_sub_ = cmap.offset + off;
                f.cmap_format_ = static_cast<uint16_t>(format);
            }
        }
    }
    if (best == 0) return std::nullopt;
    return f;
}

// Returns 0 when the face lacks the character, which rasterize_glyph takes as the cue to try the
// next face.
uint32_t Face::glyph_index(uint32_t cp) const {
    const std::string_view all(*bytes_);
    // The subtable runs at most to the end of the file; each read is checked.
    const Reader r(all, cmap_sub_, static_cast<uint32_t>(all.size() - cmap_sub_));
    uint32_t g = 0;
    if (cmap_format_ == 12) {
        uint32_t groups = 0;
        // Checking the whole group array here lets the search below ignore the results of its
        // reads. The binary search relies on groups sorted by code point.
        if (!r.u32(12, groups) || !r.has(16, uint64_t{groups} * 12)) return 0;
        uint32_t lo = 0, hi = groups;
        while (lo < hi) {
            const uint32_t mid = lo + (hi - lo) / 2;
            uint32_t start = 0, end = 0, first = 0;
            r.u32(16 + uint64_t{mid} * 12, start);
            r.u32(20 + uint64_t{mid} * 12, end);
            r.u32(24 + uint64_t{mid} * 12, first);
            if (cp < start) {
                hi = mid;
            } else if (cp > end) {
                lo = mid + 1;
            } else {
                // Glyph numbers run on within a group: with start 0x4E00 and first 100, code point
                // 0x4E05 gives 105.
                g = first + (cp - start);
                break;
            }
        }
    } else if (cmap_format_ == 4) {
        if (cp > 0xFFFF) return 0;
        uint32_t seg2 = 0;
        // seg2 is twice the segment count, which is also the byte size of each of the four arrays,
        // so it has to be even.
        if (!r.u16(6, seg2) || seg2 < 2 || (seg2 & 1)) return 0;
        // Two padding bytes follow the end codes. With seg2 = 8 the arrays start at 14, 24, 32 and
        // 40.
        const uint64_t ends = 14, starts = ends + seg2 + 2, deltas = starts + seg2, ranges = deltas + seg2;
        if (!r.has(ranges, seg2)) return 0;
        // The first segment whose end is at or above the code point.
        uint32_t lo = 0, hi = seg2 / 2;
        while (lo < hi) {
            const uint32_t mid = lo + (hi - lo) / 2;
            uint32_t end = 0;
            r.u16(ends + uint64_t{mid} * 2, end);
            if (end < cp) lo = mid + 1;
            else hi = mid;
        }
        if (lo >= seg2 / 2) return 0;
        uint32_t start = 0, delta = 0, range = 0;
        r.u16(starts + uint64_t{lo} * 2, start);
        r.u16(deltas + uint64_t{lo} * 2, delta);
        r.u16(ranges + uint64_t{lo} * 2, range);
        // The code point falls in the gap before this segment.
        if (cp < start) return 0;
        if (range == 0) {
            // The delta works modulo 65536, so it can also lower the number: 0x41 + 0xFFE3 is
            // 0x10024, which gives glyph 0x24.
            g = (cp + delta) & 0xFFFF;
        } else {
            uint32_t id = 0;
            // range is a distance in bytes counted from its own entry in the ranges array, hence
            // that entry's position in the sum. A stored 0 means no glyph and must not have the
            // delta added.
            if (!r.u16(ranges + uint64_t{lo} * 2 + range + uint64_t{cp - start} * 2, id)) return 0;
            g = id == 0 ? 0 : (id + delta) & 0xFFFF;
        }
    }
    // The map may name glyphs the face does not have; those count as missing.
    return g < num_glyphs_ ? g : 0;
}

uint16_t Face::advance(uint32_t glyph) const {
    const Reader r(*bytes_, hmtx_, hmtx_len_);
    // Glyphs beyond the last entry share its advance: with 10 entries, glyph 25 uses entry 9. Only
    // the first two of an entry's four bytes are the advance.
    const uint32_t i = std::min<uint32_t>(glyph, num_hmetrics_ - 1u);
    uint32_t v = 0;
    r.u16(uint64_t{i} * 4, v);
    return static_cast<uint16_t>(v);
}

bool Face::glyph_range(uint32_t glyph, uint32_t& start, uint32_t& length) const {
    if (glyph >= num_glyphs_) return false;
    const Reader r(*bytes_, loca_, loca_len_);
    uint32_t a = 0, b = 0;
    if (long_loca_) {
        if (!r.u32(uint64_t{glyph} * 4, a) || !r.u32(uint64_t{glyph} * 4 + 4, b)) return false;
    } else {
        if (!r.u16(uint64_t{glyph} * 2, a) || !r.u16(uint64_t{glyph} * 2 + 2, b)) return false;
        // Short entries hold half the offset, so 150 stands for byte 300.
        a *= 2;
        b *= 2;
    }
    // Equal offsets are valid and give length 0, an empty glyph.
    if (b < a || b > glyf_len_) return false;
    // Made relative to the file, ready for a Reader over the whole bytes.
    start = glyf_ + a;
    length = b - a;
    return true;
}

// Clears out first, so one Outline can be reused. After a false return it may hold part of a glyph
// and must not be drawn.
bool Face::outline(uint32_t glyph, Outline& out) const {
    out.points.clear();
    out.contour_ends.clear();
    size_t visits = 0;
    return append_outline(glyph, 0, out, visits);
}

bool Face::append_outline(uint32_t glyph, int depth, Outline& out, size_t& visits) const {
    // The depth limit stops components that refer back to themselves. The visit count is shared by
    // the whole tree and bounds the work when shallow composites name many parts.
    if (depth > MAX_COMPOSITE_DEPTH || ++visits > MAX_OUTLINE_VISITS) return false;
    uint32_t off = 0, len = 0;
    if (!glyph_range(glyph, off, len)) return false;
    if (len == 0) return true;  // no outline: an empty glyph
    const Reader r(*bytes_, off, len);
    int32_t contours = 0;
    if (!r.s16(0, contours)) return false;
    // Points already in out belong to earlier components, so this glyph's indices are shifted by
    // base.
    const size_t base = out.points.size();
    if (contours >= 0) {
        const uint32_t nc = static_cast<uint32_t>(contours);
        uint32_t last = 0, end = 0;
        std::vector<uint32_t> ends(nc);
        for (uint32_t i = 0; i < nc; i++) {
            if (!r.u16(10 + uint64_t{i} * 2, end)) return false;
            // Ends must rise strictly, so no contour is empty and the last end plus one is the
            // point count.
            if (i > 0 && end <= last) return false;
            ends[i] = end;
            last = end;
        }
        if (nc == 0) return true;
        const uint32_t np = last + 1;
        // Tested before the per-point arrays are allocated; points from earlier components count
        // too.
        if (base + np > MAX_OUTLINE_POINTS) return false;
        uint32_t ins = 0;
        uint64_t p = 10 + uint64_t{nc} * 2;
        if (!r.u16(p, ins)) return false;
        // Steps over the hinting instructions, which are not used.
        p += 2 + ins;
        std::vector<uint8_t> flags(np);
        for (uint32_t i = 0; i < np;) {
            uint32_t fl = 0, rep = 0;
            if (!r.u8(p++, fl)) return false;
            flags[i++] = static_cast<uint8_t>(fl);
            // Bit 8 says that a repeat count follows: flag 0x09 and then 3 fill four entries. A
            // run past the last point is cut off.
            if (fl & 8) {
                if (!r.u8(p++, rep)) return false;
                for (; rep > 0 && i < np; rep--) flags[i++] = static_cast<uint8_t>(fl);
            }
        }
        std::vector<int32_t> xs(np), ys(np);
        // All x deltas come before the y deltas, so p carries on from the first pass into the
        // second.
        for (int axis = 0; axis < 2; axis++) {
            const uint8_t short_bit = axis == 0 ? 2 : 4, same_bit = axis == 0 ? 0x10 : 0x20;
            int32_t v = 0;
            std::vector<int32_t>& dst = axis == 0 ? xs : ys;
            for (uint32_t i = 0; i < np; i++) {
                const uint8_t fl = flags[i];
                // A short delta is one unsigned byte, with same_bit as its plus sign. Without
                // short_bit, same_bit means the coordinate repeats and takes no bytes; otherwise a
                // signed 16-bit delta follows. Deltas add up in v.
                if (fl & short_bit) {
                    uint32_t d = 0;
                    if (!r.u8(p++, d)) return false;
                    v += (fl & same_bit) ? int32_t(d) : -int32_t(d);
                } else if (!(fl & same_bit)) {
                    int32_t d = 0;
                    if (!r.s16(p, d)) return false;
                    p += 2;
                    v += d;
                }
                dst[i] = v;
            }
        }
        for (uint32_t i = 0; i < np; i++)
            out.points.push_back({static_cast<float>(xs[i]), static_cast<float>(ys[i]), (flags[i] & 1) != 0});
        for (uint32_t e : ends) out.contour_ends.push_back(static_cast<uint32_t>(base) + e);
        return true;
    }
    // A composite: components, each a glyph under a 2x2 map and an offset.
    uint64_t p = 10;
    for (;;) {
        uint32_t fl = 0, sub = 0;
        if (!r.u16(p, fl) || !r.u16(p + 2, sub)) return false;
        p += 4;
        int32_t a1 = 0, a2 = 0;
        // Bit 1 selects 16-bit arguments over bytes. Bit 2 makes them signed offsets; without it
        // they are unsigned point numbers.
        if (fl & 1) {
            uint32_t u1 = 0, u2 = 0;
            if (!r.u16(p, u1) || !r.u16(p + 2, u2)) return false;
            a1 = (fl & 2) ? int32_t(int16_t(uint16_t(u1))) : int32_t(u1);
            a2 = (fl & 2) ? int32_t(int16_t(uint16_t(u2))) : int32_t(u2);
            p += 4;
        } else {
            uint32_t u1 = 0, u2 = 0;
            if (!r.u8(p, u1) || !r.u8(p + 1, u2)) return false;
            a1 = (fl & 2) ? int32_t(int8_t(uint8_t(u1))) : int32_t(u1);
            a2 = (fl & 2) ? int32_t(int8_t(uint8_t(u2))) : int32_t(u2);
            p += 2;
        }
        float m[4] = {1, 0, 0, 1};  // x' = m0 x + m2 y, y' = m1 x + m3 y
        auto f2dot14 = [&](uint64_t at, float& dst) {
            int32_t v = 0;
            if (!r.s16(at, v)) return false;
            // Fixed point with 14 fraction bits: 0x4000 is 1.0 and 0x2000 is 0.5.
            dst = static_cast<float>(v) / 16384.0f;
            return true;
        };
        // At most one form is read, in this order: one scale for both axes, a scale for each axis,
        // or a full 2x2 map. With none of the bits set, the identity stays.
        if (fl & 0x08) {
            if (!f2dot14(p, m[0])) return false;
            m[3] = m[0];
            p += 2;
        } else if (fl & 0x40) {
            if (!f2dot14(p, m[0]) || !f2dot14(p + 2, m[3])) return false;
            p += 4;
        } else if (fl & 0x80) {
            if (!f2dot14(p, m[0]) || !f2dot14(p + 2, m[1]) || !f2dot14(p + 4, m[2]) || !f2dot14(p + 6, m[3]))
                return false;
            p += 8;
        }
        // The component's points are appended from here on, so the map and the shift touch only
        // them and not its earlier siblings. Nested components arrive already placed within their
        // parent.
        const size_t first = out.points.size();
        if (!append_outline(sub, depth + 1, out, visits)) return false;
        for (size_t i = first; i < out.points.size(); i++) {
            OutlinePoint& q = out.points[i];
            const float x = q.x, y = q.y;
            q.x = m[0] * x + m[2] * y;
            q.y = m[1] * x + m[3] * y;
        }
        float dx = 0, dy = 0;
        if (fl & 2) {
            dx = static_cast<float>(a1);
            dy = static_cast<float>(a2);
            // Offsets are put through the map only if 0x0800 is set and 0x1000 is not: at scale
            // 0.5 an offset of 100 then moves the part by 50. If both bits are set, the offset
            // stays unscaled.
            if ((fl & 0x0800) && !(fl & 0x1000)) {
                const float sx = m[0] * dx + m[2] * dy, sy = m[1] * dx + m[3] * dy;
                dx = sx;
                dy = sy;
            }
        } else {
            // Point matching: parent point a1 (among the points placed so
            // far by this composite) meets child point a2.
            const size_t pi = base + static_cast<size_t>(a1), ci = first + static_cast<size_t>(a2);
            if (pi >= first || ci >= out.points.size()) return false;
            // The child point has already been through the 2x2 map, so the difference is the final
            // shift: parent (10,20) and child (4,5) give (6,15).
            dx = out.points[pi].x - out.points[ci].x;
            dy = out.points[pi].y - out.points[ci].y;
        }
        for (size_t i = first; i < out.points.size(); i++) {
            out.points[i].x += dx;
            out.points[i].y += dy;
        }
        // Bit 0x20 announces another component.
        if (!(fl & 0x20)) break;
    }
    return true;
}

}  // namespace tavun::font::font_ct
