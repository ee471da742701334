// The compressor: one final fixed-Huffman block, greedy LZ77 matching over a
// 32 KiB window through a hash head table and a chain table; the zlib, gzip
// and stored-zlib framings; the script result of the gz* decoders.
#include <vector>

#include "diag/diag.h"
#include "deflate/deflate.h"
#include "value/pval.h"

namespace tavun::deflate {
namespace {

// The format's bound: a distance reaches back at most 32 KiB.
constexpr size_t WINDOW = 32768;
// Time guard: matches tried per position; longer chains gain little ratio for their time.
constexpr unsigned MAX_CHAIN = 48;
// The format's longest match.
constexpr size_t MAX_MATCH = 258;

// Huffman codes go out from their top bit, while BitWriter sends the low bit first, so codes are
// stored mirrored: 0x30 in 8 bits becomes 0x0C. Extra bits are plain numbers and are not mirrored.
constexpr uint32_t reverse_bits(uint32_t v, unsigned n) {
    uint32_t r = 0;
    for (unsigned i = 0; i < n; ++i) r |= ((v >> i) & 1) << (n - 1 - i);
    return r;
}

struct FixedCodes {
    uint16_t code[288];  // bit-reversed, ready for the LSB-first writer
    uint8_t len[288];
    uint16_t dist[30];
    // length 3..258 -> symbol - 257, extra value, extra bit count
    uint8_t length_sym[259];
};

constexpr uint16_t LBASE[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t LEXTRA[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t DBASE[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t DEXTRA[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

constexpr FixedCodes make_fixed() {
    FixedCodes f{};
    for (uint32_t s = 0; s < 288; ++s) {
        uint32_t c = 0;
        unsigned n = 0;
        if (s < 144) { c = 0x30 + s; n = 8; }
        else if (s < 256) { c = 0x190 + (s - 144); n = 9; }
        else if (s < 280) { c = s - 256; n = 7; }
        else { c = 0xC0 + (s - 280); n = 8; }
        f.code[s] = static_cast<uint16_t>(reverse_bits(c, n));
        f.len[s] = static_cast<uint8_t>(n);
    }
    for (uint32_t d = 0; d < 30; ++d) f.dist[d] = static_cast<uint16_t>(reverse_bits(d, 5));
    for (unsigned len = 3; len <= 258; ++len) {
        // Finds the last base not above len, stopping at 27 because 258 has a symbol of its own.
        // Length 20 gives 12 (base 19, leaving 1 for the extra bits), and 257 gives 27 with 30
        // left over.
        unsigned s = 0;
        if (len == 258) s = 28;
        else while (s + 1 < 28 && LBASE[s + 1] <= len) ++s;
        f.length_sym[len] = static_cast<uint8_t>(s);
    }
    return f;
}

constexpr FixedCodes FIXED = make_fixed();

// Binary search for the last base not above d, which must be at least 1. Rounding mid up lets lo =
// mid always advance; rounding down would loop forever once hi is lo + 1.
unsigned dist_symbol(size_t d) {
    unsigned lo = 0, hi = 29;
    while (lo < hi) {
        unsigned mid = (lo + hi + 1) / 2;
        if (DBASE[mid] <= d) lo = mid; else hi = mid - 1;
    }
    return lo;
}

// Keeps the top 15 bits of the 32-bit product, so the result always indexes the WINDOW entries of
// head. It reads three bytes, which the caller must have. Different triples can share a slot, so a
// hit is only a candidate until its bytes are compared.
inline uint32_t hash3(const uint8_t* p) {
    uint32_t v = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
    return (v * 0x9E3779B1u) >> 17;
}

void put_be32(std::string& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}
void put_le32(std::string& out, uint32_t v) {
    for (int s = 0; s < 32; s += 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}

}  // namespace

std::string deflate(std::string_view bytes) {
    const auto* in = reinterpret_cast<const uint8_t*>(bytes.data());
    const size_t n = bytes.size();
    std::string out;
    out.reserve(n / 4 + 64);
    // head holds the latest position for each hash, and chain, indexed by position modulo WINDOW,
    // the one before it with the same hash; -1 means none.
    std::vector<int64_t> head(WINDOW, -1), chain(WINDOW, -1);
    BitWriter w{out};
    w.put(1, 1);  // final block
    w.put(1, 2);  // fixed codes
    auto literal = [&](uint8_t b) { w.put(FIXED.code[b], FIXED.len[b]); };
    size_t i = 0;
    while (i < n) {
        // The last one or two bytes are too few to hash or to form a match.
        if (n - i < 3) {
            literal(in[i++]);
            continue;
        }
        uint32_t h = hash3(in + i);
        int64_t f = head[h];
        if (f < 0) {
            literal(in[i]);
            chain[i % WINDOW] = -1;
            head[h] = static_cast<int64_t>(i);
            ++i;
            continue;
        }
        const size_t m = n - i < MAX_MATCH ? n - i : MAX_MATCH;
        size_t best = 0, best_dist = 0;
        int64_t c = f;
        for (unsigned visited = 0; visited < MAX_CHAIN; ++visited) {
            size_t d = i - static_cast<size_t>(c);
            // Links lead to ever older positions, so once one is out of reach the rest are too.
            if (d > WINDOW) break;
            // A candidate can beat the best only if it also agrees at offset best, so that byte is
            // tested before the full comparison.
            size_t probe = best < m ? best : m - 1;
            if (in[c + probe] == in[i + probe]) {
                size_t len = 0;
                while (len < m && in[c + len] == in[i + len]) ++len;
                if (len > best) {
                    best = len;
                    best_dist = d;
                    if (len == m) break;
                }
            }
            int64_t next = chain[static_cast<size_t>(c) % WINDOW];
            if (next < 0 || next >= c) break;
            c = next;
        }
        // Every candidate was a hash collision. The position is still linked in front of f, so
        // later searches can reach both.
        if (best < 3) {
            literal(in[i]);
            chain[i % WINDOW] = f;
            head[h] = static_cast<int64_t>(i);
            ++i;
            continue;
        }
        unsigned ls = FIXED.length_sym[best];
        // The decoder expects this order: length code, its extra bits, distance code, its extra
        // bits. A match of 20 at distance 100 writes symbol 269 with 1 in 2 bits, then distance
        // symbol 13 with 3 in 5 bits.
        w.put(FIXED.code[257 + ls], FIXED.len[257 + ls]);
        if (LEXTRA[ls]) w.put(static_cast<uint32_t>(best - LBASE[ls]), LEXTRA[ls]);
        unsigned ds = dist_symbol(best_dist);
        w.put(FIXED.dist[ds], 5);
        if (DEXTRA[ds]) w.put(static_cast<uint32_t>(best_dist - DBASE[ds]), DEXTRA[ds]);
        // Positions inside the match are entered too, so later matches can start in the middle of
        // it. The break leaves out those with fewer than three bytes after them.
        for (size_t p = i; p < i + best; ++p) {
            if (n - p < 3) break;
            uint32_t hp = hash3(in + p);
            chain[p % WINDOW] = head[hp];
            head[hp] = static_cast<int64_t>(p);
        }
        i += best;
    }
    // Symbol 256 ends the block; without it a decoder would read the padding and trailer as more
    // codes.
    w.put(FIXED.code[256], FIXED.len[256]);
    w.finish();
    return out;
}

std::string zlib_compress(std::string_view bytes) {
    std::string out = "\x78\x9C";
    out += deflate(bytes);
    put_be32(out, adler32(bytes));
    return out;
}

std::string zlib_encode(std::string_view bytes, int encoding) {
    if (encoding == ENCODING_RAW) return deflate(bytes);
    if (encoding == ENCODING_GZIP) {
        // The explicit length is needed because the header contains zero bytes, which would end a
        // plain C string early.
        std::string out("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\x03", 10);
        out += deflate(bytes);
        put_le32(out, crc32(bytes));
        // The trailer holds the size modulo 2^32, which gunzip compares in the same truncated
        // form.
        put_le32(out, static_cast<uint32_t>(bytes.size()));
        return out;
    }
    return zlib_compress(bytes);
}

Pval inflated_or_warning(std::string_view function, const Result<std::string>& decoded) {
    if (decoded) return value::from_bytes(decoded.value());
    std::string text(function);
    text += "(): data error";
    diag::warning(text);
    return value::boolean(false);
}

std::string zlib_store(std::string_view bytes) {
    std::string out = "\x78\x01";
    size_t pos = 0;
    // The body runs once even for empty input, since the stream needs a final block. 70000 bytes
    // make a block of 65535 with flag 0, then one of 4465 with flag 1.
    do {
        size_t len = bytes.size() - pos < 65535 ? bytes.size() - pos : 65535;
        bool last = pos + len == bytes.size();
        // The final bit, the two zero type bits and the padding fill one byte, so the length that
        // follows is already byte-aligned.
        out.push_back(last ? 1 : 0);
        out.push_back(static_cast<char>(len & 0xFF));
        out.push_back(static_cast<char>(len >> 8));
        // The length is repeated inverted, and a decoder rejects the block when the two disagree.
        out.push_back(static_cast<char>(~len & 0xFF));
        out.push_back(static_cast<char>((~len >> 8) & 0xFF));
        out.append(bytes.substr(pos, len));
        pos += len;
    } while (pos < bytes.size());
    put_be32(out, adler32(bytes));
    return out;
}

}  // namespace tavun::deflate
