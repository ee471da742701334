// The lookups over the generated Unicode tables.
#include "unicode/unicode.h"

#include <iterator>

namespace tavun::unicode {

namespace {

// Every stride-th code point from first to last maps to itself plus delta.
struct CaseRun {
    uint32_t first, last;
    // Signed, because a mapping may lead to a lower code point: a delta of -32 takes U+0061 to
    // U+0041.
    int32_t delta;
    // Used as a divisor in simple_map, so it must be at least 1. With stride 2, a run from 0x100
    // maps 0x100 and 0x102 and leaves 0x101 alone.
    uint32_t stride;
};
struct FullCase {
    uint32_t cp;
    // Tables that give a single code point per row (SIMPLE_TITLE, FOLDED_FROM) are read through
    // to[0] alone.
    uint32_t to[3];
};
struct Translit {
    uint32_t cp;
    const char* text;
};

// A range of code points sharing one value (a category, a script, a set of
// script extensions).
struct ValuedRange {
    uint32_t lo, hi;
    // In SCRIPT_EXTENSION this is an index into SCRIPT_SETS, not a script number.
    uint16_t value;
};
struct ScriptName {
    const char* name;
    // Holds a property index in BINARY_NAMES and a bidi class in BIDI_NAMES, since `named` serves
    // all three name tables.
    uint16_t script;
};
struct RangeTable {
    const CodeRange* ranges;
    size_t count;
};

#include "unicode/tables.inc"

template <size_t N>
const ValuedRange* find_range(const ValuedRange (&table)[N], uint32_t cp) {
    const ValuedRange* end = table + N;
    // Finds the first range that starts after cp, so only the range before it can hold cp. This
    // needs the table sorted by lo with no overlaps.
    const ValuedRange* r = std::upper_bound(table, end, cp, [](uint32_t c, const ValuedRange& x) { return c < x.lo; });
    // The test against the table's start comes first: when cp lies below every range there is no r
    // - 1 to read.
    if (r == table || cp > (r - 1)->hi) return nullptr;
    return r - 1;
}

template <size_t N>
uint32_t simple_map(const CaseRun (&runs)[N], uint32_t cp) {
    const CaseRun* end = runs + N;
    const CaseRun* r = std::upper_bound(runs, end, cp, [](uint32_t c, const CaseRun& x) { return c < x.first; });
    if (r == runs) return cp;
    --r;
    // Being inside the run is not enough: for first 0x100 and stride 2, cp 0x103 is 3 away, leaves
    // remainder 1 and maps to itself.
    if (cp > r->last || (cp - r->first) % r->stride != 0) return cp;
    // The sum is taken in 64 signed bits, so a negative delta subtracts instead of wrapping in
    // unsigned arithmetic.
    return static_cast<uint32_t>(static_cast<int64_t>(cp) + r->delta);
}

template <size_t N>
const uint32_t* full_map(const FullCase (&full)[N], uint32_t cp) {
    const FullCase* end = full + N;
    const FullCase* f = std::lower_bound(full, end, cp, [](const FullCase& x, uint32_t c) { return x.cp < c; });
    // The result points into the static table: callers neither free nor change it.
    return f != end && f->cp == cp ? f->to : nullptr;
}

}  // namespace

bool is_alphabetic(uint32_t cp) { return in_ranges(ALPHABETIC, cp); }
bool is_numeric(uint32_t cp) { return in_ranges(NUMERIC, cp); }
bool is_uppercase(uint32_t cp) { return in_ranges(UPPERCASE, cp); }
bool is_lowercase(uint32_t cp) { return in_ranges(LOWERCASE, cp); }
bool is_white_space(uint32_t cp) { return in_ranges(WHITE_SPACE, cp); }
bool is_cased(uint32_t cp) { return in_ranges(CASED, cp); }
bool is_case_ignorable(uint32_t cp) { return in_ranges(CASE_IGNORABLE, cp); }
bool is_wide(uint32_t cp) { return in_ranges(WIDE, cp); }

Category general_category(uint32_t cp) {
    const ValuedRange* r = find_range(GENERAL_CATEGORY, cp);
    // The cast relies on the table numbering categories in the order of the Category enum.
    return r ? static_cast<Category>(r->value) : Category::Cn;
}

uint16_t script_of(uint32_t cp) {
    const ValuedRange* r = find_range(SCRIPT, cp);
    return r ? r->value : SCRIPT_UNKNOWN;
}

bool has_script_extension(uint32_t cp, uint16_t script) {
    const ValuedRange* r = find_range(SCRIPT_EXTENSION, cp);
    // A code point without a listed set has just its own script as its extension.
    if (!r) return script_of(cp) == script;
    // The range's value picks an offset in SCRIPT_SETS, where that set's scripts start in
    // SCRIPT_SET_ITEMS; 0xFFFF ends each set. A listed set replaces the code point's own script,
    // which matches only if the set contains it.
    for (const uint16_t* m = SCRIPT_SET_ITEMS + SCRIPT_SETS[r->value]; *m != 0xFFFF; ++m)
        if (*m == script) return true;
    return false;
}

namespace {

template <size_t N>
std::optional<uint16_t> named(const ScriptName (&names)[N], std::string_view loose_name) {
    const ScriptName* end = names + N;
    // The names must be sorted bytewise, and the match is exact: "greek" can be found where
    // "Greek" or "gre ek" cannot, so the caller loosens the name first.
    const ScriptName* n = std::lower_bound(names, end, loose_name, [](const ScriptName& x, std::string_view v) {
        return std::string_view(x.name) < v;
    });
    if (n == end || std::string_view(n->name) != loose_name) return std::nullopt;
    return n->script;
}

}  // namespace

std::optional<uint16_t> script_named(std::string_view loose_name) { return named(SCRIPT_NAMES, loose_name); }

std::optional<uint16_t> binary_property_named(std::string_view loose_name) {
    return named(BINARY_NAMES, loose_name);
}

bool has_binary_property(uint32_t cp, uint16_t property) {
    // The property indexes the table unchecked, so it must be a number that binary_property_named
    // returned.
    const RangeTable& t = BINARY_TABLES[property];
    const CodeRange* end = t.ranges + t.count;
    // The same search as in_ranges, written out because that template needs the array's size at
    // compile time and these tables carry theirs in count.
    const CodeRange* r = std::upper_bound(t.ranges, end, cp, [](uint32_t c, const CodeRange& x) { return c < x.lo; });
    return r != t.ranges && cp <= (r - 1)->hi;
}

std::optional<uint16_t> bidi_class_named(std::string_view loose_name) { return named(BIDI_NAMES, loose_name); }

uint16_t bidi_class(uint32_t cp) {
    const ValuedRange* r = find_range(BIDI_CLASS, cp);
    return r ? r->value : 0;
}

uint32_t simple_fold(uint32_t cp) { return simple_map(CASE_FOLD, cp); }

size_t folding_to(uint32_t folded, uint32_t* out, size_t cap) {
    // Here cp is the folded form and to[0] a code point that folds to it; one folded form may have
    // several adjacent rows, and lower_bound lands on the first.
    const FullCase* end = FOLDED_FROM + std::size(FOLDED_FROM);
    const FullCase* f =
        std::lower_bound(FOLDED_FROM, end, folded, [](const FullCase& x, uint32_t c) { return x.cp < c; });
    size_t n = 0;
    // Counting goes on past cap, so a result above cap tells the caller that some were left out:
    // three rows with cap 2 write two and return 3.
    for (; f != end && f->cp == folded; ++f, ++n)
        if (n < cap) out[n] = f->to[0];
    return n;
}

uint32_t simple_lower(uint32_t cp) { return simple_map(TO_LOWER, cp); }
uint32_t simple_upper(uint32_t cp) { return simple_map(TO_UPPER, cp); }

const uint32_t* full_lower(uint32_t cp) { return full_map(FULL_LOWER, cp); }
const uint32_t* full_upper(uint32_t cp) { return full_map(FULL_UPPER, cp); }

uint32_t simple_title(uint32_t cp) {
    // The title table is asked first because the upper case can differ: U+01C6 has the title form
    // U+01C5 but the upper case U+01C4.
    if (const uint32_t* t = full_map(SIMPLE_TITLE, cp)) return t[0];
    return simple_upper(cp);
}
const uint32_t* full_title(uint32_t cp) { return full_map(FULL_TITLE, cp); }

const uint32_t* full_fold(uint32_t cp) { return full_map(FULL_FOLD, cp); }

const char* ascii_spelling(uint32_t cp) {
    const Translit* end = TRANSLIT + std::size(TRANSLIT);
    const Translit* t = std::lower_bound(TRANSLIT, end, cp, [](const Translit& x, uint32_t c) { return x.cp < c; });
    // An empty text is still a result, so callers must tell it from null.
    return t != end && t->cp == cp ? t->text : nullptr;
}

}  // namespace tavun::unicode
