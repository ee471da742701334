// The GBK and Shift_JIS table: inflating the stored block, the reverse maps,
// the decoders and the encoder, and GB18030 on top of the GBK rows.
#include "device/barcode/charsets.h"

#include <algorithm>
#include <mutex>

#include "deflate/deflate.h"
#include "value/utf8.h"

namespace tavun::device::barcode::charsets {

namespace {

// Replaces one table entry for GB18030. `index` uses the same (lead - 0x81) * 191 + (trail - 0x40)
// numbering as the GBK rows, and the array must ascend by it, because `gb18030_pair` searches it
// by bisection.
struct GbOverride {
    uint16_t index;
    uint16_t cp;
};
// A stretch of consecutive four-byte codes that maps to consecutive code points: linear + k stands
// for cp + k while k < length. The runs are bisected by `linear` when decoding and by `cp` when
// encoding, so both must ascend.
struct GbRun {
    uint32_t linear;
    uint16_t cp;
    uint16_t length;
};

#include "device/barcode/charset_table.inc"

// Linear index of the first four-byte code beyond the Basic Multilingual
// Plane (0x90 0x30 0x81 0x30).
constexpr uint32_t GB18030_SUPPLEMENTARY_BASE = (((0x90 - 0x81) * 10 + 0) * 126 + 0) * 10 + 0;

// Set once under the flags below and not freed, so the references handed out stay valid until the
// process ends.
const CharsetTable* g_table = nullptr;
const CharsetReverse* g_reverse = nullptr;
std::once_flag g_table_once, g_reverse_once;

// An index past the end reads as 0, so with an empty table each double-byte lookup comes out as
// unmapped instead of reading out of bounds.
uint32_t entry(const CharsetTable& t, uint32_t index) {
    return index < t.entries.size() ? t.entries[index] : 0;
}

// Surrogates are refused along with 0, since they have no valid UTF-8 form.
bool usable(uint32_t cp) { return cp != 0 && (cp < 0xD800 || cp > 0xDFFF); }

// The GBK entry of lead c and trail t, 0 when there is none.
uint32_t gbk_pair(const CharsetTable& t, unsigned c, unsigned tr) {
    // The range check keeps the index inside the GBK rows: lead 0xFE with trail 0xFE gives 125 *
    // 191 + 190 = 24,065, the last GBK entry.
    if (c < 0x81 || c == 0xFF || tr < 0x40 || tr == 0xFF) return 0;
    return entry(t, (c - 0x81) * 191 + (tr - 0x40));
}

}  // namespace

const CharsetTable& load_table() {
    std::call_once(g_table_once, [] {
        auto* t = new CharsetTable();
        std::string_view block(reinterpret_cast<const char*>(CHARSET_BLOCK), sizeof CHARSET_BLOCK - 4);
        auto inflated = deflate::inflate(block, CHARSET_TABLE_BYTES);
        if (inflated.ok()) {
            const std::string& raw = inflated.value();
            t->entries.resize(raw.size() / 2);
            // Entries are stored low byte first: 0xAC 0x20 becomes 0x20AC. The casts to unsigned
            // char stop a byte of 0x80 or more from being sign-extended into the high half.
            for (size_t i = 0; i < t->entries.size(); i++)
                t->entries[i] = static_cast<uint16_t>(static_cast<unsigned char>(raw[2 * i]) |
                                                      static_cast<unsigned char>(raw[2 * i + 1]) << 8);
        }
        // Published even when inflating failed; the flag is then spent, so later calls get the
        // empty table and do not try again.
        g_table = t;
    });
    return *g_table;
}

const CharsetReverse& build_reverse() {
    // This flag must differ from the table's, because `load_table` runs its own call_once inside
    // this one.
    std::call_once(g_reverse_once, [] {
        const CharsetTable& t = load_table();
        auto* r = new CharsetReverse();
        // 0x10000 slots let any 16-bit entry serve as an index without a bounds check.
        r->gbk.assign(0x10000, 0);
        r->sjis.assign(0x10000, 0);
        for (unsigned lead = 0x81; lead <= 0xFE; lead++)
            for (unsigned tr = 0x40; tr <= 0xFE; tr++) {
                uint32_t cp = entry(t, (lead - 0x81) * 191 + (tr - 0x40));
                // Codes are visited in ascending order, so the first one written is the lowest. 0
                // can mark a free slot because a real code has a lead of at least 0x81.
                if (usable(cp) && r->gbk[cp] == 0) r->gbk[cp] = static_cast<uint16_t>(lead << 8 | tr);
            }
        for (unsigned row = 0; row < 60; row++) {
            // Shift_JIS leads come in two blocks: rows 0-30 are 0x81-0x9F and rows 31-59 are
            // 0xE0-0xFC.
            unsigned lead = row < 31 ? 0x81 + row : 0xE0 + (row - 31);
            for (unsigned tr = 0x40; tr <= 0xFC; tr++) {
                uint32_t cp = entry(t, GBK_ENTRIES + row * 189 + (tr - 0x40));
                if (usable(cp) && r->sjis[cp] == 0) r->sjis[cp] = static_cast<uint16_t>(lead << 8 | tr);
            }
        }
        g_reverse = r;
    });
    return *g_reverse;
}

std::optional<std::string> gbk(std::string_view bytes) {
    const CharsetTable& t = load_table();
    std::string out;
    // A two-byte code grows to at most three bytes of UTF-8, hence half as much again. It is a
    // hint; a text full of 0x80 bytes simply makes the string grow.
    out.reserve(bytes.size() + bytes.size() / 2);
    for (size_t i = 0; i < bytes.size(); i++) {
        unsigned c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        if (c == 0x80) {
            // A lone 0x80 is the euro sign; `encode_append` writes it back the same way.
            value::utf8::append(out, 0x20AC);
            continue;
        }
        // A lead byte at the very end has no trail, so the input fails.
        if (i + 1 >= bytes.size()) return std::nullopt;
        uint32_t cp = gbk_pair(t, c, static_cast<unsigned char>(bytes[i + 1]));
        if (!usable(cp)) return std::nullopt;
        value::utf8::append(out, cp);
        // Skips the trail byte; the loop header steps over the lead.
        i++;
    }
    return out;
}

std::optional<std::string> sjis(std::string_view bytes) {
    const CharsetTable& t = load_table();
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    for (size_t i = 0; i < bytes.size(); i++) {
        unsigned c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        // Single-byte half-width katakana: 0xA1 becomes U+FF61 and 0xDF becomes U+FF9F.
        if (c >= 0xA1 && c <= 0xDF) {
            value::utf8::append(out, c + 0xFEC0);
            continue;
        }
        unsigned row;
        // The inverse of the row-to-lead step in `build_reverse`. Bytes 0x80, 0xA0 and 0xFD-0xFF
        // lead nothing and fail the input.
        if (c >= 0x81 && c <= 0x9F) row = c - 0x81;
        else if (c >= 0xE0 && c <= 0xFC) row = 31 + (c - 0xE0);
        else return std::nullopt;
        if (i + 1 >= bytes.size()) return std::nullopt;
        unsigned tr = static_cast<unsigned char>(bytes[i + 1]);
        // Without this check a trail of 0xFD would give column 189, which is the first entry of
        // the next row.
        if (tr < 0x40 || tr > 0xFC) return std::nullopt;
        uint32_t cp = entry(t, GBK_ENTRIES + row * 189 + (tr - 0x40));
        if (!usable(cp)) return std::nullopt;
        value::utf8::append(out, cp);
        i++;
    }
    return out;
}

// Single-byte forms are tried before the reverse map, mirroring the branches of `gbk` and `sjis`,
// so ASCII text does not cause the maps to be built.
bool encode_append(bool gbk_flag, uint32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
        return true;
    }
    // Tested ahead of the map, so the euro sign takes one byte even if the table also holds a
    // two-byte code for it.
    if (gbk_flag && cp == 0x20AC) {
        out.push_back(static_cast<char>(0x80));
        return true;
    }
    if (!gbk_flag && cp >= 0xFF61 && cp <= 0xFF9F) {
        out.push_back(static_cast<char>(cp - 0xFEC0));
        return true;
    }
    // Guards the index below, as the maps end at U+FFFF.
    if (cp > 0xFFFF) return false;
    const CharsetReverse& r = build_reverse();
    uint16_t code = (gbk_flag ? r.gbk : r.sjis)[cp];
    if (code == 0) return false;
    out.push_back(static_cast<char>(code >> 8));
    out.push_back(static_cast<char>(code & 0xFF));
    return true;
}

std::optional<std::string> encode(bool gbk_flag, uint32_t cp) {
    std::string out;
    if (!encode_append(gbk_flag, cp, out)) return std::nullopt;
    return out;
}

// ---- GB18030 ----

namespace {

// The two-byte entry of GB18030: the GBK table with GB18030's own entries
// laid over it.
uint32_t gb18030_pair(const CharsetTable& t, unsigned c, unsigned tr) {
    // Unlike `gbk_pair`, this also refuses trail 0x7F.
    if (c < 0x81 || c == 0xFF || tr < 0x40 || tr == 0xFF || tr == 0x7F) return 0;
    uint32_t index = (c - 0x81) * 191 + (tr - 0x40);
    const GbOverride* end = GB18030_TWO_BYTE + sizeof GB18030_TWO_BYTE / sizeof GB18030_TWO_BYTE[0];
    const GbOverride* o = std::lower_bound(GB18030_TWO_BYTE, end, index,
                                           [](const GbOverride& x, uint32_t i) { return x.index < i; });
    // An override wins even when its code point is 0, which makes the code unmapped.
    if (o != end && o->index == index) return o->cp;
    return entry(t, index);
}

constexpr size_t FOUR_RUNS = sizeof GB18030_FOUR_BYTE / sizeof GB18030_FOUR_BYTE[0];

// Kept apart from `CharsetReverse::gbk`, because the overrides can give a character another code.
struct Gb18030Reverse {
    std::vector<uint16_t> two = std::vector<uint16_t>(0x10000, 0);
};
const Gb18030Reverse* g_gb_reverse = nullptr;
std::once_flag g_gb_once;

const Gb18030Reverse& gb18030_reverse() {
    std::call_once(g_gb_once, [] {
        const CharsetTable& t = load_table();
        auto* r = new Gb18030Reverse();
        for (unsigned lead = 0x81; lead <= 0xFE; lead++)
            for (unsigned tr = 0x40; tr <= 0xFE; tr++) {
                // Filling the map through the decoder's own lookup keeps both directions in
                // agreement.
                uint32_t cp = gb18030_pair(t, lead, tr);
                if (usable(cp) && r->two[cp] == 0) r->two[cp] = static_cast<uint16_t>(lead << 8 | tr);
            }
        g_gb_reverse = r;
    });
    return *g_gb_reverse;
}

// Splits a linear index into digits of base 10, 126 and 10, last byte first; the rest is the lead.
// For 189,000 this gives 0x90 0x30 0x81 0x30. The index must stay below 126 * 12,600 for the lead
// to end at 0xFE.
std::string four_bytes(uint32_t linear) {
    std::string out(4, '\0');
    out[3] = static_cast<char>(0x30 + linear % 10);
    linear /= 10;
    out[2] = static_cast<char>(0x81 + linear % 126);
    linear /= 126;
    out[1] = static_cast<char>(0x30 + linear % 10);
    linear /= 10;
    out[0] = static_cast<char>(0x81 + linear);
    return out;
}

}  // namespace

std::optional<std::string> gb18030(std::string_view bytes) {
    const CharsetTable& t = load_table();
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    for (size_t i = 0; i < bytes.size(); i++) {
        unsigned c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        // 0x80 is no euro sign here, unlike in `gbk`.
        if (c == 0x80 || c == 0xFF || i + 1 >= bytes.size()) return std::nullopt;
        unsigned b2 = static_cast<unsigned char>(bytes[i + 1]);
        // Two-byte trails start at 0x40, so a digit in second place is enough to tell a four-byte
        // code.
        if (b2 >= 0x30 && b2 <= 0x39) {
            if (i + 3 >= bytes.size()) return std::nullopt;
            unsigned b3 = static_cast<unsigned char>(bytes[i + 2]);
            unsigned b4 = static_cast<unsigned char>(bytes[i + 3]);
            if (b3 < 0x81 || b3 > 0xFE || b4 < 0x30 || b4 > 0x39) return std::nullopt;
            uint32_t linear = (((c - 0x81) * 10 + (b2 - 0x30)) * 126 + (b3 - 0x81)) * 10 + (b4 - 0x30);
            uint32_t cp = 0;
            if (linear >= GB18030_SUPPLEMENTARY_BASE) {
                uint64_t v = 0x10000ull + (linear - GB18030_SUPPLEMENTARY_BASE);
                // Indexes above 1,237,575, the place of U+10FFFF, have no character.
                if (v > 0x10FFFF) return std::nullopt;
                cp = static_cast<uint32_t>(v);
            } else {
                const GbRun* end = GB18030_FOUR_BYTE + FOUR_RUNS;
                // Finds the first run that starts after `linear`; the one before it is the sole
                // run that can contain the index.
                const GbRun* r = std::upper_bound(GB18030_FOUR_BYTE, end, linear,
                                                  [](uint32_t l, const GbRun& x) { return l < x.linear; });
                if (r == GB18030_FOUR_BYTE) return std::nullopt;
                --r;
                // The index lies in a gap between runs.
                if (linear - r->linear >= r->length) return std::nullopt;
                cp = r->cp + (linear - r->linear);
            }
            value::utf8::append(out, cp);
            i += 3;
            continue;
        }
        uint32_t cp = gb18030_pair(t, c, b2);
        if (!usable(cp)) return std::nullopt;
        value::utf8::append(out, cp);
        i++;
    }
    return out;
}

std::optional<std::string> encode_gb18030(uint32_t cp) {
    if (cp < 0x80) return std::string(1, static_cast<char>(cp));
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    // U+10000 maps to the base itself, and the rest follow in order.
    if (cp > 0xFFFF) return four_bytes(GB18030_SUPPLEMENTARY_BASE + (cp - 0x10000));
    const Gb18030Reverse& r = gb18030_reverse();
    // The two-byte code is preferred; the runs are searched when there is none.
    if (uint16_t code = r.two[cp]) return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    // The runs ascend in code point as in linear index.
    const GbRun* end = GB18030_FOUR_BYTE + FOUR_RUNS;
    const GbRun* run = std::upper_bound(GB18030_FOUR_BYTE, end, cp, [](uint32_t c, const GbRun& x) { return c < x.cp; });
    if (run == GB18030_FOUR_BYTE) return std::nullopt;
    --run;
    if (cp - run->cp >= run->length) return std::nullopt;
    return four_bytes(run->linear + (cp - run->cp));
}

}  // namespace tavun::device::barcode::charsets
