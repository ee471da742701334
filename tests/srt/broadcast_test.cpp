// A broadcast of the publisher to an srt:// target: the sink selection
// opens the SRT output, srt-live-transmit takes the stream as listener and
// passes it on over UDP, and ffprobe finds the picture's H.264 and the
// file audio's AAC in it; a picture turning from red to blue with a tone,
// taken the same way, is decoded by ffmpeg frame by frame.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "srt/srt_support.h"
#include "stream/publisher.h"
#include "support/colour_tone.h"
#include "support/eventually.h"

using namespace tavun;
using namespace srt_test;
namespace pub = stream::publisher;

namespace {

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

TEST(SrtBroadcast, ReadsBackInFfprobe) {
    REQUIRE_TOOL("srt-live-transmit");
    REQUIRE_TOOL("ffprobe");
    UdpCollector collector;
    Transmit listener(1, [&](const std::vector<int>& p) {
        return std::vector<std::string>{"srt-live-transmit", "-q", "srt://:" + std::to_string(p[0]) + "?mode=listener",
                                        "udp://127.0.0.1:" + std::to_string(collector.port())};
    });
    const int port = listener.port();
    ASSERT_GT(port, 0) << "srt-live-transmit did not start";
    auto started = pub::Publisher::start(broadcast("srt://127.0.0.1:" + std::to_string(port) + "?latency=200"));
    ASSERT_TRUE(started) << std::string(started.error());
    auto& p = **started;
    tavun_test::eventually([&] { return p.status().state != "connecting"; }, std::chrono::milliseconds(10));
    ASSERT_EQ(p.status().state, "live") << p.status().error.value_or("");
    tavun_test::eventually([&] { return collector.size() >= 40000; }, std::chrono::milliseconds(10));
    const auto status = p.stop();
    EXPECT_FALSE(status.error) << *status.error;
    EXPECT_GT(status.frames, 0u);
    listener.stop();

    const std::string dir = stream_test::temp_dir();
    const std::string out = dir + "/broadcast.ts";
    stream_test::write_file(out, collector.bytes());
    const std::string probe = stream_test::run(
        "ffprobe -v error -show_entries stream=codec_name,width,height,sample_rate,channels -of csv=p=0 " + out);
    EXPECT_NE(probe.find("h264,160,120"), std::string::npos) << probe;
    EXPECT_NE(probe.find("aac,48000,2"), std::string::npos) << probe;
    std::filesystem::remove_all(dir);
}

// A camera's picture turning from red to blue and a 440 Hz tone through
// srt-live-transmit: ffmpeg decodes every picture of what the listener
// passed on with the colour of its time, and the tone at its level.
TEST(SrtBroadcast, ColoursAndToneDecodeInFfmpeg) {
    REQUIRE_TOOL("srt-live-transmit");
    REQUIRE_TOOL("ffmpeg");
    UdpCollector collector;
    Transmit listener(1, [&](const std::vector<int>& p) {
        return std::vector<std::string>{"srt-live-transmit", "-q", "srt://:" + std::to_string(p[0]) + "?mode=listener",
                                        "udp://127.0.0.1:" + std::to_string(collector.port())};
    });
    const int port = listener.port();
    ASSERT_GT(port, 0) << "srt-live-transmit did not start";
    const uint64_t camera = 0x7e57c0103;
    auto started = pub::Publisher::start(
        colour_tone::colour_switch_config("srt://127.0.0.1:" + std::to_string(port) + "?latency=200", camera));
    ASSERT_TRUE(started) << std::string(started.error());
    auto& p = **started;
    tavun_test::eventually([&] { return p.status().state != "connecting"; }, std::chrono::milliseconds(10));
    const colour_tone::Switched s = colour_tone::switch_colours(p, camera, 10, 45);
    const auto status = p.stop();
    ASSERT_TRUE(s.done) << status.state << " " << status.error.value_or("");
    EXPECT_FALSE(status.error) << *status.error;
    // What the listener still holds (its latency) reaches the collector.
    for (size_t last = 0, i = 0; i < 100 && collector.size() != last; i++) {
        last = collector.size();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    listener.stop();

    const std::string dir = stream_test::temp_dir();
    const std::string got = dir + "/got.ts";
    stream_test::write_file(got, collector.bytes());
    EXPECT_EQ(colour_tone::check_colours(colour_tone::ffmpeg_frames(got, dir + "/decode.log"), s), "");
    EXPECT_EQ(colour_tone::check_tone(colour_tone::ffmpeg_pcm(got, 48000), 48000), "");
    std::filesystem::remove_all(dir);
}

}  // namespace
