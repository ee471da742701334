// The lookups over the generated Unicode tables.
#include "unicode/unicode.h"

namespace tavun::unicode {

namespace {

// Every stride-th code point from first to last maps to itself plus delta.
struct CaseRun {
    uint32_t first, last;
    int32_t delta;
    uint32_t stride;
};
struct FullCase {
    uint32_t cp;
    uint32_t to[3];
};

#include "unicode/tables.inc"

template <size_t N>
uint32_t simple_map(const CaseRun (&runs)[N], uint32_t cp) {
    const CaseRun* end = runs + N;
    const CaseRun* r = std::upper_bound(runs, end, cp, [](uint32_t c, const CaseRun& x) { return c < x.first; });
    if (r == runs) return cp;
    --r;
    if (cp > r->last || (cp - r->first) % r->stride != 0) return cp;
    return static_cast<uint32_t>(static_cast<int64_t>(cp) + r->delta);
}

template <size_t N>
const uint32_t* full_map(const FullCase (&full)[N], uint32_t cp) {
    const FullCase* end = full + N;
    const FullCase* f = std::lower_bound(full, end, cp, [](const FullCase& x, uint32_t c) { return x.cp < c; });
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

uint32_t simple_lower(uint32_t cp) { return simple_map(TO_LOWER, cp); }
uint32_t simple_upper(uint32_t cp) { return simple_map(TO_UPPER, cp); }

const uint32_t* full_lower(uint32_t cp) { return full_map(FULL_LOWER, cp); }
const uint32_t* full_upper(uint32_t cp) { return full_map(FULL_UPPER, cp); }

uint32_t simple_title(uint32_t cp) {
    if (const uint32_t* t = full_map(SIMPLE_TITLE, cp)) return t[0];
    return simple_upper(cp);
}
const uint32_t* full_title(uint32_t cp) { return full_map(FULL_TITLE, cp); }

}  // namespace tavun::unicode
