// unicode: the runtime's one set of Unicode character tables and their
// lookups - the properties and case mappings that the regular expression
// engine and the multibyte text functions share. The tables are generated at
// build time by scripts/gen_unicode.py from the Unicode character database
// (TAVUN_UNICODE_DIR, Debian's unicode-data package) into
// build/generated/unicode/tables.inc: sorted range lists searched by binary
// search (the general categories and scripts among them), simple case
// mappings as runs and the unconditional full mappings.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tavun::unicode {

// A range of code points, both ends included.
struct CodeRange {
    uint32_t lo, hi;
};

// Whether `cp` lies in one of `table`'s ranges (sorted, disjoint).
template <size_t N>
bool in_ranges(const CodeRange (&table)[N], uint32_t cp) {
    const CodeRange* end = table + N;
    const CodeRange* r = std::upper_bound(table, end, cp, [](uint32_t c, const CodeRange& x) { return c < x.lo; });
    return r != table && cp <= (r - 1)->hi;
}

bool is_alphabetic(uint32_t cp);     // Alphabetic
bool is_numeric(uint32_t cp);        // general category N (Nd, Nl, No)
bool is_uppercase(uint32_t cp);      // Uppercase
bool is_lowercase(uint32_t cp);      // Lowercase
bool is_white_space(uint32_t cp);    // White_Space
bool is_cased(uint32_t cp);          // Cased
bool is_case_ignorable(uint32_t cp); // Case_Ignorable
bool is_wide(uint32_t cp);           // East_Asian_Width W or F

// The simple lower- and uppercase mappings (`cp` itself when there is none).
uint32_t simple_lower(uint32_t cp);
uint32_t simple_upper(uint32_t cp);

// The unconditional full mapping of `cp` when it maps to more than one code
// point: up to three, unused ones 0. Null when the simple mapping applies.
const uint32_t* full_lower(uint32_t cp);
const uint32_t* full_upper(uint32_t cp);
// The general categories, in the order of the generated table.
enum class Category : uint8_t {
    Cc, Cf, Cn, Co, Cs, Ll, Lm, Lo, Lt, Lu, Mc, Me, Mn, Nd, Nl,
    No, Pc, Pd, Pe, Pf, Pi, Po, Ps, Sc, Sk, Sm, So, Zl, Zp, Zs,
};
Category general_category(uint32_t cp);  // Cn for an unassigned code point

// Scripts: each code point has one script (Unknown when unlisted) and a set
// of script extensions (its script alone unless the data lists others).
uint16_t script_of(uint32_t cp);
bool has_script_extension(uint32_t cp, uint16_t script);
// The script of a name (long name, four-letter code or other alias), the
// name written loosely: in lower case, without spaces, underscores and
// hyphens. Nothing when no script has that name.
std::optional<uint16_t> script_named(std::string_view loose_name);

// The binary properties a pattern may name (Hex_Digit, Emoji, Math, ...):
// the property of a loosely written name, and whether cp has it.
std::optional<uint16_t> binary_property_named(std::string_view loose_name);
bool has_binary_property(uint32_t cp, uint16_t property);

// Bidirectional classes: the class of a loosely written name (short or long),
// and the class of cp.
std::optional<uint16_t> bidi_class_named(std::string_view loose_name);
uint16_t bidi_class(uint32_t cp);

// The simple case folding (cp itself when it has none), and the other code
// points whose folding is `folded`: up to `cap` of them written to `out`,
// their count returned (never more than 3).
uint32_t simple_fold(uint32_t cp);
size_t folding_to(uint32_t folded, uint32_t* out, size_t cap);

// Title case: the simple mapping (upper case unless the data gives a title
// form, as for U+01C6 to U+01C5) and the unconditional full one ("ß" to
// "Ss"), null when the simple one applies.
uint32_t simple_title(uint32_t cp);
const uint32_t* full_title(uint32_t cp);
// The full case folding (CaseFolding.txt without the Turkic entries), up
// to three code points ("ß" to "ss"); null when `cp` folds to itself.
const uint32_t* full_fold(uint32_t cp);

// An ASCII spelling of `cp` derived from the character data: its
// decomposition without marks, a Latin letter's base letter, "" for a
// combining mark standing alone; null when the data gives none.
const char* ascii_spelling(uint32_t cp);

}  // namespace tavun::unicode
