// builtins/json/lex: the lexical reading under JSON text that json_decode's
// value builder and the key-value store's reader (storage/kvdb.cpp) share -
// white space, the run of a number and strings. Inline: the builder calls
// them once per token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "value/utf8.h"

namespace tavun::builtins::json_lex {

// Skips Unicode White_Space from `p` (an invalid byte is no white space).
inline void skip_white_space(std::string_view t, size_t& p) {
    while (p < t.size()) {
        auto c = static_cast<unsigned char>(t[p]);
        if (c < 0x80) {
            if (c == ' ' || (c >= 9 && c <= 13)) {
                p++;
                continue;
            }
            return;
        }
        const char* cur = t.data() + p;
        uint32_t cp;
        value::next_utf8_char(cur, t.data() + t.size(), cp);
        if (!value::utf8::is_white_space(cp)) return;
        p = static_cast<size_t>(cur - t.data());
    }
}

// The bytes a number's text may hold; the caller decides what the run means.
inline bool is_number_char(char c) {
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

// The run of number bytes at `p`; `p` ends past it.
inline std::string_view number_run(std::string_view t, size_t& p) {
    size_t s = p;
    while (p < t.size() && is_number_char(t[p])) p++;
    return t.substr(s, p - s);
}

inline bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
inline uint32_t hex_value(char c) {
    if (c <= '9') return static_cast<uint32_t>(c - '0');
    if (c >= 'a') return static_cast<uint32_t>(c - 'a' + 10);
    return static_cast<uint32_t>(c - 'A' + 10);
}

// Four hex digits at `at` as a unit; false otherwise.
inline bool read_hex4(std::string_view t, size_t at, uint32_t& unit) {
    if (at + 4 > t.size()) return false;
    uint32_t u = 0;
    for (size_t i = 0; i < 4; i++) {
        if (!is_hex(t[at + i])) return false;
        u = u * 16 + hex_value(t[at + i]);
    }
    unit = u;
    return true;
}

// Which escapes a string knows. Json: all of JSON's, \u with surrogate
// pairs (an unpaired unit, or four characters that are no unit, yield
// nothing). Store: only \n, \r and \t (the key-value file's writer escapes
// no others but \\ and \"). Under both any other escaped character stands
// for itself, a whole UTF-8 character.
enum class Escapes { Json, Store };

// The string whose opening quote is at `p`, into `out` (cleared); `p` ends
// past the closing quote. A string never closed runs to the end.
inline void read_string(std::string_view t, size_t& p, std::string& out, Escapes escapes) {
    out.clear();
    p++;
    const size_t n = t.size();
    const bool json = escapes == Escapes::Json;
    for (;;) {
        size_t s = p;
        while (p < n && t[p] != '"' && t[p] != '\\') p++;
        out.append(t.data() + s, p - s);
        if (p >= n) return;  // not closed: runs to the end
        if (t[p] == '"') {
            p++;
            return;
        }
        p++;  // the backslash
        if (p >= n) return;
        char e = t[p];
        switch (e) {
            case 'n': out += '\n'; p++; continue;
            case 'r': out += '\r'; p++; continue;
            case 't': out += '\t'; p++; continue;
            default: break;
        }
        if (json) {
            switch (e) {
                case '"': out += '"'; p++; continue;
                case '\\': out += '\\'; p++; continue;
                case '/': out += '/'; p++; continue;
                case 'b': out += '\b'; p++; continue;
                case 'f': out += '\f'; p++; continue;
                case 'u': {
                    p++;
                    uint32_t unit;
                    if (!read_hex4(t, p, unit)) {
                        // Four characters that are not a unit yield nothing.
                        const char* cur = t.data() + p;
                        uint32_t ignored;
                        for (int i = 0; i < 4 && value::next_utf8_char(cur, t.data() + n, ignored); i++) {
                        }
                        p = static_cast<size_t>(cur - t.data());
                        continue;
                    }
                    p += 4;
                    uint32_t cp = unit;
                    uint32_t low;
                    if (unit >= 0xD800 && unit <= 0xDBFF && p + 1 < n && t[p] == '\\' && t[p + 1] == 'u' &&
                        read_hex4(t, p + 2, low) && low >= 0xDC00 && low <= 0xDFFF) {
                        cp = ((unit - 0xD800) << 10) + (low - 0xDC00) + 0x10000;
                        p += 6;
                    }
                    if (cp >= 0xD800 && cp <= 0xDFFF) continue;  // an unpaired unit
                    value::utf8::append(out, cp);
                    continue;
                }
                default: break;
            }
        }
        // Any other escape: the escaped character itself.
        const char* cur = t.data() + p;
        uint32_t cp;
        value::next_utf8_char(cur, t.data() + n, cp);
        out.append(t.data() + p, static_cast<size_t>(cur - (t.data() + p)));
        p = static_cast<size_t>(cur - t.data());
    }
}

}  // namespace tavun::builtins::json_lex
