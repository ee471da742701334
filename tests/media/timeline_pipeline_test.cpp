// The overlapped timeline export: files written with the decoding, the
// composition and the output on their threads are the bytes of the
// one-thread run, whatever the step sizes, for video, still, overlay, text,
// audio and AVI timelines; a failing frame stops both runs at the same
// frame. The read-ahead source hands on its inner source's sequence
// unchanged across seeks, the end and errors. The blend tables of the
// untransformed drawing give the blend rule's bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "image_codec/codec.h"
#include "media/media_support.h"
#include "media/timeline_support.h"
#include "media_decode/read_ahead.h"
#include "media_tools/colour.h"
#include "media_tools/compose.h"
#include "media_tools/render.h"

using namespace tavun;
using namespace timeline_test;

namespace {

class TimelinePipeline : public media_test::Scratch {
protected:
    // The file a render of `spec` writes, stepping `steps` frames at a time.
    std::string export_bytes(const std::string& name, media_tools::TimelineSpec spec, bool overlap, uint64_t steps,
                             uint64_t* done = nullptr, std::string* error = nullptr) {
        const std::string out = path(name);
        auto r = media_tools::Renderer::open(out, std::move(spec));
        EXPECT_TRUE(r.ok()) << r.error();
        if (!r) return "";
        (*r)->overlap = overlap;
        while ((*r)->next_frame < (*r)->total_frames) {
            auto n = (*r)->step(steps);
            if (!n) {
                if (done) *done = (*r)->next_frame;
                if (error) *error = n.error();
                return "";
            }
        }
        auto fin = (*r)->finish();
        EXPECT_TRUE(fin.ok()) << fin.error();
        std::string bytes = media_test::read_file(out);
        std::remove(out.c_str());
        return bytes;
    }

    media_tools::VSpec layer(const std::string& file, double opacity, const char* fit = "contain") {
        media_tools::VSpec v;
        v.path = path(file);
        v.duration = 100;
        v.opacity = opacity;
        v.fit = fit;
        return v;
    }
};

TEST_F(TimelinePipeline, OverlappedFilesAreTheOneThreadBytes) {
    MEDIA_REQUIRE("ffmpeg");
    ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc2=size=192x108:rate=25 -t 2 -pix_fmt yuv420p -c:v libx264 -bf 2 '" +
                       path("clip.mp4") + "'"));
    ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc=size=160x90 -frames:v 1 '" + path("still.png") + "'"));
    ASSERT_TRUE(ffmpeg("-f lavfi -i color=c=red@0.5:size=64x32,format=rgba -frames:v 1 '" + path("half.png") + "'"));
    ASSERT_TRUE(ffmpeg("-f lavfi -i sine=frequency=440:duration=2 -ac 2 '" + path("tone.wav") + "'"));
    auto spec = [&](std::initializer_list<media_tools::VSpec> layers, bool audio) {
        media_tools::TimelineSpec s;
        s.width = 160, s.height = 90, s.fps = 25, s.duration = 1.6, s.bitrate = 400000;
        s.video = layers;
        if (audio) {
            media_tools::AudioClip a;
            a.path = path("tone.wav");
            s.audio.push_back(a);
        }
        return s;
    };
    media_tools::VSpec moving = layer("half.png", 0.8, "none");
    moving.x_keys.keys = {{0, -60, "linear"}, {1.5, 60, "ease"}};
    moving.transition_in = media_tools::Transition{"wipeleft", 0.6};
    media_tools::VSpec late = layer("clip.mp4", 1);
    late.start = 0.4, late.in_point = 0.5, late.speed = 1.5;
    media_tools::VSpec caption;
    caption.text = media_tools::TextBlock{};
    caption.text->text = "Overlap";
    caption.duration = 100;
    caption.position = {0.5, 0.8};
    const struct {
        const char* name;
        media_tools::TimelineSpec spec;
        const char* out;
    } cases[] = {
        {"video clip", spec({layer("clip.mp4", 1)}, false), "o.mp4"},
        {"still picture", spec({layer("still.png", 1)}, false), "o.mp4"},
        {"clip under a picture at 50 %", spec({layer("clip.mp4", 1), layer("still.png", 0.5, "cover")}, true), "o.mp4"},
        {"moving layer, late clip, caption", spec({layer("still.png", 1), late, moving, caption}, true), "o.mp4"},
        {"AVI with audio", spec({layer("clip.mp4", 1), layer("half.png", 0.5)}, true), "o.avi"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string alone = export_bytes(c.out, c.spec, false, 1000);
        ASSERT_GT(alone.size(), 1000u);
        for (uint64_t steps : {uint64_t{1000}, uint64_t{7}, uint64_t{2}}) {
            SCOPED_TRACE(steps);
            EXPECT_TRUE(export_bytes(c.out, c.spec, true, steps) == alone);
        }
    }
}

TEST_F(TimelinePipeline, AFailingFrameStopsBothRunsThere) {
    media_test::write_file(path("dot.png"), *image_codec::encode_png(solid(2, 2, 0xFF00FF00u)));
    media_tools::TimelineSpec s;
    s.width = 64, s.height = 32, s.fps = 10, s.duration = 3, s.bitrate = 200000;
    s.video.push_back(layer("dot.png", 1));
    // From 1.5 s a layer larger than any picture may be: frame 15 fails.
    media_tools::VSpec huge = layer("dot.png", 1, "fill");
    huge.start = 1.5;
    huge.rect = std::array<double, 4>{0, 0, 9000, 9000};
    s.video.push_back(huge);
    for (bool overlap : {false, true}) {
        SCOPED_TRACE(overlap);
        uint64_t done = 0;
        std::string error;
        EXPECT_EQ(export_bytes("f.mp4", s, overlap, 100, &done, &error), "");
        EXPECT_EQ(done, 15u);
        EXPECT_EQ(error, "Timeline export: a layer of 9000x9000 pixels is larger than 8192x8192");
    }
}

// A source of numbered frames that fails at one position and records what
// it was asked.
class Numbered final : public media_decode::VideoSource {
public:
    Numbered(uint64_t frames, uint64_t failing, std::string* log) : frames_(frames), failing_(failing), log_(log) {}
    const media_decode::VideoInfo& info() const override { return info_; }
    support::TextResult<std::monostate> seek(uint64_t ms) override {
        *log_ += "s" + std::to_string(ms) + " ";
        if (ms == 999) return support::fail(std::string("no such time"));
        at_ = ms / 10;
        return std::monostate{};
    }
    support::TextResult<std::optional<media_decode::VideoFrame>> next_frame() override {
        const uint64_t n = at_++;
        if (n == failing_) return support::fail("frame " + std::to_string(n) + " is broken");
        if (n >= frames_) return std::optional<media_decode::VideoFrame>{};
        media_decode::VideoFrame f;
        f.pts_ms = n * 10;
        return std::optional<media_decode::VideoFrame>{f};
    }

private:
    media_decode::VideoInfo info_;
    uint64_t frames_, failing_, at_ = 0;
    std::string* log_;
};

// What a caller sees of a source, one token a call: "n<pts>", "end",
// "!<error>", "s" for a good seek and "?<error>" for a refused one.
std::string drive(media_decode::VideoSource& src, const std::string& ops) {
    std::string seen;
    for (size_t i = 0; i < ops.size(); ++i) {
        if (ops[i] == 'n') {
            auto f = src.next_frame();
            seen += !f ? "!" + f.error() : *f ? "n" + std::to_string((*f)->pts_ms) : std::string("end");
        } else {
            const uint64_t ms = ops[i] == 'b' ? 20 : ops[i] == 'x' ? 999 : 70;
            auto s = src.seek(ms);
            seen += s ? "s" : "?" + s.error();
        }
        seen += " ";
    }
    return seen;
}

TEST(TimelineReadAhead, HandsOnTheInnerSequence) {
    // n: next frame; b: seek to 20 ms; e: seek to 70 ms; x: a refused seek.
    const struct {
        uint64_t frames, failing;
        const char* ops;
    } cases[] = {
        {5, 100, "nnnnnnnn"},          // past the end, asked again
        {9, 100, "nnnbnnnennnnnn"},     // back and forward
        {9, 4, "nnnnnnnbnnnnn"},        // an error, asked again, then a seek
        {9, 100, "nnxnnn"},             // a refused seek
        {9, 100, "ebnnnn"},             // seeks before any frame
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ops);
        std::string log_direct, log_ahead;
        Numbered direct(c.frames, c.failing, &log_direct);
        media_decode::ReadAhead ahead(std::make_unique<Numbered>(c.frames, c.failing, &log_ahead), 3);
        EXPECT_EQ(drive(ahead, c.ops), drive(direct, c.ops));
        EXPECT_EQ(log_ahead, log_direct);
    }
}

TEST(TimelineCompose, BlendTablesGiveTheRulesBytes) {
    std::mt19937 rng(7);
    // Rows of one alpha (tables) and rows of mixed alphas (pixel by pixel).
    image_codec::RgbaImage layer = solid(512, 96, 0);  // 6144 pixels an alpha: tables
    const uint32_t alphas[] = {0, 1, 77, 128, 254, 255};
    for (uint32_t y = 0; y < layer.height; ++y)
        for (uint32_t x = 0; x < layer.width; ++x) {
            const uint32_t a = y < 72 ? alphas[y / 12] : rng() & 0xFF;
            layer.pixels[size_t(y) * layer.width + x] = a << 24 | (rng() & 0xFFFFFF);
        }
    auto picture = std::make_shared<const image_codec::RgbaImage>(layer);
    image_codec::RgbaImage base = solid(520, 100, 0);
    for (uint32_t& p : base.pixels) p = 0xFF000000u | (rng() & 0xFFFFFF);
    for (const char* mode : {"normal", "add", "screen", "darken", "lighten", "overlay", "multiply"})
        for (double opacity : {1.0, 0.5, 0.3, 0.77}) {
            SCOPED_TRACE(std::string(mode) + " " + std::to_string(opacity));
            media_tools::VClip c;
            c.source = media_tools::ClipSource::still(picture);
            c.duration = 10, c.fit = "none", c.blend = mode, c.opacity = opacity;
            image_codec::RgbaImage drawn = base, expected = base;
            // Twice: the second frame uses the tables the first one made.
            for (int frame = 0; frame < 2; ++frame) {
                drawn = base;
                ASSERT_TRUE(media_tools::draw_clip(drawn, c, frame).ok());
            }
            const uint32_t x0 = 4, y0 = 2;  // (520 - 512) / 2, (100 - 96) / 2
            for (uint32_t y = 0; y < layer.height; ++y)
                for (uint32_t x = 0; x < layer.width; ++x) {
                    const uint32_t p = layer.pixels[size_t(y) * layer.width + x];
                    const double w = double(p >> 24) / 255 * opacity;
                    if (!(w > 0)) continue;
                    uint32_t& d = expected.pixels[size_t(y + y0) * base.width + x + x0];
                    d = media_tools::blend_pixel(d, double(p >> 16 & 0xFF), double(p >> 8 & 0xFF), double(p & 0xFF),
                                                 media_tools::blend_mode(mode), w);
                }
            EXPECT_TRUE(drawn.pixels == expected.pixels);
        }
}

}  // namespace
