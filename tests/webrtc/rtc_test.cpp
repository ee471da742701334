// The in-process session built-ins: ids, offers and answers between a
// sending and a receive-only session, the ICE server list, the refusals,
// the "rtc:" URLs that start sessions (taken once, then gone), and two
// sessions of one process linked (the receiver offers actpass and becomes
// the DTLS server) with a broadcast published into one and the other
// recorded into an MP4 that ffprobe reads.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>
#include <cstdlib>
#include <functional>
#include <string>

#include <unistd.h>

#include "errors/errors.h"
#include "stream/api.h"
#include "stream/publisher.h"
#include "stream/receive.h"
#include "stream/record.h"
#include "stream/webrtc/cert.h"
#include "stream/webrtc/ice.h"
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
        [](int port) {
            return std::vector<std::string>{"turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
                                            "--listening-port=" + std::to_string(port), "--lt-cred-mech", "--user=u:p",
                                            "--realm=tavun.test", "--allow-loopback-peers", "--no-cli", "--no-tls",
                                            "--no-dtls", "--no-tcp", "--pidfile=/dev/null"};
        },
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

// A peer that answers every ICE check but never starts the DTLS handshake:
// a recording from it gives up at its time limit with the handshake's
// time-limit text instead of waiting out the handshake's retransmission
// timers (about 40 s). The deadline of the wait below is only a hang check.
TEST(RtcSession, RecordingFromAPeerThatNeverFinishesDtlsKeepsItsLimit) {
    use_loopback();
    const int64_t receiver = value::to_int(rtc::create_value(no, no, list({}), arr({{"receive", yes}})));
    std::string error;
    const auto offer = webrtc::sdp::parse(value::to_string_lossy(rtc::offer_value(value::integer(receiver))), error);
    ASSERT_TRUE(offer) << error;

    // The silent peer: a UDP socket on loopback with ICE credentials of its own.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    socklen_t len = sizeof at;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len), 0);
    const timeval tick{0, 50000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    auto cert = webrtc::Certificate::generate(error);
    ASSERT_TRUE(cert) << error;
    webrtc::sdp::Local local;
    local.ice_ufrag = "silentpe";
    local.ice_pwd = "silentpeersilentpeer0123";
    local.fingerprint = cert->fingerprint;
    webrtc::Address self;
    self.ip[0] = 127, self.ip[3] = 1;
    self.port = ntohs(at.sin_port);
    local.candidates = {self};
    local.video = webrtc::sdp::Track{102, 0x1234};
    local.setup = webrtc::ice::answer_setup(offer->setup);
    const std::string answer = webrtc::sdp::answer(local, *offer, {});
    ASSERT_TRUE(value::is_truthy(rtc::accept_value(value::integer(receiver), str(answer))));
    webrtc::stun::IceParams ice;
    ice.local_ufrag = local.ice_ufrag;
    ice.local_pwd = local.ice_pwd;
    ice.remote_ufrag = offer->ice_ufrag;
    ice.remote_pwd = offer->ice_pwd;
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0}, dtls_seen{0};
    std::thread peer([&] {
        char buf[2048];
        while (!stop) {
            sockaddr_in from{};
            socklen_t flen = sizeof from;
            const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
            if (n <= 0) continue;
            const auto m = webrtc::stun::Message::parse(std::string_view(buf, size_t(n)));
            if (!m) {
                dtls_seen++;  // the handshake's datagrams go unanswered
                continue;
            }
            webrtc::Address a;
            std::memcpy(a.ip.data(), &from.sin_addr, 4);
            a.port = ntohs(from.sin_port);
            if (const auto reply = webrtc::stun::answer_check(ice, *m, a, false)) {
                ::sendto(fd, reply->response.data(), reply->response.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
                answered++;
            }
        }
    });

    std::promise<stream::receive::Recorded> done;
    auto result = done.get_future();
    const std::string dir = testing::TempDir();
    std::thread recording([&] {
        done.set_value(stream::receive::record("rtc:" + std::to_string(receiver), dir + "/never.mp4",
                                               std::chrono::seconds(3), 3.0));
    });
    const bool ended = result.wait_for(std::chrono::seconds(25)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the recording outlived its 3 s limit by far";
    recording.join();
    stop = true;
    peer.join();
    ::close(fd);
    const auto r = result.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "WebRTC: the peer did not finish the DTLS handshake within the time limit");
    EXPECT_GT(answered.load(), 0);
    EXPECT_EQ(::access((dir + "/never.mp4").c_str(), F_OK), -1);
}
