// Base64 (RFC 4648 alphabet, "=" padding) and hexadecimal codecs.
#include <cstring>

#include "diag/diag.h"
#include "value/convert.h"
#include "stdlib_str/builtins.h"
#include "stdlib_str/str.h"

namespace tavun::stdlib_str {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char HEX[] = "0123456789abcdef";

// Six-bit value of an alphabet byte; -1 for white space strict mode skips,
// -2 for every other byte.
constexpr auto make_reverse() {
    struct T {
        signed char v[256];
    } t{};
    for (int i = 0; i < 256; i++) t.v[i] = -2;
    for (int i = 0; i < 64; i++) t.v[static_cast<unsigned char>(ALPHABET[i])] = static_cast<signed char>(i);
    for (unsigned char c : {' ', '\t', '\r', '\n'}) t.v[c] = -1;
    return t;
}
constexpr auto REVERSE = make_reverse();

// The six bits of an alphabet byte already shifted to their place in a
// group of four (position k: shift 18 - 6k); bits 24-31 set for every other
// byte, so one test of the or-ed group finds any byte outside the alphabet.
constexpr auto make_placed(int k) {
    struct T {
        uint32_t v[256];
    } t{};
    for (int i = 0; i < 256; i++) {
        int r = REVERSE.v[i];
        t.v[i] = r < 0 ? 0xFF000000u : static_cast<uint32_t>(r) << (18 - 6 * k);
    }
    return t;
}
constexpr auto PLACED0 = make_placed(0), PLACED1 = make_placed(1), PLACED2 = make_placed(2), PLACED3 = make_placed(3);

int hex_digit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Pval base64_encode(Pval s) {
    value::PhpBytes b(s);
    std::string_view in = b.bytes();
    uint64_t groups = in.size() / 3 + (in.size() % 3 != 0);
    uint64_t n = size_product(groups, 4);
    if (n == 0) return value::empty_string();
    return make_string(n, [&](char* out) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(in.data());
        size_t i = 0, full = in.size() - in.size() % 3;
        for (; i < full; i += 3) {
            uint32_t v = uint32_t{p[i]} << 16 | uint32_t{p[i + 1]} << 8 | p[i + 2];
            out[0] = ALPHABET[v >> 18];
            out[1] = ALPHABET[(v >> 12) & 63];
            out[2] = ALPHABET[(v >> 6) & 63];
            out[3] = ALPHABET[v & 63];
            out += 4;
        }
        if (size_t rest = in.size() - full) {
            uint32_t v = uint32_t{p[i]} << 16 | (rest == 2 ? uint32_t{p[i + 1]} << 8 : 0);
            out[0] = ALPHABET[v >> 18];
            out[1] = ALPHABET[(v >> 12) & 63];
            out[2] = rest == 2 ? ALPHABET[(v >> 6) & 63] : '=';
            out[3] = '=';
        }
    });
}

Pval base64_decode(Pval s, Pval strict_arg) {
    value::PhpBytes b(s);
    std::string_view in = b.bytes();
    const bool strict = value::is_truthy(strict_arg);
    const size_t n = in.size();
    const uint64_t cap = n / 4 * 3 + 3;
    // Decoded in place into a block of the largest possible size; its length
    // is set to what was written (short results become inline strings).
    char small[16];
    char* out = small;
    Pval block{};
    if (cap > sizeof small) block = value::string_of_length(cap, &out);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(in.data());
    size_t i = 0, j = 0;
    uint32_t acc = 0;
    int bits = 0;
    uint64_t chars = 0, padding = 0;
    while (i < n) {
        if (bits == 0 && padding == 0) {
            // Whole groups of four alphabet bytes, the common case.
            // Each group is stored as four bytes (the fourth is overwritten
            // by the next group or lies past the end in the block's slack:
            // the block holds n / 4 * 3 + 3 bytes).
            while (i + 4 <= n) {
                uint32_t v = PLACED0.v[p[i]] | PLACED1.v[p[i + 1]] | PLACED2.v[p[i + 2]] | PLACED3.v[p[i + 3]];
                if (v >> 24) break;
                uint32_t be = __builtin_bswap32(v << 8);
                std::memcpy(out + j, &be, 4);
                j += 3;
                i += 4;
                chars += 4;
            }
            if (i >= n) break;
        }
        unsigned char ch = p[i++];
        if (ch == '=') {
            // Lenient decoding passes over every "=" as over any other byte
            // outside the alphabet; strict decoding checks that only padding
            // (and white space) follows.
            if (!strict) continue;
            padding++;
            continue;
        }
        int v = REVERSE.v[ch];
        if (v < 0) {
            if (!strict || v == -1) continue;
            return value::boolean(false);
        }
        if (strict && padding) return value::boolean(false);
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        chars++;
        if (bits >= 8) {
            bits -= 8;
            out[j++] = static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    if (strict) {
        uint64_t mod = chars % 4;
        if (mod == 1) return value::boolean(false);
        if (padding && (padding > 2 || (mod + padding) % 4 != 0)) return value::boolean(false);
    }
    if (j <= 7 || out == small) return value::from_str(std::string_view(out, j));
    value::string_block(block)->length = j;
    return block;
}

Pval bin2hex(Pval s) {
    value::PhpBytes b(s);
    std::string_view in = b.bytes();
    uint64_t n = size_product(in.size(), 2);
    if (n == 0) return value::empty_string();
    return make_string(n, [&](char* out) {
        for (unsigned char c : in) {
            *out++ = HEX[c >> 4];
            *out++ = HEX[c & 15];
        }
    });
}

Pval hex2bin(Pval s) {
    value::PhpBytes b(s);
    std::string_view in = b.bytes();
    if (in.size() % 2) {
        diag::warning("hex2bin(): Hexadecimal input string must have an even length");
        return value::boolean(false);
    }
    for (unsigned char c : in)
        if (hex_digit(c) < 0) {
            diag::warning("hex2bin(): Input string must be hexadecimal string");
            return value::boolean(false);
        }
    if (in.empty()) return value::empty_string();
    return make_string(in.size() / 2, [&](char* out) {
        for (size_t i = 0; i < in.size(); i += 2)
            *out++ = static_cast<char>(hex_digit(static_cast<unsigned char>(in[i])) << 4 |
                                       hex_digit(static_cast<unsigned char>(in[i + 1])));
    });
}

}  // namespace tavun::stdlib_str
