// stdlib_str: the byte-string built-ins of PHP. The module owns search,
// comparison and extraction (strlen, strpos and friends, substr, the strcmp
// family, spans, chr/ord, substr_count), splitting and joining (explode,
// implode, str_split, str_getcsv, strtok), trimming and ASCII case, str_repeat,
// strip_tags, stripslashes, str_replace/str_ireplace with strtr's entry (its
// tables and their cache in strtr.h), Base64 and hexadecimal codecs, and
// natural-order comparison (natcmp.h). Strings are bytes with no encoding;
// case-insensitive work folds the ASCII letters only.
//
// State that outlives one call (the strtok string and position) is kept per
// thread and dropped at the end of every request scope (`end_request`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tavun.h"
#include "value/pval.h"

namespace tavun::stdlib_str {

// ---- ASCII case ------------------------------------------------------------

inline unsigned char fold_lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }
inline unsigned char fold_upper(unsigned char c) { return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 32) : c; }

void lower_into(char* out, const char* in, size_t n);
void upper_into(char* out, const char* in, size_t n);
std::string lower_copy(std::string_view s);

// ---- sizes computed from arguments -----------------------------------------

// The largest string the runtime stores in one piece.
// The string block's length word is signed and its header takes 32 bytes.
inline constexpr uint64_t MAX_STRING = (uint64_t{1} << 63) - 32;

// a * b and a + b as string sizes; beyond MAX_STRING the runtime's
// "string too large" error (the process ends, as for any string that long),
// never a wrapped size.
uint64_t size_product(uint64_t a, uint64_t b);
uint64_t size_sum(uint64_t a, uint64_t b);

// ---- results -----------------------------------------------------------------

// A new string of n bytes written in place by fill(char*).
template <class F>
Pval make_string(uint64_t n, F&& fill) {
    if (n <= 7) {
        char buf[8] = {};
        if (n) fill(buf);
        return value::from_str(std::string_view(buf, n));
    }
    char* bytes = nullptr;
    Pval v = value::string_of_length(n, &bytes);
    fill(bytes);
    return v;
}

// ---- search ----------------------------------------------------------------------

inline constexpr size_t NPOS = static_cast<size_t>(-1);

// First occurrence of needle in hay at or after `from` (NPOS when none); an
// empty needle is found at `from`. A memchr/memmem scan.
size_t find(std::string_view hay, std::string_view needle, size_t from);
// Every non-overlapping occurrence, left to right, appended to `hits` (a
// single pass over the haystack, for callers that want them all).
void find_all(std::string_view hay, std::string_view needle, std::vector<size_t>& hits);
// Last occurrence starting in [lo, hi] (hi inclusive), NPOS when none.
size_t rfind_in(std::string_view hay, std::string_view needle, size_t lo, size_t hi);

// PHP's (offset, length) range of strspn, strcspn and substr_count: offsets
// clamped into the string, a negative length ending before the end.
struct Range {
    size_t start, end;
};
Range clamp_range(size_t length, Pval offset, Pval len);

// ---- per-request state ---------------------------------------------------------------

// Drops the calling thread's strtok string (and the strtr table cache):
// the end of a request scope runs it.
void end_request();
// strtok's state handed between a fiber and its driver (a fiber carrier).
void exchange_strtok_state(void** box);
void discard_strtok_state(void* box);

}  // namespace tavun::stdlib_str
