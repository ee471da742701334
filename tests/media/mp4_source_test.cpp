// The MP4 video source over a stand-in H.264 decoder that answers every
// access unit at once with a picture carrying its decode key: B-frame
// reordering into presentation order, seeks into a GOP, rotation, the
// refusals; and, where no framework exists, the platform decoders on
// FFmpeg against ffmpeg's own decode.
#include <gtest/gtest.h>

#include <cmath>
#include <new>

#include "codec/codec.h"
#include "media/media_support.h"
#include "media_decode/sources.h"
#include "media_tools/probe.h"
#include "stream/ffmpeg.h"
#include "support/allocated.h"
#include "support/work_count.h"

using namespace tavun;

namespace {

class KeyDecoder final : public codec::VideoDecoder {
public:
    explicit KeyDecoder(int* made, std::vector<int64_t>* skipped = nullptr) : skipped_(skipped) { ++*made; }
    void skip_picture(int64_t pts) override {
        if (skipped_) skipped_->push_back(pts);
    }
    support::TextResult<std::vector<codec::Picture>> decode(const uint8_t* data, size_t len, int64_t pts) override {
        // Every access unit arrives in start-code form.
        EXPECT_GE(len, 4u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), 4), std::string("\0\0\0\1", 4));
        codec::Picture p;
        p.image.width = 2, p.image.height = 1;
        p.image.pixels = {uint32_t(pts & 0xFFFFFFFF), 0xFF000000u};
        p.pts = pts;
        return std::vector<codec::Picture>{std::move(p)};
    }
    support::TextResult<std::vector<codec::Picture>> flush() override { return std::vector<codec::Picture>{}; }
    std::string name() const override { return "keys"; }

private:
    std::vector<int64_t>* skipped_;
};

class Mp4Source : public media_test::Scratch {
protected:
    media_decode::H264Factory factory() {
        return [this](const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps)
                   -> support::TextResult<std::unique_ptr<codec::VideoDecoder>> {
            EXPECT_FALSE(sps.empty());
            EXPECT_FALSE(pps.empty());
            return std::unique_ptr<codec::VideoDecoder>(new KeyDecoder(&made_, &skipped_));
        };
    }
    int made_ = 0;
    std::vector<int64_t> skipped_;  // the pictures the source said it would drop
};

struct Out {
    uint64_t pts;
    uint32_t key, width;
};
std::vector<Out> drain(media_decode::VideoSource& s) {
    std::vector<Out> out;
    for (;;) {
        auto f = s.next_frame();
        EXPECT_TRUE(f.ok()) << f.error();
        if (!f.ok() || !*f) break;
        out.push_back({(*f)->pts_ms, (*f)->image->pixels[0], (*f)->image->width});
    }
    return out;
}

}  // namespace

TEST_F(Mp4Source, BFramesComeOutInPresentationOrderAndSeeksLandInTheirGop) {
    MEDIA_REQUIRE("ffmpeg");
    ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc=size=64x48:rate=25 -f lavfi -i sine -t 2 -c:v libx264 -g 12 -bf 2 "
                       "-c:a aac '" + path("b.mp4") + "'"));
    auto s = media_decode::open_mp4(path("b.mp4"), factory());
    ASSERT_TRUE(s.ok()) << s.error();
    const auto& info = (*s)->info();
    EXPECT_EQ(info.kind, "mp4");
    EXPECT_EQ(info.frames, 50u);
    EXPECT_EQ(info.width, 64u);
    EXPECT_EQ(info.frame_ms, 40u);
    EXPECT_TRUE(info.has_audio);
    auto all = drain(**s);
    ASSERT_EQ(all.size(), 50u);
    for (size_t i = 0; i < all.size(); i++) {
        EXPECT_EQ(all[i].pts, i * 40) << i;
        if (i) {
            EXPECT_GT(all[i].key, all[i - 1].key) << i;
        }
    }
    // Inside the second GOP: decoding restarts at its sync sample with a new
    // decoder and the first frame given out is the one showing 1010 ms.
    ASSERT_TRUE((*s)->seek(1010).ok());
    EXPECT_EQ(made_, 2);
    auto rest = drain(**s);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.front().pts, 1000u);
    EXPECT_EQ(rest.size(), 25u);
    // Only the picture before the target (960 ms) was marked to skip, so
    // only its conversion is saved; a drain from the start skips nothing.
    EXPECT_EQ(skipped_.size(), 1u);
    ASSERT_TRUE((*s)->seek(0).ok());
    EXPECT_EQ(drain(**s).size(), 50u);
    EXPECT_EQ(skipped_.size(), 1u);
    // Late in a GOP: the eleven pictures from its sync sample at 960 ms up
    // to 1360 ms are decoded and dropped without conversion.
    skipped_.clear();
    ASSERT_TRUE((*s)->seek(1400).ok());
    rest = drain(**s);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.front().pts, 1400u);
    EXPECT_EQ(skipped_.size(), 11u);
}

TEST_F(Mp4Source, RotationRefusalsAndThePlatformAnswers) {
    MEDIA_REQUIRE("ffmpeg");
    ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc=size=64x48:rate=10 -t 1 -c:v libx264 -bf 0 '" + path("v.mp4") + "'"));
    ASSERT_TRUE(ffmpeg("-i '" + path("v.mp4") + "' -c copy -metadata:s:v rotate=90 '" + path("r.mp4") + "'"));
    auto r = media_decode::open_mp4(path("r.mp4"), factory());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)->info().width, 48u);
    EXPECT_EQ((*r)->info().height, 64u);
    auto frames = drain(**r);
    ASSERT_EQ(frames.size(), 10u);
    EXPECT_EQ(frames[0].width, 1u);  // the 2 x 1 picture turned a quarter
    // Without a platform framework the ordinary open decodes with FFmpeg.
    auto v = media_decode::open(path("v.mp4"));
    ASSERT_TRUE(v.ok()) << v.error();
    EXPECT_EQ(drain(**v).size(), 10u);
    ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc=size=64x48:rate=10 -t 1 -c:v mpeg4 '" + path("m.mp4") + "'"));
    EXPECT_EQ(media_decode::open_mp4(path("m.mp4"), factory()).error(),
              path("m.mp4") + ": unsupported video codec mp4v (H.264 is decoded)");
    ASSERT_TRUE(ffmpeg("-f lavfi -i sine -t 1 -c:a aac '" + path("a.m4a") + "'"));
    EXPECT_EQ(media_decode::open_mp4(path("a.m4a"), factory()).error(), path("a.m4a") + ": no video track");

    EXPECT_EQ(codec::h264_decoder({}, {1}).error(), "H.264 decoder: the stream has no SPS / PPS");
    auto h264 = codec::h264_decoder({0x67}, {0x68});
    ASSERT_TRUE(h264.ok()) << h264.error();
    EXPECT_EQ((*h264)->name(), "libavcodec-h264");
    // Parameter sets FFmpeg cannot read fail the first decode, not the process.
    EXPECT_FALSE((*h264)->decode(reinterpret_cast<const uint8_t*>("\0\0\0\1\x65\x88"), 6, 0).ok());
    auto aac = codec::aac_decoder({0x12, 0x10});
    ASSERT_TRUE(aac.ok()) << aac.error();
    EXPECT_EQ((*aac)->sample_rate(), 44100u);
    EXPECT_EQ((*aac)->channels(), 2);
    EXPECT_TRUE((*aac)->decode(nullptr, 0)->empty());
}

// x264 files written by ffmpeg in the three common profiles (high with
// B-frames, so pictures come out of decode order) decoded by the platform
// path and compared frame by frame with ffmpeg's own decode to BGRA.
TEST_F(Mp4Source, X264FilesDecodeAsFfmpegDecodesThem) {
    MEDIA_REQUIRE("ffmpeg");
    struct Case {
        const char* profile;
        const char* extra;
    } cases[] = {{"baseline", ""}, {"main", "-bf 2"}, {"high", "-bf 3 -b_strategy 0"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        const std::string mp4 = path(std::string(c.profile) + ".mp4"), raw = path(std::string(c.profile) + ".raw");
        ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc2=size=160x96:rate=25 -t 1 -pix_fmt yuv420p -c:v libx264 -profile:v " +
                           std::string(c.profile) + " " + c.extra + " '" + mp4 + "'"));
        ASSERT_TRUE(ffmpeg("-i '" + mp4 + "' -f rawvideo -pix_fmt bgra '" + raw + "'"));
        const std::string theirs = media_test::read_file(raw);
        auto src = media_decode::open(mp4);
        ASSERT_TRUE(src.ok()) << src.error();
        const size_t frame_bytes = 160 * 96 * 4;
        ASSERT_EQ(theirs.size(), 25 * frame_bytes);
        uint64_t last = 0;
        for (size_t i = 0;; ++i) {
            auto f = (*src)->next_frame();
            ASSERT_TRUE(f.ok()) << f.error();
            if (!*f) {
                EXPECT_EQ(i, 25u);
                break;
            }
            ASSERT_LT(i, 25u);
            if (i > 0) {
                EXPECT_GT((*f)->pts_ms, last);
            }
            last = (*f)->pts_ms;
            const image_codec::RgbaImage& img = *(*f)->image;
            ASSERT_EQ(img.width, 160u);
            ASSERT_EQ(img.height, 96u);
            double se = 0;
            size_t see_through = 0;
            for (size_t p = 0; p < img.pixels.size(); ++p) {
                see_through += img.pixels[p] >> 24 != 0xFF;
                for (int ch = 0; ch < 3; ++ch) {
                    const int ours = int(img.pixels[p] >> (8 * ch) & 0xFF);
                    const int ref = uint8_t(theirs[i * frame_bytes + p * 4 + size_t(ch)]);
                    se += double(ours - ref) * double(ours - ref);
                }
            }
            EXPECT_EQ(see_through, 0u) << "frame " << i << ": a decoded picture is opaque";
            const double mse = se / double(img.pixels.size() * 3);
            const double psnr = mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
            EXPECT_GT(psnr, 40.0) << "frame " << i;
        }
    }
}

// A seek on FFmpeg's file decoder (frame threads, pictures before the
// target handed up unconverted) gives the very pictures a drain from the
// start gives.
TEST_F(Mp4Source, SeeksOnTheFileDecoderGiveTheDrainsPictures) {
    MEDIA_REQUIRE("ffmpeg");
    const std::string mp4 = path("seek.mp4");
    ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc2=size=160x96:rate=25 -t 2 -pix_fmt yuv420p -c:v libx264 -g 25 -bf 3 '" +
                       mp4 + "'"));
    auto whole = media_decode::open(mp4);
    ASSERT_TRUE(whole.ok()) << whole.error();
    std::vector<media_decode::VideoFrame> all;
    for (;;) {
        auto f = (*whole)->next_frame();
        ASSERT_TRUE(f.ok()) << f.error();
        if (!*f) break;
        all.push_back(std::move(**f));
    }
    ASSERT_EQ(all.size(), 50u);
    for (uint64_t target : {0u, 440u, 960u, 1000u, 1960u}) {
        SCOPED_TRACE(target);
        auto s = media_decode::open(mp4);
        ASSERT_TRUE(s.ok()) << s.error();
        ASSERT_TRUE((*s)->seek(target).ok());
        auto f = (*s)->next_frame();
        ASSERT_TRUE(f.ok()) << f.error();
        ASSERT_TRUE(*f);
        const size_t at = size_t(target / 40);
        EXPECT_EQ((*f)->pts_ms, all[at].pts_ms);
        EXPECT_TRUE((*f)->image->pixels == all[at].image->pixels);
        for (size_t k = at + 1; k < all.size(); ++k) {
            auto g = (*s)->next_frame();
            ASSERT_TRUE(g.ok() && *g) << k;
            EXPECT_TRUE((*g)->image->pixels == all[k].image->pixels) << k;
        }
    }
}

namespace {

std::string hostile(const std::string& name) {
    return std::string(TAVUN_TEST_SOURCE_DIR) + "/../fuzz/corpus/mp4_source/" + name;
}

// A stand-in decoder that counts the access units it is given, answers each
// with a picture of a fixed size carrying its key, and notes the most memory
// in use while it holds a unit.
class CountingDecoder final : public codec::VideoDecoder {
public:
    struct Seen {
        int units = 0;
        size_t most_allocated = 0;
    };
    CountingDecoder(Seen* seen, uint32_t w, uint32_t h, bool throws) : seen_(seen), w_(w), h_(h), throws_(throws) {}
    void skip_picture(int64_t) override {}
    support::TextResult<std::vector<codec::Picture>> decode(const uint8_t*, size_t, int64_t pts) override {
        seen_->units++;
        seen_->most_allocated = std::max(seen_->most_allocated, allocated_bytes());
        if (throws_) throw std::bad_alloc();
        codec::Picture p;
        p.image.width = w_, p.image.height = h_;
        p.image.pixels.assign(size_t(w_) * h_, 0xFF000000u);
        p.pts = pts;
        return std::vector<codec::Picture>{std::move(p)};
    }
    support::TextResult<std::vector<codec::Picture>> flush() override { return std::vector<codec::Picture>{}; }
    std::string name() const override { return "counting"; }

private:
    Seen* seen_;
    uint32_t w_, h_;
    bool throws_;
};

media_decode::H264Factory counting(CountingDecoder::Seen* seen, uint32_t w = 2, uint32_t h = 1, bool throws = false) {
    return [=](const std::vector<uint8_t>&, const std::vector<uint8_t>&)
               -> support::TextResult<std::unique_ptr<codec::VideoDecoder>> {
        return std::unique_ptr<codec::VideoDecoder>(new CountingDecoder(seen, w, h, throws));
    };
}

}  // namespace

// How far the source decodes ahead before it gives out its first frame: the
// reorder depth its table reads, held to what the stream's SPS lets it
// reorder and to the picture memory. reorder-lie-8k.mp4 is a 7680x4320
// stream of 36 frames whose one ctts entry gives the first sample a late
// time, so that the next 32 read as earlier, while its SPS declares that
// it reorders nothing (132.7 MB a picture in RGB, 33 were held). b.mp4 has
// three B-frames between its P-frames: its table reads 3, its SPS says 2,
// and a picture memory of two of its pictures leaves room for one held
// back. The last case's decoder gives 512x512 pictures for the 64x48
// stream: the queue counts the pictures it holds.
TEST_F(Mp4Source, DecodingAheadIsHeldToTheStreamsReorderAndThePictureMemory) {
    MEDIA_REQUIRE("ffmpeg");
    ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc=size=64x48:rate=25 -t 1 -c:v libx264 -bf 3 -b_strategy 0 '" +
                       path("b.mp4") + "'"));
    struct Case {
        std::string file;
        uint64_t memory;  // 0: the default
        uint32_t w, h;    // of the decoder's pictures
        int ahead;        // units decoded before the first frame
    } cases[] = {
        {hostile("reorder-lie-8k.mp4"), 0, 2, 1, 1},
        {path("b.mp4"), 0, 2, 1, 3},
        {path("b.mp4"), 2 * 64 * 48 * 4, 2, 1, 2},
        {path("b.mp4"), 2 << 20, 512, 512, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file + " memory " + std::to_string(c.memory));
        stream::ffmpeg::set_picture_memory(c.memory);
        CountingDecoder::Seen seen;
        auto s = media_decode::open_mp4(c.file, counting(&seen, c.w, c.h));
        stream::ffmpeg::set_picture_memory(0);
        ASSERT_TRUE(s.ok()) << s.error();
        auto first = (*s)->next_frame();
        ASSERT_TRUE(first.ok() && *first) << (first.ok() ? "none" : first.error());
        EXPECT_EQ(seen.units, c.ahead);
        uint64_t frames = 1;
        for (;;) {
            auto f = (*s)->next_frame();
            ASSERT_TRUE(f.ok()) << f.error();
            if (!*f) break;
            frames++;
        }
        EXPECT_EQ(frames, (*s)->info().frames);
    }
    // What the SPS says: 8K at level 6 reordering nothing in a buffer of one
    // frame; x264's three B-frames, two of them reordered.
    auto sps_of = [](const std::string& file) {
        auto f = mp4::Mp4File::open(file);
        EXPECT_TRUE(f.ok());
        return f.ok() ? mp4::avcc_parameter_sets(f->video()->codec.config).sps.at(0) : mp4::Bytes{};
    };
    auto lie = mp4::sps_layout(sps_of(hostile("reorder-lie-8k.mp4")));
    ASSERT_TRUE(lie);
    EXPECT_EQ(lie->level, 60u);
    EXPECT_EQ(lie->reorder_frames, std::optional<uint32_t>(0));
    EXPECT_EQ(lie->buffered_frames, std::optional<uint32_t>(1));
    auto b = mp4::sps_layout(sps_of(path("b.mp4")));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->reorder_frames, std::optional<uint32_t>(2));
}

// A sample whose size runs past the end of the file (sample-size-lie.mp4's
// first stsz entry is 0xFFFFFFF0) is read, and room made for it, only as far
// as the file goes; memory running out while a picture is made is an error
// of the call, and the source goes on.
TEST_F(Mp4Source, ASampleTakesNoMoreThanTheFileHoldsAndRunningOutIsAnError) {
    CountingDecoder::Seen seen;
    const size_t before = allocated_bytes();
    auto s = media_decode::open_mp4(hostile("sample-size-lie.mp4"), counting(&seen));
    ASSERT_TRUE(s.ok()) << s.error();
    auto f = (*s)->next_frame();
    ASSERT_TRUE(f.ok()) << f.error();
    EXPECT_EQ(seen.units, 1);
    EXPECT_LT(seen.most_allocated - std::min(seen.most_allocated, before), size_t(64) << 20);

    CountingDecoder::Seen thrown;
    auto t = media_decode::open_mp4(hostile("sample-size-lie.mp4"), counting(&thrown, 2, 1, true));
    ASSERT_TRUE(t.ok()) << t.error();
    for (int i = 1; i <= 2; i++) {
        auto g = (*t)->next_frame();
        EXPECT_EQ(g.error(), hostile("sample-size-lie.mp4") + ": out of memory decoding a picture");
        EXPECT_EQ(thrown.units, i);
    }
}

// edit-2pow62.mp4 is a valid 2 s clip at 25 frames a second (timescale
// 12800) with two edits of 2^62 ms over media time 0: the edits' spans and
// the times past them work out past 64 bits. Its frames keep their times
// (its one sync sample and its frame time of ages make a seek give them
// all); the grab at 1.2 s answers the 31st, and one at 10^13 s the last.
TEST_F(Mp4Source, EditsAndTimesPast64BitsSaturate) {
    CountingDecoder::Seen seen;
    const std::string file = hostile("edit-2pow62.mp4");
    auto s = media_decode::open_mp4(file, counting(&seen));
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_TRUE((*s)->seek(1200).ok());
    std::vector<uint64_t> times;
    for (;;) {
        auto f = (*s)->next_frame();
        ASSERT_TRUE(f.ok()) << f.error();
        if (!*f) break;
        times.push_back((*f)->pts_ms);
    }
    ASSERT_EQ(times.size(), 50u);
    for (size_t i = 0; i < times.size(); i++) EXPECT_EQ(times[i], i * 40) << i;
    ASSERT_TRUE((*s)->seek(UINT64_MAX).ok());
    auto f = (*s)->next_frame();
    ASSERT_TRUE(f.ok()) << f.error();
    EXPECT_FALSE(*f);

    auto opened = mp4::Mp4File::open(file);
    ASSERT_TRUE(opened.ok()) << opened.error();
    const mp4::Track& t = opened->tracks.at(0);
    ASSERT_EQ(t.edits.size(), 2u);
    EXPECT_EQ(t.duration_ms(), uint64_t(1) << 63);
    EXPECT_EQ(t.media_time(1200), 15360);
    EXPECT_EQ(t.media_time(UINT64_MAX), INT64_MAX);
    auto plain = mp4::Mp4File::open(hostile("sample-size-lie.mp4"));
    ASSERT_TRUE(plain.ok()) << plain.error();
    EXPECT_EQ(plain->tracks.at(0).media_time(uint64_t(1e16)), int64_t(128e15));
    EXPECT_EQ(plain->tracks.at(0).media_time(UINT64_MAX), INT64_MAX);
    EXPECT_EQ(plain->tracks.at(0).media_time(1200), 15360);

    auto grab = media_tools::frame_at(file, 0, 0, 1.2);
    ASSERT_TRUE(grab.ok()) << grab.error();
    EXPECT_EQ(grab->width, 640u);
    // 50 frames over 2^63 ms: each is shown for ages, the last one still
    // at 10^13 s.
    auto far = media_tools::frame_at(file, 0, 0, 1e13);
    ASSERT_TRUE(far.ok()) << far.error();
    EXPECT_EQ(far->width, 640u);
}

// A sample's time comes from the first edit, in list order, whose media span
// holds it, whatever order the spans start in: ten samples of 100 units
// (timescale 1000) under edits that play media out of order, overlap (the
// earlier edit in the list wins) and leave samples out (not shown).
TEST_F(Mp4Source, EachSampleTakesItsTimeFromTheFirstEditThatHoldsIt) {
    struct Case {
        std::vector<mp4::MuxEdit> edits;
        std::vector<uint64_t> times;  // of the frames given out: in decode order, as nothing reorders
    };
    const Case cases[] = {
        // Media 400-600 first, then 0-400; 100-200 again never wins; 600-700.
        {{{400, 200}, {0, 400}, {100, 100}, {600, 100}}, {200, 300, 400, 500, 0, 100, 700}},
        // A span starting later in the media that the list names first.
        {{{300, 300}, {0, 1000}}, {300, 400, 500, 0, 100, 200, 900, 1000, 1100, 1200}},
        // Empty edits around one that plays 200-400.
        {{{0, 0}, {0, 0}, {200, 200}, {0, 0}}, {0, 100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.times.size());
        const std::string file = path("edits.mp4");
        auto mux = mp4::Mp4Muxer::create(file);
        ASSERT_TRUE(mux.ok());
        mux->add_video_avcc(mp4::avcc_record({}, {}), 2, 1, 1000);
        const uint8_t unit[] = {0, 0, 0, 1, 0x65};
        for (int i = 0; i < 10; i++) ASSERT_TRUE(mux->write_video_sample(unit, sizeof unit, 100, 0, true).ok());
        mux->set_edits(true, c.edits);
        ASSERT_TRUE(mux->finish().ok());
        CountingDecoder::Seen seen;
        auto s = media_decode::open_mp4(file, counting(&seen));
        ASSERT_TRUE(s.ok()) << s.error();
        std::vector<uint64_t> times;
        for (const Out& o : drain(**s)) times.push_back(o.pts);
        EXPECT_EQ(times, c.times);
    }
}

// Timing the samples walks the edits and the samples together once:
// ed-100000-samples-16000-empty-edits.mp4 (292 KB) holds 100,000 one-byte
// samples, none a sync sample, under 16,000 edits of no duration, which
// walked every edit for every sample (1.6 billion steps; 6.2 s for a frame
// grab). Every sample is decoded, none shown.
TEST_F(Mp4Source, EditsAndSamplesAreWalkedTogetherOnce) {
    CountingDecoder::Seen seen;
    const uint64_t steps = support::work::of(support::work::MP4_EDIT_STEPS, [&] {
        auto s = media_decode::open_mp4(hostile("ed-100000-samples-16000-empty-edits.mp4"), counting(&seen));
        ASSERT_TRUE(s.ok()) << s.error();
        auto f = (*s)->next_frame();
        ASSERT_TRUE(f.ok()) << f.error();
        EXPECT_FALSE(*f);
    });
    EXPECT_EQ(seen.units, 100000);
    EXPECT_GE(steps, 100000u);
    EXPECT_LE(steps, 2 * (100000u + 16000u));
}
