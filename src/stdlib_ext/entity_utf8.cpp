// The UTF-8 policy of htmlspecialchars.
#include "stdlib_ext/entity_utf8.h"

#include "value/convert.h"
#include "value/pval.h"
#include "value/utf8.h"

namespace tavun::stdlib_ext {

namespace {

// Length of the valid sequence at p, or 0 with `bad` set to the length of
// the invalid run to skip (its valid prefix, at least one byte; up to the
// end when the sequence is cut short there).
size_t sequence_at(const unsigned char* p, const unsigned char* end, size_t& bad) {
    unsigned c = *p;
    size_t need;
    unsigned lo = 0x80, hi = 0xBF;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    size_t i = 1;
    for (; i <= need; i++) {
        if (p + i >= end) {
            bad = i;  // cut short at the end: one invalid run to the end
            return 0;
        }
        unsigned b = p[i];
        unsigned l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
        if (b < l || b > h) {
            bad = i;
            return 0;
        }
    }
    return need + 1;
}

}  // namespace

std::optional<std::string> valid_utf8_for_entities(std::string_view bytes, int64_t flags) {
    if (value::utf8::is_valid(bytes)) return std::string(bytes);
    bool substitute = flags & 8, ignore = flags & 4;
    if (!substitute && !ignore) return std::nullopt;
    std::string out;
    out.reserve(bytes.size() + 8);
    auto p = reinterpret_cast<const unsigned char*>(bytes.data());
    auto end = p + bytes.size();
    while (p < end) {
        size_t bad = 0;
        size_t n = sequence_at(p, end, bad);
        if (n) {
            out.append(reinterpret_cast<const char*>(p), n);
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

}  // namespace tavun::stdlib_ext
