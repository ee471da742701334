// The RTMP transport and client: URL parsing; the chunk writer and reader
// over bytes in memory (splitting, extended timestamps on every chunk,
// header forms, deltas, control messages, acknowledgements, bounds); and
// scripted servers on loopback for the command exchanges, refusals,
// time-outs and the publishing sink's behaviour while it publishes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "net/tcp.h"
#include "oracle.h"
#include "rtmp_wire.h"
#include "stream/rtmp.h"
#include "support/nginx.h"
#include "support/eventually.h"

using namespace tavun;
using stream::flv::Amf;
using stream::rtmp::Rtmp;
using stream_test::bytes;
using stream_test::hex;
using stream_test::MemoryWire;

namespace {

// Serialises one message through a new Rtmp and returns the raw bytes. Since no earlier message
// exists on the writer, the output starts with a full 12-byte header, even when several results
// are joined with cat(). The message stream id is fixed at 1, and a false result from send_message
// means it succeeded.
std::vector<uint8_t> written(uint32_t csid, uint8_t type, uint32_t ts, const std::vector<uint8_t>& payload) {
    auto wire = std::make_unique<MemoryWire>(std::vector<uint8_t>{});
    // The shared pointer to the output has to be copied here, because wire is null after the move
    // and the bytes could not be reached any more.
    auto out = wire->out;
    Rtmp r(std::move(wire));
    EXPECT_FALSE(r.send_message(csid, type, 1, ts, payload));
    return *out;
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Fills n bytes with a step of 31 modulo 256. Bytes 128 places apart differ by 128, so two
// 128-byte chunks joined in the wrong order give a different payload; the seed tells messages
// apart.
std::vector<uint8_t> filled(size_t n, uint8_t seed = 1) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = uint8_t(i * 31 + seed);
    return v;
}

// Builds an Rtmp that reads from memory. When out is given, it shares the wire's output buffer, so
// a test can look at the answers the reader writes after the wire has been moved into it.
std::unique_ptr<Rtmp> reader(const std::vector<uint8_t>& in, std::shared_ptr<std::vector<uint8_t>>* out = nullptr,
                             size_t piece = 7) {
    auto wire = std::make_unique<MemoryWire>(in, piece);
    if (out) *out = wire->out;
    return std::make_unique<Rtmp>(std::move(wire));
}

// A complete Set Chunk Size message: chunk stream 2, type 1, length 4, value 0x1000 = 4096. It has
// to precede output of written() that is longer than 128 bytes, because the reader cuts at 128
// until told otherwise while the writer cuts at 4096.
const std::vector<uint8_t> CHUNK_4096 = bytes({0x02, 0, 0, 0, 0, 0, 4, 1, 0, 0, 0, 0, 0x00, 0x00, 0x10, 0x00});

}  // namespace

TEST(StreamRtmp, ParseUrl) {
    struct Case {
        const char* url;
        const char* host;
        int port;
        bool tls;
        const char* app;
        const char* key;
        const char* tc_url;
        // Null marks a URL that must parse; otherwise this is the exact error text and the fields
        // before it are not compared.
        const char* error;
    };
    const char* APP_KEY = "RTMP URL needs an application and a stream key (rtmp://host/app/key)";
    // The last slash splits application from key, so "/a/b/c" gives "a/b" and "c", and a query
    // stays in the key. Without a port, rtmp gets 1935 and rtmps 443. tc_url keeps the port as
    // written ("+80", "000080") and the IPv6 brackets that host loses; its scheme comes out in
    // lower case while the host keeps its case.
    const Case cases[] = {
        {"rtmp://h/live/abc", "h", 1935, false, "live", "abc", "rtmp://h/live", nullptr},
        {"rtmps://h:8443/a/b/c", "h", 8443, true, "a/b", "c", "rtmps://h:8443/a/b", nullptr},
        {"rtmps://h/a/c", "h", 443, true, "a", "c", "rtmps://h/a", nullptr},
        {"rtmp://[::1]:1936/a/k", "::1", 1936, false, "a", "k", "rtmp://[::1]:1936/a", nullptr},
        {"rtmp://[::1]/a/k", "::1", 1935, false, "a", "k", "rtmp://[::1]/a", nullptr},
        {"rtmp://h:+80/a/k", "h", 80, false, "a", "k", "rtmp://h:+80/a", nullptr},
        {"rtmp://h:000080/a/k", "h", 80, false, "a", "k", "rtmp://h:000080/a", nullptr},
        {"rtmp://h/a/k?s=1", "h", 1935, false, "a", "k?s=1", "rtmp://h/a", nullptr},
        {"RTMP://H/a/k", "H", 1935, false, "a", "k", "rtmp://H/a", nullptr},
        {"rtmp://h:/a/k", "", 0, false, "", "", "", "bad RTMP port"},
        {"rtmp://h:-1/a/k", "", 0, false, "", "", "", "bad RTMP port"},
        {"rtmp://h:70000/a/k", "", 0, false, "", "", "", "bad RTMP port"},
        {"rtmp://h:+/a/k", "", 0, false, "", "", "", "bad RTMP port"},
        {"rtmp://h", "", 0, false, "", "", "", "RTMP URL without application"},
        {"rtmp://h/app", "", 0, false, "", "", "", APP_KEY},
        {"rtmp://h/app/", "", 0, false, "", "", "", APP_KEY},
        {"rtmp://h//k", "", 0, false, "", "", "", APP_KEY},
        {"http://h/a/k", "", 0, false, "", "", "", "not an rtmp:// or rtmps:// URL: http://h/a/k"},
    };
    for (const Case& c : cases) {
        auto u = stream::rtmp::parse_url(c.url);
        if (c.error) {
            ASSERT_FALSE(u) << c.url;
            EXPECT_EQ(std::string(u.error()), c.error) << c.url;
            // A failed parse holds no value, so the field comparisons below must not be reached.
            continue;
        }
        ASSERT_TRUE(u) << c.url << ": " << std::string(u.error());
        EXPECT_EQ(u->host, c.host) << c.url;
        EXPECT_EQ(u->port, c.port) << c.url;
        EXPECT_EQ(u->tls, c.tls) << c.url;
        EXPECT_EQ(u->app, c.app) << c.url;
        EXPECT_EQ(u->key, c.key) << c.url;
        EXPECT_EQ(u->tc_url, c.tc_url) << c.url;
    }
}

// The text is the code, a space and the description, so a missing description leaves a trailing
// space. Of two "code" properties the first one counts, and a reply without an information object
// is printed as the whole list of values.
TEST(StreamRtmp, DescribeReply) {
    using stream::rtmp::describe_reply;
    EXPECT_EQ(describe_reply({Amf::text("_error"), Amf::num(1), Amf::null(),
                              Amf::object({{"code", Amf::text("NetConnection.Connect.Rejected")}})}),
              "NetConnection.Connect.Rejected ");
    EXPECT_EQ(describe_reply({Amf::text("_error"), Amf::num(1), Amf::null(),
                              Amf::object({{"level", Amf::text("error")}, {"code", Amf::text("C")},
                                           {"description", Amf::text("why")}, {"code", Amf::text("D")}})}),
              "C why");
    EXPECT_EQ(describe_reply({Amf::text("_error"), Amf::num(1), Amf::null()}), "[Str(\"_error\"), Number(1.0), Null]");
}

// Checks the exact sizes around the 4096-byte chunk limit and the 24-bit timestamp limit. A full
// header takes 12 bytes: one for format and chunk stream, then 3 of time, 3 of length, 1 of type
// and 4 of message stream id, the last in little-endian order.
TEST(StreamRtmp, WriterSplitsAndExtends) {
    const auto one = written(6, 9, 0, filled(4096));
    EXPECT_EQ(one.size(), 12u + 4096);
    EXPECT_EQ(hex({one.begin(), one.begin() + 12}), "06 00 00 00 00 10 00 09 01 00 00 00");
    // One byte over the limit costs two more on the wire: the format-3 header 0xC6 (0xC0 with
    // chunk stream 6) and the byte itself.
    const auto two = written(6, 9, 0, filled(4097));
    ASSERT_EQ(two.size(), 12u + 4096 + 2);
    EXPECT_EQ(two[12 + 4096], 0xC6);
    // 0xFFFFFE is the largest time that fits the header's three bytes, because ff ff ff there
    // announces an extended timestamp.
    const auto below = written(4, 8, 0xFFFFFE, {1});
    EXPECT_EQ(hex(below), "04 ff ff fe 00 00 01 08 01 00 00 00 01");
    // The first header grows to 12 + 4 = 16 bytes, and the continuation header to 1 + 4 = 5, ahead
    // of the one remaining payload byte.
    const auto ext = written(4, 8, 0x01020304, filled(4097));
    ASSERT_EQ(ext.size(), 16u + 4096 + 5 + 1);
    EXPECT_EQ(hex({ext.begin(), ext.begin() + 16}), "04 ff ff ff 00 10 01 08 01 00 00 00 01 02 03 04");
    EXPECT_EQ(hex({ext.begin() + 16 + 4096, ext.begin() + 16 + 4096 + 5}), "c4 01 02 03 04");
}

// Past 0xFFFFFF ms (4.66 hours) every chunk of a message carries the
// extended timestamp; the reader takes it from format-3 chunks too.
TEST(StreamRtmp, ExtendedTimestampsReadBack) {
    // 10,000 bytes make three chunks of 4096, 4096 and 1808. A reader that did not take the four
    // timestamp bytes after each format-3 header would mix them into the payload, and the
    // comparison would fail.
    const auto big = filled(10000, 3);
    // The writer's 4096-byte pieces, announced as a server announces them.
    const auto r2 = reader(cat({CHUNK_4096, written(5, 9, 0x01000000, big), written(5, 9, 0x01000028, {7, 8})}));
    auto a = r2->read_message();
    ASSERT_TRUE(a) << std::string(a.error());
    EXPECT_EQ(a->payload, big);
    EXPECT_EQ(r2->last_timestamp(), 0x01000000u);
    auto b = r2->read_message();
    ASSERT_TRUE(b) << std::string(b.error());
    EXPECT_EQ(hex(b->payload), "07 08");
    EXPECT_EQ(r2->last_timestamp(), 0x01000028u);
}

TEST(StreamRtmp, ReaderHeaderForms) {
    // Chunk stream 64 in the 2-byte form and 320 in the 3-byte form.
    {
        // A low six-bit value of 0 means one more id byte, 0 + 64 = 64. A value of 1 means two
        // more, low byte first: 0x00 + 0x01 * 256 + 64 = 320.
        const auto r = reader(bytes({0x00, 0x00, 0, 0, 5, 0, 0, 1, 8, 1, 0, 0, 0, 0xAA,  //
                                     0x01, 0x00, 0x01, 0, 0, 6, 0, 0, 1, 9, 1, 0, 0, 0, 0xBB}));
        auto a = r->read_message();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->type, 8);
        EXPECT_EQ(r->last_timestamp(), 5u);
        auto b = r->read_message();
        ASSERT_TRUE(b);
        EXPECT_EQ(b->type, 9);
        EXPECT_EQ(hex(b->payload), "bb");
        EXPECT_EQ(r->last_timestamp(), 6u);
    }
    // Deltas: format 1 and 2 advance, a format-3 chunk that starts a message
    // adds the stored delta, one that continues a message keeps the time.
    {
        // The top two bits of each first byte choose the format: 0x04 is a full header, 0x44 has
        // delta, length and type, 0x84 has a delta alone, and 0xC4 has nothing. What a short
        // header leaves out comes from the previous message on chunk stream 4, here length 1 and
        // type 8.
        std::vector<uint8_t> in = bytes({0x04, 0, 0x03, 0xE8, 0, 0, 1, 8, 1, 0, 0, 0, 0x01,  // ts 1000
                                         0x44, 0, 0, 20, 0, 0, 1, 8, 0x02,                    // +20
                                         0xC4, 0x03,                                          // +20
                                         0x84, 0, 0, 5, 0x04,                                 // +5
                                         0x04, 0, 0, 9, 0, 0, 200, 8, 1, 0, 0, 0});           // ts 9, 200 bytes
        const auto body = filled(200);
        // No chunk size was announced, so the 200-byte body must be cut at 128 bytes, with 0xC4 in
        // front of the other 72.
        in.insert(in.end(), body.begin(), body.begin() + 128);
        in.push_back(0xC4);
        in.insert(in.end(), body.begin() + 128, body.end());
        const auto r = reader(in);
        // 1000, then +20, the stored +20 again, and +5. The full header then sets the absolute
        // time 9, which may go backwards, and the 0xC4 inside that message adds nothing to it.
        const uint32_t want[] = {1000, 1020, 1040, 1045, 9};
        for (uint32_t ts : want) {
            auto m = r->read_message();
            ASSERT_TRUE(m) << ts;
            EXPECT_EQ(r->last_timestamp(), ts);
            if (ts == 9) {
                EXPECT_EQ(m->payload, body);
            }
        }
    }
    // A message of length 0 completes with its header.
    {
        // The input ends right after the header, so a reader that waited for a payload chunk would
        // report a lost connection instead of returning a message.
        const auto r = reader(bytes({0x03, 0, 0, 1, 0, 0, 0, 20, 0, 0, 0, 0}));
        auto m = r->read_message();
        ASSERT_TRUE(m);
        EXPECT_TRUE(m->payload.empty());
        EXPECT_EQ(m->type, 20);
    }
}

// Two messages share the connection in 128-byte pieces: a is 128 + 128 + 44 bytes on chunk stream
// 4, b is 128 + 72 on chunk stream 6. Each chunk stream needs its own partial buffer and header
// state for this to come out right.
TEST(StreamRtmp, InterleavedChunkStreams) {
    const auto a = filled(300, 1), b = filled(200, 2);
    std::vector<uint8_t> in = bytes({0x04, 0, 0, 1, 0, 0x01, 0x2C, 8, 1, 0, 0, 0});
    in.insert(in.end(), a.begin(), a.begin() + 128);
    in.insert(in.end(), {0x06, 0, 0, 2, 0, 0, 200, 9, 1, 0, 0, 0});
    in.insert(in.end(), b.begin(), b.begin() + 128);
    in.push_back(0xC4);
    in.insert(in.end(), a.begin() + 128, a.begin() + 256);
    in.push_back(0xC6);
    in.insert(in.end(), b.begin() + 128, b.end());
    in.push_back(0xC4);
    in.insert(in.end(), a.begin() + 256, a.end());
    const auto r = reader(in);
    // Messages are returned in the order they are completed, not the order they were begun: the
    // last piece of b arrives before the last piece of a.
    auto first = r->read_message();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->type, 9);
    EXPECT_EQ(first->payload, b);
    auto second = r->read_message();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->payload, a);
    // The time belongs to the message just returned, so it goes from 2 back to 1.
    EXPECT_EQ(r->last_timestamp(), 1u);
}

// Puts one control message in front of a one-byte audio message. A single read_message() call must
// act on the first and return the second, so the sizes and the answer can be checked right after
// it.
TEST(StreamRtmp, ControlMessages) {
    const std::vector<uint8_t> media = bytes({0x04, 0, 0, 0, 0, 0, 1, 8, 1, 0, 0, 0, 0x55});
    struct Case {
        std::vector<uint8_t> control;
        uint64_t chunk_size, window;
        std::string answer;
    };
    // A chunk size of 0 is raised to 1, the top bit of 0x80001000 is ignored to give 4096, and a
    // two-byte body is too short and leaves 128 in force. 0x4C4B40 sets the window to 5,000,000.
    // Set Peer Bandwidth leaves the window at 2,500,000. User control event 6, a ping, is answered
    // by event 7 with the same four bytes.
    const Case cases[] = {
        {bytes({0x02, 0, 0, 0, 0, 0, 4, 1, 0, 0, 0, 0, 0, 0, 0, 0}), 1, 2500000, ""},
        {bytes({0x02, 0, 0, 0, 0, 0, 4, 1, 0, 0, 0, 0, 0x80, 0, 0x10, 0}), 4096, 2500000, ""},
        {bytes({0x02, 0, 0, 0, 0, 0, 2, 1, 0, 0, 0, 0, 0, 1}), 128, 2500000, ""},
        {bytes({0x02, 0, 0, 0, 0, 0, 4, 5, 0, 0, 0, 0, 0, 0x4C, 0x4B, 0x40}), 128, 5000000, ""},
        // Set Peer Bandwidth is answered with a Window Acknowledgement Size of its value.
        {bytes({0x02, 0, 0, 0, 0, 0, 5, 6, 0, 0, 0, 0, 0, 0x1E, 0x84, 0x80, 2}), 128, 2500000,
         "02 00 00 00 00 00 04 05 00 00 00 00 00 1e 84 80"},
        {bytes({0x02, 0, 0, 0, 0, 0, 6, 4, 0, 0, 0, 0, 0, 6, 0, 0, 0x12, 0x34}), 128, 2500000,
         "02 00 00 00 00 00 06 04 00 00 00 00 00 07 00 00 12 34"},
        // Other user control events are dropped.
        {bytes({0x02, 0, 0, 0, 0, 0, 6, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 128, 2500000, ""},
    };
    for (const Case& c : cases) {
        std::shared_ptr<std::vector<uint8_t>> out;
        const auto r = reader(cat({c.control, media}), &out);
        auto m = r->read_message();
        ASSERT_TRUE(m) << hex(c.control);
        EXPECT_EQ(m->type, 8) << hex(c.control);
        EXPECT_EQ(r->in_chunk_size(), c.chunk_size) << hex(c.control);
        EXPECT_EQ(r->window(), c.window) << hex(c.control);
        // An empty answer means that nothing at all was written back.
        EXPECT_EQ(hex(*out), c.answer) << hex(c.control);
    }
}

TEST(StreamRtmp, Acknowledgements) {
    // 100,000-byte messages in 4096-byte chunks: the first Acknowledgement
    // follows the message that brings the count to 1,250,000 bytes or more.
    std::vector<uint8_t> in = CHUNK_4096;
    // Each message takes 100,036 bytes on the wire: 100,000 of payload, a 12-byte header and 24
    // one-byte headers. With the 16 bytes of Set Chunk Size, twelve messages make 1,200,448 bytes
    // and thirteen make 1,300,484, so the first threshold lies inside the thirteenth.
    for (int i = 0; i < 30; i++) {
        const auto m = written(6, 9, uint32_t(i), filled(100000, uint8_t(i)));
        in.insert(in.end(), m.begin(), m.end());
    }
    std::shared_ptr<std::vector<uint8_t>> out;
    const auto r = reader(in, &out, 65536);
    uint64_t acked_at = 0;
    for (int i = 0; i < 30; i++) {
        ASSERT_TRUE(r->read_message());
        // acked_at still being 0 limits this to the first Acknowledgement, when out holds exactly
        // one 16-byte message.
        if (!out->empty() && acked_at == 0) {
            acked_at = r->bytes_read();
            EXPECT_GE(acked_at, 1250000u);
            // The answer may come late by at most the message that crosses the threshold; 25 * 2
            // leaves room for the headers of its 25 chunks.
            EXPECT_LT(acked_at, 1250000u + 100000 + 25 * 2);
            std::vector<uint8_t> want = bytes({0x02, 0, 0, 0, 0, 0, 4, 3, 0, 0, 0, 0});
            // The sequence number is the count of bytes read, in big-endian order, so it must
            // equal bytes_read() at this moment.
            for (int k = 3; k >= 0; k--) want.push_back(uint8_t(acked_at >> (8 * k)));
            EXPECT_EQ(hex(*out), hex(want));
        }
    }
    EXPECT_GT(acked_at, 0u);
    // The input is about 3,000,000 bytes long, enough for two steps of 1,250,000 or slightly more
    // but not for a third.
    EXPECT_EQ(out->size(), 16u * 2);  // a second one 1,250,000 bytes later
}

TEST(StreamRtmp, PeerSizesAreBounded) {
    // Partial messages on more chunk streams than allowed end the connection.
    std::vector<uint8_t> in;
    // Ids 2 to 66 are 65 chunk streams, one more than the limit. Each message announces 256 bytes
    // and delivers 128, so none completes and read_message() cannot return before the limit is
    // passed.
    for (uint32_t id = 2; id < 2 + stream::rtmp::MAX_CHUNK_STREAMS + 1; id++) {
        // Ids from 64 on do not fit the one-byte form, so they are written as a 0 byte followed by
        // id - 64.
        const uint32_t wire_id = id < 64 ? id : 0;
        in.push_back(uint8_t(wire_id));
        if (wire_id == 0) in.push_back(uint8_t(id - 64));
        in.insert(in.end(), {0, 0, 0, 0, 1, 0, 8, 1, 0, 0, 0});
        const auto piece = filled(128);
        in.insert(in.end(), piece.begin(), piece.end());
    }
    const auto r = reader(in, nullptr, 4096);
    auto m = r->read_message();
    ASSERT_FALSE(m);
    EXPECT_EQ(std::string(m.error()), "RTMP: the server opened more than 64 chunk streams");
    // Messages in reassembly may hold 32 MiB together: 8 MiB chunks of
    // 16 MiB messages on five streams pass it.
    std::vector<uint8_t> big = bytes({0x02, 0, 0, 0, 0, 0, 4, 1, 0, 0, 0, 0, 0x00, 0x80, 0x00, 0x00});
    // Each stream delivers 8 MiB of a message announced as 0xFFFFFF bytes, so it stays unfinished.
    // Four streams hold 33,554,432 bytes, exactly the limit, and the fifth goes over it.
    const std::vector<uint8_t> piece(size_t(8) << 20, 0x33);
    for (uint8_t id = 4; id < 9; id++) {
        big.insert(big.end(), {id, 0, 0, 0, 0xFF, 0xFF, 0xFF, 9, 1, 0, 0, 0});
        big.insert(big.end(), piece.begin(), piece.end());
    }
    const auto r2 = reader(big, nullptr, 1 << 20);
    auto too_much = r2->read_message();
    ASSERT_FALSE(too_much);
    EXPECT_EQ(std::string(too_much.error()), "RTMP: the server's messages in progress exceed 33554432 bytes");
    // The end of the stream is the connection-lost text.
    const auto short_input = reader(bytes({0x04, 0, 0}));
    // The input stops after three bytes of a 12-byte header, so the end is met inside a header and
    // not between messages.
    auto lost = short_input->read_message();
    ASSERT_FALSE(lost);
    EXPECT_EQ(std::string(lost.error()), "RTMP: connection lost: the server closed the connection");
}

// A full header that interrupts a message being reassembled starts a new
// message: the partial one is dropped, not glued to the new bytes.
TEST(StreamRtmp, FullHeaderAbandonsPartialMessage) {
    // 128 of 200 bytes arrive, and then the same chunk stream 4 starts a two-byte message. Its
    // payload, length and time must be its own, with nothing left from the 72 bytes still owed.
    std::vector<uint8_t> in = bytes({0x04, 0, 0, 1, 0, 0, 200, 8, 1, 0, 0, 0});
    const auto part = filled(128);
    in.insert(in.end(), part.begin(), part.end());
    in.insert(in.end(), {0x04, 0, 0, 2, 0, 0, 2, 8, 1, 0, 0, 0, 0x61, 0x62});
    const auto r = reader(in);
    auto m = r->read_message();
    ASSERT_TRUE(m);
    EXPECT_EQ(hex(m->payload), "61 62");
    EXPECT_EQ(r->last_timestamp(), 2u);
}

// ---- scripted servers on loopback ------------------------------------------------------

namespace {

// One connection accepted on a free loopback port; after the handshake the
// script runs on its own thread with a server-side connection.
class ScriptedServer {
public:
    using Script = std::function<void(Rtmp& server)>;
    // The listener is bound before the constructor returns, so url() is valid at once and a client
    // may connect before the thread reaches accept. The thread starts last because it reads
    // listener_, and it keeps this, so the object must stay where it is.
    explicit ScriptedServer(Script script, uint8_t version = 3) {
        auto l = net::tcp_listen("127.0.0.1", 0);
        listener_ = l ? *l : -1;
        port_ = net::local_port(listener_);
        thread_ = std::thread([this, script = std::move(script), version] {
            auto fd = net::tcp_accept(listener_);
            if (!fd) return;
            // The time limit on the accepted socket keeps a script that waits for a silent client
            // from holding up the destructor's join for good.
            net::set_timeouts(*fd, 20000);
            // No wire holds the descriptor yet when the handshake fails, so this branch closes it
            // itself.
            if (!stream_test::server_handshake(*fd, version)) {
                ::close(*fd);
                return;
            }
            Rtmp server(std::make_unique<stream_test::FdWire>(*fd));
            script(server);
            done_ = true;
        });
    }
    // shutdown wakes a thread still waiting in accept, as it does on Linux. The descriptor is
    // closed after the join because the thread uses it until then. The join also waits for the
    // script, so tests declare the client after the server: it is destroyed first, and the
    // script's last read ends.
    ~ScriptedServer() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::string url(const std::string& path = "/live/k") const {
        return "rtmp://127.0.0.1:" + std::to_string(port_) + path;
    }
    bool done() const { return done_; }

private:
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> done_{false};
};

// The next command the client sends (other messages skipped).
std::vector<Amf> command(Rtmp& server, uint32_t* stream = nullptr) {
    // Returns an empty list when reading fails, which also lets a script use a last command() call
    // to hold the connection open until the client leaves. Callers that index the result must have
    // a command to expect.
    for (;;) {
        auto m = server.read_message();
        if (!m) return {};
        if (m->type != 20) continue;
        if (stream) *stream = m->stream_id;
        return stream::flv::decode_all(m->payload);
    }
}

// An empty description is left out altogether, so the client's error text then ends in the space
// after the code.
Amf status(const std::string& code, const std::string& description = "") {
    Amf::Properties p = {{"level", Amf::text("status")}, {"code", Amf::text(code)}};
    if (!description.empty()) p.emplace_back("description", Amf::text(description));
    return Amf::object(std::move(p));
}

// id must repeat the number of the client's command being answered. When publishing these are
// connect 1, releaseStream 2, FCPublish 3, createStream 4 and publish 5; onStatus notices use 0.
void reply(Rtmp& server, const char* name, double id, std::vector<Amf> rest = {}, uint32_t stream = 0) {
    std::vector<Amf> v = {Amf::text(name), Amf::num(id)};
    for (auto& a : rest) v.push_back(std::move(a));
    server.send_command(v, stream);
}

// Answers connect with _result and createStream with `created` (after
// `before_created`), then returns the publish command.
std::vector<Amf> accept_publish(Rtmp& server, std::vector<Amf> created, std::function<void()> before_created = {},
                                uint32_t* publish_stream = nullptr) {
    // The reads must follow the client's order. releaseStream and FCPublish get no answer here,
    // which works because the client goes on to createStream without waiting for them.
    auto connect = command(server);
    reply(server, "_result", 1, {Amf::null(), status("NetConnection.Connect.Success")});
    command(server);  // releaseStream
    command(server);  // FCPublish
    command(server);  // createStream
    if (before_created) before_created();
    reply(server, "_result", 4, std::move(created));
    return command(server, publish_stream);
}

}  // namespace

TEST(StreamRtmpServer, PublishExchanges) {
    // The connect command object, the publish arguments, and an _error to
    // releaseStream that refuses nothing; createStream without a stream id
    // publishes on stream 1.
    std::string connect_text, publish_text;
    // Starts at a value the client does not send, so the 1 checked later must have come from the
    // publish message.
    uint32_t publish_stream = 99;
    {
        // The script fills the test's local variables from the server thread without a lock. They
        // are read after this block, when the destructor has joined the thread.
        ScriptedServer server([&](Rtmp& s) {
            auto connect = command(s);
            connect_text = stream::flv::debug(connect);
            reply(s, "_result", 1, {Amf::null(), status("NetConnection.Connect.Success")});
            command(s);
            // This error answers command 2 before the createStream reply has gone out, and the
            // client has to carry on. The refusing cases further down send theirs after that
            // reply.
            reply(s, "_error", 2, {Amf::null(), status("NetStream.Release.Failed")});
            command(s);
            command(s);
            reply(s, "_result", 4, {Amf::null()});
            auto publish = command(s, &publish_stream);
            publish_text = stream::flv::debug(publish);
            reply(s, "onStatus", 0, {Amf::null(), status("NetStream.Publish.Start")}, 1);
            command(s);  // waits for the client to go
        });
        auto c = Rtmp::connect(server.url("/live/k"), 10000);
        ASSERT_TRUE(c) << std::string(c.error());
        EXPECT_EQ((*c)->stream_id(), 1u);
    }
    EXPECT_EQ(connect_text,
              "[Str(\"connect\"), Number(1.0), Object([(\"app\", Str(\"live\")), (\"type\", Str(\"nonprivate\")), "
              "(\"flashVer\", Str(\"FMLE/3.0 (compatible; Tavun)\")), (\"tcUrl\", Str(\"rtmp://127.0.0.1:" +
                  connect_text.substr(connect_text.find("127.0.0.1:") + 10, 5) +
                  "/live\")), (\"swfUrl\", Str(\"\"))])]");
    EXPECT_EQ(publish_text, "[Str(\"publish\"), Number(5.0), Null, Str(\"k\"), Str(\"live\")]");
    EXPECT_EQ(publish_stream, 1u);

    // A negative stream id gives 0.
    {
        ScriptedServer server([&](Rtmp& s) {
            accept_publish(s, {Amf::null(), Amf::num(-5)});
            reply(s, "onStatus", 0, {Amf::null(), status("NetStream.Publish.Start")}, 0);
            command(s);
        });
        auto c = Rtmp::connect(server.url(), 10000);
        ASSERT_TRUE(c) << std::string(c.error());
        EXPECT_EQ((*c)->stream_id(), 0u);
    }
    // After the createStream reply, an _error to FCPublish refuses, and so
    // does any notice other than the start.
    const std::pair<std::function<void(Rtmp&)>, std::string> refusing[] = {
        {[](Rtmp& s) { reply(s, "_error", 3, {Amf::null(), status("NetStream.FCPublish.Failed")}); },
         "RTMP: publish refused: NetStream.FCPublish.Failed "},
        {[](Rtmp& s) { reply(s, "onStatus", 0, {Amf::null(), status("NetStream.Publish.Notify", "n")}, 0); },
         "RTMP: publish refused: NetStream.Publish.Notify n"},
    };
    // A start notice follows each refusal, so a client that skipped the refusal would connect and
    // fail the test.
    for (const auto& [answer, error] : refusing) {
        ScriptedServer server([&](Rtmp& s) {
            accept_publish(s, {Amf::null(), Amf::num(1)});
            answer(s);
            reply(s, "onStatus", 0, {Amf::null(), status("NetStream.Publish.Start")}, 1);
            command(s);
        });
        auto c = Rtmp::connect(server.url(), 10000);
        ASSERT_FALSE(c) << error;
        EXPECT_EQ(std::string(c.error()), error);
    }
}

TEST(StreamRtmpServer, Refusals) {
    struct Case {
        const char* name;
        ScriptedServer::Script script;
        uint8_t version;
        std::string error;
    };
    // The scripts differ in how far they let the exchange go before refusing. A reply with no
    // information object yields the dump of its values. In the last case the script is empty,
    // because the client gives up on version byte 6 during the handshake.
    const std::vector<Case> cases = {
        {"connect refused",
         [](Rtmp& s) {
             command(s);
             reply(s, "_error", 1, {Amf::null()});
         },
         3, "RTMP: connect refused: [Str(\"_error\"), Number(1.0), Null]"},
        {"connect rejected",
         [](Rtmp& s) {
             command(s);
             reply(s, "_error", 1, {Amf::null(), status("NetConnection.Connect.Rejected")});
         },
         3, "RTMP: connect refused: NetConnection.Connect.Rejected "},
        {"createStream refused",
         [](Rtmp& s) {
             command(s);
             reply(s, "_result", 1, {Amf::null()});
             command(s);
             command(s);
             command(s);
             reply(s, "_error", 4, {Amf::null(), status("NetConnection.Call.Failed", "no")});
         },
         3, "RTMP: createStream refused: NetConnection.Call.Failed no"},
        {"publish error",
         [](Rtmp& s) {
             accept_publish(s, {Amf::null(), Amf::num(1)});
             reply(s, "_error", 5, {Amf::null(), status("NetStream.Publish.Denied", "key")});
         },
         3, "RTMP: publish refused: NetStream.Publish.Denied key"},
        {"publish bad name",
         [](Rtmp& s) {
             accept_publish(s, {Amf::null(), Amf::num(1)});
             reply(s, "onStatus", 0, {Amf::null(), status("NetStream.Publish.BadName", "taken")}, 1);
         },
         3, "RTMP: publish refused: NetStream.Publish.BadName taken"},
        {"server version", [](Rtmp&) {}, 6, "RTMP handshake: server version 6"},
    };
    for (const Case& c : cases) {
        ScriptedServer server(c.script, c.version);
        auto r = Rtmp::connect(server.url(), 10000);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(std::string(r.error()), c.error) << c.name;
    }
    // A server that never answers the connect request: the wait ends after
    // the time-out as a lost connection with the system's text of it.
    ScriptedServer silent([](Rtmp& s) { command(s); command(s); });
    auto r = Rtmp::connect(silent.url(), 300);
    // A receive time-out on a socket is reported as EAGAIN. The expected text is built from
    // strerror and the constant, so it follows the platform's wording and number.
    ASSERT_FALSE(r);
    EXPECT_EQ(std::string(r.error()), "RTMP: connection lost: " + std::string(std::strerror(EAGAIN)) + " (os error " +
                                          std::to_string(EAGAIN) + ")");
    // Nothing listening.
    net_test::ClosedPort port;
    const std::string at = "127.0.0.1:" + std::to_string(port.port());
    auto none = Rtmp::connect("rtmp://" + at + "/a/k", 2000);
    ASSERT_FALSE(none);
    // rfind with position 0 tests for a prefix; the rest is the system's own text and is left
    // unchecked.
    EXPECT_EQ(std::string(none.error()).rfind("RTMP: cannot connect to " + at + ": ", 0), 0u)
        << std::string(none.error());
}

// Plays a stream from connect to stop. Here createStream is command 2, as no releaseStream or
// FCPublish comes before it, and the server hands out stream 3 so that a fixed 1 in the client
// would show.
TEST(StreamRtmpServer, PlayExchanges) {
    std::string connect_text, play_text, buffer_hex;
    {
        ScriptedServer server([&](Rtmp& s) {
            connect_text = stream::flv::debug(command(s));
            reply(s, "_result", 1, {Amf::null()});
            auto created = command(s);
            reply(s, "_result", 2, {Amf::null(), Amf::num(3)});
            play_text = stream::flv::debug(command(s));
            // The SetBufferLength user control message follows play; it is
            // seen while the server reads on after its script.
            s.control_observer = [&](const stream::rtmp::Message& m) {
                if (m.type == 4) buffer_hex = hex(m.payload);
            };
            reply(s, "onStatus", 0, {Amf::null(), status("NetStream.Play.Reset")}, 3);
            // Time 10 does not occur in the expected list, which proves that media sent ahead of
            // Play.Start is thrown away and not queued.
            s.send_message(4, 8, 3, 10, {0xAF, 0x00, 0x12, 0x10});  // before the start: dropped
            reply(s, "onStatus", 0, {Amf::null(), status("NetStream.Play.Start")}, 3);
            s.send_message(4, 8, 3, 20, {0xAF, 0x01, 0x21});
            s.send_message(5, 18, 3, 0, stream::flv::encode_all({Amf::text("onMetaData")}));
            // A notice that neither starts nor stops playing must be passed over; the media after
            // it still has to arrive.
            reply(s, "onStatus", 0, {Amf::null(), status("NetStream.Play.PublishNotify")}, 3);
            s.send_message(6, 9, 3, 40, {0x27, 0x01, 0xFF, 0xFF, 0xFF});
            // Past 4.66 hours: 4096-byte chunks each carrying the extended timestamp.
            s.send_message(2, 1, 0, 0, {0x00, 0x00, 0x10, 0x00});
            // The writer cuts at 4096 whatever the peer knows, so the chunk size message just
            // above has to go first. The 10,000 bytes then travel as three chunks.
            std::vector<uint8_t> big(10000, 0x44);
            big[0] = 0x27;
            big[1] = 0x01;
            s.send_message(6, 9, 3, 0x01000000, big);
            s.send_message(4, 8, 3, 0x01000010, {0xAF, 0x01, 0x22});
            // Play.Stop ends the media normally: read_media() succeeds with an empty value, which
            // is how the client loop below finishes.
            reply(s, "onStatus", 0, {Amf::null(), status("NetStream.Play.Stop")}, 3);
            command(s);
        });
        auto p = Rtmp::play(server.url("/app/name"), 10000);
        ASSERT_TRUE(p) << std::string(p.error());
        EXPECT_EQ((*p)->stream_id(), 3u);
        std::vector<std::string> got;
        // read_media() has three outcomes: an error fails the test, an empty value ends the loop,
        // and a message is recorded.
        for (;;) {
            auto m = (*p)->read_media();
            ASSERT_TRUE(m) << std::string(m.error());
            if (!*m) break;
            const auto& b = (*m)->payload;
            // Payloads over 8 bytes are recorded by size. The metadata is 13 bytes: a type byte,
            // two of length and the ten letters of "onMetaData".
            got.push_back(std::to_string((*m)->type) + "@" + std::to_string((*m)->timestamp) + ": " +
                          (b.size() > 8 ? std::to_string(b.size()) + " bytes" : hex(b)));
        }
        const std::vector<std::string> want = {"8@20: af 01 21", "18@0: 13 bytes",
                                               "9@40: 27 01 ff ff ff", "9@16777216: 10000 bytes",
                                               "8@16777232: af 01 22"};
        EXPECT_EQ(got, want);
    }
    EXPECT_NE(connect_text.find("(\"flashVer\", Str(\"LNX 9,0,124,2\")), (\"tcUrl\""), std::string::npos);
    EXPECT_NE(connect_text.find("(\"fpad\", Bool(false)), (\"capabilities\", Number(15.0)), (\"audioCodecs\", "
                                "Number(4071.0)), (\"videoCodecs\", Number(252.0)), (\"videoFunction\", Number(1.0))"),
              std::string::npos)
        << connect_text;
    EXPECT_EQ(play_text, "[Str(\"play\"), Number(0.0), Null, Str(\"name\"), Number(-2000.0)]");
    // User control event 3 for stream 3, with a buffer length of 0x0BB8 = 3000 milliseconds.
    EXPECT_EQ(buffer_hex, "00 03 00 00 00 03 00 00 0b b8");

    ScriptedServer missing([](Rtmp& s) {
        command(s);
        reply(s, "_result", 1, {Amf::null()});
        command(s);
        reply(s, "_result", 2, {Amf::null(), Amf::num(1)});
        command(s);
        reply(s, "onStatus", 0, {Amf::null(), status("NetStream.Play.StreamNotFound", "none")}, 1);
        command(s);
    });
    auto p = Rtmp::play(missing.url(), 10000);
    ASSERT_FALSE(p);
    EXPECT_EQ(std::string(p.error()), "RTMP: play refused: NetStream.Play.StreamNotFound none");
}

TEST(StreamRtmpServer, SinkWhilePublishing) {
    // Guards seen, which the server thread fills. pong is written without the lock, but before
    // later messages raise count, so the test may read it once it has waited for the last of them.
    std::mutex lock;
    std::vector<std::string> seen;
    std::atomic<int> count{0};
    std::atomic<bool> ping_sent{false}, stop_sent{false};
    std::string pong;
    auto record = [&](const stream::rtmp::Message& m, uint32_t ts) {
        std::lock_guard<std::mutex> g(lock);
        std::string line = std::to_string(m.type) + "@" + std::to_string(ts) + " ";
        if (m.type == 18 || m.type == 20) {
            line += stream::flv::debug(stream::flv::decode_all(m.payload));
        } else {
            // Six bytes are enough to tell a codec header from a frame, and cutting to the
            // payload's size keeps shorter ones in range.
            line += hex({m.payload.begin(), m.payload.begin() + long(std::min<size_t>(m.payload.size(), 6))});
        }
        seen.push_back(line);
        // Counted after the line is stored, so a test that sees count reach n finds at least n
        // lines in seen.
        count++;
    };
    ScriptedServer server([&](Rtmp& s) {
        accept_publish(s, {Amf::null(), Amf::num(1)});
        reply(s, "onStatus", 0, {Amf::null(), status("NetStream.Publish.Start")}, 1);
        s.control_observer = [&](const stream::rtmp::Message& m) {
            if (m.type == 4) pong = hex(m.payload);
        };
        for (;;) {
            auto m = s.read_message();
            if (!m) return;
            record(*m, s.last_timestamp());
            // Five messages are the metadata, video header, first frame, AAC header and audio
            // frame. The ping goes out at that point, and the flag tells the test thread that it
            // has been sent.
            if (count == 5 && !ping_sent) {
                s.send_message(2, 4, 0, 0, {0x00, 0x06, 0x00, 0x00, 0x12, 0x34});
                ping_sent = true;
            }
            // The seventh message is the second video header, so the stop notice leaves just
            // before the server reads the frame that belongs to it.
            if (count == 7 && !stop_sent) {
                reply(s, "onStatus", 0, {Amf::null(), status("NetStream.Unpublish.Success")}, 1);
                stop_sent = true;
            }
            if (m->type == 20 && stream::flv::decode_all(m->payload)[0].is_str("deleteStream")) return;
        }
    });
    auto sink = stream::rtmp::RtmpSink::open(server.url(), 10000);
    ASSERT_TRUE(sink) << std::string(sink.error());
    // Messages reach the server thread some time after the sink's calls return, so the test polls
    // the count instead of comparing at once.
    auto wait_count = [&](int n) {
        return tavun_test::eventually([&] { return count >= n; });
    };
    stream::StreamInfo info;
    info.audio = stream::AudioInfo{{0x11, 0x90}, 48000, 2, stream::AudioCodec::Aac};
    info.width = 64;
    info.height = 48;
    info.fps = 25;
    info.bitrate = 500000;
    info.video = true;
    // Each key frame holds three units behind 00 00 00 01 start codes: 0x67 and 0x68 are parameter
    // sets, 0x65 the picture. key2 changes bytes of the 0x67 unit alone, which is enough to need a
    // new video header.
    const auto key1 = bytes({0, 0, 0, 1, 0x67, 0x42, 0, 0x1E, 0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80, 0, 0, 0, 1, 0x65, 0x88});
    const auto key2 = bytes({0, 0, 0, 1, 0x67, 0x4D, 0, 0x1F, 0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80, 0, 0, 0, 1, 0x65, 0x88});
    const auto inter = bytes({0, 0, 0, 1, 0x41, 0x9A});
    auto& s = **sink;
    EXPECT_FALSE(s.start(info));
    EXPECT_FALSE(s.audio({{0x21}, 100}));           // before the first video header: dropped
    EXPECT_FALSE(s.video({inter, 100, false}));     // before the first key frame: dropped
    // The first key frame sent sets the zero of the time line at 140, so the later inputs 150, 180
    // and 220 go out as 10, 40 and 80.
    EXPECT_FALSE(s.video({key1, 140, true}));       // metadata, header, frame at 0
    EXPECT_FALSE(s.audio({{0x21}, 150}));           // AAC header, frame at 10
    ASSERT_TRUE(wait_count(5));
    // The next video call can answer the ping only if it has left the server, hence the wait for
    // the flag and not just for the count.
    tavun_test::eventually([&] { return bool(ping_sent); });
    EXPECT_FALSE(s.video({key1, 180, true}));       // the same sets: frame only; the ping is answered
    EXPECT_FALSE(s.video({key2, 220, true}));       // new sets: header and frame at 80
    ASSERT_TRUE(wait_count(8));
    tavun_test::eventually([&] { return bool(stop_sent); });
    // Give the status the moment loopback needs, then the next frame meets it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The sink notices the stop while sending and returns it as the call's error. This frame is
    // absent from the expected list: after the two messages at 80 come the closing commands.
    auto stopped = s.video({inter, 50, false});
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(*stopped, "RTMP: server stopped the stream: NetStream.Unpublish.Success");
    // Closing still sends FCUnpublish and deleteStream after the stop, numbered 6 and 7 on from
    // publish, which was 5. They bring the count to 10.
    s.close();
    ASSERT_TRUE(wait_count(10));
    std::lock_guard<std::mutex> g(lock);
    const std::vector<std::string> want = {
        "18@0 [Str(\"@setDataFrame\"), Str(\"onMetaData\"), Ecma([(\"width\", Number(64.0)), (\"height\", "
        "Number(48.0)), (\"framerate\", Number(25.0)), (\"videocodecid\", Number(7.0)), (\"videodatarate\", "
        "Number(500.0)), (\"encoder\", Str(\"Tavun\")), (\"audiocodecid\", Number(10.0)), (\"audiosamplerate\", "
        "Number(48000.0)), (\"audiochannels\", Number(2.0)), (\"stereo\", Bool(true))])]",
        "9@0 17 00 00 00 00 01",
        "9@0 17 01 00 00 00 00",
        "8@10 af 00 11 90",
        "8@10 af 01 21",
        "9@40 17 01 00 00 00 00",
        "9@80 17 00 00 00 00 01",
        "9@80 17 01 00 00 00 00",
        "20@0 [Str(\"FCUnpublish\"), Number(6.0), Null]",
        "20@0 [Str(\"deleteStream\"), Number(7.0), Null, Number(1.0)]",
    };
    EXPECT_EQ(seen, want);
    EXPECT_EQ(pong, "00 07 00 00 12 34");
}

// A server that stops reading while it is sent to: the write waits at most
// the connection's time-out, then the sink reports the connection lost.
TEST(StreamRtmpServer, StalledServerEndsTheBroadcast) {
    // Declared before the server, so it outlives the thread that polls it. Until it is set the
    // script neither reads nor returns, which keeps the connection open while the socket buffers
    // fill.
    std::atomic<bool> release{false};
    ScriptedServer server([&](Rtmp& s) {
        accept_publish(s, {Amf::null(), Amf::num(1)});
        reply(s, "onStatus", 0, {Amf::null(), status("NetStream.Publish.Start")}, 1);
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    auto sink = stream::rtmp::RtmpSink::open(server.url(), 3000);
    ASSERT_TRUE(sink) << std::string(sink.error());
    stream::StreamInfo info;
    info.video = true;
    (*sink)->start(info);
    // The filler bytes extend the last unit, the picture, to make a frame of 1 MiB; 0x11 cannot
    // form another start code.
    std::vector<uint8_t> key = bytes({0, 0, 0, 1, 0x67, 0x42, 0, 0x1E, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65});
    key.resize(1 << 20, 0x11);
    stream::SinkError error;
    // Stops at the first error. The limit of 1000 frames, about 1 GiB, is far more than loopback
    // buffers hold, so a sink that keeps succeeding ends the loop and fails the check below.
    for (int i = 0; i < 1000 && !error; i++) error = (*sink)->video({key, uint64_t(i) * 40, true});
    // Must come before the assertions: a failing ASSERT returns from the test, and the server's
    // destructor would then join a thread that leaves its loop only once this is set.
    release = true;
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->rfind("RTMP: connection lost: ", 0), 0u) << *error;
}
