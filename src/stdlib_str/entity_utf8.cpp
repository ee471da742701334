// The UTF-8 policy of htmlspecialchars.
#include "stdlib_str/entity_utf8.h"

#include "value/convert.h"
#include "value/pval.h"
#include "value/utf8.h"

namespace tavun::stdlib_str {

std::optional<std::string> valid_utf8_for_entities(std::string_view bytes, int64_t flags) {
    if (value::utf8::is_valid(bytes)) return std::string(bytes);
    bool substitute = flags & 8, ignore = flags & 4;
    if (!substitute && !ignore) return std::nullopt;
    std::string out;
    out.reserve(bytes.size() + 8);
    auto p = reinterpret_cast<const unsigned char*>(bytes.data());
    auto end = p + bytes.size();
    while (p < end) {
        int bad = 0;
        int n = value::utf8::sequence_length(p, end, bad);
        if (n) {
            out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
            p += n;
        } else {
            if (substitute) out += "\xEF\xBF\xBD";
            p += bad;
        }
    }
    return out;
}

std::string bytes(Pval v) {
    if (value::is_string(v)) return std::string(value::string_bytes(v));
    return value::to_string_lossy(v);
}

}  // namespace tavun::stdlib_str
