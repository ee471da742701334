// The conversion layer: encoding names and aliases, strict decoders into
// UTF-8, encoders out of it, and the four built-ins that use them.
#include "stdlib_str/encoding.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <cstring>
#include <unordered_set>

#include "device/barcode/charsets.h"
#include "diag/diag.h"
#include "errors/errors.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"
#include "unicode/unicode.h"
#include "value/utf8.h"

namespace tavun::stdlib_str {

namespace cs = device::barcode::charsets;

namespace {

// Windows-1252 bytes 0x80 to 0x9F; 0 marks the five bytes without a
// character.
constexpr std::array<uint16_t, 32> CP1252_HIGH = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// ISO-8859-15's eight positions that differ from ISO-8859-1.
constexpr std::array<std::pair<uint8_t, uint16_t>, 8> LATIN9 = {{
    {0xA4, 0x20AC}, {0xA6, 0x0160}, {0xA8, 0x0161}, {0xB4, 0x017D},
    {0xB8, 0x017E}, {0xBC, 0x0152}, {0xBD, 0x0153}, {0xBE, 0x0178},
}};

// The mbstring reading of GBK (code page 936 as mbstring has it) adds to the
// published table: the user-defined areas and the other codes the table
// leaves empty read as private-use characters, each run of consecutive
// codes in one row being a run of code points; the byte 0xFF is U+F8F5.
struct GbkRun {
    uint16_t code, cp, len;
};
constexpr GbkRun MB_GBK_PRIVATE[] = {
    {0xA140, 0xE4C6, 63}, {0xA180, 0xE505, 33}, {0xA240, 0xE526, 63}, {0xA280, 0xE565, 33}, {0xA2AB, 0xE766, 6},
    {0xA2E3, 0xE76C, 2}, {0xA2EF, 0xE76E, 2}, {0xA2FD, 0xE770, 2}, {0xA340, 0xE586, 63}, {0xA380, 0xE5C5, 33},
    {0xA440, 0xE5E6, 63}, {0xA480, 0xE625, 33}, {0xA4F4, 0xE772, 11}, {0xA540, 0xE646, 63}, {0xA580, 0xE685, 33},
    {0xA5F7, 0xE77D, 8}, {0xA640, 0xE6A6, 63}, {0xA680, 0xE6E5, 33}, {0xA6B9, 0xE785, 8}, {0xA6D9, 0xE78D, 7},
    {0xA6EC, 0xE794, 2}, {0xA6F3, 0xE796, 1}, {0xA6F6, 0xE797, 9}, {0xA740, 0xE706, 63}, {0xA780, 0xE745, 33},
    {0xA7C2, 0xE7A0, 15}, {0xA7F2, 0xE7AF, 13}, {0xA896, 0xE7BC, 11}, {0xA8BC, 0xE7C7, 1}, {0xA8BF, 0xE7C8, 1},
    {0xA8C1, 0xE7C9, 4}, {0xA8EA, 0xE7CD, 21}, {0xA958, 0xE7E2, 1}, {0xA95B, 0xE7E3, 1}, {0xA95D, 0xE7E4, 3},
    {0xA989, 0xE7E7, 13}, {0xA997, 0xE7F4, 13}, {0xA9F0, 0xE801, 15}, {0xAAA1, 0xE000, 94}, {0xABA1, 0xE05E, 94},
    {0xACA1, 0xE0BC, 94}, {0xADA1, 0xE11A, 94}, {0xAEA1, 0xE178, 94}, {0xAFA1, 0xE1D6, 94}, {0xD7FA, 0xE810, 5},
    {0xF8A1, 0xE234, 94}, {0xF9A1, 0xE292, 94}, {0xFAA1, 0xE2F0, 94}, {0xFBA1, 0xE34E, 94}, {0xFCA1, 0xE3AC, 94},
    {0xFDA1, 0xE40A, 94}, {0xFE50, 0xE815, 47}, {0xFE80, 0xE844, 33}, {0xFEA1, 0xE468, 94},
};
// Characters mbstring writes with the code of another, one way only (the
// code reads as the other): the CJK compatibility ideographs with the code of
// their unified form, and four symbols.
constexpr std::pair<uint16_t, uint16_t> MB_GBK_ONE_WAY[] = {
    {0x203E, 0xA3FE}, {0x2218, 0xA1E3}, {0x223C, 0xA1AB}, {0xF900, 0xD84D}, {0xF901, 0xB8FC}, {0xF902, 0xDC87},
    {0xF903, 0xD95A}, {0xF904, 0xBBAC}, {0xF905, 0xB4AE}, {0xF906, 0xBEE4}, {0xF907, 0xFD94}, {0xF908, 0xFD94},
    {0xF909, 0xC6F5}, {0xF90A, 0xBDF0}, {0xF90B, 0xC0AE}, {0xF90C, 0xC4CE}, {0xF90D, 0x91D0}, {0xF90E, 0xB05D},
    {0xF90F, 0xC15F}, {0xF910, 0xCC7D}, {0xF911, 0xC2DD}, {0xF912, 0xC2E3}, {0xF913, 0xDF89}, {0xF914, 0x98B7},
    {0xF915, 0xC2E5}, {0xF916, 0xC0D3}, {0xF917, 0xE7F3}, {0xF918, 0xC2E4}, {0xF919, 0xC0D2}, {0xF91A, 0xF198},
    {0xF91B, 0x8179}, {0xF91C, 0xC2D1}, {0xF91D, 0x99DA}, {0xF91E, 0xA080}, {0xF91F, 0xCC6D}, {0xF920, 0xFB5B},
    {0xF921, 0x8DB9}, {0xF922, 0x9E45}, {0xF923, 0xCB7B}, {0xF924, 0xD268}, {0xF925, 0xC0AD}, {0xF926, 0xC544},
    {0xF927, 0xCF9E}, {0xF928, 0xC0C8}, {0xF929, 0xC0CA}, {0xF92A, 0xC0CB}, {0xF92B, 0xC0C7}, {0xF92D, 0x81ED},
    {0xF92E, 0xC0E4}, {0xF92F, 0x84DA}, {0xF930, 0x93EF}, {0xF931, 0x99A9}, {0xF932, 0xA074}, {0xF933, 0xB152},
    {0xF934, 0xC0CF}, {0xF935, 0xCC4A}, {0xF936, 0xCC94}, {0xF937, 0xC2B7}, {0xF938, 0xC2B6}, {0xF939, 0xF494},
    {0xF93A, 0xFA98}, {0xF93B, 0xC2B5}, {0xF93C, 0xB593}, {0xF93D, 0xBE47}, {0xF93E, 0xC78A}, {0xF93F, 0xE49B},
    {0xF940, 0xC2B9}, {0xF941, 0xD593}, {0xF942, 0x89C5}, {0xF943, 0xC5AA}, {0xF944, 0xBB5C}, {0xF945, 0xC340},
    {0xF946, 0xC0CE}, {0xF947, 0xC0DA}, {0xF948, 0xD954}, {0xF949, 0xC0D7}, {0xF94A, 0x89BE}, {0xF94B, 0x8CD2},
    {0xF94C, 0x98C7}, {0xF94D, 0x9C49}, {0xF94E, 0xC2A9}, {0xF94F, 0xC0DB}, {0xF950, 0xBF7C}, {0xF951, 0xC2AA},
    {0xF952, 0xC0D5}, {0xF953, 0xC0DF}, {0xF954, 0x8443}, {0xF955, 0xC1E8}, {0xF956, 0xB6A0}, {0xF957, 0xBE63},
    {0xF958, 0xC1E2}, {0xF959, 0xC1EA}, {0xF95A, 0xD778}, {0xF95B, 0x9282}, {0xF95C, 0x98B7}, {0xF95D, 0xD65A},
    {0xF95E, 0xB5A4}, {0xF95F, 0x8C8E}, {0xF960, 0xC5AD}, {0xF961, 0xC2CA}, {0xF962, 0xAE90}, {0xF963, 0xB1B1},
    {0xF964, 0xB491}, {0xF965, 0xB1E3}, {0xF966, 0x8FCD}, {0xF967, 0xB2BB}, {0xF968, 0xC3DA}, {0xF969, 0x94B5},
    {0xF96A, 0xCBF7}, {0xF96B, 0x85A2}, {0xF96C, 0xC8FB}, {0xF96D, 0xCAA1}, {0xF96E, 0xC87E}, {0xF96F, 0xD566},
    {0xF970, 0x9AA2}, {0xF971, 0xB3BD}, {0xF972, 0xC9F2}, {0xF973, 0xCAB0}, {0xF974, 0xC8F4}, {0xF975, 0xC2D3},
    {0xF976, 0xC2D4}, {0xF977, 0xC1C1}, {0xF978, 0x83C9}, {0xF97A, 0xC1BA}, {0xF97B, 0xBC5A}, {0xF97C, 0xC1BC},
    {0xF97D, 0xD58F}, {0xF97E, 0xC1BF}, {0xF97F, 0x84EE}, {0xF980, 0x85CE}, {0xF981, 0xC5AE}, {0xF982, 0x8F5D},
    {0xF983, 0xC2C3}, {0xF984, 0x9E56}, {0xF985, 0xB55A}, {0xF986, 0xE982}, {0xF987, 0xF350}, {0xF988, 0xFB90},
    {0xF989, 0xC0E8}, {0xF98A, 0xC1A6}, {0xF98B, 0x95D1}, {0xF98C, 0x9A76}, {0xF98D, 0xDE5D}, {0xF98E, 0xC4EA},
    {0xF98F, 0x917A}, {0xF990, 0x91D9}, {0xF991, 0x93D3}, {0xF992, 0x9D69}, {0xF993, 0x9F92}, {0xF994, 0xAD49},
    {0xF996, 0xBE9A}, {0xF997, 0xC293}, {0xF998, 0xDD82}, {0xF999, 0xC98F}, {0xF99A, 0xDF42}, {0xF99B, 0xE580},
    {0xF99C, 0xC1D0}, {0xF99D, 0xC1D3}, {0xF99E, 0xD1CA}, {0xF99F, 0xC1D2}, {0xF9A0, 0xC1D1}, {0xF9A1, 0xD566},
    {0xF9A2, 0xC1AE}, {0xF9A3, 0xC4EE}, {0xF9A4, 0xC4ED}, {0xF9A5, 0x9A9A}, {0xF9A6, 0xBA9F}, {0xF9A7, 0xAB43},
    {0xF9A8, 0xC1EE}, {0xF9A9, 0xE0F2}, {0xF9AA, 0x8C8E}, {0xF9AB, 0x8E58}, {0xF9AC, 0xC1AF}, {0xF9AD, 0xC1E1},
    {0xF9AE, 0xAC93}, {0xF9AF, 0xC1E7}, {0xF9B0, 0xF1F6}, {0xF9B1, 0xE28F}, {0xF9B2, 0xC1E3}, {0xF9B3, 0xEC60},
    {0xF9B4, 0xEE49}, {0xF9B5, 0xC0FD}, {0xF9B6, 0xB659}, {0xF9B7, 0xF5B7}, {0xF9B8, 0xEB60}, {0xF9B9, 0x90BA},
    {0xF9BA, 0xC1CB}, {0xF9BB, 0xC1C5}, {0xF9BC, 0xE5BC}, {0xF9BD, 0xC4F2}, {0xF9BE, 0xC1CF}, {0xF9BF, 0x98B7},
    {0xF9C0, 0xC1C7}, {0xF9C1, 0xAF9F}, {0xF9C2, 0xDEA4}, {0xF9C3, 0xDF7C}, {0xF9C4, 0xFD88}, {0xF9C5, 0x959E},
    {0xF9C6, 0xC8EE}, {0xF9C7, 0x84A2}, {0xF9C8, 0x9683}, {0xF9C9, 0xC1F8}, {0xF9CA, 0xC1F7}, {0xF9CB, 0xC1EF},
    {0xF9CC, 0xC1F0}, {0xF9CD, 0xC1F4}, {0xF9CE, 0xC1F2}, {0xF9CF, 0xBC7E}, {0xF9D0, 0xEE90}, {0xF9D1, 0xC1F9},
    {0xF9D2, 0xC2BE}, {0xF9D3, 0xEA91}, {0xF9D4, 0x8290}, {0xF9D5, 0x8D91}, {0xF9D6, 0x9C53}, {0xF9D7, 0xDD86},
    {0xF9D8, 0xC2C9}, {0xF9D9, 0x90FC}, {0xF9DA, 0xC0F5}, {0xF9DB, 0xC2CA}, {0xF9DC, 0xC2A1}, {0xF9DD, 0xC0FB},
    {0xF9DE, 0xC0F4}, {0xF9DF, 0xC2C4}, {0xF9E0, 0xD2D7}, {0xF9E1, 0xC0EE}, {0xF9E2, 0xC0E6}, {0xF9E3, 0xC4E0},
    {0xF9E4, 0xC0ED}, {0xF9E5, 0xC1A1}, {0xF9E6, 0xEEBE}, {0xF9E8, 0xD165}, {0xF9E9, 0xC0EF}, {0xF9EA, 0xEB78},
    {0xF9EB, 0xC4E4}, {0xF9EC, 0xC4E7}, {0xF9ED, 0xC1DF}, {0xF9EE, 0x9FFB}, {0xF9EF, 0xAD55}, {0xF9F0, 0xCC41},
    {0xF9F2, 0xF75B}, {0xF9F3, 0xF7EB}, {0xF9F4, 0xC1D6}, {0xF9F5, 0xC1DC}, {0xF9F6, 0xC552}, {0xF9F7, 0xC1A2},
    {0xF9F8, 0xF3D2}, {0xF9F9, 0xC1A3}, {0xF9FA, 0xA0EE}, {0xF9FB, 0xD6CB}, {0xF9FC, 0xD752}, {0xF9FD, 0xCAB2},
    {0xF9FE, 0xB2E8}, {0xF9FF, 0xB4CC}, {0xFA00, 0xC7D0}, {0xFA01, 0xB6C8}, {0xFA02, 0xCDD8}, {0xFA03, 0xCCC7},
    {0xFA04, 0xD5AC}, {0xFA05, 0xB6B4}, {0xFA06, 0xB1A9}, {0xFA07, 0xDD97}, {0xFA08, 0xD0D0}, {0xFA09, 0xBDB5},
    {0xFA0A, 0xD28A}, {0xFA0B, 0xC0AA}, {0xFA10, 0x8956}, {0xFA12, 0xC7E7}, {0xFA15, 0x8444}, {0xFA16, 0xD869},
    {0xFA17, 0xD2E6}, {0xFA19, 0xC9F1}, {0xFA1A, 0xCFE9}, {0xFA1B, 0xB8A3}, {0xFA1C, 0xBEB8}, {0xFA1D, 0xBEAB},
    {0xFA1E, 0xD3F0}, {0xFA22, 0xD654}, {0xFA25, 0xD2DD}, {0xFA26, 0xB6BC}, {0xFA2A, 0xEF88}, {0xFA2B, 0xEF95},
    {0xFA2C, 0xF05E}, {0xFA2D, 0xFA51},
};
uint32_t mb_gbk_private(unsigned lead, unsigned trail) {
    unsigned code = lead << 8 | trail;
    for (const GbkRun& r : MB_GBK_PRIVATE)
        if (code >= r.code && code < r.code + r.len) return r.cp + (code - r.code);
    return 0;
}

// The mbstring GBK code of a code point the published table lacks, 0 for
// none.
unsigned mb_gbk_extra_code(uint32_t cp) {
    if (cp == 0xF8F5) return 0xFF;
    for (const GbkRun& r : MB_GBK_PRIVATE)
        if (cp >= r.cp && cp < static_cast<uint32_t>(r.cp + r.len)) return r.code + (cp - r.cp);
    for (auto [from, code] : MB_GBK_ONE_WAY)
        if (from == cp) return code;
    return 0;
}

std::optional<std::string> decode_mb_gbk(std::string_view b) {
    const std::vector<uint16_t>& table = cs::load_table().entries;
    if (table.size() < cs::GBK_ENTRIES) return std::nullopt;
    std::string out;
    out.reserve(b.size() * 2);
    for (size_t i = 0; i < b.size(); i++) {
        unsigned c = static_cast<unsigned char>(b[i]);
        uint32_t cp;
        if (c < 0x80) cp = c;
        else if (c == 0x80) cp = 0x20AC;
        else if (c == 0xFF) cp = 0xF8F5;
        else {
            if (i + 1 >= b.size()) return std::nullopt;
            unsigned t = static_cast<unsigned char>(b[++i]);
            if (t < 0x40 || t == 0x7F || t == 0xFF) return std::nullopt;
            cp = table[(c - 0x81) * 191 + (t - 0x40)];
            if (cp == 0) cp = mb_gbk_private(c, t);
            if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        }
        value::utf8::append(out, cp);
    }
    return out;
}

// The five Windows-1252 bytes without a character: mbstring reads and
// writes each as the C1 control of its own value, iconv refuses them.
bool cp1252_unassigned(uint32_t v) { return v == 0x81 || v == 0x8D || v == 0x8F || v == 0x90 || v == 0x9D; }

constexpr const char* CANONICAL[] = {
    "UTF-8",    "ASCII",    "ISO-8859-1", "ISO-8859-15", "UCS-2",    "UCS-2BE", "UCS-2LE", "UTF-16", "UTF-16BE",
    "UTF-16LE", "UTF-32",   "UTF-32BE",   "UTF-32LE",    "GBK",      "SJIS",    "WINDOWS-1252", "GB18030",
};

struct Alias {
    const char* name;
    const char* canonical;
};
constexpr Alias ALIASES[] = {
    {"UTF8", "UTF-8"},           {"UTF16", "UTF-16"},         {"UTF32", "UTF-32"},
    {"UCS2", "UCS-2"},           {"US-ASCII", "ASCII"},       {"LATIN1", "ISO-8859-1"},
    {"ISO8859-1", "ISO-8859-1"}, {"CP1252", "WINDOWS-1252"},  {"LATIN9", "ISO-8859-15"},
    {"ISO8859-15", "ISO-8859-15"}, {"CP936", "GBK"},          {"WINDOWS-936", "GBK"},
    {"GB2312", "GBK"},           {"EUC-CN", "GBK"},           {"SHIFT_JIS", "SJIS"},
    {"SJIS-WIN", "SJIS"},        {"CP932", "SJIS"},           {"WINDOWS-31J", "SJIS"},
};

enum class Unit { Ucs2, Utf16, Utf32 };

struct UnitCodec {
    Unit unit;
    bool little;
};

std::optional<UnitCodec> unit_codec(std::string_view c) {
    if (c == "UCS-2" || c == "UCS-2BE") return UnitCodec{Unit::Ucs2, false};
    if (c == "UCS-2LE") return UnitCodec{Unit::Ucs2, true};
    if (c == "UTF-16" || c == "UTF-16BE") return UnitCodec{Unit::Utf16, false};
    if (c == "UTF-16LE") return UnitCodec{Unit::Utf16, true};
    if (c == "UTF-32" || c == "UTF-32BE") return UnitCodec{Unit::Utf32, false};
    if (c == "UTF-32LE") return UnitCodec{Unit::Utf32, true};
    return std::nullopt;
}

uint32_t read_unit(std::string_view b, size_t at, size_t width, bool little) {
    uint32_t v = 0;
    for (size_t k = 0; k < width; k++) {
        uint32_t byte = static_cast<unsigned char>(b[at + (little ? width - 1 - k : k)]);
        v = v << 8 | byte;
    }
    return v;
}

void write_unit(std::string& out, uint32_t v, size_t width, bool little) {
    for (size_t k = 0; k < width; k++) {
        size_t shift = 8 * (little ? k : width - 1 - k);
        out.push_back(static_cast<char>((v >> shift) & 0xFF));
    }
}

bool surrogate(uint32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

std::optional<std::string> decode_units(UnitCodec u, std::string_view b) {
    std::string out;
    if (u.unit == Unit::Ucs2) {
        if (b.size() % 2) return std::nullopt;
        out.reserve(b.size() + b.size() / 2);
        for (size_t i = 0; i < b.size(); i += 2) {
            uint32_t v = read_unit(b, i, 2, u.little);
            if (surrogate(v)) return std::nullopt;
            value::utf8::append(out, v);
        }
        return out;
    }
    if (u.unit == Unit::Utf32) {
        if (b.size() % 4) return std::nullopt;
        out.reserve(b.size());
        for (size_t i = 0; i < b.size(); i += 4) {
            uint32_t v = read_unit(b, i, 4, u.little);
            if (surrogate(v) || v > 0x10FFFF) return std::nullopt;
            value::utf8::append(out, v);
        }
        return out;
    }
    size_t whole = b.size() & ~static_cast<size_t>(1);  // a trailing odd byte is ignored
    out.reserve(whole + whole / 2);
    for (size_t i = 0; i < whole; i += 2) {
        uint32_t v = read_unit(b, i, 2, u.little);
        if (v >= 0xDC00 && v <= 0xDFFF) return std::nullopt;
        if (v >= 0xD800 && v <= 0xDBFF) {
            if (i + 4 > whole) return std::nullopt;
            uint32_t lo = read_unit(b, i + 2, 2, u.little);
            if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
            v = 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00);
            i += 2;
        }
        value::utf8::append(out, v);
    }
    return out;
}

// The byte of `cp` in a single-byte encoding, -1 when it has none.
int single_byte(std::string_view c, uint32_t cp, Tables tables) {
    if (cp < 0x80) return static_cast<int>(cp);
    if (c == "ASCII") return -1;
    if (c == "ISO-8859-1") return cp <= 0xFF ? static_cast<int>(cp) : -1;
    if (c == "ISO-8859-15") {
        for (auto [byte, u] : LATIN9) {
            if (u == cp) return byte;
            if (byte == cp) return -1;
        }
        return cp <= 0xFF ? static_cast<int>(cp) : -1;
    }
    // WINDOWS-1252
    if (tables == Tables::mbstring && cp1252_unassigned(cp)) return static_cast<int>(cp);
    for (size_t i = 0; i < CP1252_HIGH.size(); i++)
        if (CP1252_HIGH[i] != 0 && CP1252_HIGH[i] == cp) return static_cast<int>(0x80 + i);
    return cp >= 0xA0 && cp <= 0xFF ? static_cast<int>(cp) : -1;
}

bool is_single_byte(std::string_view c) {
    return c == "ASCII" || c == "ISO-8859-1" || c == "ISO-8859-15" || c == "WINDOWS-1252";
}

// One code point in the named encoding; nothing when it has no code.
std::optional<std::string> encode_one(std::string_view c, uint32_t cp, Tables tables) {
    if (c == "GB18030") return cs::encode_gb18030(cp);
    int b = single_byte(c, cp, tables);
    if (b < 0) return std::nullopt;
    return std::string(1, static_cast<char>(b));
}

}  // namespace

std::string canonical_encoding(std::string_view name) {
    // A single name is taken whole (" utf8 " names no encoding); only the
    // pieces of a comma-separated list are trimmed, by encoding_list.
    std::string n(name);
    for (char& ch : n)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
    for (const Alias& a : ALIASES)
        if (n == a.name) return a.canonical;
    return n;
}

bool encoding_supported(std::string_view canonical) {
    for (const char* c : CANONICAL)
        if (canonical == c) return true;
    return false;
}

std::optional<std::string> decode_to_utf8(std::string_view c, std::string_view bytes, Tables tables) {
    if (c == "UTF-8") {
        if (!value::utf8::is_valid(bytes)) return std::nullopt;
        return std::string(bytes);
    }
    if (c == "GBK") return tables == Tables::mbstring ? decode_mb_gbk(bytes) : cs::gbk(bytes);
    if (c == "SJIS") return cs::sjis(bytes);
    if (c == "GB18030") return cs::gb18030(bytes);
    if (auto u = unit_codec(c)) return decode_units(*u, bytes);
    if (!is_single_byte(c)) return std::nullopt;
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        uint32_t cp = b;
        if (b >= 0x80) {
            if (c == "ASCII") return std::nullopt;
            if (c == "ISO-8859-15") {
                for (auto [byte, u] : LATIN9)
                    if (byte == b) cp = u;
            } else if (c == "WINDOWS-1252" && b <= 0x9F) {
                cp = CP1252_HIGH[b - 0x80];
                if (cp == 0 && tables == Tables::mbstring) cp = b;
                if (cp == 0) return std::nullopt;
            }
        }
        value::utf8::append(out, cp);
    }
    return out;
}

std::optional<std::string> encode_from_utf8(std::string_view c, std::string_view text, bool lossy, Tables tables) {
    if (c == "UTF-8") return std::string(text);
    if (!encoding_supported(c)) return std::nullopt;
    std::string out;
    const char* cur = text.data();
    const char* end = cur + text.size();
    uint32_t cp;
    if (auto u = unit_codec(c)) {
        out.reserve(text.size() * 2);
        while (value::next_utf8_char(cur, end, cp)) {
            if (u->unit == Unit::Utf32) write_unit(out, cp, 4, u->little);
            else if (cp <= 0xFFFF) write_unit(out, cp, 2, u->little);
            else if (u->unit == Unit::Utf16) {
                uint32_t v = cp - 0x10000;
                write_unit(out, 0xD800 + (v >> 10), 2, u->little);
                write_unit(out, 0xDC00 + (v & 0x3FF), 2, u->little);
            } else if (lossy) write_unit(out, '?', 2, u->little);
            else return std::nullopt;
        }
        return out;
    }
    out.reserve(text.size());
    const bool gbk = c == "GBK", double_byte = gbk || c == "SJIS";
    while (value::next_utf8_char(cur, end, cp)) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
            continue;
        }
        if (double_byte) {
            if (cs::encode_append(gbk, cp, out)) continue;
            if (gbk && tables == Tables::mbstring)
                if (unsigned code = mb_gbk_extra_code(cp)) {
                    if (code > 0xFF) out.push_back(static_cast<char>(code >> 8));
                    out.push_back(static_cast<char>(code & 0xFF));
                    continue;
                }
        } else if (std::optional<std::string> bytes = encode_one(c, cp, tables)) {
            out += *bytes;
            continue;
        }
        if (lossy) out.push_back('?');
        else return std::nullopt;
    }
    return out;
}

std::vector<std::string> encoding_list(Pval v) {
    std::vector<std::string> out;
    if (value::is_nullish(v)) return {"ASCII", "UTF-8"};
    if (type_code(v) == TAVUN_T_ARRAY) {
        const TavunArray* a = value::array_block(v);
        if (a)
            for (const Entry& e : a->entries) out.push_back(value::to_string_lossy(e.value));
        return out;
    }
    // "" names nothing; otherwise every piece counts, an empty one (" , ",
    // "UTF-8,") being a name no encoding has.
    std::string s = value::to_string_lossy(v);
    if (s.empty()) return out;
    size_t at = 0;
    while (at <= s.size()) {
        size_t comma = s.find(',', at);
        if (comma == std::string::npos) comma = s.size();
        out.emplace_back(value::utf8::trim_white_space(std::string_view(s).substr(at, comma - at)));
        at = comma + 1;
    }
    return out;
}

namespace {
// Every name of a list must be known; the first unknown one is reported as
// given.
void check_list(const std::vector<std::string>& names, const char* argument) {
    for (const std::string& n : names)
        if (!encoding_supported(canonical_encoding(n)))
            errors::throw_error("ValueError", std::string(argument) + " contains invalid encoding \"" + n + "\"");
}
}  // namespace

namespace {

// The length of the GB18030 piece at `i`: a lead 0x81-0xFE takes one more
// byte, or, before a digit, three (a third byte that is no lead ends the
// piece there); anything else stands alone. Cut by the end when the input
// ends first (`cut` set).
size_t gb18030_piece(std::string_view b, size_t i, bool& cut) {
    auto at = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(b[k])); };
    cut = false;
    if (at(i) < 0x81 || at(i) > 0xFE) return 1;
    size_t len = 2;
    if (i + 1 < b.size() && at(i + 1) >= 0x30 && at(i + 1) <= 0x39) {
        len = 3;
        if (i + 2 < b.size() && at(i + 2) >= 0x81 && at(i + 2) <= 0xFE) len = 4;
    }
    if (i + len > b.size()) {
        cut = true;
        return b.size() - i;
    }
    return len;
}

// mbstring's reading of malformed input: each invalid piece becomes "?" -
// a UTF-8 sequence's maximal valid prefix (or one byte), a 16- or 32-bit unit
// (an unpaired surrogate; a cut unit at the end), a double-byte lead with the
// byte after it (or alone at the end), a GB18030 piece, any other invalid
// byte.
std::string mb_decode_replacing(const std::string& source, std::string_view b) {
    std::string out;
    out.reserve(b.size() * 2);
    auto piece = [&](std::string_view bytes) {
        if (std::optional<std::string> t = decode_to_utf8(source, bytes, Tables::mbstring)) out += *t;
        else out.push_back('?');
    };
    std::optional<UnitCodec> u = unit_codec(source);
    const bool gbk = source == "GBK", sjis = source == "SJIS";
    if (u) {
        const size_t width = u->unit == Unit::Utf32 ? 4 : 2;
        for (size_t i = 0; i < b.size();) {
            if (i + width > b.size()) {
                out.push_back('?');
                break;
            }
            size_t len = width;
            if (u->unit == Unit::Utf16 && i + 4 <= b.size()) {
                uint32_t hi = read_unit(b, i, 2, u->little), lo = read_unit(b, i + 2, 2, u->little);
                if (hi >= 0xD800 && hi <= 0xDBFF && lo >= 0xDC00 && lo <= 0xDFFF) len = 4;
            }
            piece(b.substr(i, len));
            i += len;
        }
        return out;
    }
    if (gbk || sjis || is_single_byte(source)) {
        for (size_t i = 0; i < b.size();) {
            unsigned c = static_cast<unsigned char>(b[i]);
            bool lead = gbk ? c >= 0x81 && c <= 0xFE : sjis && ((c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC));
            size_t len = lead ? std::min<size_t>(2, b.size() - i) : 1;
            piece(b.substr(i, len));
            i += len;
        }
        return out;
    }
    if (source == "GB18030") {
        for (size_t i = 0; i < b.size();) {
            bool cut;
            size_t len = gb18030_piece(b, i, cut);
            piece(b.substr(i, len));
            i += len;
        }
        return out;
    }
    // UTF-8 (and the rest): each invalid sequence, and every U+FFFD the
    // repair writes, as "?".
    std::string repaired = value::utf8::lossy(b);
    for (size_t i = 0; i < repaired.size(); i++) {
        if (repaired.compare(i, 3, "\xEF\xBF\xBD") == 0) {
            out.push_back('?');
            i += 2;
        } else out.push_back(repaired[i]);
    }
    return out;
}

// One string converted: `names` is the source list (empty for the default,
// UTF-8), already checked.
std::string convert_bytes(std::string_view input, const std::string& target, const std::vector<std::string>& names) {
    std::string source = "UTF-8";
    std::optional<std::string> decoded;  // the first source that reads it whole, kept
    if (names.size() == 1) source = canonical_encoding(names[0]);
    else
        for (const std::string& n : names) {
            std::string c = canonical_encoding(n);
            if ((decoded = decode_to_utf8(c, input, Tables::mbstring))) {
                source = c;
                break;
            }
        }
    // UTF-16 decoding would drop a trailing odd byte; mbstring writes it as
    // "?".
    const bool odd_utf16 = source.starts_with("UTF-16") && input.size() % 2 == 1;
    if (odd_utf16) decoded.reset();
    else if (!decoded) decoded = decode_to_utf8(source, input, Tables::mbstring);
    std::string text = decoded ? std::move(*decoded) : mb_decode_replacing(source, input);
    std::optional<std::string> out = encode_from_utf8(target, text, true, Tables::mbstring);
    return out ? std::move(*out) : std::string();
}

// An array converted: every string key and string value, arrays within it
// likewise (on a heap stack, so nesting costs no native stack); other scalars
// are kept, objects dropped with a warning, and an array reached again
// through a reference on the way down becomes an empty array, with a warning.
Pval convert_array(Pval root, const std::string& target, const std::vector<std::string>& names) {
    struct Frame {
        const TavunArray* src;
        uint64_t at;
        TavunArray out;
        Pval key;  // where the finished array goes in its parent
    };
    auto open = [](const TavunArray* src, Pval key) {
        return Frame{src, 0, TavunArray::with_capacity(src ? src->entries.len : 0), key};
    };
    std::vector<Frame> stack;
    std::unordered_set<const TavunArray*> on_path;
    stack.push_back(open(value::array_block(root), value::null()));
    on_path.insert(stack.back().src);
    for (;;) {
        Frame& f = stack.back();
        if (!f.src || f.at == f.src->entries.len) {
            Pval done = value::from_array(f.out);
            Pval key = f.key;
            on_path.erase(f.src);
            stack.pop_back();
            if (stack.empty()) return done;
            stack.back().out.set(key, done);
            continue;
        }
        const Entry& e = f.src->entries[f.at++];
        Pval key = e.key;
        if (value::is_string(key)) key = value::from_string(convert_bytes(value::string_bytes(key), target, names));
        Pval v = e.value;
        while (type_code(v) == TAVUN_T_REFERENCE) {
            const RefCell* cell = reinterpret_cast<const RefCell*>(v.payload);
            v = cell ? cell->value : value::null();
        }
        // Only a reference can lead back to an array on the way down.
        const TavunArray* inner = type_code(v) == TAVUN_T_ARRAY ? value::array_block(v) : nullptr;
        if (inner && on_path.count(inner)) {
            diag::warning("mb_convert_encoding(): Cannot convert recursively referenced values");
            f.out.set(key, value::from_array(TavunArray::with_capacity(0)));
            continue;
        }
        switch (type_code(v)) {
            case TAVUN_T_STRING:
                f.out.set(key, value::from_string(convert_bytes(value::string_bytes(v), target, names)));
                break;
            case TAVUN_T_ARRAY:
                stack.push_back(open(inner, key));
                on_path.insert(inner);
                break;
            case TAVUN_T_OBJECT: diag::warning("mb_convert_encoding(): Object is not supported"); break;
            default: f.out.set(key, v); break;
        }
    }
}

}  // namespace

Pval mb_convert_encoding(Pval string, Pval to, Pval from) {
    std::string to_name = value::to_string_lossy(to);
    std::string target = canonical_encoding(to_name);
    if (!encoding_supported(target))
        errors::throw_error("ValueError", "mb_convert_encoding(): Argument #2 ($to_encoding) must be a valid encoding, \"" +
                                              to_name + "\" given");
    std::vector<std::string> names;
    if (!value::is_nullish(from)) {
        names = encoding_list(from);
        // A list without a name (an empty array, "") is refused rather than
        // read as some default.
        if (names.empty())
            errors::throw_error("ValueError",
                                "mb_convert_encoding(): Argument #3 ($from_encoding) must specify at least one encoding");
        check_list(names, "mb_convert_encoding(): Argument #3 ($from_encoding)");
    }
    if (type_code(string) == TAVUN_T_ARRAY) return convert_array(string, target, names);
    return value::from_string(convert_bytes(value::string_arg(string), target, names));
}

Pval mb_detect_encoding(Pval string, Pval encodings) {
    std::string input = value::string_arg(string);
    std::vector<std::string> names = encoding_list(encodings);
    if (names.empty())
        errors::throw_error("ValueError", "mb_detect_encoding(): Argument #2 ($encodings) must specify at least one encoding");
    check_list(names, "mb_detect_encoding(): Argument #2 ($encodings)");
    for (const std::string& n : names) {
        std::string c = canonical_encoding(n);
        if (!decode_to_utf8(c, input, Tables::mbstring)) continue;
        if (c == "GBK") return value::from_str("CP936");
        if (c == "WINDOWS-1252") return value::from_str("Windows-1252");
        return value::from_str(c);
    }
    return value::boolean(false);
}

Pval mb_check_encoding(Pval v, Pval encoding) {
    std::string c = "UTF-8";
    if (!value::is_nullish(encoding)) {
        std::string name = value::to_string_lossy(encoding);
        c = canonical_encoding(name);
        if (!encoding_supported(c))
            errors::throw_error("ValueError",
                                "mb_check_encoding(): Argument #2 ($encoding) must be a valid encoding, \"" + name + "\" given");
    }
    std::string bytes = value::string_arg(v);
    // Conversion drops a trailing odd byte of UTF-16 input; as a check it
    // makes the input invalid.
    if (c.starts_with("UTF-16") && bytes.size() % 2 != 0) return value::boolean(false);
    return value::boolean(decode_to_utf8(c, bytes, Tables::mbstring).has_value());
}

namespace {

// //TRANSLIT's spellings of common symbols and of the letters the character
// data gives no base for; the spellings derived from the data
// (unicode::ascii_spelling) serve the rest.
constexpr std::pair<uint16_t, const char*> SYMBOL_SPELLINGS[] = {
    {0x00A1, "!"}, {0x00A2, "c"}, {0x00A3, "GBP"}, {0x00A5, "JPY"}, {0x00A6, "|"}, {0x00A9, "(C)"}, {0x00AB, "<<"},
    {0x00AC, "!"}, {0x00AD, "-"}, {0x00AE, "(R)"}, {0x00B1, "+-"}, {0x00B4, "'"}, {0x00B5, "u"}, {0x00B7, "."},
    {0x00B8, ","}, {0x00BB, ">>"}, {0x00C6, "AE"}, {0x00D0, "D"}, {0x00D7, "x"}, {0x00DE, "TH"}, {0x00DF, "ss"},
    {0x00E6, "ae"}, {0x00F0, "d"}, {0x00F7, "/"}, {0x00FE, "th"}, {0x0131, "i"}, {0x0138, "q"}, {0x0149, "'n"},
    {0x014A, "N"}, {0x014B, "n"}, {0x0152, "OE"}, {0x0153, "oe"}, {0x0189, "D"}, {0x0190, "E"}, {0x0195, "hv"},
    {0x0196, "I"}, {0x01A2, "OI"}, {0x01A3, "oi"}, {0x01E2, "AE"}, {0x01E3, "ae"}, {0x01FC, "AE"}, {0x01FD, "ae"},
    {0x0237, "j"}, {0x0238, "db"}, {0x0239, "qp"}, {0x0244, "U"}, {0x025B, "e"}, {0x025F, "j"}, {0x0261, "g"},
    {0x0267, "h"}, {0x0276, "OE"}, {0x0289, "u"}, {0x029B, "G"}, {0x02A3, "dz"}, {0x02A5, "dz"}, {0x02A6, "ts"},
    {0x02AA, "ls"}, {0x02AB, "lz"}, {0x02BC, "'"}, {0x02C6, "^"}, {0x02C8, "'"}, {0x02CB, "`"}, {0x02CD, "_"},
    {0x02D0, ":"}, {0x02DC, "~"}, {0x02DD, "''"}, {0x1E9A, "a"}, {0x1E9C, "s"}, {0x1E9D, "s"}, {0x1E9E, "SS"},
    {0x1EFA, "LL"}, {0x1EFB, "ll"}, {0x1EFC, "V"}, {0x1EFD, "v"}, {0x1EFE, "Y"}, {0x1EFF, "y"}, {0x200B, ""},
    {0x2010, "-"}, {0x2011, "-"}, {0x2012, "-"},
    {0x2013, "-"}, {0x2014, "--"}, {0x2015, "-"}, {0x2018, "'"}, {0x2019, "'"}, {0x201A, ","}, {0x201B, "'"},
    {0x201C, "\""}, {0x201D, "\""}, {0x201E, ",,"}, {0x201F, "\""}, {0x2020, "+"}, {0x2022, "o"}, {0x2035, "`"},
    {0x2036, "``"}, {0x2037, "```"}, {0x2039, "<"}, {0x203A, ">"}, {0x2044, "/"}, {0x204A, "&"}, {0x2060, ""},
    {0x2061, ""}, {0x2062, ""}, {0x2063, ""}, {0x20A0, "CE"}, {0x20A1, "C="}, {0x20A2, "Cr"}, {0x20A3, "Fr."},
    {0x20A4, "L."}, {0x20A7, "Pts"}, {0x20A9, "KRW"}, {0x20AA, "ILS"}, {0x20AB, "Dong"}, {0x20AC, "EUR"},
    {0x20AF, "GRD"}, {0x20B1, "PHP"}, {0x20B4, "UAH"}, {0x20B8, "KZT"}, {0x20B9, "INR"}, {0x20BA, "TL"},
    {0x20BD, "RUB"}, {0x20BE, "GEL"}, {0x20DD, ""}, {0x20DE, ""}, {0x20DF, ""}, {0x20E0, ""}, {0x20E2, ""},
    {0x20E3, ""}, {0x20E4, ""}, {0x211E, "Rx"}, {0x2122, "(TM)"}, {0x212E, "e"}, {0x2190, "<-"}, {0x2192, "->"},
    {0x2194, "<->"}, {0x21AE, "!<->"}, {0x21CD, "!<="}, {0x21CE, "!<=>"}, {0x21CF, "!=>"}, {0x21D0, "<="},
    {0x21D2, "=>"}, {0x21D4, "<=>"}, {0x2212, "-"}, {0x2215, "/"}, {0x2216, "\\"}, {0x2217, "*"}, {0x2223, "|"},
    {0x2225, "||"}, {0x2236, ":"}, {0x223C, "~"}, {0x2241, "!~"}, {0x2244, "!~-"}, {0x2247, "!~="}, {0x2249, "!~~"},
    {0x2260, "!="}, {0x2262, "!=="}, {0x2264, "<="}, {0x2265, ">="}, {0x226A, "<<"}, {0x226B, ">>"}, {0x226E, "!<"},
    {0x226F, "!>"}, {0x2270, "!<="}, {0x2271, "!>="}, {0x2274, "!<~"}, {0x2275, "!>~"}, {0x2278, "!<>"},
    {0x2279, "!><"}, {0x22D8, "<<<"}, {0x22D9, ">>>"},
};

const char* translit_spelling(uint32_t cp) {
    if (cp <= 0xFFFF) {
        const auto* end = std::end(SYMBOL_SPELLINGS);
        auto before = [](const std::pair<uint16_t, const char*>& e, uint32_t c) { return e.first < c; };
        const auto* at = std::lower_bound(std::begin(SYMBOL_SPELLINGS), end, cp, before);
        if (at != end && at->first == cp) return at->second;
    }
    return unicode::ascii_spelling(cp);
}

// Whether `rest`, shorter than the sequence its first byte starts, is a
// valid beginning of one (the second byte in the range the lead allows).
bool cut_utf8_sequence(std::string_view rest) {
    unsigned c = static_cast<unsigned char>(rest[0]);
    if (c < 0xC2 || c > 0xF4) return false;
    for (size_t k = 1; k < rest.size(); k++) {
        unsigned b = static_cast<unsigned char>(rest[k]);
        unsigned lo = 0x80, hi = 0xBF;
        if (k == 1 && c == 0xE0) lo = 0xA0;
        if (k == 1 && c == 0xED) hi = 0x9F;
        if (k == 1 && c == 0xF0) lo = 0x90;
        if (k == 1 && c == 0xF4) hi = 0x8F;
        if (b < lo || b > hi) return false;
    }
    return true;
}

// How decoding iconv's input ended.
enum class Input { whole, illegal, incomplete };

// iconv's input as text. UTF-8 is read sequence by sequence: with `skip` an
// invalid byte is passed over, and a valid beginning of a sequence cut by
// the end of the input is `incomplete`. Other encodings decode whole; an odd
// trailing byte of 16-bit units is `incomplete`.
Input iconv_decode(const std::string& source, std::string_view bytes, bool skip, std::string& text) {
    if (source == "UTF-8") {
        text.reserve(bytes.size());
        size_t i = 0;
        while (i < bytes.size()) {
            const char* cur = bytes.data() + i;
            const char* end = bytes.data() + bytes.size();
            size_t n = 1;
            unsigned c = static_cast<unsigned char>(*cur);
            if (c >= 0x80) n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
            if (n > 1 && i + n > bytes.size() && cut_utf8_sequence(std::string_view(cur, end - cur)))
                return Input::incomplete;
            if (i + n <= bytes.size() && value::utf8::is_valid(std::string_view(cur, n))) {
                text.append(cur, n);
                i += n;
                continue;
            }
            if (!skip) return Input::illegal;
            i++;
        }
        return Input::whole;
    }
    bool odd_units = unit_codec(source) && unit_codec(source)->unit != Unit::Utf32 && bytes.size() % 2 == 1;
    if (std::optional<std::string> t = decode_to_utf8(source, odd_units ? bytes.substr(0, bytes.size() - 1) : bytes)) {
        text = std::move(*t);
        return odd_units ? Input::incomplete : Input::whole;
    }
    if (!skip) return Input::illegal;
    // With //IGNORE, character by character: a unit, a single byte, or a
    // double-byte lead with a byte of the trail range (otherwise the lead
    // alone); one that does not decode is passed over, and one cut by the
    // end is `incomplete`.
    std::optional<UnitCodec> u = unit_codec(source);
    const bool gbk = source == "GBK", sjis = source == "SJIS";
    size_t i = 0;
    while (i < bytes.size()) {
        auto at = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
        size_t len = 1;
        if (u) {
            len = u->unit == Unit::Utf32 ? 4 : 2;
            if (i + len > bytes.size()) return Input::incomplete;
            if (u->unit == Unit::Utf16 && i + 4 <= bytes.size()) {
                uint32_t hi = read_unit(bytes, i, 2, u->little), lo = read_unit(bytes, i + 2, 2, u->little);
                if (hi >= 0xD800 && hi <= 0xDBFF && lo >= 0xDC00 && lo <= 0xDFFF) len = 4;
            }
        } else if (source == "GB18030") {
            bool cut;
            len = gb18030_piece(bytes, i, cut);
            if (cut) return Input::incomplete;
        } else if (gbk || sjis) {
            unsigned c = at(i);
            bool lead = gbk ? c >= 0x81 && c <= 0xFE : (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
            if (lead) {
                if (i + 1 >= bytes.size()) return Input::incomplete;
                unsigned t = at(i + 1);
                if (t >= 0x40 && t != 0x7F && t <= (gbk ? 0xFEu : 0xFCu)) len = 2;
            }
        }
        if (std::optional<std::string> one = decode_to_utf8(source, bytes.substr(i, len))) text += *one;
        i += len;
    }
    return Input::whole;
}

}  // namespace

Pval iconv(Pval from, Pval to, Pval string) {
    std::string to_text = value::to_string_lossy(to);
    // "//TRANSLIT" is read in any case ("//translit"), "//IGNORE" only as
    // written: another spelling leaves a dropped character a failure.
    std::string flags = to_text;
    for (char& ch : flags)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
    bool ignore = to_text.find("//IGNORE") != std::string::npos;
    bool translit = flags.find("//TRANSLIT") != std::string::npos;
    std::string from_text = value::to_string_lossy(from);
    auto name_of = [](const std::string& s) { return canonical_encoding(std::string_view(s).substr(0, s.find("//"))); };
    std::string source = name_of(from_text), target = name_of(to_text);
    if (!encoding_supported(source) || !encoding_supported(target)) {
        diag::warning("iconv(): Wrong encoding, conversion from \"" + source + "\" to \"" + target + "\" is not allowed");
        return value::boolean(false);
    }
    static constexpr const char* ILLEGAL = "iconv(): Detected an illegal character in input string";
    static constexpr const char* INCOMPLETE = "iconv(): Detected an incomplete multibyte character in input string";
    // The converters' byte orders: "UTF-16" and "UTF-32" read a byte-order
    // mark (and drop it), little-endian without one, and write one before
    // little-endian units; "UCS-2" is little-endian.
    std::string bytes = value::string_arg(string);
    std::string_view in = bytes;
    auto starts = [&](std::string_view mark) { return in.substr(0, mark.size()) == mark; };
    if (source == "UTF-16") {
        source = starts("\xFE\xFF") ? "UTF-16BE" : "UTF-16LE";
        if (starts("\xFE\xFF") || starts("\xFF\xFE")) in.remove_prefix(2);
    } else if (source == "UTF-32") {
        using namespace std::string_view_literals;
        source = starts("\0\0\xFE\xFF"sv) ? "UTF-32BE" : "UTF-32LE";
        if (starts("\0\0\xFE\xFF"sv) || starts("\xFF\xFE\0\0"sv)) in.remove_prefix(4);
    } else if (source == "UCS-2") {
        source = "UCS-2LE";
    }
    std::string mark;
    if (target == "UTF-16") target = "UTF-16LE", mark = "\xFF\xFE";
    else if (target == "UTF-32") target = "UTF-32LE", mark = std::string("\xFF\xFE\0\0", 4);
    else if (target == "UCS-2") target = "UCS-2LE";
    std::string text;
    Input input = iconv_decode(source, in, ignore, text);
    if (input == Input::illegal) {
        diag::notice(ILLEGAL);
        return value::boolean(false);
    }
    // Character by character: what the target cannot hold takes its
    // //TRANSLIT spelling ("?" when it has none the target can hold), or is
    // dropped under //IGNORE; otherwise the conversion fails.
    std::optional<std::string> out = encode_from_utf8(target, text, false);
    bool dropped = false;
    if (!out) {
        out.emplace();
        const char* cur = text.data();
        const char* end = cur + text.size();
        while (cur < end) {
            const char* at = cur;
            uint32_t cp;
            value::next_utf8_char(cur, end, cp);
            if (std::optional<std::string> one = encode_from_utf8(target, std::string_view(at, cur - at), false)) {
                *out += *one;
                continue;
            }
            if (translit) {
                const char* spelling = translit_spelling(cp);
                std::optional<std::string> t = spelling ? encode_from_utf8(target, spelling, false) : std::nullopt;
                if (!t) t = encode_from_utf8(target, "?", false);
                if (t) {
                    *out += *t;
                    continue;
                }
            }
            if (!ignore) {
                diag::notice(ILLEGAL);
                return value::boolean(false);
            }
            dropped = true;
        }
    }
    // A cut sequence at the end fails the conversion, except that after a
    // dropped character //IGNORE gives what was converted.
    if (input == Input::incomplete && !(ignore && dropped)) {
        diag::notice(INCOMPLETE);
        return value::boolean(false);
    }
    if (!mark.empty() && !out->empty()) out->insert(0, mark);
    return value::from_string(std::move(*out));
}

}  // namespace tavun::stdlib_str
