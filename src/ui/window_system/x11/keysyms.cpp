// Keys of the X11 presenter: the macOS key codes of X key symbols and the
// text a key symbol types (see x11.h).
#include "ui/window_system/x11/presenter.h"

#include "value/utf8.h"

namespace tavun::ui::ws::x11 {

// The match is exact and the letters are listed in lower case only: 'a' gives 0, but 'A' (0x41)
// finds no row.
uint16_t mac_key_code(Xid sym) {
    struct Row {
        Xid sym;
        uint16_t code;
    };
    // Two symbols may share a code (0xff09 and 0xfe20 both give 48), so a code does not lead back
    // to one symbol.
    static constexpr Row TABLE[] = {
        {0xff0d, 36},  {0xff8d, 76},  {0xff09, 48},  {0xfe20, 48},  {0x20, 49},    {0xff08, 51},  {0xff1b, 53},
        {0xffff, 117}, {0xff50, 115}, {0xff57, 119}, {0xff55, 116}, {0xff56, 121}, {0xff51, 123}, {0xff53, 124},
        {0xff54, 125}, {0xff52, 126}, {0xffbe, 122}, {0xffbf, 120}, {0xffc0, 99},  {0xffc1, 118}, {0xffc2, 96},
        {0xffc3, 97},  {0xffc4, 98},  {0xffc5, 100}, {0xffc6, 101}, {0xffc7, 109}, {0xffc8, 103}, {0xffc9, 111},
        // The ANSI layout's letters, digits and punctuation.
        {'a', 0},  {'s', 1},  {'d', 2},  {'f', 3},  {'h', 4},  {'g', 5},  {'z', 6},  {'x', 7},  {'c', 8},
        {'v', 9},  {'b', 11}, {'q', 12}, {'w', 13}, {'e', 14}, {'r', 15}, {'y', 16}, {'t', 17}, {'1', 18},
        {'2', 19}, {'3', 20}, {'4', 21}, {'6', 22}, {'5', 23}, {'=', 24}, {'9', 25}, {'7', 26}, {'-', 27},
        {'8', 28}, {'0', 29}, {']', 30}, {'o', 31}, {'u', 32}, {'[', 33}, {'i', 34}, {'p', 35}, {'l', 37},
        {'j', 38}, {'\'', 39}, {'k', 40}, {';', 41}, {'\\', 42}, {',', 43}, {'/', 44}, {'n', 45}, {'m', 46},
        {'.', 47}, {'`', 50},
    };
    for (const Row& r : TABLE)
        if (r.sym == sym) return r.code;
    // A miss cannot be 0, which is the code of 'a'.
    return 0xFFFF;
}

}  // namespace tavun::ui::ws::x11

namespace tavun::ui::ws {

// The first matching range decides: 0xff8d lies in the keypad's range too, but becomes a carriage
// return before the table is asked. 0xffbe is past that range and yields an empty string.
std::string keysym_text(unsigned long sym) {
    // Stays 0, meaning no text, when no branch matches or there is no table.
    uint32_t cp = 0;
    // Latin-1 symbols equal their code points: 0xe9 is U+00E9.
    if ((sym >= 0x20 && sym <= 0x7e) || (sym >= 0xa0 && sym <= 0xff))
        cp = static_cast<uint32_t>(sym);
    else if ((sym & 0xff000000) == 0x01000000)
        cp = static_cast<uint32_t>(sym & 0xffffff);
    else if (sym == 0xff0d || sym == 0xff8d)
        cp = '\r';
    else if (sym == 0xff09)
        cp = '\t';
    else if (sym == 0xff08)
        cp = 0x7f;
    else if (sym == 0xff1b)
        cp = 0x1b;
    else if (sym <= 0xffffffff && (sym < 0xfe00 || sym > 0xffff || (sym >= 0xff80 && sym <= 0xffbd)))
        // Character symbols and the keypad's; function and dead keys type nothing.
        if (x11::KeysymToUtf32 table = x11::keysym_table()) cp = table(static_cast<uint32_t>(sym));
    // The 0x01000000 form lets through any 24-bit value: 0x010020ac becomes U+20AC, but 0x0100d800
    // would be a surrogate, which UTF-8 cannot carry.
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
    std::string s;
    value::utf8::append(s, cp);
    return s;
}

}  // namespace tavun::ui::ws
