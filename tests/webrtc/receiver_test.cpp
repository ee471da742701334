// The WebRTC receiver against the sending media session, both in-process on
// 127.0.0.1 with the two halves of one set of SRTP and DTLS keys: media is
// handed out as Es packets, a packet lost on the way (a dropping relay in
// between) comes back through NACK, a stream that starts without a key
// frame brings PLIs, BYE ends the stream, silence times out on an
// injectable clock, PCMU is transcoded to Opus; and the NACK and report
// layouts by table.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <string>
#include <thread>

#include "opus/opus_codec.h"
#include "stream/webrtc/peer.h"
#include "stream/webrtc/recv.h"
#include "stream/webrtc/sdp.h"
#include "support/eventually.h"

using namespace tavun;
using namespace tavun::webrtc;
using stream::receive::Es;
using std::chrono::milliseconds;
namespace wnet = tavun::webrtc::net;

namespace {

Address loopback(uint16_t port) {
    Address a;
    a.ip[0] = 127, a.ip[3] = 1;
    a.port = port;
    return a;
}

wnet::Net open_net() {
    wnet::IoError e;
    auto n = wnet::Net::open(&e);
    EXPECT_TRUE(n) << e.text;
    return std::move(*n);
}

TEST(ReceiverRtcp, NackEntries) {
    struct Case {
        std::vector<uint64_t> missing;
        std::vector<std::pair<uint16_t, uint16_t>> entries;
    };
    const Case cases[] = {
        {{100, 101, 117}, {{100, 0x0001}, {117, 0x0000}}},
        {{100, 116}, {{100, 0x8000}}},
        {{65535, 65536, 65537}, {{65535, 0x0003}}},  // across the wrap
        {{7}, {{7, 0}}},
    };
    for (const Case& c : cases) {
        const std::string p = recv::nack_packet(3, 5, c.missing);
        ASSERT_EQ(p.size(), 12 + 4 * c.entries.size());
        EXPECT_EQ(uint8_t(p[0]), 0x81);
        EXPECT_EQ(uint8_t(p[1]), 205);
        EXPECT_EQ((uint8_t(p[2]) << 8 | uint8_t(p[3])), int(2 + c.entries.size()));
        for (size_t i = 0; i < c.entries.size(); ++i) {
            const size_t at = 12 + 4 * i;
            EXPECT_EQ(uint16_t(uint8_t(p[at]) << 8 | uint8_t(p[at + 1])), c.entries[i].first);
            EXPECT_EQ(uint16_t(uint8_t(p[at + 2]) << 8 | uint8_t(p[at + 3])), c.entries[i].second);
        }
        // The session's feedback reader gives the sequence numbers back.
        std::vector<uint16_t> want;
        for (uint64_t m : c.missing) want.push_back(uint16_t(m));
        const auto fb = rtp::feedback(p);
        ASSERT_EQ(fb.size(), 1u);
        EXPECT_EQ(std::get<rtp::Nack>(fb[0]).sequences, want);
    }
}

TEST(ReceiverRtcp, ReportBlocksAndMulaw) {
    std::map<uint32_t, uint64_t> sources;
    for (uint32_t i = 0; i < 40; ++i) sources[i + 1] = (uint64_t{1} << 32) + i;
    const std::string rr = recv::receiver_report(9, sources);
    EXPECT_EQ(uint8_t(rr[0]), 0x80 | 31);
    EXPECT_EQ(rr.size(), 8u + 31u * 24u);
    EXPECT_EQ((uint8_t(rr[2]) << 8 | uint8_t(rr[3])), 6 * 31 + 1);
    EXPECT_EQ(recv::receiver_report(9, {}).size(), 8u);
    // µ-law decoding inverts the encoder used by the sending side.
    for (int s : {0, 100, -100, 1000, -1000, 8000, -8000, 32000, -32000}) {
        const int back = recv::mulaw_decode(stream::mulaw(int16_t(s)));
        EXPECT_LE(std::abs(back - s), std::max(8, std::abs(s) / 16)) << s;
    }
}

const std::string kK1(16, '\x11'), kS1(14, '\x21'), kK2(16, '\x12'), kS2(14, '\x22');
const std::string kR1(16, '\x31'), kR2(16, '\x32');

stun::IceParams ice(const char* local, const char* remote) {
    stun::IceParams p;
    p.local_ufrag = local, p.remote_ufrag = remote;
    p.local_pwd = std::string(local) + "-pwd-0123456789abcdef";
    p.remote_pwd = std::string(remote) + "-pwd-0123456789abcdef";
    return p;
}

// The sending side's and the receiving side's keys, each as its own DTLS
// client would hold them: what one writes the other reads.
dtls::Dtls keys(bool sender) {
    dtls::Dtls d;
    d.client_key = sender ? kK1 : kK2, d.client_salt = sender ? kS1 : kS2;
    d.server_key = sender ? kK2 : kK1, d.server_salt = sender ? kS2 : kS1;
    d.records.set_write(sender ? kR1 : kR2, sender ? "aaaa" : "bbbb");
    d.records.set_read(sender ? kR2 : kR1, sender ? "bbbb" : "aaaa");
    d.records.set_write_epoch(1);
    return d;
}

// Forwards datagrams between two loopback ports, dropping one RTP
// sequence number once on the way to the receiver.
class Relay {
public:
    Relay() : net_(open_net()) {
        net_.set_read_timeout(milliseconds(10));
        thread_ = std::thread([this] { loop(); });
    }
    ~Relay() {
        stop_ = true;
        thread_.join();
    }
    uint16_t port() const { return net_.local_port(); }
    void connect(uint16_t sender, uint16_t receiver) { sender_ = sender, receiver_ = receiver; }
    std::atomic<int> drop{-1};
    std::atomic<int> nacks_seen{0};
    std::atomic<bool> block_sender{false};
    // A datagram to the receiver from the relay's address (its route).
    void to_receiver(const std::string& d) { net_.send(d, {loopback(receiver_), false}); }

private:
    void loop() {
        char buf[4096];
        while (!stop_) {
            const auto got = net_.recv(buf, sizeof buf);
            if (!got.got) continue;
            const std::string d(buf, got.got->length);
            const bool from_sender = got.got->route.addr.port == sender_;
            if (from_sender && block_sender) continue;
            if (from_sender && d.size() >= 12 && uint8_t(d[1]) < 192 && (uint8_t(d[2]) << 8 | uint8_t(d[3])) == drop.load()) {
                drop = -1;
                continue;
            }
            if (!from_sender && d.size() >= 2 && uint8_t(d[1]) == 205) ++nacks_seen;
            net_.send(d, {loopback(from_sender ? receiver_ : sender_), false});
        }
    }
    wnet::Net net_;
    std::atomic<uint16_t> sender_{0}, receiver_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct FakeClock {
    std::shared_ptr<std::atomic<int64_t>> offset = std::make_shared<std::atomic<int64_t>>(0);
    std::function<recv::Instant()> fn() const {
        auto o = offset;
        return [o] { return recv::Clock::now() + milliseconds(o->load()); };
    }
};

struct Pair {
    Relay relay;
    FakeClock clock;
    std::unique_ptr<peer::Session> session;
    std::unique_ptr<recv::RtcReceiver> receiver;
};

// A sending and a receiving side through the relay, negotiated by SDP
// between two peers (the receiver offers, the sender answers).
std::unique_ptr<Pair> connect_pair(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto p = std::make_unique<Pair>();
    auto s = peer::Peer::create(true, true, false, std::nullopt, loopback(9));
    auto r = peer::Peer::create(false, false, true, std::nullopt, loopback(9));
    std::string error;
    const auto offer = sdp::parse(r.peer->offer(), error);
    const auto answer_text = s.peer->answer(*offer, error);
    const auto answer = sdp::parse(*answer_text, error);
    EXPECT_TRUE(answer) << error;
    wnet::Net sn = open_net(), rn = open_net();
    p->relay.connect(sn.local_port(), rn.local_port());
    const wnet::Route via{loopback(p->relay.port()), false};
    peer::Linked sl{ice("send", "recv"), keys(true), std::move(sn), *s.peer->video(), *s.peer->audio(), via};
    peer::Linked rl{ice("recv", "send"), keys(false), std::move(rn), std::nullopt, std::nullopt, via};
    p->session = std::move(peer::Session::start(std::move(sl)).session);
    p->receiver = std::make_unique<recv::RtcReceiver>(std::move(rl), *answer, limit, nullptr, p->clock.fn());
    return p;
}

const std::string kSc("\0\0\0\1", 4);
const std::string kSps("\x67\x42\xc0\x1f\xda\x01", 6), kPps("\x68\xce\x3c\x80", 4);
std::string key_unit(size_t n) { return kSc + kSps + kSc + kPps + kSc + "\x65\x88" + std::string(n, 'k'); }
std::string slice(char c) { return kSc + "\x41\x9a" + std::string(50, c); }

// Packets from the receiver until `want` of the kind or the end.
std::vector<Es> read_until(recv::RtcReceiver& r, Es::Kind kind, size_t want, std::string* error = nullptr) {
    std::vector<Es> out;
    size_t n = 0;
    while (n < want) {
        auto got = r.next();
        if (!got) {
            if (error) *error = got.error();
            break;
        }
        if (!*got) break;
        if ((*got)->kind == kind) ++n;
        out.push_back(std::move(**got));
    }
    return out;
}

TEST(RtcReceiver, MediaArrivesAsEsPackets) {
    auto p = connect_pair();
    ASSERT_TRUE(p->session && p->receiver);
    EXPECT_EQ(p->receiver->ssrc() & 1, 1u);
    std::thread feed([&] {
        for (int i = 0; i < 5; ++i) {
            p->session->video(i == 0 ? key_unit(3000) : slice(char('a' + i)), uint64_t(i) * 33);
            p->session->audio("opus" + std::to_string(i), uint64_t(i) * 20);
            std::this_thread::sleep_for(milliseconds(10));
        }
    });
    const auto es = read_until(*p->receiver, Es::Video, 5);
    feed.join();
    std::vector<Es> video, audio;
    std::optional<Es> vconfig, aconfig;
    for (const Es& e : es) {
        if (e.kind == Es::VideoConfig && !vconfig) vconfig = e;
        if (e.kind == Es::AudioConfig && !aconfig) aconfig = e;
        if (e.kind == Es::Video) video.push_back(e);
        if (e.kind == Es::Audio) audio.push_back(e);
    }
    ASSERT_TRUE(vconfig);
    ASSERT_EQ(video.size(), 5u);
    EXPECT_TRUE(video[0].key);
    EXPECT_EQ(video[4].pts - video[0].pts, 132);
    ASSERT_TRUE(aconfig) << "an OpusHead precedes the first audio frame";
    EXPECT_EQ(aconfig->audio.kind, stream::receive::AudioFormat::Opus);
    EXPECT_EQ(aconfig->audio.bytes, opus::head(2, 0));
    ASSERT_FALSE(audio.empty());
    EXPECT_EQ(std::string(audio[0].data.begin(), audio[0].data.end()), "opus0");
}

TEST(RtcReceiver, LostPacketComesBackThroughNack) {
    auto p = connect_pair();
    const uint16_t first = p->session->video_track()->packetizer.sequence();
    p->relay.drop = uint16_t(first + 3);  // a fragment of the key frame
    std::thread feed([&] { p->session->video(key_unit(4000), 0); });
    const auto es = read_until(*p->receiver, Es::Video, 1);
    feed.join();
    ASSERT_FALSE(es.empty());
    EXPECT_TRUE(es.back().key);
    EXPECT_GE(p->relay.nacks_seen.load(), 1);
    EXPECT_EQ(es.back().data.size(), 4u + 2u + 4000u);
}

TEST(RtcReceiver, NoKeyFrameBringsPliAndByeEnds) {
    auto p = connect_pair();
    EXPECT_TRUE(p->session->take_keyframe_request());
    std::thread feed([&] {
        for (int i = 0; i < 10; ++i) {
            p->session->video(slice('p'), uint64_t(i) * 33);
            std::this_thread::sleep_for(milliseconds(20));
        }
        p->session->video(key_unit(100), 400);
    });
    const auto es = read_until(*p->receiver, Es::Video, 1);
    feed.join();
    ASSERT_FALSE(es.empty());
    EXPECT_TRUE(es.back().key) << "nothing before the key frame";
    EXPECT_TRUE(p->session->take_keyframe_request()) << "the receiver asked for a key frame";
    // The sender closes: its BYE ends the stream, for good.
    p->session->close();
    std::string error;
    read_until(*p->receiver, Es::Video, 1000, &error);
    EXPECT_EQ(error, "");
    auto again = p->receiver->next();
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
}

// The sender goes quiet (the relay drops what it sends); what still
// arrives on the route does not authenticate: a BYE in the clear, a
// plaintext alert, RTP under other keys. None of it ends the stream or
// counts as traffic, and after max(limit, 5 s) the receiver gives up.
TEST(RtcReceiver, SilenceAndForgeriesTimeOut) {
    for (const bool forge : {false, true}) {
        auto p = connect_pair(std::chrono::seconds(2));
        p->relay.block_sender = true;
        srtp::Sender other(std::string(16, '\x55'), std::string(14, '\x66'));
        rtp::Packetizer pk(102);
        const std::vector<std::string> forged{
            std::string("\x81\xcb\x00\x01\x00\x00\x00\x07", 8),
            std::string("\x15\xfe\xfd\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x02\x00", 15),
            *other.protect_rtp(pk.packet(true, 1, "\x65xx")),
        };
        std::string error;
        std::atomic<bool> done{false};
        std::thread reader([&] {
            read_until(*p->receiver, Es::Video, 1, &error);
            done = true;
        });
        for (int64_t at : {0, 1000, 2000, 3000, 4000, 4400}) {
            *p->clock.offset = at;
            if (forge)
                for (const std::string& f : forged) p->relay.to_receiver(f);
            std::this_thread::sleep_for(milliseconds(50));
            EXPECT_FALSE(done) << forge << ": ended at " << at << " ms";
        }
        *p->clock.offset = 5100;
        tavun_test::eventually([&] { return done.load(); }, milliseconds(10));
        EXPECT_TRUE(done.load()) << forge << ": the forgeries kept it alive";
        *p->clock.offset = 100000;  // lets a reader that is still waiting go
        reader.join();
        EXPECT_EQ(error, "WebRTC: the peer stopped sending") << forge;
    }
}

// An answer with only PCMU: the audio comes out as Opus with a one-channel
// OpusHead, its times counted from the first PCMU packet; Opus decodes it
// back to a tone near the one sent.
TEST(RtcReceiver, PcmuBecomesOpus) {
    wnet::Net sn = open_net(), rn = open_net();
    sdp::Remote remote;
    sdp::Media m;
    m.kind = sdp::Kind::Audio;
    m.direction = "sendonly";
    m.formats.push_back({"PCMU/8000", 0, ""});
    remote.media.push_back(m);
    peer::Linked rl{ice("recv", "send"), keys(false), std::move(rn), std::nullopt, std::nullopt, {loopback(sn.local_port()), false}};
    const uint16_t rport = rl.net.local_port();
    recv::RtcReceiver receiver(std::move(rl), remote, std::chrono::seconds(10));
    srtp::Sender sender(kK1, kS1);
    rtp::Packetizer pk(0);
    std::thread feed([&] {
        // 1 s of a 400 Hz tone in 20 ms packets of 160 samples.
        for (int i = 0; i < 50; ++i) {
            std::string payload;
            for (int n = 0; n < 160; ++n)
                payload += char(stream::mulaw(int16_t(8000 * std::sin(2 * M_PI * 400 * (i * 160 + n) / 8000.0))));
            sn.send(*sender.protect_rtp(pk.audio(payload, pk.base_timestamp() + uint32_t(i) * 160)), {loopback(rport), false});
            std::this_thread::sleep_for(milliseconds(2));
        }
    });
    const auto es = read_until(receiver, Es::Audio, 40);
    feed.join();
    ASSERT_FALSE(es.empty());
    ASSERT_EQ(es[0].kind, Es::AudioConfig);
    const auto head = opus::parse_head(es[0].audio.bytes.data(), es[0].audio.bytes.size());
    ASSERT_TRUE(head);
    EXPECT_EQ(head->first, 1);
    std::vector<Es> audio;
    for (const Es& e : es)
        if (e.kind == Es::Audio) audio.push_back(e);
    ASSERT_GE(audio.size(), 40u);
    EXPECT_EQ(audio[1].pts - audio[0].pts, 20);
    // Decoded back: the tone's energy is there.
    auto dec = opus::Decoder::create(1);
    ASSERT_TRUE(dec);
    double energy = 0;
    size_t samples = 0;
    for (size_t i = 10; i < audio.size(); ++i) {
        auto pcm = dec.value()->decode(audio[i].data.data(), audio[i].data.size());
        if (!pcm) continue;
        for (int16_t v : pcm.value()) energy += double(v) * v, ++samples;
    }
    ASSERT_GT(samples, 0u);
    EXPECT_GT(std::sqrt(energy / double(samples)), 2000.0);
}

}  // namespace
