// HTML entities: htmlspecialchars, html_entity_decode and the named
// character references of HTML 4.01 that both read.
#include <cstring>

#include "diag/diag.h"
#include "ops/arguments.h"
#include "stdlib_str/entity_utf8.h"
#include "stdlib_str/text.h"
#include "value/convert.h"
#include "value/pval.h"
#include "value/utf8.h"

namespace tavun::stdlib_str {

namespace {

// Escapes text for HTML and turns character references back into characters, with no mutable state
// shared between calls. The flags steer both directions: bits 1 and 2 choose the quotes, bits 4
// and 8 the handling of invalid UTF-8 when escaping, bits 16 and 32 the document type. Escaping
// repairs or refuses its input first, then makes one pass over the bytes, asking
// existing_reference about an "&" only when double encoding is off. Decoding cuts out the body
// between "&" and ";" and lets decode_reference either name a code point or leave the text as
// written. Both directions end in the same name table through table_entity.
struct NamedEntity {
    const char* name;
    uint32_t cp;
};

// The character entity references of HTML 4.01 but quot, amp, lt and gt.
constexpr NamedEntity ENTITIES[] = {
    {"nbsp", 0x00A0}, {"iexcl", 0x00A1}, {"cent", 0x00A2}, {"pound", 0x00A3}, {"curren", 0x00A4}, {"yen", 0x00A5},
    {"brvbar", 0x00A6}, {"sect", 0x00A7}, {"uml", 0x00A8}, {"copy", 0x00A9}, {"ordf", 0x00AA}, {"laquo", 0x00AB},
    {"not", 0x00AC}, {"shy", 0x00AD}, {"reg", 0x00AE}, {"macr", 0x00AF}, {"deg", 0x00B0}, {"plusmn", 0x00B1},
    {"sup2", 0x00B2}, {"sup3", 0x00B3}, {"acute", 0x00B4}, {"micro", 0x00B5}, {"para", 0x00B6}, {"middot", 0x00B7},
    {"cedil", 0x00B8}, {"sup1", 0x00B9}, {"ordm", 0x00BA}, {"raquo", 0x00BB}, {"frac14", 0x00BC},
    {"frac12", 0x00BD}, {"frac34", 0x00BE}, {"iquest", 0x00BF}, {"Agrave", 0x00C0}, {"Aacute", 0x00C1},
    {"Acirc", 0x00C2}, {"Atilde", 0x00C3}, {"Auml", 0x00C4}, {"Aring", 0x00C5}, {"AElig", 0x00C6},
    {"Ccedil", 0x00C7}, {"Egrave", 0x00C8}, {"Eacute", 0x00C9}, {"Ecirc", 0x00CA}, {"Euml", 0x00CB},
    {"Igrave", 0x00CC}, {"Iacute", 0x00CD}, {"Icirc", 0x00CE}, {"Iuml", 0x00CF}, {"ETH", 0x00D0},
    {"Ntilde", 0x00D1}, {"Ograve", 0x00D2}, {"Oacute", 0x00D3}, {"Ocirc", 0x00D4}, {"Otilde", 0x00D5},
    {"Ouml", 0x00D6}, {"times", 0x00D7}, {"Oslash", 0x00D8}, {"Ugrave", 0x00D9}, {"Uacute", 0x00DA},
    {"Ucirc", 0x00DB}, {"Uuml", 0x00DC}, {"Yacute", 0x00DD}, {"THORN", 0x00DE}, {"szlig", 0x00DF},
    {"agrave", 0x00E0}, {"aacute", 0x00E1}, {"acirc", 0x00E2}, {"atilde", 0x00E3}, {"auml", 0x00E4},
    {"aring", 0x00E5}, {"aelig", 0x00E6}, {"ccedil", 0x00E7}, {"egrave", 0x00E8}, {"eacute", 0x00E9},
    {"ecirc", 0x00EA}, {"euml", 0x00EB}, {"igrave", 0x00EC}, {"iacute", 0x00ED}, {"icirc", 0x00EE},
    {"iuml", 0x00EF}, {"eth", 0x00F0}, {"ntilde", 0x00F1}, {"ograve", 0x00F2}, {"oacute", 0x00F3},
    {"ocirc", 0x00F4}, {"otilde", 0x00F5}, {"ouml", 0x00F6}, {"divide", 0x00F7}, {"oslash", 0x00F8},
    {"ugrave", 0x00F9}, {"uacute", 0x00FA}, {"ucirc", 0x00FB}, {"uuml", 0x00FC}, {"yacute", 0x00FD},
    {"thorn", 0x00FE}, {"yuml", 0x00FF}, {"OElig", 0x0152}, {"oelig", 0x0153}, {"Scaron", 0x0160},
    {"scaron", 0x0161}, {"Yuml", 0x0178}, {"fnof", 0x0192}, {"circ", 0x02C6}, {"tilde", 0x02DC}, {"Alpha", 0x0391},
    {"Beta", 0x0392}, {"Gamma", 0x0393}, {"Delta", 0x0394}, {"Epsilon", 0x0395}, {"Zeta", 0x0396}, {"Eta", 0x0397},
    {"Theta", 0x0398}, {"Iota", 0x0399}, {"Kappa", 0x039A}, {"Lambda", 0x039B}, {"Mu", 0x039C}, {"Nu", 0x039D},
    {"Xi", 0x039E}, {"Omicron", 0x039F}, {"Pi", 0x03A0}, {"Rho", 0x03A1}, {"Sigma", 0x03A3}, {"Tau", 0x03A4},
    {"Upsilon", 0x03A5}, {"Phi", 0x03A6}, {"Chi", 0x03A7}, {"Psi", 0x03A8}, {"Omega", 0x03A9}, {"alpha", 0x03B1},
    {"beta", 0x03B2}, {"gamma", 0x03B3}, {"delta", 0x03B4}, {"epsilon", 0x03B5}, {"zeta", 0x03B6}, {"eta", 0x03B7},
    {"theta", 0x03B8}, {"iota", 0x03B9}, {"kappa", 0x03BA}, {"lambda", 0x03BB}, {"mu", 0x03BC}, {"nu", 0x03BD},
    {"xi", 0x03BE}, {"omicron", 0x03BF}, {"pi", 0x03C0}, {"rho", 0x03C1}, {"sigmaf", 0x03C2}, {"sigma", 0x03C3},
    {"tau", 0x03C4}, {"upsilon", 0x03C5}, {"phi", 0x03C6}, {"chi", 0x03C7}, {"psi", 0x03C8}, {"omega", 0x03C9},
    {"thetasym", 0x03D1}, {"upsih", 0x03D2}, {"piv", 0x03D6}, {"ensp", 0x2002}, {"emsp", 0x2003},
    {"thinsp", 0x2009}, {"zwnj", 0x200C}, {"zwj", 0x200D}, {"lrm", 0x200E}, {"rlm", 0x200F}, {"ndash", 0x2013},
    {"mdash", 0x2014}, {"lsquo", 0x2018}, {"rsquo", 0x2019}, {"sbquo", 0x201A}, {"ldquo", 0x201C},
    {"rdquo", 0x201D}, {"bdquo", 0x201E}, {"dagger", 0x2020}, {"Dagger", 0x2021}, {"bull", 0x2022},
    {"hellip", 0x2026}, {"permil", 0x2030}, {"prime", 0x2032}, {"Prime", 0x2033}, {"lsaquo", 0x2039},
    {"rsaquo", 0x203A}, {"oline", 0x203E}, {"frasl", 0x2044}, {"euro", 0x20AC}, {"image", 0x2111},
    {"weierp", 0x2118}, {"real", 0x211C}, {"trade", 0x2122}, {"alefsym", 0x2135}, {"larr", 0x2190},
    {"uarr", 0x2191}, {"rarr", 0x2192}, {"darr", 0x2193}, {"harr", 0x2194}, {"crarr", 0x21B5}, {"lArr", 0x21D0},
    {"uArr", 0x21D1}, {"rArr", 0x21D2}, {"dArr", 0x21D3}, {"hArr", 0x21D4}, {"forall", 0x2200}, {"part", 0x2202},
    {"exist", 0x2203}, {"empty", 0x2205}, {"nabla", 0x2207}, {"isin", 0x2208}, {"notin", 0x2209}, {"ni", 0x220B},
    {"prod", 0x220F}, {"sum", 0x2211}, {"minus", 0x2212}, {"lowast", 0x2217}, {"radic", 0x221A}, {"prop", 0x221D},
    {"infin", 0x221E}, {"ang", 0x2220}, {"and", 0x2227}, {"or", 0x2228}, {"cap", 0x2229}, {"cup", 0x222A},
    {"int", 0x222B}, {"there4", 0x2234}, {"sim", 0x223C}, {"cong", 0x2245}, {"asymp", 0x2248}, {"ne", 0x2260},
    {"equiv", 0x2261}, {"le", 0x2264}, {"ge", 0x2265}, {"sub", 0x2282}, {"sup", 0x2283}, {"nsub", 0x2284},
    {"sube", 0x2286}, {"supe", 0x2287}, {"oplus", 0x2295}, {"otimes", 0x2297}, {"perp", 0x22A5}, {"sdot", 0x22C5},
    {"lceil", 0x2308}, {"rceil", 0x2309}, {"lfloor", 0x230A}, {"rfloor", 0x230B}, {"lang", 0x2329},
    {"rang", 0x232A}, {"loz", 0x25CA}, {"spades", 0x2660}, {"clubs", 0x2663}, {"hearts", 0x2665}, {"diams", 0x2666},
};

// Setting bit 0x20 folds an ASCII capital onto its small letter ('F' 0x46 becomes 0x66), so one
// range test serves both cases.
bool is_hex(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }
// Meaningful only for a character that is_digit or is_hex has accepted: 'c' gives 0x63 - 0x61 + 10
// = 12.
unsigned digit_value(char c) { return is_digit(c) ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10); }

// A numeric reference body ("#65", "#x41") that names a code point.
bool numeric_reference(std::string_view name) {
    // The length test comes first because name[1] is read next; a bare "#" ends here.
    if (name.size() < 2 || name[0] != '#') return false;
    bool hex = name[1] == 'x' || name[1] == 'X';
    std::string_view digits = name.substr(hex ? 2 : 1);
    if (digits.empty()) return false;
    for (char c : digits)
        if (hex ? !is_hex(c) : !is_digit(c)) return false;
    // Leading zeros are dropped before the length is judged, so "#0000000065" still counts as two
    // digits. A body of zeros alone leaves nothing, and the value is then 0.
    size_t z = 0;
    while (z < digits.size() && digits[z] == '0') z++;
    digits.remove_prefix(z);
    // The largest code point needs seven decimal or six hexadecimal digits, so nothing valid is
    // lost here, and eight digits cannot overflow the 64-bit sum below.
    if (digits.size() > 8) return false;
    uint64_t v = 0;
    for (char c : digits) v = v * (hex ? 16 : 10) + digit_value(c);
    // Only the upper bound is tested here; the document type and the surrogates matter to
    // referable, which serves decoding alone.
    return v <= 0x10FFFF;
}

// `semi` is the offset in `rest` of its first ";" (npos for none).
bool existing_reference(std::string_view rest, size_t semi, int64_t flags) {
    // No ";" means no reference, and an offset of 0 is the empty body of "&;". Past this line
    // name[0] exists.
    if (semi == std::string_view::npos || semi == 0) return false;
    std::string_view name = rest.substr(0, semi);
    if (name[0] == '#') return numeric_reference(name);
    for (char c : name)
        if (!is_alnum(c)) return false;
    return is_named_entity(name, flags);
}

// A linear search that respects case, since "dagger" and "Dagger" are different characters.
// Comparing the lengths first keeps memcmp inside both strings; `name` is a view into a larger
// text and has no terminator of its own.
std::optional<uint32_t> table_entity(std::string_view name) {
    for (const NamedEntity& e : ENTITIES)
        if (std::strlen(e.name) == name.size() && std::memcmp(e.name, name.data(), name.size()) == 0) return e.cp;
    return std::nullopt;
}

// The character a reference body names under `flags`, nothing when it is
// left as it stands.
// Whether a numeric reference to `cp` stands for a character in the
// document type of `flags` (bits 16 and 32: HTML 4.01, XML 1, XHTML, HTML 5);
// one to any other code point stays as written.
bool referable(uint64_t cp, int64_t flags) {
    // Surrogates have no UTF-8 form, so they must be stopped before html_entity_decode appends the
    // result.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    switch (flags & 48) {
        case 0:  // HTML 4.01
            // The gap from 0x7F to 0x9F is left out, so "&#128;" (0x80) stays as written in HTML
            // 4.01.
            return cp == 0x09 || cp == 0x0A || cp == 0x0D || (cp >= 0x20 && cp <= 0x7E) || cp >= 0xA0;
        case 48:  // HTML 5: no noncharacter, and the form feed instead of the carriage return
            // The mask finds the last two code points of every plane at once: 0x1FFFE & 0xFFFE and
            // 0x1FFFF & 0xFFFE are both 0xFFFE.
            if ((cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE) return false;
            return cp == 0x09 || cp == 0x0A || cp == 0x0C || (cp >= 0x20 && cp <= 0x7E) || cp >= 0xA0;
        default:  // XML 1 and XHTML
            // Unlike the two HTML cases this one admits 0x7F to 0x9F.
            return cp == 0x09 || cp == 0x0A || cp == 0x0D || (cp >= 0x20 && cp != 0xFFFE && cp != 0xFFFF);
    }
}

// Takes the text between "&" and ";" without either. An empty result tells html_entity_decode to
// copy the reference unchanged, so a refusal loses no input.
std::optional<uint32_t> decode_reference(std::string_view name, int64_t flags) {
    if (name == "lt") return '<';
    if (name == "gt") return '>';
    if (name == "amp") return '&';
    if (name == "quot") return (flags & 2) ? std::optional<uint32_t>('"') : std::nullopt;
    if (name == "apos") return (flags & 1) && (flags & 48) ? std::optional<uint32_t>('\'') : std::nullopt;
    if (!name.empty() && name[0] == '#') {
        std::string_view d = name.substr(1);
        bool hex = !d.empty() && (d[0] == 'x' || d[0] == 'X');
        if (hex) d.remove_prefix(1);
        // Catches "#" and "#x", which would otherwise fall through the loop with the value 0.
        if (d.empty()) return std::nullopt;
        uint64_t v = 0;
        for (char c : d) {
            if (hex ? !is_hex(c) : !is_digit(c)) return std::nullopt;
            v = v * (hex ? 16 : 10) + digit_value(c);
            // Tested after each digit: the value entering a step is at most 0xFFFFFFFF, so times
            // 16 plus 15 still fits 64 bits, however long the body is. Leading zeros therefore
            // need no stripping here.
            if (v > 0xFFFFFFFFull) return std::nullopt;
        }
        if (!referable(v, flags)) return std::nullopt;
        // A double quote written as a number obeys the same bit as "quot", so with bit 2 clear
        // both "&quot;" and "&#34;" stay.
        if (v == '"' && !(flags & 2)) return std::nullopt;
        if (v == '\'' && (flags & 3) != 3) return std::nullopt;
        return static_cast<uint32_t>(v);
    }
    return table_entity(name);
}

}  // namespace

// Counts the table's rows alone; lt, gt, amp, quot and apos are handled in code and are not among
// them.
size_t named_entity_count() { return sizeof ENTITIES / sizeof ENTITIES[0]; }

// Answers whether escaping may leave "&name;" alone, so the answer depends on the document type:
// "&apos;" counts everywhere but in HTML 4.01.
bool is_named_entity(std::string_view name, int64_t flags) {
    if (name == "lt" || name == "gt" || name == "amp" || name == "quot") return true;
    if (name == "apos") return (flags & 48) != 0;
    // XML 1 predefines just five names, all settled above, so the HTML table must not be asked for
    // it.
    if ((flags & 48) == 16) return false;
    return table_entity(name).has_value();
}

Pval htmlspecialchars(Pval string, Pval flags_arg, Pval /*encoding*/, Pval double_encode_arg) {
    // null for the int and bool parameters is 0 and false, with the
    // deprecation php-cli gives.
    if (type_code(flags_arg) == TAVUN_T_NULL)
        diag::deprecated(ops::null_to_scalar_text("htmlspecialchars", 2, "flags", "int"));
    if (type_code(double_encode_arg) == TAVUN_T_NULL)
        diag::deprecated(ops::null_to_scalar_text("htmlspecialchars", 4, "double_encode", "bool"));
    // An absent argument means 11 = 1 + 2 + 8: both quotes escaped, invalid UTF-8 replaced, and
    // document type bits of 0, which is HTML 4.01.
    int64_t flags = type_code(flags_arg) == TAVUN_T_ABSENT ? 11 : value::to_int(flags_arg);
    bool double_encode = type_code(double_encode_arg) == TAVUN_T_ABSENT || value::is_truthy(double_encode_arg);
    // The whole text is made valid before the loop. In valid UTF-8 an ASCII byte is never part of
    // a longer sequence, so the loop can go byte by byte without splitting a character.
    std::optional<std::string> text = valid_utf8_for_entities(bytes(string), flags);
    // Invalid input with neither repair flag gives an empty string, not a partly escaped one.
    if (!text) return value::empty_string();
    std::string_view s = *text;
    std::string out;
    out.reserve(s.size() + 16);
    // Every document type but HTML 4.01 has the named reference.
    const char* apos = (flags & 48) ? "&apos;" : "&#039;";
    // The next ";" at or after the current "&", found once per ";" so that a
    // text of many "&" and no ";" is scanned once, not once per "&".
    size_t next_semi = 0;
    // Tells "not searched yet" from a real offset, since next_semi starts at 0.
    bool semi_known = false;
    for (size_t i = 0; i < s.size(); i++) {
        char c = s[i];
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"':
            if (flags & 2) out += "&quot;";
            else out += c;
            break;
        case '\'':
            // Both quote bits are required; bit 1 by itself leaves the apostrophe alone.
            if ((flags & 3) == 3) out += apos;
            else out += c;
            break;
        case '&':
            if (!double_encode && i + 1 < s.size()) {
                // Searches again only once the remembered ";" lies behind; npos is final, because
                // no later search could find one. In "a&b&lt;" the "&" at 1 finds the ";" at 6,
                // and the "&" at 3 reuses it.
                if (!semi_known || (next_semi != std::string_view::npos && next_semi <= i)) {
                    next_semi = s.find(';', i + 1);
                    semi_known = true;
                }
                // existing_reference counts from the character after "&". In "a&b&lt;" the "&" at
                // 1 gives 6 - 2 = 4 and the body "b&lt", which is refused; the "&" at 3 gives 6 -
                // 4 = 2 and "lt", which is kept.
                size_t semi = next_semi == std::string_view::npos ? next_semi : next_semi - (i + 1);
                if (existing_reference(s.substr(i + 1), semi, flags)) {
                    // Only the "&" is copied; the body and ";" follow through the default case, as
                    // an accepted body holds nothing that needs escaping.
                    out += c;
                    break;
                }
            }
            out += "&amp;";
            break;
        default: out += c;
        }
    }
    return value::from_string(std::move(out));
}

// Decodes in one pass and never reads its own output again, so "&amp;lt;" becomes "&lt;" and not
// "<".
Pval html_entity_decode(Pval string, Pval flags_arg) {
    if (type_code(flags_arg) == TAVUN_T_NULL)
        diag::deprecated(ops::null_to_scalar_text("html_entity_decode", 2, "flags", "int"));
    int64_t flags = type_code(flags_arg) == TAVUN_T_ABSENT ? 11 : value::to_int(flags_arg);
    // The bytes as given: invalid UTF-8 is copied as it is, as php-cli
    // copies it; only references are read.
    std::string text = value::string_arg(string);
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        size_t amp = text.find('&', i);
        if (amp == std::string::npos) {
            out.append(text, i, std::string::npos);
            break;
        }
        out.append(text, i, amp - i);
        // The first ";", "&" or ASCII white space after the "&" (a name is
        // ASCII, so whatever else it meets it is no reference).
        const char* cur = text.data() + amp + 1;
        const char* end = text.data() + text.size();
        const char* stop = nullptr;
        // Stopping at the next "&" as well lets a stray "&" fail without swallowing a reference
        // after it, and keeps the scans from covering the same stretch repeatedly.
        for (; cur < end; ++cur)
            if (*cur == ';' || *cur == '&' || *cur == ' ' || (*cur >= '\t' && *cur <= '\r')) {
                stop = cur;
                break;
            }
        if (stop && *stop == ';') {
            std::string_view name(text.data() + amp + 1, static_cast<size_t>(stop - (text.data() + amp + 1)));
            if (std::optional<uint32_t> cp = decode_reference(name, flags)) {
                value::utf8::append(out, *cp);
                // Resumes after the ";", so a decoded "&" cannot join the text behind it into a
                // new reference.
                i = static_cast<size_t>(stop - text.data()) + 1;
                continue;
            }
        }
        // Not a reference: only the "&" is written and the search resumes right behind it, so the
        // rest is copied as ordinary text.
        out += '&';
        i = amp + 1;
    }
    return value::from_string(std::move(out));
}

}  // namespace tavun::stdlib_str
