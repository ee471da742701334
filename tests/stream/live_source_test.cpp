// The live source over the platform decoders (the bridge's fake
// frameworks, selected): a broadcast of the publisher through nginx's RTMP
// module played back as pictures (size, luma as encoded) and silent AAC
// chunks to its end, and an HLS presentation of it served by python3 to
// its end with ffprobe's picture count; the URL entries of the media code beside the paths that
// never connect, and the unavailable text with the platform unselected;
// over a scripted receiver, the times, key-frame and parameter-set rules,
// Opus audio, the failure and time-out texts, and the bounds of the channel
// and of the gathered audio.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "device/apple/backends.h"
#include "fake_frameworks.h"
#include "media_decode/sources.h"
#include "media_tools/probe.h"
#include "mp4/mp4.h"
#include "opus/opus_codec.h"
#include "oracle.h"
#include "rtmp_nginx.h"
#include "served.h"
#include "stream/live_source.h"
#include "stream/publisher.h"
#include "stream/stream.h"
#include "support/eventually.h"

using namespace tavun;
namespace rx = tavun::stream::receive;
using rx::Es;

namespace {

using tavun_test::eventually;

// The platform selected for the test; the live threads (which decode on
// the fake frameworks) are gone before the frameworks are reset.
class Live : public stream_test::FakeFrameworks {
protected:
    void SetUp() override {
        FakeFrameworks::SetUp();
        device::apple::select_platform(true);
    }
    void TearDown() override {
        EXPECT_TRUE(eventually([] { return rx::LiveSource::threads_running() == 0; }));
        // The threads released their decoders' framework objects.
        EXPECT_EQ(leaked(), 0);
        device::apple::select_platform(false);
        FakeFrameworks::TearDown();
    }
};

// A receiver that hands out a list, then ends; with `hold`, it blocks at
// the end until released instead.
struct Script {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<rx::Next> items;
    bool hold = false, released = false;
    size_t pulled = 0;

    size_t pulled_now() {
        std::lock_guard<std::mutex> g(lock);
        return pulled;
    }
    void release() {
        std::lock_guard<std::mutex> g(lock);
        released = true;
        changed.notify_all();
    }
};

class Scripted final : public rx::Receive {
public:
    explicit Scripted(std::shared_ptr<Script> s) : s_(std::move(s)) {}
    rx::Next next() override {
        std::unique_lock<std::mutex> g(s_->lock);
        if (s_->items.empty()) {
            s_->changed.wait(g, [&] { return !s_->hold || s_->released; });
            return std::optional<Es>();
        }
        rx::Next n = std::move(s_->items.front());
        s_->items.pop_front();
        s_->pulled++;
        return n;
    }

private:
    std::shared_ptr<Script> s_;
};

image_codec::RgbaImage solid(uint32_t w, uint32_t h, uint32_t rgba) {
    image_codec::RgbaImage img;
    img.width = w;
    img.height = h;
    img.pixels.assign(size_t{w} * h, rgba);
    return img;
}

// Access units of the platform encoder as the receivers give them.
struct Camera {
    std::unique_ptr<stream::VideoEncoder> enc;
    uint32_t w, h;
    rx::Bytes config;

    Camera(uint32_t width, uint32_t height) : w(width), h(height) {
        auto made = stream::video_encoder({w, h, 25, 1000000, 100});
        EXPECT_TRUE(made) << (made ? "" : std::string(made.error()));
        if (made) enc = std::move(*made);
    }
    Es unit(int64_t pts, bool key) {
        auto units = enc->encode(solid(w, h, 0xFF808080u), uint64_t(pts), key);
        EXPECT_TRUE(units && units->size() == 1);
        const auto& u = (*units)[0];
        auto es = rx::es_from_annexb(u.data.data(), u.data.size());
        if (es.config) config = *es.config;
        return Es::video(es.avcc, pts, pts, es.key);
    }
};

std::unique_ptr<rx::LiveSource> start(std::shared_ptr<Script> s, rx::Duration limit = std::chrono::seconds(60)) {
    auto made = rx::LiveSource::start("scripted://x", std::make_unique<Scripted>(std::move(s)), limit);
    EXPECT_TRUE(made) << (made ? "" : std::string(made.error()));
    return made ? made.take() : nullptr;
}

// (time, width) of each frame until the end, which must come.
std::vector<std::pair<uint64_t, uint32_t>> drain(media_decode::VideoSource& source) {
    std::vector<std::pair<uint64_t, uint32_t>> out;
    for (int i = 0; i < 100000; i++) {
        auto f = source.next_frame();
        EXPECT_TRUE(f) << std::string(f.error());
        if (!f || !*f) break;
        EXPECT_EQ((*f)->duration_ms, 40u);
        out.emplace_back((*f)->pts_ms, (*f)->image->width);
    }
    return out;
}

rx::Bytes aac_packet_and_config(rx::AudioFormat& format) {
    auto aac = std::move(*stream::aac_encoder(48000, 2, 96000));
    format = {rx::AudioFormat::Aac, aac->config()};
    std::vector<stream::AudioPacket> packets;
    for (int i = 0; i < 4 && packets.empty(); i++) packets = std::move(*aac->encode(std::vector<int16_t>(2 * 1024, 0), 0));
    EXPECT_FALSE(packets.empty());
    return packets.empty() ? rx::Bytes{} : packets[0].data;
}

// A broadcast of the publisher: a grey 64 x 48 picture at 25 frames a
// second, a file's sine as audio (the fake AAC encoder makes silence).
stream::publisher::PublishConfig broadcast(const std::string& target, uint32_t rgba) {
    namespace pub = stream::publisher;
    pub::PublishConfig config;
    config.target = target;
    pub::Layer layer;
    layer.source = pub::ImageSource{std::make_shared<image_codec::RgbaImage>(solid(64, 48, rgba))};
    config.layers.push_back(layer);
    auto pcm = std::make_shared<pub::FilePcm>();
    pcm->rate = 48000;
    pcm->channels = 2;
    for (int i = 0; i < 48000 * 2; i++) pcm->samples.push_back(int16_t(std::lround(8000 * std::sin(i / 2 * 0.05))));
    pub::FileSource file;
    file.pcm = pcm;
    config.audio.push_back(file);
    config.width = 64;
    config.height = 48;
    config.fps = 25;
    config.gop = 25;
    config.bitrate = 300000;
    return config;
}

}  // namespace

TEST_F(Live, PlaysABroadcastThroughNginx) {
    REQUIRE_TOOL("/usr/sbin/nginx");
    if (::access(stream_test::RTMP_MODULE, R_OK) != 0) {
        if (std::getenv("CI")) FAIL() << "libnginx-mod-rtmp is missing";
        GTEST_SKIP() << "libnginx-mod-rtmp is missing";
    }
    stream_test::NginxRtmp nginx(false, true);
    ASSERT_TRUE(nginx.ready());
    const uint32_t colour = 0xFF3366CCu;
    const std::string url = nginx.url("live");
    auto publisher = stream::publisher::Publisher::start(broadcast(url, colour));
    ASSERT_TRUE(publisher) << std::string(publisher.error());

    // The probe takes the URL to its receiver.
    auto info = media_tools::media_info(url);
    ASSERT_TRUE(info) << std::string(info.error());
    EXPECT_EQ(info->format, "rtmp");
    EXPECT_EQ(info->video_codec, "h264");
    EXPECT_EQ(info->audio_codec, "aac");
    EXPECT_EQ(std::make_tuple(info->width, info->height, info->sample_rate, info->channels),
              std::make_tuple(64u, 48u, 48000u, uint16_t{2}));
    EXPECT_TRUE(info->has_video && info->has_audio);
    EXPECT_FALSE(info->frames || info->bitrate);
    EXPECT_EQ(info->duration_ms, 0u);

    // Without the platform's frameworks FFmpeg's decoder opens the stream.
    device::apple::select_platform(false);
    {
        auto ff = media_decode::open(url);
        EXPECT_TRUE(ff) << std::string(ff.error());
    }
    device::apple::select_platform(true);

    auto opened = rx::LiveSource::open(url, std::chrono::seconds(60));
    ASSERT_TRUE(opened) << std::string(opened.error());
    auto& source = **opened;
    const media_decode::VideoInfo& vi = source.info();
    EXPECT_EQ(vi.kind, "stream");
    EXPECT_FALSE(vi.frames);
    EXPECT_EQ(std::make_tuple(vi.width, vi.height, vi.frame_ms, vi.duration_ms, vi.fps, vi.has_audio),
              std::make_tuple(64u, 48u, uint64_t{40}, uint64_t{0}, 25.0, true));
    EXPECT_TRUE(source.seek(0));
    EXPECT_EQ(std::string(source.seek(1000).error()), "a live stream cannot seek");

    const uint8_t luma = stream::rgba_to_nv12(solid(64, 48, colour))[0];
    uint64_t last = 0;
    for (int i = 0; i < 30; i++) {
        auto f = source.next_frame();
        ASSERT_TRUE(f) << std::string(f.error());
        ASSERT_TRUE(*f);
        const auto& image = *(*f)->image;
        ASSERT_EQ(std::make_pair(image.width, image.height), std::make_pair(64u, 48u));
        const auto nv12 = stream::rgba_to_nv12(image);
        for (size_t k = 0; k < 64 * 48; k += 97) ASSERT_LE(std::abs(int(nv12[k]) - int(luma)), 2) << k;
        if (i == 0) {
            EXPECT_EQ((*f)->pts_ms, 0u);
        }
        EXPECT_GE((*f)->pts_ms, last);
        last = (*f)->pts_ms;
    }
    EXPECT_GT(last, 0u);
    const auto audio = source.take_audio();
    ASSERT_FALSE(audio.empty());
    for (const auto& chunk : audio) {
        EXPECT_EQ(std::make_pair(chunk.sample_rate, chunk.channels), std::make_pair(48000u, uint16_t{2}));
        ASSERT_FALSE(chunk.samples.empty());
        EXPECT_TRUE(std::all_of(chunk.samples.begin(), chunk.samples.end(), [](int16_t v) { return v == 0; }));
    }
    EXPECT_TRUE(source.take_audio().empty());

    // The publisher's end reaches the player as the end, on every call after.
    EXPECT_FALSE((*publisher)->stop().error);
    drain(source);
    for (int i = 0; i < 2; i++) {
        auto f = source.next_frame();
        ASSERT_TRUE(f) << std::string(f.error());
        EXPECT_FALSE(*f);
    }
}

using stream_test::Served;

// An HLS presentation of the publisher, ended (ENDLIST) and served, plays
// to its end with as many pictures as ffprobe counts in it.
TEST_F(Live, PlaysAnHlsPresentationToItsEnd) {
    REQUIRE_TOOL("ffprobe");
    REQUIRE_TOOL("python3");
    const std::string dir = stream_test::temp_dir();
    const uint32_t colour = 0xFF20A040u;
    {
        auto publisher = stream::publisher::Publisher::start(broadcast(dir + "/live.m3u8?segment=1", colour));
        ASSERT_TRUE(publisher) << std::string(publisher.error());
        ASSERT_TRUE(eventually([&] {
            const std::string list = stream_test::read_file(dir + "/live.m3u8");
            size_t n = 0;
            for (size_t at = list.find("#EXTINF"); at != std::string::npos; at = list.find("#EXTINF", at + 1)) n++;
            return n >= 2;
        }));
        EXPECT_FALSE((*publisher)->stop().error);
    }
    ASSERT_NE(stream_test::read_file(dir + "/live.m3u8").find("#EXT-X-ENDLIST"), std::string::npos);
    const size_t pictures = size_t(std::atoll(
        stream_test::run("ffprobe -v error -select_streams v -count_frames -show_entries stream=nb_read_frames "
                         "-of csv=p=0 '" + dir + "/live.m3u8'").c_str()));
    ASSERT_GT(pictures, 25u);
    Served served(dir);
    std::optional<support::TextResult<std::unique_ptr<rx::LiveSource>>> opened;
    // The server may still be starting: its refusal is retried.
    tavun_test::eventually([&] {
        opened.emplace(rx::LiveSource::open(served.url("live.m3u8"), std::chrono::seconds(60)));
        return opened->ok();
    }, std::chrono::milliseconds(25));
    ASSERT_TRUE(opened->ok()) << std::string(opened->error());
    auto& source = **opened;
    EXPECT_EQ(std::make_tuple(source->info().width, source->info().height), std::make_tuple(64u, 48u));
    const uint8_t luma = stream::rgba_to_nv12(solid(64, 48, colour))[0];
    size_t seen = 0;
    for (;;) {
        auto f = source->next_frame();
        ASSERT_TRUE(f) << std::string(f.error());
        if (!*f) break;
        ASSERT_EQ((*f)->image->width, 64u);
        EXPECT_LE(std::abs(int(stream::rgba_to_nv12(*(*f)->image)[64 * 24 + 32]) - int(luma)), 2);
        seen++;
    }
    EXPECT_EQ(seen, pictures);
    EXPECT_FALSE(*source->next_frame());
    source.reset();
    std::system(("rm -rf '" + dir + "'").c_str());
}

TEST_F(Live, TimesKeyFramesAndParameterSets) {
    Camera small(32, 32), wide(48, 32);
    auto opus = std::move(*opus::Encoder::create(48000, 2, 64000));
    std::vector<rx::Bytes> packets;
    for (int i = 0; packets.size() < 3 && i < 20; i++) {
        auto made = opus->encode(std::vector<int16_t>(2 * 960, 1000), uint64_t(i) * 20);
        ASSERT_TRUE(made) << std::string(made.error());
        for (auto& p : *made) packets.push_back(p.data);
    }
    ASSERT_GE(packets.size(), 3u);
    auto s = std::make_shared<Script>();
    const Es first = small.unit(5000, true);
    s->items.push_back(std::optional<Es>(Es::video_config(small.config)));
    s->items.push_back(std::optional<Es>(Es::audio_config({rx::AudioFormat::Opus, opus->config()})));
    s->items.push_back(std::optional<Es>(Es::audio_frame(packets[0], 4990)));  // before any picture: dropped
    s->items.push_back(std::optional<Es>(first));
    s->items.push_back(std::optional<Es>(Es::audio_frame(packets[1], 5000)));
    s->items.push_back(std::optional<Es>(Es::audio_frame(packets[2], 5020)));
    s->items.push_back(std::optional<Es>(small.unit(5040, false)));
    s->items.push_back(std::optional<Es>(small.unit(7000, true)));
    // New parameter sets: units wait for the next key frame; every key
    // frame carries the sets; a unit before the time base is at 0.
    wide.unit(7000, true);  // the encoder starts with a key frame, which gives wide.config
    const Es wide_p = wide.unit(7040, false);
    s->items.push_back(std::optional<Es>(Es::video_config(wide.config)));
    s->items.push_back(std::optional<Es>(wide_p));
    s->items.push_back(std::optional<Es>(wide.unit(7080, true)));
    s->items.push_back(std::optional<Es>(wide.unit(4000, true)));
    auto source = start(s);
    ASSERT_TRUE(source);
    EXPECT_TRUE(source->info().has_audio);
    EXPECT_EQ(source->info().width, 32u);

    auto f = source->next_frame();
    ASSERT_TRUE(f && *f);
    EXPECT_EQ((*f)->pts_ms, 0u);
    EXPECT_TRUE(source->take_audio().empty());
    f = source->next_frame();
    ASSERT_TRUE(f && *f);
    EXPECT_EQ((*f)->pts_ms, 40u);
    const auto audio = source->take_audio();
    ASSERT_EQ(audio.size(), 2u);
    EXPECT_EQ(std::make_tuple(audio[0].pts_ms, audio[1].pts_ms), std::make_tuple(uint64_t{0}, uint64_t{20}));
    for (const auto& chunk : audio)
        EXPECT_EQ(std::make_tuple(chunk.sample_rate, chunk.channels, chunk.samples.size()),
                  std::make_tuple(48000u, uint16_t{2}, size_t{2 * 960}));
    const std::vector<std::pair<uint64_t, uint32_t>> rest = {{2000, 32}, {2080, 48}, {0, 48}};
    EXPECT_EQ(drain(*source), rest);
    for (int i = 0; i < 2; i++) EXPECT_FALSE(*source->next_frame());
}

TEST_F(Live, FailuresAndTheirTexts) {
    Camera cam(32, 32);
    rx::AudioFormat aac;
    const rx::Bytes aac_frame = aac_packet_and_config(aac);
    {
        // A receiver's error comes once; then the thread is gone.
        auto s = std::make_shared<Script>();
        const Es key = cam.unit(0, true);
        s->items.push_back(std::optional<Es>(Es::video_config(cam.config)));
        s->items.push_back(std::optional<Es>(Es::audio_config(aac)));
        s->items.push_back(std::optional<Es>(key));
        s->items.push_back(support::fail("RTMP: the server closed the connection"));
        auto source = start(s);
        ASSERT_TRUE(source);
        auto f = source->next_frame();
        ASSERT_TRUE(f && *f);
        EXPECT_EQ(std::string(source->next_frame().error()), "RTMP: the server closed the connection");
        EXPECT_EQ(std::string(source->next_frame().error()), "the stream stopped sending pictures");
        EXPECT_EQ(std::string(source->seek(1).error()), "a live stream cannot seek");
    }
    {
        // A stream that stops delivering: the wait ends after the time-out.
        auto s = std::make_shared<Script>();
        s->hold = true;
        s->items.push_back(std::optional<Es>(Es::video_config(cam.config)));
        s->items.push_back(std::optional<Es>(Es::audio_config(aac)));
        auto source = start(s, std::chrono::milliseconds(300));
        ASSERT_TRUE(source);
        EXPECT_EQ(std::string(source->next_frame().error()), "the stream stopped sending pictures");
        s->release();
    }
    struct Case {
        const char* name;
        std::vector<Es> packets;
        std::string error;
    };
    const Case cases[] = {
        {"audio only", {Es::audio_config(aac), Es::audio_frame(aac_frame, 0)}, "scripted://x: the stream has no H.264 video"},
        {"decoder refused",
         {Es::video_config(mp4::avcc_record({{0x67, 0x4D}}, {{0x68}})), Es::audio_config(aac)},
         "H.264 decoder: VTDecompressionSessionCreate failed (-12911)"},
        {"nothing known", {}, "the stream carried no H.264 / AAC / Opus within the time limit"},
    };
    for (const Case& c : cases) {
        auto s = std::make_shared<Script>();
        for (const Es& e : c.packets) s->items.push_back(std::optional<Es>(e));
        auto made = rx::LiveSource::start("scripted://x", std::make_unique<Scripted>(s), std::chrono::seconds(60));
        ASSERT_FALSE(made) << c.name;
        EXPECT_EQ(std::string(made.error()), c.error) << c.name;
    }
}

TEST_F(Live, ChannelAndAudioBounds) {
    Camera cam(32, 32);
    rx::AudioFormat aac;
    const rx::Bytes aac_frame = aac_packet_and_config(aac);
    {
        // A player that stops pulling stops the reading: the thread takes
        // one packet past a full channel and waits in its send.
        auto s = std::make_shared<Script>();
        const Es key = cam.unit(0, true);
        s->items.push_back(std::optional<Es>(Es::video_config(cam.config)));
        s->items.push_back(std::optional<Es>(Es::audio_config(aac)));
        s->items.push_back(std::optional<Es>(key));
        for (int i = 1; i < 40; i++) s->items.push_back(std::optional<Es>(cam.unit(i * 40, false)));
        auto source = start(s);
        ASSERT_TRUE(source);
        const size_t probed = 2, full = probed + rx::LiveChannel::CAPACITY + 1;
        ASSERT_TRUE(eventually([&] { return s->pulled_now() >= full; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(s->pulled_now(), full);
        ASSERT_TRUE(*source->next_frame());
        ASSERT_TRUE(eventually([&] { return s->pulled_now() >= full + 1; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(s->pulled_now(), full + 1);
    }
    {
        // Audio gathered while waiting for a picture keeps the newest
        // MAX_AUDIO_SAMPLES samples.
        auto s = std::make_shared<Script>();
        s->items.push_back(std::optional<Es>(Es::video_config(cam.config)));
        s->items.push_back(std::optional<Es>(Es::audio_config(aac)));
        s->items.push_back(std::optional<Es>(cam.unit(0, true)));
        const size_t per_packet = 2 * 1024, count = rx::LiveSource::MAX_AUDIO_SAMPLES / per_packet + 100;
        for (size_t i = 0; i < count; i++)
            s->items.push_back(std::optional<Es>(Es::audio_frame(aac_frame, int64_t(i) * 21)));
        s->items.push_back(std::optional<Es>(cam.unit(40, false)));
        auto source = start(s);
        ASSERT_TRUE(source);
        ASSERT_TRUE(*source->next_frame());
        ASSERT_TRUE(*source->next_frame());
        const auto audio = source->take_audio();
        size_t total = 0;
        for (const auto& chunk : audio) total += chunk.samples.size();
        ASSERT_FALSE(audio.empty());
        EXPECT_EQ(audio[0].samples.size(), per_packet);
        EXPECT_LE(total, rx::LiveSource::MAX_AUDIO_SAMPLES);
        EXPECT_GT(total, rx::LiveSource::MAX_AUDIO_SAMPLES - per_packet);
        EXPECT_EQ(audio.back().pts_ms, (count - 1) * 21);
        EXPECT_EQ(audio.front().pts_ms, (count - audio.size()) * 21);
        EXPECT_FALSE(*source->next_frame());
    }
}
