// Stream-copy trim and concat on ffmpeg-made files: the outputs read back by
// ffprobe and by our reader, the cut points and edit lists, the tags kept,
// and every refusal with its message; the media_remux built-in's argument
// handling and its RuntimeException.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "errors/errors.h"
#include "media_decode/sources.h"
#include "media_remux/remux.h"
#include "mp4/box.h"
#include "media_tools/media_tools.h"
#include "media_support.h"
#include "value/array.h"
#include "value/pval.h"

namespace {

using namespace tavun;

class Remux : public ::testing::Test {
protected:
    static std::string dir;
    static bool made;
    static void SetUpTestSuite() {
        if (!media_test::have_program("ffmpeg")) return;
        dir = media_test::make_temp_dir("tavun_remux");
        auto ff = media_test::ffmpeg_run;
        // 10 s, key frames every 2 s (25 fps, GOP 50), no B-frames.
        std::string common = "-f lavfi -i testsrc=size=64x48:rate=25 -f lavfi -i sine=sample_rate=44100 -t 10 "
                             "-c:v libx264 -g 50 -keyint_min 50 -sc_threshold 0 -bf 0 -c:a aac ";
        made = ff(common + "-metadata title=Ten -metadata album_artist=Group -metadata track=4 " + dir + "/a.mp4") &&
               ff(common + dir + "/b.mp4") &&
               ff("-f lavfi -i testsrc=size=64x48:rate=25 -t 2 -c:v libx264 -crf 40 -bf 0 " + dir + "/other.mp4") &&
               ff("-f lavfi -i testsrc=size=64x48:rate=25 -t 2 -c:v libx264 -bf 0 -video_track_timescale 90000 -an " +
                  dir + "/v90k.mp4") &&
               ff("-f lavfi -i testsrc=size=64x48:rate=25 -t 2 -c:v libx264 -bf 0 -video_track_timescale 30000 -an " +
                  dir + "/v30k.mp4") &&
               ff("-f lavfi -i sine=sample_rate=48000 -t 1 -c:a aac " + dir + "/a48.m4a") &&
               ff("-f lavfi -i sine=sample_rate=44100 -t 1 -c:a aac " + dir + "/a44.m4a") &&
               ff("-f lavfi -i testsrc=size=64x48:rate=25 -t 1 -c:v mpeg4 " + dir + "/mp4v.mp4");
    }
    static void TearDownTestSuite() {
        media_test::remove_dir(dir);
    }
    void SetUp() override {
        MEDIA_REQUIRE("ffmpeg");
        MEDIA_REQUIRE("ffprobe");
        ASSERT_TRUE(made);
    }
    static std::string p(const std::string& n) { return dir + "/" + n; }
};
std::string Remux::dir;
bool Remux::made = false;

double probe_duration(const std::string& file) {
    return std::stod(media_test::run("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + file + "'"));
}

TEST_F(Remux, TrimCutsAtTheKeyFrameWithAnExactEditList) {
    ASSERT_TRUE(media_remux::trim(p("a.mp4"), p("t.mp4"), 2.5, 6.0).ok());
    media_test::expect_same_samples(p("t.mp4"));
    auto in = mp4::Mp4File::open(p("a.mp4")).take();
    auto out = mp4::Mp4File::open(p("t.mp4"));
    ASSERT_TRUE(out.ok());
    const mp4::Track& v = *out->video();
    // Copied from the key frame at 2 s; the edit skips 0.5 s of it.
    ASSERT_EQ(v.edits.size(), 1u);
    EXPECT_EQ(v.start, static_cast<int64_t>(v.timescale / 2));
    EXPECT_EQ(v.edits[0].duration_ms, 3500u);
    EXPECT_TRUE(v.samples[0].sync);
    EXPECT_EQ(v.samples.size(), 100u);  // frames 50 .. 149 (pts below 6 s)
    const mp4::Track& iv = *in.video();
    auto first = *out->read(v.samples[0]);
    auto orig = *in.read(iv.samples[50]);
    EXPECT_EQ(first, orig);
    // Audio: the frame in front of the cut is taken along.
    const mp4::Track& ia = *in.audio();
    const mp4::Track& a = *out->audio();
    int64_t cut = ia.start + static_cast<int64_t>(2.5 * ia.timescale + 0.5);
    size_t k = 0;
    while (k + 1 < ia.samples.size() && static_cast<int64_t>(ia.samples[k + 1].dts) <= cut) k++;
    EXPECT_EQ(*out->read(a.samples[0]), *in.read(ia.samples[k - 1]));
    EXPECT_EQ(a.start, cut - static_cast<int64_t>(ia.samples[k - 1].dts));
    EXPECT_NEAR(probe_duration(p("t.mp4")), 3.5, 0.01);
    // Tags carried over where an item type exists.
    // (ffmpeg's "track" is dropped: no text item type carries it.)
    ASSERT_EQ(out->tags.size(), 3u);
    EXPECT_EQ(out->tags[0], (std::pair<std::string, std::string>{"title", "Ten"}));
    EXPECT_EQ(out->tags[1], (std::pair<std::string, std::string>{"album_artist", "Group"}));
    EXPECT_EQ(out->tags[2].first, "encoder");
}

TEST_F(Remux, TrimRanges) {
    ASSERT_TRUE(media_remux::trim(p("a.mp4"), p("whole.mp4"), -3, std::nullopt).ok());
    auto whole = mp4::Mp4File::open(p("whole.mp4")).take();
    auto in = mp4::Mp4File::open(p("a.mp4")).take();
    EXPECT_EQ(whole.video()->samples.size(), in.video()->samples.size());
    EXPECT_EQ(media_remux::trim(p("a.mp4"), p("x.mp4"), 12, std::nullopt).error(), "Remux: empty range 10..10 s");
    EXPECT_EQ(media_remux::trim(p("a.mp4"), p("x.mp4"), 2.5, 1).error(), "Remux: empty range 2.5..2.5 s");
    EXPECT_FALSE(media_test::exists(p("x.mp4")));
    EXPECT_FALSE(media_test::exists(p("x.mp4.mdat.tmp")));
    EXPECT_EQ(media_remux::trim(p("mp4v.mp4"), p("x.mp4"), 0, 1).error(),
              p("mp4v.mp4") + ": video codec mp4v cannot be remuxed (H.264 only)");
    EXPECT_EQ(media_remux::trim(p("none.mp4"), p("x.mp4"), 0, 1).error(),
              p("none.mp4") + ": No such file or directory");
}

// A file whose sample table runs past its end (a download cut short, the
// movie header in front): ffprobe reads only the samples that are there,
// and the remux refuses instead of copying empty samples, leaving no file.
TEST_F(Remux, SamplesPastTheEndOfTheFileFailTheRemux) {
    ASSERT_TRUE(media_test::ffmpeg_run("-i " + p("v90k.mp4") + " -c copy -movflags +faststart " + p("fast.mp4")));
    const std::string whole = media_test::read_file(p("fast.mp4"));
    auto table = mp4::Mp4File::open(p("fast.mp4"));
    ASSERT_TRUE(table.ok()) << table.error();
    const mp4::Sample& fifth = table->video()->samples.at(4);
    media_test::write_file(p("cut.mp4"), whole.substr(0, size_t(fifth.offset + fifth.size)));
    EXPECT_EQ(media_test::run("ffprobe -v quiet -count_packets -show_entries stream=nb_frames,nb_read_packets -of "
                              "csv=p=0 " + p("cut.mp4")),
              "50,5\n");
    const std::string cause = " lies past the end of the file (";
    for (const char* out : {"cut_t.mp4", "cut_c.mp4"}) {
        const auto r = std::string(out) == "cut_t.mp4" ? media_remux::trim(p("cut.mp4"), p(out), 0, std::nullopt)
                                                        : media_remux::concat({p("v90k.mp4"), p("cut.mp4")}, p(out));
        ASSERT_FALSE(r.ok()) << out;
        EXPECT_EQ(r.error().rfind(p("cut.mp4") + ": sample 6 of the video track", 0), 0u) << r.error();
        EXPECT_NE(r.error().find(cause), std::string::npos) << r.error();
        for (const char* suffix : {"", ".mdat.tmp", ".part"})
            EXPECT_FALSE(media_test::exists(p(out) + suffix)) << out << suffix;
    }
    // A 64-bit chunk offset beyond any seek: the video source gives the
    // read's error text unchanged, the seek's own text (as the other
    // sources give theirs).
    ASSERT_TRUE(media_remux::concat({p("v90k.mp4")}, p("ours.mp4")).ok());
    std::string ours = media_test::read_file(p("ours.mp4"));
    const size_t co64 = ours.find("co64");
    ASSERT_NE(co64, std::string::npos);
    ours.replace(co64 + 12, 8, std::string(8, '\xF0'));
    media_test::write_file(p("far.mp4"), ours);
    auto far = media_decode::open(p("far.mp4"));
    ASSERT_TRUE(far.ok()) << far.error();
    const auto frame = (*far)->next_frame();
    ASSERT_FALSE(frame.ok());
    EXPECT_EQ(frame.error(), std::strerror(EINVAL));
}

// A sample table whose chunks all start at the first chunk's bytes (each
// chunk offset of a.mp4's video table set to the first): every chunk names the
// same bytes, and a copy wrote them once a chunk. The remux refuses at the
// first sample that runs into another's, leaving no file.
TEST_F(Remux, SamplesSharingBytesFailTheRemux) {
    std::string bytes = media_test::read_file(p("a.mp4"));
    const size_t stco = bytes.find("stco");
    ASSERT_NE(stco, std::string::npos);
    const uint32_t chunks = mp4::be32(reinterpret_cast<const uint8_t*>(bytes.data()) + stco + 8);
    ASSERT_GT(chunks, 1u);
    for (uint32_t c = 1; c < chunks; c++) bytes.replace(stco + 12 + 4 * c, 4, bytes.substr(stco + 12, 4));
    media_test::write_file(p("shared.mp4"), bytes);
    auto r = media_remux::trim(p("shared.mp4"), p("shared_t.mp4"), 0, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind(p("shared.mp4") + ": sample 1 of the video track runs into the bytes of another (", 0), 0u)
        << r.error();
    for (const char* suffix : {"", ".mdat.tmp", ".part"}) EXPECT_FALSE(media_test::exists(p("shared_t.mp4") + suffix));
}

TEST_F(Remux, Concat) {
    ASSERT_TRUE(media_remux::concat({p("a.mp4"), p("b.mp4")}, p("ab.mp4")).ok());
    media_test::expect_same_samples(p("ab.mp4"));
    auto ab = mp4::Mp4File::open(p("ab.mp4")).take();
    auto a = mp4::Mp4File::open(p("a.mp4")).take();
    ASSERT_EQ(ab.video()->edits.size(), 2u);
    EXPECT_EQ(ab.video()->samples.size(), 2 * a.video()->samples.size());
    EXPECT_EQ(ab.video()->edits[0].duration_ms, a.video()->duration_ms());
    EXPECT_NEAR(probe_duration(p("ab.mp4")), 20.0, 0.05);
    EXPECT_TRUE(ab.tags.empty());
    int st = 0;
    EXPECT_EQ(media_test::run("ffmpeg -v error -i '" + p("ab.mp4") + "' -f null - 2>&1", &st), "");
    // One input: rewritten with one edit per track.
    ASSERT_TRUE(media_remux::concat({p("a.mp4")}, p("one.mp4")).ok());
    EXPECT_EQ(mp4::Mp4File::open(p("one.mp4"))->audio()->edits.size(), 1u);

    const std::string tail = " (concat needs the same codec settings; re-encode with Timeline instead)";
    EXPECT_EQ(media_remux::concat({p("a.mp4"), p("other.mp4")}, p("x.mp4")).error(),
              "Remux: " + p("other.mp4") + " is encoded differently from " + p("a.mp4") + tail);
    EXPECT_EQ(media_remux::concat({p("a44.m4a"), p("a48.m4a")}, p("x.mp4")).error(),
              "Remux: " + p("a48.m4a") + " is encoded differently from " + p("a44.m4a") + tail);
    EXPECT_EQ(media_remux::concat({p("v90k.mp4"), p("v30k.mp4")}, p("x.mp4")).error(),
              "Remux: " + p("v30k.mp4") + " uses another timescale than " + p("v90k.mp4"));
    EXPECT_EQ(media_remux::concat({}, p("x.mp4")).error(), "Remux: no input files");
    EXPECT_FALSE(media_test::exists(p("x.mp4")));
}

TEST(RemuxTags, Keys) {
    mp4::Tags in = {{"title", "T"}, {"track", "1"}, {"Title", "no"}, {"album_artist", "A"}, {"disc", "2"}};
    auto out = media_remux::tag_keys(in);
    EXPECT_EQ(out, (std::vector<std::pair<std::string, std::string>>{{"\xA9nam", "T"}, {"aART", "A"}}));
}

std::string raised(Pval op, Pval inputs) {
    try {
        media_remux::remux_value(op, inputs, value::from_str("/tmp/never.mp4"), value::absent(), value::absent());
    } catch (const errors::Raise& r) {
        EXPECT_EQ(r.class_name(), "RuntimeException");
        return r.message();
    }
    return "";
}

TEST(RemuxBuiltin, Refusals) {
    EXPECT_EQ(raised(value::from_str("Trim"), value::from_str("a.mp4")), "Remux: unknown operation Trim");
    EXPECT_EQ(raised(value::from_str("concat"), value::from_array(TavunArray{})), "Remux: no input files");
    // Every entry of an inputs array is a path, converted to text.
    TavunArray two = TavunArray::with_capacity(2);
    two.set(value::integer(0), value::integer(7));
    two.set(value::integer(1), value::from_str("b.mp4"));
    EXPECT_EQ(raised(value::from_str("concat"), value::from_array(two)), "7: No such file or directory");
    // A path given as an int is used as its decimal text.
    EXPECT_EQ(raised(value::from_str("trim"), value::integer(42)), "42: No such file or directory");
}

// The media built-ins' argument conventions.
TEST(MediaConventions, FloatAndTextArguments) {
    EXPECT_EQ(media_tools::float_arg(value::from_str("2.5abc"), 7), 2.5);
    EXPECT_EQ(media_tools::float_arg(value::from_str("abc"), 7), 0.0);
    EXPECT_EQ(media_tools::float_arg(value::from_array(TavunArray{}), 7), 0.0);
    TavunArray one = TavunArray::with_capacity(1);
    one.set(value::integer(0), value::integer(5));
    EXPECT_EQ(media_tools::float_arg(value::from_array(one), 7), 1.0);
    EXPECT_EQ(media_tools::float_arg(value::absent(), 7), 7.0);
    EXPECT_EQ(media_tools::float_arg(value::null(), 7), 7.0);
    EXPECT_EQ(media_tools::float_arg(value::boolean(true), 7), 1.0);
    EXPECT_EQ(media_tools::text_arg(value::integer(42)), "42");
}

}  // namespace
