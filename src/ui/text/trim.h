// ui/text/trim: the UI's one trim of Unicode white space, used where style
// values and theme token names are read. Bytes that do not decode as strict
// UTF-8 are never white space, so invalid text is kept as it is.
#pragma once

#include <string_view>

#include "value/utf8.h"

namespace tavun::ui::text {

inline std::string_view trim_white_space(std::string_view s) {
    auto space_at = [&](size_t i, int& n) {
        const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
        const auto* end = reinterpret_cast<const unsigned char*>(s.data()) + s.size();
        int bad = 0;
        n = value::utf8::sequence_length(p, end, bad);
        if (bad || n <= 0) {
            n = 1;
            return false;
        }
        return value::utf8::is_white_space(value::utf8::code_point(p, n));
    };
    size_t start = 0;
    int n = 0;
    while (start < s.size() && space_at(start, n)) start += static_cast<size_t>(n);
    s.remove_prefix(start);
    // From the end: step back over continuation bytes to a lead byte.
    while (!s.empty()) {
        size_t i = s.size() - 1;
        while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && s.size() - i < 4) i--;
        if (!space_at(i, n) || i + static_cast<size_t>(n) != s.size()) break;
        s.remove_suffix(s.size() - i);
    }
    return s;
}

}  // namespace tavun::ui::text
