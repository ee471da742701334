// The publisher and the broadcast built-ins: target selection, fitting and
// golden canvases of the composition, the file audio's position, the
// options and their refusals, the thread that cannot start, and a whole
// broadcast of an image layer with file audio to HLS with a recording,
// read back by ffprobe and ffmpeg; a picture turning from red to blue with
// a tone, broadcast to HLS and decoded by ffmpeg frame by frame.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "device/apple/frameworks.h"
#include "device/audio.h"
#include "device/hub.h"
#include "errors/errors.h"
#include "image_codec/codec.h"
#include "oracle.h"
#include "sandbox/sandbox.h"
#include "stream/api.h"
#include "stream/publisher.h"
#include "support/colour_tone.h"
#include "support/golden.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"
#include "support/eventually.h"
#include "support/link_flip.h"

using namespace tavun;
namespace pub = tavun::stream::publisher;

namespace {

// Returns the message of the script exception, or an empty string when f raised nothing, so
// comparing with "" asserts that the call was accepted.
std::string raised_by(const std::function<void()>& f) {
    try {
        f();
    } catch (const errors::Raise& r) {
        EXPECT_EQ(r.class_name(), "RuntimeException");
        return r.message();
    }
    return "";
}

// A PHP array from (key, value) pairs; an empty key appends.
Pval arr(std::initializer_list<std::pair<const char*, Pval>> items) {
    TavunArray a = TavunArray::with_capacity(items.size());
    for (const auto& [k, v] : items) {
        // An appended value takes the current count as its key, which gives 0, 1, 2 and so on as
        // long as the array holds only appended values.
        if (*k) a.set(value::from_str(k), v);
        else a.append_entry(value::integer(int64_t(a.count())), v);
    }
    return value::from_array(a);
}
Pval list(std::initializer_list<Pval> items) {
    TavunArray a = TavunArray::with_capacity(items.size());
    for (Pval v : items) a.append_entry(value::integer(int64_t(a.count())), v);
    return value::from_array(a);
}
Pval str(const std::string& s) { return value::from_str(s); }
Pval num(double d) { return value::floating(d); }

// Values come back as text, so numeric fields go through stoll at the call. It takes a status
// array and is not meant for the bool that status_value gives once a broadcast has been stopped.
std::string field(Pval status, const char* key) {
    return value::to_string_lossy(value::array_block(status)->get(value::from_str(key)));
}

image_codec::RgbaImage solid(uint32_t w, uint32_t h, uint32_t px) {
    image_codec::RgbaImage img;
    img.width = w;
    img.height = h;
    img.pixels.assign(size_t{w} * h, px);
    return img;
}

image_codec::RgbaImage gradient(uint32_t w, uint32_t h) {
    image_codec::RgbaImage img = solid(w, h, 0);
    // Red rises with x and green with y while blue stays fixed, so a shifted, flipped or badly
    // scaled copy differs from the original. The division keeps values under 255: at width 120 the
    // last column is 119 * 255 / 120 = 252.
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) img.at(x, y) = 0xFF000000u | (x * 255 / w) << 16 | (y * 255 / h) << 8 | 0x60;
    return img;
}

void write_png(const std::string& path, const image_codec::RgbaImage& img) {
    stream_test::write_file(path, *image_codec::encode_png(img));
}

// Samples are interleaved when there is more than one channel.
void write_wav(const std::string& path, uint32_t rate, uint16_t channels, const std::vector<int16_t>& samples) {
    std::string b;
    // WAV fields are little-endian. Writing them byte by byte keeps the file the same whatever the
    // host's byte order.
    auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) b += char(v >> (8 * i) & 0xFF); };
    auto u16 = [&](uint16_t v) { b += char(v & 0xFF), b += char(v >> 8); };
    b += "RIFF";
    // The size counts what follows this field: 4 bytes of "WAVE", 24 of the fmt chunk, 8 of the
    // data header and then the samples. For 800 mono samples that is 36 + 1600 = 1636.
    u32(36 + uint32_t(samples.size() * 2));
    b += "WAVEfmt ";
    u32(16);
    // Format 1 is plain PCM.
    u16(1);
    u16(channels);
    u32(rate);
    // Bytes per second, at two bytes a sample: 8000 mono gives 16000. The next field is the size
    // of one frame over all its channels.
    u32(rate * channels * 2);
    u16(uint16_t(channels * 2));
    u16(16);
    b += "data";
    u32(uint32_t(samples.size() * 2));
    for (int16_t s : samples) u16(uint16_t(s));
    stream_test::write_file(path, b);
}

// Taken by value and moved, so a temporary picture reaches the shared pointer without a copy of
// its pixels. The const lets layers share one picture without changing it under each other.
pub::SharedImage shared(image_codec::RgbaImage img) { return std::make_shared<const image_codec::RgbaImage>(std::move(img)); }

}  // namespace

TEST(StreamTargets, LocalKindsChecksAndSinks) {
    struct Case {
        const char* target;
        const char* kind;
        const char* check;  // empty: accepted
    } cases[] = {
        {"a/out.m3u8", "hls", ""},
        {"a/out.m3u8?segment=4", "hls", ""},
        {"x.MP4", "mp4", ""},
        {"rtmpfile.mp4", "mp4", ""},
        {".mp4", "mp4", ""},
        {".m3u8", "hls", ""},
        {"rec.mp4?x=1", "mp4", ""},
        {"RTMP://host/app/key", "", ""},
        {"srt://host:9000", "", ""},
        // An srt:// target is checked by the SRT URL parser before the broadcast starts.
        {"srt://host", "", "SRT URL needs a port (srt://host:port)"},
        {"SRT://host:9000", "", "not an srt:// URL"},
        {"srt://host:9000?mode=listener", "", "only the SRT caller mode is supported"},
        {"srt://host:9000?passphrase=short", "", "SRT: the passphrase must have 10 to 79 characters"},
        {"https://whip.example/x", "", ""},
        {"rtc:room", "", ""},
        {"udp://host:1", "", "unsupported stream URL udp://host:1 (rtmp://, rtmps://, srt://, a WHIP http(s):// endpoint, or a .mp4 / .m3u8 file)"},
        {"abc", "", "unsupported stream URL abc (rtmp://, rtmps://, srt://, a WHIP http(s):// endpoint, or a .mp4 / .m3u8 file)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pub::local_kind(c.target).value_or(""), c.kind) << c.target;
        EXPECT_EQ(pub::check_target(c.target).value_or(""), c.check) << c.target;
    }
    // Capitals in the scheme reach the RTMP client, whose URL check answers first.
    EXPECT_EQ(std::string(pub::open_sink("RTMP://h/a", 0, true).error()),
              "RTMP URL needs an application and a stream key (rtmp://host/app/key)");
    EXPECT_EQ(std::string(pub::open_sink("udp://h", 0, true).error()),
              "unsupported stream URL udp://h (rtmp://, rtmps://, srt://, a WHIP http(s):// endpoint, or a .mp4 / .m3u8 file)");
    // The query must be cut off before the extension is judged here too, not just in local_kind.
    EXPECT_TRUE(pub::open_sink("/tmp/never_made.mp4?q", 0, true));
    // The parameter is found wherever it stands in the query. A missing, empty or unreadable value
    // falls back to 2 seconds.
    EXPECT_EQ(pub::hls_segment_seconds("a.m3u8?window=2&segment=4"), 4);
    EXPECT_EQ(pub::hls_segment_seconds("a.m3u8?segment=x"), 2);
    EXPECT_EQ(pub::hls_segment_seconds("a.m3u8?segment="), 2);
    EXPECT_EQ(pub::hls_segment_seconds("a.m3u8"), 2);
    // A length of 0 or less parses and takes the sink's 0.5 s floor.
    EXPECT_EQ(pub::hls_segment_seconds("a.m3u8?segment=0"), 0.5);
    EXPECT_EQ(pub::hls_segment_seconds("a.m3u8?segment=-3"), 0.5);
    // A positive length under half a second is kept as it is: the 0.5 replaces only zero and
    // negative values at this stage.
    EXPECT_EQ(pub::hls_segment_seconds("a.m3u8?segment=0.25"), 0.25);
}

TEST(StreamCompose, FittingGeometry) {
    const auto square = shared(solid(1000, 1000, 0xFFFFFFFF));
    // Fitting takes the smaller scale, 0.72, so the square becomes 720 x 720 and is centred at
    // (1280 - 720) / 2 = 280.
    auto in = pub::fit(square, 1280, 720, false);
    EXPECT_EQ(in.picture->width, 720u);
    EXPECT_EQ(in.picture->height, 720u);
    EXPECT_EQ(in.dx, 280);
    EXPECT_EQ(in.dy, 0);
    // Covering takes the larger scale, 1.28, which would give 1280 x 1280. The height is cut to
    // the box, so the result fills it and starts at column 0.
    auto cover = pub::fit(square, 1280, 720, true);
    EXPECT_EQ(cover.picture->width, 1280u);
    EXPECT_EQ(cover.picture->height, 720u);
    EXPECT_EQ(cover.dx, 0);
    const auto hd = shared(solid(1920, 1080, 1));
    EXPECT_EQ(pub::fit(hd, 1280, 720, false).picture->width, 1280u);
    const auto exact = shared(solid(64, 36, 1));
    // Compares pointers, not pixels: a picture that already has the right size is passed on as the
    // same object, without scaling or copying.
    EXPECT_EQ(pub::fit(exact, 64, 36, false).picture.get(), exact.get());
    // A box of one pixel still gives a picture two pixels wide, so that is the lower limit.
    EXPECT_EQ(pub::fit(exact, 1, 1, false).picture->width, 2u);
}

TEST(StreamCompose, GoldenCanvases) {
    pub::PublishConfig config;
    config.width = 160;
    config.height = 90;
    // Given without alpha. The canvas comes out opaque, 0xFF203040, as the last check of this test
    // expects.
    config.background = 0x203040;
    // Static so that the lambda below can use it without a capture.
    static pub::SharedImage picture = shared(gradient(120, 80));
    // The layers made from this include rectangles that leave the 160 x 90 canvas: {90, 40, 90,
    // 60} ends at column 180 and row 100, and {-20, 50, 100, 30} starts left of it. Drawing has to
    // clip both. The radius of 500 is far more than half the 30-pixel height, so it has to be
    // limited too.
    auto image_layer = [](std::optional<pub::Rect> rect, float radius, float opacity, bool cover) {
        pub::Layer l;
        l.source = pub::ImageSource{picture};
        l.rect = rect;
        l.radius = radius;
        l.opacity = opacity;
        l.cover = cover;
        return l;
    };
    // The plus turns the lambda into a plain function pointer. It hands back the layer's own
    // image, so no capture device takes part.
    auto acquire = +[](const pub::Layer& l) { return std::get<pub::ImageSource>(l.source).image; };
    struct Case {
        const char* name;
        std::vector<pub::Layer> layers;
    } cases[] = {
        {"fit_full", {image_layer(std::nullopt, 0, 1, false)}},
        {"cover_rounded", {image_layer(pub::Rect{10, 10, 80, 60}, 20, 1, true)}},
        {"fit_half_opaque_over", {image_layer(std::nullopt, 0, 1, true), image_layer(pub::Rect{90, 40, 90, 60}, 8, 0.5f, false)}},
        {"capsule_clipped", {image_layer(pub::Rect{-20, 50, 100, 30}, 500, 1, true)}},
    };
    for (Case& c : cases) {
        config.layers = c.layers;
        // Starts empty for each case, so nothing fitted for the previous case's layers is reused.
        // The first compose fills it and the repeat below draws from it.
        std::vector<pub::Fitted> cache;
        const auto canvas = pub::compose(config, cache, acquire);
        tavun_test::expect_golden(canvas.pixels, 160, 90, TAVUN_TEST_SOURCE_DIR "/stream/golden", c.name);
        // The cache gives the same canvas again.
        EXPECT_EQ(pub::compose(config, cache, acquire).pixels, canvas.pixels) << c.name;
    }
    // Invisible layers are never acquired; background only.
    config.layers = {image_layer(std::nullopt, 0, 0, false)};
    std::vector<pub::Fitted> cache;
    auto refuse = +[](const pub::Layer&) -> pub::SharedImage {
        // ADD_FAILURE is used because the fatal FAIL works only in functions that return void, and
        // this one has to return an image.
        ADD_FAILURE() << "acquired";
        return nullptr;
    };
    EXPECT_EQ(pub::compose(config, cache, refuse).pixels, solid(160, 90, 0xFF203040).pixels);
}

TEST(StreamAudio, FilePositionCarriesAcrossSteps) {
    pub::FileSource file;
    auto pcm = std::make_shared<pub::FilePcm>();
    pcm->rate = 44100;
    pcm->channels = 1;
    // One second of source. 44100 * 0.01 radians is not a whole number of turns, so the wave jumps
    // where the file wraps, and a frame lost or repeated there changes the samples.
    for (int i = 0; i < 44100; ++i) pcm->samples.push_back(int16_t(std::lround(10000 * std::sin(i * 0.01))));
    file.pcm = pcm;
    file.loop = true;
    // One long take and many short ones (a 30 fps step is 1600 frames) give
    // the same samples: no frame lost or repeated between steps.
    uint64_t whole = 0, parts = 0;
    // Lengths are in output frames at 48000, and the result is stereo though the source is mono.
    // The 90 steps of 1600 below add up to the same 144000 frames.
    const auto once = pub::take_file(file, whole, 48000 * 3);
    std::vector<int16_t> stepped;
    for (int k = 0; k < 90; ++k) {
        auto step = pub::take_file(file, parts, 1600);
        stepped.insert(stepped.end(), step.begin(), step.end());
    }
    EXPECT_EQ(stepped, once);
    // The positions must agree as well as the samples, or the two would drift apart on the next
    // take.
    EXPECT_EQ(whole, parts);
    // 44100 source frames a second: after 3 s (looped twice) the position
    // stands at frame 0 again.
    EXPECT_EQ(whole % (44100ull * 48000), 0u);
    file.loop = false;
    uint64_t at = 0;
    // Without looping, the second that follows the file's end is silence and the result keeps its
    // full length. Frame 47000 still lies in the file, frame 48100 is past it, and index 2 * 96000
    // - 1 is the last value asked for.
    const auto once_only = pub::take_file(file, at, 48000 * 2);
    EXPECT_NE(once_only[2 * 47000], 0);
    EXPECT_EQ(once_only[2 * 48100], 0);
    EXPECT_EQ(once_only[2 * 96000 - 1], 0);
}

TEST(StreamApi, OptionsAndRefusals) {
    const std::string dir = stream_test::temp_dir();
    write_png(dir + "/i.png", solid(4, 4, 0xFF00FF00));
    stream_test::write_file(dir + "/bad.png", "not an image");
    write_wav(dir + "/s.wav", 8000, 1, std::vector<int16_t>(800, 100));
    // A valid layer shared by the cases below, so that what they test is the option placed beside
    // it.
    const Pval image = arr({{"type", str("image")}, {"path", str(dir + "/i.png")}});
    struct Case {
        Pval options;
        std::string error;
    } cases[] = {
        {arr({}), "LiveBroadcaster: add a video layer or an audio source first"},
        {arr({{"width", str("x")}, {"fps", num(-3)}}), "LiveBroadcaster: add a video layer or an audio source first"},
        {arr({{"layers", list({arr({})})}}), "LiveBroadcaster: unknown layer type \"\""},
        {arr({{"layers", list({value::integer(3)})}}), "LiveBroadcaster: unknown layer type \"\""},
        {arr({{"layers", list({arr({{"type", str("Image")}})})}}), "LiveBroadcaster: unknown layer type \"Image\""},
        {arr({{"layers", list({arr({{"type", str("image")}})})}}), "LiveBroadcaster: an image layer needs a path"},
        {arr({{"layers", list({arr({{"type", str("image")}, {"path", str(dir + "/none.png")}})})}}),
         dir + "/none.png: No such file or directory"},
        {arr({{"layers", list({arr({{"type", str("camera")}, {"camera", str("1")}})})}}),
         "LiveBroadcaster: a camera layer needs a started Camera"},
        {arr({{"audio", list({arr({{"type", str("mic")}})})}}), "LiveBroadcaster: unknown audio source \"mic\""},
        {arr({{"audio", list({arr({{"type", str("microphone")}, {"recorder", str("5")}})})}}),
         "LiveBroadcaster: a microphone source needs a recording AudioRecorder"},
        {arr({{"audio", list({arr({{"type", str("microphone")}, {"recorder", value::integer(12345)}})})}}),
         "LiveBroadcaster: the AudioRecorder is not recording"},
        {arr({{"audio", list({arr({{"type", str("file")}})})}}), "LiveBroadcaster: an audio file source needs a path"},
        {arr({{"layers", list({image})}, {"audio", list({arr({{"type", str("x")}})})}}),
         "LiveBroadcaster: unknown audio source \"x\""},
    };
    // Bad numbers alone are not refused: a width of "x" with an fps of -3 gives the same message
    // as no options at all. Type names match exactly, so "Image" is unknown. A recorder given as
    // the string "5" counts as no recorder, whereas the integer 12345 is looked up and reported as
    // not recording.
    for (const Case& c : cases)
        EXPECT_EQ(raised_by([&] { stream::api::read_config(str("out.m3u8"), c.options); }), c.error) << c.error;
    // Only the path at the front is checked, because the rest is the decoder's own wording. The
    // file exists but holds no image, unlike the missing one in the table.
    EXPECT_NE(raised_by([&] {
                  stream::api::read_config(str("o.mp4"),
                                           arr({{"layers", list({arr({{"type", str("image")}, {"path", str(dir + "/bad.png")}})})}}));
              }).find(dir + "/bad.png: "),
              std::string::npos);

    // Sizes and rates are adjusted instead of refused: width 15 goes up to 16 and 1001 down to
    // 1000, while a negative width gives 16. The frame rate stays within 1 to 120 and loses its
    // fraction, 29.97 becoming 29. Text is read up to its first non-digit, so "640px" is 640.
    struct Sizes {
        Pval w, fps;
        uint32_t width, rate;
    } sizes[] = {{num(15), num(0), 16, 1}, {num(1001), num(500), 1000, 120}, {num(-5), num(29.97), 16, 29},
                 {str("640px"), str("25"), 640, 25}};
    for (const Sizes& s : sizes) {
        auto c = stream::api::read_config(str("a.m3u8"), arr({{"layers", list({image})}, {"width", s.w}, {"fps", s.fps}}));
        EXPECT_EQ(c.width, s.width);
        EXPECT_EQ(c.fps, s.rate);
        // The key frame distance follows the adjusted rate, two seconds' worth: 25 frames a second
        // give 50.
        EXPECT_EQ(c.gop, 2 * s.rate);
    }
    // Leading # and + signs are skipped, even doubled.
    for (const char* bg : {"#336699", "##336699", "336699", "+336699"})
        EXPECT_EQ(stream::api::read_config(str("a.m3u8"), arr({{"layers", list({image})}, {"background", str(bg)}})).background,
                  0x336699u)
            << bg;
    // Anything else unreadable gives black, not an error. "1FFFFFFFF" needs 33 bits and must not
    // be cut down to its low 32.
    for (const char* bg : {"#33669g", "", "#", "+", "1FFFFFFFF"})
        EXPECT_EQ(stream::api::read_config(str("a.m3u8"), arr({{"layers", list({image})}, {"background", str(bg)}})).background,
                  0u)
            << bg;
    // Null counts as not given: loop turns on and opacity is 1. Negative values are raised to 0
    // one by one, so the rectangle loses its width of -3 but keeps its height of 4. An empty
    // record path means no recording.
    auto c = stream::api::read_config(
        str("a.m3u8"),
        arr({{"audio", list({arr({{"type", str("file")}, {"path", str(dir + "/s.wav")}, {"loop", value::null()},
                                  {"volume", num(0.5)}})})},
             {"layers", list({arr({{"type", str("image")}, {"path", str(dir + "/i.png")}, {"opacity", value::null()},
                                   {"radius", num(-4)}, {"fit", str("cover")}, {"rect", list({num(1), num(2), num(-3), num(4)})}})})},
             {"record", str("")}, {"duration", num(-1)}}));
    EXPECT_TRUE(std::get<pub::FileSource>(c.audio[0]).loop);
    EXPECT_EQ(std::get<pub::FileSource>(c.audio[0]).volume, 0.5f);
    EXPECT_EQ(c.layers[0].opacity, 1.0f);
    EXPECT_EQ(c.layers[0].radius, 0.0f);
    EXPECT_TRUE(c.layers[0].cover);
    EXPECT_EQ(c.layers[0].rect->width, 0u);
    EXPECT_EQ(c.layers[0].rect->height, 4u);
    EXPECT_FALSE(c.record);
    EXPECT_EQ(c.duration, 0.0);
}

// An image layer named through a link that flips between a folder inside
// the workspace and one outside is read where the sandbox judged: the
// picture inside (4 x 4), or a refusal, never the one outside (2 x 2).
TEST(StreamApi, AnImageLayerThroughAFlippedLinkIsReadInside) {
    const std::string dir = stream_test::temp_dir();
    // Parents come before children, as mkdir makes one level at a time.
    for (const char* d : {"/box", "/box/in", "/box/c", "/outside"}) ::mkdir((dir + d).c_str(), 0700);
    // The target is resolved from the folder holding the link, so ../../ climbs out of box/c and
    // box to the folder outside.
    ASSERT_EQ(::symlink("../../outside", (dir + "/box/c/L").c_str()), 0);
    write_png(dir + "/outside/pic.png", solid(2, 2, 0xFF000000));
    write_png(dir + "/box/in/pic.png", solid(4, 4, 0xFF000000));
    ::setenv("TAVUN_SANDBOX_DIR", (dir + "/box").c_str(), 1);
    // Runs after the variable is set, so that the reload sees the new folder. The same pair of
    // steps after the loop undoes it, or later tests in this process would stay confined.
    sandbox::reload_root_for_tests();
    int outside_read = 0;
    {
        // Switches box/out between the link that leads outside and the folder inside while the
        // loop reads through it. The inner block ends its life before the sandbox setting is
        // restored.
        tavun_test::LinkFlipper flip(dir + "/box/out", "c/L", "in");
        // Many rounds, because the fault shows only when the link turns between the check and the
        // read.
        for (int i = 0; i < 300; i++) {
            try {
                pub::PublishConfig c = stream::api::read_config(
                    str(dir + "/box/a.m3u8"),
                    arr({{"layers", list({arr({{"type", str("image")}, {"path", str(dir + "/box/out/pic.png")}})})}}));
                // The width tells which file was opened: 4 inside, 2 outside. A refusal is as good
                // a result as the inner picture, so only the outer one is counted.
                if (std::get<pub::ImageSource>(c.layers[0].source).image->width == 2) outside_read++;
            } catch (const errors::Raise&) {
                // refused: the check saw the link out
            }
        }
    }
    ::unsetenv("TAVUN_SANDBOX_DIR");
    sandbox::reload_root_for_tests();
    EXPECT_EQ(outside_read, 0) << "the picture outside the workspace was read";
}

TEST(StreamApi, PathsAskTheSandbox) {
    const std::string dir = stream_test::temp_dir();
    ::mkdir((dir + "/box").c_str(), 0700);
    // The picture really exists, so the error below cannot come from a missing file.
    write_png(dir + "/outside.png", solid(2, 2, 0xFF000000));
    ::setenv("TAVUN_SANDBOX_DIR", (dir + "/box").c_str(), 1);
    sandbox::reload_root_for_tests();
    // A screen layer names no file, so in the cases using it the target or the recording is the
    // only path that can be refused.
    const Pval screen = list({arr({{"type", str("screen")}})});
    // The messages are collected first and checked once the sandbox setting is back, so a failing
    // check cannot leave it in place for the tests that follow.
    const std::string image = raised_by([&] {
        stream::api::read_config(str(dir + "/box/a.m3u8"),
                                 arr({{"layers", list({arr({{"type", str("image")}, {"path", str(dir + "/outside.png")}})})}}));
    });
    // Both kinds of local target are tried, as each has to be judged before anything is written.
    const std::string target = raised_by([&] { stream::api::read_config(str(dir + "/out.m3u8"), arr({{"layers", screen}})); });
    const std::string mp4 = raised_by([&] { stream::api::read_config(str(dir + "/out.mp4"), arr({{"layers", screen}})); });
    const std::string record = raised_by([&] {
        stream::api::read_config(str(dir + "/box/a.m3u8"), arr({{"layers", screen}, {"record", str(dir + "/r.mp4")}}));
    });
    // The counterpart to the refusals: the same options with the recording inside the folder must
    // pass.
    const std::string inside = raised_by([&] {
        stream::api::read_config(str(dir + "/box/a.m3u8"), arr({{"layers", screen}, {"record", str(dir + "/box/r.mp4")}}));
    });
    ::unsetenv("TAVUN_SANDBOX_DIR");
    sandbox::reload_root_for_tests();
    EXPECT_NE(image.find(dir + "/outside.png"), std::string::npos) << image;
    EXPECT_NE(target.find(dir + "/out.m3u8"), std::string::npos) << target;
    EXPECT_NE(mp4.find(dir + "/out.mp4"), std::string::npos) << mp4;
    EXPECT_NE(record.find(dir + "/r.mp4"), std::string::npos) << record;
    EXPECT_EQ(inside, "");
}

TEST(StreamApi, ThreadThatCannotStartIsTheScriptsError) {
    const std::string dir = stream_test::temp_dir();
    const Pval options = arr({{"layers", list({arr({{"type", str("screen")}})})}, {"duration", num(0)}});
    const int64_t before = value::to_int(stream::api::start_value(str(dir + "/a.m3u8"), options));
    // Refuses one start only. The flag is not cleared here, yet the third broadcast below starts.
    pub::refuse_next_thread = true;
    const std::string error = raised_by([&] { stream::api::start_value(str(dir + "/b.m3u8"), options); });
    // Checks just the beginning, because the reason inside the brackets comes from the system.
    EXPECT_EQ(error.rfind("LiveBroadcaster: the publisher thread could not start (", 0), 0u) << error;
    const int64_t after = value::to_int(stream::api::start_value(str(dir + "/c.m3u8"), options));
    // The refused start used up no number, so the next broadcast follows the first directly.
    EXPECT_EQ(after, before + 1);
    // Duration 0 ends on the first step.
    Pval s = stream::api::stop_value(value::integer(before));
    EXPECT_EQ(field(s, "state"), "stopped");
    stream::api::stop_value(value::integer(after));
    // An unsupported URL ends in "error"; a second stop is false.
    const int64_t bad = value::to_int(stream::api::start_value(str("udp://x"), options));
    s = stream::api::stop_value(value::integer(bad));
    EXPECT_EQ(field(s, "state"), "error");
    EXPECT_EQ(field(s, "error").rfind("unsupported stream URL udp://x", 0), 0u);
    EXPECT_EQ(field(s, "video_encoder"), "");
    // The first stop ends the number's life. From then on stop, status and keyframe all answer
    // with a bool instead of an array.
    EXPECT_EQ(type_code(stream::api::stop_value(value::integer(bad))), TAVUN_T_BOOL);
    EXPECT_EQ(type_code(stream::api::status_value(value::integer(bad))), TAVUN_T_BOOL);
    EXPECT_EQ(type_code(stream::api::keyframe_value(value::integer(bad))), TAVUN_T_BOOL);
}

TEST(StreamApi, BroadcastsAnImageWithFileAudioToHlsAndARecording) {
    REQUIRE_TOOL("ffprobe");
    REQUIRE_TOOL("ffmpeg");
    const std::string dir = stream_test::temp_dir();
    // 320 x 180 has the shape of the 160 x 90 canvas, so the fitted card has no bars.
    write_png(dir + "/card.png", gradient(320, 180));
    std::vector<int16_t> tone;
    // Half a second of 440 Hz is 220 whole cycles, so the end meets the start without a jump when
    // the file repeats.
    for (int i = 0; i < 44100 / 2; ++i) {
        const auto v = int16_t(std::lround(8000 * std::sin(i * 2 * M_PI * 440 / 44100)));
        tone.push_back(v);
        tone.push_back(v);
    }
    write_wav(dir + "/tone.wav", 44100, 2, tone);
    const Pval options =
        arr({{"layers", list({arr({{"type", str("image")}, {"path", str(dir + "/card.png")}})})},
             {"audio", list({arr({{"type", str("file")}, {"path", str(dir + "/tone.wav")}})})},
             {"width", num(160)}, {"height", num(90)}, {"fps", num(10)}, {"duration", num(3)},
             {"record", str(dir + "/rec.mp4")}});
    // The test does not make the hls folder itself, so the broadcast has to create it.
    const int64_t id = value::to_int(stream::api::start_value(str(dir + "/hls/live.m3u8?segment=1&window=0"), options));
    EXPECT_EQ(type_code(stream::api::keyframe_value(value::integer(id))), TAVUN_T_BOOL);
    std::string state;
    // Waits for either final state, so that a failed broadcast ends the wait as soon as it is
    // known.
    tavun_test::eventually([&] {
        state = field(stream::api::status_value(value::integer(id)), "state");
        return state == "stopped" || state == "error";
    }, std::chrono::milliseconds(50));
    // A broadcast that ended by itself still hands over its last status here. The files are read
    // after this call, when they are complete.
    const Pval s = stream::api::stop_value(value::integer(id));
    ASSERT_EQ(field(s, "state"), "stopped") << field(s, "error");
    EXPECT_EQ(field(s, "video_encoder"), "libx264-h264");
    EXPECT_EQ(field(s, "audio_codec"), "aac");
    const int64_t frames = std::stoll(field(s, "frames"));
    // 10 frames a second for 3 s; a loaded machine may drop some.
    EXPECT_GE(frames, 15);
    // One more than 10 * 3, for a picture at the very end of the three seconds.
    EXPECT_LE(frames, 31);
    EXPECT_GE(std::stoll(field(s, "keyframes")), 2);  // about one per 1 s segment
    // An AAC frame holds 1024 samples, so three seconds at 48000 make about 140. The limit of 120
    // leaves room for a slow start.
    EXPECT_GE(std::stoll(field(s, "audio_frames")), 120);

    const std::string playlist = stream_test::read_file(dir + "/hls/live.m3u8");
    EXPECT_NE(playlist.find("#EXT-X-PLAYLIST-TYPE:VOD\n"), std::string::npos) << playlist;
    // The end marker has to be there, or a player would treat the list as live and keep waiting
    // for more.
    EXPECT_NE(playlist.find("#EXT-X-ENDLIST\n"), std::string::npos);
    EXPECT_NE(playlist.find("live_1.ts"), std::string::npos);
    const std::string streams = stream_test::run("ffprobe -v error -show_entries stream=codec_name,width,height,sample_rate,channels "
                                                 "-of csv=p=0 " + dir + "/hls/live.m3u8");
    EXPECT_NE(streams.find("h264,160,90"), std::string::npos) << streams;
    EXPECT_NE(streams.find("aac,48000,2"), std::string::npos) << streams;
    // Every decoded picture is the card fitted into the canvas.
    const std::string nv12 = stream_test::run("ffmpeg -v error -i " + dir + "/hls/live.m3u8 -map 0:v -f rawvideo -pix_fmt nv12 -");
    // NV12 takes one and a half bytes per pixel, 21600 for this canvas. A total that does not
    // divide evenly would mean a cut picture and shift the comparison for those after it.
    const size_t frame_bytes = 160 * 90 * 3 / 2;
    ASSERT_EQ(nv12.size() % frame_bytes, 0u);
    // Each picture the status counted must come out of the decoder, with none lost between
    // segments.
    EXPECT_EQ(int64_t(nv12.size() / frame_bytes), frames);
    const auto want = stream::rgba_to_nv12(stream::fit_frame(gradient(320, 180), 160, 90));
    for (size_t f = 0; f < nv12.size() / frame_bytes; ++f) {
        double se = 0;
        for (size_t i = 0; i < frame_bytes; ++i) {
            // The cast matters where char is signed: a byte of 200 would otherwise read as -56.
            const double d = double(uint8_t(nv12[f * frame_bytes + i])) - want[i];
            se += d * d;
        }
        const double mse = se / double(frame_bytes);
        // Peak signal-to-noise ratio in decibels. 35 allows a mean squared error of about 20, or
        // some 4.5 levels per byte. An exact match would divide by zero, so it counts as 99.
        EXPECT_GT(mse == 0 ? 99 : 10 * std::log10(255.0 * 255 / mse), 35.0) << "picture " << f;
    }
    // The audio plays: about 3 s of the tone at 48 kHz stereo.
    const std::string pcm = stream_test::run("ffmpeg -v error -i " + dir + "/hls/live.m3u8 -map 0:a -f s16le - | wc -c");
    // Four bytes a frame, two channels of 16 bits. The tolerance covers the whole frames AAC works
    // in and any late start.
    EXPECT_NEAR(double(std::stoll(pcm)) / (48000 * 4), 3.0, 0.35);

    const std::string rec = stream_test::run("ffprobe -v error -show_entries stream=codec_name,width,height,nb_frames "
                                             "-of csv=p=0 " + dir + "/rec.mp4");
    // The recording must hold as many pictures as the status counted for the broadcast.
    EXPECT_EQ(rec.rfind("h264,160,90," + std::to_string(frames) + "\n", 0), 0u) << rec;
    EXPECT_NE(rec.find("aac,"), std::string::npos) << rec;
    // Standard error is joined to the output, so an empty result means that ffmpeg decoded the
    // file without a complaint.
    EXPECT_EQ(stream_test::run("ffmpeg -v error -i " + dir + "/rec.mp4 -f null - 2>&1"), "");
}

// A camera's picture turning from red to blue and a 440 Hz tone broadcast
// to HLS in one-second segments: ffmpeg, reading the playlist, decodes
// every picture with the colour of its time and the tone at its level.
TEST(StreamApi, ColoursAndToneOfAnHlsBroadcastDecodeInFfmpeg) {
    REQUIRE_TOOL("ffmpeg");
    const std::string dir = stream_test::temp_dir();
    // The same number goes to the configuration and to switch_colours, which is how the pictures
    // reach this broadcast's layer.
    const uint64_t camera = 0x7e57c0101;
    auto started = pub::Publisher::start(colour_tone::colour_switch_config(dir + "/hls/live.m3u8?segment=1&window=0", camera));
    ASSERT_TRUE(started) << std::string(started.error());
    auto& p = **started;
    // Colours are sent only after the connection phase. Any other state ends the wait, an error
    // included.
    tavun_test::eventually([&] { return p.status().state != "connecting"; }, std::chrono::milliseconds(10));
    const colour_tone::Switched s = colour_tone::switch_colours(p, camera, 10, 45);
    // Stopping before the checks finishes the playlist for ffmpeg and gives the status that the
    // messages below print.
    const auto status = p.stop();
    ASSERT_TRUE(s.done) << status.state << " " << status.error.value_or("");
    EXPECT_FALSE(status.error) << *status.error;
    const std::string playlist = dir + "/hls/live.m3u8";
    // The checks answer with a description of the first problem or an empty string, so comparing
    // with "" prints the reason on failure.
    EXPECT_EQ(colour_tone::check_colours(colour_tone::ffmpeg_frames(playlist, dir + "/decode.log"), s), "");
    EXPECT_EQ(colour_tone::check_tone(colour_tone::ffmpeg_pcm(playlist, 48000), 48000), "");
    std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(StreamApi, MicrophoneTakesTheRecordersBuffer) {
    const Pval options = arr({{"samplerate", value::integer(16000)}, {"channels", value::integer(2)}});
    // Args is built from a pointer and a length, so the vector is a named variable that stays
    // alive through the call.
    std::vector<Pval> args = {options};
    device::Answer made = device::construct("AudioRecorder", device::Args(args.data(), args.size()));
    ASSERT_EQ(made.kind, device::Answer::VALUE);
    // No recording is started here: constructing the recorder is enough for its tap to exist, with
    // the rate and channels from the options.
    auto tap = device::audio::tap(made.value.payload);
    ASSERT_TRUE(tap);
    EXPECT_EQ(tap->rate, 16000u);
    EXPECT_EQ(tap->channels, 2);
    auto c = stream::api::read_config(
        str("a.m3u8"), arr({{"audio", list({arr({{"type", str("microphone")}, {"recorder", made.value}, {"volume", num(2)}})})}}));
    const auto& mic = std::get<pub::MicrophoneSource>(c.audio[0]);
    // The source has to hold the recorder's own buffer. A copy would never see the samples
    // recorded later.
    EXPECT_EQ(mic.buffer, tap->buffer);
    EXPECT_EQ(mic.rate, 16000u);
    // Gains above 1 are kept, not limited to full volume.
    EXPECT_EQ(mic.volume, 2.0f);
    // A handle that belongs to no recorder gives no tap.
    EXPECT_FALSE(device::audio::tap(made.value.payload + 1));
}
