// SRT against srt-live-transmit. Our sink publishes an ffmpeg H.264 clip to
// a listening srt-live-transmit, which writes what it receives to a file:
// the file must be exactly the MPEG-TS our muxer makes of the clip, and
// ffprobe must read every frame of it. Our receiver plays ffmpeg's MPEG-TS
// through srt-live-transmit (UDP in, SRT listener out) and must hand out
// exactly what our demuxer reads from the file itself. Both run plain, with
// a passphrase at each key length, and through a relay that drops 5 % of
// the data packets and reorders others, which the retransmissions repair.
// A recording of ffmpeg's stream through the listener reads back in ffprobe.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "srt/srt_support.h"
#include "stream/receive.h"
#include "stream/record.h"
#include "stream/srt.h"
#include "stream/ts.h"
#include "support/eventually.h"

using namespace tavun;
using namespace srt_test;
using stream::receive::Es;

namespace {

struct Case {
    const char* name;
    int pbkeylen;  // 0: no passphrase
    bool lossy;
};

const Case CASES[] = {
    {"plain", 0, false}, {"aes128", 16, false}, {"aes192", 24, false},
    {"aes256", 32, false}, {"plain_lossy", 0, true}, {"aes128_lossy", 16, true},
};

const char* PASSPHRASE = "correct-horse-battery";

std::string options(const Case& c) {
    std::string o = "latency=400";
    if (c.pbkeylen) o += "&passphrase=correct%2Dhorse-battery&pbkeylen=" + std::to_string(c.pbkeylen);
    return o;
}

std::string listener_url(int port, const Case& c) {
    std::string o = "srt://:" + std::to_string(port) + "?mode=listener&latency=400";
    if (c.pbkeylen) o += "&passphrase=" + std::string(PASSPHRASE) + "&pbkeylen=" + std::to_string(c.pbkeylen);
    return o;
}

// Tries the handshake until the listener is up (it answers within seconds).
template <class F>
auto connect_retrying(F connect) {
    auto r = connect();
    for (int i = 0; i < 3 && !r; i++) r = connect();
    return r;
}

class SrtLive : public ::testing::TestWithParam<Case> {};

TEST_P(SrtLive, SinkStreamIsReadBackExactly) {
    REQUIRE_TOOL("srt-live-transmit");
    REQUIRE_TOOL("ffmpeg");
    REQUIRE_TOOL("ffprobe");
    const Case& c = GetParam();
    const auto clip = h264_clip(75);
    ASSERT_EQ(clip.size(), 75u);

    const std::string dir = stream_test::temp_dir();
    const std::string out = dir + "/received.ts";
    UdpCollector collector;
    Transmit listener(1, [&](const std::vector<int>& p) {
        return std::vector<std::string>{"srt-live-transmit", "-q", listener_url(p[0], c),
                                        "udp://127.0.0.1:" + std::to_string(collector.port())};
    });
    const int port = listener.port();
    ASSERT_GT(port, 0) << "srt-live-transmit did not start";
    std::optional<LossyProxy> proxy;
    int target_port = port;
    if (c.lossy) {
        proxy.emplace(port, 0.05, 17);
        target_port = proxy->port();
    }
    const std::string url = "srt://127.0.0.1:" + std::to_string(target_port) + "?" + options(c);
    auto sink = connect_retrying([&] { return stream::srt::SrtSink::connect(url); });
    ASSERT_TRUE(sink) << sink.error();

    stream::StreamInfo info;
    info.video = true;
    ASSERT_FALSE((*sink)->start(info));
    stream::ts::Muxer muxer(true, false, {});
    std::string expected;
    for (size_t i = 0; i < clip.size(); i++) {
        // The last second goes through unharmed, so that nothing is lost
        // without a later packet to reveal the gap.
        if (proxy && i + 25 == clip.size()) proxy->lossy = false;
        for (const auto& p : muxer.video(clip[i])) expected.append(reinterpret_cast<const char*>(p.data()), p.size());
        ASSERT_FALSE((*sink)->video(clip[i])) << "frame " << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The listener delivers after its latency; wait for the whole stream.
    for (int i = 0; i < 300 && collector.size() < expected.size(); i++) {
        ASSERT_FALSE((*sink)->service());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    (*sink)->close();
    listener.stop();
    const std::string got = collector.bytes();
    stream_test::write_file(out, got);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the received transport stream differs from the one sent";
    if (proxy) {
        EXPECT_GT(proxy->dropped.load(), 0);
        EXPECT_GT(proxy->reordered.load(), 0);
        EXPECT_GT(proxy->retransmitted.load(), 0);
    }
    EXPECT_EQ(stream_test::run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                               "stream=codec_name,width,height,nb_read_frames -of csv=p=0 " + out + " | head -1"),
              "h264,160,120,75\n");
    std::filesystem::remove_all(dir);
}

TEST_P(SrtLive, ReceiverPlaysFfmpegThroughListener) {
    REQUIRE_TOOL("srt-live-transmit");
    REQUIRE_TOOL("ffmpeg");
    const Case& c = GetParam();
    const std::string dir = stream_test::temp_dir();
    const std::string clip = dir + "/clip.ts";
    ASSERT_EQ(std::system(("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i "
                           "sine=frequency=440:sample_rate=48000 -t 3 -c:v libx264 -preset ultrafast -bf 0 -g 25 "
                           "-c:a aac -f mpegts " + clip).c_str()),
              0);
    const std::string ts = stream_test::read_file(clip);
    ASSERT_EQ(ts.size() % 188, 0u);
    // What our demuxer makes of the file (the last PES of each stream stays
    // collected until a shutdown would flush it).
    stream::receive::TsDemuxer reference;
    const std::vector<Es> expected = reference.feed(reinterpret_cast<const uint8_t*>(ts.data()), ts.size());
    ASSERT_GT(expected.size(), 100u);

    // The relay's UDP input and its SRT listener.
    Transmit relay(2, [&](const std::vector<int>& p) {
        return std::vector<std::string>{"srt-live-transmit", "-q", "udp://127.0.0.1:" + std::to_string(p[0]),
                                        listener_url(p[1], c)};
    });
    const int udp_port = relay.port(0), port = relay.port(1);
    ASSERT_GT(port, 0) << "srt-live-transmit did not start";
    // The relay passes through a proxy in every case, lossy or not: the
    // feeder sees there when data starts to flow.
    LossyProxy proxy(port, 0.05, 17);
    proxy.lossy = c.lossy;
    const std::string url = "srt://127.0.0.1:" + std::to_string(proxy.port()) + "?" + options(c);
    auto receiver = connect_retrying([&] { return stream::receive::open(url, std::chrono::seconds(3)); });
    ASSERT_TRUE(receiver) << receiver.error();

    // ffmpeg's stream goes into the relay's UDP input once we are connected,
    // seven TS packets to a datagram, paced like a live source. The relay
    // drops what it reads before it has taken our connection in, so null
    // packets (which the demuxer skips) go first, until they come through.
    std::thread feeder([&] {
        Udp udp;
        const sockaddr_in to = loopback(udp_port);
        Bytes null;
        for (int i = 0; i < 7; i++) null.insert(null.end(), {0x47, 0x1F, 0xFF, 0x10}), null.resize(null.size() + 184, 0xFF);
        tavun_test::eventually([&] {
            if (proxy.forwarded != 0) return true;
            udp.send(null, to);
            return false;
        }, std::chrono::milliseconds(10));
        const size_t step = 7 * 188;
        for (size_t at = 0; at < ts.size(); at += step) {
            if (at + 40 * step >= ts.size()) proxy.lossy = false;
            udp.send(Bytes(ts.begin() + long(at), ts.begin() + long(std::min(ts.size(), at + step))), to);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::vector<Es> got;
    const size_t wanted = expected.size();
    while (got.size() < wanted) {
        auto n = (*receiver)->next();
        if (!n) {
            ADD_FAILURE() << n.error() << " after " << got.size() << " packets";
            break;
        }
        if (!*n) break;
        got.push_back(std::move(**n));
    }
    feeder.join();
    ASSERT_GE(got.size(), wanted);
    size_t video = 0, audio = 0;
    for (size_t i = 0; i < wanted; i++) {
        ASSERT_EQ(got[i].kind, expected[i].kind) << i;
        EXPECT_EQ(got[i].pts, expected[i].pts) << i;
        EXPECT_TRUE(got[i].data == expected[i].data) << i;
        video += got[i].kind == Es::Video;
        audio += got[i].kind == Es::Audio;
    }
    EXPECT_GE(video, 70u);
    EXPECT_GE(audio, 130u);
    if (c.lossy) {
        EXPECT_GT(proxy.dropped.load(), 0);
        EXPECT_GT(proxy.retransmitted.load(), 0);
    }
    receiver->reset();
    std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Modes, SrtLive, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// A listener with a passphrase refuses a caller with another one (code
// 1010, with the hint) or none (code 1011).
TEST(SrtLiveRefusal, AListenerWithAPassphraseRefusesTheWrongOneAndNone) {
    REQUIRE_TOOL("srt-live-transmit");
    Udp sink;  // where the listener would pass a stream on
    Transmit listener(1, [&](const std::vector<int>& p) {
        return std::vector<std::string>{
            "srt-live-transmit", "-q",
            "srt://:" + std::to_string(p[0]) + "?mode=listener&passphrase=the-right-one&pbkeylen=16",
            "udp://127.0.0.1:" + std::to_string(sink.port())};
    });
    const int port = listener.port();
    ASSERT_GT(port, 0) << "srt-live-transmit did not start";
    const std::string base = "srt://127.0.0.1:" + std::to_string(port);
    const std::pair<std::string, std::string> cases[] = {
        {"?passphrase=the-wrong-one",
         "SRT: the server rejected the connection (wrong passphrase); check the passphrase"},
        {"", "SRT: the server rejected the connection (password required)"},
    };
    for (const auto& [query, error] : cases) {
        auto r = connect_retrying([&, query = query] { return stream::srt::handshake(base + query); });
        ASSERT_FALSE(r) << query;
        EXPECT_EQ(r.error(), error) << query;
    }
}

}  // namespace

namespace {

// ffmpeg's clip through an srt-live-transmit listener, recorded for two
// seconds from its first key frame: ffprobe reads the recording back with
// as many packets as were written and two seconds long.
TEST(SrtLiveRecord, RecordsTwoSecondsOfAStream) {
    REQUIRE_TOOL("srt-live-transmit");
    REQUIRE_TOOL("ffmpeg");
    REQUIRE_TOOL("ffprobe");
    const Case c{"plain", 0, false};
    const std::string dir = stream_test::temp_dir();
    const std::string clip = dir + "/clip.ts";
    ASSERT_EQ(std::system(("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i "
                           "sine=frequency=440:sample_rate=48000 -t 3 -c:v libx264 -preset ultrafast -bf 0 -g 25 "
                           "-c:a aac -f mpegts " + clip).c_str()),
              0);
    const std::string ts = stream_test::read_file(clip);
    // The relay's UDP input and its SRT listener.
    Transmit relay(2, [&](const std::vector<int>& p) {
        return std::vector<std::string>{"srt-live-transmit", "-q", "udp://127.0.0.1:" + std::to_string(p[0]),
                                        listener_url(p[1], c)};
    });
    const int udp_port = relay.port(0), port = relay.port(1);
    ASSERT_GT(port, 0) << "srt-live-transmit did not start";
    LossyProxy proxy(port, 0.05, 17);
    proxy.lossy = false;
    const std::string url = "srt://127.0.0.1:" + std::to_string(proxy.port()) + "?" + options(c);
    auto receiver = connect_retrying([&] { return stream::receive::open(url, std::chrono::seconds(3)); });
    ASSERT_TRUE(receiver) << receiver.error();
    std::thread feeder([&] {
        Udp udp;
        const sockaddr_in to = loopback(udp_port);
        Bytes null;
        for (int i = 0; i < 7; i++) null.insert(null.end(), {0x47, 0x1F, 0xFF, 0x10}), null.resize(null.size() + 184, 0xFF);
        tavun_test::eventually([&] {
            if (proxy.forwarded != 0) return true;
            udp.send(null, to);
            return false;
        }, std::chrono::milliseconds(10));
        const size_t step = 7 * 188;
        for (size_t at = 0; at < ts.size(); at += step) {
            udp.send(Bytes(ts.begin() + long(at), ts.begin() + long(std::min(ts.size(), at + step))), to);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const std::string out = dir + "/srt.mp4";
    auto recorded = stream::receive::record_from(**receiver, out, std::chrono::seconds(10), 2.0);
    feeder.join();
    receiver->reset();
    ASSERT_TRUE(recorded) << recorded.error();
    EXPECT_EQ(recorded->first, 50u);
    // ffmpeg's muxer sends audio up to 0.7 s behind the video beside it, and
    // the recording ends at the first picture past its length: the audio
    // still on its way then is not recorded.
    EXPECT_GT(recorded->second, 2 * 48000 / 1024 / 2u);
    EXPECT_LE(recorded->second, 2 * 48000 / 1024 + 1u);
    auto packets = [&](const char* stream) {
        return std::strtoull(stream_test::run("ffprobe -v error -select_streams " + std::string(stream) +
                                              " -count_packets -show_entries stream=nb_read_packets -of csv=p=0 '" +
                                              out + "'")
                                 .c_str(),
                             nullptr, 10);
    };
    EXPECT_EQ(packets("v"), recorded->first);
    EXPECT_EQ(packets("a"), recorded->second);
    EXPECT_NEAR(std::atof(stream_test::run("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + out + "'")
                              .c_str()),
                2.0, 0.1);
    std::filesystem::remove_all(dir);
}

}  // namespace
