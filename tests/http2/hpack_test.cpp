// HPACK and the HTTP/2 frame codec: the primitives' RFC 7541 examples, the
// Appendix C blocks (plain and Huffman-coded, requests and responses with
// eviction), the faults a peer can send, the frame layout, the connection's
// answers, the script built-ins, and python3-hpack as an outside coder in
// both directions.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "http2/builtins.h"
#include "http2/http2.h"
#include "support/scratch.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"

using namespace tavun::http2;
using tavun::type_code;

namespace {

// Spaces are dropped first, so a test can group digits as it likes. The rest is read two digits at
// a time: "1f9a" gives the bytes 0x1f and 0x9a. An odd digit at the end is left out, and a pair
// that does not begin with a hex digit makes std::stoi throw.
std::string hex(std::string_view h) {
    std::string out;
    std::string digits;
    for (char c : h)
        if (c != ' ') digits.push_back(c);
    for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// A decode fault is recorded as a test failure and an empty list is returned, so the test runs on.
// Checks that expect an empty list still fail on a fault, because ADD_FAILURE has already marked
// the test.
HeaderList decoded(HpackContext& ctx, std::string_view block) {
    auto r = ctx.decode(block);
    if (auto* err = std::get_if<std::string>(&r)) {
        ADD_FAILURE() << *err;
        return {};
    }
    return std::get<HeaderList>(r);
}

// The counterpart of decoded() for blocks that must fail. If the block decodes after all, the
// placeholder text differs from every expected message, and the mismatch shows what happened.
std::string decode_error(HpackContext& ctx, std::string_view block) {
    auto r = ctx.decode(block);
    return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : std::string("(decoded)");
}

TEST(HpackPrimitives, IntegerExamplesAndFaults) {
    std::string out;
    encode_integer(10, 5, 0, out);
    EXPECT_EQ(out, hex("0a"));
    out.clear();
    encode_integer(1337, 5, 0, out);
    // 1337 does not fit the 5-bit prefix, so the prefix is filled with 31 (1f) and 1306 remains.
    // Its low seven bits are 26, sent with the continuation bit as 9a; 1306 >> 7 is 10, sent as
    // 0a.
    EXPECT_EQ(out, hex("1f9a0a"));
    out.clear();
    encode_integer(42, 8, 0, out);
    EXPECT_EQ(out, hex("2a"));

    size_t pos = 0;
    uint64_t v = 0;
    std::string in = hex("1f9a0a");
    EXPECT_EQ(decode_integer(in, pos, 5, 0x1f, v), "");
    EXPECT_EQ(v, 1337u);
    // The position moves past the whole integer, prefix and both continuation bytes, so the next
    // field can be read from there.
    EXPECT_EQ(pos, 3u);

    struct Bad {
        const char* bytes;
        const char* error;
    } bad[] = {
        {"", "Unexpected EOF reading integer prefix"},
        {"1f9a", "Unexpected EOF decoding HPACK multi-byte integer"},
        {"1fffffffffff01", "Integer overflow decoding HPACK integer"},
    };
    // Faults come back as text, not as exceptions. The overflow case has six continuation bytes;
    // five are still accepted, as the size update to 2^34 in FaultsAndBounds shows.
    for (const Bad& b : bad) {
        std::string s = hex(b.bytes);
        pos = 0;
        EXPECT_EQ(decode_integer(s, pos, 5, 0x1f, v), b.error) << b.bytes;
        // Even after a fault the position must not pass the end of the input.
        EXPECT_LE(pos, s.size());
    }
}

TEST(HpackPrimitives, StringsAndUtf8) {
    std::string out;
    encode_string("custom-key", out);
    // The length byte 0a has its top bit clear, which marks the ten octets after it as plain text
    // and not Huffman-coded.
    EXPECT_EQ(out, hex("0a") + "custom-key");
    size_t pos = 0;
    std::string text;
    EXPECT_EQ(decode_string(out, pos, text), "");
    EXPECT_EQ(text, "custom-key");

    // The length is checked before the text. In the UTF-8 cases the index counts the valid bytes
    // before the fault: "a\xff" fails at 1. A sequence cut off by the end of the string (e2 82) is
    // "incomplete", while a wrong byte inside it (e2 followed by "(") is "invalid".
    struct Bad {
        std::string bytes;
        const char* error;
    } bad[] = {
        {"", "Unexpected EOF reading string length"},
        {hex("05") + "ab", "Unexpected EOF reading string bytes: need 5 bytes, remaining 2"},
        {hex("02") + "a\xff", "invalid utf-8 sequence of 1 bytes from index 1"},
        {hex("02") + "\xe2\x82", "incomplete utf-8 byte sequence from index 0"},
        {hex("02") + "\xe2(", "invalid utf-8 sequence of 1 bytes from index 0"},
    };
    for (const Bad& b : bad) {
        pos = 0;
        EXPECT_EQ(decode_string(b.bytes, pos, text), b.error);
    }
}

TEST(HpackHuffman, CodesRoundTripAndFaults) {
    // RFC 7541 C.4.1's literal and every octet value.
    std::string out;
    huffman_encode("www.example.com", out);
    EXPECT_EQ(out, hex("f1e3c2e5f23a6ba0ab90f4ff"));
    EXPECT_EQ(huffman_length("www.example.com"), 12u);
    std::string all;
    // All 256 octets go through in one string, so every symbol's code is used in both directions,
    // including the long codes that ordinary header text seldom reaches.
    for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
    std::string coded, back;
    huffman_encode(all, coded);
    // huffman_length has to agree with what huffman_encode really writes, since a string's length
    // goes on the wire ahead of its bytes.
    EXPECT_EQ(coded.size(), huffman_length(all));
    ASSERT_TRUE(huffman_decode(coded, back));
    EXPECT_EQ(back, all);

    back.clear();
    EXPECT_TRUE(huffman_decode("", back));
    // EOS itself (30 ones), padding of 8 bits or more, padding with a zero.
    EXPECT_FALSE(huffman_decode(hex("ffffffff"), back));
    EXPECT_FALSE(huffman_decode(hex("1fff"), back));  // "a" (00011) then 11 ones
    EXPECT_FALSE(huffman_decode(hex("1e"), back));    // "a" then 110: padding not all ones

    // A Huffman literal in a block is decoded; a bad one fails the block.
    HpackContext ctx;
    // 00 starts a literal with a new name, 85 announces five Huffman-coded octets, and the forty
    // one-bits that follow contain EOS. The value 01 61 is well formed, so the name alone makes
    // the block fail.
    EXPECT_EQ(decode_error(ctx, hex("0085ffffffffff0161")), "HPACK: invalid Huffman-coded string");
}

TEST(HpackBlocks, AppendixCRequests) {
    struct Case {
        bool huffman;
        const char* blocks[3];
    } cases[] = {
        {false,
         {"828684410f7777772e6578616d706c652e636f6d", "828684be58086e6f2d6361636865",
          "828785bf400a637573746f6d2d6b65790c637573746f6d2d76616c7565"}},
        {true,
         {"828684418cf1e3c2e5f23a6ba0ab90f4ff", "828684be5886a8eb10649cbf",
          "828785bf408825a849e95ba97d7f8925a849e95bb8e8b4bf"}},
    };
    const HeaderList want[3] = {
        {{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "www.example.com"}},
        {{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "www.example.com"},
         {"cache-control", "no-cache"}},
        {{":method", "GET"}, {":scheme", "https"}, {":path", "/index.html"}, {":authority", "www.example.com"},
         {"custom-key", "custom-value"}},
    };
    const size_t sizes[3] = {57, 110, 164};
    for (const Case& c : cases) {
        // One context serves all three blocks of a case, in order. The later blocks refer to
        // :authority by its place in the dynamic table: be (62) in the second, then bf (63) in the
        // third, once cache-control has been inserted in front of it.
        HpackContext ctx;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(decoded(ctx, hex(c.blocks[i])), want[i]) << c.huffman << " " << i;
            EXPECT_EQ(ctx.size(), sizes[i]);
        }
        // The static table ends at 61, so 62 is the newest dynamic entry.
        auto top = ctx.lookup(62);
        ASSERT_TRUE(top);
        EXPECT_EQ(top->first, "custom-key");
    }
    // The encoder writes plain literals, so its output is C.3's.
    HpackContext enc;
    // The first three fields are exact static matches (82, 86, 84). :authority matches by name
    // only, so it becomes 41, a literal that is added to the table under static name 1, followed
    // by the plain value.
    EXPECT_EQ(enc.encode(want[0]), hex(cases[0].blocks[0]));
}

TEST(HpackBlocks, AppendixCResponsesWithEviction) {
    HpackContext ctx(256);
    HeaderList r1 = {{":status", "302"}, {"cache-control", "private"}, {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
                     {"location", "https://www.example.com"}};
    EXPECT_EQ(decoded(ctx, hex("488264025885aec3771a4b6196d07abe941054d444a8200595040b8166e082a62d1bff6e919d29ad"
                               "171863c78f0b97c8e9ae82ae43d3")),
              r1);
    // 42 + 52 + 65 + 63 octets for the four fields, which leaves 34 of the 256 free.
    EXPECT_EQ(ctx.size(), 222u);
    HeaderList r2 = r1;
    r2[0].second = "307";
    // The new :status entry needs 42 octets, and 222 + 42 is over 256, so the oldest entry,
    // :status 302, is evicted and the size returns to 222. The remaining fields are then found at
    // 65, 64 and 63 (c1, c0, bf).
    EXPECT_EQ(decoded(ctx, hex("4883640effc1c0bf")), r2);
    EXPECT_EQ(ctx.size(), 222u);
    HeaderList r3 = {{":status", "200"},
                     {"cache-control", "private"},
                     {"date", "Mon, 21 Oct 2013 20:13:22 GMT"},
                     {"location", "https://www.example.com"},
                     {"content-encoding", "gzip"},
                     {"set-cookie", "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1"}};
    EXPECT_EQ(decoded(ctx, hex("88c16196d07abe941054d444a8200595040b8166e084a62d1bffc05a839bd9ab77ad94e7821dd7f2e6"
                               "c7b335dfdfcd5b3960d5af27087f3672c1ab270fb5291f9587316065c003ed4ee5b1063d5007")),
              r3);
    // Three insertions push out the four older entries one after another. What stays is the new
    // date (65), content-encoding (52) and set-cookie (98), together 215. The status and the other
    // two fields come from table references and insert nothing.
    EXPECT_EQ(ctx.size(), 215u);
    EXPECT_EQ(ctx.entries(), 3u);
}

TEST(HpackBlocks, FaultsAndBounds) {
    HpackContext ctx;
    EXPECT_TRUE(decoded(ctx, "").empty());
    EXPECT_EQ(decoded(ctx, hex("82")), (HeaderList{{":method", "GET"}}));
    // Index 0 names no entry. Index 62 is the first dynamic slot, which does not exist while the
    // table is empty.
    EXPECT_EQ(decode_error(ctx, hex("80")), "HPACK: invalid indexed table index 0");
    EXPECT_EQ(decode_error(ctx, hex("be")), "HPACK: invalid indexed table index 62");
    // Both literal forms ask for name 63 but spell it with different prefixes: 7f 00 is 63 + 0 in
    // six bits, 0f 30 is 15 + 48 in four. Each form has its own message.
    EXPECT_EQ(decode_error(ctx, hex("7f00") + hex("0161")), "HPACK: invalid name index 63");
    EXPECT_EQ(decode_error(ctx, hex("0f30") + hex("0161")), "HPACK: invalid literal name index 63");
    // A size update takes any size, at any place in the block; 0 empties
    // the table.
    EXPECT_TRUE(decoded(ctx, hex("3fe21f")).empty());
    // 3f e2 1f fills the 5-bit prefix with 31, then adds 98 and 31 * 128: 31 + 98 + 3968 = 4097.
    EXPECT_EQ(ctx.max_size(), 4097u);
    EXPECT_EQ(decoded(ctx, hex("82") + hex("3fe11f") + hex("82")), (HeaderList{{":method", "GET"}, {":method", "GET"}}));
    EXPECT_EQ(ctx.max_size(), 4096u);
    ctx.insert_dynamic("a", "b");
    EXPECT_TRUE(decoded(ctx, hex("20")).empty());
    EXPECT_EQ(ctx.entries(), 0u);
    // Raised to 2^32 - 1 (and to 2^34), the table still holds at most
    // HPACK_TABLE_HOLD octets: blocks of literals that reuse one long name
    // cost a few input bytes each and would otherwise grow it without end.
    EXPECT_TRUE(decoded(ctx, hex("3fe0ffffff0f")).empty());
    EXPECT_EQ(ctx.max_size(), UINT32_MAX);
    EXPECT_TRUE(decoded(ctx, hex("3fe1ffffff3f")).empty());
    // A size that does not fit in 32 bits is held at UINT32_MAX and does not wrap round, which
    // would turn 2^34 into 0.
    EXPECT_EQ(ctx.max_size(), UINT32_MAX);
    // This entry weighs 4000 + 1 + 32 = 4033 octets.
    ctx.insert_dynamic(std::string(4000, 'n'), "v");
    // 7e is a literal with indexing that takes its name from entry 62. The entry it adds becomes
    // the new 62 with the same long name, so the same three bytes work again in each round and add
    // 4033 octets each time.
    for (int i = 0; i < 1000; i++) ASSERT_EQ(decoded(ctx, hex("7e0161")).size(), 1u) << i;
    EXPECT_LE(ctx.size(), HPACK_TABLE_HOLD);
    // Eviction drops whole entries, and each here weighs 4033 octets, so a table that is really
    // full lies less than one entry below the limit.
    EXPECT_GT(ctx.size(), HPACK_TABLE_HOLD - 4100);

    // An entry larger than the table empties it and stays out.
    HpackContext small(64);
    small.insert_dynamic("x", "y");
    // "x" with "y" weighs 34 and fits in 64. The second entry weighs 40 + 1 + 32 = 73, so no
    // amount of eviction would make room for it.
    small.insert_dynamic(std::string(40, 'n'), "v");
    EXPECT_EQ(small.entries(), 0u);
    EXPECT_EQ(small.size(), 0u);

    // Repeating one indexed field cannot make an unbounded list.
    std::string flood(HPACK_MAX_FIELDS + 1, '\x82');
    // Each 82 byte is a complete field, so the input is just one field over the limit.
    EXPECT_EQ(decode_error(ctx, flood), "HPACK: decoded header list too long");
    std::string big;
    // Here the bulk is in the values: 40 fields of 2000 octets each. The 00 form does not add to
    // the table, so the list itself is what grows. A length of 2000 exceeds the 7-bit prefix and
    // takes three bytes, hence encode_integer.
    for (int i = 0; i < 40; ++i) {
        big += hex("00") + hex("01") + "n";
        encode_integer(2000, 7, 0, big);
        big += std::string(2000, 'v');
    }
    EXPECT_EQ(decode_error(ctx, big), "HPACK: decoded header list too long");
}

TEST(HpackBlocks, EncoderIndexing) {
    HpackContext ctx;
    EXPECT_EQ(ctx.encode({{":method", "GET"}}), hex("82"));
    EXPECT_EQ(ctx.encode({{":path", "/api"}}), hex("4404") + "/api");
    // Encoding :path /api put it in the table, so the second time one index byte is enough. The
    // earlier :method GET was a static match and inserted nothing, which is why the entry is at
    // 62.
    EXPECT_EQ(ctx.encode({{":path", "/api"}}), hex("be"));
    HpackContext fresh;
    EXPECT_EQ(fresh.encode({{"x-a", "1"}}), hex("4003") + "x-a" + hex("01") + "1");
    auto m = fresh.find_entry("x-a", "2");
    EXPECT_FALSE(m.exact);
    EXPECT_TRUE(m.name);
    // Only the name matches, and the index still points to the entry so that a literal can reuse
    // its name.
    EXPECT_EQ(m.name_index, 62u);
}

TEST(Http2Frames, LayoutAndParse) {
    // A frame header is nine octets, so eight cannot be parsed. The next case has a full header
    // that announces ten payload octets but brings five. Both give no frame, so a caller can wait
    // for more input.
    EXPECT_FALSE(parse_frame(std::string(8, '\0')));
    EXPECT_FALSE(parse_frame(hex("00000a000000000000") + "12345"));
    auto p = parse_frame(hex("000003010480000001") + "abcXYZ");
    ASSERT_TRUE(p);
    // The top bit of the stream field is reserved and is cleared on reading, so 80000001 is stream
    // 1. serialize_frame clears it on writing too, as the last check shows.
    EXPECT_EQ(p->frame.stream_id, 1u);
    EXPECT_EQ(p->frame.type, 1);
    EXPECT_EQ(p->frame.flags, 4);
    EXPECT_EQ(p->frame.payload, "abc");
    // Nine header octets and three of payload; XYZ is left for the next frame.
    EXPECT_EQ(p->consumed, 12u);
    Frame f;
    f.stream_id = 0x80000001u;
    EXPECT_EQ(serialize_frame(f), hex("000000000000000001"));
}

TEST(Http2Frames, ConnectionAnswers) {
    Http2Connection c;
    Frame settings;
    settings.type = 4;
    // process_frame has three outcomes: a Frame to send back, monostate when there is nothing to
    // send, or a string describing a fault.
    auto r = c.process_frame(settings);
    ASSERT_TRUE(std::holds_alternative<Frame>(r));
    EXPECT_EQ(serialize_frame(std::get<Frame>(r)), hex("000000040100000000"));
    settings.flags = 1;
    // An acknowledgement must not be acknowledged, or two peers would answer each other without
    // end.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(c.process_frame(settings)));

    Frame ping;
    ping.type = 6;
    ping.payload = "12345678";
    r = c.process_frame(ping);
    ASSERT_TRUE(std::holds_alternative<Frame>(r));
    // The answer to a PING carries the same eight octets with the ACK flag set. A payload of seven
    // octets gets no answer.
    EXPECT_EQ(std::get<Frame>(r).payload, "12345678");
    EXPECT_EQ(std::get<Frame>(r).flags, 1);
    ping.payload = "1234567";
    EXPECT_TRUE(std::holds_alternative<std::monostate>(c.process_frame(ping)));

    Frame wu = Http2Connection::build_window_update(3, 0x7FFFFFFF);
    c.process_frame(wu);
    // The increment 2^31 - 1 is itself the largest window HTTP/2 allows, and the signed window
    // must read back as exactly that, not as a negative number.
    EXPECT_EQ(c.get_or_create_stream(3).window, 2147483647);

    Frame h = c.build_headers_frame(5, {{":method", "GET"}}, 1);
    // The END_STREAM flag passed in (1) is joined with END_HEADERS (4), since the whole block is
    // in one frame.
    EXPECT_EQ(h.flags, 5);
    // The same connection builds and receives this frame. That works because :method GET is a
    // static entry, so the block does not depend on any dynamic table.
    c.process_frame(h);
    EXPECT_EQ(c.get_or_create_stream(5).headers, (HeaderList{{":method", "GET"}}));
    EXPECT_EQ(c.get_or_create_stream(5).state, 3);
    Frame bad;
    bad.type = 1;
    bad.payload = hex("80");
    EXPECT_TRUE(std::holds_alternative<std::string>(c.process_frame(bad)));

    // Each setting is a 16-bit identifier and a 32-bit value: 3 (concurrent streams) is 100, 4
    // (initial window) is 65535, 5 (largest frame) is 16384.
    EXPECT_EQ(Http2Connection::build_settings_frame(false).payload, hex("000300000064000400 00ffff000500004000"));
}

TEST(Http2Frames, ManyStreamsCostLinearWork) {
    // A peer opening a new stream with every frame: the records compared to
    // find each frame's stream stay a small constant per frame.
    auto probes = [](uint32_t n) {
        Http2Connection c;
        Frame d;
        d.payload = "x";
        // The work counter is read around the closure, so the test measures comparisons and not
        // time, and gives the same result on a slow machine.
        return tavun::support::work::of(tavun::support::work::HTTP2_STREAM_PROBES, [&] {
            for (uint32_t i = 1; i <= n; ++i) {
                // Odd identifiers 1, 3, 5 and so on, as a client would open them.
                d.stream_id = 2 * i - 1;
                c.process_frame(d);
                c.process_frame(d);  // the same stream again
            }
            EXPECT_EQ(c.streams.size(), n);
            EXPECT_EQ(c.get_or_create_stream(1).data, "xx");
        });
    };
    // Two frames per stream leave about one comparison per frame, with 8 to spare for the final
    // lookup. Scanning the list for each frame would need some 400 million.
    EXPECT_LE(probes(20000), 2 * 20000u + 8);

    // Records appended by hand are found, and the first of an id is kept.
    Http2Connection c;
    c.get_or_create_stream(1);
    // The record goes straight into the public list, without get_or_create_stream, so the lookup
    // must also notice entries it did not create. A size of 2 at the end shows that no second
    // record for 9 was made.
    c.streams.emplace_back().id = 9;
    c.streams.back().window = 7;
    EXPECT_EQ(c.get_or_create_stream(9).window, 7);
    EXPECT_EQ(c.streams.size(), 2u);
}

TEST(Http2Builtins, PackUnpackEncodeDecode) {
    using tavun::value::from_str;
    using tavun::value::integer;
    Pval packed = frame_pack(integer(0x106), integer(0x101), integer(0x80000007LL), from_str("hi"));
    // Each argument is cut to its field: type 0x106 becomes 06, flags 0x101 become 01, and the
    // stream loses its top bit and becomes 7.
    EXPECT_EQ(std::string(tavun::value::string_bytes(packed)), hex("000002060100000007") + "hi");
    // Bytes after the announced payload do not make unpacking fail. Input too short for a frame
    // gives a boolean in place of the array, as the next check shows.
    Pval un = frame_unpack(from_str(std::string(tavun::value::string_bytes(packed)) + "tail"));
    ASSERT_EQ(type_code(un), TAVUN_T_ARRAY);
    EXPECT_EQ(tavun::value::array_block(un)->entries.len, 5u);
    EXPECT_EQ(type_code(frame_unpack(from_str("short"))), TAVUN_T_BOOL);

    Pval pre = preface();
    EXPECT_EQ(std::string(tavun::value::string_bytes(pre)), "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
    EXPECT_EQ(type_code(hpack_decode(from_str(hex("80")))), TAVUN_T_BOOL);
    Pval d = hpack_decode(from_str(hex("828684418cf1e3c2e5f23a6ba0ab90f4ff")));
    ASSERT_EQ(type_code(d), TAVUN_T_ARRAY);
    EXPECT_EQ(tavun::value::array_block(d)->entries.len, 4u);

    tavun::TavunArray a = tavun::TavunArray::with_capacity(2);
    a.set(from_str(":method"), from_str("GET"));
    a.set(from_str("x-a"), from_str("1"));
    Pval encoded = hpack_encode(tavun::value::from_array(a));
    EXPECT_EQ(std::string(tavun::value::string_bytes(encoded)),
              hex("82") + hex("4003") + "x-a" + hex("01") + "1");
}

TEST(Http2Builtins, ArgumentForms) {
    using tavun::value::from_str;
    using tavun::value::integer;
    auto bytes = [](Pval v) { return std::string(tavun::value::string_bytes(v)); };
    // Reads one entry of a result array as text. A missing key gives "(none)", so it cannot be
    // confused with an entry that is present but empty; num below uses -1 in the same way.
    auto str = [](Pval v, std::string_view key) {
        const tavun::TavunArray* a = tavun::value::array_block(v);
        Pval k = from_str(key);
        auto f = a->find(tavun::value::to_array_key(k));
        return f.found ? std::string(tavun::value::string_bytes(a->entries.ptr[f.position].value)) : std::string("(none)");
    };
    auto num = [](Pval v, std::string_view key) {
        const tavun::TavunArray* a = tavun::value::array_block(v);
        Pval k = from_str(key);
        auto f = a->find(tavun::value::to_array_key(k));
        return f.found ? tavun::value::int_of(a->entries.ptr[f.position].value) : -1;
    };

    // Frames: an empty frame, a short payload, type and id cut to their bits,
    // a payload given as a number.
    Pval empty = frame_unpack(from_str(hex("000000000000000000")));
    ASSERT_EQ(type_code(empty), TAVUN_T_ARRAY);
    EXPECT_EQ(str(empty, "payload"), "");
    EXPECT_EQ(num(empty, "consumed"), 9);
    EXPECT_EQ(type_code(frame_unpack(from_str(hex("00000a000000000000") + "123456789"))), TAVUN_T_BOOL);
    EXPECT_EQ(type_code(frame_unpack(from_str(std::string(8, '\0')))), TAVUN_T_BOOL);
    // 256 keeps its low eight bits (00), -1 becomes ff, 2^31 + 5 loses the reserved bit and
    // becomes 5, and the number 42 is sent as the two characters "42".
    EXPECT_EQ(bytes(frame_pack(integer(256), integer(-1), integer((int64_t{1} << 31) + 5), integer(42))),
              hex("000002" "00" "ff" "00000005") + "42");

    // hpack_encode: plain entries, {name, value} entries, an entry whose
    // array has no name (its key and the array's string form), a missing
    // value, an int key; a non-array argument gives an empty block.
    tavun::TavunArray inner = tavun::TavunArray::with_capacity(2);
    inner.set(from_str("name"), from_str("x-n"));
    inner.set(from_str("value"), from_str("v"));
    tavun::TavunArray noval = tavun::TavunArray::with_capacity(1);
    noval.set(from_str("name"), from_str("x-m"));
    tavun::TavunArray nameless = tavun::TavunArray::with_capacity(1);
    nameless.set(from_str("value"), from_str("ignored"));
    tavun::TavunArray list = tavun::TavunArray::with_capacity(5);
    list.set(from_str(":method"), from_str("GET"));
    list.set(integer(0), tavun::value::from_array(inner));
    list.set(integer(1), tavun::value::from_array(noval));
    list.set(from_str("x-k"), tavun::value::from_array(nameless));
    list.set(integer(7), integer(8));
    // Fields come out in array order. When an entry has a name of its own, its integer key is not
    // sent; without one the key serves as the name, as with x-k and 7. The missing value of x-m is
    // sent as length 00.
    EXPECT_EQ(bytes(hpack_encode(tavun::value::from_array(list))),
              hex("82") + hex("4003") + "x-n" + hex("01") + "v" + hex("4003") + "x-m" + hex("00") + hex("4003") + "x-k" +
                  hex("05") + "Array" + hex("4001") + "7" + hex("01") + "8");
    EXPECT_EQ(bytes(hpack_encode(tavun::value::from_array(tavun::TavunArray::with_capacity(0)))), "");
    EXPECT_EQ(bytes(hpack_encode(from_str("x"))), "");

    // hpack_decode: a later field of the same name wins; the key order is
    // the decoding order; a block given as a non-string is its text.
    Pval d = hpack_decode(from_str(hex("82") + hex("4003") + "x-a" + hex("01") + "1" + hex("83")));
    ASSERT_EQ(type_code(d), TAVUN_T_ARRAY);
    // Three fields were decoded, but both :method fields share one key, so the array has two
    // entries.
    EXPECT_EQ(tavun::value::array_block(d)->entries.len, 2u);
    EXPECT_EQ(str(d, ":method"), "POST");
    EXPECT_EQ(str(d, "x-a"), "1");
    EXPECT_EQ(type_code(hpack_decode(from_str(hex("ff00")))), TAVUN_T_BOOL);  // static index 127
    // 5 is the block "5" (0x35): a table size update to 21 and no field.
    Pval five = hpack_decode(integer(5));
    ASSERT_EQ(type_code(five), TAVUN_T_ARRAY);
    EXPECT_EQ(tavun::value::array_block(five)->entries.len, 0u);
}

// ---- python3-hpack, the outside coder ----

constexpr const char* PYTHON = "/usr/bin/python3";

// The import itself is the probe: the exit status is 0 only if the interpreter starts and finds
// the module. Its error text is discarded, since a missing module is an expected result.
bool have_hpack() {
    std::string cmd = std::string(PYTHON) + " -c 'import hpack' 2>/dev/null";
    return std::system(cmd.c_str()) == 0;
}

// Input goes through a file because popen gives a pipe in one direction only. If the interpreter
// cannot be started or the script dies, the output is empty or short, and the caller's comparison
// fails.
std::string run_python(const std::string& script, const std::string& input) {
    std::string d = tavun_test::fresh_scratch_dir("hpack_oracle");
    // Each ofstream is a temporary that closes at the end of its statement, so both files are
    // fully written before the command runs.
    std::ofstream(d + "/s.py") << script;
    std::ofstream(d + "/in", std::ios::binary) << input;
    std::string cmd = std::string(PYTHON) + " " + d + "/s.py < " + d + "/in";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    std::remove((d + "/s.py").c_str());
    std::remove((d + "/in").c_str());
    // rmdir removes only an empty directory, so both files have to go first.
    rmdir(d.c_str());
    return out;
}

// No name or value may contain a tab or a newline, because the scripts use them as separators. The
// set covers a static match, non-ASCII text, a length over 127, an empty value and a repeated
// name. With overhead it weighs about 4150 octets, just over HTTP/2's default table of 4096.
HeaderList oracle_headers() {
    HeaderList h = {{":method", "POST"}, {":path", "/upload?x=1&y=%20"}, {"user-agent", "curl/8.0 (x86_64) é ü"},
                    {"cookie", "a=1; b=2"}, {"x-long", std::string(300, 'q')}, {"x-empty", ""}};
    // The 95 printable ASCII characters, three of each, so every code for ordinary text meets the
    // other implementation.
    for (int c = 0x20; c < 0x7f; ++c) h.emplace_back("x-c", std::string(3, static_cast<char>(c)));
    return h;
}

TEST(HpackOracle, PythonHpackBothWays) {
    if (!have_hpack()) {
        // On a build server a missing module is a failure, so that this check cannot drop out
        // unnoticed; elsewhere the test is skipped.
        if (std::getenv("CI")) FAIL() << "python3-hpack is not installed";
        GTEST_SKIP() << "python3-hpack is not installed";
    }
    HeaderList h = oracle_headers();
    // The oracle encodes (Huffman wherever shorter), twice on one context
    // so the second block leans on the dynamic table; this side decodes.
    std::string lines;
    for (const auto& [n, v] : h) lines += n + "\t" + v + "\n";
    // Only the first tab splits a line, and nothing is stripped, so the value of three spaces and
    // the empty value both arrive intact.
    const char* encode = R"(import sys, hpack
pairs = [tuple(l.split('\t', 1)) for l in sys.stdin.buffer.read().decode().split('\n') if l]
e = hpack.Encoder()
a = e.encode(pairs, huffman=True); b = e.encode(pairs, huffman=True)
print(a.hex()); print(b.hex())
)";
    std::string out = run_python(encode, lines);
    size_t nl = out.find('\n');
    ASSERT_NE(nl, std::string::npos) << out;
    HpackContext ctx;
    // The blocks must be decoded in the order they were encoded, on one context, because the
    // second refers to entries that the first inserted.
    EXPECT_EQ(decoded(ctx, hex(out.substr(0, nl))), h);
    EXPECT_EQ(decoded(ctx, hex(out.substr(nl + 1, out.find('\n', nl + 1) - nl - 1))), h);

    // This side encodes, the oracle decodes.
    HpackContext enc;
    std::string first = enc.encode(h);
    // The first block is already encoded at this point, so this call meets the table it left
    // behind and can use short references.
    std::string blocks = first + enc.encode(h);
    const char* decode = R"(import sys, hpack
data = sys.stdin.buffer.read(); n = int(data[:8]); d = hpack.Decoder()
for blk in (data[8:8 + n], data[8 + n:]):
    for k, v in d.decode(blk): sys.stdout.write(k + '\t' + v + '\n')
)";
    // Blocks are binary and no separator byte would be unambiguous, so the input starts with the
    // first block's length as eight decimal digits. The ninth char is for the terminating NUL.
    char len[9];
    std::snprintf(len, sizeof len, "%08zu", first.size());
    std::string twice = lines + lines;
    // The script prints fields in the same tab and newline form as lines, so two correct blocks
    // give that text twice.
    EXPECT_EQ(run_python(decode, len + blocks), twice);
}

}  // namespace
