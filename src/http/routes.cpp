// Path patterns with captures ("/users/{id}").
#include <vector>

#include "http/http.h"
#include "value/utf8.h"

namespace tavun::http {

namespace {

std::vector<std::string_view> segments(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    std::vector<std::string_view> out;
    for (;;) {
        size_t slash = s.find('/');
        out.push_back(s.substr(0, slash));
        if (slash == std::string_view::npos) return out;
        s.remove_prefix(slash + 1);
    }
}

}  // namespace

std::optional<std::vector<Capture>> match_route(std::string_view pattern, std::string_view path) {
    std::vector<std::string_view> p = segments(pattern), q = segments(path);
    if (p.size() != q.size()) return std::nullopt;
    std::vector<Capture> captures;
    for (size_t i = 0; i < p.size(); i++) {
        std::string_view seg = p[i];
        if (seg.size() >= 3 && seg.front() == '{' && seg.back() == '}') {
            // Decoded as a query value is: "+" becomes a space. Whatever it
            // decodes to ("a/b" from %2F, "..") is the handler's to judge:
            // the same text reaches it through the query anyway.
            captures.push_back({std::string(seg.substr(1, seg.size() - 2)), value::utf8::lossy(url_decode_bytes(q[i]))});
        } else if (seg != q[i]) {
            return std::nullopt;
        }
    }
    return captures;
}

}  // namespace tavun::http
