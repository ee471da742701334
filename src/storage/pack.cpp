// pack and unpack: the format parser, the value codes and the key rule of
// unpack's result. Numbers are little-endian unless the code is big-endian;
// sizes that follow from a format's counts are checked before anything is
// allocated.
#include <cstring>
#include <limits>

#include "cow/cow.h"
#include "diag/diag.h"
#include "gc/native_borrow.h"
#include "errors/errors.h"
#include "storage/codecs.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"
#include "value/utf8.h"

namespace tavun::storage {

namespace {

// Output larger than this is refused: a count in the format cannot make the
// runtime reserve more memory than a string may hold in practice.
constexpr uint64_t MAX_OUTPUT = uint64_t{1} << 31;

// A code as the messages show it. php-cli reads a format bytewise, so a
// multi-byte character is shown by its first byte.
std::string code_text(uint32_t code) {
    std::string s;
    value::utf8::append(s, code);
    return s.substr(0, 1);
}

[[noreturn]] void value_error(uint32_t code, std::string_view what) {
    errors::throw_error("ValueError", "Type " + code_text(code) + ": " + std::string(what));
}

// Width in bytes of a number code, 0 for the others.
unsigned number_width(uint32_t c) {
    switch (c) {
        case 'c': case 'C': return 1;
        case 's': case 'S': case 'v': case 'n': return 2;
        case 'i': case 'l': case 'I': case 'L': case 'V': case 'N': case 'f': case 'g': case 'G': return 4;
        case 'q': case 'Q': case 'P': case 'J': case 'd': case 'e': case 'E': return 8;
        default: return 0;
    }
}
bool big_endian(uint32_t c) { return c == 'n' || c == 'N' || c == 'J' || c == 'G' || c == 'E'; }
bool is_float_code(uint32_t c) { return c == 'f' || c == 'g' || c == 'G' || c == 'd' || c == 'e' || c == 'E'; }
bool is_string_code(uint32_t c) { return c == 'a' || c == 'A' || c == 'Z'; }
bool is_hex_code(uint32_t c) { return c == 'h' || c == 'H'; }
bool is_move_code(uint32_t c) { return c == 'x' || c == 'X' || c == '@'; }
bool known(uint32_t c) { return number_width(c) || is_string_code(c) || is_hex_code(c) || is_move_code(c); }

void grow_check(uint32_t code, uint64_t have, uint64_t more) {
    if (more > MAX_OUTPUT || have + more > MAX_OUTPUT) value_error(code, "integer overflow");
}

void put_number(std::string& out, uint32_t code, Pval v) {
    unsigned w = number_width(code);
    uint64_t bits = 0;
    if (is_float_code(code)) {
        double d = value::to_float(v);
        if (w == 4) {
            float f = static_cast<float>(d);
            uint32_t b32 = 0;
            std::memcpy(&b32, &f, 4);
            bits = b32;
        } else {
            std::memcpy(&bits, &d, 8);
        }
    } else {
        bits = static_cast<uint64_t>(value::to_int(v));
    }
    for (unsigned i = 0; i < w; ++i) {
        unsigned shift = big_endian(code) ? 8 * (w - 1 - i) : 8 * i;
        out.push_back(static_cast<char>((bits >> shift) & 0xFF));
    }
}

int hex_digit(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;  // not a hexadecimal digit
}

Pval read_number(uint32_t code, const unsigned char* p) {
    unsigned w = number_width(code);
    uint64_t bits = 0;
    for (unsigned i = 0; i < w; ++i) {
        unsigned shift = big_endian(code) ? 8 * (w - 1 - i) : 8 * i;
        bits |= uint64_t{p[i]} << shift;
    }
    if (is_float_code(code)) {
        if (w == 4) {
            uint32_t b32 = static_cast<uint32_t>(bits);
            float f;
            std::memcpy(&f, &b32, 4);
            return value::floating(f);
        }
        double d;
        std::memcpy(&d, &bits, 8);
        return value::floating(d);
    }
    switch (code) {
        case 'c': return value::integer(static_cast<int8_t>(bits));
        case 's': return value::integer(static_cast<int16_t>(bits));
        case 'i': case 'l': return value::integer(static_cast<int32_t>(bits));
        default: return value::integer(static_cast<int64_t>(bits));
    }
}

}  // namespace

std::vector<PackItem> parse_pack_format(std::string_view format, bool for_unpack) {
    std::vector<PackItem> items;
    auto read_piece = [&](std::string_view piece, size_t& i, bool with_name) {
        PackItem item;
        const char* cur = piece.data() + i;
        uint32_t cp = 0;
        if (value::next_utf8_char(cur, piece.data() + piece.size(), cp)) {
            item.code = cp;
            i = static_cast<size_t>(cur - piece.data());
        } else {
            item.code = static_cast<unsigned char>(piece[i]);  // a stray byte is a code of its own
            ++i;
        }
        item.repeat = 1;
        if (i < piece.size() && piece[i] == '*') {
            item.repeat.reset();
            item.explicit_repeat = true;
            ++i;
        } else if (i < piece.size() && piece[i] >= '0' && piece[i] <= '9') {
            uint64_t n = 0;
            bool overflow = false;
            while (i < piece.size() && piece[i] >= '0' && piece[i] <= '9') {
                unsigned d = static_cast<unsigned>(piece[i] - '0');
                if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) overflow = true;
                else n = n * 10 + d;
                ++i;
            }
            item.explicit_repeat = true;
            // unpack refuses a count past the C int range, so there a count
            // beyond 64 bits stays the largest one; pack takes it as "*".
            if (!overflow) item.repeat = n;
            else if (for_unpack) item.repeat = std::numeric_limits<uint64_t>::max();
            else item.repeat.reset();
        }
        if (with_name) {
            std::string_view rest = piece.substr(i);
            if (!rest.empty()) item.name = std::string(rest);
            i = piece.size();
        }
        items.push_back(std::move(item));
    };
    if (!for_unpack) {
        size_t i = 0;
        while (i < format.size()) read_piece(format, i, false);
        return items;
    }
    size_t start = 0;
    while (start <= format.size()) {
        size_t slash = format.find('/', start);
        if (slash == std::string_view::npos) slash = format.size();
        std::string_view piece = format.substr(start, slash - start);
        if (!piece.empty()) {
            size_t i = 0;
            read_piece(piece, i, true);
        }
        start = slash + 1;
    }
    return items;
}

Pval unpack_put(Pval array, std::string_view key, Pval v) {
    if (type_code(array) != TAVUN_T_ARRAY) return array;
    std::string_view digits = key;
    bool neg = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        neg = digits[0] == '-';
        digits.remove_prefix(1);
    }
    bool numeric = !digits.empty();
    uint64_t mag = 0;
    const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    for (char ch : digits) {
        if (ch < '0' || ch > '9') { numeric = false; break; }
        unsigned d = static_cast<unsigned>(ch - '0');
        if (mag > (limit - d) / 10) { numeric = false; break; }
        mag = mag * 10 + d;
    }
    Pval k = numeric ? value::integer(neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag))
                     : value::from_bytes(key);
    cow::block_of(array)->set(k, v);
    return array;
}

// pack runs in three passes, so that its reports come in the order PHP gives
// them: the first reads the format against the values (unknown codes, too few
// values, a "*" on a move code), then the values left over are reported; the
// second lays out the positions (a move back past the start); the third
// writes (hexadecimal digits short or invalid).
Pval pack(const Pval* args, uint32_t count) {
    std::string format = value::to_string_lossy(args[0]);
    std::vector<PackItem> items = parse_pack_format(format, false);
    struct Step {
        uint32_t code;
        uint64_t arg;        // byte, digit or value count
        uint32_t value = 0;  // the first value it takes
        std::string text;    // string and hexadecimal codes: the value's bytes
    };
    std::vector<Step> steps;
    steps.reserve(items.size());
    uint32_t next = 1;
    for (const PackItem& it : items) {
        const uint32_t c = it.code;
        Step st{c, it.repeat.value_or(0), next, {}};
        if (is_move_code(c)) {
            if (!it.repeat) {
                diag::warning("pack(): Type " + code_text(c) + ": '*' ignored");
                st.arg = 1;
            }
        } else if (is_string_code(c) || is_hex_code(c)) {
            if (next >= count) value_error(c, "not enough arguments");
            st.text = value::string_arg(args[next++]);
            if (!it.repeat) st.arg = st.text.size() + (c == 'Z' ? 1 : 0);
        } else if (number_width(c)) {
            if (!it.repeat) st.arg = count - next;
            if (st.arg > count - next) value_error(c, "too few arguments");
            next += static_cast<uint32_t>(st.arg);
        } else {
            value_error(c, "unknown format code");
        }
        steps.push_back(std::move(st));
    }
    if (next < count) diag::warning("pack(): " + std::to_string(count - next) + " arguments unused");
    // Layout: the size the output needs; hexadecimal codes count the digits
    // asked for, even beyond the string.
    uint64_t pos = 0, size = 0;
    for (const Step& st : steps) {
        const uint32_t c = st.code;
        if (is_hex_code(c)) {
            grow_check(c, pos, st.arg / 2 + 1);
            pos += (st.arg + st.arg % 2) / 2;
        } else if (is_string_code(c) || c == 'x') {
            grow_check(c, pos, st.arg);
            pos += st.arg;
        } else if (number_width(c)) {
            grow_check(c, pos, st.arg * number_width(c));
            pos += st.arg * number_width(c);
        } else if (c == 'X') {
            if (st.arg > pos) {
                diag::warning("pack(): Type X: outside of string");
                pos = 0;
            } else {
                pos -= st.arg;
            }
        } else {  // '@'
            grow_check(c, 0, st.arg);
            pos = st.arg;
        }
        size = std::max(size, pos);
    }
    std::string out(size, '\0');
    pos = 0;
    for (const Step& st : steps) {
        const uint32_t c = st.code;
        if (is_string_code(c)) {
            const std::string& s = st.text;
            const uint64_t room = c == 'Z' ? (st.arg == 0 ? 0 : st.arg - 1) : st.arg;
            const uint64_t take = std::min<uint64_t>(s.size(), room);
            std::memset(&out[pos], c == 'A' ? ' ' : '\0', st.arg);
            std::memcpy(&out[pos], s.data(), take);
            pos += st.arg;
        } else if (is_hex_code(c)) {
            const std::string& s = st.text;
            uint64_t digits = st.arg;
            if (digits > s.size()) {
                diag::warning("pack(): Type " + code_text(c) + ": not enough characters in string");
                digits = s.size();
            }
            for (uint64_t i = 0; i < digits; i += 2) {
                int nibble[2] = {0, 0};
                for (uint64_t k = 0; k < 2 && i + k < digits; k++) {
                    const char ch = s[i + k];
                    nibble[k] = hex_digit(ch);
                    if (nibble[k] < 0) {
                        diag::warning("pack(): Type " + code_text(c) + ": illegal hex digit " + std::string(1, ch));
                        nibble[k] = 0;
                    }
                }
                out[pos++] = static_cast<char>(c == 'H' ? (nibble[0] << 4) | nibble[1] : (nibble[1] << 4) | nibble[0]);
            }
        } else if (number_width(c)) {
            std::string bytes;
            for (uint64_t k = 0; k < st.arg; k++) put_number(bytes, c, args[st.value + k]);
            std::memcpy(&out[pos], bytes.data(), bytes.size());
            pos += bytes.size();
        } else if (c == 'x') {
            std::memset(&out[pos], '\0', st.arg);
            pos += st.arg;
        } else if (c == 'X') {
            pos -= std::min(pos, st.arg);
        } else {  // '@': the bytes between are already NUL
            if (st.arg > pos) std::memset(&out[pos], '\0', st.arg - pos);
            pos = st.arg;
        }
    }
    out.resize(pos);
    return value::from_bytes(out);
}

Pval unpack(Pval format_arg, Pval string_arg, Pval offset_arg) {
    std::string format = value::to_string_lossy(format_arg);
    std::vector<PackItem> items = parse_pack_format(format, true);
    const std::string whole = value::string_arg(string_arg);
    const int64_t off = type_code(offset_arg) == TAVUN_T_ABSENT ? 0 : value::to_int(offset_arg);
    if (off < 0 || static_cast<uint64_t>(off) > whole.size())
        errors::throw_error("ValueError", "unpack(): Argument #3 ($offset) must be contained in argument #2 ($data)");
    // The input starts at the offset: every position, "@"'s included, counts
    // from there.
    const std::string_view input = std::string_view(whole).substr(static_cast<size_t>(off));
    const auto* bytes = reinterpret_cast<const unsigned char*>(input.data());
    const uint64_t size = input.size();
    // The position never leaves [0, size]: x checks its bytes, X stops at 0
    // and @ refuses a place past the end.
    uint64_t pos = 0;
    Pval result = value::from_array(TavunArray::with_capacity(0));
    auto left = [&] { return size - pos; };
    auto short_input = [&](uint32_t c, uint64_t need) {
        diag::warning("unpack(): Type " + code_text(c) + ": not enough input, need " + std::to_string(need) +
                      ", have " + std::to_string(left()));
        return value::boolean(false);
    };
    for (const PackItem& it : items) {
        const uint32_t c = it.code;
        if (it.repeat && *it.repeat > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
            diag::warning("unpack(): Type " + code_text(c) + ": integer overflow");
            return value::boolean(false);
        }
        // Codes are checked as they are reached, after the warnings of the
        // items before.
        if (!known(c)) errors::throw_error("ValueError", "Invalid format type " + code_text(c));
        const std::string name = it.name.value_or("");
        if (is_string_code(c)) {
            uint64_t len = it.repeat ? *it.repeat : left();
            if (left() < len) return short_input(c, len);
            std::string_view el(input.data() + pos, len);
            if (c == 'A') {
                while (!el.empty() && (el.back() == '\0' || std::strchr(" \t\r\n", el.back()) != nullptr)) el.remove_suffix(1);
            } else if (c == 'Z') {
                size_t nul = el.find('\0');
                if (nul != std::string_view::npos) el = el.substr(0, nul);
            }
            unpack_put(result, it.name ? name : "1", value::from_bytes(el));
            pos += len;
            continue;
        }
        if (is_hex_code(c)) {
            uint64_t nibbles = it.repeat ? *it.repeat : 2 * left();
            uint64_t need = nibbles / 2 + nibbles % 2;
            if (left() < need) return short_input(c, need);
            static const char* HEX = "0123456789abcdef";
            std::string text;
            text.reserve(nibbles);
            for (uint64_t i = 0; i < nibbles; ++i) {
                unsigned b = bytes[pos + i / 2];
                unsigned nib = (i % 2 == 0) == (c == 'H') ? b >> 4 : b & 0x0F;
                text.push_back(HEX[nib]);
            }
            unpack_put(result, it.name ? name : "1", value::from_bytes(text));
            // php-cli moves a star's position back by one byte instead of
            // past the digits read (not below the start): unpack("H*/C",
            // "ab") reads "a" again.
            if (it.repeat) pos += need;
            else pos -= std::min<uint64_t>(pos, 1);
            continue;
        }
        if (unsigned w = number_width(c)) {
            uint64_t n = it.repeat ? *it.repeat : left() / w;
            bool indexed = !it.repeat || *it.repeat != 1;
            for (uint64_t i = 0; i < n; ++i) {
                if (left() < w) return short_input(c, w);
                std::string key = it.name ? (indexed ? name + std::to_string(i + 1) : name) : std::to_string(i + 1);
                unpack_put(result, key, read_number(c, bytes + pos));
                pos += w;
            }
            continue;
        }
        if (c == 'x') {
            // Each skipped byte must be there; a star skips to the end.
            const uint64_t n = it.repeat.value_or(left());
            if (n > left()) {
                pos = size;  // the byte missing is the one after the last
                return short_input(c, 1);
            }
            pos += n;
        } else if (c == 'X') {
            if (!it.repeat) diag::warning("unpack(): Type X: '*' ignored");
            pos -= std::min(it.repeat.value_or(1), pos);
        } else {  // '@': a place past the end leaves the position; a star goes to the start
            // A count of 0 repeats the move no times: "@0" leaves the position.
            if (it.repeat == uint64_t{0}) continue;
            if (!it.repeat) {
                diag::warning("unpack(): Type @: outside of string");
                pos = 0;
            } else if (*it.repeat > size) {
                diag::warning("unpack(): Type @: outside of string");
            } else {
                pos = *it.repeat;
            }
        }
    }
    return result;
}

Pval unpack_value(Pval format, Pval string, Pval offset) {
    return gc::with_native_borrow([&] { return unpack(format, string, offset); });
}

}  // namespace tavun::storage
