// stdlib_str/url: percent-encoding, form and query keys, parse_url
// (stdlib_str::url_encode, stdlib_str::query_set ...), the URL part of the
// string built-ins (their rows: include/tavun/fn/url.def).
//
// The codecs work on bytes and accept every input. query_set stores one
// already-decoded form, query or cookie field under a PHP key with bracket
// nesting ("a[b][]"); the HTTP server fills $_GET, $_POST and $_COOKIE with it
// and the runtime's superglobals use it for cookie names and uploaded files.
// Keys arrive from the network, so query_set works iteratively, edits the
// arrays it builds in place (no copy per level, so n appends to one field cost
// O(n)), and refuses keys nested more than MAX_KEY_NESTING brackets deep.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "value/array.h"
#include "value/pval.h"

namespace tavun::stdlib_str {

// urlencode (raw = false: space as "+", "~" encoded) and rawurlencode (raw =
// true: RFC 3986 unreserved bytes kept, space as "%20").
std::string url_encode(std::string_view bytes, bool raw);
// urldecode (plus = true: "+" is a space) and rawurldecode (plus = false). A
// "%" without two hex digits after it is kept.
std::string url_decode(std::string_view bytes, bool plus);

// The deepest bracket nesting a key may have, as PHP's default
// max_input_nesting_level.
inline constexpr size_t MAX_KEY_NESTING = 64;

// Stores `value` in `array` under the PHP form key `key`. Returns false when
// the key is nested deeper than MAX_KEY_NESTING: then, as PHP does, the value
// is dropped and the key's base name is removed from `array`.
bool query_set(TavunArray& array, std::string_view key, Pval value);

// parse_url's components, in result order.
struct UrlParts {
    std::optional<std::string> scheme, host;
    std::optional<int64_t> port;
    std::optional<std::string> user, pass, path, query, fragment;
};
// Parses `text` (valid UTF-8 as the entry point passes it); nullopt when the
// authority holds an unusable port.
std::optional<UrlParts> parse_url(std::string_view text);
// parse_url(url, component) as the built-in returns it.
Pval parse_url_value(Pval url, Pval component);

}  // namespace tavun::stdlib_str
