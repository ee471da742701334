// Cores of the trim family and str_replace.
#include "stdlib_str/replace.h"

#include <cstring>

#include "errors/errors.h"
#include "ops/convert.h"
#include "value/array.h"
#include "value/pval.h"

namespace tavun::stdlib_str {

namespace {

struct CharSet {
    bool in[256] = {};
};

CharSet build_set(Pval characters) {
    CharSet set;
    if (type_code(characters) == TAVUN_T_ABSENT || type_code(characters) == TAVUN_T_NULL) {
        for (unsigned char c : {' ', '\t', '\n', '\r', '\0', '\v'}) set.in[c] = true;
        return set;
    }
    value::PhpBytes list(characters);
    const std::string_view text = list.bytes();
    auto s = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size();
    for (size_t i = 0; i < n;) {
        if (i + 3 < n && s[i + 1] == '.' && s[i + 2] == '.' && s[i + 3] >= s[i]) {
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
    value::PhpBytes b(subject);
    const std::string_view text = b.bytes();
    auto s = reinterpret_cast<const unsigned char*>(text.data());
    size_t start = 0, end = text.size();
    if (left)
        while (start < end && set.in[s[start]]) start++;
    if (right)
        while (end > start && set.in[s[end - 1]]) end--;
    if (start == 0 && end == text.size() && type_code(subject) == TAVUN_T_STRING) return subject;
    return value::from_str(text.substr(start, end - start));
}

std::string replace_all(std::string_view subject, std::string_view needle, std::string_view replacement,
                        int64_t& counter) {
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
        if (type_code(replace) != TAVUN_T_ARRAY) fixed = value::PhpBytes(replace).bytes();
        std::string cur(subject);
        for (uint64_t i = 0; i < s->count(); i++) {
            value::PhpBytes needle(s->entries[i].value);
            std::string with;
            if (type_code(replace) == TAVUN_T_ARRAY) {
                if (r && i < r->count()) with = value::PhpBytes(r->entries[i].value).bytes();
            } else {
                with = fixed;
            }
            cur = replace_all(cur, needle.bytes(), with, counter);
        }
        return cur;
    }
    if (type_code(replace) == TAVUN_T_ARRAY)
        errors::throw_error("TypeError",
                            "str_replace(): Argument #2 ($replace) must be of type string when argument #1 ($search) "
                            "is a string");
    value::PhpBytes needle(search), with(replace);
    return replace_all(subject, needle.bytes(), with.bytes(), counter);
}

Pval str_replace(Pval search, Pval replace, Pval subject, int64_t& counter) {
    if (type_code(subject) == TAVUN_T_ARRAY) {
        const TavunArray* a = value::array_block(subject);
        TavunArray out = TavunArray::with_capacity(a ? a->count() : 0);
        if (a) {
            for (const Entry& e : a->entries) {
                Pval v = e.value;
                if (type_code(v) == TAVUN_T_ARRAY) {
                    if (TavunArray* inner = value::array_block(v)) inner->shared = 1;
                } else {
                    v = value::from_string(str_replace_value(search, replace, value::PhpBytes(e.value).bytes(), counter));
                }
                out.set(e.key, v);
            }
        }
        return value::from_array(out);
    }
    return value::from_string(str_replace_value(search, replace, value::PhpBytes(subject).bytes(), counter));
}

}  // namespace tavun::stdlib_str
