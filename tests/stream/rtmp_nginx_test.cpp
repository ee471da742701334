// RTMP against a real server: nginx with its RTMP module. A broadcast of
// the publisher (picture and file audio through the platform encoders) is
// read back by ffprobe as H.264 plus AAC and played by our receiver; a
// picture turning from red to blue with a tone is decoded by ffmpeg frame
// by frame as nginx passes it on; our receiver plays a stream that ffmpeg
// pushes and finds its codecs and timing; RTMPS goes through nginx's
// TLS-terminating stream proxy.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <sstream>

#include "media_tools/probe.h"
#include "mp4/mp4.h"
#include "oracle.h"
#include "rtmp_nginx.h"
#include "stream/publisher.h"
#include "stream/receive.h"
#include "stream/record.h"
#include "support/colour_tone.h"
#include "support/eventually.h"

using namespace tavun;
namespace pub = stream::publisher;
using stream::receive::Es;

namespace {

#define REQUIRE_RTMP_MODULE()                                                       \
    do {                                                                            \
        REQUIRE_TOOL("/usr/sbin/nginx");                                            \
        if (::access(stream_test::RTMP_MODULE, R_OK) != 0) {                        \
            if (std::getenv("CI")) FAIL() << "libnginx-mod-rtmp is missing";        \
            GTEST_SKIP() << "libnginx-mod-rtmp is missing";                         \
        }                                                                           \
    } while (0)

}  // namespace

namespace {

// A 160 x 120 picture at 15 frames a second with a file's sine as audio.
pub::PublishConfig broadcast(const std::string& target) {
    pub::PublishConfig config;
    config.target = target;
    auto picture = std::make_shared<image_codec::RgbaImage>();
    picture->width = 160;
    picture->height = 120;
    picture->pixels.assign(160 * 120, 0xFF3366CCu);
    pub::Layer layer;
    layer.source = pub::ImageSource{picture};
    config.layers.push_back(layer);
    auto pcm = std::make_shared<pub::FilePcm>();
    pcm->rate = 48000;
    pcm->channels = 2;
    for (int i = 0; i < 48000; i++) {
        const int16_t v = int16_t(std::lround(8000 * std::sin(i * 0.05)));
        pcm->samples.push_back(v);
        pcm->samples.push_back(v);
    }
    pub::FileSource file;
    file.pcm = pcm;
    config.audio.push_back(file);
    config.width = 160;
    config.height = 120;
    config.fps = 15;
    config.gop = 15;
    config.bitrate = 300000;
    return config;
}

}  // namespace

TEST(StreamRtmpNginx, PublishedBroadcastReadsBackInFfprobe) {
    REQUIRE_RTMP_MODULE();
    REQUIRE_TOOL("ffprobe");
    stream_test::NginxRtmp nginx;
    ASSERT_TRUE(nginx.ready());

    pub::PublishConfig config = broadcast(nginx.url("k"));
    auto started = pub::Publisher::start(config);
    ASSERT_TRUE(started) << std::string(started.error());
    auto& p = **started;
    tavun_test::eventually([&] { return p.status().state != "connecting"; }, std::chrono::milliseconds(10));
    ASSERT_EQ(p.status().state, "live") << p.status().error.value_or("");

    const std::string out = stream_test::run("timeout 60 ffprobe -v error -rw_timeout 20000000 -show_entries "
                                             "stream=codec_name,width,height,sample_rate,channels -of csv=p=0 '" +
                                             nginx.url("k") + "' 2>&1");
    const auto status = p.stop();
    EXPECT_FALSE(status.error) << *status.error;
    EXPECT_GT(status.frames, 0u);
    EXPECT_NE(out.find("h264,160,120"), std::string::npos) << out;
    EXPECT_NE(out.find("aac,48000,2"), std::string::npos) << out;
}

TEST(StreamRtmpNginx, ReceiverPlaysAnFfmpegPush) {
    REQUIRE_RTMP_MODULE();
    REQUIRE_TOOL("ffmpeg");
    stream_test::NginxRtmp nginx;
    ASSERT_TRUE(nginx.ready());
    stream_test::Background push("exec ffmpeg -v error -re -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
                                 "sine=frequency=440:sample_rate=44100 -t 30 -c:v libx264 -g 25 -bf 0 -pix_fmt "
                                 "yuv420p -c:a aac -ac 1 -f flv '" + nginx.url("p") + "' </dev/null >/dev/null 2>&1");
    // nginx answers a play for a stream not yet published by waiting for it.
    auto rx = stream::receive::open(nginx.url("p"), std::chrono::milliseconds(20000));
    ASSERT_TRUE(rx) << std::string(rx.error());
    auto probed = stream::receive::probe(**rx, std::chrono::milliseconds(20000));
    ASSERT_TRUE(probed) << std::string(probed.error());
    EXPECT_EQ(probed->width, 320u);
    EXPECT_EQ(probed->height, 240u);
    ASSERT_TRUE(probed->audio);
    EXPECT_EQ(probed->audio->kind, stream::receive::AudioFormat::Aac);
    EXPECT_EQ(probed->sample_rate, 44100u);
    EXPECT_EQ(probed->channels, 1u);
    // Past the probe: 2 seconds of video in order, key frames every 25.
    std::vector<Es> video;
    int audio = 0;
    for (const Es& e : probed->packets) {
        if (e.kind == Es::Video) video.push_back(e);
        if (e.kind == Es::Audio) audio++;
    }
    while (video.size() < 60) {
        auto n = (*rx)->next();
        ASSERT_TRUE(n) << std::string(n.error());
        ASSERT_TRUE(*n);
        if ((*n)->kind == Es::Video) video.push_back(std::move(**n));
        if ((*n)->kind == Es::Audio) audio++;
    }
    EXPECT_GT(audio, 0);
    int keys = 0;
    for (size_t i = 0; i < video.size(); i++) {
        if (video[i].key) keys++;
        EXPECT_EQ(video[i].pts, video[i].dts);
        if (i > 0) {
            EXPECT_EQ(video[i].dts - video[i - 1].dts, 40) << i;
        }
    }
    EXPECT_GE(keys, 2);
}

// A camera's picture turning from red to blue and a 440 Hz tone, published
// to nginx and recorded by an ffmpeg player that asked for the stream
// before it began: ffmpeg decodes every picture with the colour of its time
// and the tone at its level.
TEST(StreamRtmpNginx, ColoursAndToneDecodeInFfmpeg) {
    REQUIRE_RTMP_MODULE();
    REQUIRE_TOOL("ffmpeg");
    stream_test::NginxRtmp nginx(false, true);  // the player hears the publisher leave, and ends
    ASSERT_TRUE(nginx.ready());
    const std::string dir = stream_test::temp_dir();
    const std::string got = dir + "/got.flv";
    // Joined however the test ends: the player stops when the publisher
    // leaves, or at its time-out when none came.
    std::jthread player([&] {
        std::system(("timeout 90 ffmpeg -v error -rw_timeout 60000000 -i '" + nginx.url("colours") +
                     "' -map 0 -c copy -f flv '" + got + "' </dev/null >'" + dir + "/player.log' 2>&1")
                        .c_str());
    });
    // nginx notes the play before any frame is published.
    tavun_test::eventually([&] { return nginx.log().find("play: name='colours'") != std::string::npos; },
                           std::chrono::milliseconds(10));
    EXPECT_NE(nginx.log().find("play: name='colours'"), std::string::npos);

    const uint64_t camera = 0x7e57c0102;
    auto started = pub::Publisher::start(colour_tone::colour_switch_config(nginx.url("colours"), camera));
    ASSERT_TRUE(started) << std::string(started.error());
    auto& p = **started;
    tavun_test::eventually([&] { return p.status().state != "connecting"; }, std::chrono::milliseconds(10));
    const colour_tone::Switched s = colour_tone::switch_colours(p, camera, 10, 45);
    const auto status = p.stop();
    player.join();
    ASSERT_TRUE(s.done) << status.state << " " << status.error.value_or("");
    EXPECT_FALSE(status.error) << *status.error;
    EXPECT_EQ(stream_test::read_file(dir + "/player.log"), "");

    EXPECT_EQ(colour_tone::check_colours(colour_tone::ffmpeg_frames(got, dir + "/decode.log"), s), "");
    EXPECT_EQ(colour_tone::check_tone(colour_tone::ffmpeg_pcm(got, 48000), 48000), "");
    std::system(("rm -rf '" + dir + "'").c_str());
}

// RTMPS through a TLS-terminating nginx stream proxy whose certificate a
// test CA issued. The client verifies against OpenSSL's default trust store;
// a departure from installing the CA into the machine's store: the traced
// run is a child (this test binary again) whose SSL_CERT_FILE names the test
// CA as that store, so the machine is left as it was.
TEST(StreamRtmpNginx, RtmpsVerifiesAgainstTheDefaultStore) {
    if (const char* url = std::getenv("TAVUN_RTMPS_CHILD_URL")) {
        auto sink = stream::rtmp::RtmpSink::open(url, 10000);
        if (!sink) {
            std::printf("CHILD: %s\n", std::string(sink.error()).c_str());
            return;
        }
        stream::StreamInfo info;
        info.width = 64;
        info.height = 48;
        info.fps = 10;
        info.video = true;
        (*sink)->start(info);
        const auto key = stream_test::bytes({0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0xDA, 0, 0, 0, 1, 0x68, 0xCE, 0x3C,
                                             0x80, 0, 0, 0, 1, 0x65, 0x88, 0x84});
        if (auto e = (*sink)->video({key, 0, true})) std::printf("CHILD: %s\n", e->c_str());
        auto rx = stream::receive::RtmpReceiver::open(url, std::chrono::milliseconds(10000));
        if (!rx) {
            std::printf("CHILD: %s\n", std::string(rx.error()).c_str());
            return;
        }
        for (int i = 1; i < 200; i++) {
            (void)(*sink)->video({key, uint64_t(i) * 100, true});
            auto n = (*rx)->next();
            if (!n || !*n) break;
            if ((*n)->kind == Es::VideoConfig) {
                std::printf("CHILD: played a configuration of %zu bytes\n", (*n)->data.size());
                break;
            }
        }
        (*sink)->close();
        return;
    }
    REQUIRE_RTMP_MODULE();
    REQUIRE_TOOL("openssl");
    if (::access(stream_test::STREAM_MODULE, R_OK) != 0) {
        if (std::getenv("CI")) FAIL() << "libnginx-mod-stream is missing";
        GTEST_SKIP() << "libnginx-mod-stream is missing";
    }
    stream_test::NginxRtmp nginx(true);
    ASSERT_TRUE(nginx.ready());
    const std::string child = std::string(" TAVUN_RTMPS_CHILD_URL='") + nginx.tls_url("s") + "' " + TAVUN_TEST_BINARY +
                              " --gtest_filter=StreamRtmpNginx.RtmpsVerifiesAgainstTheDefaultStore 2>&1";
    const std::string trusted = stream_test::run("SSL_CERT_FILE='" + nginx.ca() + "'" + child);
    EXPECT_NE(trusted.find("CHILD: played a configuration of "), std::string::npos) << trusted;
    const std::string untrusted = stream_test::run("env -u SSL_CERT_FILE -u SSL_CERT_DIR" + child);
    EXPECT_NE(untrusted.find("CHILD: RTMPS: TLS handshake with 127.0.0.1 failed"), std::string::npos) << untrusted;
}

// Our broadcast played back by our receiver through the server.
TEST(StreamRtmpNginx, ReceiverPlaysOurBroadcast) {
    REQUIRE_RTMP_MODULE();
    stream_test::NginxRtmp nginx;
    ASSERT_TRUE(nginx.ready());
    auto started = pub::Publisher::start(broadcast(nginx.url("loop")));
    ASSERT_TRUE(started) << std::string(started.error());
    auto rx = stream::receive::open(nginx.url("loop"), std::chrono::milliseconds(20000));
    ASSERT_TRUE(rx) << std::string(rx.error());
    auto probed = stream::receive::probe(**rx, std::chrono::milliseconds(20000));
    ASSERT_TRUE(probed) << std::string(probed.error());
    EXPECT_EQ(probed->width, 160u);
    EXPECT_EQ(probed->height, 120u);
    EXPECT_EQ(probed->sample_rate, 48000u);
    EXPECT_EQ(probed->channels, 2u);
    int64_t last = -1;
    int video = 0;
    for (int i = 0; i < 200 && video < 30; i++) {
        auto n = (*rx)->next();
        ASSERT_TRUE(n) << std::string(n.error());
        ASSERT_TRUE(*n);
        if ((*n)->kind != Es::Video) continue;
        EXPECT_GT((*n)->dts, last);
        last = (*n)->dts;
        video++;
    }
    EXPECT_EQ(video, 30);
    const auto status = (*started)->stop();
    EXPECT_FALSE(status.error) << *status.error;
}

// Every failure says its cause in words and never carries the stream key:
// a missing file (named by its path), a server that takes the connection
// and never answers, and nginx hanging up on an application it does not
// serve.
TEST(StreamErrorTexts, SayTheCauseWithoutTheKey) {
    const std::string dir = stream_test::temp_dir();
    // A listening socket whose connections wait in the backlog unanswered.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(silent, 4), 0);
    socklen_t len = sizeof at;
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&at), &len), 0);
    const std::string quiet = "rtmp://127.0.0.1:" + std::to_string(ntohs(at.sin_port)) + "/live";

    struct Case {
        std::string name;
        std::function<std::string()> error;
        std::string want;
    };
    const std::string missing = dir + "/none.mp4";
    std::vector<Case> cases = {
        {"missing file",
         [&] {
             auto r = media_tools::media_info(missing);
             return r ? std::string() : r.error();
         },
         missing + ": No such file or directory"},
        {"RTMP time-out",
         [&] {
             auto r = stream::receive::record(quiet + "/secret-key", dir + "/q.mp4", std::chrono::seconds(1), 1);
             return r ? std::string() : std::string(r.error());
         },
         "RTMP handshake: " + std::string(std::strerror(EAGAIN)) + " (os error " + std::to_string(EAGAIN) + ")"},
    };
    std::optional<stream_test::NginxRtmp> nginx;
    if (::access("/usr/sbin/nginx", X_OK) == 0 && ::access(stream_test::RTMP_MODULE, R_OK) == 0) {
        nginx.emplace();
        ASSERT_TRUE(nginx->ready());
        std::string url = nginx->url("secret-key");
        url.replace(url.find("/live/"), 6, "/nosuch/");
        cases.push_back({"unknown application",
                         [url, dir] {
                             auto r = stream::receive::record(url, dir + "/n.mp4", std::chrono::seconds(5), 1);
                             return r ? std::string() : std::string(r.error());
                         },
                         "RTMP: connection lost: the server closed the connection"});
    } else if (std::getenv("CI")) {
        ADD_FAILURE() << "nginx with its RTMP module is missing";
    }
    for (const Case& c : cases) {
        const std::string got = c.error();
        EXPECT_EQ(got, c.want) << c.name;
        EXPECT_EQ(got.find("secret-key"), std::string::npos) << c.name;
    }
    ::close(silent);
}
