// The PEM armour reader of the key parsers.
#include "crypto/pem.h"

namespace tavun::crypto {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

PemText read_pem_text(std::string_view text) {
    PemText out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!out.has_begin && line.size() >= 10 && line.substr(0, 10) == "-----BEGIN") {
            out.begin_line = line;
            out.has_begin = true;
        }
        if (line.substr(0, 5) != "-----") out.body.append(trim(line));
        if (last) break;
        start = end + 1;
    }
    return out;
}

}  // namespace tavun::crypto
