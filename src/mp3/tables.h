// mp3/tables: the constant tables of the Layer III decoder, made once per
// process on first use and shared by every decoder (read-only afterwards).
#pragma once
#include <cstdint>
#include <vector>

namespace tavun::mp3::tables {

// A Huffman code as lookup levels: the first level is indexed by the next 8
// bits; an entry is a leaf (the symbol and how many bits of this level its
// code uses) or a link to a deeper level and that level's width in bits.
struct Lookup {
    std::vector<uint32_t> entries;
    static uint32_t leaf(uint16_t value, unsigned bits) { return 1u << 31 | uint32_t(bits) << 16 | value; }
    static uint32_t link(uint32_t at, unsigned width) { return at << 4 | width; }
    static bool is_leaf(uint32_t e) { return e >> 31; }
    static uint16_t value(uint32_t e) { return e & 0xFFFF; }
    static unsigned bits(uint32_t e) { return (e >> 16) & 0x1F; }
    static uint32_t at(uint32_t e) { return e >> 4; }
    static unsigned width(uint32_t e) { return e & 15; }
};

// The code table of big-value table number n (x in bits 0-3 and y in bits
// 4-7 of a leaf's value); null for the tables without codes (0, 4, 14).
const Lookup* pair_table(unsigned n);
// Count-1 table A: a leaf's value holds v, w, x, y as bits 3 to 0.
const Lookup& quad_table_a();
extern const uint8_t LINBITS[32];

// Synthesis window coefficient i (0 to 511) times 65536.
int32_t window(unsigned i);

enum BandKind : unsigned { LONG_TABLE = 0, SHORT_TABLE = 1, MIXED_TABLE = 2 };
// Band widths in lines, ending with a 0 entry.
struct Bands {
    std::vector<uint8_t> widths;
};
const Bands& bands(unsigned row, unsigned kind);

// -n^(4/3) for n = 0..15, then n^(4/3) for n = 0..128 (145 values).
const float* pow43();

}  // namespace tavun::mp3::tables
