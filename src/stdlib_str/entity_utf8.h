// stdlib_str/entity_utf8: the UTF-8 policy of htmlspecialchars and the byte
// rule of its first argument.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tavun.h"

namespace tavun::stdlib_str {

// Valid UTF-8 unchanged; otherwise, with flag 8, each invalid sequence (the
// shortest run validation rejects) becomes U+FFFD, with flag 4 alone it is
// removed, and with neither the result is nothing.
std::optional<std::string> valid_utf8_for_entities(std::string_view bytes, int64_t flags);

// A string value's bytes as they are, any other value's string form.
std::string bytes(Pval v);

}  // namespace tavun::stdlib_str
