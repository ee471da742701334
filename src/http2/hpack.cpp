// HPACK (RFC 7541): prefixed integers, string literals with the static
// Huffman code, the static and dynamic tables and the block coder. Every
// read is checked against the end of its input; the decoded list and the
// table sizes a peer may ask for are bounded.
#include <array>
#include <string>

#include "http2/http2.h"

namespace tavun::http2 {
namespace {

// RFC 7541 Appendix A.
constexpr std::pair<std::string_view, std::string_view> STATIC_TABLE[61] = {
    {":authority", ""}, {":method", "GET"}, {":method", "POST"}, {":path", "/"}, {":path", "/index.html"},
    {":scheme", "http"}, {":scheme", "https"}, {":status", "200"}, {":status", "204"}, {":status", "206"},
    {":status", "304"}, {":status", "400"}, {":status", "404"}, {":status", "500"}, {"accept-charset", ""},
    {"accept-encoding", "gzip, deflate"}, {"accept-language", ""}, {"accept-ranges", ""}, {"accept", ""},
    {"access-control-allow-origin", ""}, {"age", ""}, {"allow", ""}, {"authorization", ""},
    {"cache-control", ""}, {"content-disposition", ""}, {"content-encoding", ""}, {"content-language", ""},
    {"content-length", ""}, {"content-location", ""}, {"content-range", ""}, {"content-type", ""},
    {"cookie", ""}, {"date", ""}, {"etag", ""}, {"expect", ""}, {"expires", ""}, {"from", ""}, {"host", ""},
    {"if-match", ""}, {"if-modified-since", ""}, {"if-none-match", ""}, {"if-range", ""},
    {"if-unmodified-since", ""}, {"last-modified", ""}, {"link", ""}, {"location", ""}, {"max-forwards", ""},
    {"proxy-authenticate", ""}, {"proxy-authorization", ""}, {"range", ""}, {"referer", ""}, {"refresh", ""},
    {"retry-after", ""}, {"server", ""}, {"set-cookie", ""}, {"strict-transport-security", ""},
    {"transfer-encoding", ""}, {"user-agent", ""}, {"vary", ""}, {"via", ""}, {"www-authenticate", ""},
};
// Indices run on from one table to the other: 1 to 61 address STATIC_TABLE and 62 is the newest
// dynamic entry. find_entry and lookup both derive their offsets from this count, so it has to
// equal the array length.
constexpr size_t STATIC_COUNT = 61;

// The code lengths of RFC 7541 Appendix B, symbol 0 to 255 and EOS (256).
// The appendix's code is canonical: the codes themselves follow from the
// lengths (ordered by length, then symbol, each the previous one plus one,
// shifted left when the length grows), which huffman_table() derives, so
// the table cannot hold a mistyped code.
constexpr uint8_t CODE_LENGTHS[257] = {
    13, 23, 28, 28, 28, 28, 28, 28, 28, 24, 30, 28, 28, 30, 28, 28,
    28, 28, 28, 28, 28, 28, 30, 28, 28, 28, 28, 28, 28, 28, 28, 28,
    6, 10, 10, 12, 13, 6, 8, 11, 10, 10, 8, 11, 8, 6, 6, 6,
    5, 5, 5, 6, 6, 6, 6, 6, 6, 6, 7, 8, 15, 6, 12, 10,
    13, 6, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
    7, 7, 7, 7, 7, 7, 7, 7, 8, 7, 8, 13, 19, 13, 14, 6,
    15, 5, 6, 5, 6, 5, 6, 6, 6, 5, 7, 7, 6, 6, 6, 5,
    6, 7, 6, 5, 5, 6, 7, 7, 7, 7, 7, 15, 11, 14, 13, 28,
    20, 22, 20, 20, 22, 22, 22, 23, 22, 23, 23, 23, 23, 23, 24, 23,
    24, 24, 22, 23, 24, 23, 23, 23, 23, 21, 22, 23, 22, 23, 23, 24,
    22, 21, 20, 22, 22, 23, 23, 21, 23, 22, 22, 24, 21, 22, 23, 23,
    21, 21, 22, 21, 23, 22, 23, 23, 20, 22, 22, 22, 23, 22, 22, 23,
    26, 26, 20, 19, 22, 23, 22, 25, 26, 26, 26, 27, 27, 26, 24, 25,
    19, 21, 26, 27, 27, 26, 27, 24, 21, 21, 26, 26, 28, 27, 27, 27,
    20, 24, 20, 21, 22, 21, 21, 23, 22, 22, 25, 25, 24, 24, 26, 23,
    26, 27, 26, 26, 27, 27, 27, 27, 27, 28, 27, 27, 27, 27, 27, 26,
    30,};
// EOS does not fit in a byte, hence the uint16_t symbols here. It takes part in building the code
// like a real symbol, but huffman_decode refuses it and huffman_encode, which works on bytes,
// cannot produce it.
constexpr uint16_t EOS = 256;

// Two views of one code: code[] maps a symbol to its bits for encoding, and the other arrays map
// bits back to a symbol. Codes of equal length are consecutive numbers, so a code c of length L is
// sorted[offset[L] + c - first[L]] whenever that difference is below count[L]. build_huffman
// counts up from the zeroes set here.
struct Huffman {
    std::array<uint32_t, 257> code{};
    std::array<uint16_t, 257> sorted{};  // symbols by (length, symbol)
    std::array<uint32_t, 32> first{};    // first code of each length
    std::array<uint16_t, 32> count{};    // codes of each length
    std::array<uint16_t, 32> offset{};   // index into sorted of the first one
};

Huffman build_huffman() {
    Huffman h;
    uint16_t n = 0;
    // One pass over the table per length yields the order by length, then symbol, without a sort.
    // The lengths lie between 5 and 30, so each symbol is placed once and n ends at 257.
    for (int len = 1; len < 32; ++len)
        for (uint16_t s = 0; s < 257; ++s)
            if (CODE_LENGTHS[s] == len) h.sorted[n++] = s;
    uint32_t code = 0;
    int prev = CODE_LENGTHS[h.sorted[0]];
    for (uint16_t i = 0; i < 257; ++i) {
        uint16_t s = h.sorted[i];
        int len = CODE_LENGTHS[s];
        // Ten symbols have 5-bit codes, 0 to 9, starting with '0', '1', '2' and 'a'. The next
        // symbol, the space, has 6 bits and gets (9 + 1) << 1 = 20. The test on i leaves the very
        // first code at 0.
        if (i) code = (code + 1) << (len - prev);
        prev = len;
        h.code[s] = code;
        if (h.count[len]++ == 0) {
            h.first[len] = code;
            h.offset[len] = i;
        }
    }
    return h;
}

// The table is built on the first call; the language guarantees that a local static is initialised
// once, even when several threads arrive together. After that it is read without locking.
const Huffman& huffman_table() {
    static const Huffman h = build_huffman();
    return h;
}

// The text of the first invalid UTF-8 sequence, or empty.
std::string utf8_error(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t need;
        // The range of the second byte depends on the lead byte: E0 and F0 raise the lower bound
        // to exclude overlong forms, ED lowers the upper one to exclude surrogates, and F4 lowers
        // it to stop at U+10FFFF. Later bytes use the full 80 to BF.
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) need = 1;
        else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else
            return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
        size_t k = 1;
        // When the loop stops at a bad byte, k is the number of bytes that were acceptable up to
        // there. For E2 82 41 the third byte fails with k = 2, so the text says 2 bytes from index
        // 0.
        for (; k <= need; ++k) {
            if (i + k >= s.size()) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
            auto d = static_cast<unsigned char>(s[i + k]);
            unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            if (d < l || d > h)
                return "invalid utf-8 sequence of " + std::to_string(k) + " bytes from index " + std::to_string(i);
        }
        i += need + 1;
    }
    return {};
}

}  // namespace

// Bits are gathered from the top of each byte until they form a code of the current length, then
// the symbol is emitted and gathering restarts. The byte 0x1F is 00011 111: code 3 at length 5
// gives 'a', and the three ones left over are accepted as padding. Symbols are appended to out,
// which keeps those already decoded when the result is false.
bool huffman_decode(std::string_view in, std::string& out) {
    const Huffman& h = huffman_table();
    uint32_t code = 0;
    int len = 0;
    for (unsigned char byte : in) {
        for (int b = 7; b >= 0; --b) {
            code = (code << 1) | ((byte >> b) & 1u);
            ++len;
            // No code is longer than 30 bits; the bound also keeps len inside the 32-entry arrays.
            if (len > 30) return false;
            if (h.count[len] && code - h.first[len] < h.count[len] && code >= h.first[len]) {
                uint16_t sym = h.sorted[h.offset[len] + (code - h.first[len])];
                if (sym == EOS) return false;
                out.push_back(static_cast<char>(sym));
                code = 0;
                len = 0;
            }
        }
    }
    // What is left is padding: fewer than 8 bits, all ones.
    return len < 8 && code == (1u << len) - 1;
}

void huffman_encode(std::string_view in, std::string& out) {
    const Huffman& h = huffman_table();
    uint64_t acc = 0;
    int bits = 0;
    for (unsigned char c : in) {
        // Fewer than 8 bits wait in acc between symbols and a code adds at most 30, so the pending
        // bits fit easily. Bits already written are not cleared; they drift upwards and the 0xFF
        // mask drops them.
        acc = (acc << CODE_LENGTHS[c]) | h.code[c];
        bits += CODE_LENGTHS[c];
        while (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // The last byte is filled up with ones, as huffman_decode expects. For 'a' alone, acc is 3
    // with 5 bits: 3 << 3 | 7 gives 0x1F.
    if (bits) out.push_back(static_cast<char>(((acc << (8 - bits)) | ((1u << (8 - bits)) - 1)) & 0xFF));
}

size_t huffman_length(std::string_view in) {
    size_t bits = 0;
    for (unsigned char c : in) bits += CODE_LENGTHS[c];
    return (bits + 7) / 8;
}

// The low prefix_bits of the first byte hold the value, unless they are all ones, which announces
// 7-bit groups, lowest first. The caller must pass a mask that matches prefix_bits; bits above it
// belong to the field type. With a 7-bit prefix, 7F AD 01 reads as 127 + 45 + (1 << 7) = 300.
std::string decode_integer(std::string_view in, size_t& pos, int prefix_bits, uint8_t mask, uint64_t& value) {
    if (pos >= in.size()) return "Unexpected EOF reading integer prefix";
    uint64_t limit = (uint64_t{1} << prefix_bits) - 1;
    value = static_cast<unsigned char>(in[pos++]) & mask;
    if (value < limit) return {};
    // At most five continuation bytes are taken, which makes 35 bits plus the prefix, so the sum
    // cannot overflow 64 bits. A fifth byte with its top bit still set is an error.
    for (int k = 0; k < 5; ++k) {
        if (pos >= in.size()) return "Unexpected EOF decoding HPACK multi-byte integer";
        auto b = static_cast<unsigned char>(in[pos++]);
        value += uint64_t{b & 0x7Fu} << (7 * k);
        if (!(b & 0x80)) return {};
    }
    return "Integer overflow decoding HPACK integer";
}

// The inverse of decode_integer; high_bits carries the field type and must not overlap the prefix.
// A value equal to the limit needs a following byte: 127 with 7 bits becomes 7F 00, because a full
// prefix means that more follows.
void encode_integer(uint64_t value, int prefix_bits, uint8_t high_bits, std::string& out) {
    uint64_t limit = (uint64_t{1} << prefix_bits) - 1;
    if (value < limit) {
        out.push_back(static_cast<char>(high_bits | value));
        return;
    }
    out.push_back(static_cast<char>(high_bits | limit));
    value -= limit;
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

std::string decode_string(std::string_view in, size_t& pos, std::string& text) {
    if (pos >= in.size()) return "Unexpected EOF reading string length";
    // The Huffman flag shares its byte with the length prefix, so it is read before decode_integer
    // moves pos on.
    bool huffman = static_cast<unsigned char>(in[pos]) & 0x80;
    uint64_t len = 0;
    std::string err = decode_integer(in, pos, 7, 0x7F, len);
    if (!err.empty()) return err;
    // Comparing against what remains, instead of adding len to pos, avoids an overflow with a huge
    // announced length. pos cannot be past the end here, so the subtraction does not wrap.
    if (in.size() - pos < len)
        return "Unexpected EOF reading string bytes: need " + std::to_string(len) + " bytes, remaining " +
               std::to_string(in.size() - pos);
    std::string_view raw = in.substr(pos, len);
    pos += len;
    text.clear();
    if (huffman) {
        // Huffman octets are decoded, never taken as text: a code the
        // table does not give is a compression error.
        if (!huffman_decode(raw, text)) return "HPACK: invalid Huffman-coded string";
    } else {
        text.assign(raw);
    }
    return utf8_error(text);
}

void encode_string(std::string_view text, std::string& out) {
    encode_integer(text.size(), 7, 0, out);
    out.append(text);
}

// The static table is searched first, then the dynamic one from newest to oldest, stopping at the
// first exact match. Otherwise the first entry with the right name is kept: ":method" with "PUT"
// gives name_index 2 and no exact match.
HpackContext::Match HpackContext::find_entry(std::string_view name, std::string_view value) const {
    Match m;
    auto visit = [&](size_t index, std::string_view n, std::string_view v) {
        if (n != name) return false;
        if (!m.name) {
            m.name = true;
            m.name_index = index;
        }
        if (v == value) {
            m.exact = true;
            m.index = index;
            return true;
        }
        return false;
    };
    for (size_t i = 0; i < STATIC_COUNT; ++i)
        if (visit(i + 1, STATIC_TABLE[i].first, STATIC_TABLE[i].second)) return m;
    for (size_t i = 0; i < table_.size(); ++i)
        if (visit(STATIC_COUNT + 1 + i, table_[i].first, table_[i].second)) return m;
    return m;
}

void HpackContext::evict_to(size_t limit) {
    // An entry is charged its name and value plus 32 octets, the same measure insert_dynamic adds.
    // As no entry is free, a limit of 0 empties the table.
    while (!table_.empty() && size_ > limit) {
        size_t s = table_.back().first.size() + table_.back().second.size() + 32;
        size_ = s > size_ ? 0 : size_ - s;
        table_.pop_back();
    }
}

// Old entries are dropped one at a time from the back until the new one fits: size_ - 1 as the
// limit forces out exactly one entry. An entry larger than the whole limit thus leaves the table
// empty and is not stored, which is the outcome HPACK prescribes, not an error.
void HpackContext::insert_dynamic(std::string name, std::string value) {
    size_t entry = name.size() + value.size() + 32;
    const size_t limit = held_limit();
    while (!table_.empty() && size_ + entry > limit) evict_to(size_ - 1);
    if (entry > limit) return;
    table_.emplace_front(std::move(name), std::move(value));
    size_ += entry;
}

// The views point into the tables. One into a dynamic entry is invalid once that entry is evicted,
// so callers copy the text before anything is inserted.
std::optional<std::pair<std::string_view, std::string_view>> HpackContext::lookup(size_t index) const {
    if (index == 0) return std::nullopt;
    if (index <= STATIC_COUNT) return STATIC_TABLE[index - 1];
    size_t d = index - STATIC_COUNT - 1;
    if (d >= table_.size()) return std::nullopt;
    return std::pair<std::string_view, std::string_view>(table_[d].first, table_[d].second);
}

std::variant<HeaderList, std::string> HpackContext::decode(std::string_view block) {
    HeaderList out;
    size_t pos = 0, octets = 0;
    std::string err;
    // Checked before the field is stored, so a small block of repeated indices cannot expand
    // without bound. The 32 octets per field make empty fields count too.
    auto add = [&](std::string name, std::string value) {
        octets += name.size() + value.size() + 32;
        if (octets > HPACK_MAX_LIST || out.size() >= HPACK_MAX_FIELDS) return false;
        out.emplace_back(std::move(name), std::move(value));
        return true;
    };
    const char* too_long = "HPACK: decoded header list too long";
    while (pos < block.size()) {
        auto first = static_cast<unsigned char>(block[pos]);
        uint64_t index = 0;
        // The leading bits pick the representation: 1 is a fully indexed field, 001 a table size
        // update, and the rest are literals. For example, 0x82 has index 2, which is ":method:
        // GET". Index 0 finds nothing in lookup and is an error here.
        if (first & 0x80) {
            if (!(err = decode_integer(block, pos, 7, 0x7F, index)).empty()) return err;
            auto e = lookup(index);
            if (!e) return "HPACK: invalid indexed table index " + std::to_string(index);
            if (!add(std::string(e->first), std::string(e->second))) return too_long;
        } else if ((first & 0xE0) == 0x20) {
            if (!(err = decode_integer(block, pos, 5, 0x1F, index)).empty()) return err;
            // Any size, at any place in the block (a size past 32 bits is
            // taken as the largest).
            max_size_ = static_cast<uint32_t>(std::min<uint64_t>(index, UINT32_MAX));
            evict_to(held_limit());
        } else {
            // With bit 0x40 set, the field also enters the dynamic table and its name index has 6
            // bits. Both remaining literal forms have a 4-bit index and are decoded alike, without
            // touching the table.
            bool indexing = first & 0x40;
            int bits = indexing ? 6 : 4;
            if (!(err = decode_integer(block, pos, bits, static_cast<uint8_t>((1u << bits) - 1), index)).empty())
                return err;
            std::string name, value;
            if (index == 0) {
                if (!(err = decode_string(block, pos, name)).empty()) return err;
            } else {
                auto e = lookup(index);
                if (!e)
                    return (indexing ? "HPACK: invalid name index " : "HPACK: invalid literal name index ") +
                           std::to_string(index);
                name.assign(e->first);
            }
            if (!(err = decode_string(block, pos, value)).empty()) return err;
            // Inserted by copy before add moves the strings away. The insertion has to happen for
            // each such field in block order, or later indices would point at the wrong entries.
            if (indexing) insert_dynamic(name, value);
            if (!add(std::move(name), std::move(value))) return too_long;
        }
    }
    return out;
}

// Fields that are not an exact match are sent as literals with indexing and inserted here as well,
// just as the peer's decoder will do. Encoding "x-a: 1" twice with the default table gives a full
// literal first and then the single byte 0xBE, index 62, provided nothing was inserted in between.
std::string HpackContext::encode(const HeaderList& headers) {
    std::string out;
    for (const auto& [name, value] : headers) {
        Match m = find_entry(name, value);
        if (m.exact) {
            encode_integer(m.index, 7, 0x80, out);
            continue;
        }
        if (m.name) {
            encode_integer(m.name_index, 6, 0x40, out);
        } else {
            out.push_back(0x40);
            encode_string(name, out);
        }
        encode_string(value, out);
        // The insertion follows the index lookup because the peer resolves the name index against
        // the table as it was before this field.
        insert_dynamic(name, value);
    }
    return out;
}

}  // namespace tavun::http2
