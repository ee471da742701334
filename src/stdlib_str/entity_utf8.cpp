// The UTF-8 policy of htmlspecialchars.
#include "stdlib_str/entity_utf8.h"

#include "value/convert.h"
#include "value/pval.h"
#include "value/utf8.h"

namespace tavun::stdlib_str {

// Turns a value into bytes, and bytes into valid UTF-8 or nothing; php_repaired is told only
// whether bit 8 is set, so replacement wins over removal when both bits are.
std::optional<std::string> valid_utf8_for_entities(std::string_view bytes, int64_t flags) {
    if (value::utf8::is_valid(bytes)) return std::string(bytes);
    bool substitute = flags & 8, ignore = flags & 4;
    if (!substitute && !ignore) return std::nullopt;
    return value::utf8::php_repaired(bytes, substitute);
}

std::string bytes(Pval v) {
    if (value::is_string(v)) return std::string(value::string_bytes(v));
    return value::to_string_lossy(v);
}

}  // namespace tavun::stdlib_str
