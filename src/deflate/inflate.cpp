// The DEFLATE decoder and the zlib and gzip readers.
//
// Codes are decoded by the canonical-count rule of RFC 1951 (counts of each
// length, symbols in canonical order). For speed, every 9-bit pattern is run
// through that rule once per table and the outcome kept in a lookup table;
// codes longer than 9 bits fall back to the rule bit by bit. Both paths
// give exactly the same symbols, so incomplete and over-subscribed codes
// behave the same whichever path decodes them.
#include <algorithm>
#include <array>
#include <optional>
#include <cstring>
#include <new>

#include "deflate/deflate.h"

namespace tavun::deflate {
namespace {

// Thrown when a decode asked for the first bytes has them.
struct Enough {};

struct Fail {
    const char* text;
};

constexpr unsigned FAST_BITS = 10;
constexpr uint32_t FAST_MASK = (1u << FAST_BITS) - 1;

constexpr std::array<uint16_t, 1u << FAST_BITS> make_reversed() {
    std::array<uint16_t, 1u << FAST_BITS> r{};
    for (uint32_t p = 0; p < r.size(); ++p) {
        uint32_t v = 0;
        for (unsigned i = 0; i < FAST_BITS; ++i) v |= ((p >> i) & 1) << (FAST_BITS - 1 - i);
        r[p] = static_cast<uint16_t>(v);
    }
    return r;
}
// A pattern read least significant bit first, as the code value it forms.
constexpr auto REVERSED = make_reversed();

struct Huffman {
    uint16_t count[16];
    uint16_t symbol[288];
    // (length << 9) | symbol for a code of at most FAST_BITS bits read
    // from the pattern's low bits first; 0 when the pattern needs more.
    uint16_t fast[1u << FAST_BITS];
    // The rule's `first` and `index` after FAST_BITS unmatched bits (they
    // depend on the counts only), where a longer code's decoding resumes.
    int slow_first, slow_index;

    void build(const uint8_t* lengths, unsigned n) {
        std::memset(count, 0, sizeof count);
        for (unsigned s = 0; s < n; ++s) ++count[lengths[s]];
        count[0] = 0;
        uint16_t offs[16];
        offs[1] = 0;
        for (unsigned len = 1; len < 15; ++len) offs[len + 1] = static_cast<uint16_t>(offs[len] + count[len]);
        for (unsigned s = 0; s < n; ++s)
            if (lengths[s]) symbol[offs[lengths[s]]++] = static_cast<uint16_t>(s);
        slow_first = 0;
        slow_index = 0;
        for (unsigned len = 1; len <= FAST_BITS; ++len) {
            slow_index += count[len];
            slow_first = (slow_first + count[len]) << 1;
        }
        for (unsigned p = 0; p < (1u << FAST_BITS); ++p) {
            int code = 0, first = 0, index = 0;
            fast[p] = 0;
            for (unsigned len = 1; len <= FAST_BITS; ++len) {
                code |= static_cast<int>((p >> (len - 1)) & 1);
                int c = count[len];
                if (code - c < first) {
                    fast[p] = static_cast<uint16_t>((len << 9) | symbol[index + (code - first)]);
                    break;
                }
                index += c;
                first = (first + c) << 1;
                code <<= 1;
            }
        }
    }
};

constexpr uint16_t LENGTH_BASE[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t LENGTH_EXTRA[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t DIST_BASE[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t DIST_EXTRA[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// The bit reader's state. Kept in a local copy inside the symbol loop, so
// that stores to the output (bytes, which may alias anything) do not force
// it back to memory.
struct BitState {
    const uint8_t* in;
    size_t n;
    size_t pos;
    uint64_t buf;
    unsigned cnt;

    inline void refill() {
        if (n - pos >= 8) {
            uint64_t v;
            std::memcpy(&v, in + pos, 8);
            buf |= v << cnt;
            pos += (63 - cnt) >> 3;
            cnt |= 56;
        } else {
            while (cnt <= 56 && pos < n) {
                buf |= static_cast<uint64_t>(in[pos++]) << cnt;
                cnt += 8;
            }
        }
    }

    inline uint32_t take(unsigned k) {
        if (cnt < k) {
            refill();
            if (cnt < k) throw Fail{"deflate: unexpected end of data"};
        }
        uint32_t v = static_cast<uint32_t>(buf & ((1ull << k) - 1));
        buf >>= k;
        cnt -= k;
        return v;
    }

    // One symbol by the canonical-count rule: the table for codes of up to
    // FAST_BITS bits, then the rule bit by bit from where the table stops.
    inline unsigned decode(const Huffman& h) {
        if (cnt < 15) refill();
        uint16_t e = h.fast[buf & FAST_MASK];
        if (e != 0) {
            unsigned len = e >> 9;
            if (len > cnt) throw Fail{"deflate: unexpected end of data"};
            buf >>= len;
            cnt -= len;
            return e & 0x1FF;
        }
        int code, first, index;
        unsigned len;
        if (cnt >= FAST_BITS) {
            code = REVERSED[buf & FAST_MASK] << 1;
            buf >>= FAST_BITS;
            cnt -= FAST_BITS;
            first = h.slow_first;
            index = h.slow_index;
            len = FAST_BITS + 1;
        } else {
            code = first = index = 0;
            len = 1;
        }
        for (; len <= 15; ++len) {
            code |= static_cast<int>(take(1));
            int c = h.count[len];
            if (code - c < first) return h.symbol[index + (code - first)];
            index += c;
            first = (first + c) << 1;
            code <<= 1;
        }
        throw Fail{"deflate: invalid Huffman code"};
    }
};

class Inflater {
public:
    // `size_hint`: the output size the framing announces (gzip's ISIZE), or
    // 0; trusted for the first reservation only as far as DEFLATE can
    // expand (about 1032 to 1), so a lying trailer cannot demand memory.
    Inflater(std::string_view in, size_t limit, size_t size_hint = 0)
        : b_{reinterpret_cast<const uint8_t*>(in.data()), in.size(), 0, 0, 0}, n_(in.size()), limit_(limit),
          hint_(size_hint) {}

    // Decodes until the output holds `count` bytes (or the stream ends
    // before): the output may run past them by one stored block or match,
    // so the room is that much larger, and running out of it means the
    // first `count` bytes are there. Returns them.
    std::string run_first(size_t count) {
        limit_ = count > NO_OUTPUT_LIMIT - 65536 ? NO_OUTPUT_LIMIT : count + 65536;
        prefix_ = true;
        std::string out;
        try {
            out = run();
        } catch (const Enough&) {
            out = std::move(out_);
        } catch (const Fail&) {
            // A fault past the bytes asked for is in data nobody reads.
            if (olen_ < count) throw;
            out = std::move(out_);
        }
        out.resize(std::min(out.size(), std::min(olen_, count)));
        return out;
    }

    // Decodes up to the final block; returns the output and leaves
    // end_offset() at the first byte after the stream.
    std::string run() {
        size_t reserve = n_ > (NO_OUTPUT_LIMIT / 4) ? n_ : n_ * 4;
        if (hint_ != 0 && n_ < NO_OUTPUT_LIMIT / 1032 && hint_ <= n_ * 1032) reserve = hint_;
        if (reserve < 64) reserve = 64;
        if (reserve > limit_) reserve = limit_;
        out_.resize(reserve);
        bool final = false;
        while (!final) {
            final = bits(1) != 0;
            unsigned type = bits(2);
            if (type == 0) {
                stored();
            } else if (type == 1) {
                fixed();
                codes(lit_, dist_);
            } else if (type == 2) {
                dynamic();
                codes(lit_, dist_);
            } else {
                throw Fail{"deflate: invalid block type"};
            }
        }
        // Give back the whole bytes still buffered: the trailer starts there.
        b_.pos -= b_.cnt / 8;
        b_.buf = 0;
        b_.cnt = 0;
        out_.resize(olen_);
        return std::move(out_);
    }

    size_t end_offset() const { return b_.pos; }

private:
    uint32_t bits(unsigned k) { return b_.take(k); }
    unsigned decode(const Huffman& h) { return b_.decode(h); }

    void grow(size_t need) {
        if (need > limit_ && prefix_) throw Enough{};
        if (need > limit_) throw Fail{"deflate: output too large"};
        size_t cap = out_.size() ? out_.size() : 1;
        while (cap < need) cap = cap > limit_ / 2 ? limit_ : cap * 2;
        out_.resize(cap);
    }

    void stored() {
        b_.buf >>= b_.cnt & 7;
        b_.cnt -= b_.cnt & 7;
        b_.pos -= b_.cnt / 8;
        b_.buf = 0;
        b_.cnt = 0;
        const uint8_t* in = b_.in;
        size_t& pos = b_.pos;
        if (n_ - pos < 4) throw Fail{"deflate: truncated stored block"};
        unsigned len = in[pos] | (in[pos + 1] << 8);
        unsigned nlen = in[pos + 2] | (in[pos + 3] << 8);
        pos += 4;
        if ((len ^ 0xFFFFu) != nlen) throw Fail{"deflate: stored block length mismatch"};
        if (n_ - pos < len) throw Fail{"deflate: truncated stored block"};
        if (olen_ + len > out_.size()) grow(olen_ + len);
        std::memcpy(out_.data() + olen_, in + pos, len);
        olen_ += len;
        pos += len;
    }

    void fixed() {
        if (fixed_ready_) {
            lit_ = fixed_lit_;
            dist_ = fixed_dist_;
            return;
        }
        uint8_t l[288];
        for (unsigned s = 0; s < 144; ++s) l[s] = 8;
        for (unsigned s = 144; s < 256; ++s) l[s] = 9;
        for (unsigned s = 256; s < 280; ++s) l[s] = 7;
        for (unsigned s = 280; s < 288; ++s) l[s] = 8;
        fixed_lit_.build(l, 288);
        uint8_t d[30];
        std::memset(d, 5, sizeof d);
        fixed_dist_.build(d, 30);
        fixed_ready_ = true;
        lit_ = fixed_lit_;
        dist_ = fixed_dist_;
    }

    void dynamic() {
        static constexpr uint8_t ORDER[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
        unsigned hlit = bits(5) + 257, hdist = bits(5) + 1, hclen = bits(4) + 4;
        uint8_t lengths[320] = {};
        for (unsigned i = 0; i < hclen; ++i) lengths[ORDER[i]] = static_cast<uint8_t>(bits(3));
        Huffman lencode;
        lencode.build(lengths, 19);
        std::memset(lengths, 0, sizeof lengths);
        unsigned total = hlit + hdist, index = 0;
        while (index < total) {
            unsigned sym = decode(lencode);
            if (sym < 16) {
                lengths[index++] = static_cast<uint8_t>(sym);
                continue;
            }
            uint8_t len = 0;
            unsigned repeat;
            if (sym == 16) {
                if (index == 0) throw Fail{"deflate: repeat with no previous length"};
                len = lengths[index - 1];
                repeat = 3 + bits(2);
            } else if (sym == 17) {
                repeat = 3 + bits(3);
            } else {
                repeat = 11 + bits(7);
            }
            if (index + repeat > total) throw Fail{"deflate: too many lengths"};
            while (repeat--) lengths[index++] = len;
        }
        lit_.build(lengths, hlit);
        dist_.build(lengths + hlit, hdist);
    }

    void codes(const Huffman& lit, const Huffman& dist) {
        BitState b = b_;
        uint8_t* out = reinterpret_cast<uint8_t*>(out_.data());
        size_t cap = out_.size(), olen = olen_;
        auto room = [&](size_t need) {
            olen_ = olen;
            grow(olen + need);
            out = reinterpret_cast<uint8_t*>(out_.data());
            cap = out_.size();
        };
        // A failure leaves the count of bytes made where run_first finds it.
        try {
            for (;;) {
                unsigned sym = b.decode(lit);
                if (sym < 256) {
                    if (olen == cap) room(1);
                    out[olen++] = static_cast<uint8_t>(sym);
                    continue;
                }
                if (sym == 256) break;
                sym -= 257;
                if (sym >= 29) throw Fail{"deflate: bad length symbol"};
                size_t len = LENGTH_BASE[sym] + b.take(LENGTH_EXTRA[sym]);
                unsigned ds = b.decode(dist);
                if (ds >= 30) throw Fail{"deflate: bad distance symbol"};
                size_t d = DIST_BASE[ds] + b.take(DIST_EXTRA[ds]);
                if (d > olen) throw Fail{"deflate: distance too far back"};
                if (len > cap - olen) room(len);
                uint8_t* to = out + olen;
                const uint8_t* from = to - d;
                olen += len;
                if (d >= len) {
                    std::memcpy(to, from, len);
                } else if (d == 1) {
                    std::memset(to, *from, len);
                } else {
                    // Overlapping: chunks of d bytes never read what they write.
                    while (len >= d) {
                        std::memcpy(to, from, d);
                        to += d;
                        len -= d;
                    }
                    std::memcpy(to, from, len);
                }
            }
        } catch (...) {
            olen_ = olen;
            throw;
        }
        olen_ = olen;
        b_ = b;
    }

    BitState b_;
    size_t n_;
    size_t limit_;
    size_t hint_;
    std::string out_;
    size_t olen_ = 0;
    bool prefix_ = false;
    Huffman lit_, dist_;
    Huffman fixed_lit_, fixed_dist_;
    bool fixed_ready_ = false;
};

// Runs the decoder over `bytes`; `end` receives the offset after the stream.
Result<std::string> run_inflate(std::string_view bytes, size_t limit, size_t* end, size_t size_hint = 0) {
    try {
        Inflater inf(bytes, limit, size_hint);
        std::string out = inf.run();
        if (end) *end = inf.end_offset();
        return out;
    } catch (const Fail& f) {
        return fail(f.text);
    } catch (const std::bad_alloc&) {
        return fail("deflate: out of memory");
    }
}

uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint32_t le32(const uint8_t* p) {
    return (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}

}  // namespace

Result<std::string> inflate(std::string_view bytes, size_t max_output) {
    return run_inflate(bytes, max_output, nullptr);
}

namespace {

std::optional<std::string> zlib_header_error(std::string_view bytes) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    if (bytes.size() < 2 || (p[0] & 0x0F) != 8 || ((p[0] << 8) | p[1]) % 31 != 0) return "zlib: bad header";
    if (p[1] & 0x20) return "zlib: preset dictionary not supported";
    return std::nullopt;
}

}  // namespace

Result<std::string> zlib_decompress_first(std::string_view bytes, size_t count) {
    if (auto e = zlib_header_error(bytes)) return fail(*e);
    try {
        Inflater inf(bytes.substr(2), NO_OUTPUT_LIMIT);
        return inf.run_first(count);
    } catch (const Fail& f) {
        return fail(f.text);
    } catch (const std::bad_alloc&) {
        return fail("deflate: out of memory");
    }
}

Result<std::string> zlib_decompress(std::string_view bytes, size_t max_output) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    if (auto e = zlib_header_error(bytes)) return fail(*e);
    size_t end = 0;
    Result<std::string> r = run_inflate(bytes.substr(2), max_output, &end);
    if (!r) return r;
    end += 2;
    if (bytes.size() - end < 4) return fail("zlib: truncated checksum");
    if (be32(p + end) != adler32(r.value())) return fail("zlib: bad checksum");
    return r;
}

Result<std::string> gunzip(std::string_view bytes, size_t max_output) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    size_t n = bytes.size();
    if (n < 18 || p[0] != 0x1F || p[1] != 0x8B || p[2] != 8) return fail("bad gzip header");
    uint8_t flags = p[3];
    size_t start = 10;
    if (flags & 0x04) start = 12 + (p[10] | (size_t{p[11]} << 8));
    for (uint8_t field : {uint8_t{0x08}, uint8_t{0x10}}) {
        if (!(flags & field)) continue;
        const void* zero = start < n ? std::memchr(p + start, 0, n - start) : nullptr;
        if (!zero) return fail("truncated");
        start = static_cast<size_t>(static_cast<const uint8_t*>(zero) - p) + 1;
    }
    if (flags & 0x02) {
        if (start + 2 > n) return fail("truncated");
        uint32_t want = p[start] | (uint32_t{p[start + 1]} << 8);
        if ((crc32(bytes.substr(0, start)) & 0xFFFF) != want) return fail("gzip: bad header checksum");
        start += 2;
    }
    if (start > n) return fail("truncated");
    size_t end = 0;
    // The length trailer (the last 4 bytes when the member is the whole
    // input) sizes the first reservation.
    Result<std::string> r = run_inflate(bytes.substr(start), max_output, &end, le32(p + n - 4));
    if (!r) return r;
    end += start;
    if (n - end < 8) return fail("truncated");
    if (le32(p + end) != crc32(r.value())) return fail("gzip: bad checksum");
    if (le32(p + end + 4) != static_cast<uint32_t>(r.value().size())) return fail("gzip: bad length");
    return r;
}

}  // namespace tavun::deflate
