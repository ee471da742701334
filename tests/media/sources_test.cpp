// Frame sources and the media tools on them: natural order and wildcard
// matching, image sequences by directory, numbered pattern and wildcard, a
// file whose name looks like a pattern, concatenated JPEG images, MJPEG AVI
// files (ours and ffmpeg's), GIF timing and seeking; media_info against
// ffprobe, and media_frame's sizes, formats and times.
#include <gtest/gtest.h>

#include <unistd.h>

#include "errors/errors.h"
#include "image_codec/codec.h"
#include "image_codec/gif.h"
#include "image_codec/jpeg.h"
#include "media/media_support.h"
#include "media_decode/avi.h"
#include "media_decode/sources.h"
#include "media_tools/builtins.h"
#include "media_tools/probe.h"
#include "mp4/mp4.h"
#include "value/array.h"
#include "value/pval.h"

using namespace tavun;

namespace {

// The colour is given as 0xRRGGBB and OR-ing in 0xFF000000 makes every pixel opaque, so blue
// 0x0000FF is stored as 0xFF0000FF. Tests that compare pixels exactly must include that alpha
// byte. Widening w before the multiplication keeps the pixel count from wrapping at 32 bits.
image_codec::RgbaImage solid(uint32_t w, uint32_t h, uint32_t colour) {
    image_codec::RgbaImage img;
    img.width = w, img.height = h;
    img.pixels.assign(size_t{w} * h, 0xFF000000u | colour);
    return img;
}

// PNG is lossless, so tests built on these pictures may compare centre pixels for equality.
std::string png(uint32_t w, uint32_t h, uint32_t colour) { return *image_codec::encode_png(solid(w, h, colour)); }
// JPEG at quality 90 shifts colours slightly, so frames made here are compared through
// close_colour, not for equality.
std::string jpeg(uint32_t w, uint32_t h, uint32_t colour) {
    return *image_codec::jpeg_enc::encode_jpeg(solid(w, h, colour), 90);
}

// Every frame of a source: (pts, duration, width, centre pixel).
struct Seen {
    uint64_t pts, duration;
    uint32_t width, centre;
};
// Reads from the source's current position, not from its start, so after a seek the count is of
// the frames still left. An ok result holding no frame marks the end; an error also ends the loop,
// after recording a test failure, and the frames read so far are returned.
std::vector<Seen> drain(media_decode::VideoSource& s) {
    std::vector<Seen> out;
    for (;;) {
        auto f = s.next_frame();
        // EXPECT, because gtest's ASSERT macros return without a value and so do not compile in a
        // function that returns one. The explicit break below does the stopping.
        EXPECT_TRUE(f.ok()) << f.error();
        if (!f.ok() || !*f) break;
        // This reference points into the frame held by f, so it is good for this pass of the loop;
        // the values needed later are copied into out.
        const auto& img = *(*f)->image;
        out.push_back({(*f)->pts_ms, (*f)->duration_ms, img.width, img.at(img.width / 2, img.height / 2)});
    }
    return out;
}

// The size field of the RIFF chunk header at `at`.
uint32_t frame_size(const std::string& riff, size_t at) {
    // RIFF sizes are little-endian, so the loop starts at the highest byte, at + 7, and shifts
    // down to at + 4: bytes 34 12 00 00 give 0x1234. The uint8_t cast keeps a byte of 0x80 or more
    // from being sign-extended into the upper bits.
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--) v = v << 8 | uint8_t(riff[at + 4 + size_t(i)]);
    return v;
}

// Compares blue, green and red one by one and ignores the alpha byte, which is why callers can
// pass 0xFF0000 against a pixel such as 0xFFFE0000. The tolerance is inclusive: a difference of 6
// passes and 7 fails.
bool close_colour(uint32_t a, uint32_t b, int tolerance = 6) {
    for (int shift : {0, 8, 16})
        if (std::abs(int(a >> shift & 255) - int(b >> shift & 255)) > tolerance) return false;
    return true;
}

// Returns an empty string when nothing is raised, so a comparison with a non-empty message fails
// in that case too. Exceptions of other types pass through to gtest.
std::string raised_by(const std::function<void()>& f) {
    try {
        f();
    } catch (const errors::Raise& r) {
        return r.message();
    }
    return "";
}

// Adds nothing to the shared fixture; it gives the TEST_F cases below their suite name.
class Sources : public media_test::Scratch {};

}  // namespace

TEST(NaturalOrder, KeysAndComparison) {
    using S = media_decode::NaturalSegment;
    // A key is a list of pairs, each a lower-cased run of text and the number after it. Text with
    // no digits behind it gets 0, and a name that starts with digits gets an empty text first.
    EXPECT_EQ(media_decode::natural_key("IMG_0010.PNG"), (std::vector<S>{{"img_", 10}, {".png", 0}}));
    EXPECT_EQ(media_decode::natural_key("10.png"), (std::vector<S>{{"", 10}, {".png", 0}}));
    EXPECT_EQ(media_decode::natural_key("a"), (std::vector<S>{{"a", 0}}));
    // Twenty nines exceed the largest 64-bit value (about 1.8e19); such a number counts as 0 and
    // does not wrap or fail.
    EXPECT_EQ(media_decode::natural_key("x99999999999999999999"), (std::vector<S>{{"x", 0}}));
    // Numbers compare by value, so frame2 comes before frame10 and x007 equals x7. When one key is
    // the start of the other, as with f1 and f1.png, the shorter one sorts first.
    struct Case {
        const char *a, *b;
        int want;
    } cases[] = {{"frame2.png", "frame10.png", -1}, {"Frame10.png", "frame10.png", 0}, {"a", "ab", -1},
                 {"f1", "f1.png", -1},              {"b1", "a2", 1},                   {"x007", "x7", 0}};
    // The result is compared with exactly -1, 0 or 1, so natural_cmp must return those values and
    // not just some number of the right sign.
    for (const auto& c : cases) EXPECT_EQ(media_decode::natural_cmp(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(Glob, WholeNameMatches) {
    // The table fixes four rules: letter case is ignored, a star may match nothing, a question
    // mark takes exactly one character, and square brackets are ordinary characters. The pattern
    // must use up the whole name, so a*b*c refuses aXbYbZ, which has no final c.
    struct Case {
        const char *pattern, *name;
        bool want;
    } cases[] = {{"*.JPG", "a.jpg", true},      {"*.JPG", "b.Jpg", true},    {"*.jpg", "a.png", false},
                 {"?.png", "a.png", true},      {"?.png", "ab.png", false},  {"*", "anything", true},
                 {"a*b*c", "aXbYbZc", true},    {"a*b*c", "aXbYbZ", false},  {"[a].png", "[a].png", true},
                 {"é?.gif", "éx.gif", true},    {"*", "", true},             {"", "x", false}};
    for (const auto& c : cases) EXPECT_EQ(media_decode::glob_match(c.pattern, c.name), c.want) << c.pattern << " " << c.name;
}

TEST_F(Sources, DirectoryAndWildcardSequencesInNaturalOrder) {
    const std::string d = path("seq");
    ::mkdir(d.c_str(), 0755);
    // The names tell natural order from a byte sort: bytes would put F3.PNG first and f10.png
    // before f2.png, while natural order is f1, f2, F3, f10. Each file has its own colour, so the
    // order can be read back from the pixels.
    struct File {
        const char* name;
        uint32_t colour;
    } files[] = {{"f1.png", 0x0000FF}, {"f10.png", 0x00FF00}, {"f2.png", 0xFF0000}, {"F3.PNG", 0xFFFFFF}};
    for (const auto& f : files) media_test::write_file(d + "/" + f.name, png(8, 6, f.colour));
    media_test::write_file(d + "/notes.txt", "not a picture");
    auto s = media_decode::open(d, 4.0);
    ASSERT_TRUE(s.ok()) << s.error();
    const auto& info = (*s)->info();
    EXPECT_EQ(info.kind, "sequence");
    // The directory form leaves notes.txt out: five files were written and four are frames.
    EXPECT_EQ(info.frames, 4u);
    // At 4 frames per second each frame lasts 250 ms, and four of them make 1000 ms.
    EXPECT_EQ(info.duration_ms, 1000u);
    EXPECT_EQ(info.width, 8u);
    auto seen = drain(**s);
    ASSERT_EQ(seen.size(), 4u);
    const uint32_t order[] = {0xFF0000FF, 0xFFFF0000, 0xFFFFFFFF, 0xFF00FF00};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(seen[i].centre, order[i]) << i;
        EXPECT_EQ(seen[i].pts, i * 250);
        EXPECT_EQ(seen[i].duration, 250u);
    }
    // Seeking past the end leaves nothing; seeking back gives the frame shown.
    ASSERT_TRUE((*s)->seek(99999).ok());
    EXPECT_TRUE(drain(**s).empty());
    // 600 ms falls in the third frame, which runs from 500 to 750 ms, so that frame and the last
    // one remain.
    ASSERT_TRUE((*s)->seek(600).ok());
    EXPECT_EQ(drain(**s).size(), 2u);
    // The wildcard form takes every matching entry, whatever its extension.
    auto w = media_decode::open(d + "/F*.png");
    ASSERT_TRUE(w.ok()) << w.error();
    EXPECT_EQ((*w)->info().frames, 4u);
    EXPECT_EQ((*w)->info().frame_ms, 41u);  // 1000000 / 24 microseconds
    // A pattern that matches nothing is reported as an empty sequence, with the pattern itself as
    // the path, and not as a missing file. The same holds for a percent sign that starts no valid
    // number field, as in the next check.
    EXPECT_EQ(media_decode::open(d + "/*.gif").error(), d + "/*.gif: no image frames found");
    EXPECT_EQ(media_decode::open(path("a%x.png")).error(), path("a%x.png") + ": no image frames found");
}

TEST_F(Sources, NumberedPatterns) {
    // Numbering starts at 1 here and there is no frame 0, so the open below shows that a sequence
    // may begin at 1.
    for (int k = 1; k <= 3; k++) media_test::write_file(path("frame000" + std::to_string(k) + ".png"), png(4, 4, 0x102030u * k));
    auto from1 = media_decode::open(path("frame%04d.png"));
    ASSERT_TRUE(from1.ok()) << from1.error();
    EXPECT_EQ((*from1)->info().frames, 3u);
    media_test::write_file(path("frame0000.png"), png(4, 4, 0));
    // Once frame0000.png exists the run starts there and takes in 0 to 3, four frames.
    EXPECT_EQ((*media_decode::open(path("frame%04d.png")))->info().frames, 4u);
    ::unlink(path("frame0002.png").c_str());
    // With number 2 gone the run is 0 and 1. It stops at the first gap, so frame0003.png is not
    // counted although it is still there.
    EXPECT_EQ((*media_decode::open(path("frame%04d.png")))->info().frames, 2u);
    // Space fill and no fill.
    media_test::write_file(path("img  1.png"), png(4, 4, 0));
    // The field %3d pads with spaces to three places, so number 1 becomes two spaces and a 1,
    // matching the file written above.
    EXPECT_EQ((*media_decode::open(path("img%3d.png")))->info().frames, 1u);
    media_test::write_file(path("x0.png"), png(4, 4, 0));
    media_test::write_file(path("x1.png"), png(4, 4, 0));
    EXPECT_EQ((*media_decode::open(path("x%d.png")))->info().frames, 2u);
    // Rates are limited to 0.1 .. 1000 frames per second.
    EXPECT_EQ((*media_decode::open(path("x%d.png"), 0.0))->info().frame_ms, 10000u);
    // 5000 is cut to 1000 frames per second, hence 1 ms a frame; the rate of 0 before it is raised
    // to 0.1, hence 10000 ms.
    EXPECT_EQ((*media_decode::open(path("x%d.png"), 5000.0))->info().frame_ms, 1u);
}

// Departure, kept for reason (a): a name holding '%' or '*' is taken for an
// image sequence only when no regular file has that name. Sent to the
// sequence builder by its name alone, an existing file such as "100%
// done.gif" could never be opened at all.
TEST_F(Sources, AnExistingFileOpensAsAFileWhateverItsName) {
    // A GIF named like a numbered pattern, a JPEG named like a wildcard.
    auto gif = image_codec::gif::encode_gif({solid(6, 4, 0xFF0000)}, {100}, false);
    ASSERT_TRUE(gif.ok());
    media_test::write_file(path("100% done.gif"), *gif);
    auto g = media_decode::open(path("100% done.gif"));
    ASSERT_TRUE(g.ok()) << g.error();
    EXPECT_EQ((*g)->info().kind, "gif");
    ::mkdir(path("shots").c_str(), 0755);
    media_test::write_file(path("shots/*.jpg"), jpeg(8, 8, 0x00FF00));
    // A second picture that the wildcard would also match. Were the name expanded, the source
    // would hold two frames, not the one checked below.
    media_test::write_file(path("shots/other.jpg"), jpeg(8, 8, 0x0000FF));
    auto j = media_decode::open(path("shots/*.jpg"));
    ASSERT_TRUE(j.ok()) << j.error();
    EXPECT_EQ((*j)->info().kind, "mjpeg");
    EXPECT_EQ((*j)->info().frames, 1u);
    // A live-stream URL goes to its receiver, for the probe too, and its
    // error comes back unchanged; a name that is no such URL stays a path.
    // (The receivers' own answers: tests/stream/live_source_test.cpp.)
    const std::pair<std::string, std::string> urls[] = {
        {"rtmp://127.0.0.1:9/live/key", "RTMP: cannot connect to 127.0.0.1:9: "},
        {"https://127.0.0.1:9/live.m3u8", "HLS: https://127.0.0.1:9/live.m3u8: "}};
    for (const auto& [url, refused] : urls) {
        const auto opened = media_decode::open(url);
        ASSERT_FALSE(opened.ok()) << url;
        // rfind with position 0 finds a match only at the very start, so this is a starts-with
        // test. The RTMP text goes on with the cause of the failed connection, which is left
        // unchecked because it can differ between systems.
        EXPECT_EQ(opened.error().rfind(refused, 0), 0u) << opened.error();
        const auto probed = media_tools::media_info(url);
        ASSERT_FALSE(probed.ok()) << url;
        EXPECT_EQ(probed.error().rfind(refused, 0), 0u) << probed.error();
    }
    EXPECT_EQ(media_decode::open("ftp://127.0.0.1/live").error(), "ftp://127.0.0.1/live: No such file or directory");
    media_test::write_file(path("one"), "x");
    // The file exists, so the open gets past the path check and refuses it by its content; a
    // single byte matches no known format.
    EXPECT_EQ(media_decode::open(path("one")).error(),
              path("one") + ": unsupported video format (built-in decoders: GIF, MJPEG, image sequences)");
}

TEST_F(Sources, ConcatenatedJpegImages) {
    std::string a = jpeg(16, 8, 0xFF0000), b = jpeg(16, 8, 0x0000FF), c = jpeg(16, 8, 0x00FF00);
    // The third image is cut in half and has no end marker, so it must not become a frame; two are
    // expected below.
    media_test::write_file(path("cat.mjpeg"), a + b + c.substr(0, c.size() / 2));
    // Each range is an offset and a length. The four bytes of "junk" are skipped, so the first
    // image starts at 4 and the second at 4 plus the first one's size.
    auto ranges = media_decode::jpeg_ranges("junk" + a + b);
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[0], (std::pair<uint64_t, uint32_t>{4, uint32_t(a.size())}));
    EXPECT_EQ(ranges[1].first, 4 + a.size());
    auto s = media_decode::open(path("cat.mjpeg"));
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ((*s)->info().kind, "mjpeg");
    EXPECT_EQ((*s)->info().fps, 25.0);
    auto seen = drain(**s);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(close_colour(seen[0].centre, 0xFF0000));
    EXPECT_TRUE(close_colour(seen[1].centre, 0x0000FF));
    // Bare JPEG data carries no timing, so the rate of 25 applies and the second frame starts at
    // 1000 / 25 = 40 ms.
    EXPECT_EQ(seen[1].pts, 40u);
    // The last two bytes of a JPEG are its end marker. Without them no image is complete, and the
    // source is refused for having no frames, in a message without the path.
    media_test::write_file(path("cut.jpg"), a.substr(0, a.size() - 2));
    EXPECT_EQ(media_decode::open(path("cut.jpg")).error(), "video has no frames");
}

TEST_F(Sources, MjpegAviFilesOursAndFfmpegs) {
    std::vector<image_codec::RgbaImage> frames = {solid(32, 16, 0xFF0000), solid(32, 16, 0x00FF00), solid(32, 16, 0x0000FF)};
    // The rate of 10 frames per second gives the 100 ms a frame checked below, and so 200 ms as
    // the start of the third.
    ASSERT_TRUE(media_decode::write_mjpeg_avi(path("ours.avi"), frames, 10, 90).ok());
    auto s = media_decode::open(path("ours.avi"));
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ((*s)->info().kind, "mjpeg-avi");
    EXPECT_EQ((*s)->info().frames, 3u);
    EXPECT_EQ((*s)->info().frame_ms, 100u);
    EXPECT_FALSE((*s)->info().has_audio);
    auto seen = drain(**s);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_TRUE(close_colour(seen[2].centre, 0x0000FF));
    EXPECT_EQ(seen[2].pts, 200u);

    // A frame chunk whose size runs past the file (4 GiB claimed) is no
    // frame: the others still play, and nothing reads that many bytes.
    std::string bytes = media_test::read_file(path("ours.avi"));
    // Index entries repeat the chunk name "00dc" after "idx1", so the search runs backwards from
    // the index to reach the last real frame header.
    const size_t last = bytes.rfind("00dc", bytes.rfind("idx1"));  // the last frame, not its index entry
    ASSERT_NE(last, std::string::npos);
    // Little-endian, these bytes are 0xFFFFFFFE, just under 4 GiB. They replace the size field,
    // which sits 4 bytes into the chunk header.
    bytes.replace(last + 4, 4, "\xFE\xFF\xFF\xFF");
    media_test::write_file(path("cut.avi"), bytes);
    auto cut = media_decode::open(path("cut.avi"));
    ASSERT_TRUE(cut.ok()) << cut.error();
    EXPECT_EQ((*cut)->info().frames, 2u);
    EXPECT_EQ(drain(**cut).size(), 2u);

    // A file cut short after it was opened: the frame that is gone fails
    // with the read's own text alone (where the file ends), and the source
    // stays usable.
    const std::string whole = media_test::read_file(path("ours.avi"));
    media_test::write_file(path("shrinks.avi"), whole);
    auto shrinks = media_decode::open(path("shrinks.avi"));
    ASSERT_TRUE(shrinks.ok()) << shrinks.error();
    const size_t third = whole.rfind("00dc", whole.rfind("idx1"));
    // Keeps the third frame's 8-byte chunk header and drops its data, so the read starts exactly
    // where the file now ends. The source was opened before this and still lists three frames.
    ASSERT_EQ(::truncate(path("shrinks.avi").c_str(), off_t(third + 8)), 0);
    for (int i = 0; i < 2; i++) ASSERT_TRUE((*shrinks)->next_frame().ok()) << i;
    const auto gone = (*shrinks)->next_frame();
    ASSERT_FALSE(gone.ok());
    // The expected size comes from the untouched copy's chunk header, and the offset is that of
    // the data, 8 bytes after the header's start.
    EXPECT_EQ(gone.error(), std::to_string(frame_size(whole, third)) + " bytes at offset " + std::to_string(third + 8) +
                                " lie past the end of the file");
    // The failed frame has been stepped over: this call does not report the same error again.
    EXPECT_TRUE((*shrinks)->next_frame().ok());  // the end: no frame, no error

    // A list whose type lies past the file's end: the scan's own text, with
    // no path before it.
    media_test::write_file(path("list.avi"), std::string("RIFF\x20\0\0\0AVI LIST\x40\0\0\0", 20));
    // The bytes written are five fields of four, up to and including the list's size, so the list
    // type would start at offset 20, right at the end.
    EXPECT_EQ(media_decode::open(path("list.avi")).error(), "AVI: 4 bytes at offset 20 lie past the end of the file");

    // Placed here because everything above uses files from our own writer; only the rest of the
    // test needs ffmpeg.
    MEDIA_REQUIRE("ffmpeg");
    ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc=size=48x32:rate=8 -f lavfi -i sine=sample_rate=22050 -t 1 -c:v mjpeg "
                       "-c:a pcm_s16le '" + path("ff.avi") + "'"));
    auto f = media_decode::open(path("ff.avi"));
    ASSERT_TRUE(f.ok()) << f.error();
    EXPECT_EQ((*f)->info().frames, 8u);
    EXPECT_EQ((*f)->info().width, 48u);
    EXPECT_EQ((*f)->info().frame_ms, 125u);
    EXPECT_TRUE((*f)->info().has_audio);
    // The file also holds sound chunks between the pictures; they must not be counted or returned
    // as frames.
    EXPECT_EQ(drain(**f).size(), 8u);
    ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc=size=48x32:rate=8 -t 1 -c:v mpeg4 '" + path("m4.avi") + "'"));
    EXPECT_EQ(media_decode::open(path("m4.avi")).error(),
              path("m4.avi") + ": AVI codec 'FMP4' is not supported by the built-in decoder (MJPEG only)");
}

TEST_F(Sources, DeeplyNestedAviListsDoNotReachTheCallStack) {
    // Writes a 32-bit value lowest byte first, as RIFF size fields need.
    auto le = [](uint32_t v) {
        std::string s;
        for (int i = 0; i < 4; i++) s.push_back(char(v >> (8 * i)));
        return s;
    };
    // The stream header is 56 bytes: the two four-letter codes and 48 zero bytes. The zeros leave
    // the rate fields empty, which leads to the default frame time checked at the end.
    std::string strh = "vidsMJPG" + std::string(48, '\0');
    const std::string hdrl = media_decode::riff_list("hdrl", media_decode::riff_list("strl", media_decode::riff_chunk("strh", strh)));
    // 100000 "rec " lists, one inside the other, around one frame.
    const std::string frame = media_decode::riff_chunk("00dc", jpeg(8, 8, 0xFF0000));
    const size_t depth = 100000;
    std::string movi_inner;
    // Each list adds 12 bytes: "LIST", its size and its type "rec ".
    movi_inner.reserve(depth * 12 + frame.size());
    // A list's size covers its type, the frame and the 12-byte headers of the lists still inside
    // it: the outermost gets 4 + frame + 12 * 99999, the innermost 4 + frame. Lists have no
    // closing bytes, so writing the headers in a row is enough to nest them.
    for (size_t i = 0; i < depth; i++) movi_inner += "LIST" + le(uint32_t(4 + frame.size() + 12 * (depth - 1 - i))) + "rec ";
    movi_inner += frame;
    const std::string body = "AVI " + hdrl + media_decode::riff_list("movi", movi_inner);
    media_test::write_file(path("deep.avi"), media_decode::riff_chunk("RIFF", body));
    auto s = media_decode::open(path("deep.avi"));
    ASSERT_TRUE(s.ok()) << s.error();
    // The scan must get through all the levels to find this frame. One call per level would use
    // 100000 stack frames.
    EXPECT_EQ((*s)->info().frames, 1u);
    EXPECT_EQ((*s)->info().frame_ms, 40u);  // no rates given: 40000 microseconds
}

TEST_F(Sources, GifTimingAndSeeking) {
    // GIF stores delays in hundredths of a second, so these multiples of 10 ms survive the round
    // trip exactly.
    auto gif = image_codec::gif::encode_gif({solid(4, 4, 0xFF0000), solid(4, 4, 0x00FF00), solid(4, 4, 0x0000FF)},
                                            {100, 100, 200}, true);
    ASSERT_TRUE(gif.ok());
    media_test::write_file(path("a.gif"), *gif);
    auto s = media_decode::open(path("a.gif"));
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ((*s)->info().duration_ms, 400u);
    // Three frames in 0.4 s are 7.5 per second, an average over unequal delays.
    EXPECT_EQ((*s)->info().fps, 7.5);
    // 150 ms lies inside the second frame, shown from 100 to 200 ms. The seek lands on that frame
    // and keeps its own start time, so the first pts read is 100, not 150.
    ASSERT_TRUE((*s)->seek(150).ok());
    auto seen = drain(**s);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].pts, 100u);
    EXPECT_EQ(seen[0].centre, 0xFF00FF00u);
    EXPECT_EQ(seen[1].duration, 200u);
    ASSERT_TRUE((*s)->seek(0).ok());
    seen = drain(**s);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].centre, 0xFFFF0000u);
}

TEST_F(Sources, MediaInfoAgainstFfprobe) {
    MEDIA_REQUIRE("ffprobe");
    ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc=size=64x48:rate=25 -f lavfi -i sine=sample_rate=44100 -t 2 -c:v libx264 "
                       "-c:a aac -metadata title=Clip '" + path("v.mp4") + "'"));
    ASSERT_TRUE(ffmpeg("-i '" + path("v.mp4") + "' -c copy -metadata:s:v rotate=90 '" + path("r.mp4") + "'"));
    ASSERT_TRUE(ffmpeg("-f lavfi -i sine=sample_rate=44100 -t 1 -ac 2 -c:a pcm_s16le '" + path("s.wav") + "'"));
    ASSERT_TRUE(ffmpeg("-f lavfi -i sine=sample_rate=48000 -t 1 -c:a aac '" + path("a.m4a") + "'"));
    // A failed probe is recorded as a test failure and an empty result is returned, so the checks
    // that follow can still run without reading a missing value.
    auto info = [](const std::string& p) {
        auto m = media_tools::media_info(p);
        EXPECT_TRUE(m.ok()) << m.error();
        return m.ok() ? *m : media_tools::MediaInfo("");
    };
    auto v = info(path("v.mp4"));
    EXPECT_EQ(v.format, "mp4");
    EXPECT_EQ(v.frames, 50u);
    EXPECT_EQ(v.width, 64u);
    EXPECT_EQ(v.height, 48u);
    EXPECT_EQ(v.fps, 25.0);
    EXPECT_EQ(v.video_codec, "h264");
    EXPECT_EQ(v.audio_codec, "aac");
    EXPECT_EQ(v.sample_rate, 44100u);
    ASSERT_FALSE(v.tags.empty());
    const std::string probed = media_test::run("ffprobe -v error -show_entries format=duration -of csv=p=0 '" +
                                               path("v.mp4") + "'");
    // The AAC track need not end exactly with the picture. One AAC frame lasts 1024 / 44100 s,
    // about 23 ms, so the tolerance covers about two.
    EXPECT_NEAR(double(v.duration_ms) / 1000, std::stod(probed), 0.05);
    // A cut by stream copy starts at the key frame before the cut and shows
    // the rest through an edit list shorter than the copied samples: the
    // rate is the samples' own, as ffprobe reads it (25/1), not the frames
    // over the edited duration.
    ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc=size=64x48:rate=25 -t 2 -c:v libx264 -g 10 '" + path("g.mp4") + "'"));
    for (const char* cut : {"0.5", "1.1"}) {
        ASSERT_TRUE(ffmpeg(std::string("-ss ") + cut + " -i '" + path("g.mp4") + "' -c copy '" + path("e.mp4") + "'"));
        auto e = info(path("e.mp4"));
        auto f = mp4::Mp4File::open(path("e.mp4"));
        // Without an edit duration the case would not test what it is for. Copying from 0.4 s for
        // a cut at 0.5 s, for example, gives 40 frames over 1.5 s, about 26.7 per second, where 25
        // is wanted.
        ASSERT_TRUE(f.ok() && f->video() && f->video()->edit_duration_ms) << cut;
        EXPECT_EQ(media_test::run("ffprobe -v error -select_streams v:0 -show_entries stream=r_frame_rate -of csv=p=0 '" +
                                  path("e.mp4") + "'"),
                  "25/1\n")
            << cut;
        EXPECT_EQ(e.fps, 25.0) << cut;
    }
    auto r = info(path("r.mp4"));
    // Accepts 90 and 270, so the direction of the turn is left open. Either way width and height
    // are reported as displayed, 64x48 becoming 48x64.
    EXPECT_EQ(r.rotation % 180, 90);
    EXPECT_EQ(r.width, 48u);
    EXPECT_EQ(r.height, 64u);
    auto s = info(path("s.wav"));
    EXPECT_EQ(s.format, "wav");
    // Uncompressed sound: 44100 samples times 2 channels times 16 bits is 1411200 bits per second.
    EXPECT_EQ(s.bitrate, 44100u * 2 * 16);
    EXPECT_EQ(s.duration_ms, 1000u);
    auto a = info(path("a.m4a"));
    EXPECT_EQ(a.format, "m4a");
    // For a file with sound alone the frame count is absent, not 0, while the width is a plain 0.
    EXPECT_FALSE(a.frames.has_value());
    EXPECT_EQ(a.width, 0u);
    EXPECT_EQ(a.channels, 1);

    media_test::write_file(path("p.png"), png(7, 5, 0));
    auto p = info(path("p.png"));
    EXPECT_EQ(p.format, "png");
    EXPECT_EQ(p.frames, 1u);
    EXPECT_EQ(p.width, 7u);
    media_test::write_file(path("one.jpg"), jpeg(9, 3, 0));
    EXPECT_EQ(info(path("one.jpg")).format, "jpeg");
    // Same extension as the file before, but two images back to back: the content decides between
    // a still "jpeg" and a two-frame "mjpeg".
    media_test::write_file(path("two.jpg"), jpeg(9, 3, 0) + jpeg(9, 3, 0));
    auto two = info(path("two.jpg"));
    EXPECT_EQ(two.format, "mjpeg");
    EXPECT_EQ(two.video_codec, "mjpeg");
    EXPECT_EQ(two.frames, 2u);
    ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc=size=48x32:rate=8 -f lavfi -i sine=sample_rate=22050 -t 1 -c:v mjpeg "
                       "-c:a pcm_s16le '" + path("ff.avi") + "'"));
    auto avi = info(path("ff.avi"));
    EXPECT_EQ(avi.format, "mjpeg-avi");
    EXPECT_EQ(avi.audio_codec, "pcm_s16le");
    EXPECT_EQ(avi.sample_rate, 22050u);
    EXPECT_TRUE(avi.bitrate.has_value());
    // A file that starts like MP4 but is not one, and an empty file, reach
    // the video-source open and report its answer.
    media_test::write_file(path("fake.mp4"), std::string("\0\0\0\x08" "ftypjunk", 12));
    // The literal above is given its length because it starts with zero bytes, and it is split in
    // two because \x08 would otherwise take in the following f as a hex digit.
    EXPECT_FALSE(media_tools::media_info(path("fake.mp4")).ok());
    media_test::write_file(path("empty"), "");
    EXPECT_EQ(media_tools::media_info(path("empty")).error(),
              path("empty") + ": unsupported video format (built-in decoders: GIF, MJPEG, image sequences)");

    // The built-in's array.
    Pval arr = media_tools::info_value(value::from_str(path("s.wav")));
    const TavunArray* t = value::array_block(arr);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->count(), 16u);
    // Entry order is part of the result, so the first key is checked by position.
    EXPECT_EQ(value::string_bytes(t->entries.ptr[0].key), "format");
    EXPECT_EQ(t->get(value::from_str("size")).payload, media_test::read_file(path("s.wav")).size());
    // A WAV file has no frame count, and the absent value reaches the script as null.
    EXPECT_EQ(type_code(t->get(value::from_str("frames"))), TAVUN_T_NULL);
    EXPECT_EQ(raised_by([&] { media_tools::info_value(value::from_str(path("nothing"))); }),
              path("nothing") + ": No such file or directory");
}

TEST_F(Sources, MediaFrameSizesFormatsAndTimes) {
    std::vector<image_codec::RgbaImage> frames = {solid(64, 36, 0xFF0000), solid(64, 36, 0x00FF00)};
    ASSERT_TRUE(media_decode::write_mjpeg_avi(path("v.avi"), frames, 1, 90).ok());
    // Zero for both sizes keeps the picture's own size, and a time before the start gives the
    // first frame.
    auto first = media_tools::frame_at(path("v.avi"), 0, 0, -5);
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_TRUE(close_colour(first->at(10, 10), 0xFF0000));
    // At one frame per second 1.5 s lies in the second frame. With only the width given the height
    // keeps the proportions: 36 * 32 / 64 = 18.
    auto second = media_tools::frame_at(path("v.avi"), 32, 0, 1.5);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->width, 32u);
    EXPECT_EQ(second->height, 18u);
    EXPECT_TRUE(close_colour(second->at(5, 5), 0x00FF00));
    // A still image ignores the time.
    media_test::write_file(path("s.PNG"), png(20, 10, 0x123456));
    Pval wh = media_tools::frame_value(value::from_str(path("s.PNG")), value::floating(99), value::from_str(path("o.JPEG")),
                                       value::absent(), value::integer(5));
    const TavunArray* a = value::array_block(wh);
    ASSERT_NE(a, nullptr);
    // The result holds width, then height. Only the height of 5 was given, so the width follows
    // from the 20x10 picture: 20 * 5 / 10 = 10.
    EXPECT_EQ(int64_t(a->entries.ptr[0].value.payload), 10);
    EXPECT_EQ(int64_t(a->entries.ptr[1].value.payload), 5);
    // FF D8 opens a JPEG file: the output format follows the extension, whatever its letter case.
    EXPECT_EQ(media_test::read_file(path("o.JPEG")).substr(0, 2), "\xFF\xD8");
    media_tools::frame_value(value::from_str(path("s.PNG")), value::absent(), value::from_str(path("o.jpe")),
                             value::integer(-5), value::absent());
    // An extension that is not recognised, here .jpe, gives PNG. The signature's first byte is not
    // a letter, so the check starts at the second.
    EXPECT_EQ(media_test::read_file(path("o.jpe")).substr(1, 3), "PNG");
    // The input is readable, but the directory "no" does not exist, so the failure comes from
    // writing and the message names the output path.
    EXPECT_EQ(raised_by([&] {
                  media_tools::frame_value(value::from_str(path("s.PNG")), value::absent(),
                                           value::from_str(path("no/o.png")), value::absent(), value::absent());
              }),
              path("no/o.png") + ": No such file or directory");
}
