// The Opus wrapper: header bytes, the encoder's channel and bitrate rules,
// packet timing and pending samples, flush, decoding and concealment, and a
// round trip whose packets, muxed into MP4 by our writer, ffmpeg decodes
// back to the tone that went in.
#include <gtest/gtest.h>

#include <cmath>

#include "media_support.h"
#include "mp4/mp4.h"
#include "opus/opus_codec.h"

namespace tavun::opus {
// The real frame encoder while a test replaces it.
FrameEncoder frame_encoder_saved = nullptr;
}  // namespace tavun::opus

namespace {

using namespace tavun;

std::vector<int16_t> tone(size_t frames, uint16_t channels, uint32_t rate, double hz = 440) {
    std::vector<int16_t> out(frames * channels);
    for (size_t i = 0; i < frames; i++)
        for (uint16_t c = 0; c < channels; c++)
            out[i * channels + c] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * hz * double(i) / rate));
    return out;
}

TEST(OpusHead, BuildAndParse) {
    auto h = opus::head(2, 312);
    EXPECT_EQ(h, (std::vector<uint8_t>{'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2, 0x38, 1, 0x80, 0xBB, 0, 0, 0, 0, 0}));
    auto p = opus::parse_head(h.data(), h.size());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->first, 2);
    EXPECT_EQ(p->second, 312);
    h[8] = 9;  // the version is not checked
    EXPECT_TRUE(opus::parse_head(h.data(), h.size()));
    EXPECT_FALSE(opus::parse_head(h.data(), 18));
    EXPECT_FALSE(opus::packet_samples(nullptr, 0));
    uint8_t invalid[] = {0xFF, 0xFF, 0xFF};
    EXPECT_FALSE(opus::packet_samples(invalid, 1));
}

TEST(OpusEncoder, ChannelsTimingAndFlush) {
    auto mono = opus::Encoder::create(48000, 0, 64000);
    ASSERT_TRUE(mono.ok());
    EXPECT_EQ((*mono)->encoder_channels(), 1);
    EXPECT_EQ((*mono)->codec_kind(), 2);
    auto six = opus::Encoder::create(48000, 6, 64000);
    ASSERT_TRUE(six.ok());
    EXPECT_EQ((*six)->encoder_channels(), 2);
    EXPECT_EQ((*six)->channels(), 6);
    EXPECT_EQ((*six)->config(), opus::head(2, (*six)->delay()));

    auto st = opus::Encoder::create(48000, 2, 96000);
    ASSERT_TRUE(st.ok());
    opus::Encoder& e = **st;
    auto first = e.encode(tone(1000, 2, 48000), 5000);
    ASSERT_TRUE(first.ok());
    ASSERT_EQ(first->size(), 1u);
    EXPECT_EQ((*first)[0].pts_ms, 5000u);
    EXPECT_EQ(e.pending(), 80u);
    auto second = e.encode(tone(2000, 2, 48000), 999999);
    ASSERT_TRUE(second.ok());
    ASSERT_EQ(second->size(), 2u);
    EXPECT_EQ((*second)[0].pts_ms, 5020u);
    EXPECT_EQ((*second)[1].pts_ms, 5040u);
    auto samples = opus::packet_samples((*second)[0].data.data(), (*second)[0].data.size());
    ASSERT_TRUE(samples);
    EXPECT_EQ(*samples, 960u);
    auto fl = e.flush();
    ASSERT_TRUE(fl.ok());
    EXPECT_EQ(fl->size(), 2u);
    EXPECT_EQ(e.flush()->size(), 0u);

    auto m = opus::Encoder::create(16000, 1, 0);
    ASSERT_TRUE(m.ok());
    ASSERT_TRUE((*m)->encode(tone(3, 1, 16000), 0).ok());  // one sample at 48 kHz... or a few
    auto two = (*m)->flush();
    ASSERT_TRUE(two.ok());
    ASSERT_EQ(two->size(), 2u);
    EXPECT_EQ((*two)[1].pts_ms - (*two)[0].pts_ms, 20u);
}

TEST(OpusDecoder, DecodeAndConceal) {
    auto enc = opus::Encoder::create(48000, 2, 64000);
    auto packets = (*enc)->encode(tone(960, 2, 48000), 0);
    ASSERT_TRUE(packets.ok());
    ASSERT_EQ(packets->size(), 1u);
    auto dec = opus::Decoder::create(2);
    ASSERT_TRUE(dec.ok());
    auto pcm = (*dec)->decode((*packets)[0].data.data(), (*packets)[0].data.size());
    ASSERT_TRUE(pcm.ok());
    EXPECT_EQ(pcm->size(), 1920u);
    EXPECT_EQ((*dec)->sample_rate(), 48000u);
    EXPECT_EQ((*dec)->conceal().size(), 1920u);
    // A packet with a bad frame-length code: libopus refuses it with -4.
    uint8_t bad[] = {0x03, 0xFF};
    auto err = (*dec)->decode(bad, sizeof bad);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.error(), "Opus: decoding failed (-4)");
    EXPECT_EQ((*opus::Decoder::create(0))->channels(), 1);
    EXPECT_EQ((*opus::Decoder::create(7))->channels(), 2);
}

// A frame error ends the call: the packets it made are dropped and the
// frames taken for them, the failing one too, are gone, so the error does
// not come back at the next call; the frame after it stays pending and is
// timed on from the last frame encoded.
TEST(OpusEncoder, FrameErrorDropsTheCallsPacketsAndTakenSamples) {
    auto enc = opus::Encoder::create(48000, 1, 64000);
    ASSERT_TRUE(enc.ok());
    static int calls;
    calls = 0;
    opus::FrameEncoder real = opus::frame_encoder;
    opus::frame_encoder = [](::OpusEncoder* e, const int16_t* pcm, int frame, unsigned char* out, int32_t max) {
        if (++calls == 2) return -3;  // the second frame fails once
        return opus::frame_encoder_saved(e, pcm, frame, out, max);
    };
    opus::frame_encoder_saved = real;
    auto failed = (*enc)->encode(tone(960 * 3, 1, 48000), 100);
    opus::frame_encoder = real;
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "Opus: encoding failed (-3)");
    EXPECT_EQ((*enc)->pending(), 960u);
    auto next = (*enc)->encode({}, 0);
    ASSERT_TRUE(next.ok());
    ASSERT_EQ(next->size(), 1u);
    EXPECT_EQ((*next)[0].pts_ms, 120u);
    EXPECT_EQ((*enc)->pending(), 0u);
    auto tail = (*enc)->flush();
    ASSERT_TRUE(tail.ok());
    EXPECT_EQ(tail->size(), 0u);
}

// Our packets in our MP4, decoded by ffmpeg: the same tone comes back.
TEST(OpusRoundTrip, FfmpegDecodesOurPackets) {
    MEDIA_REQUIRE("ffmpeg");
    std::string dir = media_test::make_temp_dir("tavun_opus");
    auto enc = opus::Encoder::create(44100, 1, 64000);
    ASSERT_TRUE(enc.ok());
    auto in = tone(44100, 1, 44100, 1000);
    auto packets = (*enc)->encode(in, 0);
    auto tail = (*enc)->flush();
    ASSERT_TRUE(packets.ok() && tail.ok());
    packets->insert(packets->end(), tail->begin(), tail->end());
    auto m = mp4::Mp4Muxer::create(dir + "/o.mp4");
    ASSERT_TRUE(m.ok());
    m->add_opus(1, static_cast<uint16_t>((*enc)->delay()));
    for (const auto& p : *packets) ASSERT_TRUE(m->write_audio_sample(p.data.data(), p.data.size(), 960).ok());
    ASSERT_TRUE(m->finish().ok());
    auto back = mp4::Mp4File::open(dir + "/o.mp4");
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->audio()->codec.name(), "opus");
    EXPECT_EQ(back->audio()->codec.pre_skip, (*enc)->delay());
    std::string raw = media_test::run("ffmpeg -v error -i '" + dir + "/o.mp4' -f s16le -ac 1 -ar 48000 - 2>/dev/null");
    media_test::remove_dir(dir);
    size_t n = raw.size() / 2;
    ASSERT_GT(n, 40000u);
    // Correlate with a 1 kHz tone at 48 kHz over the middle half second.
    double dot_s = 0, dot_c = 0, energy = 0;
    const int16_t* s = reinterpret_cast<const int16_t*>(raw.data());
    for (size_t i = 12000; i < 36000; i++) {
        double ph = 2 * M_PI * 1000 * double(i) / 48000;
        dot_s += s[i] * std::sin(ph);
        dot_c += s[i] * std::cos(ph);
        energy += double(s[i]) * s[i];
    }
    double amplitude = 2 * std::hypot(dot_s, dot_c) / 24000;
    EXPECT_NEAR(amplitude, 8000, 800);
    // Nearly all the energy is in the tone.
    EXPECT_GT(amplitude * amplitude / 2 * 24000 / energy, 0.95);
}

}  // namespace
