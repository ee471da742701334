// Search, comparison and extraction: strpos and its relatives, substr, the
// strcmp family, spans, chr/ord and substr_count.
#include <cstring>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "errors/errors.h"
#include "value/convert.h"
#include "stdlib_str/builtins.h"
#include "stdlib_str/str.h"
#include "support/byte_commonness.h"
#include "support/fatal.h"

namespace tavun::stdlib_str {

namespace {

// Builds a 256-entry case map at compile time. Only ASCII letters change, by 32 ('A' 65 to 'a'
// 97); all other bytes, including those from 128 up, map to themselves whatever the locale. The
// struct is there because a function cannot return a bare array.
constexpr auto make_table(bool upper) {
    struct T {
        unsigned char t[256];
    } r{};
    for (int i = 0; i < 256; i++) {
        int c = i;
        if (!upper && c >= 'A' && c <= 'Z') c += 32;
        if (upper && c >= 'a' && c <= 'z') c -= 32;
        r.t[i] = static_cast<unsigned char>(c);
    }
    return r;
}
constexpr auto LOWER_T = make_table(false);
constexpr auto UPPER_T = make_table(true);

std::string_view view_of(const value::PhpBytes& b) { return b.bytes(); }

[[noreturn]] void offset_error(const char* fn) {
    errors::throw_error("ValueError", std::string(fn) + "(): Argument #3 ($offset) must be contained in argument #1 ($haystack)");
}

// strpos/stripos offset rule: negative counts from the end; outside 0..L raises.
size_t forward_offset(const char* fn, size_t length, Pval offset) {
    // For length 5, offset -2 becomes 3, and offset 5 is accepted as the position just past the
    // end; -6 becomes -1 and raises. The result is therefore at most the length, which lets
    // callers subtract it from the length without wrapping.
    int64_t n = value::int_arg_or(offset, 0);
    if (n < 0) n += static_cast<int64_t>(length);
    if (n < 0 || static_cast<uint64_t>(n) > length) offset_error(fn);
    return static_cast<size_t>(n);
}

// Position 0 is returned as an integer, so a match at the start stays distinct from the boolean
// false of no match.
Pval found(size_t pos) { return pos == NPOS ? value::boolean(false) : value::integer(static_cast<int64_t>(pos)); }

bool has_upper(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 'A' && c <= 'Z') return true;
    return false;
}

// Turns the offset into an inclusive range of allowed match starts for rfind_in. A non-negative
// offset raises the lower bound; a negative one lowers the upper bound.
Pval backward(const char* fn, std::string_view hay, std::string_view needle, Pval offset) {
    int64_t n = value::int_arg_or(offset, 0);
    const int64_t L = static_cast<int64_t>(hay.size()), m = static_cast<int64_t>(needle.size());
    int64_t lo, hi;
    if (n < 0) {
        if (-n > L) offset_error(fn);
        lo = 0;
        // For "abcabc" and "abc", offset -1 leaves less room than the needle needs, so the bound
        // is the last possible start, 6 - 3 = 3. Offset -4 gives 6 - 4 = 2, which leaves only the
        // match at 0.
        hi = -n >= m ? L + n : L - m;
    } else {
        if (n > L) offset_error(fn);
        lo = n;
        hi = L - m;
    }
    // Must come before the casts: a needle longer than the haystack can make hi negative, which
    // would become a huge size_t.
    if (hi < lo) return value::boolean(false);
    return found(rfind_in(hay, needle, static_cast<size_t>(lo), static_cast<size_t>(hi)));
}

}  // namespace

// `out` needs room for n bytes. Each byte is read before the same index is written, so `out` may
// be the same buffer as `in`.
void lower_into(char* out, const char* in, size_t n) {
    for (size_t i = 0; i < n; i++) out[i] = static_cast<char>(LOWER_T.t[static_cast<unsigned char>(in[i])]);
}
void upper_into(char* out, const char* in, size_t n) {
    for (size_t i = 0; i < n; i++) out[i] = static_cast<char>(UPPER_T.t[static_cast<unsigned char>(in[i])]);
}
// The copy has the length of the input, so positions found in it hold for the original text; the
// case-insensitive searches and replacements depend on this.
std::string lower_copy(std::string_view s) {
    std::string out(s.size(), '\0');
    lower_into(out.data(), s.data(), s.size());
    return out;
}

// Dividing the limit tests the product before it is formed, so the multiplication cannot wrap; the
// zero test keeps the division valid.
uint64_t size_product(uint64_t a, uint64_t b) {
    if (a != 0 && b > MAX_STRING / a) fatal("string too large");
    return a * b;
}
// The first test makes MAX_STRING - a valid, and the second then compares without forming a sum
// that could wrap.
uint64_t size_sum(uint64_t a, uint64_t b) {
    if (a > MAX_STRING || b > MAX_STRING - a) fatal("string too large");
    return a + b;
}

namespace {

constexpr const support::ByteCommonness& COMMONNESS = support::BYTE_COMMONNESS;

// Picks the needle byte with the lowest commonness value, the earliest one on a tie, so that
// memchr stops at few false candidates.
size_t rarest_index(std::string_view needle) {
    size_t best = 0;
    for (size_t i = 1; i < needle.size(); i++)
        if (COMMONNESS.v[static_cast<unsigned char>(needle[i])] < COMMONNESS.v[static_cast<unsigned char>(needle[best])])
            best = i;
    return best;
}

}  // namespace

// Returns an index into the whole of `hay`, not one relative to `from`. An empty needle matches at
// `from` itself, even at the end of the haystack, so loops over successive matches must exclude
// it.
size_t find(std::string_view hay, std::string_view needle, size_t from) {
    if (from > hay.size()) return NPOS;
    if (needle.empty()) return from;
    const size_t m = needle.size();
    size_t rest = hay.size() - from;
    if (m > rest) return NPOS;
    const char* base = hay.data() + from;
    if (m == 1) {
        const void* hit = std::memchr(base, needle[0], rest);
        return hit ? static_cast<size_t>(static_cast<const char*>(hit) - hay.data()) : NPOS;
    }
    // memchr for the rarest needle byte, then compare the whole needle. Many
    // failed candidates (a haystack full of that byte) hand the rest of the
    // scan to memmem, whose cost stays linear.
    const size_t k = rarest_index(needle);
    const char rare = needle[k];
    const char* p = base;                       // next candidate start
    const char* last = base + (rest - m);       // last possible start
    size_t misses = 0;
    while (p <= last) {
        // Looks for the rare byte k places behind each possible start. The length covers the
        // starts from p to last, and since k is below m the scan stays inside the haystack.
        const char* hit = static_cast<const char*>(std::memchr(p + k, rare, static_cast<size_t>(last - p) + 1));
        if (!hit) return NPOS;
        const char* start = hit - k;
        if (std::memcmp(start, needle.data(), m) == 0) return static_cast<size_t>(start - hay.data());
        p = start + 1;
        // Gives up once more than 32 candidates have failed with under 16 bytes of progress each
        // on average; at the 33rd miss that means less than 528 bytes covered.
        if (++misses > 32 && static_cast<size_t>(p - base) < misses * 16) {
            size_t left = static_cast<size_t>(hay.data() + hay.size() - p);
            const void* h = memmem(p, left, needle.data(), m);
            return h ? static_cast<size_t>(static_cast<const char*>(h) - hay.data()) : NPOS;
        }
    }
    return NPOS;
}

// Appends the starts of non-overlapping matches in ascending order and leaves clearing the vector
// to the caller. An empty needle yields no hits.
void find_all(std::string_view hay, std::string_view needle, std::vector<size_t>& hits) {
    const size_t n = hay.size(), m = needle.size();
    if (m == 0 || m > n) return;
    const char* h = hay.data();
    size_t i = 0, next = 0;  // next: the first start a new match may have
#if defined(__SSE2__)
    // Sixteen candidate starts at a time: a start is a candidate when the
    // needle's first and last bytes are in place; candidates are verified
    // with memcmp. One pass, whatever the density of matches.
    const __m128i first = _mm_set1_epi8(needle[0]), last = _mm_set1_epi8(needle[m - 1]);
    // The second load reads 16 bytes from i + m - 1, so this bound keeps both loads within the
    // haystack.
    while (i + m - 1 + 16 <= n) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + m - 1));
        // Bit b is set when the start i + b has both the needle's first and last byte in place.
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
        while (mask) {
            size_t p = i + static_cast<size_t>(__builtin_ctz(mask));
            mask &= mask - 1;
            // Starts below `next` overlap the match taken last: in a run of 'a' with the needle
            // "aa", 0 is taken, 1 skipped, 2 taken. For one or two bytes the mask has already
            // compared the whole needle, and m - 2 would wrap for m = 1.
            if (p >= next && (m <= 2 || std::memcmp(h + p + 1, needle.data() + 1, m - 2) == 0)) {
                hits.push_back(p);
                next = p + m;
            }
        }
        i += 16;
    }
#endif
    // The last match may reach beyond the blocks scanned, so the tail search must not start inside
    // it. Without SSE2, both values are 0 and the tail search does all the work.
    if (i < next) i = next;
    for (size_t p = find(hay, needle, i); p != NPOS; p = find(hay, needle, p + m)) hits.push_back(p);
}

// `lo` and `hi` are the first and last allowed match starts, both inclusive. An empty needle
// matches at `hi`, the rightmost of them.
size_t rfind_in(std::string_view hay, std::string_view needle, size_t lo, size_t hi) {
    if (needle.size() > hay.size() || hi + needle.size() > hay.size() || lo > hi) return NPOS;
    if (needle.empty()) return hi;
    const char first = needle[0];
    size_t end = hi + 1;  // candidates are [lo, end)
    while (end > lo) {
        const void* hit = memrchr(hay.data() + lo, first, end - lo);
        if (!hit) return NPOS;
        size_t p = static_cast<size_t>(static_cast<const char*>(hit) - hay.data());
        if (std::memcmp(hay.data() + p + 1, needle.data() + 1, needle.size() - 1) == 0) return p;
        // A failed candidate becomes the new exclusive end, so the range shrinks on each pass and
        // the loop ends.
        end = p;
    }
    return NPOS;
}

// Never raises; out-of-range values are clamped so that 0 <= start <= end <= length. With length
// 5, offset -2 starts at 3, -9 at 0 and 9 at 5.
Range clamp_range(size_t length, Pval offset, Pval len) {
    const int64_t L = static_cast<int64_t>(length);
    int64_t off = value::int_arg_or(offset, 0);
    int64_t start = off < 0 ? (off < -L ? 0 : L + off) : (off > L ? L : off);
    int64_t end = L;
    if (!value::is_nullish(len)) {
        // A negative length is counted back from the end of the text: for 5 bytes, offset 1 and
        // length -1 give [1, 4), while offset 3 and length -4 would end before the start and give
        // an empty range. Comparing n with L - start avoids an overflowing start + n.
        int64_t n = value::to_int(len);
        if (n < 0)
            end = n < -L ? start : (L + n < start ? start : L + n);
        else
            end = n > L - start ? L : start + n;
    }
    return Range{static_cast<size_t>(start), static_cast<size_t>(end)};
}

// ---- the built-ins -------------------------------------------------------------------

Pval strlen(Pval s) {
    // A string value has its length at hand, so the conversion is needed for other types only.
    if (value::is_string(s)) return value::integer(static_cast<int64_t>(value::string_length(s)));
    value::PhpBytes b(s);
    return value::integer(static_cast<int64_t>(b.bytes().size()));
}

Pval strpos(Pval haystack, Pval needle, Pval offset) {
    value::PhpBytes h(haystack), n(needle);
    size_t from = forward_offset("strpos", h.bytes().size(), offset);
    return found(find(view_of(h), view_of(n), from));
}

Pval stripos(Pval haystack, Pval needle, Pval offset) {
    value::PhpBytes h(haystack), n(needle);
    std::string_view hv = h.bytes(), nv = n.bytes();
    // The offset is checked before the empty-needle answer, so an invalid offset raises even then.
    size_t from = forward_offset("stripos", hv.size(), offset);
    if (nv.empty()) return found(from);
    if (nv.size() > hv.size() - from) return value::boolean(false);
    std::string nf = lower_copy(nv);
    // A needle without letters matches the haystack's bytes as they are.
    bool letters = false;
    for (unsigned char c : nf)
        if (c >= 'a' && c <= 'z') letters = true;
    if (!letters) return found(find(hv, nf, from));
    // Only the part from the offset on is folded, so the hit is relative to it: "xxABC" with "b"
    // from 2 folds "abc", finds 1 and returns 3.
    std::string hf = lower_copy(hv.substr(from));
    size_t p = find(hf, nf, 0);
    return found(p == NPOS ? NPOS : p + from);
}

Pval strrpos(Pval haystack, Pval needle, Pval offset) {
    value::PhpBytes h(haystack), n(needle);
    return backward("strrpos", h.bytes(), n.bytes(), offset);
}

Pval strripos(Pval haystack, Pval needle, Pval offset) {
    value::PhpBytes h(haystack), n(needle);
    std::string_view hv = h.bytes(), nv = n.bytes();
    // With no upper-case letter on either side, folding would change nothing and both copies are
    // skipped. Otherwise the temporaries live until backward returns, which keeps its views valid.
    if (!has_upper(hv) && !has_upper(nv)) return backward("strripos", hv, nv, offset);
    return backward("strripos", lower_copy(hv), lower_copy(nv), offset);
}

Pval str_contains(Pval haystack, Pval needle) {
    value::PhpBytes h(haystack), n(needle);
    return value::boolean(find(h.bytes(), n.bytes(), 0) != NPOS);
}

Pval str_starts_with(Pval haystack, Pval needle) {
    value::PhpBytes h(haystack), n(needle);
    std::string_view hv = h.bytes(), nv = n.bytes();
    // The size test comes first and keeps memcmp from reading past a shorter haystack. An empty
    // needle gives true.
    return value::boolean(nv.size() <= hv.size() && std::memcmp(hv.data(), nv.data(), nv.size()) == 0);
}

Pval str_ends_with(Pval haystack, Pval needle) {
    value::PhpBytes h(haystack), n(needle);
    std::string_view hv = h.bytes(), nv = n.bytes();
    return value::boolean(nv.size() <= hv.size() &&
                          std::memcmp(hv.data() + hv.size() - nv.size(), nv.data(), nv.size()) == 0);
}

Pval substr(Pval string, Pval offset, Pval length) {
    value::PhpBytes b(string);
    std::string_view v = b.bytes();
    Range r = clamp_range(v.size(), offset, length);
    // A range that covers a whole string value returns that value instead of a copy.
    if (r.start == 0 && r.end == v.size() && value::is_string(string)) return string;
    return value::from_str(v.substr(r.start, r.end - r.start));
}

Pval strstr(Pval haystack, Pval needle, Pval before) {
    value::PhpBytes h(haystack), n(needle);
    std::string_view hv = h.bytes();
    size_t p = find(hv, n.bytes(), 0);
    if (p == NPOS) return value::boolean(false);
    // For "user@host" and "@" this gives "@host", or "user" when `before` is truthy. An empty
    // needle is found at 0, which gives the whole text or an empty string.
    return value::from_str(value::is_truthy(before) ? hv.substr(0, p) : hv.substr(p));
}

namespace {
// The strcmp family's answer: the difference of the first differing bytes
// (lower-cased ASCII when folded), or, when one text is a prefix of the
// other, -1, 0 or 1 by length.
int64_t byte_difference(std::string_view a, std::string_view b, bool folded) {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; i++) {
        int x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (folded) {
            x = LOWER_T.t[x];
            y = LOWER_T.t[y];
        }
        // Bytes compare as unsigned values and the difference is not reduced to a sign: "a"
        // against "c" gives 97 - 99 = -2. A missing tail counts as -1 whatever its length, as for
        // "abc" against "abcde".
        if (x != y) return x - y;
    }
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}
}  // namespace

Pval strcmp(Pval a, Pval b) {
    value::PhpBytes x(a), y(b);
    return value::integer(byte_difference(x.bytes(), y.bytes(), false));
}

Pval strcasecmp(Pval a, Pval b) {
    value::PhpBytes x(a), y(b);
    return value::integer(byte_difference(x.bytes(), y.bytes(), true));
}

namespace {
Pval ncompare(const char* fn, Pval a, Pval b, Pval length, bool folded) {
    value::PhpBytes x(a), y(b);
    int64_t n = value::int_arg_or(length, 0);
    if (n < 0) errors::throw_error("ValueError", std::string(fn) + "(): Argument #3 ($length) must be greater than or equal to 0");
    std::string_view xv = x.bytes(), yv = y.bytes();
    // Keeps the length from being truncated where size_t is narrower than 64 bits. Both texts are
    // then cut to at most this many bytes, so length 0 compares two empty texts and gives 0.
    size_t cut = static_cast<uint64_t>(n) > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(n);
    xv = xv.substr(0, cut < xv.size() ? cut : xv.size());
    yv = yv.substr(0, cut < yv.size() ? cut : yv.size());
    return value::integer(byte_difference(xv, yv, folded));
}

// Counts the leading bytes of the clamped range whose membership in the mask equals `in_mask`.
// "42abc" with the ten digits as mask gives 2 for strspn; "abc,d" with "," gives 3 for strcspn. An
// empty mask gives 0 for the first and the whole range for the second.
Pval span(Pval subject, Pval mask, Pval offset, Pval length, bool in_mask) {
    value::PhpBytes s(subject), m(mask);
    std::string_view sv = s.bytes(), mv = m.bytes();
    Range r = clamp_range(sv.size(), offset, length);
    bool set[256] = {};
    for (unsigned char c : mv) set[c] = true;
    size_t i = r.start;
    while (i < r.end && set[static_cast<unsigned char>(sv[i])] == in_mask) i++;
    return value::integer(static_cast<int64_t>(i - r.start));
}
}  // namespace

Pval strncmp(Pval a, Pval b, Pval length) { return ncompare("strncmp", a, b, length, false); }
Pval strncasecmp(Pval a, Pval b, Pval length) { return ncompare("strncasecmp", a, b, length, true); }

Pval strspn(Pval subject, Pval mask, Pval offset, Pval length) { return span(subject, mask, offset, length, true); }
Pval strcspn(Pval subject, Pval mask, Pval offset, Pval length) { return span(subject, mask, offset, length, false); }

Pval ord(Pval s) {
    value::PhpBytes b(s);
    std::string_view v = b.bytes();
    return value::integer(v.empty() ? 0 : static_cast<unsigned char>(v[0]));
}

Pval chr(Pval code) {
    // Keeps the low eight bits, so codes wrap modulo 256: 321 gives 65 ('A') and -1 gives 255.
    char c = static_cast<char>(static_cast<uint64_t>(value::int_arg_or(code, 0)) & 0xFF);
    return value::from_str(std::string_view(&c, 1));
}

Pval substr_count(Pval haystack, Pval needle, Pval offset, Pval length) {
    value::PhpBytes n(needle);
    std::string_view nv = n.bytes();
    // An empty needle has to be refused, because the counting loop steps by the needle's size and
    // would never move on.
    if (nv.empty()) errors::throw_error("ValueError", "substr_count(): Argument #2 ($needle) cannot be empty");
    value::PhpBytes h(haystack);
    std::string_view hv = h.bytes();
    // A negative offset counts from the end and a negative length from the
    // end of what follows the offset; either outside the haystack is refused.
    const int64_t L = static_cast<int64_t>(hv.size());
    // Unlike clamp_range, bounds outside the haystack raise here instead of being clamped.
    int64_t start = value::int_arg_or(offset, 0);
    if (start < 0) start += L;
    if (start < 0 || start > L) offset_error("substr_count");
    int64_t end = L;
    if (!value::is_nullish(length)) {
        int64_t n = value::to_int(length);
        // For 10 bytes, offset 2 and length -3 give -3 + 8 = 5, so the region is [2, 7). The check
        // against L - start comes before the addition, so the end cannot pass the haystack.
        if (n < 0) n += L - start;
        if (n < 0 || n > L - start)
            errors::throw_error("ValueError",
                                "substr_count(): Argument #4 ($length) must be contained in argument #1 ($haystack)");
        end = start + n;
    }
    std::string_view region = hv.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
    int64_t count = 0;
    // Steps over each whole match, so overlapping ones count once: "aa" in "aaa" gives 1.
    for (size_t p = find(region, nv, 0); p != NPOS; p = find(region, nv, p + nv.size())) count++;
    return value::integer(count);
}

}  // namespace tavun::stdlib_str
