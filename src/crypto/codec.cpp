// Base64 (RFC 4648, standard alphabet) and hex text, and the SHA-256 hex digest.
#include <array>

#include "crypto/crypto.h"
#include "crypto/digest.h"

namespace tavun::crypto {

namespace {

// Converts bytes to hex and Base64 text and back from Base64. The encoder packs three bytes into
// 24 bits and cuts them into four 6-bit indexes into this alphabet; both decoders go the other way
// through a table derived from it. The strict decoder strips white space and works on groups of
// four, while the lenient one streams bits through an accumulator.
constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0..63 for alphabet characters, -1 for everything else ("=" included).
constexpr std::array<int8_t, 256> make_values() {
    std::array<int8_t, 256> t{};
    // The fill must come first, as zero is a real value: it stands for "A".
    for (int i = 0; i < 256; ++i) t[i] = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(ALPHABET[i])] = static_cast<int8_t>(i);
    return t;
}
constexpr std::array<int8_t, 256> VALUES = make_values();

// Vertical tab is not in this set, so the strict decoder rejects text that contains one.
inline bool strict_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

std::string hex_encode(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        out[2 * i] = digits[c >> 4];
        out[2 * i + 1] = digits[c & 15];
    }
    return out;
}

std::string sha256_hex(std::string_view data) { return hex_encode(sha256(data, false)); }

std::string base64_encode_str(std::string_view bytes) {
    const size_t n = bytes.size();
    std::string out;
    // Rounds up to whole groups: 4 bytes give 6 / 3 * 4 = 8 characters.
    out.reserve((n + 2) / 3 * 4);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        // "Man" is 0x4D616E, which splits into 19, 22, 5, 46 and so "TWFu".
        const uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
        out += ALPHABET[v >> 18];
        out += ALPHABET[(v >> 12) & 63];
        out += ALPHABET[(v >> 6) & 63];
        out += ALPHABET[v & 63];
    }
    // A single "M" becomes 0x4D0000, giving 19 and 16, then padding: "TQ==".
    if (n - i == 1) {
        const uint32_t v = uint32_t(p[i]) << 16;
        out += ALPHABET[v >> 18];
        out += ALPHABET[(v >> 12) & 63];
        out += "==";
    } else if (n - i == 2) {
        const uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8);
        out += ALPHABET[v >> 18];
        out += ALPHABET[(v >> 12) & 63];
        out += ALPHABET[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<std::string> base64_decode_bytes(std::string_view text) {
    std::string s;
    s.reserve(text.size());
    for (char c : text)
        if (!strict_space(static_cast<unsigned char>(c))) s += c;
    std::string out;
    // Empty or all-blank text is a success with an empty result, not a failure.
    if (s.empty()) return out;
    if (s.size() % 4 != 0) return std::nullopt;
    out.reserve(s.size() / 4 * 3);
    // The cast keeps bytes above 0x7F from becoming negative indexes where char is signed.
    auto val = [](char c) { return VALUES[static_cast<unsigned char>(c)]; };
    for (size_t i = 0; i < s.size(); i += 4) {
        const int a = val(s[i]), b = val(s[i + 1]);
        if (a < 0 || b < 0) return std::nullopt;
        out += static_cast<char>((a << 2) | (b >> 4));
        if (s[i + 2] == '=') continue;  // one byte; the fourth character is not examined
        const int c = val(s[i + 2]);
        if (c < 0) return std::nullopt;
        out += static_cast<char>(((b & 15) << 4) | (c >> 2));
        if (s[i + 3] == '=') continue;
        const int d = val(s[i + 3]);
        if (d < 0) return std::nullopt;
        out += static_cast<char>(((c & 3) << 6) | d);
    }
    return out;
}

std::string base64_decode_lenient(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    uint32_t bits = 0;
    int waiting = 0;
    for (char ch : text) {
        if (ch == '=') break;
        const int v = VALUES[static_cast<unsigned char>(ch)];
        if (v < 0) continue;
        // Older bits fall off the top of the 32-bit word, which does no harm because at most the
        // low 12 are still needed.
        bits = (bits << 6) | static_cast<uint32_t>(v);
        waiting += 6;
        if (waiting >= 8) {
            // After "TW" 12 bits wait: the upper 8 are 77, "M", and 4 stay for the next character.
            // Fewer than 8 bits left at the end are dropped.
            waiting -= 8;
            out += static_cast<char>((bits >> waiting) & 0xFF);
        }
    }
    return out;
}

}  // namespace tavun::crypto
