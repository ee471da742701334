// The Layer III decoder against ffmpeg's: lame-made files of the three MPEG
// versions, mono, stereo and joint stereo, steady tones and transients
// (which make lame switch to short blocks), decoded whole with the gapless
// trimming, then compared sample by sample with what ffmpeg decodes from
// the same file. Both decoders round differently in the last bit, so the
// comparison allows a small difference; a wrong table or a misplaced line
// differs by thousands.
//
// Not among the cases: lame's white noise at 24 kHz in joint stereo. Its
// files have a few granules on which ffmpeg, libmad and this decoder all
// give different samples (by up to a few hundred steps near 7.5 and 12 kHz);
// one of them is a last count-1 quadruple that ffmpeg reads past the
// channel's part2_3_length, which this decoder leaves zero as the standard
// says. Such a file is no oracle.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "media_support.h"
#include "codec/codec.h"
#include "media_tools/audio.h"
#include "mp3/mp3.h"

namespace {

using namespace tavun;

class Mp3Decode : public media_test::Scratch {};

std::vector<int16_t> samples_of(const std::string& raw) {
    std::vector<int16_t> s(raw.size() / 2);
    std::memcpy(s.data(), raw.data(), s.size() * 2);
    return s;
}

TEST_F(Mp3Decode, MatchesFfmpegAcrossVersionsModesAndBlockTypes) {
    MEDIA_REQUIRE("ffmpeg");
    MEDIA_REQUIRE("lame");
    struct Case {
        int rate;
        const char* mode;
        const char* flags;
        const char* source;
    } cases[] = {
        {44100, "j", "-b 128", "sine=frequency=440"},
        {44100, "s", "-V 2", "anoisesrc=color=pink:amplitude=0.3:seed=1"},
        {44100, "j", "-V 0", "anoisesrc=color=white:amplitude=0.9:seed=2"},
        {48000, "m", "-b 64", "sine=frequency=1000"},
        {32000, "j", "-b 96", "aevalsrc=0.6*sin(2*PI*220*t)*lt(mod(t\\,0.25)\\,0.02)"},
        {22050, "m", "-V 4", "sine=frequency=300"},
        {24000, "s", "-b 48 --resample 24", "anoisesrc=color=white:amplitude=0.2:seed=3"},
        {22050, "j", "-b 48 --resample 22.05", "anoisesrc=color=white:amplitude=0.2:seed=3"},
        {24000, "j", "-b 48 --resample 24", "sine=frequency=440"},
        {22050, "j", "-b 96 --resample 22.05", "anoisesrc=color=white:amplitude=0.2:seed=7"},
        {16000, "j", "-b 96 --resample 16", "anoisesrc=color=white:amplitude=0.2:seed=7"},
        {24000, "m", "-b 96 --resample 24", "anoisesrc=color=white:amplitude=0.2:seed=7"},
        {48000, "j", "-b 256", "anoisesrc=color=white:amplitude=0.2:seed=7"},
        {16000, "s", "-b 32", "aevalsrc=0.5*sin(2*PI*150*t)*lt(mod(t\\,0.3)\\,0.01)"},
        {11025, "s", "-b 32", "sine=frequency=500"},
        {12000, "j", "-b 24 --resample 12", "anoisesrc=color=brown:amplitude=0.4:seed=5"},
        {8000, "m", "-b 16", "sine=frequency=250"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " " + c.mode + " " + c.flags + " " + c.source);
        const std::string wav = path("in.wav"), mp3 = path("out.mp3");
        ASSERT_TRUE(ffmpeg("-f lavfi -i \"" + std::string(c.source) + ":sample_rate=" + std::to_string(c.rate) +
                           "\" -ac 2 -t 1.5 " + wav));
        int st = 0;
        media_test::run(std::string("lame --quiet -m ") + c.mode + " " + c.flags + " '" + wav + "' '" + mp3 + "'", &st);
        ASSERT_EQ(st, 0);
        const std::string bytes = media_test::read_file(mp3);
        auto pcm = mp3::decode_file(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        ASSERT_TRUE(pcm);
        EXPECT_EQ(pcm->sample_rate, uint32_t(c.rate));
        const auto expected = samples_of(media_test::run("ffmpeg -v error -i '" + mp3 + "' -f s16le - 2>/dev/null"));
        ASSERT_EQ(pcm->samples.size(), expected.size());
        int worst = 0;
        double square = 0;
        for (size_t i = 0; i < expected.size(); ++i) {
            const int d = std::abs(int(pcm->samples[i]) - int(expected[i]));
            worst = std::max(worst, d);
            square += double(d) * d;
        }
        EXPECT_LE(worst, 4);
        EXPECT_LE(std::sqrt(square / std::max<size_t>(expected.size(), 1)), 1.0);
    }
}

// The other ways in: a whole file through the media decoder, an MP3 track
// of an MP4 file (cut by its edit list as ffmpeg cuts it), and the packet
// decoder, which takes several frames at once and ignores a tail of 4 bytes
// or fewer.
TEST_F(Mp3Decode, FilesTracksAndPackets) {
    MEDIA_REQUIRE("ffmpeg");
    MEDIA_REQUIRE("lame");
    const std::string wav = path("in.wav"), mp3 = path("in.mp3"), mp4 = path("in.mp4");
    ASSERT_TRUE(ffmpeg("-f lavfi -i sine=frequency=660:sample_rate=44100 -ac 2 -t 1 " + wav));
    int st = 0;
    media_test::run("lame --quiet -b 160 '" + wav + "' '" + mp3 + "'", &st);
    ASSERT_EQ(st, 0);
    const std::string bytes = media_test::read_file(mp3);
    const auto* d = reinterpret_cast<const uint8_t*>(bytes.data());
    auto whole = mp3::decode_file(d, bytes.size());
    ASSERT_TRUE(whole);
    auto through = media_tools::decode_audio(mp3);
    ASSERT_TRUE(through.ok()) << through.error();
    EXPECT_EQ(through->samples, whole->samples);
    EXPECT_EQ(through->sample_rate, 44100u);
    EXPECT_EQ(through->channels, 2);
    EXPECT_EQ(whole->samples.size(), 2u * 44100);  // the gapless length

    ASSERT_TRUE(ffmpeg("-i '" + mp3 + "' -c:a copy '" + mp4 + "'"));
    auto track = media_tools::decode_audio(mp4);
    ASSERT_TRUE(track.ok()) << track.error();
    const auto theirs = samples_of(media_test::run("ffmpeg -v error -i '" + mp4 + "' -f s16le - 2>/dev/null"));
    // The track starts 1105 samples in (lame's delay) and its edit lasts
    // 1019 ms, which we cut at; ffmpeg decodes on to the last frame's end.
    // The file's frames lie in its leading mdat, where the MP3 test finds
    // them: the MP4 reader is asked first, as ffmpeg reads the file, or the
    // edit list would be lost and the audio start with the encoder's delay.
    EXPECT_EQ(track->samples.size(), 2u * (1019 * 44100 / 1000));
    ASSERT_GE(theirs.size(), track->samples.size());
    int worst = 0;
    for (size_t i = 0; i < track->samples.size(); ++i) worst = std::max(worst, std::abs(int(track->samples[i]) - int(theirs[i])));
    EXPECT_LE(worst, 4);

    auto info = mp3::scan(d, bytes.size());
    ASSERT_TRUE(info);
    ASSERT_GE(info->frames.size(), 6u);
    auto one_by_one = codec::mp3_decoder();
    std::vector<int16_t> expected;
    for (size_t k = 0; k < 6; ++k) {
        auto out = one_by_one->decode(d + info->frames[k].first, info->frames[k].second);
        ASSERT_TRUE(out.ok());
        expected.insert(expected.end(), out->begin(), out->end());
    }
    auto packets = codec::mp3_decoder();
    EXPECT_EQ(packets->sample_rate(), 0u);
    EXPECT_EQ(packets->channels(), 1);
    const size_t from = info->frames[0].first, split = info->frames[3].first;
    const size_t to = info->frames[5].first + info->frames[5].second;
    auto first = packets->decode(d + from, split - from);
    auto rest = packets->decode(d + split, to - split);
    EXPECT_TRUE(packets->decode(d + to, 4)->empty());
    ASSERT_TRUE(first.ok() && rest.ok());
    first->insert(first->end(), rest->begin(), rest->end());
    EXPECT_EQ(*first, expected);
    EXPECT_EQ(packets->sample_rate(), 44100u);
    EXPECT_EQ(packets->channels(), 2);
}

}  // namespace
