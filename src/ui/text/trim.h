// ui/text/trim: the UI's one trim of Unicode white space, used where style
// values and theme token names are read. Bytes that do not decode as strict
// UTF-8 are never white space, so invalid text is kept as it is.
#pragma once

#include <string_view>

#include "value/utf8.h"

namespace tavun::ui::text {

inline std::string_view trim_white_space(std::string_view s) {
    const auto* base = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = base + s.size();
    size_t first = s.size(), last = 0;  // the first and past-the-last bytes that are not white space
    for (size_t i = 0; i < s.size();) {
        int bad = 0;
        int n = value::utf8::sequence_length(base + i, end, bad);
        bool space = n > 0 && value::utf8::is_white_space(value::utf8::code_point(base + i, n));
        size_t step = n > 0 ? static_cast<size_t>(n) : static_cast<size_t>(bad);
        if (!space) {
            if (first == s.size()) first = i;
            last = i + step;
        }
        i += step;
    }
    return first == s.size() ? std::string_view() : s.substr(first, last - first);
}

}  // namespace tavun::ui::text
