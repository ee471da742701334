// value/utf8: the runtime's one UTF-8 decoder - strict sequence checking
// (`value::utf8::sequence_length`), whole-string decoding, validation,
// repair, encoding and white space (`value::utf8`), and the code-point reader
// `value::next_utf8_char` that takes bytes as they come. A basic service of
// the value layer: the conversions, call frames, the class table, the
// function registry, JSON, serialization, htmlspecialchars, date formats and
// the regular expression engine all call it.
//
// The decoder reports an invalid sequence and how long it is; what to do
// with it (fail, replace, drop, copy) stays with each caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavun::value::utf8 {

// The sequence length a lead byte announces, without looking further: 1 for
// ASCII and stray continuation bytes, 2 from C0, 3 from E0, 4 from F0.
inline int lead_length(unsigned char b0) { return b0 < 0xC0 ? 1 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2; }

// The length (1 to 4) of the strict UTF-8 sequence at `p` (before `end`):
// no overlong forms, no surrogates, nothing above U+10FFFF. 0 when it is
// invalid; then `bad` is the length of the invalid run to step over, its
// maximal valid prefix (at least one byte, up to the end when the sequence
// is cut short there).
inline int sequence_length(const unsigned char* p, const unsigned char* end, int& bad) {
    unsigned char b0 = p[0];
    bad = 1;
    if (b0 < 0x80) return 1;
    int need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (int i = 1; i <= need; i++) {
        if (p + i >= end) return 0;
        unsigned char c = p[i];
        if (c < lo || c > hi) return 0;
        lo = 0x80;
        hi = 0xBF;
        bad = i + 1;
    }
    return need + 1;
}

// The code point of a valid sequence of `n` bytes at `p`.
inline uint32_t code_point(const unsigned char* p, int n) {
    if (n == 1) return p[0];
    uint32_t c = p[0] & (n == 2 ? 0x1Fu : n == 3 ? 0x0Fu : 0x07u);
    for (int i = 1; i < n; i++) c = (c << 6) | (p[i] & 0x3Fu);
    return c;
}

// Decodes the whole of `s` strictly into `out`; false at the first invalid
// sequence (`out` then holds the characters before it). `offsets`, when
// given, gets the byte offset of every character and then the length. The
// regular expression engine's form, inline for its per-subject loop.
inline bool decode(std::string_view s, std::vector<uint32_t>& out, std::vector<uint64_t>* offsets = nullptr) {
    out.clear();
    out.reserve(s.size());
    if (offsets) {
        offsets->clear();
        offsets->reserve(s.size() + 1);
    }
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    size_t i = 0, n = s.size();
    while (i < n) {
        if (offsets) offsets->push_back(i);
        unsigned char b = p[i];
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        int bad;
        int len = sequence_length(p + i, end, bad);
        if (len == 0) return false;
        out.push_back(code_point(p + i, len));
        i += static_cast<size_t>(len);
    }
    if (offsets) offsets->push_back(n);
    return true;
}

// Appends the UTF-8 form of `cp` (below 0x110000).
inline void append(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace tavun::value::utf8

namespace tavun::value {

// Decodes one code point at `cur` (1 to 4 bytes by the lead byte, the
// continuation bytes taken as they are, no validation) and advances `cur`.
// False at the end.
bool next_utf8_char(const char*& cur, const char* end, uint32_t& cp);

}  // namespace tavun::value

namespace tavun::value::utf8 {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid(std::string_view bytes);

// The bytes with every invalid sequence (its maximal valid prefix, or one
// byte) replaced by U+FFFD.
std::string lossy(std::string_view bytes);

// The bytes with each invalid sequence replaced by U+FFFD (`substitute`)
// or removed, stepping over invalid bytes as PHP's own text functions do
// (its JSON writer and htmlspecialchars): a lead byte with all its
// continuation bytes (an overlong form, a surrogate, a code point above
// U+10FFFF) is one invalid sequence; one cut short ends before the first
// byte that could start a character (ASCII or C2 to F4) or at the end; any
// other byte is one on its own. Valid sequences, U+FFFD among them, stay.
std::string php_repaired(std::string_view bytes, bool substitute);

// Unicode White_Space.
bool is_white_space(uint32_t cp);
// Length of the well-formed White_Space character at `s[at]`, 0 when none;
// of the one that ends at `end`, 0 when none.
size_t white_space_at(std::string_view s, size_t at);
size_t white_space_before(std::string_view s, size_t end);
// `s` with White_Space characters taken off both ends (an ill-formed
// sequence is no white space and stops the trim).
std::string_view trim_white_space(std::string_view s);

}  // namespace tavun::value::utf8
