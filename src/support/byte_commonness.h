// support/byte_commonness: how common each byte is in the text scripts
// search (prose, markup, JSON, source). Substring and regex searches scan
// for the needle's least common bytes first, so candidate positions are few.
#pragma once

namespace tavun::support {

struct ByteCommonness {
    unsigned char v[256];  // higher is more common
};

constexpr ByteCommonness make_byte_commonness() {
    ByteCommonness t{};
    for (int c = 0; c < 256; c++) t.v[c] = c >= 0x80 ? 60 : 40;
    for (int c = 'A'; c <= 'Z'; c++) t.v[c] = 120;
    for (int c = '0'; c <= '9'; c++) t.v[c] = 150;
    const char* order = " etaoinsrhldcumfpgwybv,.k\n\"<>=/-:_;'()x{}[]";
    for (int i = 0; order[i]; i++) t.v[static_cast<unsigned char>(order[i])] = static_cast<unsigned char>(255 - i * 2);
    t.v[0] = 100;
    return t;
}

inline constexpr ByteCommonness BYTE_COMMONNESS = make_byte_commonness();

}  // namespace tavun::support
