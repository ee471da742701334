// URL splitting and reference resolution of the HTTP client.
#include <string>

#include "httpc/client.h"
#include "httpc/error_codes.h"
#include "support/ascii.h"

namespace tavun::httpc {

using namespace error_codes;

namespace {

// Splits an http or https URL into its parts and builds the absolute URL for a reference found
// relative to a base. parse_url takes the text apart from the left: scheme, authority, then path
// with query, and afterwards user info, host and port within the authority. resolve runs the base
// through parse_url and joins the reference to the origin that origin_of rebuilds. Hosts in
// brackets are stored bare, so origin_of has to put the brackets back.
const char* const BAD_URL = "URL using bad/illegal format or missing URL";

// One leading "+" is allowed, so "+80" gives 80. The range is tested after each digit, which keeps
// v far from overflowing however long the text is. `out` is written on success alone.
bool valid_port(std::string_view s, uint16_t& out) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint32_t>(c - '0');
        if (v > 65535) return false;
    }
    out = static_cast<uint16_t>(v);
    return true;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The length of the scheme when the text starts with a scheme name and
// "://"; 0 otherwise. A "://" after a "/", "?" or "#" is inside a path or a
// query, not a scheme's end.
size_t scheme_length(std::string_view s) {
    if (s.empty() || !is_alpha(s[0])) return 0;
    size_t i = 1;
    while (i < s.size() && (is_alpha(s[i]) || (s[i] >= '0' && s[i] <= '9') || s[i] == '+' || s[i] == '-' || s[i] == '.'))
        i++;
    // In "localhost:8080/x" the name run stops at the colon, but ":80" follows instead of "://",
    // so the result is 0 and parse_url assumes http.
    return s.substr(i, 3) == "://" ? i : 0;
}

// Leaves out the scheme's default port and the user info. A colon in the host marks an IPv6
// address, which needs brackets to keep it apart from the port.
std::string origin_of(const Url& u) {
    std::string host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
    std::string o = u.scheme + "://" + host;
    if (!((u.scheme == "http" && u.port == 80) || (u.scheme == "https" && u.port == 443)))
        o += ":" + std::to_string(u.port);
    return o;
}

}  // namespace

support::Result<Url, HttpError> parse_url(std::string_view text) {
    // Bytes that would change the request line's meaning never pass.
    for (unsigned char c : text)
        if (c < 0x21 || c == 0x7f) return HttpError{BAD_URL, CURLE_URL_MALFORMAT};
    Url u;
    std::string_view rest = text;
    if (size_t n = scheme_length(text)) {
        u.scheme = support::ascii_lower(text.substr(0, n));
        rest = text.substr(n + 3);
    } else {
        u.scheme = "http";
    }
    if (u.scheme != "http" && u.scheme != "https")
        return HttpError{"Protocol \"" + u.scheme + "\" not supported", CURLE_UNSUPPORTED_PROTOCOL};
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    // The fragment is cut off here, so Url::path holds path and query and starts with "/"; "?q=1"
    // alone becomes "/?q=1".
    tail = tail.substr(0, tail.find('#'));
    if (tail.empty()) u.path = "/";
    else if (tail[0] == '?') u.path = "/" + std::string(tail);
    else u.path = std::string(tail);
    std::string_view hostpart = authority;
    // The last "@" separates user info from host: "a@b@host" gives "a@b" and "host".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
        u.userinfo = std::string(authority.substr(0, at));
        hostpart = authority.substr(at + 1);
    }
    u.port = u.scheme == "https" ? 443 : 80;
    // Handled before the search for a port colon, since the address itself contains colons:
    // "[::1]:8080" gives host "::1" and port 8080.
    if (!hostpart.empty() && hostpart[0] == '[') {
        size_t close = hostpart.find(']');
        if (close == std::string_view::npos || close == 1) return HttpError{BAD_URL, CURLE_URL_MALFORMAT};
        u.host = std::string(hostpart.substr(1, close - 1));
        std::string_view after = hostpart.substr(close + 1);
        uint16_t p;
        if (!after.empty() && after[0] == ':' && valid_port(after.substr(1), p)) u.port = p;
        return u;
    }
    size_t colon = hostpart.rfind(':');
    // A colon with nothing after it is no port; "host:" goes to the branch below, loses the colon
    // and keeps the default port.
    if (colon != std::string_view::npos && colon + 1 < hostpart.size()) {
        uint16_t p;
        if (!valid_port(hostpart.substr(colon + 1), p)) return HttpError{"Port number was not a decimal number", CURLE_URL_MALFORMAT};
        u.port = p;
        hostpart = hostpart.substr(0, colon);
    } else {
        while (!hostpart.empty() && hostpart.back() == ':') hostpart.remove_suffix(1);
    }
    // Tested after the port is removed, so that ":8080" is refused as well.
    if (hostpart.empty()) return HttpError{BAD_URL, CURLE_URL_MALFORMAT};
    u.host = std::string(hostpart);
    return u;
}

std::string resolve(std::string_view base, std::string_view reference) {
    auto parsed = parse_url(base);
    if (!parsed) return std::string(reference);
    const Url& b = parsed.value();
    if (scheme_length(reference)) return std::string(reference);
    std::string origin = origin_of(b);
    // Has to precede the test for a single "/", which would otherwise take "//other/x" for a path
    // on the base's host.
    if (reference.substr(0, 2) == "//") return b.scheme + "://" + std::string(reference.substr(2));
    if (!reference.empty() && reference[0] == '/') return origin + std::string(reference);
    // RFC 3986 5.2.2: an empty reference is the base itself (without its
    // fragment); a reference of only a query keeps the base's whole path.
    if (reference.empty()) return origin + b.path;
    std::string_view bpath = b.path;
    // The query goes before the last slash is searched for, as it may contain slashes too. With
    // base path "/a/b?p=/x" and reference "c", the directory is "/a/" and the result ends in
    // "/a/c".
    bpath = bpath.substr(0, bpath.find('?'));
    if (reference[0] == '?') return origin + std::string(bpath) + std::string(reference);
    if (reference[0] == '#') return origin + b.path;
    size_t slash = bpath.rfind('/');
    std::string dir = slash == std::string_view::npos ? "/" : std::string(bpath.substr(0, slash + 1));
    return origin + dir + std::string(reference);
}

}  // namespace tavun::httpc
