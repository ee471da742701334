#include "device/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "crypto/crypto.h"
#include "value/utf8.h"

namespace tavun::device::json {

namespace {

const char HEX[] = "0123456789abcdef";

void put_unit(std::string& out, uint32_t unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(HEX[(unit >> shift) & 15]);
}

// Plain ASCII needs no escape: runs of it are copied as they are.
bool plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

void write_string(std::string& out, std::string_view bytes) {
    out.push_back('"');
    size_t i = 0;
    std::string repaired;
    for (;;) {
        size_t run = i;
        while (run < bytes.size() && plain(static_cast<unsigned char>(bytes[run]))) ++run;
        out.append(bytes.data() + i, run - i);
        if (run == bytes.size()) break;
        unsigned char c = static_cast<unsigned char>(bytes[run]);
        if (c < 0x80) {
            switch (c) {
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default: put_unit(out, c); break;
            }
            i = run + 1;
            continue;
        }
        // A run of non-ASCII bytes: decoded (invalid sequences replaced by
        // U+FFFD) and written as UTF-16 escapes.
        size_t stop = run;
        while (stop < bytes.size() && static_cast<unsigned char>(bytes[stop]) >= 0x80) ++stop;
        std::string_view part = bytes.substr(run, stop - run);
        if (!value::utf8::is_valid(part)) {
            repaired = value::utf8::lossy(part);
            part = repaired;
        }
        const char* cur = part.data();
        const char* end = cur + part.size();
        uint32_t cp;
        while (value::next_utf8_char(cur, end, cp)) {
            if (cp > 0xFFFF) {
                cp -= 0x10000;
                put_unit(out, 0xD800 + (cp >> 10));
                put_unit(out, 0xDC00 + (cp & 0x3FF));
            } else {
                put_unit(out, cp);
            }
        }
        i = stop;
    }
    out.push_back('"');
}

void encode_value(std::string& out, const DVal& v) {
    switch (v.kind()) {
    case DVal::NUL:
    case DVal::IMAGE:
        out += "null";
        break;
    case DVal::BOOL:
        out += *v.as<bool>() ? "true" : "false";
        break;
    case DVal::INT:
        out += std::to_string(*v.as<int64_t>());
        break;
    case DVal::FLOAT: {
        double d = *v.as<double>();
        out += std::isfinite(d) ? *v.str() : "null";
        break;
    }
    case DVal::STRING:
        write_string(out, *v.as<std::string>());
        break;
    case DVal::LIST: {
        out.push_back('[');
        bool first = true;
        for (const DVal& item : *v.as<DList>()) {
            if (!first) out.push_back(',');
            first = false;
            encode_value(out, item);
        }
        out.push_back(']');
        break;
    }
    case DVal::MAP: {
        out.push_back('{');
        bool first = true;
        for (const auto& [k, item] : *v.as<DMap>()) {
            if (!first) out.push_back(',');
            first = false;
            write_string(out, k);
            out.push_back(':');
            encode_value(out, item);
        }
        out.push_back('}');
        break;
    }
    case DVal::HANDLE:
        out += std::to_string(v.as<ObjectId>()->id);
        break;
    }
}

void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// UTF-16 units as UTF-8: a surrogate pair one character, a lone surrogate
// U+FFFD.
void flush_units(std::string& out, std::vector<uint16_t>& units) {
    for (size_t i = 0; i < units.size(); ++i) {
        uint32_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            append_utf8(out, 0xFFFD);
        } else {
            append_utf8(out, u);
        }
    }
    units.clear();
}

struct Parser {
    std::string_view s;
    size_t pos = 0;
    std::string error;

    bool fail(std::string e) {
        error = std::move(e);
        return false;
    }
    void skip_ws() {
        while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\n' || s[pos] == '\r')) ++pos;
    }

    bool parse_string(std::string& out) {
        if (pos >= s.size() || s[pos] != '"') return fail("expected a string");
        ++pos;
        std::string raw;  // a run of plain bytes, decoded as UTF-8 at its end
        std::vector<uint16_t> units;
        auto flush_raw = [&] {
            if (value::utf8::is_valid(raw)) out += raw;
            else out += value::utf8::lossy(raw);
            raw.clear();
        };
        for (;;) {
            // A run of plain bytes up to the next quotation mark or escape.
            size_t stop = pos;
            while (stop < s.size() && s[stop] != '"' && s[stop] != '\\') ++stop;
            if (stop > pos) {
                if (!units.empty()) flush_units(out, units);
                raw.append(s.data() + pos, stop - pos);
                pos = stop;
            }
            if (pos >= s.size()) return fail("unterminated string");
            char c = s[pos++];
            if (c == '"') break;
            if (pos >= s.size()) return fail("bad escape");
            char e = s[pos++];
            if (e == 'u') {
                if (s.size() - pos < 4) return fail("bad \\u");
                std::string_view digits = s.substr(pos, 4);
                if (!value::utf8::is_valid(digits)) return fail("bad \\u");
                std::string_view d = digits;
                if (d[0] == '+') d.remove_prefix(1);
                unsigned unit = 0;
                auto r = std::from_chars(d.data(), d.data() + d.size(), unit, 16);
                if (d.empty() || r.ec != std::errc() || r.ptr != d.data() + d.size() || unit > 0xFFFF)
                    return fail("bad \\u");
                pos += 4;
                flush_raw();
                units.push_back(static_cast<uint16_t>(unit));
                continue;
            }
            if (!units.empty()) flush_units(out, units);
            switch (e) {
            case 'b': raw.push_back('\b'); break;
            case 'f': raw.push_back('\f'); break;
            case 'n': raw.push_back('\n'); break;
            case 'r': raw.push_back('\r'); break;
            case 't': raw.push_back('\t'); break;
            default: raw.push_back(e); break;
            }
        }
        flush_units(out, units);
        flush_raw();
        return true;
    }

    bool value(DVal& out, unsigned depth) {
        skip_ws();
        if (pos >= s.size()) return fail("unexpected end of JSON");
        char c = s[pos];
        if (c == '"') {
            std::string str;
            if (!parse_string(str)) return false;
            out = DVal(std::move(str));
            return true;
        }
        if (c == '[' || c == '{') {
            if (depth >= MAX_DEPTH) return fail("JSON nested too deeply");
            ++pos;
            skip_ws();
            if (c == '[') {
                DList items;
                if (pos < s.size() && s[pos] == ']') {
                    ++pos;
                    out = DVal(std::move(items));
                    return true;
                }
                for (;;) {
                    DVal item;
                    if (!value(item, depth + 1)) return false;
                    items.push_back(std::move(item));
                    skip_ws();
                    if (pos < s.size() && s[pos] == ',') {
                        ++pos;
                        continue;
                    }
                    if (pos < s.size() && s[pos] == ']') {
                        ++pos;
                        out = DVal(std::move(items));
                        return true;
                    }
                    return fail("expected ',' or ']'");
                }
            }
            DMap entries;
            if (pos < s.size() && s[pos] == '}') {
                ++pos;
                out = DVal(std::move(entries));
                return true;
            }
            for (;;) {
                skip_ws();
                std::string key;
                // Not a quotation mark fails with "expected a string"; a key that
                // opens but is broken keeps its own string error.
                if (!parse_string(key)) return false;
                skip_ws();
                if (pos >= s.size() || s[pos] != ':') return fail("expected ':'");
                ++pos;
                DVal item;
                if (!value(item, depth + 1)) return false;
                entries.emplace_back(std::move(key), std::move(item));
                skip_ws();
                if (pos < s.size() && s[pos] == ',') {
                    ++pos;
                    continue;
                }
                if (pos < s.size() && s[pos] == '}') {
                    ++pos;
                    out = DVal(std::move(entries));
                    return true;
                }
                return fail("expected ',' or '}'");
            }
        }
        std::string_view rest = s.substr(pos);
        if (c == 't' && rest.substr(0, 4) == "true") {
            pos += 4;
            out = DVal(true);
            return true;
        }
        if (c == 'f' && rest.substr(0, 5) == "false") {
            pos += 5;
            out = DVal(false);
            return true;
        }
        if (c == 'n' && rest.substr(0, 4) == "null") {
            pos += 4;
            out = DVal();
            return true;
        }
        size_t start = pos, end = pos;
        while (end < s.size() && ((s[end] >= '0' && s[end] <= '9') || s[end] == '+' || s[end] == '-' ||
                                  s[end] == '.' || s[end] == 'e' || s[end] == 'E'))
            ++end;
        std::string_view run = s.substr(start, end - start);
        std::string_view digits = run;
        bool negative = false;
        if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
            negative = digits[0] == '-';
            digits.remove_prefix(1);
        }
        bool all_digits = !digits.empty();
        for (char d : digits) all_digits = all_digits && d >= '0' && d <= '9';
        if (all_digits) {
            uint64_t mag = 0;
            auto r = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
            if (r.ec == std::errc() && mag <= (negative ? uint64_t{1} << 63 : uint64_t{INT64_MAX})) {
                pos = end;
                out = DVal(negative ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag));
                return true;
            }
        }
        if (support_float(run)) {
            pos = end;
            out = DVal(std::strtod(std::string(run).c_str(), nullptr));
            return true;
        }
        return fail("bad JSON value at " + std::to_string(start));
    }

    // Decimal digits with optional sign, fraction and exponent (".5", "5.",
    // "1E+3").
    static bool support_float(std::string_view r) {
        size_t i = 0;
        if (i < r.size() && (r[i] == '+' || r[i] == '-')) ++i;
        size_t mantissa = 0;
        while (i < r.size() && r[i] >= '0' && r[i] <= '9') ++i, ++mantissa;
        if (i < r.size() && r[i] == '.') {
            ++i;
            while (i < r.size() && r[i] >= '0' && r[i] <= '9') ++i, ++mantissa;
        }
        if (mantissa == 0) return false;
        if (i < r.size() && (r[i] == 'e' || r[i] == 'E')) {
            ++i;
            if (i < r.size() && (r[i] == '+' || r[i] == '-')) ++i;
            size_t exp = 0;
            while (i < r.size() && r[i] >= '0' && r[i] <= '9') ++i, ++exp;
            if (exp == 0) return false;
        }
        return i == r.size();
    }
};

}  // namespace

std::string encode(const DVal& v) {
    std::string out;
    encode_value(out, v);
    return out;
}

std::variant<DVal, std::string> decode(std::string_view text) {
    Parser p{text, 0, {}};
    DVal out;
    if (!p.value(out, 0)) return p.error;
    return out;
}

// The standard alphabet with padding, as the crypto module writes it.
std::string b64(std::string_view bytes) { return crypto::base64_encode_str(bytes); }

// Unlike crypto's lenient decoder, "=" does not end the text here: every byte
// outside the alphabet is skipped.
std::string unb64(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    uint32_t acc = 0;
    int have = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+') v = 62;
        else if (c == '/') v = 63;
        else continue;
        acc = acc << 6 | static_cast<uint32_t>(v);
        if (++have == 4) {
            out.push_back(static_cast<char>(acc >> 16));
            out.push_back(static_cast<char>(acc >> 8));
            out.push_back(static_cast<char>(acc));
            acc = 0;
            have = 0;
        }
    }
    if (have == 2) out.push_back(static_cast<char>(acc >> 4));
    if (have == 3) {
        out.push_back(static_cast<char>(acc >> 10));
        out.push_back(static_cast<char>(acc >> 2));
    }
    return out;
}

}  // namespace tavun::device::json
