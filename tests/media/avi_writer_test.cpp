// The motion-JPEG AVI writer: the header fields and index laid out byte by
// byte, odd-sized images padded, the files read back by ffprobe and decoded
// by ffmpeg; and quarter-turn rotation.
#include <gtest/gtest.h>

#include "image_codec/jpeg.h"
#include "media/media_support.h"
#include "media_decode/avi.h"
#include "media_tools/audio.h"

using namespace tavun;

namespace {

// Writes small motion-JPEG AVI files into a scratch directory and checks them against sizes and
// offsets worked out independently, then checks in-memory rotation. The pictures depend only on
// their size and seed, so a test can encode one again at the same quality and compare it with the
// stored frame, which relies on the encoder being deterministic. The chunk collector pulls
// payloads out of the finished file, and the little-endian reader picks fields from them. That
// reader does no bounds check, so the offset must leave four bytes.
uint32_t le32(const std::string& b, size_t at) {
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
           uint32_t(uint8_t(b[at + 3])) << 24;
}

image_codec::RgbaImage picture(uint32_t w, uint32_t h, uint32_t seed) {
    image_codec::RgbaImage img;
    img.width = w, img.height = h;
    // Pixels are 0xAARRGGBB in row order: red climbs by 4 per column, green by 4 per row, both
    // wrapping at 256, and blue is flat. With seed 1, x = 2 and y = 3 the pixel is 0xFF090C28.
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++)
            img.pixels.push_back(0xFF000000u | ((x * 4 + seed) & 255) << 16 | ((y * 4) & 255) << 8 | (seed * 40 & 255));
    return img;
}

// Payloads of the chunks named `id`, at any depth.
std::vector<std::string> chunks(const std::string& file, std::string_view id) {
    std::vector<std::string> out;
    // Starting at 12 skips "RIFF", the file size and the form type "AVI ". Lists reach the
    // callback as well and are filtered out, so only plain chunks are copied.
    media_tools::walk_riff(file, 12, file.size(), [&](std::string_view i, std::string_view p, bool list) {
        if (!list && i == id) out.emplace_back(p);
    });
    return out;
}

class AviWriter : public media_test::Scratch {};

}  // namespace

TEST_F(AviWriter, OneFrameLayout) {
    ASSERT_TRUE(media_decode::write_mjpeg_avi(path("one.avi"), {picture(640, 480, 1)}, 25, 85).ok());
    std::string f = media_test::read_file(path("one.avi"));
    ASSERT_EQ(f.substr(0, 4), "RIFF");
    // The RIFF size leaves out its own 8 bytes of tag and length.
    EXPECT_EQ(le32(f, 4), f.size() - 8);
    EXPECT_EQ(f.substr(8, 4), "AVI ");
    auto avih = chunks(f, "avih");
    ASSERT_EQ(avih.size(), 1u);
    ASSERT_EQ(avih[0].size(), 56u);
    auto jpeg = image_codec::jpeg_enc::encode_jpeg(picture(640, 480, 1), 85);
    ASSERT_TRUE(jpeg.ok());
    const uint32_t m = uint32_t(jpeg->size());
    // At 25 frames a second a frame lasts 1000000 / 25 = 40000 microseconds, and the peak byte
    // rate is 25 frames of m bytes.
    uint32_t want_avih[] = {40000, 25 * m, 0, 0x10, 1, 0, 1, m, 640, 480, 0, 0, 0, 0};
    for (int i = 0; i < 14; i++) EXPECT_EQ(le32(avih[0], size_t(i) * 4), want_avih[i]) << "avih field " << i;
    auto strh = chunks(f, "strh");
    ASSERT_EQ(strh.size(), 1u);
    ASSERT_EQ(strh[0].size(), 56u);
    EXPECT_EQ(strh[0].substr(0, 8), "vidsMJPG");
    EXPECT_EQ(le32(strh[0], 20), 1u);   // scale
    EXPECT_EQ(le32(strh[0], 24), 25u);  // rate
    EXPECT_EQ(le32(strh[0], 32), 1u);   // length
    EXPECT_EQ(le32(strh[0], 40), 0xFFFFFFFFu);
    // Right and bottom edges share one word as 16-bit halves, right in the low half.
    EXPECT_EQ(le32(strh[0], 52), 640u | 480u << 16);
    auto strf = chunks(f, "strf");
    ASSERT_EQ(strf.size(), 1u);
    ASSERT_EQ(strf[0].size(), 40u);
    EXPECT_EQ(strf[0].substr(16, 4), "MJPG");
    // This is the uncompressed 24-bit size, 921600 bytes, not the JPEG's.
    EXPECT_EQ(le32(strf[0], 20), 640u * 480 * 3);
    auto frames = chunks(f, "00dc");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], *jpeg);
    auto idx = chunks(f, "idx1");
    ASSERT_EQ(idx.size(), 1u);
    ASSERT_EQ(idx[0].size(), 16u);
    EXPECT_EQ(idx[0].substr(0, 4), "00dc");
    EXPECT_EQ(le32(idx[0], 4), 0x10u);
    // Index offsets count from the "movi" tag itself, so the first chunk, right after those four
    // characters, is at 4.
    EXPECT_EQ(le32(idx[0], 8), 4u);
    EXPECT_EQ(le32(idx[0], 12), m);
}

TEST_F(AviWriter, OddImagesArePaddedAndIndexedAndRateZeroIsOne) {
    // Find frames whose JPEG sizes are odd.
    std::vector<image_codec::RgbaImage> frames;
    for (uint32_t seed = 0; frames.size() < 3 && seed < 200; seed++) {
        auto j = image_codec::jpeg_enc::encode_jpeg(picture(48, 32, seed), 70);
        // The first picture kept must encode to an odd size; the following seeds are taken
        // whatever their size. The padding thus falls before the second and third chunks and
        // shifts their offsets.
        if (frames.size() == 0 ? j->size() % 2 == 1 : true) frames.push_back(picture(48, 32, seed));
    }
    ASSERT_EQ(frames.size(), 3u);
    ASSERT_TRUE(media_decode::write_mjpeg_avi(path("odd.avi"), frames, 0, 70).ok());
    std::string f = media_test::read_file(path("odd.avi"));
    auto idx = chunks(f, "idx1")[0];
    ASSERT_EQ(idx.size(), 48u);
    uint32_t offset = 4;
    const size_t movi = f.find("movi");
    for (size_t i = 0; i < 3; i++) {
        auto j = image_codec::jpeg_enc::encode_jpeg(frames[i], 70);
        EXPECT_EQ(le32(idx, i * 16 + 8), offset);
        EXPECT_EQ(le32(idx, i * 16 + 12), j->size());
        EXPECT_EQ(f.substr(movi + offset, 4), "00dc");
        if (j->size() % 2) {
            EXPECT_EQ(f[movi + offset + 8 + j->size()], '\0');
        }
        // Each chunk takes an 8-byte header, its payload and a pad byte if odd, though the index
        // records the unpadded length. A first JPEG of 901 bytes would put the second chunk at 4 +
        // 8 + 901 + 1 = 914.
        offset += uint32_t(8 + j->size() + (j->size() & 1));
    }
    auto avih = chunks(f, "avih")[0];
    // A rate of 0 is written as one frame a second, which also keeps the frame duration finite.
    EXPECT_EQ(le32(avih, 0), 1000000u);
    EXPECT_EQ(le32(chunks(f, "strh")[0], 24), 1u);
}

TEST_F(AviWriter, FfprobeReadsWhatWeWrite) {
    MEDIA_REQUIRE("ffprobe");
    std::vector<image_codec::RgbaImage> frames;
    for (uint32_t i = 0; i < 12; i++) frames.push_back(picture(96, 64, i * 9));
    ASSERT_TRUE(media_decode::write_mjpeg_avi(path("r.avi"), frames, 12, 90).ok());
    std::string info = media_test::run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                       "stream=codec_name,width,height,r_frame_rate,nb_read_frames -of csv=p=0 '" +
                                       path("r.avi") + "'");
    EXPECT_EQ(info, "mjpeg,96,64,12/1,12\n");
    // The first picture decodes back close to what went in.
    ASSERT_TRUE(ffmpeg("-i '" + path("r.avi") + "' -frames:v 1 -f rawvideo -pix_fmt rgb24 '" + path("f.rgb") + "'"));
    std::string rgb = media_test::read_file(path("f.rgb"));
    ASSERT_EQ(rgb.size(), 96u * 64 * 3);
    double err = 0;
    for (size_t i = 0; i < 96 * 64; i++) {
        const uint32_t px = frames[0].pixels[i];
        // Only red and green are compared, hence the divisor of two values per pixel in the mean
        // below.
        err += std::abs(int(px >> 16 & 255) - uint8_t(rgb[i * 3])) + std::abs(int(px >> 8 & 255) - uint8_t(rgb[i * 3 + 1]));
    }
    EXPECT_LT(err / (96 * 64 * 2), 4.0);
}

TEST_F(AviWriter, Refusals) {
    EXPECT_EQ(media_decode::write_mjpeg_avi(path("e.avi"), {}, 25, 85).error(), "no frames");
    EXPECT_EQ(media_decode::write_mjpeg_avi(path("no/e.avi"), {picture(8, 8, 0)}, 25, 85).error(),
              path("no/e.avi") + ": No such file or directory");
}

TEST(Rotate, QuarterTurns) {
    auto make = [](uint32_t w, uint32_t h, std::vector<uint32_t> px) {
        image_codec::RgbaImage i;
        i.width = w, i.height = h, i.pixels = std::move(px);
        return i;
    };
    auto r90 = media_decode::rotate(make(2, 1, {'A', 'B'}), 90);
    EXPECT_EQ(r90.width, 1u);
    EXPECT_EQ(r90.height, 2u);
    EXPECT_EQ(r90.pixels, (std::vector<uint32_t>{'A', 'B'}));
    // A two-pixel row is enough to tell the directions apart: clockwise puts the left pixel on
    // top, counter-clockwise the right one.
    EXPECT_EQ(media_decode::rotate(make(2, 1, {'A', 'B'}), 270).pixels, (std::vector<uint32_t>{'B', 'A'}));
    EXPECT_EQ(media_decode::rotate(make(2, 2, {'A', 'B', 'C', 'D'}), 180).pixels,
              (std::vector<uint32_t>{'D', 'C', 'B', 'A'}));
    // 3 x 2 clockwise: the left column becomes the top row, read bottom up.
    auto t = media_decode::rotate(make(3, 2, {1, 2, 3, 4, 5, 6}), 90);
    EXPECT_EQ(t.width, 2u);
    EXPECT_EQ(t.pixels, (std::vector<uint32_t>{4, 1, 5, 2, 6, 3}));
    auto back = media_decode::rotate(media_decode::rotate(make(3, 2, {1, 2, 3, 4, 5, 6}), 90), 270);
    EXPECT_EQ(back.pixels, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
    // Angles other than 90, 180 and 270 leave the width alone; -90 is not treated as 270.
    for (int angle : {0, 45, -90, 360}) EXPECT_EQ(media_decode::rotate(make(2, 1, {'A', 'B'}), angle).width, 2u);
    EXPECT_TRUE(media_decode::rotate(image_codec::RgbaImage{}, 90).pixels.empty());
}
