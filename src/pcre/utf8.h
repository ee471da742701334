// pcre/utf8: the engine's names for the strict UTF-8 decoding of patterns
// and subjects and for encoding; both are value/utf8's inline forms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "value/utf8.h"

namespace tavun::pcre {

inline void utf8_append(std::string& out, uint32_t c) { value::utf8::append(out, c); }

inline bool utf8_decode(std::string_view s, std::vector<uint32_t>& out, std::vector<uint64_t>* offsets = nullptr) {
    return value::utf8::decode(s, out, offsets);
}

}  // namespace tavun::pcre
