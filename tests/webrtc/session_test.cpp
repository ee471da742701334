// The sending media session against an in-process remote peer on
// 127.0.0.1 that holds the other half of the SRTP and DTLS keys: media
// arrives and is reassembled by the receiving side's jitter buffer and
// depacketiser, NACK under injected loss brings the lost packet again, PLI
// raises the key-frame flag, consent expires on an injectable clock unless
// the remote side proves itself (forged answers, plaintext alerts and
// unauthenticated RTCP do not), and close says goodbye once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "stream/webrtc/dtls_record.h"
#include "stream/webrtc/peer.h"
#include "stream/webrtc/recv.h"
#include "stream/webrtc/srtp.h"
#include "support/eventually.h"

using namespace tavun;
using namespace tavun::webrtc;
using std::chrono::milliseconds;

namespace {

Address loopback(uint16_t port) {
    Address a;
    a.ip[0] = 127, a.ip[3] = 1;
    a.port = port;
    return a;
}

webrtc::net::Net open_net() {
    webrtc::net::IoError e;
    auto n = webrtc::net::Net::open(&e);
    EXPECT_TRUE(n) << e.text;
    return std::move(*n);
}

// The session plays the DTLS client, so its media goes out under the client pair and the remote
// side's RTCP under the server pair. Four different fill bytes make a swapped key or salt fail to
// decrypt instead of passing by luck.
const std::string kClientKey(16, '\x11'), kClientSalt(14, '\x22'), kServerKey(16, '\x33'), kServerSalt(14, '\x44');
const std::string kClientRecKey(16, '\x55'), kServerRecKey(16, '\x66');

// Passwords come from the names alone, so ice("sess", "peer") and ice("peer", "sess") mirror each
// other: the local password of one is the remote password of the other, and checks signed on one
// side verify on the other.
stun::IceParams ice(const char* local, const char* remote) {
    stun::IceParams p;
    p.local_ufrag = local, p.remote_ufrag = remote;
    p.local_pwd = std::string(local) + "-pwd-0123456789abcdef";
    p.remote_pwd = std::string(remote) + "-pwd-0123456789abcdef";
    return p;
}

// The remote side: answers consent checks (when told to), decrypts what
// arrives and sends signed feedback.
class Remote {
public:
    // Reading uses the client keys and writing the server keys, the reverse of what start() gives
    // the session. The thread comes last because loop() uses the socket and the record keys as
    // soon as it runs.
    Remote() : net_(open_net()), rtp_(kClientKey, kClientSalt), rtcp_in_(kClientKey, kClientSalt), rtcp_out_(kServerKey, kServerSalt) {
        records_.set_write(kServerRecKey, std::string(4, 's'));
        records_.set_read(kClientRecKey, std::string(4, 'c'));
        records_.set_write_epoch(1);
        // Bounds each wait in loop(), so that stop_ is looked at again even when nothing arrives;
        // the join in the destructor depends on it.
        net_.set_read_timeout(milliseconds(20));
        thread_ = std::thread([this] { loop(); });
    }
    ~Remote() {
        stop_ = true;
        thread_.join();
    }
    uint16_t port() const { return net_.local_port(); }
    void set_session(uint16_t port) { session_ = {loopback(port), false}; }

    std::atomic<bool> answer_checks{true};
    // -1 matches no packet: loop() compares it with 0 to 65535, or with -2 for a datagram too
    // short to hold a sequence number.
    std::atomic<int> drop_sequence{-1};  // one RTP sequence number to lose once
    std::atomic<int> checks_seen{0}, reports{0}, byes{0}, alerts{0};

    std::vector<srtp::Unprotected> media() {
        std::lock_guard<std::mutex> lock(mutex_);
        return media_;
    }
    void send_raw(const std::string& d) { net_.send(d, session_); }
    void send_rtcp(const std::string& plain) { send_raw(*rtcp_out_.protect_rtcp(plain)); }
    std::string sealed_alert() { return records_.seal(dtls::kAlert, std::string("\x02\x00", 2)); }
    const stun::IceParams ice_ = ice("peer", "sess");

private:
    void loop() {
        char buf[4096];
        while (!stop_) {
            const auto got = net_.recv(buf, sizeof buf);
            if (!got.got) continue;
            const std::string d(buf, got.got->length);
            if (const auto m = stun::Message::parse(d)) {
                // Counted before the decision to answer, so a test can see that a check came even
                // while the remote side keeps silent.
                ++checks_seen;
                if (!answer_checks) continue;
                if (const auto a = stun::answer_check(ice_, *m, got.got->route.addr, false)) net_.send(a->response, got.got->route);
                continue;
            }
            if (dtls::is_dtls(d)) {
                for (const dtls::Record& r : dtls::parse_records(d, records_))
                    if (r.type == dtls::kAlert && r.epoch == 1) ++alerts;
                continue;
            }
            // RTP and RTCP share the port and differ in the second byte. Payload type 102 gives
            // 102, or 230 with the marker bit, and 111 gives 111 or 239, so neither falls into the
            // RTCP range.
            if (d.size() >= 2 && uint8_t(d[1]) >= 192 && uint8_t(d[1]) <= 223) {
                if (const auto p = rtcp_in_.unprotect(d)) {
                    bool bye = false;
                    // Walks a compound packet. The length field counts 32-bit words after the
                    // first, so a value of 6 moves on by 4 + 24 = 28 bytes; even a zero length
                    // moves on by 4, which keeps the loop finite.
                    for (size_t at = 0; at + 4 <= p->size();) {
                        const uint8_t type = uint8_t((*p)[at + 1]);
                        if (type == 200) ++reports;
                        if (type == 203) bye = true;
                        at += 4 + 4 * (size_t(uint8_t((*p)[at + 2])) << 8 | uint8_t((*p)[at + 3]));
                    }
                    if (bye) ++byes;
                }
                continue;
            }
            // Lost on the way: before the receiver has seen it, so that the
            // retransmission is no replay.
            const int seq = d.size() >= 4 ? uint8_t(d[2]) << 8 | uint8_t(d[3]) : -2;
            if (seq == drop_sequence.load()) {
                // Disarmed at once, so the retransmission under the same sequence number gets
                // through.
                drop_sequence = -1;
                continue;
            }
            auto u = rtp_.unprotect(d);
            if (!u) continue;
            std::lock_guard<std::mutex> lock(mutex_);
            media_.push_back(std::move(*u));
        }
    }
    webrtc::net::Net net_;
    srtp::RtpReceiver rtp_;
    srtp::RtcpReceiver rtcp_in_;
    srtp::Sender rtcp_out_;
    dtls::RecordLayer records_;
    webrtc::net::Route session_;
    std::mutex mutex_;
    std::vector<srtp::Unprotected> media_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A clock that tests move forward.
struct FakeClock {
    // Shared, because the function handed to the session keeps its own reference to the offset
    // while the test goes on moving it.
    std::shared_ptr<std::atomic<int64_t>> offset_ms = std::make_shared<std::atomic<int64_t>>(0);
    std::function<peer::Instant()> fn() const {
        auto o = offset_ms;
        return [o] { return peer::Clock::now() + milliseconds(o->load()); };
    }
    void advance(milliseconds d) { *offset_ms += d.count(); }
};

// Members are destroyed from the last up, so the session ends first, while the remote side and the
// clock are still there.
struct Setup {
    Remote remote;
    FakeClock clock;
    std::unique_ptr<peer::Session> session;
};

std::unique_ptr<Setup> start(bool video, bool audio) {
    auto s = std::make_unique<Setup>();
    peer::Linked l{ice("sess", "peer"), {}, open_net(), std::nullopt, std::nullopt, {loopback(s->remote.port()), false}};
    l.dtls.client_key = kClientKey, l.dtls.client_salt = kClientSalt;
    l.dtls.server_key = kServerKey, l.dtls.server_salt = kServerSalt;
    l.dtls.records.set_write(kClientRecKey, std::string(4, 'c'));
    l.dtls.records.set_read(kServerRecKey, std::string(4, 's'));
    l.dtls.records.set_write_epoch(1);
    if (video) l.video.emplace(102);
    if (audio) l.audio.emplace(111);
    // Must come before l is moved into the session, and gives the remote side its target before it
    // sends anything.
    s->remote.set_session(l.net.local_port());
    auto started = peer::Session::start(std::move(l), s->clock.fn());
    EXPECT_EQ(started.error, "");
    s->session = std::move(started.session);
    return s;
}

using tavun_test::eventually;

// A moment for the session's thread to answer a step of the test's clock;
// a late answer only makes the next step come first.
template <class F>
void for_a_moment(F f) {
    for (int i = 0; i < 100 && !f(); ++i) std::this_thread::sleep_for(milliseconds(10));
}

// The length is given because a plain literal would end at its first zero byte and leave the start
// code empty.
const std::string kSc("\0\0\0\1", 4);
const std::string kSps("\x67\x42\xc0\x1f\xda\x01", 6), kPps("\x68\xce\x3c\x80", 4);
// The low five bits of a unit's first byte give its type: 7 and 8 for the parameter sets, and 0x65
// gives 5, a key frame slice. A size of 3000 makes a slice of 3002 bytes.
std::string key_unit(size_t size) { return kSc + kSps + kSc + kPps + kSc + "\x65\x88" + std::string(size, 'k'); }

// The remote side's packets through the receiving jitter buffer and
// depacketiser.
std::vector<stream::receive::Es> reassemble(const std::vector<srtp::Unprotected>& media, int* plis) {
    recv::JitterBuffer jb{milliseconds(250)};
    recv::Depacketizer d;
    std::vector<stream::receive::Es> out;
    // Inserted in order of arrival but keyed by the index, so a retransmitted packet that came
    // last still takes its place in the middle.
    for (const auto& u : media) jb.insert(u.index, u.packet);
    for (const recv::Entry& e : jb.pop(recv::Instant{} + std::chrono::hours(1))) *plis += d.feed(e, 0, out) ? 1 : 0;
    return out;
}

// Generic NACK: 0xcd is type 205, here with format 1, and length 3 means 16 bytes in all. The two
// zero bytes at the end are the mask of further lost packets, so just seq is asked for.
std::string nack(uint32_t media_ssrc, uint16_t seq) {
    std::string p("\x81\xcd\x00\x03", 4);
    for (uint32_t v : {1u, media_ssrc}) p += char(v >> 24), p += char(v >> 16), p += char(v >> 8), p += char(v);
    p += char(seq >> 8), p += char(seq), p += '\0', p += '\0';
    return p;
}
std::string pli(uint32_t media_ssrc) {
    std::string p("\x81\xce\x00\x02", 4);
    for (uint32_t v : {1u, media_ssrc}) p += char(v >> 24), p += char(v >> 16), p += char(v >> 8), p += char(v);
    return p;
}

TEST(MediaSession, VideoAndAudioArriveWithReports) {
    auto s = start(true, true);
    // A new session asks for a key frame by itself, and taking the request clears it.
    EXPECT_TRUE(s->session->take_keyframe_request());
    EXPECT_FALSE(s->session->take_keyframe_request());
    ASSERT_FALSE(s->session->video(key_unit(3000), 0));
    ASSERT_FALSE(s->session->audio("opus-frame", 0));
    ASSERT_FALSE(s->session->video(kSc + "\x41\x9a" + std::string(100, 's'), 33));
    // Seven packets: the two parameter sets, the key frame's three
    // fragments, the audio frame and the P frame (waiting for six let a
    // loaded machine read the media before the P frame had come).
    ASSERT_TRUE(eventually([&] { return s->remote.media().size() >= 7 && s->remote.reports >= 2; }));
    std::vector<srtp::Unprotected> video;
    for (const auto& u : s->remote.media())
        if ((uint8_t(u.packet[1]) & 0x7F) == 102) video.push_back(u);
    int plis = 0;
    const auto es = reassemble(video, &plis);
    ASSERT_EQ(es.size(), 3u);
    EXPECT_EQ(es[0].kind, stream::receive::Es::VideoConfig);
    EXPECT_TRUE(es[1].key);
    EXPECT_EQ(es[2].pts - es[1].pts, 33);
    EXPECT_EQ(plis, 0);
    // Within the second no further report goes out.
    EXPECT_EQ(s->remote.reports.load(), 2);
    // Sent before the clock moves, so it should bring no report. The frame after the jump brings
    // the third, for video alone, as no more audio is sent.
    ASSERT_FALSE(s->session->video(kSc + "\x41\x9a" + "x", 66));
    s->clock.advance(milliseconds(1000));
    ASSERT_FALSE(s->session->video(kSc + "\x41\x9a" + "y", 1066));
    EXPECT_TRUE(eventually([&] { return s->remote.reports.load() == 3; }));
}

TEST(MediaSession, NackUnderLossAndPli) {
    auto s = start(true, false);
    const uint32_t ssrc = s->session->video_track()->packetizer.ssrc();
    const uint16_t first = s->session->video_track()->packetizer.sequence();
    // Armed before any video is sent. The cast wraps as the wire does: a first of 65534 makes this
    // 0, not 65536.
    s->remote.drop_sequence = uint16_t(first + 2);
    ASSERT_FALSE(s->session->video(key_unit(4000), 0));  // four packets or more
    ASSERT_TRUE(eventually([&] { return s->remote.media().size() >= 3; }));
    int plis = 0;
    EXPECT_TRUE(reassemble(s->remote.media(), &plis).size() < 2) << "the unit is incomplete";
    s->remote.send_rtcp(nack(ssrc, uint16_t(first + 2)));
    ASSERT_TRUE(eventually([&] { return reassemble(s->remote.media(), &plis).size() == 2; }));
    // A NACK for something never sent resends nothing.
    const size_t before = s->remote.media().size();
    s->remote.send_rtcp(nack(ssrc, uint16_t(first + 500)));
    s->remote.send_rtcp(pli(ssrc));
    EXPECT_TRUE(eventually([&] { return s->session->take_keyframe_request(); }));
    EXPECT_EQ(s->remote.media().size(), before);
}

TEST(MediaSession, ConsentNeedsSignedAnswersToOwnChecks) {
    struct Case {
        const char* name;
        bool answer;
        std::function<void(Remote&)> noise;  // sent on every step
        bool expires;
    };
    const Case cases[] = {
        {"answered checks keep it", true, nullptr, false},
        {"silence ends it", false, nullptr, true},
        {"unsigned answers do not count", false,
         [](Remote& r) {
             stun::TransactionId id{};
             r.send_raw(stun::Builder(stun::kBindingSuccess, id).finish(std::nullopt));
         },
         true},
        {"signed answers to checks never sent do not count", false,
         [](Remote& r) {
             stun::TransactionId id{};
             // The signature is right, as ice_.local_pwd is the session's remote password. What is
             // wrong is the transaction id, which matches no check the session sent.
             id[0] = 7;
             r.send_raw(stun::Builder(stun::kBindingSuccess, id).finish(r.ice_.local_pwd));
         },
         true},
        {"RTCP that does not authenticate is no traffic", false,
         [](Remote& r) { r.send_raw(std::string("\x80\xc8\x00\x06", 4) + std::string(40, 'z')); }, true},
        {"signed RTCP is traffic", false, [](Remote& r) { r.send_rtcp(pli(1)); }, false},
    };
    for (const Case& c : cases) {
        auto s = start(true, false);
        // Set after the session has started, so a first check may already have been answered. The
        // steps cover 32 s, which leaves room for that.
        s->remote.answer_checks = c.answer;
        // 16 steps of 2 s: past the 30 s limit.
        for (int step = 0; step < 16 && !s->session->closed(); ++step) {
            // Read before the clock moves, so that a check set off by this step counts as new.
            const int seen = s->remote.checks_seen;
            s->clock.advance(milliseconds(2000));
            // Sent after the jump, so it arrives at the new time; if it counted as traffic, each
            // step would put off the expiry.
            if (c.noise) c.noise(s->remote);
            for_a_moment([&] { return s->remote.checks_seen > seen || s->session->closed(); });
        }
        if (c.expires) eventually([&] { return s->session->closed(); });
        else std::this_thread::sleep_for(milliseconds(300));
        EXPECT_EQ(s->session->closed(), c.expires) << c.name;
        const auto e = s->session->video("x", 0);
        if (c.expires) {
            EXPECT_EQ(e.value_or(""), "WebRTC: the peer stopped answering (consent expired)") << c.name;
        } else {
            EXPECT_FALSE(e) << c.name;
        }
    }
}

// Both false alerts carry the body of the real one, 02 00, so accepting either without
// authentication would close the session. The first is a whole 15-byte record: type 21, version,
// epoch 0, six bytes of sequence number, length 2 and the body.
TEST(MediaSession, OnlyAnAuthenticatedAlertCloses) {
    auto s = start(false, true);
    // A plaintext alert (epoch 0), and an epoch-1 record under other keys.
    s->remote.send_raw(std::string("\x15\xfe\xfd\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x02\x00", 15));
    dtls::RecordLayer stranger;
    // Same epoch and same 4-byte salt as the real remote side; the key alone differs.
    stranger.set_write(std::string(16, '\x77'), std::string(4, 's'));
    stranger.set_write_epoch(1);
    s->remote.send_raw(stranger.seal(dtls::kAlert, std::string("\x02\x00", 2)));
    std::this_thread::sleep_for(milliseconds(400));
    EXPECT_FALSE(s->session->closed());
    s->remote.send_raw(s->remote.sealed_alert());
    ASSERT_TRUE(eventually([&] { return s->session->closed(); }));
    EXPECT_EQ(s->session->audio("x", 0).value_or(""), "WebRTC: the peer closed the connection");
    // Closed by the remote side: no goodbye.
    s->session->close();
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(s->remote.byes.load(), 0);
    EXPECT_EQ(s->remote.alerts.load(), 0);
}

TEST(MediaSession, CloseSaysGoodbyeOnce) {
    auto s = start(true, true);
    s->session->close();
    s->session->close();
    EXPECT_EQ(s->session->video("x", 0).value_or(""), "WebRTC: the connection is closed");
    // Destroying a session that is already closed must not say goodbye again.
    s->session.reset();
    // Waits for at least one of each and checks for exactly one after a pause; comparing at once
    // would miss a second that came late.
    ASSERT_TRUE(eventually([&] { return s->remote.byes.load() >= 1 && s->remote.alerts.load() >= 1; }));
    std::this_thread::sleep_for(milliseconds(200));
    // The remote side counts datagrams that hold a BYE, so a separate one for each of the two
    // tracks would give 2.
    EXPECT_EQ(s->remote.byes.load(), 1);
    EXPECT_EQ(s->remote.alerts.load(), 1);
    // Without tracks: no RTCP, only the close_notify.
    auto bare = start(false, false);
    EXPECT_FALSE(bare->session->video("x", 0));
    bare->session->close();
    ASSERT_TRUE(eventually([&] { return bare->remote.alerts.load() == 1; }));
    EXPECT_EQ(bare->remote.byes.load(), 0);
}

}  // namespace
