// Class members: the kind tests, property and POSIX names, Unicode lookups.
#include <algorithm>
#include <cstring>

#include "pcre/pcre.h"
#include "unicode/unicode.h"

namespace tavun::pcre {

namespace {

bool between(uint32_t c, uint32_t lo, uint32_t hi) { return c >= lo && c <= hi; }

bool ascii_alnum(uint32_t c) { return between(c, '0', '9') || between(c, 'A', 'Z') || between(c, 'a', 'z'); }

bool horizontal_space(uint32_t c) {
    return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || c == 0x180E || between(c, 0x2000, 0x200A) ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}
bool vertical_space(uint32_t c) { return between(c, 0x0A, 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

bool punctuation(uint32_t c) {
    if (c < 0x80) {
        return between(c, 0x21, 0x23) || between(c, 0x25, 0x2A) || between(c, 0x2C, 0x2F) || c == 0x3A ||
               c == 0x3B || c == 0x3F || c == 0x40 || between(c, 0x5B, 0x5D) || c == 0x5F || c == 0x7B || c == 0x7D;
    }
    return c == 0xA1 || c == 0xA7 || c == 0xAB || c == 0xB6 || c == 0xB7 || c == 0xBB || c == 0xBF ||
           between(c, 0x2010, 0x2027) || between(c, 0x2030, 0x205E) || between(c, 0x3001, 0x3003) ||
           between(c, 0x3008, 0x3011) || between(c, 0x3014, 0x301F) || between(c, 0xFF01, 0xFF0F) ||
           between(c, 0xFF1A, 0xFF20) || between(c, 0xFF3B, 0xFF3D) || between(c, 0xFF5B, 0xFF65);
}

bool symbol(uint32_t c) {
    if (c < 0x80) {
        return c == 0x24 || c == 0x2B || c == 0x3C || c == 0x3D || c == 0x3E || c == 0x5E || c == 0x60 ||
               c == 0x7C || c == 0x7E;
    }
    return between(c, 0xA2, 0xA6) || c == 0xA8 || c == 0xA9 || c == 0xAC || between(c, 0xAE, 0xB1) || c == 0xB4 ||
           c == 0xD7 || c == 0xF7 || between(c, 0x20A0, 0x20CF) || between(c, 0x2100, 0x214F) ||
           between(c, 0x2190, 0x23FF) || between(c, 0x2500, 0x27BF) || between(c, 0x1F300, 0x1FAFF);
}

bool separator(uint32_t c) {
    return c == 0x20 || c == 0xA0 || c == 0x1680 || between(c, 0x2000, 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

bool han(uint32_t c) {
    return between(c, 0x2E80, 0x2FDF) || c == 0x3005 || c == 0x3007 || between(c, 0x3021, 0x3029) ||
           between(c, 0x3400, 0x4DBF) || between(c, 0x4E00, 0x9FFF) || between(c, 0xF900, 0xFAFF) ||
           between(c, 0x20000, 0x2FA1F);
}

bool kind_test(const Item& it, uint32_t c, bool utf) {
    switch (it.kind) {
    case Kind::Range: return between(c, it.lo, it.hi);
    case Kind::Digit: return between(c, '0', '9') || (utf && c >= 0x80 && is_numeric(c));
    case Kind::Word: return ascii_alnum(c) || c == '_' || (utf && c >= 0x80 && (is_alphabetic(c) || is_numeric(c)));
    case Kind::Space: return between(c, 0x09, 0x0D) || c == 0x20 || (utf && c >= 0x80 && is_white_space(c));
    case Kind::HorizontalSpace: return horizontal_space(c);
    case Kind::VerticalSpace: return vertical_space(c);
    case Kind::Letter: return c < 0x80 ? (between(c, 'A', 'Z') || between(c, 'a', 'z')) : is_alphabetic(c);
    case Kind::Uppercase: return c < 0x80 ? between(c, 'A', 'Z') : is_uppercase(c);
    case Kind::Lowercase: return c < 0x80 ? between(c, 'a', 'z') : is_lowercase(c);
    case Kind::Number: return c < 0x80 ? between(c, '0', '9') : is_numeric(c);
    case Kind::Punctuation: return punctuation(c);
    case Kind::Symbol: return symbol(c);
    case Kind::Separator: return separator(c);
    case Kind::ScriptRange: return between(c, it.lo, it.hi) && is_alphabetic(c);
    case Kind::Han: return han(c);
    case Kind::AnyChar: return true;
    }
    return false;
}

bool name_is(std::span<const uint32_t> name, const char* text) {
    size_t n = std::strlen(text);
    if (name.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (name[i] != static_cast<unsigned char>(text[i])) return false;
    return true;
}

}  // namespace

bool is_alphabetic(uint32_t c) { return unicode::is_alphabetic(c); }
bool is_numeric(uint32_t c) { return unicode::is_numeric(c); }
bool is_uppercase(uint32_t c) { return unicode::is_uppercase(c); }
bool is_lowercase(uint32_t c) { return unicode::is_lowercase(c); }
bool is_white_space(uint32_t c) { return unicode::is_white_space(c); }

uint32_t to_lower(uint32_t c) {
    if (c < 0x80) return between(c, 'A', 'Z') ? c + 32 : c;
    return unicode::simple_lower(c);
}
uint32_t to_upper(uint32_t c) {
    if (c < 0x80) return between(c, 'a', 'z') ? c - 32 : c;
    return unicode::simple_upper(c);
}

bool item_matches(std::span<const Item> items, uint32_t c, bool utf) {
    for (const Item& it : items) {
        if (it.kind == Kind::Range) {
            if (between(c, it.lo, it.hi)) return true;
        } else if (kind_test(it, c, utf) != it.negated) {
            return true;
        }
    }
    return false;
}

bool class_matches(std::span<const Item> items, bool negated, bool caseless, uint32_t c, bool utf) {
    bool r = item_matches(items, c, utf);
    // The dotted capital I and the dotless small i have case mappings to
    // ASCII but no case folding: caselessly they match only themselves.
    if (!r && caseless && c != 0x130 && c != 0x131) {
        uint32_t lo = to_lower(c);
        r = lo != c && item_matches(items, lo, utf);
        if (!r) {
            uint32_t up = to_upper(c);
            r = up != c && item_matches(items, up, utf);
            // A lowercase form with a second lowercase partner (LONG S
            // beside "s") reaches it through its uppercase.
            if (!r && up != c) {
                uint32_t again = to_lower(up);
                r = again != c && again != lo && item_matches(items, again, utf);
            }
        }
    }
    return r != negated;
}

bool is_word_char(uint32_t c, bool utf) {
    if (c < 0x80) return ascii_alnum(c) || c == '_';
    return utf && (is_alphabetic(c) || is_numeric(c));
}

std::optional<Item> property_item(std::span<const uint32_t> name, bool negated) {
    struct Named {
        const char* name;
        Kind kind;
        uint32_t lo, hi;
    };
    static const Named TABLE[] = {
        {"L", Kind::Letter, 0, 0},           {"L&", Kind::Letter, 0, 0},
        {"Lt", Kind::Letter, 0, 0},          {"Lm", Kind::Letter, 0, 0},
        {"Lo", Kind::Letter, 0, 0},          {"Letter", Kind::Letter, 0, 0},
        {"Lu", Kind::Uppercase, 0, 0},       {"Ll", Kind::Lowercase, 0, 0},
        {"N", Kind::Number, 0, 0},           {"Nd", Kind::Number, 0, 0},
        {"Nl", Kind::Number, 0, 0},          {"No", Kind::Number, 0, 0},
        {"P", Kind::Punctuation, 0, 0},      {"Pc", Kind::Punctuation, 0, 0},
        {"Pd", Kind::Punctuation, 0, 0},     {"Ps", Kind::Punctuation, 0, 0},
        {"Pe", Kind::Punctuation, 0, 0},     {"Pi", Kind::Punctuation, 0, 0},
        {"Pf", Kind::Punctuation, 0, 0},     {"Po", Kind::Punctuation, 0, 0},
        {"S", Kind::Symbol, 0, 0},           {"Sm", Kind::Symbol, 0, 0},
        {"Sc", Kind::Symbol, 0, 0},          {"Sk", Kind::Symbol, 0, 0},
        {"So", Kind::Symbol, 0, 0},          {"Z", Kind::Separator, 0, 0},
        {"Zs", Kind::Separator, 0, 0},       {"Zl", Kind::Separator, 0, 0},
        {"Zp", Kind::Separator, 0, 0},       {"Han", Kind::Han, 0, 0},
        {"Any", Kind::AnyChar, 0, 0},        {"Latin", Kind::ScriptRange, 0x41, 0x24F},
        {"Greek", Kind::ScriptRange, 0x370, 0x3FF},   {"Cyrillic", Kind::ScriptRange, 0x400, 0x52F},
        {"Arabic", Kind::ScriptRange, 0x600, 0x6FF},  {"Hiragana", Kind::ScriptRange, 0x3040, 0x309F},
        {"Katakana", Kind::ScriptRange, 0x30A0, 0x30FF}, {"Hangul", Kind::ScriptRange, 0xAC00, 0xD7AF},
    };
    if (name.empty() || name.size() > 8) return std::nullopt;
    for (const Named& n : TABLE)
        if (name_is(name, n.name)) return Item{n.kind, n.lo, n.hi, negated};
    return std::nullopt;
}

bool posix_items(std::span<const uint32_t> name, std::vector<Item>& out) {
    struct Posix {
        const char* name;
        const char* ranges;  // pairs of bounds
    };
    static const Posix TABLE[] = {
        {"alpha", "AZaz"},
        {"digit", "09"},
        {"alnum", "09AZaz"},
        {"upper", "AZ"},
        {"lower", "az"},
        {"space", "\x09\x0D  "},
        {"blank", "\x09\x09  "},
        {"punct", "\x21\x2F\x3A\x40\x5B\x60\x7B\x7E"},
        {"cntrl", "\x01\x1F\x7F\x7F"},
        {"print", "\x20\x7E"},
        {"graph", "\x21\x7E"},
        {"word", "09AZaz__"},
        {"xdigit", "09AFaf"},
    };
    for (const Posix& p : TABLE) {
        if (!name_is(name, p.name)) continue;
        // cntrl starts at NUL, which the text cannot hold.
        if (std::strcmp(p.name, "cntrl") == 0) out.push_back(Item{Kind::Range, 0, 0x1F, false});
        const char* r = p.ranges;
        if (std::strcmp(p.name, "cntrl") == 0) r += 2;
        for (; *r; r += 2)
            out.push_back(Item{Kind::Range, static_cast<unsigned char>(r[0]), static_cast<unsigned char>(r[1]), false});
        return true;
    }
    return false;
}

}  // namespace tavun::pcre
