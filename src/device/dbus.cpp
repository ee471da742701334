/*
 * Turns D-Bus values and messages into bytes and back, and runs a client connection to a bus over
 * a Unix socket. write_value lays out a Value tree and Reader rebuilds one under limits on depth,
 * count and size; Message puts the header around both. Connection::open must succeed before
 * anything can be sent. After the handshake, messages leave through send and arrive through
 * read_message, which collects raw bytes in in_. While exchange waits for its reply it queues
 * signals and calls, which next_signal and next_incoming hand out later. Nothing here locks, so
 * one connection must not be used by two threads at once.
 */
#include "device/dbus.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include "crypto/crypto.h"
#include "support/env.h"
#include "support/work_count.h"
#include "value/utf8.h"
#include "support/write_all.h"

namespace tavun::device::dbus {

namespace {

// items() and entries() return references, so a value of another kind needs an empty list that
// outlives the call; these two serve for that.
const std::vector<Value> NO_ITEMS;
const std::vector<std::pair<Value, Value>> NO_ENTRIES;

const char* const TRUNCATED = "truncated D-Bus message";
const char* const TOO_DEEP = "D-Bus value nested too deeply";

// Alignment is counted from the start of `out`, so `out` must begin where the message does or at a
// multiple of 8 in it. With size 5 and `a` 4, three zero bytes bring it to 8; an aligned size adds
// nothing.
void pad(std::string& out, size_t a) {
    while (out.size() % a) out.push_back('\0');
}

// Writes the low `n` bytes, lowest first, and drops the rest, so a 64-bit pattern can be written
// at the width of its type: 0x0102 with `n` 2 gives 02 01. `n` must not pass 8.
void put_le(std::string& out, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Takes at most 8 bytes, since a longer view would shift past the width of the result; an empty
// view gives 0. The cast to uint8_t keeps a byte of 0x80 or more from being sign-extended over the
// higher ones.
uint64_t get_le(std::string_view b) {
    uint64_t v = 0;
    for (size_t i = 0; i < b.size(); ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(b[i])) << (8 * i);
    return v;
}

// Overwrites four bytes that must already be there: write_value leaves a zero length in front of
// an array and fills it in here once the contents are written.
void set_u32(std::string& out, size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// 0 means the code has no fixed size. value_at relies on that to tell plain numbers from strings
// and containers, and to know when an array's element count follows from its byte length.
size_t fixed_size(char code) {
    switch (code) {
    case 'y': return 1;
    case 'n': case 'q': return 2;
    case 'b': case 'i': case 'u': case 'h': return 4;
    case 'x': case 't': case 'd': return 8;
    default: return 0;
    }
}

}  // namespace

// ---- values ---------------------------------------------------------------

Value Value::dbl(double v) {
    // A double is held as its bit pattern in the same 64-bit field as the integers, so it is
    // written and read like any 8-byte number. memcpy copies the bits without converting the
    // value.
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return num(DOUBLE, bits);
}

double Value::dbl_value() const {
    double d;
    std::memcpy(&d, &bits_, sizeof d);
    return d;
}

// The items are not checked against `element_sig`, which sets the alignment and signature written
// later, so the caller must keep the two in agreement.
Value Value::array(std::string element_sig, std::vector<Value> items) {
    Value v;
    v.kind_ = ARRAY;
    v.text_ = std::move(element_sig);
    // Byte arrays are packed into text2_ and items_ stays empty, the same form bytes_of builds.
    // Their contents are therefore reached through bytes(), while items() shows an empty list.
    if (v.text_ == "y") {
        v.text2_.reserve(items.size());
        for (const Value& item : items) v.text2_.push_back(static_cast<char>(item.bits_));
    } else {
        v.items_ = std::move(items);
    }
    return v;
}

Value Value::structure(std::vector<Value> members) {
    Value v;
    v.kind_ = STRUCT;
    v.items_ = std::move(members);
    return v;
}

Value Value::dict(std::string key_sig, std::string value_sig, std::vector<std::pair<Value, Value>> entries) {
    Value v;
    v.kind_ = DICT;
    v.text_ = std::move(key_sig);
    // For a dict text2_ holds the value signature, not contents as in a byte array; kind_ decides
    // which reading applies.
    v.text2_ = std::move(value_sig);
    v.entries_ = std::move(entries);
    return v;
}

Value Value::variant(Value inner) {
    Value v;
    v.kind_ = VARIANT;
    v.items_.push_back(std::move(inner));
    return v;
}

// Builds the common a{sv} form: each value is wrapped in a variant here, so callers pass plain
// values. One that is already a variant ends up in two, which inner() looks through.
Value Value::dict(std::vector<std::pair<std::string, Value>> pairs) {
    std::vector<std::pair<Value, Value>> entries;
    entries.reserve(pairs.size());
    for (auto& [k, val] : pairs) entries.emplace_back(string(std::move(k)), variant(std::move(val)));
    return dict("s", "v", std::move(entries));
}

Value Value::bytes_of(std::string_view bytes) {
    Value v;
    v.kind_ = ARRAY;
    v.text_ = "y";
    v.text2_.assign(bytes);
    return v;
}

// Looks through any number of nested variants, so the accessors below treat a wrapped value like a
// bare one. An empty variant comes back as itself and then matches none of their kinds. The
// reference points into this value and lives no longer than it does.
const Value& Value::inner() const {
    const Value* v = this;
    while (v->kind_ == VARIANT && !v->items_.empty()) v = &v->items_[0];
    return *v;
}

std::optional<double> Value::f64() const {
    const Value& v = inner();
    switch (v.kind_) {
    case BYTE: case BOOL: case UINT16: case UINT32: case UINT64: case UNIX_FD:
        // Integers of 64 bits lose precision above 2^53: 9007199254740993 becomes
        // 9007199254740992.
        return static_cast<double>(v.bits_);
    case INT16: case INT32: case INT64:
        // Relies on bits_ holding a negative number sign-extended to all 64 bits, whatever its
        // width on the wire; without that an INT16 of -1 would read as 65535.
        return static_cast<double>(static_cast<int64_t>(v.bits_));
    case DOUBLE:
        return v.dbl_value();
    default:
        return std::nullopt;
    }
}

std::optional<bool> Value::as_bool() const {
    const Value& v = inner();
    if (v.kind_ == BOOL) return v.bits_ != 0;
    // Numbers count as true unless they are zero, for peers that send an integer where a boolean
    // is expected. A NaN compares unequal to 0 and so is true; text and containers give no answer.
    if (std::optional<double> d = v.f64()) return *d != 0;
    return std::nullopt;
}

std::optional<std::string> Value::str() const {
    const Value& v = inner();
    if (v.kind_ == STRING || v.kind_ == OBJECT_PATH || v.kind_ == SIGNATURE) return v.text_;
    return std::nullopt;
}

// Members of a struct and elements of an array are reached the same way. A dict gives the empty
// list here and is read through entries().
const std::vector<Value>& Value::items() const {
    const Value& v = inner();
    return v.kind_ == ARRAY || v.kind_ == STRUCT ? v.items_ : NO_ITEMS;
}

std::string Value::bytes() const {
    const Value& v = inner();
    if (v.is_byte_array()) return v.text2_;
    std::string out;
    // An array or struct that is not stored as packed bytes yields only its direct BYTE members.
    // Others are skipped, bytes wrapped in a variant included, since the kind is tested without
    // inner().
    for (const Value& item : items())
        if (item.kind_ == BYTE) out.push_back(static_cast<char>(item.bits_));
    return out;
}

// Searches in order, so the first of duplicate keys wins, and keys that are not text never match.
// The result is already out of its variant and points into this dict, so it must not be kept after
// the dict changes or goes away. Null means no such key or not a dict.
const Value* Value::get(std::string_view key) const {
    const Value& v = inner();
    if (v.kind_ != DICT) return nullptr;
    for (const auto& [k, val] : v.entries_)
        if (std::optional<std::string> s = k.str(); s && *s == key) return &val.inner();
    return nullptr;
}

const std::vector<std::pair<Value, Value>>& Value::entries() const {
    const Value& v = inner();
    return v.kind_ == DICT ? v.entries_ : NO_ENTRIES;
}

std::string Value::sig() const {
    // Indexed by kind_, so the order must follow the Kind enumeration; a kind added in the middle
    // shifts the codes after it. The kinds whose signature depends on their contents return before
    // this table is used.
    static const char CODES[] = "ybnqiuxtdsogaXXvh";
    switch (kind_) {
    case ARRAY:
        return "a" + text_;
    case STRUCT: {
        std::string s = "(";
        for (const Value& m : items_) s += m.sig();
        return s + ")";
    }
    case DICT:
        return "a{" + text_ + text2_ + "}";
    default:
        return std::string(1, CODES[kind_]);
    }
}

// ---- signatures -------------------------------------------------------------

std::variant<size_t, std::string> first_type_len(std::string_view sig) {
    // Leading array codes, then one complete type (brackets of the same kind
    // counted, so no recursion however deep the signature nests).
    size_t arrays = 0;
    while (arrays < sig.size() && sig[arrays] == 'a') ++arrays;
    // Nothing but array codes, or nothing at all: "aa" names no element type and is refused like
    // an empty string.
    if (arrays == sig.size()) return std::string("empty signature");
    char open = sig[arrays];
    // A plain code ends the type at once: for "aas" two array codes are counted and the length is
    // 3. The code itself is not checked here; value_at refuses one it does not know.
    if (open != '(' && open != '{') return arrays + 1;
    char close = open == '(' ? ')' : '}';
    size_t depth = 0;
    // Finds the bracket that closes the first one. For "a(i(ss))u" the depth goes 1, 2, 1, 0 and
    // the result is 8, which leaves "u" for the next call.
    for (size_t i = arrays; i < sig.size(); ++i) {
        if (sig[i] == open) ++depth;
        else if (sig[i] == close && --depth == 0) return i + 1;
    }
    return std::string("unbalanced signature");
}

size_t alignment(char code) {
    switch (code) {
    case 'y': case 'g': case 'v': return 1;
    case 'n': case 'q': return 2;
    case 'b': case 'i': case 'u': case 's': case 'o': case 'a': case 'h': return 4;
    // The 8-byte numbers, structs and dict entries, and also unknown codes, which value_at rejects
    // after aligning.
    default: return 8;
    }
}

// ---- writing ----------------------------------------------------------------

void write_value(std::string& out, const Value& v) {
    std::string sig = v.sig();
    // The padding belongs in front of the value and depends on where `out` ends now, so values
    // must be appended in their final order. sig() is never empty, which makes the first character
    // available for every kind.
    pad(out, alignment(sig[0]));
    switch (v.kind_) {
    case Value::BYTE:
        put_le(out, v.bits_, 1);
        break;
    case Value::BOOL:
        // A boolean takes four bytes on the wire, and anything but zero is written as exactly 1.
        put_le(out, v.bits_ ? 1 : 0, 4);
        break;
    case Value::INT16: case Value::UINT16:
        put_le(out, v.bits_, 2);
        break;
    case Value::INT32: case Value::UINT32: case Value::UNIX_FD:
        put_le(out, v.bits_, 4);
        break;
    case Value::INT64: case Value::UINT64: case Value::DOUBLE:
        put_le(out, v.bits_, 8);
        break;
    case Value::STRING: case Value::OBJECT_PATH:
        // The length does not count the terminating NUL: "abc" is written as 3, the three letters
        // and a zero byte, eight bytes in all.
        put_le(out, v.text_.size(), 4);
        out += v.text_;
        out.push_back('\0');
        break;
    case Value::SIGNATURE:
        // A signature's length is a single byte. Cutting the text by the same mask keeps the two
        // in step: 300 characters would be written as length 44 and the first 44 characters.
        put_le(out, v.text_.size() & 0xFF, 1);
        out.append(v.text_, 0, v.text_.size() & 0xFF);
        out.push_back('\0');
        break;
    case Value::ARRAY: {
        size_t at = out.size();
        put_le(out, 0, 4);
        if (v.is_byte_array()) {
            // Bytes need no alignment, so the contents follow the length directly and the size is
            // known before they are written.
            set_u32(out, at, static_cast<uint32_t>(v.text2_.size()));
            out += v.text2_;
            break;
        }
        // The padding between the length and the first element is written even for an empty array
        // and is not part of the length. One uint64 at offset 0 puts the length in bytes 0 to 3,
        // padding up to 8, the number in 8 to 15, and a length of 8.
        pad(out, alignment(v.text_.empty() ? 'y' : v.text_[0]));
        size_t start = out.size();
        for (const Value& item : v.items_) write_value(out, item);
        set_u32(out, at, static_cast<uint32_t>(out.size() - start));
        break;
    }
    case Value::STRUCT:
        for (const Value& m : v.items_) write_value(out, m);
        break;
    case Value::DICT: {
        size_t at = out.size();
        put_le(out, 0, 4);
        pad(out, 8);
        size_t start = out.size();
        for (const auto& [k, val] : v.entries_) {
            // Each entry starts on a multiple of 8 like a struct. The padding between entries does
            // count in the length, because `start` was taken before the first one.
            pad(out, 8);
            write_value(out, k);
            write_value(out, val);
        }
        set_u32(out, at, static_cast<uint32_t>(out.size() - start));
        break;
    }
    case Value::VARIANT: {
        const Value& in = v.items_.empty() ? v : v.items_[0];
        if (&in == &v) {  // an empty variant holds nothing: written as a byte 0
            write_value(out, Value::signature("y"));
            out.push_back('\0');
            break;
        }
        // The signature goes first so that a reader knows the type, then the value takes its own
        // alignment. A uint32 at offset 0 gives 1, 'u', 0, one byte of padding and four bytes of
        // number.
        write_value(out, Value::signature(in.sig()));
        write_value(out, in);
        break;
    }
    }
}

// ---- reading ----------------------------------------------------------------

std::optional<std::string> Reader::take(size_t n, std::string_view& out) {
    // The subtraction cannot wrap because pos_ never passes the end: take and align both refuse
    // before moving it. Written as pos_ + n the test could overflow for a huge `n`.
    if (n > data_.size() - pos_) return std::string(TRUNCATED);
    out = data_.substr(pos_, n);
    pos_ += n;
    return std::nullopt;
}

std::optional<std::string> Reader::align(size_t a) {
    // Rounds up to a multiple of `a`: position 5 with `a` 4 becomes 8, and 8 stays 8. Positions
    // count from the start of the data given to the Reader, not from where it began reading. The
    // skipped bytes are not looked at.
    size_t to = (pos_ + a - 1) / a * a;
    if (to > data_.size()) return std::string(TRUNCATED);
    pos_ = to;
    return std::nullopt;
}

// `short_len` selects the signature form with its one-byte length; strings and object paths have
// four bytes. The NUL is read separately because the length leaves it out.
std::optional<std::string> Reader::read_text(bool short_len, std::string& out) {
    std::string_view b;
    if (auto e = take(short_len ? 1 : 4, b)) return e;
    size_t n = get_le(b);
    if (auto e = take(n, b)) return e;
    std::string_view text = b;
    std::string_view nul;
    if (auto e = take(1, nul)) return e;
    if (nul[0] != '\0') return std::string("D-Bus string without its terminating NUL");
    if (short_len) {
        // A signature is ASCII: other bytes, which a lossy repair would
        // widen (past the one-byte length, too), could not be written back
        // as they were read. Codes that are no type are refused where the
        // signature is used.
        for (char c : text)
            if (c <= ' ' || c > '~') return std::string("invalid D-Bus signature");
        out.assign(text);
        return std::nullopt;
    }
    // Bytes that are not valid UTF-8 are repaired, not refused, so one badly encoded string does
    // not cost the whole message. The text may then differ in length from what was sent.
    out = value::utf8::lossy(text);
    return std::nullopt;
}

std::optional<std::string> Reader::value_at(std::string_view sig, Depth depth, Value& out) {
    // Two counts: values_ is reset by read and reported as work done, while made_ runs on across
    // the reads of this Reader, so a body of many small values is held to the limit as a whole.
    ++values_;
    if (++made_ > MAX_VALUES) return "D-Bus message holds more than " + std::to_string(MAX_VALUES) + " values";
    char code = sig.empty() ? '\0' : sig[0];
    if (code == '\0') return std::string("empty signature");
    // Runs before the code is examined further, so each branch below starts at an aligned position
    // and need not align its own first field.
    if (auto e = align(alignment(code))) return e;
    if (size_t n = fixed_size(code)) {
        std::string_view b;
        if (auto e = take(n, b)) return e;
        uint64_t bits = get_le(b);
        switch (code) {
        case 'y': out = Value::byte(static_cast<uint8_t>(bits)); break;
        case 'b': out = Value::boolean(bits != 0); break;
        case 'n': out = Value::int16(static_cast<int16_t>(bits)); break;
        case 'q': out = Value::uint16(static_cast<uint16_t>(bits)); break;
        case 'i': out = Value::int32(static_cast<int32_t>(bits)); break;
        case 'u': out = Value::uint32(static_cast<uint32_t>(bits)); break;
        case 'h': out = Value::unix_fd(static_cast<uint32_t>(bits)); break;
        case 'x': out = Value::int64(static_cast<int64_t>(bits)); break;
        case 't': out = Value::uint64(bits); break;
        default: out = Value::num(Value::DOUBLE, bits); break;
        }
        return std::nullopt;
    }
    switch (code) {
    case 's': case 'o': case 'g': {
        std::string s;
        if (auto e = read_text(code == 'g', s)) return e;
        out = code == 's' ? Value::string(std::move(s)) : code == 'o' ? Value::object_path(std::move(s))
                                                                     : Value::signature(std::move(s));
        return std::nullopt;
    }
    case 'v': {
        // `depth` is a copy, so the increase reaches the values nested inside but not the siblings
        // that follow. A variant carries its own signature, so the outer signature puts no bound
        // on nesting; this count does.
        if (++depth.total > MAX_TOTAL_DEPTH) return std::string(TOO_DEEP);
        std::string inner_sig;
        if (auto e = read_text(true, inner_sig)) return e;
        auto len = first_type_len(inner_sig);
        if (auto* err = std::get_if<std::string>(&len)) return *err;
        Value inner;
        // inner_sig is local, which is enough: the views into it are used only during this call,
        // and the resulting value owns its text.
        if (auto e = value_at(std::string_view(inner_sig).substr(0, std::get<size_t>(len)), depth, inner)) return e;
        out = Value::variant(std::move(inner));
        return std::nullopt;
    }
    case '(': {
        if (++depth.structs > MAX_STRUCT_DEPTH || ++depth.total > MAX_TOTAL_DEPTH) return std::string(TOO_DEEP);
        auto len = first_type_len(sig);
        if (auto* err = std::get_if<std::string>(&len)) return *err;
        // Strips the brackets: "(yv)" has length 4, so two characters from position 1 leave "yv".
        // An empty struct leaves nothing, and the loop below reads no members and consumes no
        // bytes.
        std::string_view members = sig.substr(1, std::get<size_t>(len) - 2);
        std::vector<Value> items;
        while (!members.empty()) {
            auto l = first_type_len(members);
            if (auto* err = std::get_if<std::string>(&l)) return *err;
            Value m;
            if (auto e = value_at(members.substr(0, std::get<size_t>(l)), depth, m)) return e;
            items.push_back(std::move(m));
            members.remove_prefix(std::get<size_t>(l));
        }
        out = Value::structure(std::move(items));
        return std::nullopt;
    }
    case 'a': {
        if (++depth.arrays > MAX_ARRAY_DEPTH || ++depth.total > MAX_TOTAL_DEPTH) return std::string(TOO_DEEP);
        std::string_view b;
        if (auto e = take(4, b)) return e;
        size_t length = get_le(b);
        std::string_view rest = sig.substr(1);
        auto elen = first_type_len(rest);
        if (auto* err = std::get_if<std::string>(&elen)) return *err;
        std::string_view element = rest.substr(0, std::get<size_t>(elen));
        // The array's length does not include this padding, so it must be skipped before `end` is
        // worked out, for an empty array too; otherwise all that follows would be read from the
        // wrong place.
        if (auto e = align(alignment(element[0]))) return e;
        // Tested before anything is built from the length, so a message cannot claim more contents
        // than it carries, and `end` below stays inside the data.
        if (length > data_.size() - pos_) return std::string(TRUNCATED);
        // Nested arrays lie inside the outermost one: only that counts.
        if (depth.arrays == 1) {
            array_bytes_ += length;
            if (array_bytes_ > MAX_ARRAY_BYTES)
                return "D-Bus arrays of one message hold more than " + std::to_string(MAX_ARRAY_BYTES) + " bytes";
        }
        size_t end = pos_ + length;
        if (element[0] == '{') {
            // A dict entry is a struct level of its own besides the array level counted above, so
            // a{sv} uses one of each and two of the total.
            if (++depth.structs > MAX_STRUCT_DEPTH || ++depth.total > MAX_TOTAL_DEPTH) return std::string(TOO_DEEP);
            std::string_view body = element.substr(1, element.size() - 2);
            auto klen = first_type_len(body);
            if (auto* err = std::get_if<std::string>(&klen)) return *err;
            std::string_view key_sig = body.substr(0, std::get<size_t>(klen));
            std::string_view value_sig = body.substr(std::get<size_t>(klen));
            if (value_sig.empty()) return std::string("empty signature");
            std::vector<std::pair<Value, Value>> entries;
            while (pos_ < end) {
                if (auto e = align(8)) return e;
                // Taken after the alignment, so padding alone does not pass for progress when the
                // entry is checked below.
                size_t before = pos_;
                Value k, val;
                if (auto e = value_at(key_sig, depth, k)) return e;
                if (auto e = value_at(value_sig, depth, val)) return e;
                // Entries that take no bytes (a key and a value of empty
                // structs) would never reach the end.
                if (pos_ == before) return std::string("D-Bus dict entries take no bytes");
                entries.emplace_back(std::move(k), std::move(val));
            }
            out = Value::dict(std::string(key_sig), std::string(value_sig), std::move(entries));
            return std::nullopt;
        }
        if (element == "y") {
            // Bytes are kept as they lie, one string for the array.
            std::string_view bytes;
            if (auto e = take(length, bytes)) return e;
            out = Value::bytes_of(bytes);
            return std::nullopt;
        }
        std::vector<Value> items;
        // Elements of a fixed size are counted ahead, so the list does not
        // outgrow them (an array past the values bound fails at the bound).
        if (const size_t each = element.size() == 1 ? fixed_size(element[0]) : 0)
            items.reserve(std::min<size_t>(length / each, MAX_VALUES - std::min<uint64_t>(made_, MAX_VALUES)));
        while (pos_ < end) {
            size_t before = pos_;
            Value item;
            if (auto e = value_at(element, depth, item)) return e;
            // Elements that take no bytes (the empty struct) would never
            // reach the end.
            if (pos_ == before) return std::string("D-Bus array elements take no bytes");
            items.push_back(std::move(item));
        }
        out = Value::array(std::string(element), std::move(items));
        return std::nullopt;
    }
    default:
        return "unsupported D-Bus type '" + std::string(1, code) + "'";
    }
}

std::variant<Value, std::string> Reader::read(std::string_view sig) {
    // Only the first complete type is read; the rest of `sig` is ignored, and read_all is the one
    // that walks a list of types.
    auto len = first_type_len(sig);
    if (auto* err = std::get_if<std::string>(&len)) return *err;
    Value v;
    values_ = 0;
    auto e = value_at(sig.substr(0, std::get<size_t>(len)), Depth{}, v);
    // Counted before the error is looked at, so a message that fails halfway still reports the
    // values it cost.
    support::work::add(support::work::DBUS_VALUES, values_);
    if (e) return *e;
    return v;
}

// Reads consecutive values: "sa{sv}u" gives three. An error in one drops those already read, so
// the caller gets the whole list or none. An empty signature gives an empty list and reads
// nothing.
std::variant<std::vector<Value>, std::string> Reader::read_all(std::string_view sig) {
    std::vector<Value> out;
    while (!sig.empty()) {
        auto len = first_type_len(sig);
        if (auto* err = std::get_if<std::string>(&len)) return *err;
        auto v = read(sig.substr(0, std::get<size_t>(len)));
        if (auto* err = std::get_if<std::string>(&v)) return *err;
        out.push_back(std::move(std::get<Value>(v)));
        sig.remove_prefix(std::get<size_t>(len));
    }
    return out;
}

// ---- messages ---------------------------------------------------------------

std::string Message::encode() const {
    // The body is built in a buffer of its own because the header needs its size and signature
    // first. Its alignment still holds, as the header is padded to a multiple of 8 before the body
    // is attached.
    std::string body_bytes, body_sig;
    for (const Value& v : body) {
        write_value(body_bytes, v);
        body_sig += v.sig();
    }
    std::vector<Value> fields;
    // Each header field is a struct of a code byte and a variant, matching the "(yv)" element
    // signature given to the array below. The codes are the ones decode switches on.
    auto field = [&](uint8_t code, Value v) {
        fields.push_back(Value::structure({Value::byte(code), Value::variant(std::move(v))}));
    };
    if (path) field(1, Value::object_path(*path));
    if (interface) field(2, Value::string(*interface));
    if (member) field(3, Value::string(*member));
    if (error_name) field(4, Value::string(*error_name));
    if (reply_serial) field(5, Value::uint32(*reply_serial));
    if (destination) field(6, Value::string(*destination));
    if (!body.empty()) field(8, Value::signature(body_sig));
    std::string out;
    // The fixed part: 'l' for little-endian, the type, the flags and protocol version 1, then the
    // body size at offset 4 and the serial at 8. The field array's length thus falls at offset 12,
    // where frame_length looks for it.
    out.push_back('l');
    out.push_back(static_cast<char>(msg_type));
    out.push_back(static_cast<char>(flags));
    out.push_back(1);
    put_le(out, body_bytes.size(), 4);
    put_le(out, serial, 4);
    write_value(out, Value::array("(yv)", std::move(fields)));
    // Needed with an empty body too, since the padding is part of the header and the receiver
    // counts it in the message's length.
    pad(out, 8);
    return out + body_bytes;
}

std::variant<Message, std::string> Message::decode(std::string_view bytes) {
    if (bytes.empty() || bytes[0] != 'l') return std::string("big-endian D-Bus messages are not supported");
    if (bytes.size() < 12) return std::string(TRUNCATED);
    Message m;
    m.msg_type = static_cast<uint8_t>(bytes[1]);
    m.flags = static_cast<uint8_t>(bytes[2]);
    m.serial = static_cast<uint32_t>(get_le(bytes.substr(8, 4)));
    // Starts at the field array but is given the whole message, so that alignment is measured from
    // the message's first byte.
    Reader r(bytes, 12);
    auto fields = r.read("a(yv)");
    if (auto* err = std::get_if<std::string>(&fields)) return *err;
    for (const Value& f : std::get<Value>(fields).items()) {
        const std::vector<Value>& parts = f.items();
        // Fields of an unexpected shape, like unknown codes in the switch, are passed over, so
        // header fields this code does not use do not make a message unreadable.
        if (parts.size() < 2 || parts[0].kind() != Value::BYTE) continue;
        const Value& v = parts[1].inner();
        switch (parts[0].raw()) {
        case 1: m.path = v.str(); break;
        case 2: m.interface = v.str(); break;
        case 3: m.member = v.str(); break;
        case 4: m.error_name = v.str(); break;
        case 6: m.destination = v.str(); break;
        case 7: m.sender = v.str(); break;
        case 5: {
            // The serial of the call answered: the numeric reading held to
            // 0..4294967295; a value without one (a NaN double among them,
            // which no conversion may take) answers nothing.
            const std::optional<double> n = v.f64();
            if (!n || std::isnan(*n)) m.reply_serial.reset();
            else m.reply_serial = *n <= 0 ? 0u : *n >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(*n);
            break;
        }
        case 8: m.signature = v.str().value_or(""); break;
        default: break;
        }
    }
    // The body begins at the next multiple of 8 after the fields: fields ending at 77 put it at
    // 80. Without a signature field m.signature stays empty and the body has no values.
    size_t body_at = (r.pos() + 7) / 8 * 8;
    if (body_at > bytes.size()) return std::string(TRUNCATED);
    Reader body(bytes, body_at);
    auto values = body.read_all(m.signature);
    if (auto* err = std::get_if<std::string>(&values)) return *err;
    m.body = std::move(std::get<std::vector<Value>>(values));
    return m;
}

// Tells how many bytes the message at the start of `head` takes, or nothing until its first 16
// bytes are there. With 61 bytes of fields and a body of 5, 77 is rounded up to 80 and the result
// is 85.
std::optional<size_t> Message::frame_length(std::string_view head) {
    if (head.size() < 16) return std::nullopt;
    size_t fields = get_le(head.substr(12, 4));
    size_t body = get_le(head.substr(4, 4));
    return (16 + fields + 7) / 8 * 8 + body;
}

bool valid_object_path(std::string_view path) {
    if (path.empty() || path[0] != '/') return false;
    if (path.size() == 1) return true;
    if (path.back() == '/') return false;
    // The leading slash counts as the previous character, so "//a" fails at the second one. "/"
    // alone was accepted above, "/a/" was refused for its end, and "/a-b" fails on the character
    // test.
    bool prev_slash = true;
    for (size_t i = 1; i < path.size(); ++i) {
        char c = path[i];
        if (c == '/') {
            if (prev_slash) return false;
            prev_slash = true;
            continue;
        }
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
        prev_slash = false;
    }
    return true;
}

// Leaves the serial unset, since send assigns it; a message built here can be passed straight to
// Connection::call.
Message method_call(std::string destination, std::string path, std::string interface, std::string member,
                    std::vector<Value> body) {
    Message m;
    m.msg_type = Message::METHOD_CALL;
    m.destination = std::move(destination);
    m.path = std::move(path);
    m.interface = std::move(interface);
    m.member = std::move(member);
    m.body = std::move(body);
    return m;
}

// ---- the connection ---------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* BUS_NAME = "org.freedesktop.DBus";
constexpr const char* BUS_PATH = "/org/freedesktop/DBus";

// Never negative, because a negative timeout would make poll wait forever. Past the deadline it
// gives 0, and poll then still picks up data that has already arrived.
int remaining(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The value of key=... in one address entry ("unix:path=/x,guid=..."); the
// address escapes (%xx) decoded.
std::optional<std::string> address_key(std::string_view entry, std::string_view key) {
    size_t colon = entry.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view rest = entry.substr(colon + 1);
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view kv = rest.substr(0, comma);
        // The key must be followed directly by '=', so a longer key that merely begins with the
        // same letters does not match.
        if (kv.size() > key.size() && kv.substr(0, key.size()) == key && kv[key.size()] == '=') {
            std::string out;
            std::string_view v = kv.substr(key.size() + 1);
            for (size_t i = 0; i < v.size(); ++i) {
                // An escape needs two more characters, both hex digits: "a%20b" becomes "a b". One
                // that is cut short or malformed is kept as it stands, percent sign included.
                int hi = i + 2 < v.size() && v[i] == '%' ? hexval(v[i + 1]) : -1;
                int lo = hi >= 0 ? hexval(v[i + 2]) : -1;
                if (lo >= 0) {
                    out.push_back(static_cast<char>(hi * 16 + lo));
                    i += 2;
                } else {
                    out.push_back(v[i]);
                }
            }
            return out;
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return std::nullopt;
}

}  // namespace

Connection::~Connection() { close(); }

// May be called repeatedly, and open calls it first. Dropping in_ matters as much as the
// descriptor: half a message left from the old connection would be taken for the start of the new
// one's stream. Queued signals and calls are lost with it.
void Connection::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    in_.clear();
    signals_.clear();
    calls_.clear();
}

std::optional<std::string> Connection::write_all(std::string_view bytes) {
    if (const int e = support::write_all(fd_, bytes, {.socket = true, .deadline = std::nullopt}))
        return std::string("D-Bus write failed: ") + std::strerror(e);
    return std::nullopt;
}

std::optional<std::string> Connection::open(std::string_view address, int timeout_ms) {
    close();
    // The address may list several entries separated by ';', tried in order until one connects.
    // When none does, the caller gets the last connection error, or this text if no entry could be
    // tried.
    std::string last = "no usable D-Bus address";
    while (!address.empty() && fd_ < 0) {
        size_t semi = address.find(';');
        std::string_view entry = address.substr(0, semi);
        address = semi == std::string_view::npos ? std::string_view() : address.substr(semi + 1);
        if (entry.substr(0, 5) != "unix:") continue;
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        socklen_t len;
        if (std::optional<std::string> path = address_key(entry, "path")) {
            // The path needs room for its terminating NUL, which the zeroed structure supplies and
            // the length below includes. A longer one is passed over in favour of the next entry.
            if (path->size() >= sizeof a.sun_path) continue;
            std::memcpy(a.sun_path, path->data(), path->size());
            len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path->size() + 1);
        } else if (std::optional<std::string> name = address_key(entry, "abstract")) {
            if (name->size() + 1 >= sizeof a.sun_path) continue;
            std::memcpy(a.sun_path + 1, name->data(), name->size());
            // An abstract name starts after a zero byte and is not NUL-terminated: its end is
            // given by the length alone. Passing the full size of the structure would make the
            // trailing zeros part of the name, and the connection would fail.
            len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name->size());
        } else {
            continue;
        }
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return std::string("D-Bus socket failed: ") + std::strerror(errno);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
            last = std::string("cannot connect to D-Bus: ") + std::strerror(errno);
            ::close(fd);
            continue;
        }
        fd_ = fd;
    }
    if (fd_ < 0) return last;
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // EXTERNAL authentication with the process's user id in hex.
    std::string hex = crypto::hex_encode(std::to_string(::getuid()));
    // The protocol wants one zero byte before the first command. It is made separately because a
    // literal starting with \0 would be read as an empty C string. The user id is sent as the hex
    // of its decimal digits, so 1000 goes out as 31303030.
    std::string hello_auth = std::string(1, '\0') + "AUTH EXTERNAL " + hex + "\r\n";
    if (auto e = write_all(hello_auth)) return e;
    std::string line;
    while (line.find("\r\n") == std::string::npos) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, remaining(deadline)) <= 0) {
            close();
            return std::string("D-Bus authentication timed out");
        }
        char buf[256];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            close();
            return std::string("D-Bus authentication failed: connection closed");
        }
        line.append(buf, static_cast<size_t>(n));
        // Bounds what is collected when the other side never ends its line; the check below then
        // decides on what has arrived.
        if (line.size() > 4096) break;
    }
    if (line.substr(0, 3) != "OK ") {
        close();
        return "D-Bus authentication refused: " + line.substr(0, line.find("\r\n"));
    }
    // Anything after the OK line would be the bus's first message bytes; the
    // bus sends none before BEGIN.
    if (auto e = write_all("BEGIN\r\n")) return e;
    auto reply = call(method_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello"),
                      remaining(deadline));
    if (auto* err = std::get_if<std::string>(&reply)) {
        std::string e = "D-Bus Hello failed: " + *err;
        close();
        return e;
    }
    Message& m = std::get<Message>(reply);
    // Hello must be the first message on a bus connection. It can go through call because owner_of
    // answers for the bus's own name without sending anything. The reply carries the unique name
    // the bus assigned.
    unique_name_ = m.body.empty() ? "" : m.body[0].str().value_or("");
    return std::nullopt;
}

std::optional<std::string> Connection::open_system(int timeout_ms) {
    std::optional<std::string> env = support::env_get("DBUS_SYSTEM_BUS_ADDRESS");
    // An empty variable counts as unset, so it falls back to the usual socket instead of failing
    // for want of an address.
    return open(env && !env->empty() ? *env : "unix:path=/var/run/dbus/system_bus_socket", timeout_ms);
}

std::variant<uint32_t, std::string> Connection::send(Message m) {
    if (fd_ < 0) return std::string("D-Bus connection is closed");
    // Serial 0 is not allowed in D-Bus, so the counter steps over it when it wraps: after
    // 4294967295 comes 1. The returned serial is what exchange matches replies against.
    if (++serial_ == 0) ++serial_;
    m.serial = serial_;
    if (auto e = write_all(m.encode())) return *e;
    return serial_;
}

std::variant<std::optional<Message>, std::string> Connection::read_message(int timeout_ms) {
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Looks at the buffer before touching the socket, since one recv may have brought several
        // messages; polling first could wait while a complete one lies ready.
        std::optional<size_t> want = Message::frame_length(in_);
        // The size is known from the first 16 bytes, so an excessive message is refused before it
        // is collected. The connection is closed because the next message could only be found by
        // reading past this one.
        if (want && *want > MAX_MESSAGE) {
            close();
            return std::string("D-Bus message too large");
        }
        if (want && in_.size() >= *want) {
            auto m = Message::decode(std::string_view(in_).substr(0, *want));
            // Removed before the decoding result is looked at, so a message that cannot be decoded
            // is gone and the next read starts at the following one. Bytes beyond it stay for
            // later.
            in_.erase(0, *want);
            if (auto* err = std::get_if<std::string>(&m)) return *err;
            return std::optional<Message>(std::move(std::get<Message>(m)));
        }
        if (fd_ < 0) return std::string("D-Bus connection is closed");
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, remaining(deadline));
        if (r < 0 && errno == EINTR) continue;
        // An empty optional means that no full message came in time; a partial one stays in in_
        // and is completed by a later call.
        if (r <= 0) return std::optional<Message>();
        char buf[8192];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            close();
            return std::string("D-Bus connection closed");
        }
        in_.append(buf, static_cast<size_t>(n));
    }
}

std::variant<Message, std::string> Connection::call(Message m, int timeout_ms) {
    // Finding the owner and waiting for the reply share this one deadline, so resolving a name
    // leaves less time for the call itself.
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string from;
    // Replies carry the sender's unique name, not the well-known name the call was addressed to,
    // so the owner is looked up first to have something to compare with. Without a destination
    // `from` stays empty and exchange does not check the sender.
    if (m.destination)
        if (auto err = owner_of(*m.destination, timeout_ms, from)) return *err;
    return exchange(std::move(m), from, remaining(deadline));
}

std::optional<std::string> Connection::owner_of(const std::string& name, int timeout_ms, std::string& owner) {
    // The bus's own name and unique names such as ":1.42" already are what a reply's sender shows,
    // so they need no question to the bus.
    if (name == BUS_NAME || name.starts_with(':')) {
        owner = name;
        return std::nullopt;
    }
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // Runs at most twice: ask, and if nobody owns the name have the service started and ask again.
    // `started` is true the second time, so a name still without an owner then ends in the error,
    // not in another start.
    for (bool started = false;; started = true) {
        auto got = exchange(method_call(BUS_NAME, BUS_PATH, BUS_NAME, "GetNameOwner", {Value::string(name)}), BUS_NAME,
                            remaining(deadline));
        if (auto* reply = std::get_if<Message>(&got)) {
            owner = reply->body.empty() ? "" : reply->body[0].str().value_or("");
            // An owner must be a unique name, a colon and something after it. An empty one must
            // not get through, because exchange takes an empty `from` as no check at all.
            if (owner.size() < 2 || owner[0] != ':') return "the bus named no owner of " + name;
            return std::nullopt;
        }
        std::string& err = std::get<std::string>(got);
        if (started || !err.starts_with("org.freedesktop.DBus.Error.NameHasNoOwner")) return err;
        // Nobody owns the name yet: the bus starts the service when it can
        // (an error when it cannot), and the name has its owner after that.
        auto start = exchange(method_call(BUS_NAME, BUS_PATH, BUS_NAME, "StartServiceByName",
                                          {Value::string(name), Value::uint32(0)}),
                              BUS_NAME, remaining(deadline));
        if (auto* e = std::get_if<std::string>(&start)) return *e;
    }
}

// Sends a message and reads until its reply arrives. The whole wait has one deadline, so a steady
// flow of unrelated messages does not restart the timeout.
std::variant<Message, std::string> Connection::exchange(Message m, const std::string& from, int timeout_ms) {
    auto sent = send(std::move(m));
    if (auto* err = std::get_if<std::string>(&sent)) return *err;
    uint32_t serial = std::get<uint32_t>(sent);
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int left = remaining(deadline);
        auto got = read_message(left);
        if (auto* err = std::get_if<std::string>(&got)) return *err;
        std::optional<Message>& reply = std::get<std::optional<Message>>(got);
        if (!reply) return std::string("D-Bus call timed out");
        if (reply->msg_type == Message::SIGNAL) {
            // What arrives in between is kept for next_signal and next_incoming. Past 4096 waiting
            // messages new ones are dropped and the oldest stay, which bounds memory when nobody
            // collects them.
            if (signals_.size() < 4096) signals_.push_back(std::move(*reply));
            continue;
        }
        if (reply->msg_type == Message::METHOD_CALL) {
            if (calls_.size() < 4096) calls_.push_back(std::move(*reply));
            continue;
        }
        // Drops answers to other calls, such as a late reply to one that already timed out.
        if (reply->reply_serial != serial) continue;
        // Any connection can send a reply naming our serial (a program that
        // watches the bus sees it); only the one the call went to answers,
        // or the bus itself with an error (no such name, the peer gone).
        const bool from_bus = reply->msg_type == Message::ERROR && reply->sender == BUS_NAME;
        if (!from.empty() && reply->sender != from && !from_bus) continue;
        if (reply->msg_type == Message::ERROR) {
            // An error reply becomes "name: text" when its first body value is text. The name
            // comes first, which owner_of relies on when it tests how the error begins.
            std::string text = reply->error_name.value_or("D-Bus error");
            if (!reply->body.empty())
                if (std::optional<std::string> s = reply->body[0].str()) text += ": " + *s;
            return text;
        }
        return std::move(*reply);
    }
}

// Gives signals queued during earlier calls first, then reads the socket. Method calls met on the
// way are queued for next_incoming; stray replies are discarded. A timeout and a failed read both
// return nothing.
std::optional<Message> Connection::next_signal(int timeout_ms) {
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (!signals_.empty()) {
            Message m = std::move(signals_.front());
            signals_.pop_front();
            return m;
        }
        auto got = read_message(remaining(deadline));
        if (std::holds_alternative<std::string>(got)) return std::nullopt;
        std::optional<Message>& m = std::get<std::optional<Message>>(got);
        if (!m) return std::nullopt;
        if (m->msg_type == Message::SIGNAL) return std::move(*m);
        if (m->msg_type == Message::METHOD_CALL && calls_.size() < 4096) calls_.push_back(std::move(*m));
    }
}

std::optional<Message> Connection::next_incoming(int timeout_ms) {
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Waiting method calls go before waiting signals, whichever arrived first, because a
        // caller on the other side may be blocked on the answer. The order within each queue is
        // kept.
        for (std::deque<Message>* q : {&calls_, &signals_})
            if (!q->empty()) {
                Message m = std::move(q->front());
                q->pop_front();
                return m;
            }
        auto got = read_message(remaining(deadline));
        if (std::holds_alternative<std::string>(got)) return std::nullopt;
        std::optional<Message>& m = std::get<std::optional<Message>>(got);
        if (!m) return std::nullopt;
        if (m->msg_type == Message::SIGNAL || m->msg_type == Message::METHOD_CALL) return std::move(*m);
    }
}

std::optional<std::string> Connection::reply(const Message& call, std::vector<Value> body) {
    // The caller asked for no answer, so skipping it counts as success.
    if (call.flags & Message::NO_REPLY_EXPECTED) return std::nullopt;
    Message r;
    r.msg_type = Message::METHOD_RETURN;
    r.flags = Message::NO_REPLY_EXPECTED;
    // The serial of the call is what lets its sender match this reply; r's own serial is assigned
    // in send. The destination is the unique name the call came from.
    r.reply_serial = call.serial;
    r.destination = call.sender;
    r.body = std::move(body);
    auto sent = send(std::move(r));
    if (auto* err = std::get_if<std::string>(&sent)) return *err;
    return std::nullopt;
}

std::optional<std::string> Connection::reply_error(const Message& call, std::string name, std::string text) {
    if (call.flags & Message::NO_REPLY_EXPECTED) return std::nullopt;
    Message r;
    r.msg_type = Message::ERROR;
    r.flags = Message::NO_REPLY_EXPECTED;
    r.reply_serial = call.serial;
    r.destination = call.sender;
    r.error_name = std::move(name);
    // The text goes in as the first body value, the place exchange reads it from on the receiving
    // side.
    r.body = {Value::string(std::move(text))};
    auto sent = send(std::move(r));
    if (auto* err = std::get_if<std::string>(&sent)) return *err;
    return std::nullopt;
}

// No destination is set, so the bus passes the signal to the connections whose match rules fit it.
// Success means only that it was written, not that anyone received it.
std::optional<std::string> Connection::emit(std::string path, std::string interface, std::string member,
                                            std::vector<Value> body) {
    Message m;
    m.msg_type = Message::SIGNAL;
    m.flags = Message::NO_REPLY_EXPECTED;
    m.path = std::move(path);
    m.interface = std::move(interface);
    m.member = std::move(member);
    m.body = std::move(body);
    auto sent = send(std::move(m));
    if (auto* err = std::get_if<std::string>(&sent)) return *err;
    return std::nullopt;
}

std::optional<std::string> Connection::request_name(const std::string& name) {
    // Flags 4: fail instead of queueing behind another owner.
    auto r = call(method_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                              {Value::string(name), Value::uint32(4)}));
    if (auto* err = std::get_if<std::string>(&r)) return *err;
    const Message& m = std::get<Message>(r);
    // Only the answer 1 counts as having the name; an empty body or another number is reported as
    // a failure.
    if (m.body.empty() || m.body[0].raw() != 1) return "the bus name " + name + " is owned by another client";
    return std::nullopt;
}

// The bus delivers broadcast signals only to connections with a fitting rule, so this has to come
// before next_signal can return them. It waits for the bus's reply, so a malformed rule shows up
// here as an error.
std::optional<std::string> Connection::add_match(const std::string& rule) {
    auto r = call(method_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch",
                              {Value::string(rule)}));
    if (auto* err = std::get_if<std::string>(&r)) return *err;
    return std::nullopt;
}

}  // namespace tavun::device::dbus
