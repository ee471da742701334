// Cores of the trim family and str_replace.
#include "builtins/strings.h"

#include <cstring>

#include "errors/errors.h"
#include "value/array.h"
#include "value/pval.h"

namespace tavun::builtins {

namespace {

// A string value's own bytes, or another value's text form.
struct Bytes {
    std::string owned;
    // Refers either to the value's own bytes or to owned, so the Bytes must stay alive and in
    // place while the view is used; the view in a copy would still point at the first object's
    // owned.
    std::string_view view;
    explicit Bytes(const Pval& v) {
        if (type_code(v) == TAVUN_T_STRING) {
            view = value::string_bytes(v);
        } else {
            owned = value::to_string_lossy(v);
            view = owned;
        }
    }
};

struct CharSet {
    bool in[256] = {};
};

CharSet build_set(Pval characters) {
    CharSet set;
    if (type_code(characters) == TAVUN_T_ABSENT || type_code(characters) == TAVUN_T_NULL) {
        for (unsigned char c : {' ', '\t', '\n', '\r', '\0', '\v'}) set.in[c] = true;
        return set;
    }
    Bytes list(characters);
    auto s = reinterpret_cast<const unsigned char*>(list.view.data());
    size_t n = list.view.size();
    for (size_t i = 0; i < n;) {
        // A range needs four bytes and an upper end not below the lower one: "a..e" sets five
        // entries, while "e..a" or a trailing "a.." is taken byte by byte, dots included.
        if (i + 3 < n && s[i + 1] == '.' && s[i + 2] == '.' && s[i + 3] >= s[i]) {
            // The counter is wider than a byte, so a range ending at 0xFF stops at 256 instead of
            // wrapping to 0 forever.
            for (unsigned c = s[i]; c <= s[i + 3]; c++) set.in[c] = true;
            i += 4;
        } else {
            set.in[s[i]] = true;
            i++;
        }
    }
    return set;
}

}  // namespace

Pval trim_chars(Pval subject, Pval characters, bool left, bool right) {
    CharSet set = build_set(characters);
    Bytes b(subject);
    auto s = reinterpret_cast<const unsigned char*>(b.view.data());
    size_t start = 0, end = b.view.size();
    if (left)
        while (start < end && set.in[s[start]]) start++;
    if (right)
        while (end > start && set.in[s[end - 1]]) end--;
    // An untouched string is handed back as the same value, without building a new one. Other
    // types always take the next line, since the result must be a string: 42 becomes "42".
    if (start == 0 && end == b.view.size() && type_code(subject) == TAVUN_T_STRING) return subject;
    return value::from_str(b.view.substr(start, end - start));
}

std::string replace_all(std::string_view subject, std::string_view needle, std::string_view replacement,
                        int64_t& counter) {
    // An empty needle would be found at pos itself and never move it on, so the loop below would
    // not end; the subject comes back unchanged and uncounted.
    if (needle.empty() || needle.size() > subject.size()) return std::string(subject);
    std::string out;
    out.reserve(subject.size());
    size_t pos = 0;
    for (;;) {
        size_t hit = subject.find(needle, pos);
        if (hit == std::string_view::npos) break;
        out.append(subject.data() + pos, hit - pos);
        out.append(replacement);
        counter++;
        // The search resumes after the match in the subject, so matches do not overlap and
        // replacements are not searched again: "aa" to "b" turns "aaa" into "ba" with one count.
        pos = hit + needle.size();
    }
    out.append(subject.data() + pos, subject.size() - pos);
    return out;
}

std::string str_replace_value(Pval search, Pval replace, std::string_view subject, int64_t& counter) {
    if (type_code(search) == TAVUN_T_ARRAY) {
        const TavunArray* s = value::array_block(search);
        if (!s || s->count() == 0) return std::string(subject);
        const TavunArray* r = type_code(replace) == TAVUN_T_ARRAY ? value::array_block(replace) : nullptr;
        std::string fixed;
        if (type_code(replace) != TAVUN_T_ARRAY) fixed = Bytes(replace).view;
        std::string cur(subject);
        // Pairs go by position, not by key, and each pass works on the result of the one before:
        // searching [a, b] with replacements [b, c] turns "a" into "b" and then "c", counting 2. A
        // search entry beyond the replacement array gets empty text, which deletes its matches.
        for (uint64_t i = 0; i < s->count(); i++) {
            Bytes needle(s->entries[i].value);
            std::string with;
            if (type_code(replace) == TAVUN_T_ARRAY) {
                if (r && i < r->count()) with = Bytes(r->entries[i].value).view;
            } else {
                with = fixed;
            }
            cur = replace_all(cur, needle.view, with, counter);
        }
        return cur;
    }
    if (type_code(replace) == TAVUN_T_ARRAY)
        errors::throw_error("TypeError",
                            "str_replace(): Argument #2 ($replace) must be of type string when argument #1 ($search) "
                            "is a string");
    Bytes needle(search), with(replace);
    return replace_all(subject, needle.view, with.view, counter);
}

// Adds to counter across all elements and never resets it, so the caller starts it at zero.
Pval str_replace(Pval search, Pval replace, Pval subject, int64_t& counter) {
    if (type_code(subject) == TAVUN_T_ARRAY) {
        const TavunArray* a = value::array_block(subject);
        TavunArray out = TavunArray::with_capacity(a ? a->count() : 0);
        if (a) {
            for (const Entry& e : a->entries) {
                Pval v = e.value;
                if (type_code(v) == TAVUN_T_ARRAY) {
                    // A nested array is passed on unsearched; the subject and the result now both
                    // refer to it, hence the mark.
                    if (TavunArray* inner = value::array_block(v)) inner->shared = 1;
                } else {
                    v = value::from_string(str_replace_value(search, replace, Bytes(e.value).view, counter));
                }
                out.set(e.key, v);
            }
        }
        return value::from_array(out);
    }
    return value::from_string(str_replace_value(search, replace, Bytes(subject).view, counter));
}

}  // namespace tavun::builtins
