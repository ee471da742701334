// Colour of decoded and exported video against ffmpeg: H.264 files that
// ffmpeg encodes losslessly from colour bands with each matrix (BT.601,
// BT.709, BT.2020), range and chroma layout, tagged or not, decoded by
// media_frame's path and by ffmpeg to RGB24; and timeline exports of such a
// clip, whose tags ffprobe reads and whose colours ffmpeg decodes back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "media/media_support.h"
#include "media/timeline_support.h"
#include "media_decode/sources.h"
#include "media_tools/probe.h"
#include "media_tools/render.h"

using namespace tavun;
using namespace timeline_test;

namespace {

struct Rgb {
    int r, g, b;
};

// Eight bands, left to right.
const Rgb BANDS[8] = {{255, 0, 0},   {0, 255, 0},     {0, 0, 255},   {255, 255, 255},
                      {0, 0, 0},     {128, 128, 128}, {200, 100, 50}, {30, 160, 220}};

class VideoColour : public media_test::Scratch {
protected:
    // The bands as a raw RGB24 picture file; its path.
    std::string bands(uint32_t w, uint32_t h) {
        std::string rgb(size_t{w} * h * 3, '\0');
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                const Rgb& c = BANDS[x * 8 / w];
                const size_t at = (size_t{y} * w + x) * 3;
                rgb[at] = char(c.r), rgb[at + 1] = char(c.g), rgb[at + 2] = char(c.b);
            }
        const std::string file = path("bands_" + std::to_string(w) + ".rgb");
        media_test::write_file(file, rgb);
        return file;
    }
    // The colour tags of the video stream as ffprobe reads them.
    std::string tags(const std::string& file) {
        return media_test::run("ffprobe -v error -select_streams v -of csv=p=0 -show_entries "
                               "stream=color_space,color_range,color_primaries,color_transfer '" + file + "'");
    }
    // The first picture as ffmpeg decodes it to RGB24 (`filter` before the
    // conversion, e.g. the matrix an untagged file is to be read with).
    std::string ffmpeg_rgb(const std::string& file, const std::string& filter = "") {
        return media_test::run("ffmpeg -v error -i '" + file + "' " + (filter.empty() ? "" : "-vf " + filter + " ") +
                               "-frames:v 1 -f rawvideo -pix_fmt rgb24 -");
    }
    // Every band's centre in `ours` within `tolerance` of `theirs` (RGB24).
    static void expect_bands(const image_codec::RgbaImage& ours, const std::string& theirs, uint32_t w, uint32_t h,
                             int tolerance) {
        ASSERT_EQ(ours.width, w);
        ASSERT_EQ(ours.height, h);
        ASSERT_EQ(theirs.size(), size_t{w} * h * 3);
        for (uint32_t band = 0; band < 8; ++band) {
            const size_t x = (2 * band + 1) * w / 16, y = h / 2;
            const uint32_t p = ours.pixels[y * w + x];
            const int got[3] = {int(p >> 16 & 0xFF), int(p >> 8 & 0xFF), int(p & 0xFF)};
            for (int k = 0; k < 3; ++k) {
                const int want = static_cast<unsigned char>(theirs[(y * w + x) * 3 + size_t(k)]);
                EXPECT_LE(std::abs(got[k] - want), tolerance)
                    << "band " << band << " channel " << k << ": ours " << got[k] << ", ffmpeg " << want;
            }
        }
    }
};

TEST_F(VideoColour, DecodesWithTheFramesMatrixAndRangeAsFfmpegDoes) {
    MEDIA_REQUIRE("ffmpeg");
    MEDIA_REQUIRE("ffprobe");
    struct Case {
        const char* name;
        uint32_t w, h;
        const char* matrix;  // the scale filter's out_color_matrix
        const char* range;   // its out_range
        const char* format;
        const char* tag_args;     // ffmpeg's output options
        const char* tags;         // what ffprobe then reads
        const char* read_as;      // the filter ffmpeg reads an untagged file with
    };
    const Case cases[] = {
        {"BT.709 tagged, SD size", 640, 360, "bt709", "tv", "yuv420p",
         "-colorspace bt709 -color_primaries bt709 -color_trc bt709", "tv,bt709,bt709,bt709", ""},
        {"BT.601 tagged, HD size", 1280, 720, "bt601", "tv", "yuv420p", "-colorspace smpte170m -color_range tv",
         "tv,smpte170m,unknown,unknown", ""},
        {"BT.2020 tagged", 640, 360, "bt2020", "tv", "yuv420p", "-colorspace bt2020nc -color_range tv",
         "tv,bt2020nc,unknown,unknown", ""},
        {"BT.709 full range", 640, 360, "bt709", "pc", "yuv420p", "-colorspace bt709 -color_range pc",
         "pc,bt709,unknown,unknown", ""},
        {"BT.601 full range (yuvj420p)", 640, 360, "bt601", "pc", "yuvj420p", "-colorspace smpte170m",
         "pc,smpte170m,unknown,unknown", ""},
        {"BT.709 tagged, 4:4:4", 640, 360, "bt709", "tv", "yuv444p", "-colorspace bt709 -color_range tv",
         "tv,bt709,unknown,unknown", ""},
        {"untagged HD: BT.709", 1280, 720, "bt709", "tv", "yuv420p", "", "unknown,unknown,unknown,unknown",
         "scale=in_color_matrix=bt709"},
        {"untagged SD: BT.601", 640, 360, "bt601", "tv", "yuv420p", "", "unknown,unknown,unknown,unknown",
         "scale=in_color_matrix=bt601"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = path("c" + std::to_string(n++) + ".mp4");
        const std::string size = std::to_string(c.w) + "x" + std::to_string(c.h);
        ASSERT_TRUE(ffmpeg("-f rawvideo -pix_fmt rgb24 -s " + size + " -i '" + bands(c.w, c.h) +
                           "' -frames:v 1 -vf scale=out_color_matrix=" + c.matrix + ":out_range=" + c.range +
                           ",format=" + c.format + " -c:v libx264 -qp 0 " + c.tag_args + " '" + file + "'"));
        // The fixture is what the case says it is.
        EXPECT_EQ(tags(file), std::string(c.tags) + "\n");
        auto ours = media_tools::frame_at(file, 0, 0, 0.0);
        ASSERT_TRUE(ours.ok()) << ours.error();
        expect_bands(*ours, ffmpeg_rgb(file, c.read_as), c.w, c.h, 3);
    }
}

// Every picture of a 30-picture clip, not only the first, in the colour its
// stream states: the decoder's conversion context for a full-range
// ("JPEG") format was made anew by swscale on every picture and, landing at
// the address just freed, went untold of the matrix, so most pictures after
// the first came out BT.601 (full-range BT.709 red as 232, 0, 2). SMPTE 240M
// has its own matrix (BT.601's was up to 35 levels off).
TEST_F(VideoColour, EveryPictureOfAClipKeepsItsMatrix) {
    MEDIA_REQUIRE("ffmpeg");
    struct Case {
        const char* name;
        uint32_t w, h;
        const char* matrix;    // the scale filter's out_color_matrix
        const char* range;     // its out_range
        const char* tag_args;  // ffmpeg's output options
        const char* read_as;   // the filter ffmpeg reads the file back with
    };
    const Case cases[] = {
        {"BT.709 full range", 1280, 720, "bt709", "pc", "-colorspace bt709 -color_range pc", ""},
        {"BT.2020 full range", 1280, 720, "bt2020", "pc", "-colorspace bt2020nc -color_range pc", ""},
        {"SMPTE 240M", 640, 360, "smpte240m", "tv", "-colorspace smpte240m -color_range tv",
         "scale=in_color_matrix=smpte240m"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = path("all" + std::to_string(n++) + ".mp4");
        const std::string size = std::to_string(c.w) + "x" + std::to_string(c.h);
        ASSERT_TRUE(ffmpeg("-f rawvideo -pix_fmt rgb24 -s " + size + " -r 30 -i '" + bands(c.w, c.h) +
                           "' -vf loop=loop=29:size=1,scale=out_color_matrix=" + c.matrix + ":out_range=" + c.range +
                           ",format=yuv420p -c:v libx264 -qp 0 " + c.tag_args + " '" + file + "'"));
        const std::string theirs = media_test::run("ffmpeg -v error -i '" + file + "' " +
                                                   (*c.read_as ? std::string("-vf ") + c.read_as + " " : "") +
                                                   "-f rawvideo -pix_fmt rgb24 -");
        const size_t picture = size_t{c.w} * c.h * 3;
        ASSERT_EQ(theirs.size(), 30 * picture);
        auto source = media_decode::open(file);
        ASSERT_TRUE(source.ok()) << source.error();
        for (size_t i = 0; i < 30; ++i) {
            SCOPED_TRACE("picture " + std::to_string(i));
            auto frame = (*source)->next_frame();
            ASSERT_TRUE(frame.ok()) << frame.error();
            ASSERT_TRUE(frame->has_value());
            expect_bands(*(*frame)->image, theirs.substr(i * picture, picture), c.w, c.h, 3);
        }
    }
}

TEST_F(VideoColour, ExportsAreTaggedAndDecodeBackToTheirColours) {
    MEDIA_REQUIRE("ffmpeg");
    MEDIA_REQUIRE("ffprobe");
    struct Case {
        uint32_t w, h;
        const char* clip_tags;  // the clip's tags (ffmpeg's options)
        const char* tags;       // the export's, as ffprobe reads them
    };
    const Case cases[] = {
        {1280, 720, "-colorspace bt709 -color_primaries bt709 -color_trc bt709", "tv,bt709,bt709,bt709"},
        {640, 360, "-colorspace bt709 -color_primaries bt709 -color_trc bt709", "tv,smpte170m,bt709,bt709"},
    };
    for (const Case& c : cases) {
        const std::string size = std::to_string(c.w) + "x" + std::to_string(c.h);
        SCOPED_TRACE(size);
        const std::string clip = path("clip" + size + ".mp4"), out = path("out" + size + ".mp4");
        ASSERT_TRUE(ffmpeg("-f rawvideo -pix_fmt rgb24 -s " + size + " -r 10 -i '" + bands(c.w, c.h) +
                           "' -vf loop=loop=9:size=1,scale=out_color_matrix=bt709:out_range=tv,format=yuv420p "
                           "-c:v libx264 -qp 0 " + c.clip_tags + " '" + clip + "'"));
        Pval r = media_tools::render_open_value(
            S(out), A({{"duration", N(1)},
                       {"fps", N(10)},
                       {"width", N(c.w)},
                       {"height", N(c.h)},
                       {"video", L({A({{"path", S(clip)}, {"duration", N(1)}, {"fit", S("fill")},
                                       {"rect", L({N(0), N(0), N(c.w), N(c.h)})}})})}}));
        const int64_t h = int64_t(value::array_block(r)->get(value::from_str("handle")).payload);
        const int64_t frames = int64_t(value::array_block(r)->get(value::from_str("frames")).payload);
        while (int64_t(media_tools::render_step_value(I(h), I(4)).payload) < frames) {
        }
        ASSERT_EQ(media_tools::render_finish_value(I(h), value::absent()).payload, 1u);
        EXPECT_EQ(tags(out), std::string(c.tags) + "\n");
        // ffmpeg reads the export back to the clip's own colours.
        auto clip_rgb = ffmpeg_rgb(clip);
        image_codec::RgbaImage want;
        want.width = c.w, want.height = c.h;
        for (size_t i = 0; i + 2 < clip_rgb.size(); i += 3)
            want.pixels.push_back(0xFF000000u | uint32_t(uint8_t(clip_rgb[i])) << 16 |
                                  uint32_t(uint8_t(clip_rgb[i + 1])) << 8 | uint8_t(clip_rgb[i + 2]));
        expect_bands(want, ffmpeg_rgb(out), c.w, c.h, 4);
        // And so does media_frame.
        auto ours = media_tools::frame_at(out, 0, 0, 0.5);
        ASSERT_TRUE(ours.ok()) << ours.error();
        expect_bands(*ours, clip_rgb, c.w, c.h, 5);
    }
}

}  // namespace
