// The timeline's audio mix, sample for sample on inputs of a few frames at
// tiny rates (times that are exact in binary): resampling with speed,
// placement, in points, lengths, volume and its keyframes, fades, the sum's
// clipping, optional clips and the loudness target.
#include <gtest/gtest.h>

#include <cmath>

#include "loudness/loudness.h"
#include "media/media_support.h"
#include "media_decode/avi.h"
#include "media_tools/mix.h"
#include "support/asan.h"
#include "support/child.h"

using namespace tavun;
using media_tools::AudioClip;
using media_tools::Pcm;

namespace {

std::string le(uint32_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; i++) s.push_back(char(v >> (8 * i) & 0xFF));
    return s;
}

std::string wav_bytes(const std::vector<int16_t>& s, uint32_t rate, uint16_t channels) {
    std::string fmt = le(1, 2) + le(channels, 2) + le(rate, 4) + le(rate * channels * 2, 4) + le(channels * 2, 2) + le(16, 2);
    std::string data(reinterpret_cast<const char*>(s.data()), s.size() * 2);
    return media_decode::riff_chunk("RIFF", "WAVE" + media_decode::riff_chunk("fmt ", fmt) + media_decode::riff_chunk("data", data));
}

std::vector<int16_t> mixed(const AudioClip& clip, const Pcm& pcm, uint32_t rate, size_t frames) {
    std::vector<int32_t> acc(frames * 2, 0);
    media_tools::mix_clip(acc, clip, pcm, rate);
    return std::vector<int16_t>(acc.begin(), acc.end());
}

using V = std::vector<int16_t>;

class TimelineMix : public media_test::Scratch {};

}  // namespace

TEST(TimelineMixSamples, Resampling) {
    // Stereo at 5 Hz into 10 Hz: half steps interpolate, the last frame repeats.
    Pcm st{{0, 10, 100, 20, 200, 30}, 5, 2};
    EXPECT_EQ(media_tools::resample_stereo(st, 1, 10), (V{0, 10, 50, 15, 100, 20, 150, 25, 200, 30, 200, 30}));
    // Speed 2 at the same rate takes every other frame; mono goes to both sides.
    Pcm mono{{10, 20, 30, 40, 50, 60, 70, 80}, 10, 1};
    EXPECT_EQ(media_tools::resample_stereo(mono, 2, 10), (V{10, 10, 30, 30, 50, 50, 70, 70}));
    // More than two channels: the first two; a channel count of 0 counts as 1.
    Pcm three{{1, 2, 3, 4, 5, 6}, 8, 3};
    EXPECT_EQ(media_tools::resample_stereo(three, 1, 8), (V{1, 2, 4, 5}));
    Pcm zero{{7, 8}, 8, 0};
    EXPECT_EQ(media_tools::resample_stereo(zero, 1, 8), (V{7, 7, 8, 8}));
    // Rounding half away from zero: -0.5 becomes -1.
    Pcm neg{{0, -1}, 4, 1};
    EXPECT_EQ(media_tools::resample_stereo(neg, 1, 8), (V{0, 0, -1, -1, -1, -1, -1, -1}));
    // Speed below 0.01 counts as 0.01; fewer samples than a frame give nothing.
    EXPECT_EQ(media_tools::resample_stereo(Pcm{{5}, 100, 1}, 0, 100).size(), 200u);
    EXPECT_TRUE(media_tools::resample_stereo(Pcm{{5}, 8, 2}, 1, 8).empty());
    // A span of the frames: from a first frame, at most a count, cut at the end.
    EXPECT_EQ(media_tools::resampled_frames(st, 1, 10), 6u);
    EXPECT_EQ(media_tools::resample_stereo(st, 1, 10, 2, 2), (V{100, 20, 150, 25}));
    EXPECT_EQ(media_tools::resample_stereo(st, 1, 10, 4, 9), (V{200, 30, 200, 30}));
    EXPECT_TRUE(media_tools::resample_stereo(st, 1, 10, 6, 1).empty());
}

// A 60-second clip at speed 0.01 is 6000 seconds long resampled (1.15 GB
// at 48 kHz); on a 1-second timeline only the frames that land on it are
// made, in a child whose address space may grow by 64 MiB. The source is a
// ramp of 120 per sample, so resampled frame j is j / 5 (never a half), and
// the fade at the clip's end (6000 s on) leaves the first second alone.
TEST(TimelineMixSamples, ASlowClipIsResampledOnlyWhereTheTimelineUsesIt) {
#if defined(TAVUN_ASAN)
    GTEST_SKIP() << "an address-space limit cannot apply under AddressSanitizer";
#endif
    Pcm slow{V(60 * 8000, 0), 8000, 1};
    for (int i = 0; i < 200; ++i) slow.samples[size_t(i)] = int16_t(120 * i);
    AudioClip c;
    c.speed = 0.01;
    c.start = 0.25;      // frame 12000 of the mix
    c.in_point = 0.005;  // 24000 resampled frames skipped
    c.fade_out = 1;
    const uint32_t rate = 48000;
    auto end = tavun_test::run_in_child([&] {
        tavun_test::limit_address_space(size_t{64} << 20);
        std::string said = "ok";
        try {
            const V out = mixed(c, slow, rate, rate);
            for (size_t f = 0; f < rate && said == "ok"; ++f) {
                const int expected = f < 12000 ? 0 : int(std::lround((24000.0 + double(f - 12000)) / 5));
                if (out[2 * f] != expected || out[2 * f + 1] != expected)
                    said = "frame " + std::to_string(f) + ": " + std::to_string(out[2 * f]) + ", expected " +
                           std::to_string(expected);
            }
        } catch (const std::exception& e) {
            said = std::string("threw ") + e.what();
        }
        fputs(said.c_str(), stderr);
    });
    EXPECT_TRUE(end.exited) << "ended by signal " << end.signal;
    EXPECT_EQ(end.err, "ok");
}

TEST(TimelineMixSamples, PlacementLengthVolumeAndFades) {
    const Pcm ramp{{100, 200, 300, 400}, 10, 1};
    AudioClip c;
    c.start = 0.2;
    c.volume = 0.5;
    EXPECT_EQ(mixed(c, ramp, 10, 10), (V{0, 0, 0, 0, 50, 50, 100, 100, 150, 150, 200, 200, 0, 0, 0, 0, 0, 0, 0, 0}));
    // Cut at the timeline's end.
    c.start = 0.8;
    EXPECT_EQ(mixed(c, ramp, 10, 10), (V{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 50, 50, 100, 100}));
    // The in point is in source seconds: 0.2 s at speed 2 skips one output frame.
    AudioClip in;
    in.in_point = 0.2;
    in.speed = 2;
    const Pcm eight{{10, 20, 30, 40, 50, 60, 70, 80}, 10, 1};
    EXPECT_EQ(mixed(in, eight, 10, 4), (V{30, 30, 50, 50, 70, 70, 0, 0}));
    // A duration limits; 0 or less silences.
    AudioClip lim;
    lim.duration = 0.2;
    EXPECT_EQ(mixed(lim, ramp, 10, 4), (V{100, 100, 200, 200, 0, 0, 0, 0}));
    for (double d : {0.0, -3.0}) {
        lim.duration = d;
        EXPECT_EQ(mixed(lim, ramp, 10, 4), V(8, 0)) << d;
    }
    // Fades at 8 Hz over a 0.5 s clip: in over 0.25 s, out over the last 0.25 s.
    AudioClip f;
    f.fade_in = 0.25;
    f.fade_out = 0.25;
    EXPECT_EQ(mixed(f, Pcm{{1000, 1000, 1000, 1000}, 8, 1}, 8, 4), (V{0, 0, 500, 500, 1000, 1000, 500, 500}));
    // Volume keyframes from the clip's own start, not the timeline's.
    AudioClip k;
    k.start = 0.25;
    k.volume = 9;
    k.volume_keys.keys = {{0, 0, "linear"}, {1, 1, "linear"}};
    EXPECT_EQ(mixed(k, Pcm{V(8, 800), 8, 1}, 8, 6),
              (V{0, 0, 0, 0, 0, 0, 100, 100, 200, 200, 300, 300}));
}

TEST_F(TimelineMix, ClipsAddClipAndFail) {
    media_test::write_file(path("loud.wav"), wav_bytes(V{30000, -30000, 30000, -30000}, 8, 2));
    media_test::write_file(path("mono.wav"), wav_bytes(V{1, 2}, 8, 1));
    AudioClip a;
    a.path = path("loud.wav");
    AudioClip m;
    m.path = path("mono.wav");
    m.start = 0.125;
    auto out = media_tools::mix_audio({a, a, m}, 0.5, std::nullopt, 8);
    ASSERT_TRUE(out.ok()) << out.error();
    // ceil(0.5 x 8) frames, the sums clipped to 16 bits.
    EXPECT_EQ(*out, (V{32767, -32768, 32767, -32768, 2, 2, 0, 0}));
    AudioClip missing;
    missing.path = path("none.wav");
    auto failed = media_tools::mix_audio({a, missing}, 0.5, std::nullopt, 8);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(std::string(failed.error()), path("none.wav") + ": No such file or directory");
    missing.optional = true;
    EXPECT_EQ(*media_tools::mix_audio({a, missing}, 0.5, std::nullopt, 8), (V{30000, -30000, 30000, -30000, 0, 0, 0, 0}));
}

TEST_F(TimelineMix, LoudnessTarget) {
    V tone;
    for (int i = 0; i < 3 * 44100; ++i) {
        const auto v = int16_t(std::lround(3000 * std::sin(2 * M_PI * 1000 * i / 44100.0)));
        tone.push_back(v), tone.push_back(v);
    }
    media_test::write_file(path("t.wav"), wav_bytes(tone, 44100, 2));
    AudioClip c;
    c.path = path("t.wav");
    auto plain = media_tools::mix_audio({c}, 3, std::nullopt, 44100);
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(*plain, tone);
    auto loud = media_tools::mix_audio({c}, 3, -14.0, 44100);
    ASSERT_TRUE(loud.ok());
    // The gain of the loudness rule with a -1 dB ceiling, applied per sample.
    const double g = loudness::normalize_gain(tone.data(), tone.size(), 44100, 2, -14, -1);
    EXPECT_GT(g, 1.0);
    for (size_t i = 0; i < tone.size(); i += 997)
        EXPECT_EQ((*loud)[i], int16_t(std::clamp(std::round(tone[i] * g), -32768.0, 32767.0))) << i;
    // The peak stays at the ceiling.
    const auto m = loudness::measure(loud->data(), loud->size(), 44100, 2);
    EXPECT_LE(m.peak, -1.0 + 0.01);
    // A silent mix is left as it is.
    media_test::write_file(path("s.wav"), wav_bytes(V(44100 * 2, 0), 44100, 2));
    c.path = path("s.wav");
    EXPECT_EQ(*media_tools::mix_audio({c}, 1, -14.0, 44100), V(44100 * 2, 0));
}
