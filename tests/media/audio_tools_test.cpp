// Whole-file audio: WAVE and PCM AVI decoding (with the refusals), the RIFF
// walk over deep nesting, loudness against ffmpeg's ebur128 filter and the
// fixed values of the method, the normalisation gain, and the
// media_waveform / media_loudness built-ins made as the audio is decoded
// (edits that go back included, at the cost of their codec's pre-roll), an
// MP4 sound track without a sample rate, DTX silence as ffmpeg decodes it,
// the one buffer's budget, and extensible WAVE files of 16-bit PCM.
#include <gtest/gtest.h>
#include <opus.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <random>

#include "errors/errors.h"
#include "loudness/loudness.h"
#include "media/media_support.h"
#include "media_decode/avi.h"
#include "media_tools/audio.h"
#include "media_tools/builtins.h"
#include "media_tools/mix.h"
#include "media_tools/probe.h"
#include "mp4/mp4.h"
#include "opus/opus_codec.h"
#include "support/asan.h"
#include "support/allocated.h"
#include "support/child.h"
#include "support/work_count.h"
#include "value/array.h"
#include "value/pval.h"

using namespace tavun;

namespace {

std::string le(uint32_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; i++) s.push_back(char(v >> (8 * i) & 0xFF));
    return s;
}

std::string wav_bytes(const std::vector<int16_t>& s, uint32_t rate, uint16_t channels) {
    std::string fmt = le(1, 2) + le(channels, 2) + le(rate, 4) + le(rate * channels * 2, 4) + le(channels * 2, 2) + le(16, 2);
    std::string data(reinterpret_cast<const char*>(s.data()), s.size() * 2);
    std::string body = "WAVE" + media_decode::riff_chunk("fmt ", fmt) + media_decode::riff_chunk("data", data);
    return media_decode::riff_chunk("RIFF", body);
}

std::vector<int16_t> sine(uint32_t rate, uint16_t channels, double seconds, double amplitude, double hz = 1000) {
    std::vector<int16_t> out;
    const size_t n = size_t(seconds * rate);
    for (size_t j = 0; j < n; j++) {
        const auto v = int16_t(std::lround(amplitude * std::sin(2 * M_PI * hz * double(j) / rate)));
        for (uint16_t c = 0; c < channels; c++) out.push_back(v);
    }
    return out;
}

constexpr double NEG_INF = -std::numeric_limits<double>::infinity();

std::string raised_by(const std::function<void()>& f) {
    try {
        f();
    } catch (const errors::Raise& r) {
        EXPECT_EQ(r.class_name(), "RuntimeException");
        return r.message();
    }
    return "";
}

class AudioTools : public media_test::Scratch {};

}  // namespace

TEST(Loudness, FixedValuesOfTheMethod) {
    // 1 kHz at amplitude 3277 (0.1 of full scale): -23 LUFS mono, +3 dB in two
    // channels; the peak is the amplitude.
    auto mono = sine(48000, 1, 3, 3277);
    auto m = loudness::measure(mono.data(), mono.size(), 48000, 1);
    EXPECT_NEAR(m.integrated, -23.0, 0.01);
    EXPECT_NEAR(m.peak, 20 * std::log10(3277 / 32768.0), 1e-9);
    auto stereo = sine(48000, 2, 3, 3277);
    EXPECT_NEAR(loudness::measure(stereo.data(), stereo.size(), 48000, 2).integrated, -19.99, 0.01);
    // Five equal channels: four weigh 1.0 and the fifth 1.41.
    auto five = sine(48000, 5, 3, 3277);
    EXPECT_NEAR(loudness::measure(five.data(), five.size(), 48000, 5).integrated,
                m.integrated + 10 * std::log10(5.41), 1e-6);
    // Silence, and audio shorter than one 400 ms block.
    std::vector<int16_t> silence(48000, 0);
    auto s = loudness::measure(silence.data(), silence.size(), 48000, 1);
    EXPECT_EQ(s.integrated, NEG_INF);
    EXPECT_EQ(s.peak, NEG_INF);
    auto short_one = sine(48000, 1, 0.39, 3277);
    short_one[10] = -32768;
    auto sh = loudness::measure(short_one.data(), short_one.size(), 48000, 1);
    EXPECT_EQ(sh.integrated, NEG_INF);
    EXPECT_EQ(sh.peak, 0.0);
    // No frames, no channels, no rate: nothing to measure, nothing breaks.
    EXPECT_EQ(loudness::measure(nullptr, 0, 48000, 0).integrated, NEG_INF);
    EXPECT_EQ(loudness::measure(mono.data(), mono.size(), 0, 1).integrated, NEG_INF);
}

TEST(Loudness, GainMeetsTheTargetUnlessThePeakPassesTheCeiling) {
    auto mono = sine(48000, 1, 3, 3277);
    const auto m = loudness::measure(mono.data(), mono.size(), 48000, 1);
    EXPECT_NEAR(loudness::normalize_gain(mono.data(), mono.size(), 48000, 1, -14, 0),
                std::pow(10, (-14 - m.integrated) / 20), 1e-9);
    // Loud enough that reaching -14 would push the peak past -1 dBFS.
    auto loud = sine(48000, 1, 3, 23000);
    const auto l = loudness::measure(loud.data(), loud.size(), 48000, 1);
    EXPECT_NEAR(loudness::normalize_gain(loud.data(), loud.size(), 48000, 1, -3, -1), std::pow(10, (-1 - l.peak) / 20),
                1e-9);
    std::vector<int16_t> silence(48000, 0);
    EXPECT_EQ(loudness::normalize_gain(silence.data(), silence.size(), 48000, 1, -14, -1), 1.0);
}

TEST_F(AudioTools, LoudnessMatchesFfmpegEbur128) {
    MEDIA_REQUIRE("ffmpeg");
    std::mt19937 rng(5);
    struct Case {
        const char* name;
        uint32_t rate;
        uint16_t channels;
        std::vector<int16_t> samples;
    };
    std::vector<Case> cases;
    cases.push_back({"sine48k", 48000, 1, sine(48000, 1, 3, 3277)});
    cases.push_back({"low44k", 44100, 2, sine(44100, 2, 2.5, 9000, 60)});
    // Noise bursts between quiet passages: both gates matter.
    std::vector<int16_t> bursts;
    for (size_t j = 0; j < 32000 * 6; j++) {
        const bool loud = (j / 32000) % 2 == 0;
        for (int c = 0; c < 2; c++) bursts.push_back(int16_t(int(rng() % (loud ? 20001 : 201)) - (loud ? 10000 : 100)));
    }
    cases.push_back({"bursts32k", 32000, 2, bursts});
    cases.push_back({"high22k", 22050, 1, sine(22050, 1, 2, 12000, 8000)});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = path(std::string(c.name) + ".wav");
        media_test::write_file(file, wav_bytes(c.samples, c.rate, c.channels));
        // The running integrated value of the last frame, at three decimals.
        std::string out = media_test::run("ffmpeg -hide_banner -nostats -i '" + file +
                                          "' -af ebur128=metadata=1,ametadata=print:key=lavfi.r128.I -f null - 2>&1");
        auto at = out.rfind("lavfi.r128.I=");
        ASSERT_NE(at, std::string::npos) << out;
        const double theirs = std::stod(out.substr(at + 13));
        auto pcm = media_tools::decode_audio(file);
        ASSERT_TRUE(pcm.ok()) << pcm.error();
        const auto ours = loudness::measure(pcm->samples.data(), pcm->samples.size(), pcm->sample_rate, pcm->channels);
        EXPECT_NEAR(ours.integrated, theirs, 0.05);
    }
}

// WAVE files are read by the device module's 16-bit PCM reader; its error
// comes behind the path.
TEST_F(AudioTools, WavDecodingAndRefusals) {
    auto make = [](uint16_t tag, uint16_t bits, uint32_t rate, std::string data) {
        std::string fmt = le(tag, 2) + le(1, 2) + le(rate, 4) + le(rate * bits / 8, 4) + le(bits / 8, 2) + le(bits, 2);
        return media_decode::riff_chunk("RIFF", "WAVE" + media_decode::riff_chunk("fmt ", fmt) +
                                                    media_decode::riff_chunk("data", data));
    };
    media_test::write_file(path("s16.wav"), make(1, 16, 8000, std::string("\x01\x00\x00\x80", 4)));
    auto s16 = media_tools::decode_audio(path("s16.wav"));
    ASSERT_TRUE(s16.ok()) << s16.error();
    EXPECT_EQ(s16->samples, (std::vector<int16_t>{1, -32768}));
    EXPECT_EQ(s16->sample_rate, 8000u);
    struct Refusal {
        std::string bytes, message;
    } refusals[] = {
        {make(1, 8, 8000, std::string("\x00\x80\xff", 3)), "unsupported WAV format 1 / 8 bits (16-bit PCM only)"},
        {make(1, 24, 8000, std::string("\x11\x22\x33\x00\x00\x80", 6)),
         "unsupported WAV format 1 / 24 bits (16-bit PCM only)"},
        {make(3, 32, 8000, "abcd"), "unsupported WAV format 3 / 32 bits (16-bit PCM only)"},
    };
    for (const auto& r : refusals) {
        media_test::write_file(path("r.wav"), r.bytes);
        EXPECT_EQ(media_tools::decode_audio(path("r.wav")).error(), path("r.wav") + ": " + r.message);
    }
    // decode_audio puts the path in front; other files are unsupported.
    media_test::write_file(path("zero.wav"), make(1, 16, 0, "ab"));
    EXPECT_EQ(media_tools::decode_audio(path("zero.wav")).error(), path("zero.wav") + ": WAV file has a sample rate of 0");
    media_test::write_file(path("x.bin"), "hello world, not audio");
    EXPECT_EQ(media_tools::decode_audio(path("x.bin")).error(),
              path("x.bin") + ": unsupported audio format (this platform decodes WAV, PCM AVI, MP3, and MP4 "
                              "with AAC, Opus or MP3 audio)");
    EXPECT_EQ(media_tools::decode_audio(path("none.wav")).error(), path("none.wav") + ": No such file or directory");
}

TEST_F(AudioTools, PcmAviAudioOfTheSecondStream) {
    MEDIA_REQUIRE("ffmpeg");
    // ffmpeg writes video as stream 0 and 16-bit PCM as stream 1 ("01wb").
    ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc=size=32x32:rate=5 -f lavfi -i sine=frequency=500:sample_rate=16000 -t 1 "
                       "-c:v mjpeg -c:a pcm_s16le -ac 2 '" + path("a.avi") + "'"));
    ASSERT_TRUE(ffmpeg("-i '" + path("a.avi") + "' -f s16le -acodec pcm_s16le '" + path("a.raw") + "'"));
    auto pcm = media_tools::decode_audio(path("a.avi"));
    ASSERT_TRUE(pcm.ok()) << pcm.error();
    EXPECT_EQ(pcm->sample_rate, 16000u);
    EXPECT_EQ(pcm->channels, 2);
    std::string raw = media_test::read_file(path("a.raw"));
    ASSERT_EQ(pcm->samples.size() * 2, raw.size());
    EXPECT_EQ(std::memcmp(pcm->samples.data(), raw.data(), raw.size()), 0);
    // 8-bit audio is not decoded as AVI.
    ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc=size=32x32:rate=5 -f lavfi -i sine -t 1 -c:v mjpeg -c:a pcm_u8 '" +
                       path("u8.avi") + "'"));
    EXPECT_FALSE(media_tools::decode_audio(path("u8.avi")).ok());
}

TEST(RiffWalk, DeepNestingAndCutSizes) {
    // 200000 nested lists would overflow a recursive walk.
    std::string inner = media_decode::riff_chunk("data", "xyz");
    const size_t depth = 200000;
    std::string nested;
    nested.reserve(depth * 12 + inner.size());
    for (size_t i = 0; i < depth; i++) nested += "LIST" + le(uint32_t(4 + inner.size() + 12 * (depth - 1 - i)), 4) + "deep";
    nested += inner;
    size_t lists = 0, chunks = 0;
    media_tools::walk_riff(nested, 0, nested.size(), [&](std::string_view id, std::string_view p, bool is_list) {
        if (is_list) {
            lists++;
        } else {
            chunks++;
            EXPECT_EQ(id, "data");
            EXPECT_EQ(p, "xyz");
        }
    });
    EXPECT_EQ(lists, 200000u);
    EXPECT_EQ(chunks, 1u);
    // A size past the end is cut at the end; a size near 2^32 does not wrap.
    std::string cut = "abcd" + le(0xFFFFFFFFu, 4) + "12" + "efgh";
    std::vector<std::string> seen;
    media_tools::walk_riff(cut, 0, cut.size(),
                           [&](std::string_view id, std::string_view p, bool) { seen.push_back(std::string(id) + "=" + std::string(p)); });
    EXPECT_EQ(seen, (std::vector<std::string>{"abcd=12efgh"}));
}

TEST_F(AudioTools, WaveformAndLoudnessBuiltins) {
    // 0.1 s of 48 kHz stereo: one value per 960 frames at 50 per second.
    std::vector<int16_t> s(48000 / 10 * 2, 0);
    s[5] = -32768;
    s[1920 + 7] = 16384;
    media_test::write_file(path("w.wav"), wav_bytes(s, 48000, 2));
    Pval w = media_tools::waveform_value(value::from_str(path("w.wav")), value::absent());
    const TavunArray* a = value::array_block(w);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->count(), 5u);
    EXPECT_EQ(value::float_of(a->entries.ptr[0].value), 1.0);
    EXPECT_EQ(value::float_of(a->entries.ptr[1].value), 0.5);
    EXPECT_EQ(value::float_of(a->entries.ptr[2].value), 0.0);
    // Points per second 0 counts as 0.1: one bucket of 480000 frames.
    auto one = media_tools::waveform(path("w.wav"), 0);
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(one->size(), 1u);

    media_test::write_file(path("l.wav"), wav_bytes(sine(48000, 1, 3, 3277), 48000, 1));
    Pval l = media_tools::loudness_value(value::from_str(path("l.wav")));
    const TavunArray* la = value::array_block(l);
    ASSERT_NE(la, nullptr);
    EXPECT_EQ(value::float_of(la->get(value::from_str("integrated"))), -23.0);
    EXPECT_EQ(value::float_of(la->get(value::from_str("peak"))), -20.0);
    media_test::write_file(path("quiet.wav"), wav_bytes(std::vector<int16_t>(100, 0), 48000, 1));
    Pval q = media_tools::loudness_value(value::from_str(path("quiet.wav")));
    EXPECT_EQ(type_code(value::array_block(q)->get(value::from_str("integrated"))), TAVUN_T_NULL);
    EXPECT_EQ(type_code(value::array_block(q)->get(value::from_str("peak"))), TAVUN_T_NULL);
    EXPECT_EQ(raised_by([&] { media_tools::loudness_value(value::from_str(path("no.wav"))); }),
              path("no.wav") + ": No such file or directory");
    EXPECT_EQ(raised_by([&] { media_tools::waveform_value(value::integer(7), value::absent()); }),
              "7: No such file or directory");
}

TEST_F(AudioTools, OpusInMp4DecodesAfterItsPreSkipAndAacNeedsThePlatform) {
    MEDIA_REQUIRE("ffmpeg");
    ASSERT_TRUE(ffmpeg("-f lavfi -i sine=frequency=700:sample_rate=48000 -t 2 -ac 2 -c:a libopus -b:a 96k '" +
                       path("o.mp4") + "'"));
    ASSERT_TRUE(ffmpeg("-i '" + path("o.mp4") + "' -f s16le -acodec pcm_s16le '" + path("o.raw") + "'"));
    auto pcm = media_tools::decode_audio(path("o.mp4"));
    ASSERT_TRUE(pcm.ok()) << pcm.error();
    EXPECT_EQ(pcm->sample_rate, 48000u);
    EXPECT_EQ(pcm->channels, 2);
    const std::string raw = media_test::read_file(path("o.raw"));
    // The edit list keeps exactly the 2 s that went in; ffmpeg cuts the same
    // pre-skip but keeps the last packet's padding, so its decode runs on.
    EXPECT_EQ(pcm->samples.size(), 2u * 96000);
    ASSERT_GE(raw.size() / 2, pcm->samples.size());
    const size_t n = std::min(pcm->samples.size(), raw.size() / 2);
    const auto* theirs = reinterpret_cast<const int16_t*>(raw.data());
    double diff = 0;
    for (size_t i = 0; i < n; i++) diff = std::max(diff, double(std::abs(pcm->samples[i] - theirs[i])));
    EXPECT_LE(diff, 2.0);
    // AAC decodes on FFmpeg where no framework exists, as ffmpeg decodes it.
    ASSERT_TRUE(ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=44100 -t 1 -c:a aac '" + path("a.m4a") + "'"));
    ASSERT_TRUE(ffmpeg("-i '" + path("a.m4a") + "' -f s16le -acodec pcm_s16le '" + path("a.raw") + "'"));
    auto aac = media_tools::decode_audio(path("a.m4a"));
    ASSERT_TRUE(aac.ok()) << aac.error();
    EXPECT_EQ(aac->sample_rate, 44100u);
    EXPECT_EQ(aac->channels, 1);
    const std::string aac_raw = media_test::read_file(path("a.raw"));
    EXPECT_EQ(aac->samples.size(), 44100u);
    const size_t m = std::min(aac->samples.size(), aac_raw.size() / 2);
    EXPECT_GE(m, 44000u);
    const auto* ref = reinterpret_cast<const int16_t*>(aac_raw.data());
    double aac_diff = 0;
    for (size_t i = 0; i < m; i++) aac_diff = std::max(aac_diff, double(std::abs(aac->samples[i] - ref[i])));
    EXPECT_LE(aac_diff, 2.0);
}

// An MP4 whose MP3 sound track has no samples and a sample entry of 0 Hz,
// but an edit of 500 ms: neither the decoder nor the file gives a rate to
// turn the edit into frames. The file is refused instead of dividing by 0.
// Written by the muxer as an empty Opus track, then patched: the sample
// entry becomes ".mp3" and its rate field 0.
TEST_F(AudioTools, Mp4SoundTrackWithoutASampleRateIsRefused) {
    auto mux = mp4::Mp4Muxer::create(path("zero.mp4"));
    ASSERT_TRUE(mux.ok());
    mux->add_opus(1, 0);
    mux->set_edit(false, 0, 500);
    ASSERT_TRUE(mux->finish().ok());
    std::string bytes = media_test::read_file(path("zero.mp4"));
    const size_t entry = bytes.find("Opus");
    ASSERT_NE(entry, std::string::npos);
    ASSERT_EQ(bytes.find("Opus", entry + 1), std::string::npos);
    bytes.replace(entry, 4, ".mp3");
    // The rate, 16.16 fixed point, 24 bytes into the entry's payload.
    ASSERT_EQ(bytes.substr(entry + 4 + 24, 4), std::string("\xBB\x80\x00\x00", 4));
    bytes.replace(entry + 4 + 24, 4, std::string(4, '\0'));
    media_test::write_file(path("zero.mp4"), bytes);

    auto file = mp4::Mp4File::open(path("zero.mp4"));
    ASSERT_TRUE(file.ok());
    ASSERT_EQ(file->tracks.size(), 1u);
    const mp4::Track& t = file->tracks[0];
    EXPECT_EQ(t.codec.kind, mp4::Codec::Mp3);
    EXPECT_EQ(t.sample_rate, 0u);
    EXPECT_TRUE(t.samples.empty());
    EXPECT_EQ(t.edit_duration_ms, std::optional<uint64_t>(500));

    const std::string refused = path("zero.mp4") + ": MP4: sample rate of 0 Hz";
    EXPECT_EQ(media_tools::decode_audio(path("zero.mp4")).error(), refused);
    EXPECT_EQ(media_tools::waveform(path("zero.mp4"), 10).error(), refused);
    EXPECT_EQ(raised_by([&] { media_tools::loudness_value(value::from_str(path("zero.mp4"))); }), refused);
}

namespace {

// 1 s of 48 kHz stereo Opus (a tone whose level steps every 0.2 s) in an
// MP4 whose edit list plays it `repeats` times: about 12 bytes a repeat.
void write_repeated_opus(const std::string& file, size_t repeats) {
    auto enc = opus::Encoder::create(48000, 2, 64000);
    ASSERT_TRUE(enc.ok()) << enc.error();
    std::vector<int16_t> pcm;
    // A packet more than the second: the edits start after the pre-skip.
    for (int step = 0; step < 5; step++) {
        auto part = sine(48000, 2, step == 4 ? 0.22 : 0.2, 2000.0 + 5000.0 * step, 440);
        pcm.insert(pcm.end(), part.begin(), part.end());
    }
    auto packets = (*enc)->encode(pcm, 0);
    ASSERT_TRUE(packets.ok());
    auto rest = (*enc)->flush();
    ASSERT_TRUE(rest.ok());
    packets->insert(packets->end(), rest->begin(), rest->end());
    auto mux = mp4::Mp4Muxer::create(file);
    ASSERT_TRUE(mux.ok());
    const uint32_t pre_skip = (*enc)->delay();
    mux->add_opus(2, uint16_t(pre_skip));
    for (const auto& p : *packets) ASSERT_TRUE(mux->write_audio_sample(p.data.data(), p.data.size(), 960).ok());
    mux->set_edits(false, std::vector<mp4::MuxEdit>(repeats, mp4::MuxEdit{pre_skip, 1000}));
    ASSERT_TRUE(mux->finish().ok());
}

std::vector<double> envelope(const std::vector<int16_t>& s, size_t bucket) {
    std::vector<double> out;
    for (size_t i = 0; i < s.size(); i += bucket) {
        int peak = 0;
        for (size_t j = i; j < std::min(s.size(), i + bucket); j++) peak = std::max(peak, std::abs(int(s[j])));
        out.push_back(peak / 32768.0);
    }
    return out;
}

double entry(Pval array, const char* key) { return value::float_of(value::array_block(array)->get(value::from_str(key))); }

// The address space the process holds now plus `extra` bytes, for a child
// (not under AddressSanitizer, whose shadow and allocator an address-space
// limit breaks: the normal build measures).
void limit_memory([[maybe_unused]] size_t extra) {
#if !defined(TAVUN_ASAN)
    tavun_test::limit_address_space(extra);
#endif
}

}  // namespace

// ffmpeg writes a WAVE file of more than two channels in
// WAVE_FORMAT_EXTENSIBLE (tag 0xFFFE), its coding named by a sub-format
// GUID: with the PCM GUID and 16 bits it is 16-bit PCM, which the probe,
// the decoder, the waveform and the loudness read as ffprobe and ffmpeg
// do. The extensible header with 24-bit PCM or IEEE float keeps its
// refusal.
TEST_F(AudioTools, ExtensibleWavOfSixteenBitPcm) {
    MEDIA_REQUIRE("ffmpeg");
    MEDIA_REQUIRE("ffprobe");
    const std::string file = path("eight.wav");
    ASSERT_TRUE(ffmpeg("-f lavfi -i \"aevalsrc=0.5*sin(2*PI*(200+100*ch)*t)|0.4*sin(2*PI*330*t)|0.3*sin(2*PI*440*t)|0.2*sin(2*PI*550*t)|"
                       "0.5*sin(2*PI*660*t)|0.4*sin(2*PI*770*t)|0.3*sin(2*PI*880*t)|0.2*sin(2*PI*990*t):s=48000:c=7.1\" -t 1.5 "
                       "-c:a pcm_s16le '" + file + "'"));
    const std::string bytes = media_test::read_file(file);
    ASSERT_EQ(le(0xFFFE, 2), bytes.substr(bytes.find("fmt ") + 8, 2));
    EXPECT_EQ(media_test::run("ffprobe -v error -show_entries stream=sample_rate,channels,duration -of csv=p=0 '" + file + "'"),
              "48000,8,1.500000\n");
    auto info = media_tools::media_info(file);
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_EQ(info->sample_rate, 48000u);
    EXPECT_EQ(info->channels, 8);
    EXPECT_EQ(info->duration_ms, 1500u);
    auto pcm = media_tools::decode_audio(file);
    ASSERT_TRUE(pcm.ok()) << pcm.error();
    const std::string theirs = media_test::run("ffmpeg -v error -i '" + file + "' -f s16le -c:a pcm_s16le - 2>/dev/null");
    ASSERT_EQ(theirs.size(), pcm->samples.size() * 2);
    EXPECT_EQ(std::memcmp(theirs.data(), pcm->samples.data(), theirs.size()), 0);
    auto w = media_tools::waveform(file, 10);
    ASSERT_TRUE(w.ok()) << w.error();
    EXPECT_EQ(*w, envelope(pcm->samples, 4800 * 8));
    Pval l = media_tools::loudness_value(value::from_str(file));
    const loudness::Measurement m = loudness::measure(pcm->samples.data(), pcm->samples.size(), 48000, 8);
    EXPECT_EQ(entry(l, "integrated"), std::round(m.integrated * 100) / 100);
    for (const char* codec : {"pcm_s24le", "pcm_f32le"}) {
        SCOPED_TRACE(codec);
        const std::string other = path(std::string(codec) + ".wav");
        ASSERT_TRUE(ffmpeg("-i '" + file + "' -c:a " + codec + " '" + other + "'"));
        EXPECT_EQ(media_tools::decode_audio(other).error(),
                  other + ": unsupported WAV format 65534 / " + (codec[4] == 's' ? "24" : "32") + " bits (16-bit PCM only)");
    }
}

// An edit list that repeats a second of audio: the waveform and loudness,
// made along the edited timeline as it is decoded, equal what the
// laid-out timeline gives, in a child whose address space may grow by
// 32 MiB (the 200 repeats laid out take 38 MB, and the loudness of them
// measured from per-frame arrays 154 MB more).
TEST_F(AudioTools, RepeatedEditsPlayAlongTheTimeline) {
    write_repeated_opus(path("r3.mp4"), 3);
    write_repeated_opus(path("r200.mp4"), 200);
    auto flat = media_tools::decode_audio(path("r3.mp4"));
    ASSERT_TRUE(flat.ok()) << flat.error();
    ASSERT_EQ(flat->samples.size(), 3u * 96000);
    // Three repeats: the timeline laid out is the reference.
    const std::vector<double> three = envelope(flat->samples, 1920);
    auto w3 = media_tools::waveform(path("r3.mp4"), 50);
    ASSERT_TRUE(w3.ok());
    EXPECT_EQ(*w3, three);
    const loudness::Measurement m3 =
        loudness::measure(flat->samples.data(), flat->samples.size(), flat->sample_rate, flat->channels);
    Pval l3 = media_tools::loudness_value(value::from_str(path("r3.mp4")));
    EXPECT_EQ(entry(l3, "integrated"), std::round(m3.integrated * 100) / 100);
    EXPECT_EQ(entry(l3, "peak"), std::round(m3.peak * 100) / 100);
    // Two hundred: each second's 50 points again, and the loudness of the
    // timeline laid out (here, with no limit).
    auto laid_out = media_tools::decode_audio(path("r200.mp4"));
    ASSERT_TRUE(laid_out.ok()) << laid_out.error();
    const loudness::Measurement m200 =
        loudness::measure(laid_out->samples.data(), laid_out->samples.size(), laid_out->sample_rate, laid_out->channels);
    std::vector<int16_t>().swap(laid_out->samples);
    std::vector<double> repeated;
    for (int i = 0; i < 200; i++) repeated.insert(repeated.end(), three.begin(), three.begin() + 50);
    auto end = tavun_test::run_in_child([&] {
        limit_memory(size_t{32} << 20);
        auto w = media_tools::waveform(path("r200.mp4"), 50);
        Pval l = media_tools::loudness_value(value::from_str(path("r200.mp4")));
        char line[128];
        std::snprintf(line, sizeof line, "%d %.2f %.2f", w.ok() && *w == repeated, entry(l, "integrated"), entry(l, "peak"));
        fputs(line, stderr);
    });
    EXPECT_TRUE(end.exited) << "ended by signal " << end.signal;
    char want[64];
    std::snprintf(want, sizeof want, "1 %.2f %.2f", std::round(m200.integrated * 100) / 100,
                  std::round(m200.peak * 100) / 100);
    EXPECT_EQ(end.err, want);
    // The probe's duration is the edited timeline's, as ffprobe's is.
    auto info = media_tools::media_info(path("r200.mp4"));
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_EQ(info->duration_ms, 200000u);
    MEDIA_REQUIRE("ffprobe");
    EXPECT_EQ(media_test::run("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + path("r200.mp4") + "'"),
              "200.000000\n");
}

// 100,000 repeats (a 1.2 MB file) would play 9.6e9 samples: refused with a
// clean error under a memory limit, where laying them out aborted the
// process; the probe still tells the edited duration. A repeated edit costs
// its time: the timeline plays no more than the track could decode, at
// least 134,217,728 samples.
TEST_F(AudioTools, EditListsBeyondTheTimelineBoundAreRefused) {
    write_repeated_opus(path("r100k.mp4"), 100000);
    const std::string file = path("r100k.mp4");
    auto end = tavun_test::run_in_child([&] {
        limit_memory(size_t{64} << 20);
        std::string out = media_tools::decode_audio(file).error() + "\n" + media_tools::waveform(file, 50).error() + "\n" +
                          raised_by([&] { media_tools::loudness_value(value::from_str(file)); }) + "\n";
        fputs(out.c_str(), stderr);
    });
    EXPECT_TRUE(end.exited) << "ended by signal " << end.signal;
    EXPECT_EQ(end.err, file + ": the edit list plays 9600000000 samples (at most 134217728 in one buffer)\n" + file +
                           ": the edit list plays 9600000000 samples (at most 134217728)\n" + file +
                           ": the edit list plays 9600000000 samples (at most 134217728)\n");
    auto info = media_tools::media_info(file);
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_EQ(info->duration_ms, 100000000u);
}

namespace {

std::string be(uint64_t v, int bytes) {
    std::string s;
    // Bytes past the eighth are zeros (a shift by 64 or more is undefined).
    for (int i = bytes - 1; i >= 0; i--) s.push_back(i >= 8 ? '\0' : char(v >> (8 * i) & 0xFF));
    return s;
}

std::string box(const std::string& type, const std::string& payload) { return be(8 + payload.size(), 4) + type + payload; }

// The first box of `type` in the movie box of `file`, header and all.
std::string box_in_moov(const std::string& file, const std::string& type) {
    const size_t moov = file.find("moov");
    const size_t at = moov == std::string::npos ? moov : file.find(type, moov);
    if (at == std::string::npos) return {};
    size_t size = 0;
    for (size_t i = at - 4; i < at; i++) size = size << 8 | uint8_t(file[i]);
    return file.substr(at - 4, size);
}

// An M4A whose one sound track, with `honest`'s header boxes and sample
// entry, names frame 10 of `honest`'s sound track `repeats` times: each
// sample a chunk of its own at the frame's one copy, 8 bytes of table a
// repeat.
void write_repeated_frame(const std::string& honest, const std::string& out, uint32_t repeats) {
    auto f = mp4::Mp4File::open(honest);
    ASSERT_TRUE(f.ok()) << f.error();
    const mp4::Track* t = f->audio();
    ASSERT_TRUE(t && t->samples.size() > 10);
    auto frame = f->read(t->samples[10]);
    ASSERT_TRUE(frame.ok());
    const std::string bytes = media_test::read_file(honest);
    const std::string ftyp = box("ftyp", "M4A " + be(0, 4) + "M4A mp42isom");
    const std::string mdat = box("mdat", std::string(frame->begin(), frame->end()));
    std::string sizes, offsets;
    for (uint32_t i = 0; i < repeats; i++) sizes += be(frame->size(), 4), offsets += be(ftyp.size() + 8, 4);
    const std::string stbl =
        box("stbl", box_in_moov(bytes, "stsd") + box("stts", be(0, 4) + be(1, 4) + be(repeats, 4) + be(t->samples[10].duration, 4)) +
                        box("stsc", be(0, 4) + be(1, 4) + be(1, 4) + be(1, 4) + be(1, 4)) +
                        box("stsz", be(0, 4) + be(0, 4) + be(repeats, 4) + sizes) +
                        box("stco", be(0, 4) + be(repeats, 4) + offsets));
    const std::string mdia = box("mdia", box_in_moov(bytes, "mdhd") + box_in_moov(bytes, "hdlr") + box("minf", stbl));
    const std::string moov = box("moov", box_in_moov(bytes, "mvhd") + box("trak", box_in_moov(bytes, "tkhd") + mdia));
    media_test::write_file(out, ftyp + mdat + moov);
}

}  // namespace

// A sound track's samples decode the bytes they hold as their own. A table
// that names one Opus or AAC frame 10,000 times (an 80 KB file) decoded to
// 19.2 and 10.2 million samples from one frame's bytes: it decodes the frame
// once, for every reader of the path. A minute of silence decodes whole.
TEST_F(AudioTools, ASampleDecodesTheBytesItHoldsOnce) {
    MEDIA_REQUIRE("ffmpeg");
    auto enc = opus::Encoder::create(48000, 2, 64000);
    ASSERT_TRUE(enc.ok()) << enc.error();
    auto write_opus = [&](const std::string& file, const std::vector<int16_t>& pcm) {
        auto packets = (*enc)->encode(pcm, 0);
        ASSERT_TRUE(packets.ok());
        auto mux = mp4::Mp4Muxer::create(file);
        ASSERT_TRUE(mux.ok());
        mux->add_opus(2, uint16_t((*enc)->delay()));
        for (const auto& p : *packets) ASSERT_TRUE(mux->write_audio_sample(p.data.data(), p.data.size(), 960).ok());
        ASSERT_TRUE(mux->finish().ok());
    };
    write_opus(path("tone.mp4"), sine(48000, 2, 1, 8000, 440));
    ASSERT_TRUE(ffmpeg("-f lavfi -i sine=f=440:r=44100 -t 1 -c:a aac '" + path("tone.m4a") + "'"));
    for (const std::string name : {"tone.mp4", "tone.m4a"}) {
        SCOPED_TRACE(name);
        const std::string file = path("repeated-" + name);
        write_repeated_frame(path(name), file, 10000);
        auto f = mp4::Mp4File::open(file);
        ASSERT_TRUE(f.ok()) << f.error();
        ASSERT_EQ(f->audio()->samples.size(), 10000u);
        auto pcm = media_tools::decode_audio(file);
        ASSERT_TRUE(pcm.ok()) << pcm.error();
        EXPECT_GT(pcm->samples.size(), 0u);
        EXPECT_LE(pcm->samples.size(), 2048u);
        auto w = media_tools::waveform(file, 10);
        ASSERT_TRUE(w.ok()) << w.error();
        EXPECT_LE(w->size(), 1u);
    }
    write_opus(path("silence.mp4"), std::vector<int16_t>(60 * 48000 * 2, 0));
    ASSERT_TRUE(ffmpeg("-f lavfi -i anullsrc=r=44100:cl=stereo -t 60 -c:a aac '" + path("silence.m4a") + "'"));
    for (const char* name : {"silence.mp4", "silence.m4a"}) {
        SCOPED_TRACE(name);
        auto pcm = media_tools::decode_audio(path(name));
        ASSERT_TRUE(pcm.ok()) << pcm.error();
        EXPECT_GE(pcm->samples.size(), size_t(59 * pcm->sample_rate * 2));
    }
}

namespace {

// Takes the played audio, counting it and the most bytes the process held
// above `base` while it came.
struct Counting final : media_tools::PcmSink {
    size_t base = allocated_bytes();
    size_t most_held = 0;
    uint64_t samples = 0;
    media_tools::PcmFormat format;
    void begin(media_tools::PcmFormat f, std::optional<uint64_t>) override { format = f; }
    void add(const int16_t*, size_t n) override {
        samples += n;
        const size_t now = allocated_bytes();
        most_held = std::max(most_held, now > base ? now - base : 0);
    }
};

std::string full_box(const std::string& type, uint32_t version_flags, const std::string& payload) {
    return box(type, be(version_flags, 4) + payload);
}

// An MP4 of one Opus track of `channels` and `n` copies of `packet`, each
// lasting `samples`, in one chunk, its sizes one fixed value: the packets'
// bytes and 1.2 KB besides.
void write_fixed_packets(const std::string& file, uint32_t n, const std::string& packet, uint32_t samples,
                         uint16_t channels) {
    const uint64_t duration = uint64_t{n} * samples;
    const std::string matrix = be(0x10000, 4) + be(0, 12) + be(0x10000, 4) + be(0, 12) + be(0x40000000, 4);
    const std::string mvhd = full_box("mvhd", 0, be(0, 8) + be(48000, 4) + be(duration, 4) + be(0x10000, 4) +
                                                     be(0x100, 2) + std::string(10, '\0') + matrix + std::string(24, '\0') + be(2, 4));
    const std::string tkhd = full_box("tkhd", 3, be(0, 8) + be(1, 4) + be(0, 4) + be(duration, 4) + be(0, 8) + be(0, 4) +
                                                     be(0x100, 2) + be(0, 2) + matrix + be(0, 8));
    const std::string mdhd = full_box("mdhd", 0, be(0, 8) + be(48000, 4) + be(duration, 4) + be(0x55c4, 2) + be(0, 2));
    const std::string hdlr = full_box("hdlr", 0, be(0, 4) + "soun" + std::string(12, '\0') + std::string("SoundHandler", 13));
    const std::string dops = box("dOps", std::string(1, '\0') + char(channels) + be(312, 2) + be(48000, 4) + be(0, 3));
    const std::string opus = box("Opus", std::string(6, '\0') + be(1, 2) + be(0, 8) + be(channels, 2) + be(16, 2) + be(0, 4) +
                                             be(uint64_t{48000} << 16, 4) + dops);
    const std::string ftyp = box("ftyp", "isom" + be(0x200, 4) + "isomiso2mp41");
    auto moov = [&](uint64_t offset) {
        const std::string stbl = box("stbl", full_box("stsd", 0, be(1, 4) + opus) + full_box("stts", 0, be(1, 4) + be(n, 4) + be(samples, 4)) +
                                                 full_box("stsc", 0, be(1, 4) + be(1, 4) + be(n, 4) + be(1, 4)) +
                                                 full_box("stsz", 0, be(packet.size(), 4) + be(n, 4)) +
                                                 full_box("stco", 0, be(1, 4) + be(offset, 4)));
        const std::string dinf = box("dinf", full_box("dref", 0, be(1, 4) + full_box("url ", 1, "")));
        const std::string minf = box("minf", full_box("smhd", 0, be(0, 4)) + dinf + stbl);
        return box("moov", mvhd + box("trak", tkhd + box("mdia", mdhd + hdlr + minf)));
    };
    const std::string head = ftyp + moov(ftyp.size() + moov(0).size() + 8);
    std::string mdat = be(8 + packet.size() * n, 4) + "mdat";
    mdat.reserve(mdat.size() + packet.size() * n);
    for (uint32_t i = 0; i < n; i++) mdat += packet;
    media_test::write_file(file, head + mdat);
}

// An MP4 of one mono Opus track of `n` packets of their one header byte 19
// (two empty 60 ms SILK frames: 120 ms, the longest an Opus packet lasts).
void write_one_byte_packets(const std::string& file, uint32_t n) {
    const uint8_t toc = 0x19;
    ASSERT_EQ(opus::packet_samples(&toc, 1), 5760u);
    write_fixed_packets(file, n, std::string(1, char(toc)), 5760, 1);
}

}  // namespace

// Laid out in one buffer, a track's decoded samples take at most
// MAX_DECODED_BYTES, checked before the buffer is reserved: an Opus track's
// packets state their durations, so one past the budget is refused before
// it is decoded, for the AudioPlayer and the timeline (which read through
// decode_audio), in a child whose address space may grow by 128 MiB. Each
// file is of one-byte packets: 200,000 of 60 ms stereo
// (1.15 billion samples), 1,000,000 of 20 ms mono (960 million) and a
// megabyte of 120 ms mono (5.76 billion).
TEST_F(AudioTools, AnOpusTrackPastTheBufferBudgetIsRefusedBeforeItIsDecoded) {
    const std::string corpus = std::string(TAVUN_TEST_SOURCE_DIR) + "/../fuzz/corpus/audio_decode/";
    write_one_byte_packets(path("long.mp4"), 1000000);
    const std::string files[] = {corpus + "opus-200000-one-byte-packets.mp4",
                                 corpus + "opus-1000000-one-byte-mono-packets.mp4", path("long.mp4")};
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        auto ended = tavun_test::run_in_child([&] {
            // The address space counts what the process reserves as well
            // (a malloc arena is 64 MiB of it), which varies with what ran
            // before in it: 128 MiB more, far below the gigabytes the
            // samples would take.
            limit_memory(size_t{128} << 20);
            media_tools::AudioClip clip;
            clip.path = file;
            auto mixed = media_tools::mix_audio({clip}, 1, std::nullopt, 8000);
            std::string out = media_tools::decode_audio(file).error() + "\n" +
                              (mixed.ok() ? std::string("mixed") : std::string(mixed.error())) + "\n";
            fputs(out.c_str(), stderr);
        });
        EXPECT_TRUE(ended.exited) << "ended by signal " << ended.signal;
        const std::string refused =
            file + ": the sound track decodes to more than 536870912 samples (1073741824 bytes), the most one buffer holds\n";
        EXPECT_EQ(ended.err, refused + refused);
    }
}

namespace {

// `seconds` of 48 kHz stereo through libopus with DTX on at 6 kbps in
// 20 ms frames (a 1 kHz tone for the first second, silence after), in an
// MP4; the encoder at its lowest complexity, which keeps the test short.
void write_dtx_stereo(const std::string& file, uint32_t seconds) {
    int error = 0;
    std::unique_ptr<OpusEncoder, void (*)(OpusEncoder*)> e(
        opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error), opus_encoder_destroy);
    ASSERT_EQ(error, OPUS_OK);
    opus_encoder_ctl(e.get(), OPUS_SET_DTX(1));
    opus_encoder_ctl(e.get(), OPUS_SET_BITRATE(6000));
    opus_encoder_ctl(e.get(), OPUS_SET_COMPLEXITY(0));
    opus_int32 lookahead = 0;
    opus_encoder_ctl(e.get(), OPUS_GET_LOOKAHEAD(&lookahead));
    auto mux = mp4::Mp4Muxer::create(file);
    ASSERT_TRUE(mux.ok());
    mux->add_opus(2, uint16_t(lookahead));
    std::vector<int16_t> pcm(2 * 960);
    unsigned char packet[4000];
    for (uint32_t i = 0; i < seconds * 50; i++) {
        for (size_t j = 0; j < 960; j++)
            pcm[2 * j] = pcm[2 * j + 1] =
                i < 50 ? int16_t(std::lround(8000 * std::sin(2 * M_PI * 1000 * double(i * 960 + j) / 48000))) : 0;
        const int n = opus_encode(e.get(), pcm.data(), 960, packet, sizeof packet);
        ASSERT_GT(n, 0);
        ASSERT_TRUE(mux->write_audio_sample(packet, size_t(n), 960).ok());
    }
    ASSERT_TRUE(mux->finish().ok());
}

// ffmpeg's integrated loudness of `file` (ebur128's summary, to 0.1 LU).
double ffmpeg_integrated(const std::string& file) {
    const std::string out =
        media_test::run("ffmpeg -hide_banner -nostats -i '" + file + "' -af ebur128 -f null - 2>&1");
    const size_t at = out.find("I:", out.rfind("Integrated loudness:"));
    return at == std::string::npos ? std::nan("") : std::stod(out.substr(at + 2));
}

}  // namespace

// libopus with DTX codes silence in packets of a byte or two, 440 to 1,750
// samples a byte and channel: 100 s of 6 kbps mono in 7,143 bytes of
// packets (opus-dtx-100-seconds.mp4) and 10 minutes of stereo in about
// 38 KB, which a bound of 512 samples a byte and channel refused. Both
// decode to ffmpeg's samples, draw their envelope and measure ffmpeg's
// loudness, and mix into a timeline. Played as they are decoded, a track's
// samples have no bound but their codec's: 10,000 one-byte packets of
// 120 ms (5,760 samples a byte) are drawn and measured as the silence they
// are. (A megabyte of them is 33 hours of audio, whose concealment libopus
// takes about ten seconds to make: the budget test refuses that file from
// the one buffer, and this one plays 20 minutes.)
TEST_F(AudioTools, DtxSilenceDecodesAsFfmpegDecodesIt) {
    MEDIA_REQUIRE("ffmpeg");
    const std::string fixture =
        std::string(TAVUN_TEST_SOURCE_DIR) + "/../fuzz/corpus/audio_decode/opus-dtx-100-seconds.mp4";
    write_dtx_stereo(path("dtx-stereo.mp4"), 600);
    for (const std::string& file : {fixture, path("dtx-stereo.mp4")}) {
        SCOPED_TRACE(file);
        auto pcm = media_tools::decode_audio(file);
        ASSERT_TRUE(pcm.ok()) << pcm.error();
        const size_t ch = pcm->channels;
        // ffmpeg's samples through libopus, read as they come.
        FILE* p = ::popen(("ffmpeg -v error -c:a libopus -i '" + file + "' -f s16le -acodec pcm_s16le - 2>/dev/null").c_str(), "r");
        ASSERT_NE(p, nullptr);
        size_t theirs = 0, apart = 0;
        int16_t buf[4096];
        for (size_t got; (got = fread(buf, 2, 4096, p)) > 0; theirs += got)
            for (size_t i = 0; i < got; i++)
                apart += theirs + i >= pcm->samples.size() || std::abs(buf[i] - pcm->samples[theirs + i]) > 1;
        ::pclose(p);
        EXPECT_EQ(theirs, pcm->samples.size());
        EXPECT_EQ(apart, 0u);
        auto w = media_tools::waveform(file, 50);
        ASSERT_TRUE(w.ok()) << w.error();
        EXPECT_EQ(*w, envelope(pcm->samples, 960 * ch));
        Pval l = media_tools::loudness_value(value::from_str(file));
        EXPECT_NEAR(entry(l, "integrated"), ffmpeg_integrated(file), 0.1);
        auto info = media_tools::media_info(file);
        ASSERT_TRUE(info.ok()) << info.error();
        // Mixed into a timeline of its length at 8 kHz: the tone's second
        // is there.
        const uint64_t seconds = pcm->samples.size() / ch / pcm->sample_rate + 1;
        std::vector<int16_t>().swap(pcm->samples);
        media_tools::AudioClip clip;
        clip.path = file;
        auto mixed = media_tools::mix_audio({clip}, double(seconds), std::nullopt, 8000);
        ASSERT_TRUE(mixed.ok()) << mixed.error();
        EXPECT_EQ(mixed->size(), seconds * 8000 * 2);
        EXPECT_NE(std::count(mixed->begin(), mixed->begin() + 16000, 0), 16000);
    }

    write_one_byte_packets(path("concealed.mp4"), 10000);
    auto w = media_tools::waveform(path("concealed.mp4"), 1);
    ASSERT_TRUE(w.ok()) << w.error();
    EXPECT_EQ(*w, std::vector<double>(10000 * 5760 / 48000, 0.0));
    Pval l = media_tools::loudness_value(value::from_str(path("concealed.mp4")));
    EXPECT_EQ(type_code(value::array_block(l)->get(value::from_str("integrated"))), TAVUN_T_NULL);
    EXPECT_EQ(type_code(value::array_block(l)->get(value::from_str("peak"))), TAVUN_T_NULL);
}

// What a track's edits replay costs their time: 745 edits that each replay
// the whole minute of a 25 KB stereo Opus track played 4.29 billion
// samples, 14 s of loudness measuring. Each reader of the audio ends with a
// clean refusal in a child whose address space may grow by 128 MiB.
TEST_F(AudioTools, ReplayingFollowsTheTrackLength) {
    const std::string file =
        std::string(TAVUN_TEST_SOURCE_DIR) + "/../fuzz/corpus/audio_decode/opus-745-edits-replaying-a-minute.mp4";
    auto ended = tavun_test::run_in_child([&] {
        limit_memory(size_t{128} << 20);
        std::string out = media_tools::decode_audio(file).error() + "\n" + media_tools::waveform(file, 10).error() +
                          "\n" + raised_by([&] { media_tools::loudness_value(value::from_str(file)); }) + "\n";
        fputs(out.c_str(), stderr);
    });
    EXPECT_TRUE(ended.exited) << "ended by signal " << ended.signal;
    const std::string edited = file + ": the edit list plays 4291200000 samples (at most 134217728)\n";
    EXPECT_EQ(ended.err, file + ": the edit list plays 4291200000 samples (at most 134217728 in one buffer)\n" + edited + edited);
}

// Two-byte Opus packets decode to 480 samples a byte and channel; 25,000 of them (a 50,568-byte file: 500 s of
// stereo) held 96 MB of samples in media_waveform and media_loudness.
// Both now take the samples as they are decoded: the bytes held while they
// come stay at a frame's and the answer's, and the builtins run in a child
// whose address space may grow by 64 MiB. ffmpeg decodes the file to the
// same envelope.
TEST_F(AudioTools, WaveformAndLoudnessHoldTheAnswerNotTheTrack) {
    const std::string file = path("op.mp4");
    // FC 00: 20 ms of CELT full band, one frame of one byte.
    write_fixed_packets(file, 25000, std::string("\xFC\x00", 2), 960, 2);
    ASSERT_EQ(media_test::read_file(file).size(), 50568u);
    Counting counting;
    auto played = media_tools::play_audio(file, counting);
    ASSERT_TRUE(played.ok()) << played.error();
    EXPECT_EQ(played->sample_rate, 48000u);
    EXPECT_EQ(played->channels, 2);
    EXPECT_EQ(counting.samples, 25000u * 1920 - 2 * 312);  // after the pre-skip
    // The file's sample tables (40 bytes a packet) and a frame's samples.
    EXPECT_LT(counting.most_held, size_t{4} << 20);

    auto end = tavun_test::run_in_child([&] {
        limit_memory(size_t{64} << 20);
        auto w = media_tools::waveform(file, 50);
        std::string out = w.ok() ? std::to_string(w->size()) : w.error();
        if (w.ok())
            for (size_t i = 0; i < w->size(); i++) out += " " + std::to_string(int((*w)[i] * 32768));
        try {
            Pval l = media_tools::loudness_value(value::from_str(file));
            const TavunArray* a = value::array_block(l);
            out += " " + std::to_string(type_code(a->get(value::from_str("integrated"))) == TAVUN_T_NULL);
        } catch (const errors::Raise& r) {
            out += " " + r.message();
        }
        fputs(out.c_str(), stderr);
    });
    EXPECT_TRUE(end.exited) << "ended by signal " << end.signal;
    MEDIA_REQUIRE("ffmpeg");
    // ffmpeg's samples, read as they come: the envelope of 1920 samples a point.
    FILE* p = ::popen(("ffmpeg -v error -c:a libopus -i '" + file + "' -f s16le -acodec pcm_s16le - 2>/dev/null").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<int> theirs;
    int16_t buf[1920];
    size_t got;
    while ((got = fread(buf, 2, 1920, p)) > 0) {
        int peak = 0;
        for (size_t i = 0; i < got; i++) peak = std::max(peak, std::abs(int(buf[i])));
        theirs.push_back(peak);
    }
    ::pclose(p);
    std::string want = std::to_string(theirs.size());
    for (size_t i = 0; i < theirs.size(); i++) want += " " + std::to_string(theirs[i]);
    EXPECT_EQ(end.err, want + " 1");
}

// 400 s of 44.1 kHz audio at 44,100 points a second is a waveform of
// 17,640,000 points, which was refused past 16,777,216: one point a frame,
// each that frame's level.
TEST_F(AudioTools, WaveformHasAsManyPointsAsAsked) {
    const uint32_t frames = 400 * 44100;
    std::string data;
    data.reserve(size_t{2} * frames);
    for (uint32_t i = 0; i < frames; i++) data += le(uint32_t(int(i % 65521) - 32760), 2);
    std::string fmt = le(1, 2) + le(1, 2) + le(44100, 4) + le(88200, 4) + le(2, 2) + le(16, 2);
    media_test::write_file(path("long.wav"), media_decode::riff_chunk("RIFF", "WAVE" + media_decode::riff_chunk("fmt ", fmt) +
                                                                              media_decode::riff_chunk("data", data)));
    std::string().swap(data);
    auto w = media_tools::waveform(path("long.wav"), 44100);
    ASSERT_TRUE(w.ok()) << w.error();
    ASSERT_EQ(w->size(), 17640000u);
    size_t wrong = 0;
    for (uint32_t i = 0; i < frames; i++) wrong += (*w)[i] != std::abs(int(i % 65521) - 32760) / 32768.0;
    EXPECT_EQ(wrong, 0u);
}

namespace {

// `from`'s sound track (AAC or Opus) in a new MP4 whose edit list is `edits`.
void remux_with_edits(const std::string& from, const std::string& to, const std::vector<mp4::MuxEdit>& edits) {
    auto f = mp4::Mp4File::open(from);
    ASSERT_TRUE(f.ok()) << f.error();
    const mp4::Track* t = f->audio();
    ASSERT_NE(t, nullptr);
    auto mux = mp4::Mp4Muxer::create(to);
    ASSERT_TRUE(mux.ok());
    if (t->codec.kind == mp4::Codec::Opus)
        mux->add_opus(t->codec.channels, t->codec.pre_skip);
    else
        mux->add_aac(t->sample_rate, t->channels, t->codec.config);
    for (const mp4::Sample& s : t->samples) {
        auto bytes = f->read(s);
        ASSERT_TRUE(bytes.ok());
        ASSERT_TRUE(mux->write_audio_sample(bytes->data(), bytes->size(), s.duration).ok());
    }
    mux->set_edits(false, edits);
    ASSERT_TRUE(mux->finish().ok());
}

// Each point of `ours` within 15 % (and 0.001) of `want`'s. An edit played
// as it is decoded starts from the codec's pre-roll before it with a new
// decoder, where the laid-out timeline cuts one decoding of the whole
// track: Opus frames code their band energies from the frames before, so
// 80 ms after a new decoder starts (the pre-roll Ogg Opus seeking uses)
// the first frame's peak may still be 12 % apart; a few frames on they
// agree.
void expect_close_envelopes(const std::vector<double>& ours, const std::vector<double>& want) {
    ASSERT_EQ(ours.size(), want.size());
    size_t apart = 0;
    for (size_t i = 0; i < ours.size(); i++) apart += std::fabs(ours[i] - want[i]) > 0.15 * want[i] + 0.001;
    EXPECT_EQ(apart, 0u);
}

}  // namespace

// Edits that go back in the track, and then on past where decoding has come
// to, in Opus (whose length its packets tell before it is decoded) and AAC
// (known once decoded): the waveform and the loudness, made as the audio is
// decoded, are those of the timeline laid out by decode_audio within a
// small tolerance (expect_close_envelopes tells why), and its loudness is
// ffmpeg's.
TEST_F(AudioTools, EditsThatGoBackPlayAsTheTimelineLaidOut) {
    MEDIA_REQUIRE("ffmpeg");
    ASSERT_TRUE(ffmpeg("-f lavfi -i \"aevalsrc=0.8*sin(2*PI*440*t)*t/2:s=48000\" -t 2 -ac 2 -c:a libopus -b:a 96k '" +
                       path("o.mp4") + "'"));
    ASSERT_TRUE(ffmpeg("-f lavfi -i \"aevalsrc=0.8*sin(2*PI*440*t)*t/2:s=44100\" -t 2 -c:a aac '" + path("a.m4a") + "'"));
    struct Case {
        std::string from;
        uint64_t rate, skip;
    } cases[] = {{path("o.mp4"), 48000, 312}, {path("a.m4a"), 44100, 1024}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from);
        const std::string file = c.from + ".edited.mp4";
        // 1.5 s on from 0.4 s, then back to the start for 0.3 s, on to the
        // end from 1.9 s (cut where the track ends), and 0.25 s again.
        remux_with_edits(c.from, file,
                         {{c.skip + c.rate * 4 / 10, 1500}, {c.skip, 300}, {c.skip + c.rate * 19 / 10, 1000}, {c.skip, 250}});
        auto flat = media_tools::decode_audio(file);
        ASSERT_TRUE(flat.ok()) << flat.error();
        const size_t ch = flat->channels;
        EXPECT_GT(flat->samples.size(), (1.5 + 0.3 + 0.25) * c.rate * ch);
        EXPECT_LT(flat->samples.size(), (1.5 + 0.3 + 0.25 + 0.2) * c.rate * ch);
        auto w = media_tools::waveform(file, 40);
        ASSERT_TRUE(w.ok()) << w.error();
        expect_close_envelopes(*w, envelope(flat->samples, size_t(std::lround(c.rate / 40.0)) * ch));
        const loudness::Measurement m =
            loudness::measure(flat->samples.data(), flat->samples.size(), flat->sample_rate, flat->channels);
        ASSERT_TRUE(std::isfinite(m.integrated));
        Pval l = media_tools::loudness_value(value::from_str(file));
        EXPECT_NEAR(entry(l, "integrated"), m.integrated, 0.05);
        EXPECT_NEAR(entry(l, "peak"), m.peak, 0.05);
        EXPECT_NEAR(entry(l, "integrated"), ffmpeg_integrated(file), 0.2);
        // Edits that only go on are played by one decoding, as laid out:
        // sample for sample.
        const std::string onward = c.from + ".onward.mp4";
        remux_with_edits(c.from, onward, {{c.skip + c.rate * 4 / 10, 300}, {c.skip + c.rate * 15 / 10, 300}});
        auto laid_out = media_tools::decode_audio(onward);
        ASSERT_TRUE(laid_out.ok()) << laid_out.error();
        auto played = media_tools::waveform(onward, 40);
        ASSERT_TRUE(played.ok()) << played.error();
        EXPECT_EQ(*played, envelope(laid_out->samples, size_t(std::lround(c.rate / 40.0)) * ch));
    }
}

namespace {

// An MP4 of one mono Opus track whose table names `n` samples of 2.5 ms
// past the file's end (no bytes of their own), then two real one-frame
// packets E0 (2.5 ms of CELT), whose edit list goes back `pairs` times:
// 2 ms of the second packet, then 2 ms of the first, and again.
void write_back_and_forth(const std::string& file, uint32_t n, uint32_t pairs) {
    const uint32_t total = n + 2;
    const uint64_t duration = uint64_t{total} * 120;
    const std::string matrix = be(0x10000, 4) + be(0, 12) + be(0x10000, 4) + be(0, 12) + be(0x40000000, 4);
    const std::string mvhd = full_box("mvhd", 0, be(0, 8) + be(48000, 4) + be(duration, 4) + be(0x10000, 4) +
                                                     be(0x100, 2) + std::string(10, '\0') + matrix + std::string(24, '\0') + be(2, 4));
    const std::string tkhd = full_box("tkhd", 3, be(0, 8) + be(1, 4) + be(0, 4) + be(duration, 4) + be(0, 8) + be(0, 4) +
                                                     be(0x100, 2) + be(0, 2) + matrix + be(0, 8));
    std::string entries;
    for (uint32_t i = 0; i < pairs; i++) entries += be(120, 4) + be(120, 4) + be(0x10000, 4) + be(120, 4) + be(0, 4) + be(0x10000, 4);
    const std::string edts = box("edts", full_box("elst", 0, be(2 * pairs, 4) + entries));
    const std::string mdhd = full_box("mdhd", 0, be(0, 8) + be(48000, 4) + be(duration, 4) + be(0x55c4, 2) + be(0, 2));
    const std::string hdlr = full_box("hdlr", 0, be(0, 4) + "soun" + std::string(12, '\0') + std::string("SoundHandler", 13));
    const std::string dops = box("dOps", std::string("\0\x01", 2) + be(0, 2) + be(48000, 4) + be(0, 3));
    const std::string opus = box("Opus", std::string(6, '\0') + be(1, 2) + be(0, 8) + be(1, 2) + be(16, 2) + be(0, 4) +
                                             be(uint64_t{48000} << 16, 4) + dops);
    const std::string ftyp = box("ftyp", "isom" + be(0x200, 4) + "isomiso2mp41");
    auto moov = [&](uint64_t offset) {
        const std::string stbl = box("stbl", full_box("stsd", 0, be(1, 4) + opus) +
                                                 full_box("stts", 0, be(1, 4) + be(total, 4) + be(120, 4)) +
                                                 full_box("stsc", 0, be(2, 4) + be(1, 4) + be(n, 4) + be(1, 4) + be(2, 4) + be(2, 4) + be(1, 4)) +
                                                 full_box("stsz", 0, be(1, 4) + be(total, 4)) +
                                                 full_box("stco", 0, be(2, 4) + be(0xFFFFFF00, 4) + be(offset, 4)));
        const std::string dinf = box("dinf", full_box("dref", 0, be(1, 4) + full_box("url ", 1, "")));
        const std::string minf = box("minf", full_box("smhd", 0, be(0, 4)) + dinf + stbl);
        return box("moov", mvhd + box("trak", tkhd + edts + box("mdia", mdhd + hdlr + minf)));
    };
    std::string body = ftyp + moov(ftyp.size() + moov(0).size() + 8) + box("mdat", "\xE0\xE0");
    // Large enough for the table's samples under the reader's bound on them.
    body += box("free", std::string(std::max<size_t>(n + 64, body.size()) - body.size(), '\0'));
    media_test::write_file(file, body);
}

}  // namespace

// Edits that go back decode from the codec's pre-roll before their first
// packet, found by a search over where the packets' samples start, and
// samples without bytes of their own are never walked again: a table of
// a million such samples, then two packets played back and forth 80,000
// times (a 1 MB file), took 19.5 s in media_waveform, and its 2 MB twin
// 73.7 s, walking the table for each edit. The table steps of the waveform
// now grow as the file does, and the edits play the laid-out timeline.
// 2,000 pairs of edits 1 ms at the end of a second of stereo Opus and then
// 1 ms at its start, which decoded 192 million samples again, play as laid
// out too, as do 2,000 edits within one frame.
TEST_F(AudioTools, EditsThatGoBackCostTheirPreRoll) {
    write_back_and_forth(path("b1.mp4"), 1000000, 40000);
    write_back_and_forth(path("b2.mp4"), 2000000, 80000);
    ASSERT_EQ(media_test::read_file(path("b2.mp4")).size(), 2000072u);
    uint64_t steps[2];
    for (int i = 0; i < 2; i++) {
        const std::string file = path(i == 0 ? "b1.mp4" : "b2.mp4");
        auto flat = media_tools::decode_audio(file);
        ASSERT_TRUE(flat.ok()) << flat.error();
        ASSERT_EQ(flat->samples.size(), (i + 1) * 80000u * 96);
        std::optional<support::TextResult<std::vector<double>>> w;
        steps[i] = support::work::of(support::work::AUDIO_TRACK_STEPS, [&] { w = media_tools::waveform(file, 1000); });
        ASSERT_TRUE(w->ok()) << w->error();
        expect_close_envelopes(**w, envelope(flat->samples, 48));
    }
    EXPECT_LT(steps[1], steps[0] * 21 / 10);

    write_repeated_opus(path("r1.mp4"), 1);
    auto f = mp4::Mp4File::open(path("r1.mp4"));
    ASSERT_TRUE(f.ok());
    const uint64_t skip = f->audio()->codec.pre_skip;
    auto pairs = [&](size_t n) {
        std::vector<mp4::MuxEdit> edits;
        for (size_t i = 0; i < n; i++) edits.push_back({skip + 47900, 1}), edits.push_back({skip, 1});
        return edits;
    };
    remux_with_edits(path("r1.mp4"), path("back.mp4"), pairs(2000));
    remux_with_edits(path("r1.mp4"), path("back3.mp4"), pairs(3));
    remux_with_edits(path("r1.mp4"), path("same.mp4"), std::vector<mp4::MuxEdit>(2000, mp4::MuxEdit{skip + 47900, 1}));
    for (const char* name : {"back.mp4", "back3.mp4", "same.mp4"}) {
        SCOPED_TRACE(name);
        auto flat = media_tools::decode_audio(path(name));
        ASSERT_TRUE(flat.ok()) << flat.error();
        const std::string n = name;
        EXPECT_EQ(flat->samples.size(), n == "back.mp4" ? 4000u * 96 : n == "same.mp4" ? 2000u * 96 : 6u * 96);
        auto w = media_tools::waveform(path(name), 1000);
        ASSERT_TRUE(w.ok()) << w.error();
        expect_close_envelopes(*w, envelope(flat->samples, 96));
    }
}
