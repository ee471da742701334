// Recording and snapshots of live streams: stream_record of ffmpeg's HLS
// presentations served by python3 (video with audio, audio alone) read
// back by ffprobe; the sample rules over a scripted receiver read back by
// the MP4 reader (start at the first key frame, audio before it dropped,
// durations and composition offsets, the last 3600, Opus sample counts,
// nothing recorded, no file after a failure); stream_snapshot of a
// broadcast of a known picture, decoded on the platform bridge's fake
// frameworks, against the picture and ffmpeg's own decoding of the stream;
// the image format by the path's ending; and the sandbox's refusals.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <deque>
#include <functional>
#include <thread>

#include "codec/codec.h"
#include "device/apple/backends.h"
#include "errors/errors.h"
#include "fake_frameworks.h"
#include "image_codec/codec.h"
#include "mp4/mp4.h"
#include "opus/opus_codec.h"
#include "oracle.h"
#include "sandbox/sandbox.h"
#include "served.h"
#include "stream/api.h"
#include "stream/publisher.h"
#include "stream/record.h"
#include "stream/stream.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"
#include "support/eventually.h"
#include "support/link_flip.h"

using namespace tavun;
namespace rx = tavun::stream::receive;
using rx::Es;
using stream_test::Served;
using namespace std::chrono_literals;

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

Pval str(const std::string& s) { return value::from_str(s); }
Pval num(double d) { return value::floating(d); }
int64_t entry(Pval array, Pval key) { return value::to_int(value::array_block(array)->get(key)); }

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

double ffprobe_duration(const std::string& path) {
    return std::atof(
        stream_test::run("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + path + "'").c_str());
}

int64_t ffprobe_packets(const std::string& path, const char* stream) {
    return std::atoll(stream_test::run("ffprobe -v error -select_streams " + std::string(stream) +
                                       " -count_packets -show_entries stream=nb_read_packets -of csv=p=0 '" + path +
                                       "'")
                          .c_str());
}

// A finished 5 s presentation of ffmpeg's test picture and a sine tone,
// 25 frames a second with a key frame every second; `audio_only` leaves the
// picture out.
std::string make_hls(const std::string& dir, const std::string& name, bool audio_only) {
    const std::string video = audio_only ? "" : "-f lavfi -i testsrc=size=320x240:rate=25 ";
    const std::string codecs = audio_only ? "" : "-c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p ";
    const std::string cmd = "cd '" + dir + "' && ffmpeg -v error " + video +
                            "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 5 " + codecs +
                            "-c:a aac -ac 2 -f hls -hls_time 1 -hls_playlist_type vod -hls_segment_filename " + name +
                            "_%d.ts " + name + ".m3u8";
    return std::system(cmd.c_str()) == 0 ? name + ".m3u8" : "";
}

// A receiver that hands out a script of packets (or an error) and then the end.
class Scripted final : public rx::Receive {
public:
    explicit Scripted(std::deque<rx::Next> items) : items_(std::move(items)) {}
    rx::Next next() override {
        if (items_.empty()) return std::optional<Es>();
        rx::Next n = std::move(items_.front());
        items_.pop_front();
        return n;
    }

private:
    std::deque<rx::Next> items_;
};

rx::Next video(int64_t dts, int64_t pts, bool key) {
    return std::optional<Es>(Es::video({0, 0, 0, 2, 0x65, 1}, dts, pts, key));
}
rx::Next audio(int64_t pts, rx::Bytes frame = {0x21, 0x10}) {
    return std::optional<Es>(Es::audio_frame(std::move(frame), pts));
}
rx::Next aac_config(rx::Bytes asc = {0x11, 0x90}) {
    return std::optional<Es>(Es::audio_config({rx::AudioFormat::Aac, std::move(asc)}));
}
rx::Next avc_config() {
    return std::optional<Es>(
        Es::video_config(mp4::avcc_record({{0x67, 0x42, 0xC0, 0x1E, 0x8C}}, {{0x68, 0xCE, 0x3C, 0x80}})));
}

struct Samples {
    std::vector<uint32_t> durations;
    std::vector<int64_t> offsets;  // pts - dts
    std::vector<bool> sync;
};
Samples samples_of(const mp4::Track& t) {
    Samples s;
    for (const mp4::Sample& x : t.samples) {
        s.durations.push_back(x.duration);
        s.offsets.push_back(x.pts - int64_t(x.dts));
        s.sync.push_back(x.sync);
    }
    return s;
}

image_codec::RgbaImage read_png(const std::string& path) {
    auto decoded = image_codec::decode_png(stream_test::read_file(path));
    EXPECT_TRUE(decoded) << path;
    return decoded ? std::move(*decoded) : image_codec::RgbaImage{};
}

int channel(uint32_t px, int shift) { return int(px >> shift & 0xFF); }

// The largest and the mean difference of the red, green and blue samples.
std::pair<int, double> difference(const image_codec::RgbaImage& a, const image_codec::RgbaImage& b) {
    EXPECT_EQ(std::make_pair(a.width, a.height), std::make_pair(b.width, b.height));
    if (a.pixels.size() != b.pixels.size() || a.pixels.empty()) return {255, 255};
    int most = 0;
    double sum = 0;
    for (size_t i = 0; i < a.pixels.size(); i++)
        for (int shift : {0, 8, 16}) {
            const int d = std::abs(channel(a.pixels[i], shift) - channel(b.pixels[i], shift));
            most = std::max(most, d);
            sum += d;
        }
    return {most, sum / (3.0 * a.pixels.size())};
}

}  // namespace

// ---- recording -----------------------------------------------------------------

TEST(RecordStream, RecordsHlsPresentations) {
    REQUIRE_TOOL("ffmpeg");
    REQUIRE_TOOL("ffprobe");
    REQUIRE_TOOL("python3");
    const std::string dir = stream_test::temp_dir();
    const std::string av = make_hls(dir, "av", false), sound = make_hls(dir, "sound", true);
    ASSERT_NE(av, "");
    ASSERT_NE(sound, "");
    Served served(dir);
    ASSERT_TRUE(served.ready());

    // Three seconds of 25 frames a second from the first key frame, with
    // the audio of the same span.
    Pval got = stream::api::record_value(str(served.url(av)), str(dir + "/av.mp4"), num(3), value::absent());
    const int64_t frames = entry(got, str("video_frames")), sounds = entry(got, str("audio_frames"));
    EXPECT_EQ(frames, 75);
    EXPECT_NEAR(double(sounds), 3 * 48000 / 1024.0, 3);
    EXPECT_EQ(ffprobe_packets(dir + "/av.mp4", "v"), frames);
    EXPECT_EQ(ffprobe_packets(dir + "/av.mp4", "a"), sounds);
    EXPECT_NEAR(ffprobe_duration(dir + "/av.mp4"), 3.0, 0.1);
    const TavunArray* keys = value::array_block(got);
    ASSERT_EQ(keys->count(), 2u);
    EXPECT_EQ(value::to_string_lossy(keys->entries.ptr[0].key), "video_frames");
    EXPECT_EQ(value::to_string_lossy(keys->entries.ptr[1].key), "audio_frames");
    EXPECT_FALSE(exists(dir + "/av.mp4.part") || exists(dir + "/av.mp4.mdat.tmp"));

    // Audio alone starts at its first packet.
    got = stream::api::record_value(str(served.url(sound)), str(dir + "/sound.mp4"), num(2), num(2));
    EXPECT_EQ(entry(got, str("video_frames")), 0);
    EXPECT_NEAR(double(entry(got, str("audio_frames"))), 2 * 48000 / 1024.0, 2);
    EXPECT_EQ(ffprobe_packets(dir + "/sound.mp4", "a"), entry(got, str("audio_frames")));
    EXPECT_EQ(stream_test::run("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 '" + dir + "/sound.mp4'"),
              "audio\n");
    EXPECT_NEAR(ffprobe_duration(dir + "/sound.mp4"), 2.0, 0.1);

    // A length of nothing stops at the first key frame or packet.
    for (const std::string& name : {av, sound})
        for (double seconds : {0.0, -1.0}) {
            const std::string out = dir + "/none.mp4";
            EXPECT_EQ(
                raised_by([&] { stream::api::record_value(str(served.url(name)), str(out), num(seconds), num(2)); }),
                "the stream sent nothing to record")
                << name << " " << seconds;
            EXPECT_FALSE(exists(out) || exists(out + ".mdat.tmp") || exists(out + ".part"));
        }
    std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(RecordStream, SampleRules) {
    const std::string dir = stream_test::temp_dir();
    const std::string path = dir + "/rules.mp4";
    // Audio before the first key frame and video before it are left out;
    // one second from the key frame at 40 ms.
    std::deque<rx::Next> script = {avc_config(),
                                   aac_config(),
                                   audio(0),
                                   video(0, 0, false),
                                   video(40, 40, true),
                                   audio(30),
                                   audio(45),
                                   video(80, 120, false),
                                   video(80, 80, false),
                                   video(100, 100, false),
                                   audio(1039),
                                   audio(1040),
                                   video(1040, 1040, true)};
    Scripted rules(script);
    auto r = rx::record_from(rules, path, 2s, 1.0);
    ASSERT_TRUE(r) << std::string(r.error());
    EXPECT_EQ(*r, std::make_pair(uint64_t{4}, uint64_t{2}));
    {
        auto file = mp4::Mp4File::open(path);
        ASSERT_TRUE(file) << std::string(file.error());
        const mp4::Track* v = file->video();
        const mp4::Track* a = file->audio();
        ASSERT_TRUE(v && a);
        EXPECT_EQ(v->timescale, 90000u);
        const Samples s = samples_of(*v);
        // A sample followed by one at the same time lasts 90; the last 3600.
        EXPECT_EQ(s.durations, (std::vector<uint32_t>{3600, 90, 1800, 3600}));
        EXPECT_EQ(s.offsets, (std::vector<int64_t>{0, 3600, 0, 0}));
        EXPECT_EQ(s.sync, (std::vector<bool>{true, false, false, false}));
        EXPECT_EQ(a->timescale, 48000u);
        EXPECT_EQ(samples_of(*a).durations, (std::vector<uint32_t>{1024, 1024}));
    }

    // Opus alone: from its first packet, each sample as long as libopus
    // counts it (960 when it cannot).
    const rx::Bytes head = opus::head(1, 312);
    std::deque<rx::Next> opus_script = {std::optional<Es>(Es::audio_config({rx::AudioFormat::Opus, head})),
                                        audio(100, {0x00, 0x01}),
                                        audio(90, {0x00, 0x01}),
                                        audio(120, {}),
                                        audio(599, {0x08, 0x01}),
                                        audio(600, {0x00, 0x01}),
                                        audio(700, {0x00, 0x01})};
    Scripted opus_rx(opus_script);
    r = rx::record_from(opus_rx, dir + "/opus.mp4", 2s, 0.5);
    ASSERT_TRUE(r) << std::string(r.error());
    EXPECT_EQ(*r, std::make_pair(uint64_t{0}, uint64_t{3}));
    {
        auto file = mp4::Mp4File::open(dir + "/opus.mp4");
        ASSERT_TRUE(file) << std::string(file.error());
        ASSERT_TRUE(file->audio());
        EXPECT_FALSE(file->video());
        EXPECT_EQ(file->audio()->codec.kind, mp4::Codec::Opus);
        EXPECT_EQ(std::make_pair(file->audio()->codec.channels, file->audio()->codec.pre_skip),
                  std::make_pair(uint16_t{1}, uint16_t{312}));
        EXPECT_EQ(samples_of(*file->audio()).durations, (std::vector<uint32_t>{480, 960, 960}));
    }

    // An AudioSpecificConfig that cannot be read: time scale 1, one channel.
    std::deque<rx::Next> odd = {aac_config({0xF8}), audio(0), audio(10)};
    Scripted odd_rx(odd);
    r = rx::record_from(odd_rx, dir + "/odd.mp4", 2s, 1.0);
    ASSERT_TRUE(r) << std::string(r.error());
    {
        auto file = mp4::Mp4File::open(dir + "/odd.mp4");
        ASSERT_TRUE(file) << std::string(file.error());
        ASSERT_TRUE(file->audio());
        EXPECT_EQ(file->audio()->timescale, 1u);
        EXPECT_EQ(file->audio()->channels, 1u);
    }

    // Nothing recorded, and a failure after the start: no file either way.
    struct Failing {
        const char* name;
        std::deque<rx::Next> script;
        double seconds;
        std::string error;
    } failing[] = {
        {"no key frame",
         {avc_config(), aac_config(), video(0, 0, false), audio(10)},
         1.0,
         "the stream sent nothing to record"},
        {"zero length",
         {avc_config(), video(0, 0, true), video(40, 40, false)},
         0.0,
         "the stream sent nothing to record"},
        {"error after start",
         {avc_config(), aac_config(), video(0, 0, true), audio(5), video(40, 40, false),
          support::fail("HLS: the connection broke")},
         10.0,
         "HLS: the connection broke"},
    };
    // A file already at the path stays as it was.
    for (Failing& f : failing) {
        Scripted rx_script(f.script);
        const std::string out = dir + "/failed.mp4";
        stream_test::write_file(out, "earlier");
        auto failed = rx::record_from(rx_script, out, 2s, f.seconds);
        ASSERT_FALSE(failed) << f.name;
        EXPECT_EQ(std::string(failed.error()), f.error) << f.name;
        EXPECT_EQ(stream_test::read_file(out), "earlier") << f.name;
        EXPECT_FALSE(exists(out + ".mdat.tmp") || exists(out + ".part")) << f.name;
    }
    // Finishing fails when the finished file cannot be moved over the path
    // (a directory there): the spool goes, the finished ".part" file stays
    // beside the path (the MP4 writer leaves it in place).
    ::mkdir((dir + "/taken.mp4").c_str(), 0700);
    stream_test::write_file(dir + "/taken.mp4/inside", "x");
    Scripted finishing({avc_config(), video(0, 0, true), video(40, 40, false)});
    auto unfinished = rx::record_from(finishing, dir + "/taken.mp4", 2s, 1.0);
    ASSERT_FALSE(unfinished);
    EXPECT_EQ(std::string(unfinished.error()).rfind(dir + "/taken.mp4: ", 0), 0u) << std::string(unfinished.error());
    EXPECT_TRUE(exists(dir + "/taken.mp4.part"));
    EXPECT_FALSE(exists(dir + "/taken.mp4.mdat.tmp"));
    std::system(("rm -rf '" + dir + "'").c_str());
}

// ---- snapshots -----------------------------------------------------------------

namespace {

// Snapshots decode on the fake frameworks, selected for the test.
class StreamSnapshot : public stream_test::FakeFrameworks {
protected:
    void SetUp() override {
        FakeFrameworks::SetUp();
        device::apple::select_platform(true);
    }
    void TearDown() override {
        device::apple::select_platform(false);
        FakeFrameworks::TearDown();
    }
};

// A finished HLS presentation of the publisher showing `picture`.
bool publish_hls(const std::string& m3u8, const image_codec::RgbaImage& picture) {
    namespace pub = stream::publisher;
    pub::PublishConfig config;
    config.target = m3u8 + "?segment=1";
    pub::Layer layer;
    layer.source = pub::ImageSource{std::make_shared<image_codec::RgbaImage>(picture)};
    config.layers.push_back(layer);
    config.width = picture.width;
    config.height = picture.height;
    config.fps = 25;
    config.gop = 25;
    config.bitrate = 300000;
    auto publisher = pub::Publisher::start(config);
    if (!publisher) return false;
    tavun_test::eventually([&] {
        const std::string list = stream_test::read_file(m3u8);
        size_t n = 0;
        for (size_t at = list.find("#EXTINF"); at != std::string::npos; at = list.find("#EXTINF", at + 1)) n++;
        return n >= 2;
    }, 10ms);
    (*publisher)->stop();
    return stream_test::read_file(m3u8).find("#EXT-X-ENDLIST") != std::string::npos;
}

}  // namespace

TEST_F(StreamSnapshot, DecodesTheFirstPicture) {
    REQUIRE_TOOL("ffmpeg");
    REQUIRE_TOOL("python3");
    const std::string dir = stream_test::temp_dir();
    // ffmpeg's test picture, broadcast as it is.
    ASSERT_EQ(
        std::system(("ffmpeg -v error -f lavfi -i testsrc=size=64x48 -frames:v 1 '" + dir + "/source.png'").c_str()),
        0);
    const image_codec::RgbaImage source = read_png(dir + "/source.png");
    ASSERT_EQ(source.width, 64u);
    ASSERT_TRUE(publish_hls(dir + "/live.m3u8", source));
    ASSERT_EQ(std::system(("ffmpeg -v error -i '" + dir + "/live.m3u8' -frames:v 1 '" + dir + "/ffmpeg.png'").c_str()),
              0);
    Served served(dir);
    ASSERT_TRUE(served.ready());
    const std::string url = served.url("live.m3u8");

    Pval size = stream::api::snapshot_value(str(url), str(dir + "/snap.png"), value::absent());
    EXPECT_EQ(std::make_pair(entry(size, value::integer(0)), entry(size, value::integer(1))), std::make_pair(64l, 48l));
    const image_codec::RgbaImage snap = read_png(dir + "/snap.png");
    // The picture as 4:2:0 keeps it: the source through NV12 and back.
    const auto nv12 = stream::rgba_to_nv12(source);
    const image_codec::RgbaImage rounded =
        codec::nv12_to_rgba(64, 48, {nv12.data(), 64 * 48, 64}, {nv12.data() + 64 * 48, 64 * 24, 64}, false);
    const auto [most, mean] = difference(snap, rounded);
    EXPECT_LE(most, 3);
    EXPECT_LE(mean, 1.0);
    // ffmpeg's decoding of the same stream: its chroma is interpolated, so
    // only the mean is close.
    EXPECT_LE(difference(snap, read_png(dir + "/ffmpeg.png")).second, 4.0);

    // The ending picks the format: .jpg or .jpeg in any case is JPEG.
    // Limits beyond any clock (infinity, 1e300 s) and below 0.5 s work too.
    struct Ending {
        const char* name;
        std::string magic;
        double limit;
    } endings[] = {{"snap.JPEG", "\xFF\xD8\xFF", 5},
                   {"snap.Jpg", "\xFF\xD8\xFF", 1e300},
                   {"snap.jpg.png", "\x89PNG", INFINITY},
                   {"snap.jpeg.PNG", "\x89PNG", -1}};
    for (const Ending& e : endings) {
        stream::api::snapshot_value(str(url), str(dir + "/" + e.name), num(e.limit));
        EXPECT_EQ(stream_test::read_file(dir + "/" + e.name).substr(0, e.magic.size()), e.magic) << e.name;
    }
    auto jpeg = image_codec::decode(stream_test::read_file(dir + "/snap.JPEG"));
    ASSERT_TRUE(jpeg);
    EXPECT_LE(difference(*jpeg, snap).second, 4.0);

    // A file that cannot be written names its path.
    EXPECT_EQ(raised_by([&] { stream::api::snapshot_value(str(url), str(dir + "/missing/snap.png"), num(5)); }),
              dir + "/missing/snap.png: No such file or directory");

    // Parameter sets and then the end: nothing to decode.
    auto opened = rx::open(url, 5s);
    ASSERT_TRUE(opened);
    auto probed = rx::probe(**opened, 5s);
    ASSERT_TRUE(probed && probed->video_config);
    Scripted config_only({std::optional<Es>(Es::video_config(*probed->video_config))});
    auto none = rx::snapshot_from(config_only, 1s);
    ASSERT_FALSE(none);
    EXPECT_EQ(std::string(none.error()), "no picture decoded from the stream");

    // Without the platform's frameworks FFmpeg's decoder takes the picture.
    device::apple::select_platform(false);
    EXPECT_EQ(raised_by([&] { stream::api::snapshot_value(str(url), str(dir + "/off.png"), num(5)); }), "");
    device::apple::select_platform(true);
    EXPECT_TRUE(exists(dir + "/off.png"));
    std::system(("rm -rf '" + dir + "'").c_str());
}

TEST_F(StreamSnapshot, AudioOnlyStreamHasNoVideo) {
    REQUIRE_TOOL("ffmpeg");
    REQUIRE_TOOL("python3");
    const std::string dir = stream_test::temp_dir();
    const std::string sound = make_hls(dir, "sound", true);
    ASSERT_NE(sound, "");
    Served served(dir);
    ASSERT_TRUE(served.ready());
    EXPECT_EQ(raised_by([&] { stream::api::snapshot_value(str(served.url(sound)), str(dir + "/s.png"), num(0)); }),
              "the stream has no video");
    EXPECT_FALSE(exists(dir + "/s.png"));
    std::system(("rm -rf '" + dir + "'").c_str());
}

// ---- the sandbox ---------------------------------------------------------------

// A snapshot written through a link that flips between a folder inside the
// workspace and one outside lands where the sandbox judged, never outside
// (the picture is fetched between the check and the write).
TEST_F(StreamSnapshot, ASnapshotThroughAFlippedLinkStaysInside) {
    REQUIRE_TOOL("ffmpeg");
    REQUIRE_TOOL("python3");
    const std::string dir = stream_test::temp_dir();
    ASSERT_EQ(
        std::system(("ffmpeg -v error -f lavfi -i testsrc=size=64x48 -frames:v 1 '" + dir + "/source.png'").c_str()),
        0);
    ASSERT_TRUE(publish_hls(dir + "/live.m3u8", read_png(dir + "/source.png")));
    Served served(dir);
    ASSERT_TRUE(served.ready());
    const std::string url = served.url("live.m3u8");
    for (const char* d : {"/box", "/box/in", "/box/c", "/outside"}) ::mkdir((dir + d).c_str(), 0700);
    ASSERT_EQ(::symlink("../../outside", (dir + "/box/c/L").c_str()), 0);
    ::setenv("TAVUN_SANDBOX_DIR", (dir + "/box").c_str(), 1);
    sandbox::reload_root_for_tests();
    {
        tavun_test::LinkFlipper flip(dir + "/box/out", "c/L", "in");
        for (int i = 0; i < 40; i++)
            (void)raised_by([&] { stream::api::snapshot_value(str(url), str(dir + "/box/out/s.png"), num(5)); });
    }
    EXPECT_EQ(::access((dir + "/outside/s.png").c_str(), F_OK), -1) << "a snapshot was written outside the workspace";
    // Once the link holds still on the folder inside, a snapshot through it
    // is written there: during the race one lands only when every judgement
    // of its walk meets that target, which may never happen in a given run.
    ASSERT_EQ(::unlink((dir + "/box/out").c_str()), 0);
    ASSERT_EQ(::symlink("in", (dir + "/box/out").c_str()), 0);
    EXPECT_EQ(raised_by([&] { stream::api::snapshot_value(str(url), str(dir + "/box/out/s.png"), num(5)); }), "");
    ::unsetenv("TAVUN_SANDBOX_DIR");
    sandbox::reload_root_for_tests();
    EXPECT_NE(::access((dir + "/box/in/s.png").c_str(), F_OK), -1) << "no snapshot was written inside";
    std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(RecordStream, OutputPathsAskTheSandbox) {
    const std::string dir = stream_test::temp_dir();
    ::mkdir((dir + "/box").c_str(), 0700);
    ::setenv("TAVUN_SANDBOX_DIR", (dir + "/box").c_str(), 1);
    sandbox::reload_root_for_tests();
    // Nothing listens on port 1: a refusal comes before any connection.
    const std::string url = "http://127.0.0.1:1/live.m3u8";
    const std::string record =
        raised_by([&] { stream::api::record_value(str(url), str(dir + "/out.mp4"), num(1), num(1)); });
    const std::string snap = raised_by([&] { stream::api::snapshot_value(str(url), str(dir + "/out.png"), num(1)); });
    const std::string up =
        raised_by([&] { stream::api::snapshot_value(str(url), str(dir + "/box/../out.jpg"), num(1)); });
    const std::string inside_record =
        raised_by([&] { stream::api::record_value(str(url), str(dir + "/box/out.mp4"), num(1), num(1)); });
    const std::string inside_snap =
        raised_by([&] { stream::api::snapshot_value(str(url), str(dir + "/box/out.png"), num(1)); });
    ::unsetenv("TAVUN_SANDBOX_DIR");
    sandbox::reload_root_for_tests();
    EXPECT_NE(record.find(dir + "/out.mp4"), std::string::npos) << record;
    EXPECT_NE(snap.find(dir + "/out.png"), std::string::npos) << snap;
    EXPECT_NE(up.find(dir + "/box/../out.jpg"), std::string::npos) << up;
    // Inside the workspace the URL is tried: its own failure is the answer.
    for (const std::string& inside : {inside_record, inside_snap}) {
        EXPECT_NE(inside, "");
        EXPECT_EQ(inside.find(dir + "/box/out"), std::string::npos) << inside;
    }
    EXPECT_FALSE(exists(dir + "/out.mp4.mdat.tmp") || exists(dir + "/box/out.mp4.mdat.tmp"));
    std::system(("rm -rf '" + dir + "'").c_str());
}
