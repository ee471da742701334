// The applet JSON model's parser and writer (see json.h).
#include "applet_package/json.h"

#include <charconv>
#include <clocale>
#include <locale.h>
#include <stdlib.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "value/utf8.h"

namespace tavun::applet_package {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// May leave pos at the end of the input, so callers check pos against the size before they read a
// byte.
void skip(std::string_view b, size_t& pos) {
    while (pos < b.size() && is_space(b[pos])) ++pos;
}

// Writes one to three bytes, which is enough for the four hex digits of an escape: U+00E9 becomes
// C3 A9 and U+20AC becomes E2 82 AC. The caller has already refused surrogates; there is no
// four-byte form here.
void put_utf8(uint32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Gives -1 for a character that is no hex digit, which parse_string turns into a failed parse.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// After the opening quote.
std::optional<std::string> parse_string(std::string_view b, size_t& pos) {
    std::string out;
    const auto* base = reinterpret_cast<const unsigned char*>(b.data());
    while (pos < b.size()) {
        char c = b[pos];
        if (c == '"') {
            ++pos;
            return out;
        }
        if (c != '\\') {
            int bad;
            // An unescaped character is checked and copied as one whole UTF-8 sequence, so a
            // continuation byte is never examined on its own. A length of 0 marks an invalid
            // sequence and fails the parse.
            int n = value::utf8::sequence_length(base + pos, base + b.size(), bad);
            if (n == 0) return std::nullopt;
            out.append(b.substr(pos, static_cast<size_t>(n)));
            pos += static_cast<size_t>(n);
            continue;
        }
        if (++pos >= b.size()) return std::nullopt;
        char e = b[pos++];
        switch (e) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                if (b.size() - pos < 4) return std::nullopt;
                uint32_t cp = 0;
                for (int i = 0; i < 4; ++i) {
                    int d = hex_digit(b[pos + static_cast<size_t>(i)]);
                    if (d < 0) return std::nullopt;
                    cp = cp * 16 + static_cast<uint32_t>(d);
                }
                pos += 4;
                // Each escape is taken alone and pairs are not joined, so a surrogate half has no
                // valid UTF-8 form. Characters above U+FFFF must stand in the text as raw UTF-8.
                if (cp >= 0xD800 && cp <= 0xDFFF) return std::nullopt;
                put_utf8(cp, out);
                break;
            }
            default: return std::nullopt;
        }
    }
    return std::nullopt;
}

// Reads one value and leaves pos just after it, without looking at what follows: for "null x" it
// succeeds with pos at the space. parse adds the check for trailing bytes.
std::optional<Json> parse_at(std::string_view b, size_t& pos, size_t depth) {
    skip(b, pos);
    if (pos >= b.size()) return std::nullopt;
    char c = b[pos];
    if (c == '"') {
        ++pos;
        auto s = parse_string(b, pos);
        if (!s) return std::nullopt;
        return Json::of_string(std::move(*s));
    }
    if (c == '[' || c == '{') {
        // depth counts the containers already open around this one. The outermost has depth 0, so
        // 256 nested levels are accepted and the next is refused, which bounds the recursion.
        if (depth >= Json::MAX_DEPTH) return std::nullopt;
        bool obj = c == '{';
        char close = obj ? '}' : ']';
        ++pos;
        Json out;
        out.kind = obj ? Json::Kind::Object : Json::Kind::Array;
        skip(b, pos);
        // Only here may the closing bracket come without a value before it. After a comma the loop
        // always parses another value, and a bracket is not the start of one, so "[1,]" fails.
        if (pos < b.size() && b[pos] == close) {
            ++pos;
            return out;
        }
        for (;;) {
            if (obj) {
                // The key goes through the general value parser, which also skips the whitespace
                // before it; anything but a string is then refused.
                auto key = parse_at(b, pos, depth + 1);
                if (!key || key->kind != Json::Kind::String) return std::nullopt;
                skip(b, pos);
                if (pos >= b.size() || b[pos] != ':') return std::nullopt;
                ++pos;
                auto v = parse_at(b, pos, depth + 1);
                if (!v) return std::nullopt;
                out.pairs.emplace_back(std::move(key->text), std::move(*v));
            } else {
                auto v = parse_at(b, pos, depth + 1);
                if (!v) return std::nullopt;
                out.items.push_back(std::move(*v));
            }
            skip(b, pos);
            if (pos >= b.size()) return std::nullopt;
            if (b[pos] == ',') {
                ++pos;
                continue;
            }
            if (b[pos] == close) {
                ++pos;
                return out;
            }
            return std::nullopt;
        }
    }
    // The first letter decides the word, since no other value starts with t, f or n. Input that
    // ends early, such as "tru", gives a shorter substring and fails the comparison.
    for (std::string_view word : {std::string_view("true"), std::string_view("false"), std::string_view("null")}) {
        if (c != word[0]) continue;
        if (b.substr(pos, word.size()) != word) return std::nullopt;
        pos += word.size();
        if (word == "null") return Json::null();
        return Json::of_bool(word == "true");
    }
    // Collects the longest run of characters that can occur in a decimal number and leaves the
    // grammar to strtod_l. Because letters other than e and E end the run, the hex, infinity and
    // NaN spellings strtod knows never reach it whole: "0x10" yields 0 with pos at the x. An empty
    // run means that no value starts here.
    size_t start = pos;
    while (pos < b.size() && ((b[pos] >= '0' && b[pos] <= '9') || b[pos] == '+' || b[pos] == '-' || b[pos] == '.' ||
                              b[pos] == 'e' || b[pos] == 'E'))
        ++pos;
    if (pos == start) return std::nullopt;
    std::string run(b.substr(start, pos - start));
    // strtod takes the nearest double and gives an infinity out of range;
    // the whole run must convert ("--1" and "1e" do not). It reads in the C
    // locale, whatever the process's: a locale whose decimal point is a
    // comma would otherwise stop "1.5" at the point.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    char* end = nullptr;
    double d = strtod_l(run.c_str(), &end, c_locale);
    if (end != run.c_str() + run.size()) return std::nullopt;
    return Json::of_number(d);
}

void indent(std::string& out, size_t depth) { out.append(depth * 2, ' '); }

void write_number(double d, std::string& out) {
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    // Whole numbers below 1e15 in size fit a long long exactly and print without a decimal point,
    // so 3.0 is written as 3. The bound also keeps the cast in range.
    if (std::fabs(d) < 1e15 && d == std::trunc(d)) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(d));
        out += buf;
        return;
    }
    // The shortest digits that read back as the same double, then laid out
    // without an exponent.
    char buf[64];
    // For 1234.5 this gives "1.2345e+03". Dropping the point leaves the digits "12345", and the
    // exponent 3 puts the decimal point after the fourth digit.
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
    bool negative = sci.front() == '-';
    if (negative) sci.remove_prefix(1);
    size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits.push_back(c);
    long exp10 = std::strtol(std::string(sci.substr(e + 1)).c_str(), nullptr, 10);
    long point = exp10 + 1;  // digits before the decimal point
    std::string text;
    // Three layouts follow from point. 0.00012 has digits "12" and point -3, so three zeros go
    // between "0." and the digits. 1e21 has the digit "1" and point 22, so 21 zeros are appended.
    // 1234.5 has point 4, inside its five digits, and is split there. The result is a std::string
    // because a large exponent needs hundreds of digits, more than buf holds.
    if (point <= 0) {
        text = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
    } else if (static_cast<size_t>(point) >= digits.size()) {
        text = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
    } else {
        text = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
    }
    if (negative) out.push_back('-');
    out += text;
}

}  // namespace

Json Json::of_bool(bool b) {
    Json j;
    j.kind = Kind::Bool;
    j.boolean = b;
    return j;
}
Json Json::of_number(double d) {
    Json j;
    j.kind = Kind::Number;
    j.number = d;
    return j;
}
Json Json::of_string(std::string s) {
    Json j;
    j.kind = Kind::String;
    j.text = std::move(s);
    return j;
}
Json Json::array(std::vector<Json> items) {
    Json j;
    j.kind = Kind::Array;
    j.items = std::move(items);
    return j;
}
Json Json::object(std::vector<std::pair<std::string, Json>> pairs) {
    Json j;
    j.kind = Kind::Object;
    j.pairs.reserve(pairs.size());
    // Moved pair by pair because the argument holds std::pair while the object holds JsonMember.
    // Order and repeated keys are kept.
    for (auto& [k, v] : pairs) j.pairs.emplace_back(std::move(k), std::move(v));
    return j;
}


std::optional<Json> Json::parse_value(std::string_view bytes, size_t& pos) { return parse_at(bytes, pos, 0); }

// Unlike parse_value, this requires the value to be the whole input: after trailing whitespace is
// skipped, any byte left over is a failure.
std::optional<Json> Json::parse(std::string_view bytes) {
    size_t pos = 0;
    auto v = parse_at(bytes, pos, 0);
    if (!v) return std::nullopt;
    skip(bytes, pos);
    if (pos != bytes.size()) return std::nullopt;
    return v;
}

// A linear search, so with repeated keys the first pair wins. The pointer leads into this object's
// pairs and is good only while they stay unchanged.
const Json* Json::get(std::string_view key) const {
    if (kind != Kind::Object) return nullptr;
    for (const auto& [k, v] : pairs)
        if (k == key) return &v;
    return nullptr;
}

std::optional<std::string> Json::str_of(std::string_view key) const {
    const Json* v = get(key);
    if (!v || v->kind != Kind::String) return std::nullopt;
    return v->text;
}

void Json::write_string(std::string_view text, std::string& out) {
    out.push_back('"');
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // The cast matters where char is signed: bytes of a UTF-8 sequence would be
                // negative, count as below 0x20 and be escaped one by one. With it they are copied
                // unchanged.
                if (static_cast<unsigned char>(c) < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
                    out += buf;
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

// depth is the nesting level of this value and matters only for pretty output. The caller has
// already written the indentation before the value, so scalars add none.
void Json::write_to(std::string& out, size_t depth, bool pretty) const {
    switch (kind) {
        case Kind::Null: out += "null"; return;
        case Kind::Bool: out += boolean ? "true" : "false"; return;
        case Kind::Number: write_number(number, out); return;
        case Kind::String: write_string(text, out); return;
        case Kind::Array:
        case Kind::Object: break;
    }
    bool obj = kind == Kind::Object;
    size_t n = obj ? pairs.size() : items.size();
    out.push_back(obj ? '{' : '[');
    if (n == 0) {
        out.push_back(obj ? '}' : ']');
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) out.push_back(',');
        if (pretty) {
            out.push_back('\n');
            // Children are indented one level deeper than the closing bracket: in an array at
            // depth 1 the items get four spaces and the bracket two.
            indent(out, depth + 1);
        }
        if (obj) {
            write_string(pairs[i].first, out);
            out += pretty ? ": " : ":";
            pairs[i].second.write_to(out, depth + 1, pretty);
        } else {
            items[i].write_to(out, depth + 1, pretty);
        }
    }
    if (pretty) {
        out.push_back('\n');
        indent(out, depth);
    }
    out.push_back(obj ? '}' : ']');
}

std::string Json::to_text() const {
    std::string out;
    write_to(out, 0, false);
    return out;
}

std::string Json::to_pretty() const {
    std::string out;
    write_to(out, 0, true);
    out.push_back('\n');
    return out;
}

}  // namespace tavun::applet_package
