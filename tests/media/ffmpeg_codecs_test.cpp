// The platform codecs where no Apple framework exists: H.264 through
// libx264 and AAC through FFmpeg's encoder, read back by the decoders of the
// same layer and by ffprobe; the shapes callers rely on (key frames with
// their parameter sets in front, the settings in the SPS, AAC stamps that
// follow the audio, the encoder's priming).
#include <gtest/gtest.h>

#include <cmath>

#include "codec/codec.h"
#include "media/media_support.h"
#include "stream/apple.h"
#include "stream/ffmpeg.h"
#include "stream/h264.h"
#include "stream/stream.h"

using namespace tavun;

namespace {

image_codec::RgbaImage solid(uint32_t w, uint32_t h, uint32_t argb) {
    image_codec::RgbaImage img;
    img.width = w, img.height = h;
    img.pixels.assign(size_t(w) * h, argb);
    return img;
}

class FfmpegCodecs : public media_test::Scratch {};

std::string_view view(const std::vector<uint8_t>& v) { return {reinterpret_cast<const char*>(v.data()), v.size()}; }

TEST_F(FfmpegCodecs, H264KeyFramesSettingsAndRoundTrip) {
    ASSERT_TRUE(stream::ffmpeg::available().ok()) << stream::ffmpeg::available().error();
    EXPECT_EQ(stream::video_encoder({1280, 721, 30, 1000000, 60}).error(), "video size 1280x721 must be even and not empty");
    EXPECT_EQ(stream::video_encoder({0, 720, 30, 1000000, 60}).error(), "video size 0x720 must be even and not empty");
    auto enc = stream::video_encoder({64, 48, 10, 300000, 5});
    ASSERT_TRUE(enc.ok()) << enc.error();
    EXPECT_EQ((*enc)->name(), "libx264-h264");
    const uint32_t colours[] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF};
    std::vector<stream::VideoPacket> packets;
    for (uint64_t i = 0; i < 12; ++i) {
        auto got = (*enc)->encode(solid(64, 48, colours[i / 4]), 1000 + i * 100, i == 7);
        ASSERT_TRUE(got.ok()) << got.error();
        // Real time: every picture's access unit comes out of its own call.
        ASSERT_EQ(got->size(), 1u) << i;
        packets.push_back(std::move(got->front()));
    }
    auto rest = (*enc)->flush();
    ASSERT_TRUE(rest.ok());
    EXPECT_TRUE(rest->empty());
    // A key frame first, the forced one, and never more than the GOP of 5
    // pictures apart (the encoder may add more at the cuts).
    EXPECT_TRUE(packets[0].key);
    EXPECT_TRUE(packets[7].key);
    size_t last_key = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(packets[i].pts_ms, 1000 + i * 100);
        if (packets[i].key) last_key = i;
        EXPECT_LT(i - last_key, 5u);
        const std::vector<std::string_view> units = stream::h264::nal_units(view(packets[i].data));
        ASSERT_FALSE(units.empty());
        EXPECT_EQ(view(packets[i].data).substr(0, 4), std::string_view("\0\0\0\1", 4));
        if (packets[i].key) {
            ASSERT_GE(units.size(), 3u);
            EXPECT_EQ(stream::h264::nal_type(units[0]), 7);
            EXPECT_EQ(stream::h264::nal_type(units[1]), 8);
            // The baseline profile, constrained.
            EXPECT_EQ(uint8_t(units[0][1]), 66);
        }
    }
    auto sets = stream::h264::parameter_sets(view(packets[0].data));
    ASSERT_TRUE(sets);
    auto dec = codec::h264_decoder(std::vector<uint8_t>(sets->first.begin(), sets->first.end()),
                                   std::vector<uint8_t>(sets->second.begin(), sets->second.end()));
    ASSERT_TRUE(dec.ok()) << dec.error();
    std::vector<codec::Picture> pictures;
    for (const stream::VideoPacket& p : packets) {
        auto got = (*dec)->decode(p.data.data(), p.data.size(), int64_t(p.pts_ms) * 1000);
        ASSERT_TRUE(got.ok()) << got.error();
        for (auto& pic : *got) pictures.push_back(std::move(pic));
    }
    auto tail = (*dec)->flush();
    ASSERT_TRUE(tail.ok());
    for (auto& pic : *tail) pictures.push_back(std::move(pic));
    ASSERT_EQ(pictures.size(), 12u);
    for (size_t i = 0; i < pictures.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pictures[i].pts, int64_t(1000 + i * 100) * 1000);
        const uint32_t px = pictures[i].image.pixels[24 * 64 + 32], want = colours[i / 4];
        for (int sh : {0, 8, 16}) EXPECT_NEAR(int(px >> sh & 0xFF), int(want >> sh & 0xFF), 16) << std::hex << px;
    }
    // The decoder is usable again after its end.
    auto again = (*dec)->decode(packets[0].data.data(), packets[0].data.size(), 0);
    EXPECT_TRUE(again.ok());
}

TEST_F(FfmpegCodecs, AacStampsPrimingAndTone) {
    auto enc = stream::aac_encoder(44100, 2, 128000);
    ASSERT_TRUE(enc.ok()) << enc.error();
    EXPECT_EQ((*enc)->sample_rate(), 44100u);
    EXPECT_EQ((*enc)->channels(), 2);
    EXPECT_EQ((*enc)->delay(), stream::ffmpeg::AAC_PRIMING);
    EXPECT_EQ((*enc)->config(), stream::aac_config(44100, 2));
    auto never = stream::aac_encoder(48000, 1, 64000);
    ASSERT_TRUE(never.ok());
    EXPECT_TRUE((*never)->flush()->empty());
    std::vector<int16_t> tone;
    for (int i = 0; i < 44100; ++i) {
        const auto v = int16_t(std::lround(10000 * std::sin(2 * M_PI * 440 * i / 44100.0)));
        tone.push_back(v), tone.push_back(v);
    }
    std::vector<stream::AudioPacket> packets;
    // Less than a packet's worth stays pending.
    auto first = (*enc)->encode(std::vector<int16_t>(tone.begin(), tone.begin() + 1000), 500);
    ASSERT_TRUE(first.ok());
    EXPECT_TRUE(first->empty());
    auto more = (*enc)->encode(std::vector<int16_t>(tone.begin() + 1000, tone.end()), 0);
    ASSERT_TRUE(more.ok()) << more.error();
    packets = std::move(*more);
    auto rest = (*enc)->flush();
    ASSERT_TRUE(rest.ok()) << rest.error();
    packets.insert(packets.end(), rest->begin(), rest->end());
    // 44100 frames are 44 packets (the last completed with silence), and
    // the priming adds one.
    ASSERT_EQ(packets.size(), 45u);
    for (size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(packets[i].pts_ms, stream::apple::aac_packet_time(500, i, 44100));
    EXPECT_EQ(packets[1].pts_ms, 523u);
    auto dec = codec::aac_decoder((*enc)->config());
    ASSERT_TRUE(dec.ok()) << dec.error();
    std::vector<int16_t> pcm;
    for (const stream::AudioPacket& p : packets) {
        auto got = (*dec)->decode(p.data.data(), p.data.size());
        ASSERT_TRUE(got.ok()) << got.error();
        pcm.insert(pcm.end(), got->begin(), got->end());
    }
    EXPECT_EQ((*dec)->channels(), 2);
    EXPECT_EQ((*dec)->sample_rate(), 44100u);
    ASSERT_EQ(pcm.size(), 45u * 1024 * 2);
    // After the priming the decoded sound is the tone, sample for sample
    // within the coding error.
    double err = 0, sig = 0;
    for (size_t i = 2048; i < 2048 + 40000 * 2; ++i) {
        const double d = double(pcm[i + 2 * stream::ffmpeg::AAC_PRIMING - 2048]) - tone[i - 2048];
        err += d * d, sig += double(tone[i - 2048]) * tone[i - 2048];
    }
    EXPECT_GT(10 * std::log10(sig / err), 20.0);
}

// ffprobe reads an AAC stream written as ADTS frames from the encoder's
// packets and configuration as AAC-LC at the encoder's rate.
TEST_F(FfmpegCodecs, AacPacketsReadBackInFfprobe) {
    MEDIA_REQUIRE("ffprobe");
    auto enc = stream::aac_encoder(48000, 1, 96000);
    ASSERT_TRUE(enc.ok()) << enc.error();
    std::vector<int16_t> tone(48000);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = int16_t(std::lround(8000 * std::sin(2 * M_PI * 440 * double(i) / 48000)));
    auto a = (*enc)->encode(tone, 0);
    auto b = (*enc)->flush();
    ASSERT_TRUE(a.ok() && b.ok());
    a->insert(a->end(), b->begin(), b->end());
    std::string adts;
    for (const stream::AudioPacket& p : *a) {
        const size_t len = p.data.size() + 7;
        // AAC-LC, 48000 Hz (index 3), one channel.
        const uint8_t h[7] = {0xFF, 0xF1, uint8_t(1 << 6 | 3 << 2), uint8_t(1 << 6 | (len >> 11 & 3)),
                              uint8_t(len >> 3 & 0xFF), uint8_t((len & 7) << 5 | 0x1F), 0xFC};
        adts.append(reinterpret_cast<const char*>(h), 7);
        adts.append(reinterpret_cast<const char*>(p.data.data()), p.data.size());
    }
    media_test::write_file(path("t.aac"), adts);
    EXPECT_EQ(media_test::run("ffprobe -v error -of csv=p=0 -show_entries stream=codec_name,profile,sample_rate,channels '" +
                              path("t.aac") + "'"),
              "aac,LC,48000,1\n");
}

}  // namespace
