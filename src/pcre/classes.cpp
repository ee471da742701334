// Class members: the kind tests, property and POSIX names, Unicode lookups.
#include <algorithm>
#include <cstring>
#include <string>

#include "pcre/pcre.h"
#include "unicode/unicode.h"

namespace tavun::pcre {

namespace {

// Both bounds are inclusive, so a single character is the range with lo equal to hi.
bool between(uint32_t c, uint32_t lo, uint32_t hi) { return c >= lo && c <= hi; }

bool ascii_alnum(uint32_t c) { return between(c, '0', '9') || between(c, 'A', 'Z') || between(c, 'a', 'z'); }

bool horizontal_space(uint32_t c) {
    return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || c == 0x180E || between(c, 0x2000, 0x200A) ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}
bool vertical_space(uint32_t c) { return between(c, 0x0A, 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

// Maps a category to its own bit, so membership of a group is one AND with a mask. The enum's
// values have to stay below 32 for the shift to be defined.
constexpr uint32_t bit(unicode::Category c) { return uint32_t(1) << static_cast<unsigned>(c); }

// Built by exclusion: the complement also sets bits that belong to no category, which does no harm
// because it is only ANDed with the bit of a real one. Cf is not excluded, so format characters
// pass here and graph() removes the exceptions itself.
constexpr uint32_t GRAPH_CATEGORIES = ~(bit(unicode::Category::Cc) | bit(unicode::Category::Cn) |
                                         bit(unicode::Category::Co) | bit(unicode::Category::Cs) |
                                         bit(unicode::Category::Zl) | bit(unicode::Category::Zp) |
                                         bit(unicode::Category::Zs));
// [:punct:] in u mode is the punctuation and the ASCII symbols.
constexpr uint32_t PUNCT_CATEGORIES =
    bit(unicode::Category::Pc) | bit(unicode::Category::Pd) | bit(unicode::Category::Pe) |
    bit(unicode::Category::Pf) | bit(unicode::Category::Pi) | bit(unicode::Category::Po) | bit(unicode::Category::Ps);
// Kept apart from the punctuation mask because [:punct:] takes symbols only below 128: '+' counts,
// U+00D7 does not, though both are Sm.
constexpr uint32_t SYMBOL_CATEGORIES = bit(unicode::Category::Sc) | bit(unicode::Category::Sk) |
                                       bit(unicode::Category::Sm) | bit(unicode::Category::So);
// The letter, number and separator groups, which property names and the
// u-mode POSIX classes both name.
constexpr uint32_t LETTER_CATEGORIES = bit(unicode::Category::Ll) | bit(unicode::Category::Lm) |
                                       bit(unicode::Category::Lo) | bit(unicode::Category::Lt) |
                                       bit(unicode::Category::Lu);
constexpr uint32_t NUMBER_CATEGORIES = bit(unicode::Category::Nd) | bit(unicode::Category::Nl) | bit(unicode::Category::No);
constexpr uint32_t SEPARATOR_CATEGORIES =
    bit(unicode::Category::Zl) | bit(unicode::Category::Zp) | bit(unicode::Category::Zs);

// A row of the name tables below: the item a class or property name stands for.
struct NamedItem {
    const char* name;
    Kind kind;
    // The meaning depends on kind. For Category, lo is a mask of category bits and hi holds extra
    // flags read by category_test: 1 adds the underscore, 2 adds the horizontal and vertical
    // spaces. Both are copied unchanged into the Item.
    uint32_t lo, hi;
};

// [:graph:] in u mode: letters, marks, numbers, punctuation, symbols and
// format characters, but the format characters that mark no glyph.
bool graph(uint32_t c) {
    // These have category Cf, which the mask below would let through, so they must be refused
    // first.
    if (c == 0x61C || c == 0x180E || between(c, 0x2066, 0x2069)) return false;
    return (GRAPH_CATEGORIES & bit(unicode::general_category(c))) != 0;
}

bool unicode_digit(uint32_t c) { return unicode::general_category(c) == unicode::Category::Nd; }
bool unicode_alnum(uint32_t c) {
    return ((LETTER_CATEGORIES | NUMBER_CATEGORIES) & bit(unicode::general_category(c))) != 0;
}
bool unicode_separator(uint32_t c) { return (SEPARATOR_CATEGORIES & bit(unicode::general_category(c))) != 0; }

// The flags in hi cover characters that the mask in lo cannot name without taking in their whole
// category. Tab is Cc, for example: Xps with lo = Z and hi = 2 matches it through the second test,
// while a plain \p{Z} with hi = 0 does not.
bool category_test(const Item& it, uint32_t c) {
    if ((it.hi & 1) && c == '_') return true;
    if ((it.hi & 2) && (horizontal_space(c) || vertical_space(c))) return true;
    return (it.lo & bit(unicode::general_category(c))) != 0;
}

// Tests one item as if it were not negated; item_matches applies the item's own negated flag to
// the result. Only Digit, Word and Space look at utf, so \h matches 0xA0 in either mode while \s
// matches it only with utf set.
bool kind_test(const Item& it, uint32_t c, bool utf) {
    switch (it.kind) {
    case Kind::Range: return between(c, it.lo, it.hi);
    // In u mode \d is \p{Nd}, \w is \p{Xwd} and \s is \p{Xps}.
    case Kind::Digit: return between(c, '0', '9') || (utf && c >= 0x80 && unicode_digit(c));
    // ASCII is settled without a table lookup, and the Unicode tables are consulted only from 0x80
    // up and only in u mode. Marks are not in the mask, so U+0301 is no word character.
    case Kind::Word: return ascii_alnum(c) || c == '_' || (utf && c >= 0x80 && unicode_alnum(c));
    case Kind::Space:
        return between(c, 0x09, 0x0D) || c == 0x20 ||
               (utf && c >= 0x80 && (horizontal_space(c) || vertical_space(c) || unicode_separator(c)));
    case Kind::HorizontalSpace: return horizontal_space(c);
    case Kind::VerticalSpace: return vertical_space(c);
    case Kind::AnyChar: return true;
    case Kind::Category: return category_test(it, c);
    // lo is a script number from unicode::script_named, stored there by property_item from a
    // uint16_t, so the narrowing casts in the cases below lose nothing.
    case Kind::Script: return unicode::script_of(c) == it.lo;
    case Kind::ScriptExtension:
        // Its own script, or one of the extensions the data lists for it.
        return unicode::script_of(c) == it.lo || unicode::has_script_extension(c, static_cast<uint16_t>(it.lo));
    // The surrogates are cut out of the otherwise open range from 0xA0 up.
    case Kind::UniversalName: return c == '$' || c == '@' || c == '`' || (c >= 0xA0 && !between(c, 0xD800, 0xDFFF));
    case Kind::Binary: return unicode::has_binary_property(c, static_cast<uint16_t>(it.lo));
    case Kind::BidiClass: return unicode::bidi_class(c) == it.lo;
    case Kind::Ascii: return c < 0x80;
    case Kind::Graph: return graph(c);
    case Kind::Print:
        // The mongolian vowel separator prints, as a space does.
        return graph(c) || c == 0x180E || unicode::general_category(c) == unicode::Category::Zs;
    case Kind::PosixPunct: {
        uint32_t b = bit(unicode::general_category(c));
        return (b & PUNCT_CATEGORIES) != 0 || (c < 128 && (b & SYMBOL_CATEGORIES) != 0);
    }
    }
    // Reached by a kind that has no case above. It matches nothing, or everything once
    // item_matches applies a negated flag, so a new Kind needs its case here.
    return false;
}

// An exact, case-sensitive comparison of code points with bytes. Checking the length first keeps a
// prefix such as "alph" from matching "alpha" and keeps the loop inside both strings.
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

// One code point in, one out: a folding that expands to several characters is not expressed here.
uint32_t case_fold(uint32_t c) { return unicode::simple_fold(c); }

// ASCII is answered by arithmetic, 'A' (65) becoming 'a' (97), and only the rest goes to the
// Unicode data.
uint32_t to_lower(uint32_t c) {
    if (c < 0x80) return between(c, 'A', 'Z') ? c + 32 : c;
    return unicode::simple_lower(c);
}
uint32_t to_upper(uint32_t c) {
    if (c < 0x80) return between(c, 'a', 'z') ? c - 32 : c;
    return unicode::simple_upper(c);
}

// The items are alternatives: the first hit decides, and an empty list matches nothing. An item's
// negation is its own, apart from that of the class: in [\D5] the character '5' fails \D but is
// still matched by the range. The negated flag is not consulted for a Range.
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

namespace {

// The caseless retry tests the characters and ranges of a class only: its
// escapes and properties (\p{Lu}, [:upper:] in u mode) keep their case.
bool ranges_match(std::span<const Item> items, uint32_t c) {
    for (const Item& it : items)
        if (it.kind == Kind::Range && between(c, it.lo, it.hi)) return true;
    return false;
}

}  // namespace

// The class's negation is applied last, after the caseless retry. For a caseless [^a] and the
// character 'A', the direct test fails, the retry finds 'a', and the final comparison turns that
// hit into a refusal. Negating before the retry would let 'A' through. An empty negated class
// matches every character.
bool class_matches(std::span<const Item> items, bool negated, bool caseless, uint32_t c, bool utf) {
    bool r = item_matches(items, c, utf);
    if (!r && caseless) {
        if (!utf) {
            // Without u only ASCII letters have another case.
            uint32_t other = between(c, 'a', 'z') ? c - 32 : between(c, 'A', 'Z') ? c + 32 : c;
            // A character without another case leaves other equal to c, which the direct test has
            // already refused.
            r = other != c && ranges_match(items, other);
        } else {
            // Every other code point of c's folding: its folded form and
            // whatever else folds to that.
            uint32_t f = fold(c);
            // The folded form alone is not enough. With the class [K] and U+212A, the fold 'k' is
            // not in the class, but 'K', which also folds to 'k', is found by the loop below.
            r = f != c && ranges_match(items, f);
            uint32_t others[3];
            // The count is capped at the array's size, so the loop never reads past others
            // whatever number comes back. Its !r condition keeps a hit on the folded form from
            // being overwritten.
            size_t n = std::min<size_t>(unicode::folding_to(f, others, 3), 3);
            for (size_t k = 0; k < n && !r; ++k) r = others[k] != c && ranges_match(items, others[k]);
        }
    }
    return r != negated;
}

// Accepts the same set as Kind::Word in kind_test. A change to one belongs in the other too, or \w
// and the callers of this function would disagree about the same character.
bool is_word_char(uint32_t c, bool utf) {
    if (c < 0x80) return ascii_alnum(c) || c == '_';
    return utf && unicode_alnum(c);
}

// Resolves a property name in a fixed order: the table of categories and special names, then a
// prefixed form, then a binary property, then a script. Returns nullopt when nothing knows the
// name. negated is only carried into the Item.
std::optional<Item> property_item(std::span<const uint32_t> name, bool negated) {
    // The name as it is compared: lower case, without spaces, underscores
    // and hyphens.
    std::string n;
    for (uint32_t c : name) {
        if (c == ' ' || c == '_' || c == '-' || between(c, 0x09, 0x0D)) continue;
        // Every name compared below is plain ASCII, so a character beyond it ends the search, and
        // the cast in the next line cannot truncate.
        if (c >= 0x80) return std::nullopt;
        n.push_back(static_cast<char>(between(c, 'A', 'Z') ? c + 32 : c));
    }
    using C = unicode::Category;
    const uint32_t L = LETTER_CATEGORIES, N = NUMBER_CATEGORIES, Z = SEPARATOR_CATEGORIES;
    const NamedItem TABLE[] = {
        {"c", Kind::Category, bit(C::Cc) | bit(C::Cf) | bit(C::Cn) | bit(C::Co) | bit(C::Cs), 0},
        {"cc", Kind::Category, bit(C::Cc), 0},
        {"cf", Kind::Category, bit(C::Cf), 0},
        {"cn", Kind::Category, bit(C::Cn), 0},
        {"co", Kind::Category, bit(C::Co), 0},
        {"cs", Kind::Category, bit(C::Cs), 0},
        {"l", Kind::Category, L, 0},
        {"l&", Kind::Category, bit(C::Ll) | bit(C::Lt) | bit(C::Lu), 0},
        {"lc", Kind::Category, bit(C::Ll) | bit(C::Lt) | bit(C::Lu), 0},
        {"ll", Kind::Category, bit(C::Ll), 0},
        {"lm", Kind::Category, bit(C::Lm), 0},
        {"lo", Kind::Category, bit(C::Lo), 0},
        {"lt", Kind::Category, bit(C::Lt), 0},
        {"lu", Kind::Category, bit(C::Lu), 0},
        {"m", Kind::Category, bit(C::Mc) | bit(C::Me) | bit(C::Mn), 0},
        {"mc", Kind::Category, bit(C::Mc), 0},
        {"me", Kind::Category, bit(C::Me), 0},
        {"mn", Kind::Category, bit(C::Mn), 0},
        {"n", Kind::Category, N, 0},
        {"nd", Kind::Category, bit(C::Nd), 0},
        {"nl", Kind::Category, bit(C::Nl), 0},
        {"no", Kind::Category, bit(C::No), 0},
        {"p", Kind::Category,
         bit(C::Pc) | bit(C::Pd) | bit(C::Pe) | bit(C::Pf) | bit(C::Pi) | bit(C::Po) | bit(C::Ps), 0},
        {"pc", Kind::Category, bit(C::Pc), 0},
        {"pd", Kind::Category, bit(C::Pd), 0},
        {"pe", Kind::Category, bit(C::Pe), 0},
        {"pf", Kind::Category, bit(C::Pf), 0},
        {"pi", Kind::Category, bit(C::Pi), 0},
        {"po", Kind::Category, bit(C::Po), 0},
        {"ps", Kind::Category, bit(C::Ps), 0},
        {"s", Kind::Category, bit(C::Sc) | bit(C::Sk) | bit(C::Sm) | bit(C::So), 0},
        {"sc", Kind::Category, bit(C::Sc), 0},
        {"sk", Kind::Category, bit(C::Sk), 0},
        {"sm", Kind::Category, bit(C::Sm), 0},
        {"so", Kind::Category, bit(C::So), 0},
        {"z", Kind::Category, Z, 0},
        {"zl", Kind::Category, bit(C::Zl), 0},
        {"zp", Kind::Category, bit(C::Zp), 0},
        {"zs", Kind::Category, bit(C::Zs), 0},
        {"any", Kind::AnyChar, 0, 0},
        {"xan", Kind::Category, L | N, 0},
        {"xwd", Kind::Category, L | N, 1},
        {"xsp", Kind::Category, Z, 2},
        {"xps", Kind::Category, Z, 2},
        {"xuc", Kind::UniversalName, 0, 0},
        {"ascii", Kind::Ascii, 0, 0},
    };
    // The whole name is compared, prefix included, so a bare "sc" is the category Sc while
    // "sc=greek" finds no row and goes on to the prefix handling.
    for (const NamedItem& t : TABLE)
        if (n == t.name) return Item{t.kind, t.lo, t.hi, negated};
    // A bidirectional class after "bc=" or "bidiclass="; a script after "sc="
    // or "script=" (its own script only), bare, or after "scx=" or
    // "scriptextensions=" (among the script extensions). ":" may stand for
    // "=".
    Kind kind = Kind::ScriptExtension;
    // For "Script_Extensions=Greek", n is "scriptextensions=greek" by now, which splits into prop
    // "scriptextensions" and n "greek".
    size_t eq = n.find_first_of("=:");
    if (eq != std::string::npos) {
        std::string prop = n.substr(0, eq);
        n = n.substr(eq + 1);
        if (prop == "bc" || prop == "bidiclass") {
            std::optional<uint16_t> bc = unicode::bidi_class_named(n);
            if (!bc) return std::nullopt;
            return Item{Kind::BidiClass, *bc, 0, negated};
        }
        if (prop == "sc" || prop == "script")
            kind = Kind::Script;
        else if (prop != "scx" && prop != "scriptextensions")
            return std::nullopt;
    } else if (std::optional<uint16_t> b = unicode::binary_property_named(n)) {
        return Item{Kind::Binary, *b, 0, negated};
    }
    std::optional<uint16_t> script = unicode::script_named(n);
    if (!script) return std::nullopt;
    return Item{kind, *script, 0, negated};
}

// The u-mode reading of a POSIX class: one Item tested by Unicode category, or nullopt for a name
// not in the table. xdigit is such a name; posix_items has it. Unlike property names, these are
// compared exactly, without dropping case or spaces.
std::optional<Item> posix_unicode_item(std::span<const uint32_t> name, bool negated) {
    using C = unicode::Category;
    const uint32_t L = LETTER_CATEGORIES, N = NUMBER_CATEGORIES, Z = SEPARATOR_CATEGORIES;
    const NamedItem TABLE[] = {
        {"alpha", Kind::Category, L, 0},          {"digit", Kind::Category, bit(C::Nd), 0},
        {"alnum", Kind::Category, L | N, 0},      {"upper", Kind::Category, bit(C::Lu), 0},
        {"lower", Kind::Category, bit(C::Ll), 0}, {"space", Kind::Category, Z, 2},
        {"word", Kind::Category, L | N, 1},       {"blank", Kind::HorizontalSpace, 0, 0},
        {"cntrl", Kind::Category, bit(C::Cc), 0}, {"graph", Kind::Graph, 0, 0},
        {"print", Kind::Print, 0, 0},             {"punct", Kind::PosixPunct, 0, 0},
    };
    for (const NamedItem& w : TABLE)
        if (name_is(name, w.name)) return Item{w.kind, w.lo, w.hi, negated};
    return std::nullopt;
}

// Appends the ASCII ranges of a POSIX class to out, leaving what is already there; an unknown name
// returns false with out untouched. Since these are Range items, the caseless retry in
// class_matches reaches them: a caseless [:upper:] built here matches 'a', while the category item
// from posix_unicode_item does not.
bool posix_items(std::span<const uint32_t> name, std::vector<Item>& out) {
    struct Posix {
        const char* name;
        // Ended by NUL and read two bytes at a time, so the length must be even or the loop would
        // step over the terminator. "09AZaz" gives 0-9, A-Z and a-z; a single character is written
        // twice, as in "__".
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
        // The pair 0x01-0x1F is already covered by the range from 0 pushed above, so only 0x7F is
        // left to add.
        if (std::strcmp(p.name, "cntrl") == 0) r += 2;
        for (; *r; r += 2)
            out.push_back(Item{Kind::Range, static_cast<unsigned char>(r[0]), static_cast<unsigned char>(r[1]), false});
        return true;
    }
    return false;
}

}  // namespace tavun::pcre
