/*
 * Checks, repairs and trims UTF-8 text given as raw bytes. `is_valid`, `lossy` and `php_repaired`
 * leave the judgement to `sequence_length` and differ in what they do when it returns 0: stop,
 * step over `bad` bytes, or step over the run that `php_invalid_run` measures. `next_utf8_char`
 * skips that check and takes bytes as they come. The white-space functions match encoded bytes
 * directly, and `trim_white_space` is built from the forward and the backward probe. No state is
 * kept between calls.
 */
#include "value/utf8.h"

#include <cstring>

namespace tavun::value {

bool next_utf8_char(const char*& cur, const char* end, uint32_t& cp) {
    if (cur >= end) return false;
    auto b0 = static_cast<unsigned char>(*cur);
    int n = utf8::lead_length(b0);
    // A sequence cut short is decoded from the bytes that are left, so `cur` never passes `end`.
    if (end - cur < n) n = static_cast<int>(end - cur);
    uint32_t c;
    switch (n) {
        case 1: c = b0; break;
        case 2: c = b0 & 0x1Fu; break;
        case 3: c = b0 & 0x0Fu; break;
        default: c = b0 & 0x07u; break;
    }
    for (int i = 1; i < n; i++) c = (c << 6) | (static_cast<unsigned char>(cur[i]) & 0x3Fu);
    cur += n;
    cp = c;
    return true;
}

}  // namespace tavun::value

namespace tavun::value::utf8 {

bool is_valid(std::string_view bytes) {
    auto p = reinterpret_cast<const unsigned char*>(bytes.data());
    auto end = p + bytes.size();
    while (p < end) {
        // Runs of ASCII eight bytes at a time.
        while (end - p >= 8) {
            uint64_t w;
            std::memcpy(&w, p, 8);
            // The mask picks the top bit of all eight bytes; one set bit sends the word to the
            // per-sequence check below.
            if (w & 0x8080808080808080ull) break;
            p += 8;
        }
        if (p >= end) break;
        if (*p < 0x80) {
            p++;
            continue;
        }
        int bad;
        int n = sequence_length(p, end, bad);
        if (n == 0) return false;
        p += n;
    }
    return true;
}

std::string lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + 8);
    auto p = reinterpret_cast<const unsigned char*>(bytes.data());
    auto end = p + bytes.size();
    while (p < end) {
        int bad;
        int n = sequence_length(p, end, bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            p += bad;
        } else {
            out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
            p += n;
        }
    }
    return out;
}

namespace {

// How many bytes the invalid sequence at `p` spans, by PHP's rule above.
size_t php_invalid_run(const unsigned char* p, const unsigned char* end) {
    auto trail = [](unsigned char c) { return c >= 0x80 && c <= 0xBF; };
    auto lead = [](unsigned char c) { return c < 0x80 || (c >= 0xC2 && c <= 0xF4); };
    const unsigned char c = p[0];
    if (c < 0xC2 || c > 0xF4) return 1;
    const size_t avail = static_cast<size_t>(end - p);
    const size_t need = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // E0 80 80 is complete and gives 3, though the strict check sets `bad` to 1 for it. E2 82 41
    // is not complete and gives 2, because 41 could start a character.
    bool complete = avail >= need;
    for (size_t i = 1; complete && i < need; i++) complete = trail(p[i]);
    if (complete) return need;
    for (size_t i = 1; i < need; i++)
        if (i >= avail || lead(p[i])) return i;
    return need;
}

}  // namespace

std::string php_repaired(std::string_view bytes, bool substitute) {
    std::string out;
    out.reserve(bytes.size() + 8);
    auto p = reinterpret_cast<const unsigned char*>(bytes.data());
    auto end = p + bytes.size();
    while (p < end) {
        int bad = 0;
        if (int n = sequence_length(p, end, bad)) {
            out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
            p += n;
            continue;
        }
        if (substitute) out += "\xEF\xBF\xBD";
        p += php_invalid_run(p, end);
    }
    return out;
}

bool is_white_space(uint32_t cp) {
    if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
    if (cp < 0x85) return false;
    return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
           cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

size_t white_space_at(std::string_view s, size_t at) {
    if (at >= s.size()) return 0;
    unsigned char c = static_cast<unsigned char>(s[at]);
    if (c == ' ' || (c >= 9 && c <= 13)) return 1;
    if (c < 0x80) return 0;
    // Reads 0 past the end, which matches none of the bytes compared below, so a cut-short
    // character gives 0.
    auto byte = [&](size_t i) { return at + i < s.size() ? static_cast<unsigned char>(s[at + i]) : 0; };
    if (c == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
    if (c == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;  // U+1680
    if (c == 0xE2 && byte(1) == 0x80) {
        unsigned char d = byte(2);
        if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
    }
    if (c == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // U+3000
    return 0;
}

size_t white_space_before(std::string_view s, size_t end) {
    // No White_Space character is longer than 3 bytes. The length found must equal `len`, so a
    // character that begins here but ends elsewhere does not count.
    for (size_t len = 1; len <= 3 && len <= end; len++)
        if (white_space_at(s, end - len) == len) return len;
    return 0;
}

std::string_view trim_white_space(std::string_view s) {
    size_t a = 0, b = s.size();
    while (size_t n = white_space_at(s, a)) a += n;
    while (b > a) {
        // The cut view keeps bytes already trimmed out of sight. A character found here cannot
        // reach below `a`, since the front loop took whole characters only.
        size_t n = white_space_before(s.substr(0, b), b);
        if (!n) break;
        b -= n;
    }
    return s.substr(a, b - a);
}

}  // namespace tavun::value::utf8
