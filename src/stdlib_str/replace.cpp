// Cores of the trim family and str_replace.
#include "stdlib_str/replace.h"

#include <cstring>
#include <vector>

#include "diag/diag.h"
#include "errors/errors.h"
#include "ops/arguments.h"
#include "stdlib_str/strtr.h"
#include "stdlib_str/builtins.h"
#include "stdlib_str/str.h"
#include "value/convert.h"
#include "value/array.h"
#include "value/pval.h"

namespace tavun::stdlib_str {

namespace {

// Membership table indexed by unsigned byte value, so the trim loops test a byte with one lookup.
struct CharSet {
    bool in[256] = {};
};

// A character list: bytes, and ranges "a..z" (ascending). A ".." that
// makes no range is reported (the function's warning says why) and its first
// "." is not taken; the rest of the list is read on.
CharSet build_set(Pval characters, const char* function) {
    // An absent list and a null list differ: absent selects the default characters, while null
    // leaves the set empty, so nothing is trimmed.
    CharSet set;
    if (type_code(characters) == TAVUN_T_ABSENT) {
        for (unsigned char c : {' ', '\t', '\n', '\r', '\0', '\v'}) set.in[c] = true;
        return set;
    }
    // null is the empty list, with php-cli's deprecation.
    if (type_code(characters) == TAVUN_T_NULL) {
        diag::deprecated(ops::null_to_scalar_text(function, 2, "characters", "string"));
        return set;
    }
    value::PhpBytes list(characters);
    const std::string_view text = list.bytes();
    auto s = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size();
    for (size_t i = 0; i < n;) {
        // A range needs all four bytes "x..y" in the list with y not below x; "a..e" adds five
        // bytes and skips past the whole group.
        if (i + 3 < n && s[i + 1] == '.' && s[i + 2] == '.' && s[i + 3] >= s[i]) {
            // The counter is wider than a byte so that a range ending at 0xFF terminates; an
            // unsigned char would wrap to 0 and loop forever.
            for (unsigned c = s[i]; c <= s[i + 3]; c++) set.in[c] = true;
            i += 4;
        } else if (i + 1 < n && s[i] == '.' && s[i + 1] == '.') {
            // With "z..a", 'z' has already been added as a plain byte, the first '.' gives the
            // "incrementing" warning, and then '.' and 'a' are added singly. In "a..c..e" the
            // second ".." follows a finished range and none of the three reasons applies, so the
            // warning ends without one.
            const char* why = "";
            if (i == 0) why = ", no character to the left of '..'";
            else if (i + 2 >= n) why = ", no character to the right of '..'";
            else if (s[i - 1] > s[i + 2]) why = ", '..'-range needs to be incrementing";
            diag::warning(std::string(function) + "(): Invalid '..'-range" + why);
            i++;
        } else {
            set.in[s[i]] = true;
            i++;
        }
    }
    return set;
}

}  // namespace

// Narrows [start, end) from the requested sides and copies only what remains. A subject that is
// already a string and loses nothing is returned as it is; any other type still has to become a
// string, even when no byte is trimmed.
Pval trim_chars(Pval subject, Pval characters, bool left, bool right, const char* function) {
    CharSet set = build_set(characters, function);
    value::PhpBytes b(subject);
    const std::string_view text = b.bytes();
    auto s = reinterpret_cast<const unsigned char*>(text.data());
    size_t start = 0, end = text.size();
    if (left)
        while (start < end && set.in[s[start]]) start++;
    // The left side has moved first, so for a subject made up wholly of listed bytes start equals
    // end and this loop stops at once, giving an empty string.
    if (right)
        while (end > start && set.in[s[end - 1]]) end--;
    if (start == 0 && end == text.size() && type_code(subject) == TAVUN_T_STRING) return subject;
    return value::from_str(text.substr(start, end - start));
}

namespace {

// The match positions of `needle` in `hay` (`hay` may be a folded copy of
// the subject), applied to `subject`.
std::string replace_at(std::string_view subject, std::string_view hay, std::string_view needle,
                       std::string_view replacement, int64_t& counter) {
    // The needle must not be empty, which both callers check: an empty one would match at pos each
    // time and never advance. `hay` must have the length of `subject`, because positions found in
    // one are used to cut the other.
    std::string out;
    size_t pos = 0;
    for (;;) {
        size_t hit = find(hay, needle, pos);
        if (hit == NPOS) break;
        if (pos == 0 && out.capacity() == 0) out.reserve(subject.size());
        // Called for its limit check alone; the sum is dropped. It stops an oversized result
        // before the appends build it.
        size_sum(size_sum(out.size(), hit - pos), replacement.size());
        out.append(subject.data() + pos, hit - pos);
        out.append(replacement);
        counter++;
        pos = hit + needle.size();
    }
    // A hit moves pos past a non-empty needle, so pos is still 0 only when nothing matched.
    if (pos == 0) return std::string(subject);
    out.append(subject.data() + pos, subject.size() - pos);
    return out;
}

// Match positions of the current replacement, kept per thread so a large
// subject does not allocate (and fault in) a fresh vector on every call.
thread_local std::vector<size_t> t_hits;

// One scalar replacement straight into the result string: the matches are
// found first, so the result is allocated once at its exact, checked size.
Pval replace_to_value(Pval original, std::string_view subject, std::string_view needle, std::string_view with,
                      int64_t& counter, bool fold) {
    // Hands back the original value when it is a string, so a call without matches makes no copy.
    auto unchanged = [&] { return type_code(original) == TAVUN_T_STRING ? original : value::from_str(subject); };
    if (needle.empty() || needle.size() > subject.size()) return unchanged();
    std::string folded_hay, folded_needle;
    std::string_view hay = subject, pattern = needle;
    if (fold) {
        folded_needle = lower_copy(needle);
        pattern = folded_needle;
        // Without letters in the needle, case cannot matter, so the subject is searched as it is
        // and the folded copy is saved.
        bool letters = false;
        for (unsigned char c : folded_needle) letters = letters || (c >= 'a' && c <= 'z');
        if (letters) {
            folded_hay = lower_copy(subject);
            hay = folded_hay;
        }
    }
    std::vector<size_t>& hits = t_hits;
    // The vector still holds the positions of this thread's previous call, and find_all only
    // appends.
    hits.clear();
    find_all(hay, pattern, hits);
    if (hits.empty()) return unchanged();
    counter += static_cast<int64_t>(hits.size());
    const uint64_t m = needle.size(), r = with.size();
    // The two cases keep the unsigned difference from wrapping. Replacing "-" by "::" in "a-b-c"
    // gives 5 + 2 * (2 - 1) = 7 bytes. The shrinking case cannot go below zero, because the
    // matches do not overlap and so cover at most the whole subject.
    uint64_t total = r >= m ? size_sum(subject.size(), size_product(hits.size(), r - m))
                            : subject.size() - hits.size() * (m - r);
    Pval result = make_string(total, [&](char* out) {
        // Writes exactly `total` bytes: the gap before each match, the replacement, and the tail
        // after the last match. For "a-b-c" the hits are 1 and 3, and pos goes 0, 2, 4.
        size_t pos = 0;
        for (size_t h : hits) {
            std::memcpy(out, subject.data() + pos, h - pos);
            out += h - pos;
            // An empty view may have a null data pointer, which memcpy must not be given even for
            // zero bytes.
            if (r) std::memcpy(out, with.data(), r);
            out += r;
            pos = h + m;
        }
        std::memcpy(out, subject.data() + pos, subject.size() - pos);
    });
    // One subject with very many matches would otherwise pin its memory to the thread, so a vector
    // with room for more than 1,048,576 positions is released.
    if (hits.capacity() > (size_t{1} << 20)) std::vector<size_t>().swap(hits);
    return result;
}

}  // namespace

std::string replace_all(std::string_view subject, std::string_view needle, std::string_view replacement,
                        int64_t& counter) {
    if (needle.empty() || needle.size() > subject.size()) return std::string(subject);
    return replace_at(subject, subject, needle, replacement, counter);
}

// Folding changes no lengths, so a position in the lower-cased haystack is the same position in
// the subject, and the output keeps the subject's own case outside the matches.
std::string replace_all_folded(std::string_view subject, std::string_view needle, std::string_view replacement,
                               int64_t& counter) {
    if (needle.empty() || needle.size() > subject.size()) return std::string(subject);
    std::string folded_needle = lower_copy(needle);
    bool letters = false;
    for (unsigned char c : folded_needle) letters = letters || (c >= 'a' && c <= 'z');
    if (!letters) return replace_at(subject, subject, folded_needle, replacement, counter);
    std::string hay = lower_copy(subject);
    return replace_at(subject, hay, folded_needle, replacement, counter);
}

// With an array search, the pairs are applied one after another, each to the result of the one
// before. Searching ["a", "b"] with replacements ["b", "c"] turns "a" into "b" and then into "c",
// and adds 2 to the counter.
std::string str_replace_value(Pval search, Pval replace, std::string_view subject, int64_t& counter, bool fold) {
    auto one = [&](std::string_view s, std::string_view n, std::string_view w) {
        return fold ? replace_all_folded(s, n, w, counter) : replace_all(s, n, w, counter);
    };
    if (type_code(search) == TAVUN_T_ARRAY) {
        const TavunArray* s = value::array_block(search);
        if (!s || s->count() == 0) return std::string(subject);
        const TavunArray* r = type_code(replace) == TAVUN_T_ARRAY ? value::array_block(replace) : nullptr;
        std::string fixed;
        // A single replacement is converted once, before the loop, and reused for each needle. The
        // bytes are copied into a string because the temporary PhpBytes ends with the statement.
        if (type_code(replace) != TAVUN_T_ARRAY) fixed = value::PhpBytes(replace).bytes();
        std::string cur(subject);
        for (uint64_t i = 0; i < s->count(); i++) {
            value::PhpBytes needle(s->entries[i].value);
            std::string with;
            if (type_code(replace) == TAVUN_T_ARRAY) {
                // Needles and replacements pair up by position, not by key. A needle beyond the
                // end of the replacement array is replaced by the empty string.
                if (r && i < r->count()) with = value::PhpBytes(r->entries[i].value).bytes();
            } else {
                with = fixed;
            }
            cur = one(cur, needle.bytes(), with);
        }
        return cur;
    }
    if (type_code(replace) == TAVUN_T_ARRAY)
        errors::throw_error("TypeError", std::string(fold ? "str_ireplace" : "str_replace") +
                                             "(): Argument #2 ($replace) must be of type string when argument #1 "
                                             "($search) is a string");
    value::PhpBytes needle(search), with(replace);
    return one(subject, needle.bytes(), with.bytes());
}

// An array subject is handled element by element under its own keys, with one counter adding up
// over all elements. For any other subject, a scalar search and replacement take the direct path
// that allocates the result once; array arguments go through str_replace_value.
Pval str_replace(Pval search, Pval replace, Pval subject, int64_t& counter, bool fold) {
    if (type_code(subject) == TAVUN_T_ARRAY) {
        const TavunArray* a = value::array_block(subject);
        TavunArray out = TavunArray::with_capacity(a ? a->count() : 0);
        if (a) {
            for (const Entry& e : a->entries) {
                // Every element by its string form (an array is "Array",
                // with the conversion's warning).
                if (type_code(e.value) == TAVUN_T_ARRAY) diag::warning("Array to string conversion");
                // The temporary PhpBytes lives until the end of this full expression, so the view
                // passed on stays valid during the replacement.
                Pval v = value::from_string(
                    str_replace_value(search, replace, value::PhpBytes(e.value).bytes(), counter, fold));
                out.set(e.key, v);
            }
        }
        return value::from_array(out);
    }
    value::PhpBytes text(subject);
    if (type_code(search) != TAVUN_T_ARRAY && type_code(replace) != TAVUN_T_ARRAY) {
        value::PhpBytes needle(search), with(replace);
        return replace_to_value(subject, text.bytes(), needle.bytes(), with.bytes(), counter, fold);
    }
    // The counter may already be above zero on entry, so only its change tells whether this call
    // replaced something.
    int64_t before = counter;
    std::string result = str_replace_value(search, replace, text.bytes(), counter, fold);
    // Nothing replaced: the subject itself when it was a string.
    if (counter == before && type_code(subject) == TAVUN_T_STRING) return subject;
    return value::from_string(std::move(result));
}

// ---- strtr ----------------------------------------------------------------------------

Pval strtr(Pval string, Pval from, Pval to) {
    // A null `to` is the array form, as an omitted one (PHP's reading).
    if (!value::is_nullish(to)) {
        value::PhpBytes s(string), f(from), t(to);
        std::string_view sv = s.bytes(), fv = f.bytes(), tv = t.bytes();
        // Surplus bytes of the longer list are ignored; if either list is empty, nothing is
        // translated.
        size_t n = fv.size() < tv.size() ? fv.size() : tv.size();
        if (n == 0 || sv.empty()) return type_code(string) == TAVUN_T_STRING ? string : value::from_str(sv);
        unsigned char map[256];
        for (int i = 0; i < 256; i++) map[i] = static_cast<unsigned char>(i);
        // Starts from the identity map and overwrites it in order, so for a repeated `from` byte
        // the last pair wins: "aa" to "xy" maps 'a' to 'y'. Each input byte is looked up once, so
        // swaps work: "ab" to "ba" turns "abba" into "baab".
        for (size_t i = 0; i < n; i++) map[static_cast<unsigned char>(fv[i])] = static_cast<unsigned char>(tv[i]);
        return make_string(sv.size(), [&](char* out) {
            for (size_t i = 0; i < sv.size(); i++) out[i] = static_cast<char>(map[static_cast<unsigned char>(sv[i])]);
        });
    }
    if (type_code(from) != TAVUN_T_ARRAY)
        errors::throw_error("TypeError", "strtr(): Argument #2 ($from) must be of type array, string given");
    value::PhpBytes s(string);
    std::string_view sv = s.bytes();
    const TavunArray* a = value::array_block(from);
    if (!a || a->count() == 0 || sv.empty()) return type_code(string) == TAVUN_T_STRING ? string : value::from_str(sv);
    // An empty key is skipped, with php-cli's warning.
    if (a->key_exists(value::empty_string())) diag::warning("strtr(): Ignoring replacement of empty string");
    // Holding the shared pointer keeps the table alive until this call is done with it.
    std::shared_ptr<const StrtrTable> table = table_for(from);
    // The translation is built in a per-thread buffer whose capacity is kept
    // between calls (a large text does not fault in fresh pages each time),
    // then copied into the result string.
    thread_local std::string scratch;
    table->apply_into(sv, scratch);
    Pval result = value::from_str(scratch);
    // Released only after the result has been made from it; a buffer above 8 MiB is not kept for
    // the thread.
    if (scratch.capacity() > (size_t{8} << 20)) std::string().swap(scratch);
    return result;
}

Pval str_ireplace(Pval search, Pval replace, Pval subject, int64_t& counter) {
    return str_replace(search, replace, subject, counter, true);
}

}  // namespace tavun::stdlib_str
