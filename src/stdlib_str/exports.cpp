// The exported entry points of the byte-string built-ins. Every body runs
// through errors::boundary, so a Raise (a ValueError, a throwing __toString)
// becomes a PHP throw only after the C++ frames are gone.
#include "errors/errors.h"
#include "gc/native_borrow.h"
#include "stdlib_str/builtins.h"
#include "stdlib_str/replace.h"
#include "value/array.h"
#include "value/pval.h"

using namespace tavun;
namespace s = tavun::stdlib_str;

extern "C" {

// ---- search, comparison and extraction ----

TAVUN_API Pval tavun_strlen(Pval str) {
    if (value::is_string(str)) return value::integer(static_cast<int64_t>(value::string_length(str)));
    return errors::boundary([&] { return s::strlen(str); });
}
TAVUN_API Pval tavun_strpos(Pval h, Pval n, Pval offset) {
    return errors::boundary([&] { return s::strpos(h, n, offset); });
}
TAVUN_API Pval tavun_fn_stripos(Pval h, Pval n, Pval offset) {
    return errors::boundary([&] { return s::stripos(h, n, offset); });
}
TAVUN_API Pval tavun_fn_strrpos(Pval h, Pval n, Pval offset) {
    return errors::boundary([&] { return s::strrpos(h, n, offset); });
}
TAVUN_API Pval tavun_fn_strripos(Pval h, Pval n, Pval offset) {
    return errors::boundary([&] { return s::strripos(h, n, offset); });
}
TAVUN_API Pval tavun_str_contains(Pval h, Pval n) {
    return errors::boundary([&] { return s::str_contains(h, n); });
}
TAVUN_API Pval tavun_str_starts_with(Pval h, Pval n) {
    return errors::boundary([&] { return s::str_starts_with(h, n); });
}
TAVUN_API Pval tavun_str_ends_with(Pval h, Pval n) {
    return errors::boundary([&] { return s::str_ends_with(h, n); });
}
TAVUN_API Pval tavun_substr(Pval str, Pval offset, Pval length) {
    return errors::boundary([&] { return s::substr(str, offset, length); });
}
TAVUN_API Pval tavun_fn_strstr(Pval h, Pval n, Pval before) {
    return errors::boundary([&] { return s::strstr(h, n, before); });
}
TAVUN_API Pval tavun_fn_strcmp(Pval a, Pval b) {
    return errors::boundary([&] { return s::strcmp(a, b); });
}
TAVUN_API Pval tavun_fn_strcoll(Pval a, Pval b) {
    return errors::boundary([&] { return s::strcmp(a, b); });
}
TAVUN_API Pval tavun_fn_strcasecmp(Pval a, Pval b) {
    return errors::boundary([&] { return s::strcasecmp(a, b); });
}
TAVUN_API Pval tavun_fn_strncmp(Pval a, Pval b, Pval length) {
    return errors::boundary([&] { return s::strncmp(a, b, length); });
}
TAVUN_API Pval tavun_fn_strncasecmp(Pval a, Pval b, Pval length) {
    return errors::boundary([&] { return s::strncasecmp(a, b, length); });
}
TAVUN_API Pval tavun_fn_strspn(Pval subject, Pval mask, Pval offset, Pval length) {
    return errors::boundary([&] { return s::strspn(subject, mask, offset, length); });
}
TAVUN_API Pval tavun_fn_strcspn(Pval subject, Pval mask, Pval offset, Pval length) {
    return errors::boundary([&] { return s::strcspn(subject, mask, offset, length); });
}
TAVUN_API Pval tavun_fn_ord(Pval str) {
    return errors::boundary([&] { return s::ord(str); });
}
TAVUN_API Pval tavun_fn_chr(Pval code) {
    return errors::boundary([&] { return s::chr(code); });
}
TAVUN_API Pval tavun_fn_substr_count(Pval h, Pval n, Pval offset, Pval length) {
    return errors::boundary([&] { return s::substr_count(h, n, offset, length); });
}

// ---- splitting, joining, trimming and case ----

TAVUN_API Pval tavun_explode(Pval separator, Pval str, Pval limit) {
    return errors::boundary([&] { return gc::with_native_borrow([&] { return s::explode(separator, str, limit); }); });
}
TAVUN_API Pval tavun_implode(Pval separator, Pval array) {
    return errors::boundary([&] { return s::implode(separator, array); });
}
TAVUN_API Pval tavun_fn_str_split(Pval str, Pval length) {
    return errors::boundary([&] { return gc::with_native_borrow([&] { return s::str_split(str, length); }); });
}
TAVUN_API Pval tavun_fn_str_getcsv(Pval str, Pval separator, Pval enclosure) {
    return errors::boundary(
        [&] { return gc::with_native_borrow([&] { return s::str_getcsv(str, separator, enclosure); }); });
}
TAVUN_API Pval tavun_fn_strtok(Pval str, Pval token) {
    return errors::boundary([&] { return s::strtok(str, token); });
}
TAVUN_API Pval tavun_strtolower(Pval str) {
    return errors::boundary([&] { return s::strtolower(str); });
}
TAVUN_API Pval tavun_strtoupper(Pval str) {
    return errors::boundary([&] { return s::strtoupper(str); });
}
TAVUN_API Pval tavun_fn_ucwords(Pval str, Pval delimiters) {
    return errors::boundary([&] { return s::ucwords(str, delimiters); });
}
TAVUN_API Pval tavun_str_repeat(Pval str, Pval times) {
    return errors::boundary([&] { return s::str_repeat(str, times); });
}
TAVUN_API Pval tavun_fn_strip_tags(Pval str, Pval allowed) {
    return errors::boundary([&] { return s::strip_tags(str, allowed); });
}
TAVUN_API Pval tavun_fn_stripslashes(Pval str) {
    return errors::boundary([&] { return s::stripslashes(str); });
}

TAVUN_API Pval tavun_trim(Pval str, Pval characters) {
    return errors::boundary([&] { return s::trim_chars(str, characters, true, true); });
}
TAVUN_API Pval tavun_ltrim(Pval str, Pval characters) {
    return errors::boundary([&] { return s::trim_chars(str, characters, true, false); });
}
TAVUN_API Pval tavun_rtrim(Pval str, Pval characters) {
    return errors::boundary([&] { return s::trim_chars(str, characters, false, true); });
}
TAVUN_API Pval tavun_fn_chop(Pval str, Pval characters) {
    return errors::boundary([&] { return s::trim_chars(str, characters, false, true); });
}

// ---- replacement ----

TAVUN_API Pval tavun_fn_str_replace(Pval search, Pval replace, Pval subject) {
    return errors::boundary([&]() -> Pval {
        return gc::with_native_borrow([&] {
            int64_t count = 0;
            Pval result = s::str_replace(search, replace, subject, count);
            return value::list_from_values({value::integer(count), result});
        });
    });
}

TAVUN_API Pval tavun_fn_str_ireplace(Pval search, Pval replace, Pval subject) {
    return errors::boundary([&]() -> Pval {
        return gc::with_native_borrow([&] {
            int64_t count = 0;
            Pval result = s::str_ireplace(search, replace, subject, count);
            return value::list_from_values({value::integer(count), result});
        });
    });
}

TAVUN_API Pval tavun_fn_strtr(Pval str, Pval from, Pval to) {
    return errors::boundary([&] { return s::strtr(str, from, to); });
}

TAVUN_API Pval tavun_str_replace(Pval search, Pval replace, Pval subject) {
    return errors::boundary([&]() -> Pval {
        return gc::with_native_borrow([&] {
            int64_t count = 0;
            return s::str_replace(search, replace, subject, count);
        });
    });
}

// ---- Base64 and hexadecimal ----

TAVUN_API Pval tavun_base64_encode(Pval str) {
    return errors::boundary([&] { return s::base64_encode(str); });
}
TAVUN_API Pval tavun_base64_decode(Pval str) {
    return errors::boundary([&] { return s::base64_decode(str, value::absent()); });
}
TAVUN_API Pval tavun_base64_decode_strict(Pval str, Pval strict) {
    return errors::boundary([&] { return s::base64_decode(str, strict); });
}
TAVUN_API Pval tavun_fn_bin2hex(Pval str) {
    return errors::boundary([&] { return s::bin2hex(str); });
}
TAVUN_API Pval tavun_fn_hex2bin(Pval str) {
    return errors::boundary([&] { return s::hex2bin(str); });
}

}  // extern "C"
