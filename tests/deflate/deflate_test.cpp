// Inflate against Python's zlib at every level and strategy, the compressor's
// output read back by zlib and by us, the zlib and gzip framings, and every
// error text.
#include <gtest/gtest.h>

#include "diag/diag.h"
#include "deflate/deflate.h"
#include "image_codec/tools.h"
#include "support/php_cli.h"
#include "support/php_oracle.h"
#include "value/pval.h"

namespace dfl = tavun::deflate;
using image_test::bytes;

namespace {

// Builds DEFLATE fixtures bit by bit: fields least significant bit first,
// Huffman codes most significant bit first.
struct Bits {
    std::string out;
    // Bits not yet written out, the oldest in bit 0; bit() empties it whenever n reaches 8, so n
    // stays between 0 and 7 between calls.
    uint32_t buf = 0;
    unsigned n = 0;
    // Puts the low k bits of v, lowest first, and returns the builder so that fields chain: put(6,
    // 3) writes 0, 1, 1.
    Bits& put(uint32_t v, unsigned k) {
        for (unsigned i = 0; i < k; ++i) bit((v >> i) & 1);
        return *this;
    }
    // Counts i down from k - 1 so that the top bit of the code goes first: code(6, 3) writes 1, 1,
    // 0. The loop tests before it decrements, which keeps the unsigned i from wrapping and makes k
    // = 0 write nothing.
    Bits& code(uint32_t c, unsigned k) {
        for (unsigned i = k; i-- > 0;) bit((c >> i) & 1);
        return *this;
    }
    // Expects b to be 0 or 1, as put() and code() mask it; a larger value would spill into the
    // places of later bits.
    Bits& bit(uint32_t b) {
        buf |= b << n;
        if (++n == 8) {
            out.push_back(static_cast<char>(buf));
            buf = 0;
            n = 0;
        }
        return *this;
    }
    // Works on a copy, so the builder can go on afterwards. A partly filled last byte is padded
    // with zero bits, and a decoder reads that padding as data: five spare bits look like a whole
    // distance code 0.
    std::string done() {
        std::string s = out;
        if (n) s.push_back(static_cast<char>(buf));
        return s;
    }
};

// Writes 3 framings x 5 strategies x 10 levels = 150 streams, each behind its length as four
// big-endian bytes. The streams carry no label, so the order of these loops is what tells the
// reader which stream is which.
const char* ZLIB_MATRIX = R"PY(
import sys, zlib, struct
data = open(sys.argv[1], 'rb').read()
out = sys.stdout.buffer
for wbits in (15, -15, 31):
    for strategy in (zlib.Z_DEFAULT_STRATEGY, zlib.Z_FILTERED, zlib.Z_HUFFMAN_ONLY, zlib.Z_RLE, zlib.Z_FIXED):
        for level in range(10):
            c = zlib.compressobj(level, zlib.DEFLATED, wbits, 9, strategy)
            s = c.compress(data) + c.flush()
            out.write(struct.pack('>I', len(s)) + s)
)PY";

// Takes wbits as zlib numbers it: 15 for the zlib framing, 31 for gzip, and any other value, here
// -15, for a raw stream.
dfl::Result<std::string> decode_framed(int wbits, std::string_view s) {
    if (wbits == 15) return dfl::zlib_decompress(s);
    if (wbits == 31) return dfl::gunzip(s);
    return dfl::inflate(s);
}

TEST(Inflate, MatchesZlibAtEveryLevelAndStrategy) {
    IMAGE_REQUIRE_TOOL("python3");
    image_test::TempDir dir;
    // 70000 bytes exceed both the 32768-byte window and the 65535 bytes a stored block can hold,
    // so level 0 has to split them into several blocks.
    for (size_t size : {size_t{0}, size_t{1}, size_t{70000}, size_t{300000}}) {
        std::string corpus = image_test::mixed_corpus(size);
        image_test::write_file(dir.file("in"), corpus);
        auto got = image_test::python(dir, ZLIB_MATRIX, dir.file("in"));
        ASSERT_TRUE(got);
        auto streams = image_test::records(*got);
        ASSERT_EQ(streams.size(), 150u);
        // Runs on across all three loops, which must nest in the order of ZLIB_MATRIX: wbits 15,
        // strategy 2, level 3 is stream 23.
        size_t k = 0;
        for (int wbits : {15, -15, 31})
            for (int strategy = 0; strategy < 5; ++strategy)
                for (int level = 0; level < 10; ++level, ++k) {
                    auto r = decode_framed(wbits, streams[k]);
                    // Has to be an ASSERT, since the line after it takes the value of r, which
                    // exists only on success.
                    ASSERT_TRUE(r) << "size " << size << " wbits " << wbits << " strategy " << strategy
                                   << " level " << level << ": " << r.error();
                    EXPECT_TRUE(r.value() == corpus) << "size " << size << " wbits " << wbits
                                                     << " strategy " << strategy << " level " << level;
                }
    }
}

// Expects its three paths in the order zlib, raw, gzip, because each position in argv is tied to
// one wbits. zlib.decompress raises on a bad stream or checksum, which ends the script early.
const char* ZLIB_READS = R"PY(
import sys, zlib, gzip, struct
out = sys.stdout.buffer
for path, wbits in ((sys.argv[1], 15), (sys.argv[2], -15), (sys.argv[3], 31)):
    d = zlib.decompress(open(path, 'rb').read(), wbits)
    out.write(struct.pack('>I', len(d)) + d)
)PY";

TEST(Deflate, OutputReadBackByZlibAndByUs) {
    IMAGE_REQUIRE_TOOL("python3");
    image_test::TempDir dir;
    std::string noise;
    uint32_t x = 7;
    // The sequence wraps modulo 2^32 and gives the same noise in every run. The top byte is used
    // because the low bits of such a generator repeat after short periods.
    for (int i = 0; i < 100000; ++i) noise.push_back(static_cast<char>((x = x * 1664525u + 1013904223u) >> 24));
    const std::string inputs[] = {"", "a", "abc", std::string(300, 'z'), std::string(100000, '\0'),
                                  image_test::mixed_corpus(500000), noise};
    for (const std::string& in : inputs) {
        std::string z = dfl::zlib_encode(in, dfl::ENCODING_ZLIB);
        std::string raw = dfl::zlib_encode(in, dfl::ENCODING_RAW);
        std::string gz = dfl::zlib_encode(in, dfl::ENCODING_GZIP);
        image_test::write_file(dir.file("z"), z);
        image_test::write_file(dir.file("raw"), raw);
        image_test::write_file(dir.file("gz"), gz);
        auto got = image_test::python(dir, ZLIB_READS, dir.file("z") + " " + dir.file("raw") + " " + dir.file("gz"));
        ASSERT_TRUE(got) << "zlib refused our stream of " << in.size() << " bytes";
        auto back = image_test::records(*got);
        ASSERT_EQ(back.size(), 3u);
        for (const auto& b : back) EXPECT_TRUE(b == in) << in.size();
        auto ours_z = dfl::zlib_decompress(z);
        auto ours_raw = dfl::inflate(raw);
        auto ours_gz = dfl::gunzip(gz);
        ASSERT_TRUE(ours_z && ours_raw && ours_gz);
        EXPECT_TRUE(ours_z.value() == in && ours_raw.value() == in && ours_gz.value() == in);
        // The stored form is not among the three encodings above, so it gets its own round trip,
        // through our reader alone.
        EXPECT_EQ(dfl::zlib_decompress(dfl::zlib_store(in)).value(), in);
    }
}

TEST(Deflate, FixedBlockLayout) {
    // Three header bits (final, type 1) and the seven zero bits of the end-of-block code make 10
    // bits, hence two bytes.
    EXPECT_EQ(dfl::deflate(""), bytes({0x03, 0x00}));
    // 78 9C is a valid header because 0x789C = 30876 = 31 x 996. The last four bytes are the
    // Adler-32 of no data, 1, stored big-endian.
    EXPECT_EQ(dfl::zlib_compress(""), bytes({0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}));
    // Three fixed-code literals and the end of block.
    EXPECT_EQ(dfl::deflate("abc"), bytes({0x4B, 0x4C, 0x4A, 0x06, 0x00}));
    // 300 equal bytes: literal, length 258 (symbol 285) at distance 1, length
    // 41 (symbol 273, extra 6) at distance 1, end of block.
    Bits b;
    // 300 = 1 + 258 + 41. In the fixed code, literals up to 143 are 0x30 plus the byte in 8 bits,
    // symbols 256 to 279 are the symbol less 256 in 7 bits, and 280 to 287 start at 0xC0, so 285
    // is 0xC5. Symbol 273 starts at length 35 and has three extra bits. The lengths go through
    // put() and the codes through code(), as their bit orders differ.
    b.put(1, 1).put(1, 2).code(0x30 + 'q', 8).code(0xC5, 8).code(0, 5).code(273 - 256, 7).put(41 - 35, 3).code(0, 5).code(0, 7);
    EXPECT_EQ(dfl::deflate(std::string(300, 'q')), b.done());
}

TEST(Deflate, WindowReachesExactly32768Back) {
    std::string block;
    uint32_t x = 99;
    // Captures x by reference, so successive calls continue one sequence; block and filler would
    // otherwise begin with the same bytes and give the compressor a match that spoils the
    // comparison.
    auto noise = [&](size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>((x = x * 1664525u + 1013904223u) >> 24));
        return s;
    };
    block = noise(300);
    std::string filler = noise(40000);
    // The second copy of block starts 300 + 32468 = 32768 bytes after the first, the longest
    // distance DEFLATE can express. In far it starts one byte further on, out of reach.
    std::string near = block + filler.substr(0, 32768 - 300) + block;
    std::string far = block + filler.substr(0, 32769 - 300) + block;
    size_t near_size = dfl::deflate(near).size();
    size_t far_size = dfl::deflate(far).size();
    // The repeat costs a few bytes as a match and about 300 as literals.
    EXPECT_GT(far_size, near_size + 250);
    // The sizes alone would not show a wrong distance at the edge of the window, so both streams
    // are also decoded.
    EXPECT_EQ(dfl::inflate(dfl::deflate(near)).value(), near);
    EXPECT_EQ(dfl::inflate(dfl::deflate(far)).value(), far);
}

struct ErrorCase {
    // Labels the case in failure messages, since all cases of a table run inside one test.
    const char* name;
    std::string input;
    const char* error;  // nullptr: success with `output`
    std::string output = "";
    // Departure from php-cli: its gzinflate hands back the bytes decoded
    // before a raw stream is cut short; we report the cut instead of
    // returning damaged data.
    bool php_returns_partial = false;
};

// Streams without framing, used twice: for the exact error texts and for the comparison with PHP.
std::vector<ErrorCase> raw_cases() {
    // Dynamic block headers: final, type 2, HLIT, HDIST, HCLEN 4 (16, 17, 18, 0).
    auto dyn = [](unsigned l16, unsigned l17, unsigned l18, unsigned l0) {
        Bits b;
        // HLIT 0 and HDIST 0 announce 257 + 1 = 258 code lengths, and HCLEN 0 announces four 3-bit
        // entries. The builder is returned unfinished so that each case can append its own bits
        // right after the header.
        b.put(1, 1).put(2, 2).put(0, 5).put(0, 5).put(0, 4).put(l16, 3).put(l17, 3).put(l18, 3).put(l0, 3);
        return b;
    };
    std::vector<ErrorCase> v;
    v.push_back({"empty", "", "deflate: unexpected end of data"});
    v.push_back({"empty fixed block", bytes({0x03, 0x00}), nullptr, ""});
    v.push_back({"garbage after the final block", bytes({0x03, 0x00, 'x', 'y'}), nullptr, ""});
    // The byte holds the three header bits and only five of the seven bits of the end-of-block
    // code.
    v.push_back({"header only", bytes({0x03}), "deflate: unexpected end of data", "", true});
    // The low three bits of 0x07 are the final flag and type 3, which DEFLATE reserves.
    v.push_back({"block type 3", bytes({0x07, 0x00}), "deflate: invalid block type"});
    v.push_back({"stored without LEN", bytes({0x01, 0x05, 0x00}), "deflate: truncated stored block"});
    // LEN is 5 and NLEN its complement 0xFFFA, so the length check passes and the error comes from
    // the data, of which one byte is there.
    v.push_back({"stored short data", bytes({0x01, 0x05, 0x00, 0xFA, 0xFF, 'a'}), "deflate: truncated stored block"});
    v.push_back({"stored NLEN mismatch", bytes({0x01, 0x01, 0x00, 0x00, 0x00, 'a'}), "deflate: stored block length mismatch"});
    v.push_back({"stored", bytes({0x01, 0x01, 0x00, 0xFE, 0xFF, 'a'}), nullptr, "a"});
    {
        Bits b = dyn(1, 0, 0, 1);  // 0 -> code 0, 16 -> code 1
        // Code 1 is symbol 16, which copies the length before it, and here it is the first symbol.
        // The two zero bits are its repeat count, so the data does not run out first.
        v.push_back({"repeat first", b.code(1, 1).put(0, 2).done(), "deflate: repeat with no previous length"});
    }
    {
        Bits b = dyn(0, 0, 1, 1);  // 0 -> code 0, 18 -> code 1; 258 lengths
        // Symbol 18 with all seven extra bits set stands for 11 + 127 = 138 zeros; twice that is
        // 276, past the 258 announced.
        b.code(1, 1).put(127, 7).code(1, 1).put(127, 7);
        v.push_back({"too many lengths", b.done(), "deflate: too many lengths"});
    }
    {
        Bits b = dyn(0, 0, 0, 1);  // only 0 -> code 0: pattern 1... never matches
        // The run of one bits is long enough that the decoder meets the unassigned pattern before
        // the end of the data.
        b.put(0xFFFF, 16).put(0xFFFF, 16);
        v.push_back({"incomplete code", b.done(), "deflate: invalid Huffman code"});
    }
    // The fixed code gives 286 a pattern, 0xC0 + 6, but no length belongs to it, so the symbol
    // decodes and must be refused afterwards.
    v.push_back({"length symbol 286", Bits().put(1, 1).put(1, 2).code(0xC6, 8).put(0, 16).done(), "deflate: bad length symbol"});
    // The fixed distance code has 30 codes: the pattern of 30 is unassigned.
    v.push_back({"distance pattern 30",
                 Bits().put(1, 1).put(1, 2).code(0x30 + 'a', 8).code(1, 7).code(30, 5).put(0, 16).done(),
                 "deflate: invalid Huffman code"});
    // Length symbol 257 means 3 bytes and distance code 1 means distance 2, while only the one
    // literal has been written.
    v.push_back({"distance too far",
                 Bits().put(1, 1).put(1, 2).code(0x30 + 'a', 8).code(1, 7).code(1, 5).code(0, 7).done(),
                 "deflate: distance too far back"});
    // The match is longer than its distance, so the copy has to read bytes that it wrote itself a
    // moment before.
    v.push_back({"length 258 at distance 1",
                 Bits().put(1, 1).put(1, 2).code(0x30 + 'x', 8).code(0xC5, 8).code(0, 5).code(0, 7).done(), nullptr,
                 std::string(259, 'x')});
    // Header, literal and length symbol take 19 bits, and the five padding bits from done() read
    // as distance code 0. The match is therefore complete, and the data ends where the next symbol
    // is due.
    v.push_back({"cut inside a match", Bits().put(1, 1).put(1, 2).code(0x30 + 'x', 8).code(0xC5, 8).done(),
                 "deflate: unexpected end of data", "", true});
    return v;
}

TEST(Inflate, ErrorTexts) {
    for (const auto& c : raw_cases()) {
        auto r = dfl::inflate(c.input);
        if (c.error) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
        } else {
            ASSERT_TRUE(r) << c.name << ": " << r.error();
            EXPECT_EQ(r.value(), c.output) << c.name;
        }
    }
}

TEST(Inflate, OutputLimit) {
    std::string z = dfl::deflate(std::string(1000, 'a'));
    EXPECT_EQ(dfl::inflate(z, 1000).value(), std::string(1000, 'a'));
    // The limit is inclusive: 1000 bytes pass at 1000 and fail at 999.
    EXPECT_EQ(dfl::inflate(z, 999).error(), "deflate: output too large");
    for (size_t limit : {0, 1, 2}) EXPECT_EQ(dfl::inflate(dfl::deflate("abc"), limit).error(), "deflate: output too large");
    EXPECT_EQ(dfl::inflate(dfl::deflate("abc"), 3).value(), "abc");
    // A limit of 0 is a real limit, not a way to say "none", and an empty result still fits it.
    EXPECT_EQ(dfl::inflate(bytes({0x03, 0x00}), 0).value(), "");
    // Dropping the two header bytes leaves a raw stored block, so the limit is checked for stored
    // data as well as for matches and literals.
    EXPECT_EQ(dfl::inflate(dfl::zlib_store(std::string(1000, 'b')).substr(2), 10).error(), "deflate: output too large");
}

// Builds a gzip member around our own compressor. The caller must pass the optional fields that
// flags announces, in gzip's order; nothing here checks that they agree. CRC-32 and length follow
// the data, both little-endian.
std::string gz_member(uint8_t flags, std::string_view fields, std::string_view data) {
    std::string s = bytes({0x1F, 0x8B, 0x08, flags, 0, 0, 0, 0, 0, 3});
    s += fields;
    s += dfl::deflate(data);
    uint32_t c = dfl::crc32(data), n = static_cast<uint32_t>(data.size());
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(c >> (8 * i)));
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(n >> (8 * i)));
    return s;
}

// Each table starts with input that must be accepted, then damages one thing after another, so
// that the expected text also tells which check comes first.
std::vector<ErrorCase> framed_cases(bool gzip) {
    std::vector<ErrorCase> v;
    if (!gzip) {
        for (int second : {0x01, 0x9C, 0xDA})
            v.push_back({"zlib header", bytes({0x78, second, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}), nullptr, ""});
        v.push_back({"header 78 00", bytes({0x78, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}), "zlib: bad header"});
        v.push_back({"one byte", bytes({0x78}), "zlib: bad header"});
        v.push_back({"method 7", bytes({0x77, 0x01 + 0x19, 0x03, 0x00}), "zlib: bad header"});
        // 0x78BB = 31 x 997, so the header check passes and the refusal comes from bit 0x20 of the
        // second byte, the dictionary flag.
        v.push_back({"preset dictionary", bytes({0x78, 0xBB, 0, 0, 0, 1, 0x03, 0x00, 0, 0, 0, 1}),
                     "zlib: preset dictionary not supported"});
        v.push_back({"wrong Adler-32", bytes({0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x02}), "zlib: bad checksum"});
        v.push_back({"missing Adler-32", bytes({0x78, 0x9C, 0x03, 0x00}), "zlib: truncated checksum"});
        v.push_back({"corrupt data", bytes({0x78, 0x9C, 0x07, 0x00, 0x00, 0x00, 0x00, 0x01}), "deflate: invalid block type"});
        return v;
    }
    v.push_back({"plain member", gz_member(0, "", "hello"), nullptr, "hello"});
    // A 10-byte header and an 8-byte trailer need 18 bytes; one less is reported as a bad header,
    // not as truncated data.
    v.push_back({"17 bytes", gz_member(0, "", "").substr(0, 17), "bad gzip header"});
    v.push_back({"method 7", bytes({0x1F, 0x8B, 0x07, 0, 0, 0, 0, 0, 0, 3, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "bad gzip header"});
    // 0x1C sets the flags for extra field, name and comment, which follow in that order. The extra
    // field starts with its length, 2, in little-endian. The explicit 17 keeps the string from
    // ending at its first zero byte.
    v.push_back({"name, comment and extra", gz_member(0x1C, std::string("\x02\x00xyname\0comment\0", 17), "hi"), nullptr, "hi"});
    v.push_back({"unterminated name", bytes({0x1F, 0x8B, 0x08, 0x08, 0, 0, 0, 0, 0, 3, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'}),
                 "truncated"});
    // The extra field claims 65535 bytes and 8 are left.
    v.push_back({"extra past the end", bytes({0x1F, 0x8B, 0x08, 0x04, 0, 0, 0, 0, 0, 3, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}),
                 "truncated"});
    {
        // Must equal, byte for byte, the header gz_member writes for flags 0x02, because the
        // header CRC is the low 16 bits of the CRC-32 over these ten bytes.
        std::string head = bytes({0x1F, 0x8B, 0x08, 0x02, 0, 0, 0, 0, 0, 3});
        uint32_t hc = dfl::crc32(head) & 0xFFFF;
        std::string good = gz_member(0x02, bytes({int(hc & 0xFF), int(hc >> 8)}), "crc");
        v.push_back({"header CRC", good, nullptr, "crc"});
        std::string bad = good;
        // Byte 10 is the first after the fixed header, here the low byte of the header CRC.
        bad[10] = static_cast<char>(bad[10] ^ 1);
        v.push_back({"wrong header CRC", bad, "gzip: bad header checksum"});
    }
    {
        std::string s = gz_member(0, "", "payload");
        std::string crc = s, len = s;
        // The trailer is the last 8 bytes, CRC-32 first and length second. One flipped bit in
        // either leaves the other correct, so each case reaches its own check.
        crc[s.size() - 8] = static_cast<char>(crc[s.size() - 8] ^ 1);
        len[s.size() - 4] = static_cast<char>(len[s.size() - 4] ^ 1);
        v.push_back({"wrong CRC-32", crc, "gzip: bad checksum"});
        v.push_back({"wrong length", len, "gzip: bad length"});
        v.push_back({"missing trailer", s.substr(0, s.size() - 3), "truncated"});
    }
    return v;
}

TEST(Framing, ZlibAndGzipErrorTexts) {
    for (bool gzip : {false, true})
        for (const auto& c : framed_cases(gzip)) {
            auto r = gzip ? dfl::gunzip(c.input) : dfl::zlib_decompress(c.input);
            if (c.error) {
                ASSERT_FALSE(r) << c.name;
                EXPECT_EQ(r.error(), c.error) << c.name;
            } else {
                ASSERT_TRUE(r) << c.name << ": " << r.error();
                EXPECT_EQ(r.value(), c.output) << c.name;
            }
        }
}

TEST(Framing, EncodingsOfTheEmptyString) {
    EXPECT_EQ(dfl::zlib_encode("", 31),
              bytes({0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 3, 0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}));
    std::string z = dfl::zlib_encode("", 15);
    EXPECT_EQ(z.substr(z.size() - 4), bytes({0, 0, 0, 1}));
    EXPECT_EQ(dfl::zlib_encode("", -15), bytes({0x03, 0x00}));
    // An empty input still needs one stored block: final flag, LEN 0 and its complement FFFF, then
    // the checksum 1.
    EXPECT_EQ(dfl::zlib_store(""), bytes({0x78, 0x01, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0, 0, 0, 1}));
    std::string big(70000, 'k');
    std::string st = dfl::zlib_store(big);
    // Two header bytes, two blocks with 5 bytes of overhead each, 65535 + 4465 data bytes and 4
    // checksum bytes: 70016 in all.
    EXPECT_EQ(st.size(), 2u + 5 + 65535 + 5 + (70000 - 65535) + 4);
    EXPECT_EQ(static_cast<uint8_t>(st[2]), 0u);  // first block not final
}

TEST(Checksums, KnownValues) {
    EXPECT_EQ(dfl::crc32(""), 0u);
    EXPECT_EQ(dfl::crc32("123456789"), 0xCBF43926u);
    EXPECT_EQ(dfl::adler32(""), 1u);
    EXPECT_EQ(dfl::adler32("Wikipedia"), 0x11E60398u);
    std::string big = image_test::mixed_corpus(100003);
    // The second argument is the checksum so far, so feeding the data in two pieces must give the
    // same result as feeding it whole.
    EXPECT_EQ(dfl::crc32(big.substr(50001), dfl::crc32(big.substr(0, 50001))), dfl::crc32(big));
    EXPECT_EQ(dfl::adler32(big.substr(7), dfl::adler32(big.substr(0, 7))), dfl::adler32(big));
}

// Every corrupt stream we refuse, php-cli's gz* refuses too, with the same
// "data error" warning that inflated_or_warning gives.
TEST(Framing, DataErrorsAgreeWithPhp) {
    TAVUN_REQUIRE_PHP();
    std::vector<std::string> exprs;
    std::vector<std::pair<std::string, dfl::Result<std::string>>> ours;
    // Appends to exprs and ours together, and leaves a partial case out of both, so that index i
    // means the same case in each.
    auto add = [&](const char* fn, const std::string& in, dfl::Result<std::string> r, bool partial = false) {
        if (partial) return;
        // The @ silences PHP's warning, and the "ok:" prefix keeps a successful empty result apart
        // from a failure.
        exprs.push_back(std::string("(($r = @") + fn + "(" + oracle::php_literal(in) + ")) === false ? 'false' : 'ok:' . $r)");
        ours.emplace_back(fn, std::move(r));
    };
    for (const auto& c : raw_cases()) add("gzinflate", c.input, dfl::inflate(c.input), c.php_returns_partial);
    for (const auto& c : framed_cases(false)) add("gzuncompress", c.input, dfl::zlib_decompress(c.input));
    for (const auto& c : framed_cases(true)) add("gzdecode", c.input, dfl::gunzip(c.input));
    auto php = oracle::php_eval(exprs);
    ASSERT_EQ(php.size(), exprs.size());
    for (size_t i = 0; i < exprs.size(); ++i) {
        if (ours[i].second) {
            EXPECT_EQ(php[i], "ok:" + ours[i].second.value()) << exprs[i];
        } else {
            EXPECT_EQ(php[i], "false") << exprs[i] << " (ours: " << ours[i].second.error() << ")";
        }
    }
}

struct Captured {
    std::vector<std::string> messages;
};

TEST(Framing, InflatedOrWarning) {
    Captured cap;
    // The sink is a plain function with a context pointer, so the lambda captures nothing and
    // reaches cap through c.
    tavun::diag::set_test_sink(
        [](int, std::string_view m, void* c) { static_cast<Captured*>(c)->messages.emplace_back(m); }, &cap);
    Pval bad = dfl::inflated_or_warning("gzinflate", dfl::inflate(""));
    Pval good = dfl::inflated_or_warning("gzdecode", dfl::gunzip(gz_member(0, "", "longer than seven")));
    // The sink still points at the local cap, so it is removed before any assertion can leave the
    // test.
    tavun::diag::set_test_sink(nullptr, nullptr);
    EXPECT_EQ(bad.tag, tavun::value::boolean(false).tag);
    EXPECT_EQ(bad.payload, 0u);
    EXPECT_EQ(tavun::value::string_bytes(good), "longer than seven");
    // Two calls and one message: the successful one warned about nothing. The count is asserted
    // because the next line indexes the first element.
    ASSERT_EQ(cap.messages.size(), 1u);
    EXPECT_EQ(cap.messages[0], "gzinflate(): data error");
}

}  // namespace
