// The encoders' portable parts: AudioSpecificConfig, NV12 and I420, fitting,
// resampling, µ-law (against ffmpeg's pcm_mulaw) and the PCMU packets, and
// the H.264 bitstream helpers.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "oracle.h"
#include "stream/h264.h"
#include "stream/stream.h"

using namespace tavun;
using stream_test::bytes;
using stream_test::hex;

namespace {

// Pixels are packed as 0xAARRGGBB, the layout that the shifts in nv12_reference read. Widening w
// to size_t first keeps the product from wrapping at 32 bits.
image_codec::RgbaImage filled(uint32_t w, uint32_t h, uint32_t px) {
    image_codec::RgbaImage img;
    img.width = w;
    img.height = h;
    img.pixels.assign(size_t{w} * h, px);
    return img;
}

// The standard fixes the output of mt19937, so one seed gives the same picture on each platform
// and a failure can be repeated. The alpha byte is random too, so a conversion that let alpha leak
// in would differ from the reference.
image_codec::RgbaImage noise(uint32_t w, uint32_t h, uint32_t seed) {
    image_codec::RgbaImage img = filled(w, h, 0);
    std::mt19937 rng(seed);
    for (uint32_t& p : img.pixels) p = rng();
    return img;
}

// The conversion written out per pixel, as the formulas read.
std::vector<uint8_t> nv12_reference(const image_codec::RgbaImage& img) {
    // Holds for even sides only: the chroma loops below step over whole 2 x 2 blocks and would
    // skip the last column or row of an odd picture.
    const size_t w = img.width, h = img.height;
    std::vector<uint8_t> out(3 * w * h / 2);
    auto ch = [&](size_t x, size_t y, int shift) { return int(img.pixels[y * w + x] >> shift & 0xFF); };
    // Luma plane first, one byte per pixel. White gives (220 * 255 + 128) >> 8 = 219, and 219 + 16
    // = 235, the top of the range.
    for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < w; ++x)
            out[y * w + x] = uint8_t(((66 * ch(x, y, 16) + 129 * ch(x, y, 8) + 25 * ch(x, y, 0) + 128) >> 8) + 16);
    for (size_t k = 0; k < h / 2; ++k)
        for (size_t j = 0; j < w / 2; ++j) {
            int r = 0, g = 0, b = 0;
            for (size_t dy = 0; dy < 2; ++dy)
                for (size_t dx = 0; dx < 2; ++dx) {
                    r += ch(2 * j + dx, 2 * k + dy, 16);
                    g += ch(2 * j + dx, 2 * k + dy, 8);
                    b += ch(2 * j + dx, 2 * k + dy, 0);
                }
            // The average of the four pixels is truncated, not rounded, and a converter must do
            // the same to match byte for byte.
            r >>= 2, g >>= 2, b >>= 2;
            // The shift has to floor negative sums. For pure red, -38 * 255 + 128 = -9562, which
            // shifts to -38 and gives U = 90; a division would truncate to -37 and give 91.
            out[w * h + k * w + 2 * j] = uint8_t(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
            out[w * h + k * w + 2 * j + 1] = uint8_t(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
        }
    return out;
}

}  // namespace

TEST(StreamAac, AudioSpecificConfig) {
    struct Case {
        uint32_t rate;
        uint16_t channels;
        const char* want;
    } cases[] = {{48000, 2, "11 90"}, {44100, 2, "12 10"}, {44100, 1, "12 08"}, {50000, 2, "12 10"},
                 {8000, 1, "15 88"},  {96000, 2, "10 10"}};
    // The bits are 5 for the object type, 4 for the rate index and 4 for the channels. 48000
    // stereo is 00010 0011 0010 plus padding, or 11 90. 50000 has no index of its own and comes
    // out as the 44100 one, 12 10.
    for (const Case& c : cases) EXPECT_EQ(hex(stream::aac_config(c.rate, c.channels)), c.want) << c.rate;
}

TEST(StreamNv12, ColourVectors) {
    struct Case {
        uint32_t px;
        int y, u, v;
    } cases[] = {{0xFFFFFFFF, 235, 128, 128}, {0xFF000000, 16, 128, 128}, {0xFFFF0000, 82, 90, 240}};
    for (const Case& c : cases) {
        const auto out = stream::rgba_to_nv12(filled(2, 2, c.px));
        // A 2 x 2 picture is four luma bytes and a single U, V pair. The loop below indexes
        // without a check, so a wrong size has to stop the test here.
        ASSERT_EQ(out.size(), 6u);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], c.y) << std::hex << c.px;
        EXPECT_EQ(out[4], c.u);
        EXPECT_EQ(out[5], c.v);
    }
}

TEST(StreamNv12, SameBytesForEveryWorkerCount) {
    // The heights include ones that do not split evenly: 34 rows are 17 chroma rows, and 2 rows
    // are a single chroma row for up to eight workers. A seam in the wrong place would show as a
    // differing byte.
    for (auto [w, h] : {std::pair{64u, 48u}, {1920u, 1080u}, {30u, 2u}, {18u, 34u}}) {
        const auto img = noise(w, h, w * 7 + h);
        const auto want = nv12_reference(img);
        for (unsigned workers = 1; workers <= 8; ++workers)
            ASSERT_EQ(stream::rgba_to_nv12(img, workers), want) << w << "x" << h << " on " << workers;
    }
    // The worker count is limited by the picture as well as by the second argument: 2 rows stay on
    // one worker though 8 are offered, and 1080 rows take 8 of 12.
    EXPECT_EQ(stream::nv12_workers(2, 8), 1u);
    EXPECT_EQ(stream::nv12_workers(1080, 12), 8u);
}

// Converting into a kept buffer (dirty with the last, larger or smaller,
// picture's bytes) gives the fresh conversion's bytes, odd sides included.
TEST(StreamNv12, IntoAKeptBufferGivesTheSameBytes) {
    std::vector<uint8_t> kept(100, 0xAB);
    for (auto [w, h] : {std::pair{64u, 48u}, {5u, 3u}, {64u, 48u}, {7u, 1u}, {30u, 2u}, {3u, 4u}, {0u, 0u}}) {
        const auto img = noise(w, h, w * 5 + h);
        for (auto matrix : {codec::YuvMatrix::Bt601, codec::YuvMatrix::Bt709}) {
            // The buffer also goes from one matrix to the next at the same size, so bytes left
            // unwritten would still hold the BT.601 result. Comparing whole vectors catches a
            // stale tail after a larger picture, down to the empty 0 x 0 one.
            stream::rgba_to_nv12_into(img, matrix, kept, 3);
            ASSERT_EQ(kept, stream::rgba_to_nv12(img, matrix, 1)) << w << "x" << h;
        }
    }
}

TEST(StreamNv12, I420Reorders) {
    // A 4 x 2 picture: eight luma bytes, then the pairs (10, 20) and (11, 21), which must come
    // apart into U = 10, 11 and V = 20, 21.
    const std::vector<uint8_t> nv12 = {1, 2, 3, 4, 5, 6, 7, 8, 10, 20, 11, 21};
    EXPECT_EQ(stream::nv12_to_i420(nv12, 4, 2), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 20, 21}));
}

TEST(StreamFit, LetterboxAndPillarbox) {
    // 1280 x 720 scales by one half to 640 x 360, leaving (480 - 360) / 2 = 60 black rows above
    // and below, so the picture fills rows 60 to 419.
    auto a = stream::fit_frame(filled(1280, 720, 0xFFFFFFFF), 640, 480);
    ASSERT_EQ(a.width, 640u);
    EXPECT_EQ(a.at(320, 59), 0xFF000000u);
    EXPECT_EQ(a.at(320, 60), 0xFFFFFFFFu);
    EXPECT_EQ(a.at(320, 419), 0xFFFFFFFFu);
    EXPECT_EQ(a.at(320, 420), 0xFF000000u);
    // 720 x 1280 shrinks to 405 x 720. The spare 875 columns are odd, so the left bar gets 437 and
    // the picture covers columns 437 to 841.
    auto b = stream::fit_frame(filled(720, 1280, 0xFF00FF00), 1280, 720);
    EXPECT_EQ(b.at(436, 300), 0xFF000000u);
    EXPECT_EQ(b.at(437, 300), 0xFF00FF00u);
    EXPECT_EQ(b.at(437 + 404, 300), 0xFF00FF00u);
    EXPECT_EQ(b.at(437 + 405, 300), 0xFF000000u);
    auto same = noise(8, 6, 1);
    EXPECT_EQ(stream::fit_frame(same, 8, 6).pixels, same.pixels);
}

TEST(StreamResample, RatesChannelsAndEmptyCases) {
    std::vector<int16_t> stereo(1920);
    // Left is i and right is 3i, so the mono mix is 2i. Going from 48000 to 8000 keeps each sixth
    // frame, which makes output k equal to 2 * 6 * k.
    for (size_t i = 0; i < 960; ++i) stereo[2 * i] = int16_t(i), stereo[2 * i + 1] = int16_t(3 * i);
    const auto mono = stream::resample(stereo, 48000, 2, 8000, 1);
    ASSERT_EQ(mono.size(), 160u);
    for (size_t k = 0; k < 160; ++k) EXPECT_EQ(mono[k], int16_t(2 * 6 * k)) << k;
    // Interpolation halfway, and mono written to both channels.
    EXPECT_EQ(stream::resample({0, 100}, 1, 1, 2, 2), (std::vector<int16_t>{0, 0, 50, 50, 100, 100, 100, 100}));
    // The step between these two samples is 65535, more than an int16_t holds, so interpolating in
    // 16 bits would wrap.
    EXPECT_EQ(stream::resample({-32768, 32767}, 1, 1, 3, 1).front(), -32768);
    // One value is not a whole stereo frame, so there is nothing to resample. The zero rates and
    // zero channel count below must also give an empty result, not a division by zero.
    EXPECT_TRUE(stream::resample({5}, 48000, 2, 8000, 1).empty());
    EXPECT_TRUE(stream::resample({1, 2, 3}, 0, 1, 48000, 2).empty());
    EXPECT_TRUE(stream::resample({1, 2, 3}, 48000, 1, 0, 2).empty());
    EXPECT_TRUE(stream::resample({1, 2, 3}, 48000, 1, 48000, 0).empty());
}

TEST(StreamMulaw, Vectors) {
    // Codes are stored inverted, so silence is 0xFF and not 0. The magnitude of -32768 does not
    // fit in 16 bits and has to be clipped to reach 0x00.
    EXPECT_EQ(stream::mulaw(0), 0xFF);
    EXPECT_EQ(stream::mulaw(-1), 0x7F);
    EXPECT_EQ(stream::mulaw(32767), 0x80);
    EXPECT_EQ(stream::mulaw(-32768), 0x00);
}

TEST(StreamMulaw, MatchesSox) {
    REQUIRE_TOOL("sox");
    const std::string dir = stream_test::temp_dir();
    std::string raw;
    // sox encodes the top 14 bits (x >> 2, flooring), the 16-bit rule the
    // magnitude: they agree on multiples of 4.
    std::vector<int16_t> samples;
    // The counter is an int because an int16_t would wrap after 32764 and the loop would not end.
    for (int v = -32768; v <= 32764; v += 4) samples.push_back(int16_t(v));
    // Low byte first, matching the -L given to sox. The -D there turns dithering off, without
    // which the output would not be repeatable.
    for (int16_t s : samples) raw += char(s & 0xFF), raw += char((s >> 8) & 0xFF);
    stream_test::write_file(dir + "/in.raw", raw);
    stream_test::run("sox -D -t raw -r 8000 -e signed -b 16 -c 1 -L " + dir + "/in.raw -t raw -e u-law -b 8 " + dir +
                     "/out.ul");
    const std::string ul = stream_test::read_file(dir + "/out.ul");
    // Also stops the test when sox failed and left no output, before the loop indexes into it.
    ASSERT_EQ(ul.size(), samples.size());
    for (size_t i = 0; i < samples.size(); ++i)
        ASSERT_EQ(stream::mulaw(samples[i]), uint8_t(ul[i])) << samples[i];
}

TEST(StreamPcmu, PacketsEveryTwentyMilliseconds) {
    // 960 values are 480 stereo frames, 10 ms at 48000. A packet is 20 ms, 160 bytes at 8000, so
    // the first call has to return an empty list and not an error.
    stream::Pcmu enc(48000, 2);
    std::vector<int16_t> ten_ms(960, 0);
    auto a = enc.encode(ten_ms, 500);
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->empty());
    auto b = enc.encode(ten_ms, 999);
    ASSERT_TRUE(b);
    ASSERT_EQ(b->size(), 1u);
    EXPECT_EQ((*b)[0].data.size(), 160u);
    // The time comes from the first buffer, 500, not from the 999 passed with the second.
    EXPECT_EQ((*b)[0].pts_ms, 500u);
    EXPECT_EQ((*b)[0].data[0], 0xFF);
    auto c = enc.encode(std::vector<int16_t>(1920, 0), 0);
    ASSERT_EQ(c->size(), 1u);
    // The 0 passed in is not used: time runs on from the first packet by 20 ms each.
    EXPECT_EQ((*c)[0].pts_ms, 520u);
    EXPECT_EQ(enc.sample_rate(), 48000u);
    EXPECT_EQ(enc.channels(), 2);
    // 40 ms went in and two packets came out, so nothing is left to flush.
    EXPECT_TRUE(enc.flush()->empty());
}

namespace {
// A string_view owns nothing, so buffers whose units are read later are kept in named variables. A
// temporary is enough only where the result is used within the same statement.
std::string_view sv(const std::vector<uint8_t>& b) { return stream::h264::view(b); }
std::vector<uint8_t> vec(std::string_view s) { return {s.begin(), s.end()}; }
}  // namespace

TEST(StreamH264, SplitAvccAndParameterSets) {
    // Mixes four-byte and three-byte start codes. The low five bits of the first byte give the
    // unit type: 0x67 is 7 (SPS), 0x68 is 8 (PPS) and 0x65 is 5 (IDR slice).
    const auto au = bytes({0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB, 0, 0, 0, 1, 0x65, 0xCC});
    auto units = stream::h264::nal_units(sv(au));
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(hex(vec(units[0])), "67 aa");
    EXPECT_EQ(hex(vec(units[1])), "68 bb");
    EXPECT_EQ(hex(vec(units[2])), "65 cc");
    // Parameter sets are left out, and the slice gets a four-byte big-endian length in place of
    // its start code.
    EXPECT_EQ(hex(stream::h264::to_avcc(sv(au))), "00 00 00 02 65 cc");
    // Four zeros stand before the second 1. Two belong to the start code and the other two are
    // padding, which must not end up at the tail of the first unit.
    const auto zeros = bytes({0, 0, 1, 0x65, 0x01, 0, 0, 0, 0, 1, 0x09, 0xF0});
    units = stream::h264::nal_units(sv(zeros));
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(hex(vec(units[0])), "65 01");
    EXPECT_EQ(hex(vec(units[1])), "09 f0");
    EXPECT_TRUE(stream::h264::nal_units(sv(bytes({1, 2, 3, 4}))).empty());
    EXPECT_TRUE(stream::h264::to_avcc(sv(bytes({0, 0}))).empty());

    // The sets are found by type, so the pair is SPS then PPS whatever order they arrive in. With
    // either one missing there is no result.
    const auto pps_first = bytes({0, 0, 1, 0x68, 0xBB, 0, 0, 1, 0x67, 0xAA});
    auto ps = stream::h264::parameter_sets(sv(pps_first));
    ASSERT_TRUE(ps);
    EXPECT_EQ(hex(ps->first), "67 aa");
    EXPECT_EQ(hex(ps->second), "68 bb");
    EXPECT_FALSE(stream::h264::parameter_sets(sv(bytes({0, 0, 1, 0x67, 0xAA}))));
}

TEST(StreamH264, ProfileLevelIdAndRecord) {
    EXPECT_EQ(stream::h264::profile_level_id(sv(bytes({0x67, 0x4D, 0x40, 0x1E}))), "4d401e");
    // Too short to hold the three bytes after the unit header, so a fixed default is returned.
    EXPECT_EQ(stream::h264::profile_level_id(sv(bytes({0x67, 0x42}))), "42e01f");
    // The record repeats the three bytes after the SPS header, ff announces four-byte lengths and
    // e1 one SPS. Each set follows its own two-byte length, here 00 04.
    EXPECT_EQ(hex(stream::h264::avcc_record(bytes({0x67, 0x42, 0xC0, 0x1F}), bytes({0x68, 0xCE, 0x3C, 0x80}))),
              "01 42 c0 1f ff e1 00 04 67 42 c0 1f 01 00 04 68 ce 3c 80");
}
