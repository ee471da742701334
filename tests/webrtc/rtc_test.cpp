// The in-process session built-ins: ids, offers and answers between a
// sending and a receive-only session, the ICE server list, the refusals,
// the "rtc:" URLs that start sessions (taken once, then gone), and two
// sessions of one process linked (the receiver offers actpass and becomes
// the DTLS server) with a broadcast published into one and the other
// recorded into an MP4 that ffprobe reads, and a receiver's link that keeps
// its own ICE and DTLS timers past a short receiver limit.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <unistd.h>

#include "errors/errors.h"
#include "oracle.h"
#include "stream/api.h"
#include "stream/publisher.h"
#include "stream/receive.h"
#include "stream/webrtc/cert.h"
#include "stream/webrtc/dtls.h"
#include "stream/webrtc/sdp.h"
#include "stream/webrtc/stun.h"
#include "stream/webrtc/rtc.h"
#include "support/oracle_process.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"

using namespace tavun;
namespace rtc = tavun::webrtc::rtc;

namespace {

std::string raised_by(const std::function<void()>& f) {
    try {
        f();
    } catch (const errors::Raise& r) {
        EXPECT_EQ(r.class_name(), "RuntimeException");
        return r.message();
    }
    return "";
}

Pval arr(std::initializer_list<std::pair<const char*, Pval>> items) {
    TavunArray a = TavunArray::with_capacity(items.size());
    for (const auto& [k, v] : items) a.set(value::from_str(k), v);
    return value::from_array(a);
}
Pval list(std::initializer_list<Pval> items) {
    TavunArray a = TavunArray::with_capacity(items.size());
    for (Pval v : items) a.append_entry(value::integer(int64_t(a.count())), v);
    return value::from_array(a);
}
Pval str(const std::string& s) { return value::from_str(s); }
const Pval yes = value::boolean(true), no = value::boolean(false);

void use_loopback() {
    webrtc::Address a;
    a.ip[0] = 127, a.ip[3] = 1;
    a.port = 9;
    rtc::set_public_probe(a);
}

TEST(RtcSession, IdsNegotiationAndClose) {
    use_loopback();
    // A create that throws consumes no id.
    const int64_t before = value::to_int(rtc::create_value(yes, yes, list({}), arr({})));
    EXPECT_EQ(raised_by([] { rtc::create_value(yes, yes, list({}), arr({{"relay", yes}})); }),
              "RtcSession: iceTransportPolicy 'relay' needs a turn: server in iceServers");
    EXPECT_EQ(raised_by([] { rtc::create_value(yes, yes, list({str("turns:h:5349")}), arr({{"relay", yes}})); }),
              "RtcSession: iceTransportPolicy 'relay' needs a turn: server in iceServers");
    const int64_t sender = value::to_int(rtc::create_value(yes, no, list({}), arr({})));
    EXPECT_EQ(sender, before + 1);
    // "receive" ignores the track arguments.
    const int64_t receiver = value::to_int(rtc::create_value(yes, yes, value::null(), arr({{"receive", yes}})));
    EXPECT_EQ(receiver, sender + 1);

    const std::string offer = value::to_string_lossy(rtc::offer_value(value::integer(receiver)));
    EXPECT_NE(offer.find("a=recvonly"), std::string::npos);
    EXPECT_EQ(raised_by([&] { rtc::answer_value(value::integer(receiver), str(offer)); }),
              "WebRTC: a receiving connection makes the offer (RtcSession::offer())");
    const std::string answer = value::to_string_lossy(rtc::answer_value(value::integer(sender), str(offer)));
    EXPECT_NE(answer.find("a=sendonly"), std::string::npos);
    EXPECT_TRUE(value::is_truthy(rtc::accept_value(value::integer(receiver), str(answer))));
    EXPECT_EQ(raised_by([&] { rtc::accept_value(value::integer(receiver), str("v=0")); }).rfind("SDP: ", 0), 0u);

    EXPECT_EQ(raised_by([] { rtc::offer_value(value::integer(999999)); }), "RtcSession: unknown or already started connection");
    EXPECT_TRUE(value::is_truthy(rtc::close_value(value::integer(before))));
    EXPECT_FALSE(value::is_truthy(rtc::close_value(value::integer(before))));
    EXPECT_FALSE(value::is_truthy(rtc::close_value(value::integer(999999))));
    rtc::close_value(value::integer(sender));
    rtc::close_value(value::integer(receiver));
}

TEST(RtcSession, UrlsStartOnce) {
    use_loopback();
    const int64_t sender = value::to_int(rtc::create_value(yes, yes, list({}), arr({})));
    const int64_t receiver = value::to_int(rtc::create_value(no, no, list({}), arr({{"receive", yes}})));
    // A sending session opened as a source: refused, and gone.
    // Leading zeros do not count against the 64-bit range.
    const std::string surl = "rtc:+000000000000000000000" + std::to_string(sender);
    auto r = stream::receive::open(surl, std::chrono::seconds(1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "RtcSession: this session sends; start() it instead");
    EXPECT_EQ(stream::receive::open(surl, std::chrono::seconds(1)).error(), "RtcSession: unknown or already started connection");
    EXPECT_FALSE(value::is_truthy(rtc::close_value(value::integer(sender))));
    // A receive-only session as a broadcast's output, and one without a
    // remote description as a source.
    const std::string rurl = "rtc:" + std::to_string(receiver);
    const int64_t r2 = value::to_int(rtc::create_value(no, no, list({}), arr({{"receive", yes}})));
    EXPECT_EQ(stream::publisher::open_sink(rurl, 255, true).error(),
              "RtcSession: this session receives; open its url() with StreamReceiver or Video");
    EXPECT_EQ(stream::receive::open("rtc:" + std::to_string(r2), std::chrono::seconds(1)).error(),
              "RtcSession: no remote description yet (setRemoteDescription())");
    const int64_t s2 = value::to_int(rtc::create_value(yes, yes, list({}), arr({})));
    EXPECT_EQ(stream::publisher::open_sink("rtc:" + std::to_string(s2), 2, true).error(),
              "RtcSession: no remote description yet (answer() or setRemoteDescription())");
    for (const char* bad : {"rtc:", "rtc:x1", "rtc:12a", "rtc:99999999999999999999"})
        EXPECT_EQ(stream::receive::open(bad, std::chrono::seconds(1)).error(), std::string("bad RtcSession url ") + bad) << bad;
}

TEST(RtcSession, IceServersAgainstCoturn) {
    NET_REQUIRE("turnserver");
    use_loopback();
    // turnserver takes no port 0: one its process came to hold.
    net_test::ServerProgram server(
        webrtc_test::coturn_command,
        net_test::ServerProgram::TOLD, SOCK_DGRAM);
    const int port = server.port();
    ASSERT_GT(port, 0) << "turnserver did not start";
    const std::string turn = "turn:127.0.0.1:" + std::to_string(port);
    // The TCP one is skipped, the plain one chosen with the entry's
    // credentials, a later one ignored; relay-only offers list only the relay.
    const Pval servers = list({str("stun:127.0.0.1:" + std::to_string(port)),
                               arr({{"urls", list({str(turn + "?transport=tcp"), str(turn)})}, {"username", str("u")}, {"credential", str("p")}}),
                               arr({{"url", str("turn:192.0.2.1")}})});
    const int64_t id = value::to_int(rtc::create_value(yes, yes, servers, arr({{"relay", yes}})));
    const std::string offer = value::to_string_lossy(rtc::offer_value(value::integer(id)));
    EXPECT_NE(offer.find("typ relay"), std::string::npos) << offer;
    EXPECT_EQ(offer.find("typ host"), std::string::npos) << offer;
    rtc::close_value(value::integer(id));
    EXPECT_EQ(raised_by([&] {
                  rtc::create_value(yes, yes, list({arr({{"urls", str(turn)}, {"username", str("u")}, {"credential", str("bad")}})}),
                                    arr({{"relay", yes}}));
              }),
              "RtcSession: TURN " + turn + ": the username or credential was refused");
}

std::string run(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        for (int c; (c = std::fgetc(p)) != EOF;) out += static_cast<char>(c);
        ::pclose(p);
    }
    return out;
}

int64_t entry(Pval a, const char* key) { return value::to_int(value::array_block(a)->get(str(key))); }

TEST(RtcSession, TwoSessionsLinkAndTheRecordingHasFrames) {
    NET_REQUIRE("ffmpeg");
    NET_REQUIRE("ffprobe");
    use_loopback();
    char tmpl[] = "/tmp/webrtc_rtc_XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    const std::string dir = tmpl;
    ASSERT_EQ(std::system(("ffmpeg -loglevel error -f lavfi -i testsrc=size=320x240 -frames:v 1 " + dir + "/frame.png && "
                           "ffmpeg -loglevel error -f lavfi -i sine=frequency=440:duration=3 -ar 48000 " + dir + "/tone.wav")
                              .c_str()),
              0);
    // The script's steps: a sending and a receive-only session, the
    // receiver's offer to the sender, the answer back.
    const int64_t sender = value::to_int(rtc::create_value(yes, yes, list({}), arr({})));
    const int64_t receiver = value::to_int(rtc::create_value(no, no, list({}), arr({{"receive", yes}})));
    const std::string offer = value::to_string_lossy(rtc::offer_value(value::integer(receiver)));
    const std::string answer = value::to_string_lossy(rtc::answer_value(value::integer(sender), str(offer)));
    EXPECT_NE(offer.find("a=setup:actpass"), std::string::npos);
    EXPECT_NE(answer.find("a=setup:active"), std::string::npos);
    EXPECT_TRUE(value::is_truthy(rtc::accept_value(value::integer(receiver), str(answer))));

    const Pval options = arr({{"layers", list({arr({{"type", str("image")}, {"path", str(dir + "/frame.png")}})})},
                              {"audio", list({arr({{"type", str("file")}, {"path", str(dir + "/tone.wav")}})})},
                              {"width", value::integer(320)},
                              {"height", value::integer(240)},
                              {"fps", value::integer(15)}});
    const int64_t broadcast = value::to_int(stream::api::start_value(str("rtc:" + std::to_string(sender)), options));
    const std::string out = dir + "/out.mp4";
    std::string error;
    Pval got = value::null();
    try {
        got = stream::api::record_value(str("rtc:" + std::to_string(receiver)), str(out), value::integer(2), value::integer(20));
    } catch (const errors::Raise& r) {
        error = r.message();
    }
    const Pval status = stream::api::stop_value(value::integer(broadcast));
    ASSERT_EQ(error, "") << value::to_string_lossy(value::array_block(status)->get(str("error")));
    const int64_t frames = entry(got, "video_frames"), sounds = entry(got, "audio_frames");
    EXPECT_GE(frames, 20);
    EXPECT_GT(sounds, 0);
    const auto packets = [&](const char* stream) {
        return std::atoll(run("ffprobe -v error -select_streams " + std::string(stream) +
                              " -count_packets -show_entries stream=nb_read_packets -of csv=p=0 '" + out + "'")
                              .c_str());
    };
    EXPECT_EQ(packets("v"), frames);
    EXPECT_EQ(packets("a"), sounds);
    EXPECT_EQ(run("ffprobe -v error -select_streams v -show_entries stream=codec_name,width,height -of csv=p=0 '" + out + "'"),
              "h264,320,240\n");
    std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace

// The far end of a receive-only session, on a loopback socket: it answers
// the receiver's ICE checks from the (ignore + 1)-th one on, lets the first
// `drop` DTLS datagrams go unanswered and then runs the handshake as the
// DTLS server, so the receiver's own timers decide how long the link waits.
class LateFarEnd final : public webrtc::dtls::Transport {
public:
    LateFarEnd(int ignore, int drop) : ignore_(ignore), drop_(drop) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
        socklen_t len = sizeof at;
        bound_ = bound_ && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len) == 0;
        port_ = ntohs(at.sin_port);
        const timeval tick{0, 20000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    }
    ~LateFarEnd() override {
        if (fd_ >= 0) ::close(fd_);
    }
    bool bound() const { return bound_; }
    uint16_t port() const { return port_; }
    webrtc::stun::IceParams ice;

    std::optional<std::string> send(std::string_view datagram) override {
        ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&from_), sizeof from_);
        return std::nullopt;
    }
    Received recv(std::chrono::milliseconds timeout) override {
        if (held_) {
            Received r{{}, std::move(held_)};
            held_.reset();
            return r;
        }
        const auto until = std::chrono::steady_clock::now() + timeout;
        char buf[4096];
        while (std::chrono::steady_clock::now() < until && !stop) {
            socklen_t flen = sizeof from_;
            const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from_), &flen);
            if (n <= 0) continue;
            const std::string_view got(buf, size_t(n));
            if (const auto m = webrtc::stun::Message::parse(got)) {
                webrtc::Address a;
                std::memcpy(a.ip.data(), &from_.sin_addr, 4);
                a.port = ntohs(from_.sin_port);
                if (const auto reply = webrtc::stun::answer_check(ice, *m, a, false))
                    if (++checks > ignore_) send(reply->response);
                continue;
            }
            if (dropped < drop_) {
                ++dropped;
                continue;
            }
            return {{}, std::string(got)};
        }
        return {};
    }
    // Answers checks until the first DTLS datagram it keeps, then accepts.
    webrtc::dtls::ConnectResult serve(const webrtc::Certificate& cert, const std::string& client_fingerprint) {
        while (!stop && !held_) held_ = recv(std::chrono::milliseconds(50)).bytes;
        if (!held_) return {std::nullopt, "stopped"};
        return webrtc::dtls::accept(*this, cert, client_fingerprint);
    }

    std::atomic<bool> stop{false};
    int checks = 0, dropped = 0;

private:
    int fd_ = -1;
    bool bound_ = false;
    uint16_t port_ = 0;
    int ignore_, drop_;
    sockaddr_in from_{};
    std::optional<std::string> held_;
};

// The receiver's time limit bounds neither ICE nor the DTLS handshake: the
// checks go on until the link deadline (the limit but at least 10 s) and the
// ClientHello is sent again by the handshake's own timers (1 s, then 2 s),
// so a far end that answers only after a 1 s limit is still linked.
TEST(RtcSession, TheLinkKeepsItsOwnTimersPastTheReceiversLimit) {
    use_loopback();
    struct Row {
        const char* name;
        int ignored_checks;  // one check every 50 ms
        int dropped_dtls;
    };
    const Row rows[] = {
        {"ICE answered from the 31st check on (at least 1.5 s in)", 30, 0},
        {"the first two ClientHellos unanswered (the third goes after 3 s)", 0, 2},
    };
    std::string error;
    const auto cert = webrtc::Certificate::generate(error);
    ASSERT_TRUE(cert) << error;
    for (const Row& row : rows) {
        const int64_t receiver = value::to_int(rtc::create_value(no, no, list({}), arr({{"receive", yes}})));
        const auto offer = webrtc::sdp::parse(value::to_string_lossy(rtc::offer_value(value::integer(receiver))), error);
        ASSERT_TRUE(offer) << error;
        LateFarEnd far(row.ignored_checks, row.dropped_dtls);
        ASSERT_TRUE(far.bound());
        webrtc::sdp::Local local;
        local.ice_ufrag = "latefare";
        local.ice_pwd = "latefarendlatefarend0123";
        local.fingerprint = cert->fingerprint;
        webrtc::Address self;
        self.ip[0] = 127, self.ip[3] = 1;
        self.port = far.port();
        local.candidates = {self};
        local.video = webrtc::sdp::Track{102, 0x1234};
        local.setup = "passive";  // the receiver is the DTLS client
        ASSERT_TRUE(value::is_truthy(rtc::accept_value(value::integer(receiver), str(webrtc::sdp::answer(local, *offer, {})))));
        far.ice.local_ufrag = local.ice_ufrag;
        far.ice.local_pwd = local.ice_pwd;
        far.ice.remote_ufrag = offer->ice_ufrag;
        far.ice.remote_pwd = offer->ice_pwd;
        webrtc::dtls::ConnectResult served;
        std::thread peer([&] { served = far.serve(*cert, offer->fingerprint); });
        auto opened = stream::receive::open("rtc:" + std::to_string(receiver), std::chrono::seconds(1));
        far.stop = true;
        peer.join();
        EXPECT_TRUE(opened) << row.name << ": " << (opened ? "" : opened.error());
        EXPECT_TRUE(served.dtls) << row.name << ": " << served.error;
        EXPECT_GT(far.checks, row.ignored_checks) << row.name;
        EXPECT_EQ(far.dropped, row.dropped_dtls) << row.name;
    }
}
