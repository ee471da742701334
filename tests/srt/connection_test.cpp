// The SRT caller without a real server: the URL and its options, the
// packets it builds, the handshake against a scripted UDP server (answers,
// rejections, key-material states, silence and a closed port), the sink's
// servicing of ACK, NAK and shutdown, and the receiver's ordering, loss
// reports, key-material answers and bounds.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "srt/srt_support.h"
#include "stream/receive.h"
#include "stream/srt.h"
#include "stream/ts.h"

using namespace tavun;
using namespace srt_test;
namespace srt = tavun::stream::srt;
using stream::receive::SrtReceiver;

namespace {

// ---- URL -----------------------------------------------------------------------

TEST(SrtUrl, SyntaxAndOptions) {
    // For a refused URL only `error` is compared, so the other members keep their defaults. An
    // accepted one must state its latency, which is 120 when the URL gives none.
    struct Case {
        const char* url;
        const char* error;  // empty: accepted
        const char* host = "";
        int port = 0, latency = 0;
        const char* streamid = "";
    };
    // Some pairs mark a boundary. Trailing slashes are accepted but a path is not. A repeated key
    // takes its last value. "Mode" is not "mode", so it is ignored. In a stream id, "+" and "%20"
    // become spaces while the malformed "%zz" stays as written. Latency 65536 is one more than the
    // 16-bit field of the handshake can hold. A pbkeylen of 20 is refused only together with a
    // passphrase.
    const Case cases[] = {
        {"srt://example:9000", "", "example", 9000, 120, ""},
        {"srt://example:9000/", "", "example", 9000, 120, ""},
        {"srt://example:9000///?latency=+250", "", "example", 9000, 250, ""},
        {"srt://[::1]:9000", "", "::1", 9000, 120, ""},
        {"srt://h:1?streamid=a%20b+c&mode=caller&Mode=listener", "", "h", 1, 120, "a b c"},
        {"srt://h:1?streamid=%zz", "", "h", 1, 120, "%zz"},
        {"srt://h:1?streamid=x&streamid=y", "", "h", 1, 120, "y"},
        {"srt://h:1?pbkeylen=20", "", "h", 1, 120, ""},
        {"srt://example:9000/live", "bad SRT port"},
        {"srt://example", "SRT URL needs a port (srt://host:port)"},
        {"srt://example:", "bad SRT port"},
        {"srt://example:+", "bad SRT port"},
        {"srt://example:70000", "bad SRT port"},
        {"SRT://example:9000", "not an srt:// URL"},
        {"srt:/", "not an srt:// URL"},
        {"srt://h:1?mode=listener", "only the SRT caller mode is supported"},
        {"srt://h:1?latency=", "bad SRT latency"},
        {"srt://h:1?latency=65536", "bad SRT latency"},
        {"srt://h:1?pbkeylen=x", "SRT: bad pbkeylen"},
        {"srt://h:1?passphrase=123456789", "SRT: the passphrase must have 10 to 79 characters"},
        {"srt://h:1?passphrase=1234567890&pbkeylen=20", "SRT: pbkeylen must be 16, 24 or 32"},
    };
    for (const Case& c : cases) {
        auto u = srt::parse_url(c.url);
        if (*c.error) {
            // Stops the test here, because reading error() below needs a failed result.
            ASSERT_FALSE(u) << c.url;
            EXPECT_EQ(u.error(), c.error) << c.url;
            continue;
        }
        ASSERT_TRUE(u) << c.url << ": " << u.error();
        EXPECT_EQ(u->host, c.host) << c.url;
        EXPECT_EQ(u->port, c.port) << c.url;
        EXPECT_EQ(u->latency, c.latency) << c.url;
        EXPECT_EQ(u->streamid, c.streamid) << c.url;
    }
}

TEST(SrtUrl, CryptoParams) {
    // The result has two levels: the outer one fails for bad options, and the inner optional is
    // empty when the URL asks for no encryption. Without a passphrase the key length 20 is not
    // held against the URL.
    auto none = srt::crypto_params("srt://h:1?pbkeylen=20");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none) << "no passphrase, no encryption";
    // 79 characters is the longest passphrase accepted, and the 80 tried below is refused. The
    // plus sign before the number is allowed, as it is for latency.
    auto p = srt::crypto_params("srt://h:1?passphrase=" + std::string(79, 'p') + "&pbkeylen=+32");
    ASSERT_TRUE(p && *p);
    EXPECT_EQ((*p)->pbkeylen, 32u);
    EXPECT_FALSE(srt::crypto_params("srt://h:1?passphrase=" + std::string(80, 'p')));
    // The escape is decoded before use: the value becomes "ten bytes!", which is exactly the
    // minimum of 10 characters. With no pbkeylen given, the key length is 16 bytes.
    auto d = srt::crypto_params("srt://h:1?passphrase=ten%20bytes!");
    ASSERT_TRUE(d && *d);
    EXPECT_EQ((*d)->passphrase, "ten bytes!");
    EXPECT_EQ((*d)->pbkeylen, 16u);
}

TEST(SrtPackets, SidControlAndHandshakeLayouts) {
    // Each group of four characters is sent in reverse order, and the last group is padded with
    // zeros before it is reversed. So "abcd" becomes 64 63 62 61, and "ef" becomes 00 00 66 65.
    EXPECT_EQ(stream_test::hex(srt::sid_words("abcdef")), "64 63 62 61 00 00 66 65");
    // The header takes 16 bytes: type with the control bit set, subtype, the info word, timestamp
    // and destination socket id, followed by the body. The distinct numbers would show two swapped
    // fields at once.
    EXPECT_EQ(stream_test::hex(srt::control_packet(srt::USER, srt::KMRSP, 7, 0x01020304, 0x0A0B0C0D, {9})),
              "ff ff 00 04 00 00 00 07 01 02 03 04 0a 0b 0c 0d 09");
    // The fixed part is 48 bytes, so two bytes of extensions give 50. The first 32 are compared,
    // which covers version, encryption field, extension field, sequence number, packet size 1500,
    // window 8192, type, socket id and cookie.
    const Bytes cif = srt::handshake_cif(0x11223344, 0x55667788, 5, 2, 7, srt::CONCLUSION, 0xCAFEBABE, {1, 2});
    ASSERT_EQ(cif.size(), 50u);
    EXPECT_EQ(stream_test::hex(Bytes(cif.begin(), cif.begin() + 32)),
              "00 00 00 05 00 02 00 07 11 22 33 44 00 00 05 dc 00 00 20 00 ff ff ff ff 55 66 77 88 ca fe ba be");
    EXPECT_EQ(srt::reject_reason(1016), "timeout");
    EXPECT_EQ(srt::reject_reason(1000), "code 1000");
}

// ---- scripted handshakes -------------------------------------------------------

constexpr uint32_t SERVER_ID = 0x0ABCDEF1, SERVER_ISN = 0x81234567;

// Builds the server's side of a handshake with cookie 0x1234. SERVER_ISN has bit 31 set on
// purpose, so a test can see that the caller masks it to 31 bits.
Bytes handshake_answer(uint32_t type, uint32_t version, uint16_t ext_field, const Bytes& extensions) {
    return srt::control_packet(srt::HANDSHAKE, 0, 0, 0, 0,
                               srt::handshake_cif(SERVER_ISN, SERVER_ID, version, 0, ext_field, type, 0x1234, extensions));
}

// An extension is a 16-bit type, a 16-bit length counted in 4-byte words, and the content. The
// content's size must be a multiple of 4, or the division would drop its tail from the length. The
// 12 bytes of HSRSP give a length of 3.
Bytes extension(uint16_t type, const Bytes& content) {
    Bytes b(4 + content.size());
    b[0] = uint8_t(type >> 8);
    b[1] = uint8_t(type);
    b[2] = uint8_t(content.size() / 4 >> 8);
    b[3] = uint8_t(content.size() / 4);
    std::copy(content.begin(), content.end(), b.begin() + 4);
    return b;
}

// Type 2 with the peer's version 1.5.1, its flags, and the latency of 120 milliseconds once for
// each direction.
const Bytes HSRSP = extension(2, {0, 1, 5, 1, 0, 0, 0, 0x3F, 0, 120, 0, 120});

// The type is at byte 36: 16 bytes of header and 20 bytes into the handshake body. A datagram too
// short to hold it gives 0, which run_script answers with silence unless it matches a phase.
uint32_t handshake_type(const Bytes& d) { return d.size() >= 40 ? be32(d.data() + 36) : 0; }

// What the scripted server answers in each phase. The defaults describe a server that accepts an
// unencrypted caller, and a test replaces just the part it is about.
struct Script {
    std::vector<Bytes> induction = {handshake_answer(srt::INDUCTION, 5, 0x4A17, {})};
    // The conclusion's answer; when empty, the request's KMREQ is echoed.
    std::optional<std::vector<Bytes>> conclusion;
    // A caller with a passphrase needs this: it succeeds when its own key material comes back to
    // it.
    bool echo_km = false;
};

// The script is captured by copy, so the returned function stays valid after the caller's Script
// is gone.
ScriptedServer::Script run_script(Script s) {
    return [s](const Bytes& d) -> std::vector<Bytes> {
        // Lets only handshake control packets through, that is 0x80 0x00 with a complete 48-byte
        // body. The same server also receives a sink's data and control packets later, and those
        // must get no reply.
        if (d.size() < 64 || d[0] != 0x80 || d[1] != 0) return {};
        if (handshake_type(d) == srt::INDUCTION) return s.induction;
        if (handshake_type(d) != srt::CONCLUSION) return {};
        // A given conclusion is sent as it is, even an empty list, which means no answer. The
        // reply below is built only when none was given.
        if (s.conclusion) return *s.conclusion;
        Bytes ext = HSRSP;
        if (s.echo_km) {
            // The request's KMREQ comes right after the 16-byte HSREQ.
            const size_t at = 16 + 48 + 16;
            // The KMREQ's own length field counts words, so a 72-byte message has 0x12, or 18,
            // here. Reading it from the request makes the echo work for each key length.
            const size_t words = size_t(d[at + 2]) << 8 | d[at + 3];
            Bytes km(d.begin() + long(at + 4), d.begin() + long(at + 4 + words * 4));
            // The same bytes go back under type 4, KMRSP, which tells the caller that its key was
            // accepted.
            Bytes e = extension(4, km);
            ext.insert(ext.end(), e.begin(), e.end());
        }
        return {handshake_answer(srt::CONCLUSION, 5, 0, ext)};
    };
}

TEST(SrtHandshake, ConclusionCarriesHsreqKmreqAndSid) {
    Script s;
    // Noise before the induction answer: a short datagram and an answer of
    // the wrong phase.
    s.induction.insert(s.induction.begin(), handshake_answer(srt::CONCLUSION, 5, 0x4A17, HSRSP));
    // Inserted at the front, so it is sent first, then the conclusion-type answer, then the real
    // one. The handshake has to pass over both and keep waiting, not fail on them.
    s.induction.insert(s.induction.begin(), Bytes(20, 0x80));
    s.echo_km = true;
    ScriptedServer server(run_script(s));
    auto c = srt::handshake("srt://127.0.0.1:" + std::to_string(server.port()) +
                            "?streamid=abcdef&latency=333&passphrase=0123456789&pbkeylen=32");
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->peer_socket_id, SERVER_ID);
    // SERVER_ISN is 0x81234567, and the caller must keep 0x01234567. A sequence number with bit 31
    // set would turn a data packet into a control packet.
    EXPECT_EQ(c->peer_isn, SERVER_ISN & 0x7FFFFFFF);
    // The mask looks at bit 31 and bit 0 together. Bit 0 being set is what guarantees that the id
    // is not zero.
    EXPECT_EQ(c->socket_id & 0x80000001u, 1u) << "bit 31 clear, never zero";
    EXPECT_EQ(c->isn & 0x80000000u, 0u);
    ASSERT_TRUE(c->crypto);

    const auto got = server.received();
    // One induction and one conclusion: the noise must not have made the caller send either of
    // them again.
    ASSERT_EQ(got.size(), 2u);
    const Bytes& induction = got[0];
    ASSERT_EQ(induction.size(), 64u);
    // The induction goes out as version 4, with encryption field 0 and extension field 2. Version
    // 5 appears only in the conclusion below.
    EXPECT_EQ(stream_test::hex(Bytes(induction.begin() + 16, induction.begin() + 24)), "00 00 00 04 00 00 00 02");
    // The receiver of later packets is found by this id, so the one announced in the handshake has
    // to be the one stored in the connection. The same holds for the sequence number in the next
    // check.
    EXPECT_EQ(be32(induction.data() + 16 + 24), c->socket_id);
    EXPECT_EQ(be32(induction.data() + 16 + 8), c->isn);
    const Bytes& conclusion = got[1];
    const uint8_t* cif = conclusion.data() + 16;
    // The encryption field counts the key length in units of 8 bytes, so 32 bytes give 4.
    EXPECT_EQ(stream_test::hex(Bytes(cif, cif + 8)), "00 00 00 05 00 04 00 07") << "AES-256, HSREQ KMREQ SID";
    EXPECT_EQ(be32(cif + 28), 0x1234u) << "the induction's cookie";
    // HSREQ is type 1 with three words of content. The latency of 333 from the URL is 0x014d and
    // appears once for each direction.
    EXPECT_EQ(stream_test::hex(Bytes(cif + 48, cif + 64)), "00 01 00 03 00 01 05 01 00 00 00 3f 01 4d 01 4d");
    EXPECT_EQ(stream_test::hex(Bytes(cif + 64, cif + 68)), "00 03 00 12") << "KMREQ of 72 bytes";
    // The stream id extension starts after the 48-byte fixed part, 16 bytes of HSREQ, and the
    // KMREQ's 4-byte header with its 72 bytes, so at offset 140 of the body.
    const uint8_t* sid = cif + 68 + 72;
    // Its 4-byte header and 8 bytes of text must end the packet. A stray extension or extra
    // padding would change the size.
    ASSERT_EQ(conclusion.size(), size_t(sid - conclusion.data()) + 12);
    EXPECT_EQ(stream_test::hex(Bytes(sid, sid + 12)), "00 05 00 02 64 63 62 61 00 00 66 65");
}

TEST(SrtHandshake, RefusalsAndKeyMaterialStates) {
    // `options` is put after the "?" of the URL, and an empty `error` means that the handshake
    // must succeed.
    struct Case {
        const char* what;
        const char* options;
        Script script;
        const char* error;
    };
    auto conclusion = [](std::vector<Bytes> answer) {
        Script s;
        s.conclusion = std::move(answer);
        return s;
    };
    auto induction = [](std::vector<Bytes> answer) {
        Script s;
        s.induction = std::move(answer);
        return s;
    };
    // Puts a single state word where the echoed key material would be. The caller tells the two
    // apart and reads the word as the server's reason.
    auto kmrsp = [](uint32_t state) {
        Bytes ext = HSRSP;
        Bytes st;
        put32(st, state);
        const Bytes e = extension(4, st);
        ext.insert(ext.end(), e.begin(), e.end());
        return std::vector<Bytes>{handshake_answer(srt::CONCLUSION, 5, 0, ext)};
    };
    // The cases keep pointers into this string, so it has to outlive the table and must not be
    // modified.
    const std::string pass = "passphrase=0123456789";
    // A handshake type that is neither phase is a rejection code. Codes from 2000 belong to the
    // server, so 2404 is shown as 404. Code 1010 adds the advice to check the passphrase only when
    // the URL had one. The last case shows that a KMRSP is ignored when the caller did not ask for
    // encryption.
    const Case cases[] = {
        {"version 4", "", induction({handshake_answer(srt::INDUCTION, 4, 0x4A17, {})}),
         "SRT: the server does not speak SRT v5"},
        {"no magic", "", induction({handshake_answer(srt::INDUCTION, 5, 2, {})}),
         "SRT: the server does not speak SRT v5"},
        {"code 1403", "", induction({handshake_answer(1403, 5, 0, {})}),
         "SRT: the server rejected the connection (code 1403)"},
        {"server 2404", "", conclusion({handshake_answer(2404, 5, 0, {})}),
         "SRT: the server rejected the connection (server-defined 404 (the stream id may be wrong, e.g. "
         "publish:<path>))"},
        {"1010 with passphrase", pass.c_str(), conclusion({handshake_answer(1010, 5, 0, {})}),
         "SRT: the server rejected the connection (wrong passphrase); check the passphrase"},
        {"1010 without passphrase", "", conclusion({handshake_answer(1010, 5, 0, {})}),
         "SRT: the server rejected the connection (wrong passphrase)"},
        {"no extension", "", conclusion({handshake_answer(srt::CONCLUSION, 5, 0, {})}),
         "SRT: the server's handshake response lacks HSRSP"},
        {"no HSRSP", "", conclusion({handshake_answer(srt::CONCLUSION, 5, 0, extension(7, {1, 2, 3, 4}))}),
         "SRT: the server's handshake response lacks HSRSP"},
        {"no KMRSP", pass.c_str(), conclusion({handshake_answer(srt::CONCLUSION, 5, 0, HSRSP)}),
         "SRT: the server does not use encryption (no KMRSP)"},
        {"no secret", pass.c_str(), conclusion(kmrsp(3)), "SRT: the server has no passphrase for this stream"},
        {"bad secret", pass.c_str(), conclusion(kmrsp(4)), "SRT: wrong passphrase"},
        {"other state", pass.c_str(), conclusion(kmrsp(7)), "SRT: the server refused the key material (state 7)"},
        {"plain ignores KMRSP", "", conclusion(kmrsp(4)), ""},
    };
    for (const Case& c : cases) {
        // A new server for each case keeps late datagrams of the previous one from reaching this
        // handshake.
        ScriptedServer server(run_script(c.script));
        auto r = srt::handshake("srt://127.0.0.1:" + std::to_string(server.port()) + "?" + c.options);
        if (!*c.error) {
            EXPECT_TRUE(r) << c.what << ": " << r.error();
            continue;
        }
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.error) << c.what;
        // The message may end up in logs, so it must not repeat the passphrase from the URL.
        EXPECT_EQ(r.error().find("passphrase=0123456789"), std::string::npos) << c.what;
    }
}

// A datagram to the closed port behind `fd` has come back refused: the
// socket holds the error for its next call.
void await_refusal(int fd) {
    // The descriptor has to be a connected UDP socket; an unconnected one would not be told of the
    // refusal. This send itself succeeds, and the refusal arrives later.
    ASSERT_EQ(::send(fd, "x", 1, 0), 1);
    // No events are requested, because POLLERR is reported regardless. Polling leaves the error
    // pending, while a read or another send here would consume it before the code under test could
    // see it.
    pollfd p{fd, 0, 0};
    ASSERT_EQ(::poll(&p, 1, -1), 1);
    ASSERT_TRUE(p.revents & POLLERR);
}

// A send that fails ends the exchange at once with the system's text,
// where a refused one was taken for silence and waited out.
TEST(SrtHandshake, ARefusedSendFailsAtOnce) {
    net_test::ClosedPort held(SOCK_DGRAM);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(uint16_t(held.port()));
    // Connecting a UDP socket sends nothing, but it ties ICMP errors for this address to the
    // socket.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    await_refusal(fd);
    // The error is already pending, so the first send inside the exchange fails. The address in
    // the last argument appears in the "no answer" text, which must not be the result here.
    auto r = srt::exchange(fd, srt::control_packet(0, 0, 0, 0, 0, Bytes(48, 0)), 1, "127.0.0.1:1");
    ::close(fd);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "SRT: Connection refused (os error 111)");
}

TEST(SrtHandshake, SilenceAndAClosedPortGiveNoAnswer) {
    // A closed port answers with ICMP, which a connected UDP socket reports
    // as ECONNREFUSED to the next read: that read ends its attempt, and
    // twelve of them give no answer.
    net_test::ClosedPort held(SOCK_DGRAM);
    const int closed = held.port();
    // Each refusal ends one attempt and not the whole handshake, so the caller reports silence
    // instead of "Connection refused".
    auto r = srt::handshake("srt://127.0.0.1:" + std::to_string(closed));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "SRT: no answer from 127.0.0.1:" + std::to_string(closed));

    // This port is open and reads the packets without replying, so each attempt has to run out its
    // own wait. Unlike the closed port, it can also count the attempts.
    ScriptedServer mute([](const Bytes&) { return std::vector<Bytes>{}; });
    r = srt::handshake("srt://127.0.0.1:" + std::to_string(mute.port()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "SRT: no answer from 127.0.0.1:" + std::to_string(mute.port()));
    EXPECT_EQ(mute.received().size(), 12u) << "twelve inductions";
}

// ---- sink ----------------------------------------------------------------------

// Waits until the server has received `n` datagrams.
std::vector<Bytes> await(ScriptedServer& server, size_t n) {
    // Polls every 5 milliseconds for about a second at most and then returns what has arrived,
    // even if that is fewer than `n`. The callers therefore check the count themselves.
    for (int i = 0; i < 200 && server.received().size() < n; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return server.received();
}

// Keeps the datagrams whose first bit is clear, which marks data. Handshakes, ACKACKs and other
// control packets drop out.
std::vector<Bytes> data_packets(const std::vector<Bytes>& all) {
    std::vector<Bytes> out;
    for (const Bytes& d : all)
        if (d.size() >= 16 && !(d[0] & 0x80)) out.push_back(d);
    return out;
}

// The server is declared first, so it is destroyed last and the sink still has an open port to
// talk to while it closes. If the connect fails `sink` stays null, which the tests check before
// using it.
struct SinkRig {
    ScriptedServer server{run_script({})};
    std::unique_ptr<srt::SrtSink> sink;
    SinkRig() {
        auto s = srt::SrtSink::connect("srt://127.0.0.1:" + std::to_string(server.port()));
        EXPECT_TRUE(s) << s.error();
        if (s) sink = s.take();
    }
    // Builds a packet as the server would send it. `info` is the header word that holds the ACK
    // number, and a test passes the bytes to the sink directly, so no timing is involved.
    Bytes control(uint16_t type, uint32_t info, const Bytes& cif) {
        return srt::control_packet(type, 0, info, 0, 0, cif);
    }
};

// A start code and the first byte of a key picture, then filler that cannot be mistaken for
// another start code. The size is raised to at least 5 so that the copied prefix fits.
stream::VideoPacket frame(size_t bytes, uint64_t ms) {
    stream::VideoPacket v;
    v.data.assign(std::max<size_t>(bytes, 5), 0x11);
    const uint8_t idr[5] = {0, 0, 0, 1, 0x65};
    std::copy(idr, idr + 5, v.data.begin());
    v.pts_ms = ms;
    v.key = true;
    return v;
}

TEST(SrtSink, GroupsSevenTsPacketsToADatagram) {
    SinkRig rig;
    ASSERT_TRUE(rig.sink);
    // Before start() the sink does not know which tracks to announce, so both kinds of packet are
    // refused with the same text.
    EXPECT_EQ(rig.sink->video(frame(100, 0)), std::optional<std::string>("SRT: not started"));
    EXPECT_EQ(rig.sink->audio({}), std::optional<std::string>("SRT: not started"));
    stream::StreamInfo info;
    info.video = true;
    info.audio = stream::AudioInfo{{0x12, 0x10}, 44100, 2, stream::AudioCodec::Aac};
    ASSERT_FALSE(rig.sink->start(info));

    // A second muxer with the same settings shows how many transport packets the sink will make of
    // the frame. It has to see the same frames in the same order, because the first one also
    // brings the tables.
    stream::ts::Muxer muxer(true, true, {0x12, 0x10});
    const stream::VideoPacket v = frame(1400, 0);
    const size_t ts_count = muxer.video(v).size();
    ASSERT_GT(ts_count, 7u);
    ASSERT_FALSE(rig.sink->video(v));
    // next_seq() is already past the frame, so the number of datagrams is subtracted to get the
    // first one used. The division rounds up: 11 transport packets need (11 + 6) / 7 = 2
    // datagrams.
    const uint32_t first = rig.sink->next_seq() - uint32_t((ts_count + 6) / 7);
    // The 2 stands for the induction and the conclusion, which the server recorded before any
    // data.
    auto got = data_packets(await(rig.server, 2 + (ts_count + 6) / 7));
    ASSERT_EQ(got.size(), (ts_count + 6) / 7);
    for (size_t i = 0; i < got.size(); i++) {
        // Each datagram except the last carries 7 packets of 188 bytes, 1316 in all. The last
        // takes the rest: with 11 packets it holds 4, or 752 bytes. When nothing remains after the
        // division it is a full one.
        const size_t payload = i + 1 < got.size() ? 1316 : (ts_count % 7 ? ts_count % 7 : 7) * 188;
        EXPECT_EQ(got[i].size(), 16 + payload) << i;
        EXPECT_EQ(be32(got[i].data()), (first + uint32_t(i)) & 0x7FFFFFFF);
        EXPECT_EQ(be32(got[i].data() + 4), 0xC0000000u | uint32_t(i + 1)) << "solo, plain, message " << i + 1;
        EXPECT_EQ(be32(got[i].data() + 12), SERVER_ID);
    }
    // A small audio frame stays behind and leads the next datagram.
    stream::AudioPacket a{Bytes(10, 0x22), 5};
    // Fewer than seven packets do not fill a datagram. That is the condition for the audio to be
    // held back, so it is checked first.
    EXPECT_LE(muxer.audio(a).size(), 6u);
    ASSERT_FALSE(rig.sink->audio(a));
    // Gives a wrongly sent datagram the time to arrive. Without the pause the next check could
    // pass merely because it looked too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(data_packets(rig.server.received()).size(), got.size());
    ASSERT_FALSE(rig.sink->video(frame(50, 40)));
    got = data_packets(await(rig.server, 2 + got.size() + 1));
    // Byte 17 is the second byte of the first transport packet, and its low five bits are the
    // upper part of the PID. Finding the audio's there shows that the waiting packets went out
    // ahead of the new picture.
    EXPECT_EQ(got.back()[16 + 1] & 0x1F, uint8_t(stream::ts::AUDIO_PID >> 8)) << "the audio leads";
}

TEST(SrtSink, AnswersAckNakAndShutdown) {
    SinkRig rig;
    ASSERT_TRUE(rig.sink);
    stream::StreamInfo info;
    info.video = true;
    ASSERT_FALSE(rig.sink->start(info));
    // Puts both counters just before their limits: 31 bits for the sequence, 26 for the message.
    // The four packets then run 0x7FFFFFFE, 0x7FFFFFFF, 0, 1 and 0x3FFFFFF, 0, 1, 2.
    rig.sink->set_numbers(0x7FFFFFFE, 0x3FFFFFF);
    for (int i = 0; i < 4; i++) ASSERT_FALSE(rig.sink->video(frame(100, uint64_t(i) * 40)));
    auto sent = data_packets(await(rig.server, 6));
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(be32(sent[0].data()), 0x7FFFFFFEu);
    EXPECT_EQ(be32(sent[2].data()), 0u) << "the sequence number wraps";
    EXPECT_EQ(be32(sent[1].data() + 4) & 0x3FFFFFF, 0u) << "the message number wraps";
    // Packets stay buffered after they are sent, since a later loss report may ask for them. Only
    // an ACK releases them.
    EXPECT_EQ(rig.sink->buffered(), 4u);

    // A loss report: the range 0x7FFFFFFF..0, then a bit-31 word at the end
    // read as a single number (1), and one too old to be buffered.
    Bytes nak;
    put32(nak, 0x80000000u | 0x7FFFFFFF);
    put32(nak, 0);
    put32(nak, 5000);
    put32(nak, 0x80000001u);
    // The three numbers still buffered, 0x7FFFFFFF, 0 and 1, are sent again, while 5000 is passed
    // over without an error. That makes 4 + 3 = 7 data packets at the server.
    ASSERT_FALSE(rig.sink->control(rig.control(srt::NAK, 0, nak).data(), 16 + nak.size()));
    auto all = data_packets(await(rig.server, 6 + 3));
    ASSERT_EQ(all.size(), 7u);
    for (size_t i = 0; i < 3; i++) {
        const Bytes& copy = all[4 + i];
        const Bytes& original = sent[1 + i];
        // The flag is in the same word as the message number, whose remaining bytes must not
        // change. The receiver can then recognise the copy as the same message.
        EXPECT_EQ(copy[4], original[4] | 0x04) << "R set";
        EXPECT_TRUE(Bytes(copy.begin() + 5, copy.end()) == Bytes(original.begin() + 5, original.end()))
            << "same message number, timestamp and payload";
    }

    // An ACK with number 0 answers nothing but releases; one with a number
    // gets its ACKACK; one of fewer than 20 bytes releases nothing.
    Bytes ack;
    // The body is the next sequence number the server expects. With 0, the two packets before the
    // wrap are released and 0 and 1 are kept, so the comparison has to work around the circle and
    // not by size.
    put32(ack, 0);
    ASSERT_FALSE(rig.sink->control(rig.control(srt::ACK, 0, ack).data(), 20));
    EXPECT_EQ(rig.sink->buffered(), 2u);
    // This ACK is the bare header with number 77, so there is no sequence number to release by and
    // the buffer stays at two.
    ASSERT_FALSE(rig.sink->control(rig.control(srt::ACK, 77, {}).data(), 16));
    EXPECT_EQ(rig.sink->buffered(), 2u);
    auto ackacks = await(rig.server, 6 + 3 + 1);
    ASSERT_EQ(ackacks.size(), 10u);
    // Type 6 is the ACKACK, and 0x4d is the 77 it answers. The total of ten datagrams above also
    // shows that the ACK with number 0 got no reply.
    EXPECT_EQ(stream_test::hex(Bytes(ackacks.back().begin(), ackacks.back().begin() + 8)), "80 06 00 00 00 00 00 4d");

    EXPECT_EQ(rig.sink->control(rig.control(srt::SHUTDOWN, 0, {0, 0, 0, 0}).data(), 20),
              std::optional<std::string>("SRT: the server closed the connection"));
}

TEST(SrtSink, AFullSocketBufferLeavesTheDatagramToRetransmission) {
    // A datagram socket pair whose other end reads nothing fills after a
    // few datagrams; sending then reports "would block".
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
    ::fcntl(pair[0], F_SETFL, ::fcntl(pair[0], F_GETFL) | O_NONBLOCK);
    // A small send buffer makes the socket fill after a few datagrams. The other end must not be
    // read during the loop, or room would appear again.
    const int small = 4096;
    ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    srt::SrtConnection c;
    // The connection takes over this descriptor, so the test closes only the other end.
    c.socket = srt::Socket(pair[0]);
    c.start = srt::Clock::now();
    // The first sequence number is 100, so the forty frames take 100 to 139 with one datagram
    // each.
    c.isn = 100;
    srt::SrtSink sink(std::move(c));
    stream::StreamInfo info;
    info.video = true;
    ASSERT_FALSE(sink.start(info));
    // A full socket is not an error: each call has to succeed, or a short congestion would end the
    // whole broadcast.
    for (int i = 0; i < 40; i++) ASSERT_FALSE(sink.video(frame(100, uint64_t(i) * 40))) << "frame " << i;
    EXPECT_EQ(sink.next_seq(), 140u);
    EXPECT_EQ(sink.buffered(), 40u) << "every datagram kept, sent or not";
    std::vector<uint32_t> arrived;
    char buf[2048];
    ssize_t n;
    // Reads without blocking until the queue is empty. Control packets are skipped, as their first
    // word is not a sequence number.
    while ((n = ::recv(pair[1], buf, sizeof buf, MSG_DONTWAIT)) > 0)
        if (!(buf[0] & 0x80)) arrived.push_back(be32(reinterpret_cast<uint8_t*>(buf)));
    // If all forty had fitted, the socket would never have been full and the rest would prove
    // nothing. At least one must have arrived, because the loss report below starts from the last.
    ASSERT_LT(arrived.size(), 40u);
    ASSERT_FALSE(arrived.empty());
    // The server's loss reports for the rest bring it all; each stops where
    // the socket is full again.
    for (int round = 0; round < 20 && arrived.size() < 40; round++) {
        // Asks for one range, from the first missing number to 139. The body is two words, so the
        // packet has 16 + 8 = 24 bytes. Because sending stops at a full socket, each round
        // continues where the previous one ended.
        Bytes nak;
        put32(nak, 0x80000000u | (arrived.back() + 1));
        put32(nak, 139);
        ASSERT_FALSE(sink.control(srt::control_packet(srt::NAK, 0, 0, 0, 0, nak).data(), 24));
        while ((n = ::recv(pair[1], buf, sizeof buf, MSG_DONTWAIT)) > 0) {
            // These numbers were assigned when the frames were first handed over, so even a
            // datagram that never left the socket counts as a repeat.
            EXPECT_TRUE(buf[4] & 0x04) << "retransmitted";
            arrived.push_back(be32(reinterpret_cast<uint8_t*>(buf)));
        }
    }
    ASSERT_EQ(arrived.size(), 40u);
    // Checks the order as well as the number, so a datagram that was skipped or sent twice would
    // show.
    for (size_t i = 0; i < arrived.size(); i++) EXPECT_EQ(arrived[i], 100 + i);
    ::close(pair[1]);
}

// A vanished server's refusal, pending on the socket, is met by the read
// that follows a small packet ("the server is gone") and by the send of a
// packet that fills datagrams ("SRT: {error}").
TEST(SrtSink, AVanishedServerIsRefusedByTheReadOrTheSend) {
    struct Case {
        size_t bytes;
        const char* error;
    } cases[] = {{100, "SRT: the server is gone (connection refused)"}, {4000, "SRT: Connection refused (os error 111)"}};
    for (const Case& c : cases) {
        auto rig = std::make_unique<SinkRig>();
        ASSERT_TRUE(rig->sink);
        stream::StreamInfo info;
        info.video = true;
        ASSERT_FALSE(rig->sink->start(info));
        // The sink is taken out before the rig is destroyed, so it outlives the server it was
        // connected to.
        std::unique_ptr<srt::SrtSink> sink = std::move(rig->sink);
        rig.reset();  // the server's port closes
        // Waits until the refusal is pending on the sink's own socket. Otherwise the next call
        // could run before the ICMP answer and succeed.
        await_refusal(sink->socket_fd());
        EXPECT_EQ(sink->video(frame(c.bytes, 0)), std::optional<std::string>(c.error)) << c.bytes;
        sink->close();  // returns normally
    }
}

// ---- receiver ------------------------------------------------------------------

// A receiver whose socket is connected to a test socket; nothing shakes hands.
struct ReceiverRig {
    // Declared before the receiver, whose socket is connected to this port. What the receiver
    // answers can then be read here.
    Udp peer;
    std::unique_ptr<SrtReceiver> receiver;
    static constexpr uint32_t ISN = 1000;
    explicit ReceiverRig(std::optional<std::string> passphrase = std::nullopt,
                         std::chrono::milliseconds limit = std::chrono::seconds(5), uint32_t isn = ISN) {
        srt::SrtConnection c;
        c.socket = srt::Socket(::socket(AF_INET, SOCK_DGRAM, 0));
        sockaddr_in a = loopback(peer.port());
        ::connect(c.socket.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        // A read waits 10 milliseconds at most. The receiver needs its reads to return while
        // nothing arrives, so that it can send ACKs and notice its time limit.
        timeval tv{0, 10000};
        ::setsockopt(c.socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        c.start = srt::Clock::now();
        // The first sequence number the receiver expects. Data packets in the tests are numbered
        // relative to it.
        c.peer_isn = isn;
        c.peer_socket_id = 0x42;
        // The generated key takes the place of the one a real handshake would have agreed on. It
        // is not the sender's key, so a test that decrypts has to feed key material first.
        if (passphrase) {
            auto k = stream::srt_crypto::SrtCrypto::generate(*passphrase, 16);
            EXPECT_TRUE(k);
            c.crypto.emplace(k.take());
            c.passphrase = *passphrase;
        }
        receiver = std::make_unique<SrtReceiver>(std::move(c), limit);
    }
    // A data packet with a 16-byte header and 188 bytes of filler. `kk` goes to bits 27 and 28 and
    // names the key: 0 for plain, 1 for even, 2 for odd. With 1 the second word is 0xC8000001.
    Bytes data(uint32_t seq, uint8_t kk = 0) {
        Bytes d;
        put32(d, seq);
        put32(d, 0xC0000000u | uint32_t(kk) << 27 | 1);
        put32(d, 0);
        put32(d, 0);
        d.resize(16 + 188, 0xAA);
        return d;
    }
    // Hands the packet to the receiver without the network, so order and timing are exact. It
    // requires success; a test that expects an error calls handle itself.
    void feed(const Bytes& d) { ASSERT_FALSE(receiver->handle(d.data(), d.size())); }
    // The control packets the receiver sent so far, of one type.
    std::vector<Bytes> sent(uint16_t type) {
        // Reads until the peer's queue is empty and drops packets of other types. A second call
        // therefore sees only what was sent since the first, and asking for two types in a row
        // would lose the second.
        std::vector<Bytes> out;
        while (auto d = peer.recv(20))
            if (d->size() >= 16 && uint16_t(((*d)[0] & 0x7F) << 8 | (*d)[1]) == type) out.push_back(*d);
        return out;
    }
};

// Reads big-endian words from offset `from`, which is 16 to skip a packet's header. An incomplete
// word at the end is left out.
std::vector<uint32_t> words(const Bytes& d, size_t from) {
    std::vector<uint32_t> out;
    for (size_t i = from; i + 4 <= d.size(); i += 4) out.push_back(be32(d.data() + i));
    return out;
}

TEST(SrtReceiver, PutsPacketsInOrderAndReportsHoles) {
    ReceiverRig rig;
    const uint32_t e = ReceiverRig::ISN;
    rig.feed(rig.data(e));
    EXPECT_EQ(rig.receiver->expected(), e + 1);
    EXPECT_TRUE(rig.sent(srt::NAK).empty());
    // Leaves a hole at e+1. The receiver reports it at once, as one plain word, since a single
    // number needs no range.
    rig.feed(rig.data(e + 2));
    auto naks = rig.sent(srt::NAK);
    ASSERT_EQ(naks.size(), 1u);
    EXPECT_EQ(words(naks[0], 16), std::vector<uint32_t>{e + 1});
    // Filling the hole also releases the packet waiting behind it, so the expected number moves by
    // two and nothing is held.
    rig.feed(rig.data(e + 1));
    EXPECT_EQ(rig.receiver->expected(), e + 3);
    EXPECT_EQ(rig.receiver->held(), 0u);
    rig.feed(rig.data(e + 1));
    EXPECT_EQ(rig.receiver->held(), 0u) << "a duplicate behind is ignored";

    // Holes at e+3 and e+5..e+7 before a buffered e+8.
    rig.feed(rig.data(e + 4));
    rig.feed(rig.data(e + 8));
    rig.feed(rig.data(e + 8));
    // The packet e+8 came twice but takes one place in the map, next to e+4.
    EXPECT_EQ(rig.receiver->held(), 2u);
    // A single loss is one word. A run is two: the first number with bit 31 set, then the last
    // one, so e+5 to e+7 takes two words and not three.
    EXPECT_EQ(rig.receiver->loss_entries(), (std::vector<uint32_t>{e + 3, 0x80000000u | (e + 5), e + 7}));
}

TEST(SrtReceiver, LossEntriesAcrossTheWrapAndAbsurdJumps) {
    ReceiverRig rig;
    const uint32_t e = ReceiverRig::ISN;
    rig.feed(rig.data(e + 0x3FFFFFFF));  // as far ahead as a packet may be
    rig.feed(rig.data(e + 0x40000000));  // too far: ignored
    rig.feed(rig.data(e - 1));           // behind: ignored
    // Only the first of the three packets was kept. Numbers are compared around a circle of 2^31,
    // and from half of it onwards a packet no longer counts as ahead.
    EXPECT_EQ(rig.receiver->held(), 1u);
    EXPECT_EQ(rig.receiver->loss_entries(), (std::vector<uint32_t>{0x80000000u | e, e + 0x3FFFFFFE}))
        << "one entry, however long the run";

    // Across 2^31 - 1: the hole 0x7FFFFFFF..0 is one run.
    ReceiverRig wrap(std::nullopt, std::chrono::seconds(5), 0x7FFFFFFE);
    wrap.feed(wrap.data(0x7FFFFFFE));
    wrap.feed(wrap.data(1));
    // The first word is 0x7FFFFFFF with the range bit added, and the second is 0. The end of a run
    // may thus be the smaller number.
    EXPECT_EQ(wrap.receiver->loss_entries(), (std::vector<uint32_t>{0xFFFFFFFFu, 0}));
    // The hole is filled from its far end, so this packet has to wait. The next one, 0x7FFFFFFF,
    // then releases 0 and 1 with it, and the expected number becomes 2.
    wrap.feed(wrap.data(0));
    wrap.feed(wrap.data(0x7FFFFFFF));
    EXPECT_EQ(wrap.receiver->expected(), 2u);
    EXPECT_EQ(wrap.receiver->held(), 0u);
}

TEST(SrtReceiver, TheReorderMapIsBounded) {
    ReceiverRig rig;
    const uint32_t e = ReceiverRig::ISN;
    // The hole at e is never filled.
    for (uint32_t n = 1; n <= SrtReceiver::MAX_REORDER + 1; n++) rig.feed(rig.data(e + n));
    // One packet more than the limit makes the receiver stop waiting. A lost packet that never
    // comes would otherwise hold back the stream and let the map grow without end.
    EXPECT_EQ(rig.receiver->held(), 0u) << "the hole was given up and what followed delivered";
    // The packets ran up to e + MAX_REORDER + 1, so the next one expected is one higher.
    EXPECT_EQ(rig.receiver->expected(), e + SrtReceiver::MAX_REORDER + 2);
}

TEST(SrtReceiver, EncryptedPacketsNeedAPassphrase) {
    ReceiverRig rig;
    const Bytes d = rig.data(ReceiverRig::ISN, 1);
    // Without a passphrase no later key material could help, so this ends the reception with
    // advice for the user instead of dropping the packet.
    EXPECT_EQ(rig.receiver->handle(d.data(), d.size()),
              std::optional<std::string>("SRT: the stream is encrypted: add ?passphrase= to the URL"));

    ReceiverRig keyed(std::string("0123456789"));
    const Bytes odd = keyed.data(ReceiverRig::ISN, 2);
    keyed.feed(odd);
    // The receiver has a passphrase but only an even key, so this is not an error. The packet is
    // dropped and the expected number stays, which leaves room for a repeat after the right key
    // has come.
    EXPECT_EQ(keyed.receiver->held(), 0u) << "no odd key: dropped";
    EXPECT_EQ(keyed.receiver->expected(), ReceiverRig::ISN);
}

TEST(SrtReceiver, AnswersKeyMaterial) {
    auto km_request = [](const Bytes& km) { return srt::control_packet(srt::USER, srt::KMREQ, 0, 0, 0, km); };
    // Stands for the sending side: it has its own random key, wrapped under the passphrase that
    // the keyed receiver below also knows.
    auto server = stream::srt_crypto::SrtCrypto::generate("0123456789", 16);
    ASSERT_TRUE(server);
    auto stranger = stream::srt_crypto::SrtCrypto::generate("another one", 16);
    ASSERT_TRUE(stranger);

    ReceiverRig plain;
    plain.feed(km_request(server->km()));
    auto answers = plain.sent(srt::USER);
    ASSERT_EQ(answers.size(), 1u);
    // Eleven characters of the hex text are the first four bytes: the user type and subtype 4,
    // KMRSP.
    EXPECT_EQ(stream_test::hex(answers[0]).substr(0, 11), "ff ff 00 04");
    EXPECT_EQ(words(answers[0], 16), std::vector<uint32_t>{3}) << "no secret";

    ReceiverRig keyed(std::string("0123456789"));
    // This key is wrapped under another passphrase, so it cannot be unwrapped. The receiver
    // answers with state 4 and keeps running.
    keyed.feed(km_request(stranger->km()));
    answers = keyed.sent(srt::USER);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(words(answers[0], 16), std::vector<uint32_t>{4}) << "bad secret";
    // A refused request must not block a later good one: the right key material is accepted by the
    // same receiver.
    keyed.feed(km_request(server->km()));
    answers = keyed.sent(srt::USER);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(Bytes(answers[0].begin() + 16, answers[0].end()) == server->km()) << "echoed";

    // The server's key now decrypts.
    const uint8_t index[4] = {0, 0, 0x03, 0xE8};
    // The packet is marked with 1 for the even key, the one the server's material carried.
    Bytes packet = keyed.data(ReceiverRig::ISN, 1);
    const Bytes plain_payload(188, 0x47);
    // `index` is the packet's sequence number, 1000 or 0x03E8, in big-endian bytes. The cipher
    // depends on it, so it has to match the header for the receiver to get the plain bytes back.
    // The output is as long as the input and fits the 188-byte body.
    auto sealed = server->crypt(1, index, plain_payload.data(), plain_payload.size());
    std::copy(sealed->begin(), sealed->end(), packet.begin() + 16);
    keyed.feed(packet);
    // The expected number moves on, where the packet with an unknown key left it unchanged.
    EXPECT_EQ(keyed.receiver->expected(), ReceiverRig::ISN + 1);
}

TEST(SrtReceiver, AcksEveryTenMillisecondsAndGivesUpOnASilentSender) {
    ReceiverRig rig(std::nullopt, std::chrono::milliseconds(200));
    // Starts at the largest value, so the second ACK shows the wrap. It has to go to 1 and not 0,
    // since a sender does not answer an ACK numbered 0.
    rig.receiver->set_ack_number(0xFFFFFFFF);
    // Blocks until the 200 milliseconds pass without a packet, sending ACKs meanwhile. About
    // twenty would fit; requiring three leaves room for a slow machine.
    auto n = rig.receiver->next();
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), "SRT: the sender stopped sending");
    auto acks = rig.sent(srt::ACK);
    ASSERT_GE(acks.size(), 3u);
    EXPECT_EQ(be32(acks[0].data() + 4), 0xFFFFFFFFu);
    EXPECT_EQ(be32(acks[1].data() + 4), 1u) << "never 0";
    EXPECT_EQ(be32(acks[2].data() + 4), 2u);
    // The first word is the next sequence number expected, which is still the initial one since
    // nothing arrived. The others are the values reported before any measurement, such as a round
    // trip of 100000 microseconds.
    EXPECT_EQ(words(acks[0], 16), (std::vector<uint32_t>{ReceiverRig::ISN, 100000, 50000, 8192, 1000, 10000, 0}));
}

TEST(SrtReceiver, AClosedPortIsASilentSender) {
    // Linux reports the ICMP answer to our ACKs as ECONNREFUSED on the
    // connected socket; it ends nothing until the time limit has passed.
    srt::SrtConnection c;
    c.socket = srt::Socket(::socket(AF_INET, SOCK_DGRAM, 0));
    net_test::ClosedPort closed(SOCK_DGRAM);
    sockaddr_in a = loopback(closed.port());
    ::connect(c.socket.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Lets each read return after 10 milliseconds, so that the receiver can compare the clock with
    // its limit.
    timeval tv{0, 10000};
    ::setsockopt(c.socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    c.start = srt::Clock::now();
    SrtReceiver receiver(std::move(c), std::chrono::milliseconds(300));
    // A refused read has to count as silence. The sender may only be restarting, so the error text
    // is the same as for one that is quiet.
    auto n = receiver.next();
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), "SRT: the sender stopped sending");
}

TEST(SrtReceiver, AShutdownFlushesThenEnds) {
    ReceiverRig rig;
    // A PES for the video PID of a stream whose tables came first.
    stream::ts::Muxer muxer(true, false, {});
    stream::VideoPacket key = frame(300, 0);
    const Bytes sets = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0xDA, 0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};
    // The parameter sets go before the picture, and from them the receiver makes the VideoConfig
    // entry expected at the end.
    key.data.insert(key.data.begin(), sets.begin(), sets.end());
    std::vector<stream::ts::Packet> ts = muxer.video(key);
    Bytes payload;
    for (const auto& p : ts) payload.insert(payload.end(), p.begin(), p.end());
    Bytes d = rig.data(ReceiverRig::ISN);
    // Keeps the header and replaces the filler with the real transport packets. They go in as one
    // payload, since the receiver is fed directly.
    d.resize(16);
    d.insert(d.end(), payload.begin(), payload.end());
    rig.feed(d);
    // A picture is known to be complete only when the next one begins or the stream ends, so
    // nothing can be delivered yet.
    EXPECT_EQ(rig.receiver->queued(), 0u) << "the PES is still being collected";
    const Bytes shutdown = srt::control_packet(srt::SHUTDOWN, 0, 0, 0, 0, {0, 0, 0, 0});
    // The shutdown is an orderly end, so handle reports no error. It has to flush the picture
    // still being collected, or the last one of each stream would be lost.
    rig.feed(shutdown);
    EXPECT_TRUE(rig.receiver->ended());
    std::vector<stream::receive::Es::Kind> kinds;
    // next() returns the queued entries first and then an empty value for the end. An error here
    // would mean that the shutdown was treated as a failure.
    for (;;) {
        auto n = rig.receiver->next();
        ASSERT_TRUE(n) << n.error();
        if (!*n) break;
        kinds.push_back((*n)->kind);
    }
    // The configuration has to come before the picture, because a decoder needs it first.
    EXPECT_EQ(kinds, (std::vector<stream::receive::Es::Kind>{stream::receive::Es::VideoConfig,
                                                             stream::receive::Es::Video}));
}

}  // namespace
