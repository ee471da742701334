// device::barcode::charsets: the GBK and Shift_JIS double-byte character
// table shared by the QR-code reader and the runtime's character-set
// conversions, the two decoders, the one-code-point encoder, and the GB18030
// codec built on the GBK table.
//
// The table is carried compressed in the program and inflated once per
// process on first use (`load_table`); the reverse maps are built on the
// first encoding (`build_reverse`). Both are read-only afterwards and safe to
// share between threads. Decoding is all or nothing: the first invalid or
// unmapped sequence fails the whole input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavun::device::barcode::charsets {

// Table shapes: GBK leads 0x81-0xFE by trails 0x40-0xFE; Shift_JIS 60 leads by 189 trails.
inline constexpr uint32_t GBK_ENTRIES = 126 * 191;       // 24,066
inline constexpr uint32_t SJIS_ENTRIES = 60 * 189;       // 11,340
inline constexpr uint32_t TABLE_ENTRIES = GBK_ENTRIES + SJIS_ENTRIES;

// The inflated table: 16-bit code points, 0 for a code without a character.
// Empty when the stored block failed to inflate.
struct CharsetTable {
    std::vector<uint16_t> entries;
};

// Code point -> (lead << 8 | trail), the lowest code of a duplicated
// character; 0 for a code point without a code. Flat maps over the Basic
// Multilingual Plane (128 KiB each), so an encoding is one index.
struct CharsetReverse {
    std::vector<uint16_t> gbk;
    std::vector<uint16_t> sjis;
};

// The process's table and reverse maps (built on first use).
const CharsetTable& load_table();
const CharsetReverse& build_reverse();

// Bytes -> UTF-8 text; nothing when any sequence is invalid or unmapped.
std::optional<std::string> gbk(std::string_view bytes);
std::optional<std::string> sjis(std::string_view bytes);

// One code point -> its one or two bytes in GBK (`gbk_flag` set) or
// Shift_JIS; nothing for a character without a code.
std::optional<std::string> encode(bool gbk_flag, uint32_t cp);
// The same, appended to `out`; false (and `out` unchanged) without a code.
bool encode_append(bool gbk_flag, uint32_t cp, std::string& out);

// GB18030: one, two and four byte sequences; every Unicode scalar value has
// a code, so encoding fails only for a surrogate or a value above U+10FFFF.
std::optional<std::string> gb18030(std::string_view bytes);
std::optional<std::string> encode_gb18030(uint32_t cp);

}  // namespace tavun::device::barcode::charsets
