// The peer connection before its link: creation (socket, candidates with
// the socket's port, credentials), offers and answers between two
// in-process peers and the track rules of both directions, STUN gathering
// against coturn and a silent server, and the link's early refusals.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "stream/webrtc/ice.h"
#include "stream/webrtc/peer.h"
#include "stream/webrtc/sdp.h"
#include "support/oracle_process.h"

using namespace tavun::webrtc;
using std::chrono::milliseconds;

namespace {

Address loopback(uint16_t port) {
    Address a;
    a.ip[0] = 127, a.ip[3] = 1;
    a.port = port;
    return a;
}

peer::Peer make(bool video, bool audio, bool receive) {
    auto m = peer::Peer::create(video, audio, receive, std::nullopt, loopback(9));
    EXPECT_TRUE(m.peer) << m.error;
    return std::move(*m.peer);
}

sdp::Remote parse(const std::string& text) {
    std::string error;
    auto r = sdp::parse(text, error);
    EXPECT_TRUE(r) << error << "\n" << text;
    return r ? *r : sdp::Remote{};
}

TEST(Peer, RandomStringsUseTheIceAlphabet) {
    const std::string s = peer::random_string(4096);
    ASSERT_EQ(s.size(), 4096u);
    for (char c : s) EXPECT_TRUE(std::isalnum(uint8_t(c)) || c == '+' || c == '/') << c;
    EXPECT_NE(peer::random_string(24), peer::random_string(24));
}

TEST(Peer, CreateFindsLoopbackThroughTheProbeSetting) {
    peer::Peer p = make(true, true, false);
    ASSERT_EQ(p.candidates().size(), 1u);
    EXPECT_EQ(p.candidates()[0], loopback(p.net().local_port()));
    EXPECT_TRUE(p.video() && p.audio());
    EXPECT_EQ(p.video()->payload_type(), 102);
    EXPECT_EQ(p.audio()->payload_type(), 111);
    const sdp::Local l = p.local_description();
    EXPECT_EQ(l.ice_ufrag.size(), 8u);
    EXPECT_EQ(l.ice_pwd.size(), 24u);
    EXPECT_EQ(l.setup, "actpass");
    peer::Peer r = make(true, true, true);
    EXPECT_FALSE(r.video() || r.audio()) << "a receiver sends nothing";
}

TEST(Peer, OfferAnswerBetweenTwoPeers) {
    peer::Peer sender = make(true, true, false), receiver = make(false, false, true);
    // A receiver makes the offer, the sender answers it.
    std::string error;
    EXPECT_FALSE(receiver.answer(parse(sender.offer()), error));
    EXPECT_EQ(error, "WebRTC: a receiving connection makes the offer (RtcSession::offer())");
    const sdp::Remote offer = parse(receiver.offer());
    const auto answer = sender.answer(offer, error);
    ASSERT_TRUE(answer) << error;
    const sdp::Remote answered = parse(*answer);
    EXPECT_EQ(receiver.accept_answer(answered), std::nullopt);
    EXPECT_EQ(answered.candidates, sender.candidates());
    // The offer said actpass: the answerer takes the client role.
    EXPECT_EQ(answered.setup, "active");
    EXPECT_TRUE(sender.video() && sender.audio());
    // A sending peer accepts the receiver's description as an answer that
    // carries both kinds, and takes its payload types.
    peer::Peer s2 = make(true, true, false);
    EXPECT_EQ(s2.accept_answer(offer), std::nullopt);
    EXPECT_EQ(s2.video()->payload_type(), *offer.payload_type(sdp::Kind::Video));
}

TEST(Peer, TrackRules) {
    peer::Peer receiver = make(false, false, true);
    const sdp::Remote offer = parse(receiver.offer());
    sdp::Remote audio_only = offer;
    std::erase_if(audio_only.media, [](const sdp::Media& m) { return m.kind == sdp::Kind::Video; });
    sdp::Remote nothing = offer;
    nothing.media.clear();

    std::string error;
    peer::Peer both = make(true, true, false);
    ASSERT_TRUE(both.answer(audio_only, error)) << error;
    EXPECT_FALSE(both.video()) << "video switched off for good";
    EXPECT_TRUE(both.audio());

    peer::Peer none = make(false, false, false);
    EXPECT_FALSE(none.answer(offer, error));
    EXPECT_EQ(error, "WebRTC: the offer accepts neither H.264 (packetization-mode 1) video nor Opus audio");

    peer::Peer v = make(true, true, false);
    EXPECT_EQ(v.accept_answer(audio_only).value_or(""), "WebRTC: the answer rejected H.264 video");
    sdp::Remote video_only = offer;
    std::erase_if(video_only.media, [](const sdp::Media& m) { return m.kind == sdp::Kind::Audio; });
    EXPECT_EQ(v.accept_answer(video_only).value_or(""), "WebRTC: the answer rejected Opus audio");

    EXPECT_EQ(receiver.accept_answer(nothing).value_or(""), "WebRTC: the answer sends neither video nor audio");
    peer::Peer relay = make(true, false, false);
    relay.set_relay_only(true);
    EXPECT_TRUE(parse(relay.offer()).candidates.empty()) << "relay-only lists no host candidate";
}

TEST(Peer, StunGathering) {
    peer::Peer p = make(true, false, false);
    // A server that never answers: three waits of 500 ms.
    const int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string url = "stun:127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "?x=1";
    EXPECT_EQ(p.gather_srflx(url).value_or(""), url + ": no answer");
    ::close(silent);
    EXPECT_NE(p.gather_srflx("stun:no-such-host.invalid:99999").value_or(""), "");
}

TEST(Peer, StunGatheringAgainstCoturn) {
    NET_REQUIRE("turnserver");
    // turnserver takes no port 0: one its process came to hold.
    net_test::ServerProgram server(
        [](int port) {
            return std::vector<std::string>{"turnserver", "-n", "--listening-ip=127.0.0.1",
                                            "--listening-port=" + std::to_string(port), "--no-cli", "--no-tls",
                                            "--no-dtls", "--no-tcp", "--stun-only", "--pidfile=/dev/null"};
        },
        net_test::ServerProgram::TOLD, SOCK_DGRAM);
    const int port = server.port();
    ASSERT_GT(port, 0) << "turnserver did not start";
    peer::Peer p = make(true, false, false);
    const std::string url = "stun:127.0.0.1:" + std::to_string(port);
    std::optional<std::string> e;
    for (int i = 0; i < 10 && (!i || e); ++i) e = p.gather_srflx(url);
    EXPECT_EQ(e, std::nullopt);
    // The mapped address is the host candidate: not added twice.
    EXPECT_EQ(p.candidates().size(), 1u);
}

// No setup value is refused: each goes on to ICE in one DTLS role or the
// other (here ICE finds no candidate at once).
TEST(Peer, NoSetupValueIsRefused) {
    peer::Peer b = make(false, false, true);
    sdp::Remote remote = parse(b.offer());
    remote.candidates.clear();
    for (const char* setup : {"active", "ACTIVE", "actpass", "passive", "holdconn", ""})
        for (bool offerer : {true, false}) {
            remote.setup = setup;
            EXPECT_EQ(peer::Peer::link(make(true, false, false), remote, offerer, milliseconds(0)).error,
                      "WebRTC: ICE failed (the peer offered no usable IPv4 UDP candidate and sent no checks)")
                << "'" << setup << "' offerer " << offerer;
        }
}

// Two peers of one process link with either side as the DTLS server: our
// offer says actpass and the answerer takes the client role; an offer that
// wants to be the client (active), or says nothing (which means active),
// makes the answerer the server.
TEST(Peer, TwoPeersLinkInEitherDtlsRole) {
    struct Case {
        const char* offer_setup;  // nullptr: the offer as made
        bool answerer_serves;
    };
    for (const Case c : {Case{nullptr, false}, Case{"active", true}, Case{"", true}, Case{"passive", false}}) {
        const std::string name = c.offer_setup ? "'" + std::string(c.offer_setup) + "'" : "as made";
        peer::Peer receiver = make(false, false, true), sender = make(true, true, false);
        sdp::Remote offer = parse(receiver.offer());
        if (c.offer_setup) offer.setup = c.offer_setup;
        else EXPECT_EQ(offer.setup, "actpass");
        std::string error;
        const auto answer_text = sender.answer(offer, error);
        ASSERT_TRUE(answer_text) << error;
        const sdp::Remote answer = parse(*answer_text);
        ASSERT_EQ(receiver.accept_answer(answer), std::nullopt);
        peer::Peer::LinkResult offerer;
        std::thread t([&] { offerer = peer::Peer::link(std::move(receiver), answer, true, std::chrono::seconds(10)); });
        peer::Peer::LinkResult answerer = peer::Peer::link(std::move(sender), offer, false, std::chrono::seconds(10));
        t.join();
        ASSERT_TRUE(offerer.linked) << name << ": " << offerer.error;
        ASSERT_TRUE(answerer.linked) << name << ": " << answerer.error;
        EXPECT_EQ(answer.setup, c.answerer_serves ? "passive" : "active") << name;
        EXPECT_EQ(answerer.linked->dtls.server, c.answerer_serves) << name;
        EXPECT_EQ(offerer.linked->dtls.server, !c.answerer_serves) << name;
        EXPECT_EQ(offerer.linked->dtls.local_key(), answerer.linked->dtls.remote_key()) << name;
        EXPECT_EQ(offerer.linked->dtls.remote_salt(), answerer.linked->dtls.local_salt()) << name;
    }
}

// The DTLS roles by the setup attributes: this side's answer to an offer,
// and whether this side is the server, as offerer and as answerer. As the
// offerer only an answer that says active makes us the server; actpass,
// an unknown value or none leave us the client.
TEST(Peer, SetupRoles) {
    struct Case {
        const char* remote;
        const char* answer;  // our answer to an offer with it
        bool offerer;        // server when we made the offer
        bool answerer;       // server when we answered it
    };
    const Case cases[] = {
        {"actpass", "active", false, false},
        {"ACTPASS", "active", false, false},
        {"active", "passive", true, true},
        {"ACTIVE", "passive", true, true},
        {"Passive", "active", false, false},
        // A missing attribute means active in an offer (RFC 4145).
        {"", "passive", false, true},
        {"holdconn", "active", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ice::answer_setup(c.remote), c.answer) << c.remote;
        EXPECT_EQ(ice::dtls_server(c.remote, true), c.offerer) << c.remote;
        EXPECT_EQ(ice::dtls_server(c.remote, false), c.answerer) << c.remote;
    }
}

}  // namespace
