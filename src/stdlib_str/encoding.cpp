// The conversion layer: encoding names and aliases, strict decoders into
// UTF-8, encoders out of it, and the four built-ins that use them.
#include "stdlib_str/encoding.h"

#include <array>
#include <cstring>
#include <unordered_set>

#include "device/barcode/charsets.h"
#include "diag/diag.h"
#include "errors/errors.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"
#include "value/utf8.h"

namespace tavun::stdlib_str {

namespace cs = device::barcode::charsets;

namespace {

// Windows-1252 bytes 0x80 to 0x9F; 0 marks the five bytes without a
// character.
constexpr std::array<uint16_t, 32> CP1252_HIGH = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// ISO-8859-15's eight positions that differ from ISO-8859-1.
constexpr std::array<std::pair<uint8_t, uint16_t>, 8> LATIN9 = {{
    {0xA4, 0x20AC}, {0xA6, 0x0160}, {0xA8, 0x0161}, {0xB4, 0x017D},
    {0xB8, 0x017E}, {0xBC, 0x0152}, {0xBD, 0x0153}, {0xBE, 0x0178},
}};

constexpr const char* CANONICAL[] = {
    "UTF-8",    "ASCII",    "ISO-8859-1", "ISO-8859-15", "UCS-2",    "UCS-2BE", "UCS-2LE", "UTF-16", "UTF-16BE",
    "UTF-16LE", "UTF-32",   "UTF-32BE",   "UTF-32LE",    "GBK",      "SJIS",    "WINDOWS-1252", "GB18030",
};

struct Alias {
    const char* name;
    const char* canonical;
};
constexpr Alias ALIASES[] = {
    {"UTF8", "UTF-8"},           {"UTF16", "UTF-16"},         {"UTF32", "UTF-32"},
    {"UCS2", "UCS-2"},           {"US-ASCII", "ASCII"},       {"LATIN1", "ISO-8859-1"},
    {"ISO8859-1", "ISO-8859-1"}, {"CP1252", "WINDOWS-1252"},  {"LATIN9", "ISO-8859-15"},
    {"ISO8859-15", "ISO-8859-15"}, {"CP936", "GBK"},          {"WINDOWS-936", "GBK"},
    {"GB2312", "GBK"},           {"EUC-CN", "GBK"},           {"SHIFT_JIS", "SJIS"},
    {"SJIS-WIN", "SJIS"},        {"CP932", "SJIS"},           {"WINDOWS-31J", "SJIS"},
};

enum class Unit { Ucs2, Utf16, Utf32 };

struct UnitCodec {
    Unit unit;
    bool little;
};

std::optional<UnitCodec> unit_codec(std::string_view c) {
    if (c == "UCS-2" || c == "UCS-2BE") return UnitCodec{Unit::Ucs2, false};
    if (c == "UCS-2LE") return UnitCodec{Unit::Ucs2, true};
    if (c == "UTF-16" || c == "UTF-16BE") return UnitCodec{Unit::Utf16, false};
    if (c == "UTF-16LE") return UnitCodec{Unit::Utf16, true};
    if (c == "UTF-32" || c == "UTF-32BE") return UnitCodec{Unit::Utf32, false};
    if (c == "UTF-32LE") return UnitCodec{Unit::Utf32, true};
    return std::nullopt;
}

uint32_t read_unit(std::string_view b, size_t at, size_t width, bool little) {
    uint32_t v = 0;
    for (size_t k = 0; k < width; k++) {
        uint32_t byte = static_cast<unsigned char>(b[at + (little ? width - 1 - k : k)]);
        v = v << 8 | byte;
    }
    return v;
}

void write_unit(std::string& out, uint32_t v, size_t width, bool little) {
    for (size_t k = 0; k < width; k++) {
        size_t shift = 8 * (little ? k : width - 1 - k);
        out.push_back(static_cast<char>((v >> shift) & 0xFF));
    }
}

bool surrogate(uint32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

std::optional<std::string> decode_units(UnitCodec u, std::string_view b) {
    std::string out;
    if (u.unit == Unit::Ucs2) {
        if (b.size() % 2) return std::nullopt;
        out.reserve(b.size() + b.size() / 2);
        for (size_t i = 0; i < b.size(); i += 2) {
            uint32_t v = read_unit(b, i, 2, u.little);
            if (surrogate(v)) return std::nullopt;
            value::utf8::append(out, v);
        }
        return out;
    }
    if (u.unit == Unit::Utf32) {
        if (b.size() % 4) return std::nullopt;
        out.reserve(b.size());
        for (size_t i = 0; i < b.size(); i += 4) {
            uint32_t v = read_unit(b, i, 4, u.little);
            if (surrogate(v) || v > 0x10FFFF) return std::nullopt;
            value::utf8::append(out, v);
        }
        return out;
    }
    size_t whole = b.size() & ~static_cast<size_t>(1);  // a trailing odd byte is ignored
    out.reserve(whole + whole / 2);
    for (size_t i = 0; i < whole; i += 2) {
        uint32_t v = read_unit(b, i, 2, u.little);
        if (v >= 0xDC00 && v <= 0xDFFF) return std::nullopt;
        if (v >= 0xD800 && v <= 0xDBFF) {
            if (i + 4 > whole) return std::nullopt;
            uint32_t lo = read_unit(b, i + 2, 2, u.little);
            if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
            v = 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00);
            i += 2;
        }
        value::utf8::append(out, v);
    }
    return out;
}

// The byte of `cp` in a single-byte encoding, -1 when it has none.
int single_byte(std::string_view c, uint32_t cp) {
    if (cp < 0x80) return static_cast<int>(cp);
    if (c == "ASCII") return -1;
    if (c == "ISO-8859-1") return cp <= 0xFF ? static_cast<int>(cp) : -1;
    if (c == "ISO-8859-15") {
        for (auto [byte, u] : LATIN9) {
            if (u == cp) return byte;
            if (byte == cp) return -1;
        }
        return cp <= 0xFF ? static_cast<int>(cp) : -1;
    }
    // WINDOWS-1252
    for (size_t i = 0; i < CP1252_HIGH.size(); i++)
        if (CP1252_HIGH[i] != 0 && CP1252_HIGH[i] == cp) return static_cast<int>(0x80 + i);
    return cp >= 0xA0 && cp <= 0xFF ? static_cast<int>(cp) : -1;
}

bool is_single_byte(std::string_view c) {
    return c == "ASCII" || c == "ISO-8859-1" || c == "ISO-8859-15" || c == "WINDOWS-1252";
}

// One code point in the named encoding; nothing when it has no code.
std::optional<std::string> encode_one(std::string_view c, uint32_t cp) {
    if (c == "GB18030") return cs::encode_gb18030(cp);
    int b = single_byte(c, cp);
    if (b < 0) return std::nullopt;
    return std::string(1, static_cast<char>(b));
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
    // From the front, code point by code point.
    while (!s.empty()) {
        const char* cur = s.data();
        uint32_t cp;
        value::next_utf8_char(cur, s.data() + s.size(), cp);
        size_t len = static_cast<size_t>(cur - s.data());
        if (len > s.size() || !value::utf8::is_valid(s.substr(0, len)) || !value::utf8::is_white_space(cp)) break;
        s.remove_prefix(len);
    }
    // From the back: find the start of the last code point.
    while (!s.empty()) {
        size_t start = s.size() - 1;
        while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) start--;
        std::string_view last = s.substr(start);
        if (!value::utf8::is_valid(last)) break;
        const char* cur = last.data();
        uint32_t cp;
        value::next_utf8_char(cur, last.data() + last.size(), cp);
        if (static_cast<size_t>(cur - last.data()) != last.size() || !value::utf8::is_white_space(cp)) break;
        s.remove_suffix(last.size());
    }
    return s;
}

std::string canonical_encoding(std::string_view name) {
    // A single name is taken whole (" utf8 " names no encoding); only the
    // pieces of a comma-separated list are trimmed, by encoding_list.
    std::string n(name);
    for (char& ch : n)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
    for (const Alias& a : ALIASES)
        if (n == a.name) return a.canonical;
    return n;
}

bool encoding_supported(std::string_view canonical) {
    for (const char* c : CANONICAL)
        if (canonical == c) return true;
    return false;
}

std::optional<std::string> decode_to_utf8(std::string_view c, std::string_view bytes) {
    if (c == "UTF-8") {
        if (!value::utf8::is_valid(bytes)) return std::nullopt;
        return std::string(bytes);
    }
    if (c == "GBK") return cs::gbk(bytes);
    if (c == "SJIS") return cs::sjis(bytes);
    if (c == "GB18030") return cs::gb18030(bytes);
    if (auto u = unit_codec(c)) return decode_units(*u, bytes);
    if (!is_single_byte(c)) return std::nullopt;
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        uint32_t cp = b;
        if (b >= 0x80) {
            if (c == "ASCII") return std::nullopt;
            if (c == "ISO-8859-15") {
                for (auto [byte, u] : LATIN9)
                    if (byte == b) cp = u;
            } else if (c == "WINDOWS-1252" && b <= 0x9F) {
                cp = CP1252_HIGH[b - 0x80];
                if (cp == 0) return std::nullopt;
            }
        }
        value::utf8::append(out, cp);
    }
    return out;
}

std::optional<std::string> encode_from_utf8(std::string_view c, std::string_view text, bool lossy) {
    if (c == "UTF-8") return std::string(text);
    if (!encoding_supported(c)) return std::nullopt;
    std::string out;
    const char* cur = text.data();
    const char* end = cur + text.size();
    uint32_t cp;
    if (auto u = unit_codec(c)) {
        out.reserve(text.size() * 2);
        while (value::next_utf8_char(cur, end, cp)) {
            if (u->unit == Unit::Utf32) write_unit(out, cp, 4, u->little);
            else if (cp <= 0xFFFF) write_unit(out, cp, 2, u->little);
            else if (u->unit == Unit::Utf16) {
                uint32_t v = cp - 0x10000;
                write_unit(out, 0xD800 + (v >> 10), 2, u->little);
                write_unit(out, 0xDC00 + (v & 0x3FF), 2, u->little);
            } else if (lossy) write_unit(out, '?', 2, u->little);
            else return std::nullopt;
        }
        return out;
    }
    out.reserve(text.size());
    const bool gbk = c == "GBK", double_byte = gbk || c == "SJIS";
    while (value::next_utf8_char(cur, end, cp)) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
            continue;
        }
        if (double_byte) {
            if (cs::encode_append(gbk, cp, out)) continue;
        } else if (std::optional<std::string> bytes = encode_one(c, cp)) {
            out += *bytes;
            continue;
        }
        if (lossy) out.push_back('?');
        else return std::nullopt;
    }
    return out;
}

std::vector<std::string> encoding_list(Pval v) {
    std::vector<std::string> out;
    if (value::is_nullish(v)) return {"ASCII", "UTF-8"};
    if (type_code(v) == TAVUN_T_ARRAY) {
        const TavunArray* a = value::array_block(v);
        if (a)
            for (const Entry& e : a->entries) out.push_back(value::to_string_lossy(e.value));
        return out;
    }
    // "" names nothing; otherwise every piece counts, an empty one (" , ",
    // "UTF-8,") being a name no encoding has.
    std::string s = value::to_string_lossy(v);
    if (s.empty()) return out;
    size_t at = 0;
    while (at <= s.size()) {
        size_t comma = s.find(',', at);
        if (comma == std::string::npos) comma = s.size();
        out.emplace_back(trim_unicode_space(std::string_view(s).substr(at, comma - at)));
        at = comma + 1;
    }
    return out;
}

namespace {
// Every name of a list must be known; the first unknown one is reported as
// given.
void check_list(const std::vector<std::string>& names, const char* argument) {
    for (const std::string& n : names)
        if (!encoding_supported(canonical_encoding(n)))
            errors::throw_error("ValueError", std::string(argument) + " contains invalid encoding \"" + n + "\"");
}
}  // namespace

namespace {

// One string converted: `names` is the source list (empty for the default,
// UTF-8), already checked.
std::string convert_bytes(std::string_view input, const std::string& target, const std::vector<std::string>& names) {
    std::string source = "UTF-8";
    if (names.size() == 1) source = canonical_encoding(names[0]);
    else
        for (const std::string& n : names) {
            std::string c = canonical_encoding(n);
            if (decode_to_utf8(c, input)) {
                source = c;
                break;
            }
        }
    std::optional<std::string> text = decode_to_utf8(source, input);
    if (!text) {
        // Read as UTF-8 with each invalid sequence, and every U+FFFD, as "?".
        std::string repaired = value::utf8::lossy(input);
        std::string q;
        q.reserve(repaired.size());
        for (size_t i = 0; i < repaired.size(); i++) {
            if (repaired.compare(i, 3, "\xEF\xBF\xBD") == 0) {
                q.push_back('?');
                i += 2;
            } else q.push_back(repaired[i]);
        }
        text = std::move(q);
    }
    std::optional<std::string> out = encode_from_utf8(target, *text, true);
    return out ? std::move(*out) : std::string();
}

// An array converted: every string key and string value, arrays within it
// likewise (on a heap stack, so nesting costs no native stack); other scalars
// are kept, objects dropped with a warning, and an array reached again
// through a reference on the way down becomes an empty array, with a warning.
Pval convert_array(Pval root, const std::string& target, const std::vector<std::string>& names) {
    struct Frame {
        const TavunArray* src;
        uint64_t at;
        TavunArray out;
        Pval key;  // where the finished array goes in its parent
    };
    auto open = [](const TavunArray* src, Pval key) {
        return Frame{src, 0, TavunArray::with_capacity(src ? src->entries.len : 0), key};
    };
    std::vector<Frame> stack;
    std::unordered_set<const TavunArray*> on_path;
    stack.push_back(open(value::array_block(root), value::null()));
    on_path.insert(stack.back().src);
    for (;;) {
        Frame& f = stack.back();
        if (!f.src || f.at == f.src->entries.len) {
            Pval done = value::from_array(f.out);
            Pval key = f.key;
            on_path.erase(f.src);
            stack.pop_back();
            if (stack.empty()) return done;
            stack.back().out.set(key, done);
            continue;
        }
        const Entry& e = f.src->entries[f.at++];
        Pval key = e.key;
        if (value::is_string(key)) key = value::from_string(convert_bytes(value::string_bytes(key), target, names));
        Pval v = e.value;
        while (type_code(v) == TAVUN_T_REFERENCE) {
            const RefCell* cell = reinterpret_cast<const RefCell*>(v.payload);
            v = cell ? cell->value : value::null();
        }
        // Only a reference can lead back to an array on the way down.
        const TavunArray* inner = type_code(v) == TAVUN_T_ARRAY ? value::array_block(v) : nullptr;
        if (inner && on_path.count(inner)) {
            diag::warning("mb_convert_encoding(): Cannot convert recursively referenced values");
            f.out.set(key, value::from_array(TavunArray::with_capacity(0)));
            continue;
        }
        switch (type_code(v)) {
            case TAVUN_T_STRING:
                f.out.set(key, value::from_string(convert_bytes(value::string_bytes(v), target, names)));
                break;
            case TAVUN_T_ARRAY:
                stack.push_back(open(inner, key));
                on_path.insert(inner);
                break;
            case TAVUN_T_OBJECT: diag::warning("mb_convert_encoding(): Object is not supported"); break;
            default: f.out.set(key, v); break;
        }
    }
}

}  // namespace

Pval mb_convert_encoding(Pval string, Pval to, Pval from) {
    std::string to_name = value::to_string_lossy(to);
    std::string target = canonical_encoding(to_name);
    if (!encoding_supported(target))
        errors::throw_error("ValueError", "mb_convert_encoding(): Argument #2 ($to_encoding) must be a valid encoding, \"" +
                                              to_name + "\" given");
    std::vector<std::string> names;
    if (!value::is_nullish(from)) {
        names = encoding_list(from);
        // A list without a name (an empty array, "") is refused rather than
        // read as some default.
        if (names.empty())
            errors::throw_error("ValueError",
                                "mb_convert_encoding(): Argument #3 ($from_encoding) must specify at least one encoding");
        check_list(names, "mb_convert_encoding(): Argument #3 ($from_encoding)");
    }
    if (type_code(string) == TAVUN_T_ARRAY) return convert_array(string, target, names);
    return value::from_string(convert_bytes(value::string_arg(string), target, names));
}

Pval mb_detect_encoding(Pval string, Pval encodings) {
    std::string input = value::string_arg(string);
    std::vector<std::string> names = encoding_list(encodings);
    if (names.empty())
        errors::throw_error("ValueError", "mb_detect_encoding(): Argument #2 ($encodings) must specify at least one encoding");
    check_list(names, "mb_detect_encoding(): Argument #2 ($encodings)");
    for (const std::string& n : names) {
        std::string c = canonical_encoding(n);
        if (!decode_to_utf8(c, input)) continue;
        if (c == "GBK") return value::from_str("CP936");
        if (c == "WINDOWS-1252") return value::from_str("Windows-1252");
        return value::from_str(c);
    }
    return value::boolean(false);
}

Pval mb_check_encoding(Pval v, Pval encoding) {
    std::string c = "UTF-8";
    if (!value::is_nullish(encoding)) {
        std::string name = value::to_string_lossy(encoding);
        c = canonical_encoding(name);
        if (!encoding_supported(c))
            errors::throw_error("ValueError",
                                "mb_check_encoding(): Argument #2 ($encoding) must be a valid encoding, \"" + name + "\" given");
    }
    std::string bytes = value::string_arg(v);
    // Conversion drops a trailing odd byte of UTF-16 input; as a check it
    // makes the input invalid.
    if (c.starts_with("UTF-16") && bytes.size() % 2 != 0) return value::boolean(false);
    return value::boolean(decode_to_utf8(c, bytes).has_value());
}

Pval iconv(Pval from, Pval to, Pval string) {
    std::string to_text = value::to_string_lossy(to);
    bool ignore = to_text.find("//IGNORE") != std::string::npos;
    bool lossy = ignore || to_text.find("//TRANSLIT") != std::string::npos;
    std::string from_text = value::to_string_lossy(from);
    auto name_of = [](const std::string& s) { return canonical_encoding(std::string_view(s).substr(0, s.find("//"))); };
    std::string source = name_of(from_text), target = name_of(to_text);
    if (!encoding_supported(source) || !encoding_supported(target)) {
        diag::warning("iconv(): Wrong encoding, conversion from \"" + source + "\" to \"" + target + "\" is not allowed");
        return value::boolean(false);
    }
    static constexpr const char* ILLEGAL = "iconv(): Detected an illegal character in input string";
    std::optional<std::string> text = decode_to_utf8(source, value::string_arg(string));
    if (!text) {
        diag::notice(ILLEGAL);
        return value::boolean(false);
    }
    if (!ignore) {
        std::optional<std::string> out = encode_from_utf8(target, *text, lossy);
        if (!out) {
            diag::notice(ILLEGAL);
            return value::boolean(false);
        }
        return value::from_string(std::move(*out));
    }
    // Code points the target cannot hold are dropped.
    std::string kept;
    kept.reserve(text->size());
    const char* cur = text->data();
    const char* end = cur + text->size();
    while (cur < end) {
        const char* at = cur;
        uint32_t cp;
        value::next_utf8_char(cur, end, cp);
        std::string_view one(at, static_cast<size_t>(cur - at));
        if (encode_from_utf8(target, one, false)) kept.append(one);
    }
    std::optional<std::string> out = encode_from_utf8(target, kept, false);
    return out ? value::from_string(std::move(*out)) : value::empty_string();
}

}  // namespace tavun::stdlib_str
