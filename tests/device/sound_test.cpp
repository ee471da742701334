// Sound: the mixer's passes (882-frame chunks, looping, saturation, the
// finishing list), the conversion to 44100 Hz stereo, the cache, the engine
// against outputs of the test's own (a recording one, a failing one), and
// the Sound class and objects in virtual and real mode.
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "device/sound.h"
#include "device/wav.h"
#include "family_support.h"
#include "support/env.h"
#include "support/eventually.h"
#include "support/oracle_process.h"
#include "support/work_count.h"

using namespace tavun;
using namespace devtest;
namespace sound = tavun::device::sound;

namespace {

std::shared_ptr<const sound::PcmAudio> audio_of(std::vector<int16_t> samples) {
    return std::make_shared<const sound::PcmAudio>(sound::PcmAudio{std::move(samples)});
}
// Frames 0..n-1 with left = frame, right = -frame.
std::shared_ptr<const sound::PcmAudio> ramp(size_t frames) {
    std::vector<int16_t> s;
    for (size_t i = 0; i < frames; ++i) s.insert(s.end(), {static_cast<int16_t>(i), static_cast<int16_t>(-int(i))});
    return audio_of(std::move(s));
}

// An output that plays at once and keeps what it was given.
struct Recorded {
    std::mutex lock;
    std::vector<size_t> chunks;  // frames per write
    std::vector<int16_t> samples;
    int fail_after = -1;         // writes before a failure; -1 never
};
class RecordingOut final : public sound::PcmOut {
public:
    explicit RecordingOut(std::shared_ptr<Recorded> r) : r_(std::move(r)) {}
    std::optional<std::string> write(const int16_t* s, size_t frames) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard<std::mutex> guard(r_->lock);
        if (r_->fail_after == 0) return std::string("output stalled");
        if (r_->fail_after > 0) --r_->fail_after;
        r_->chunks.push_back(frames);
        r_->samples.insert(r_->samples.end(), s, s + 2 * frames);
        written_ += frames;
        return std::nullopt;
    }
    uint64_t played() override { return written_; }
    uint64_t written() override { return written_; }

private:
    std::shared_ptr<Recorded> r_;
    uint64_t written_ = 0;
};

// Named for this process: test runs side by side never share a file.
std::string temp(const std::string& name) { return ::testing::TempDir() + "sound_" + std::to_string(::getpid()) + "_" + name; }
void write_wav(const std::string& path, const std::vector<int16_t>& samples, uint32_t rate, uint16_t channels) {
    std::ofstream(path, std::ios::binary) << device::wav::encode(samples, rate, channels);
}

using tavun_test::eventually;

}  // namespace

TEST(SoundMixer, ChunksFinishingAndLoops) {
    sound::Mixer m;
    int16_t out[sound::CHUNK * 2];
    EXPECT_FALSE(m.mix(0, 0, out));
    const uint64_t id = m.add(ramp(1000), false, 1.0f);
    ASSERT_TRUE(m.mix(0, 0, out));
    EXPECT_EQ(out[2 * 881], 881);
    EXPECT_EQ(out[2 * 881 + 1], -881);
    ASSERT_TRUE(m.mix(0, 882, out));
    EXPECT_EQ(out[0], 882);
    EXPECT_EQ(out[2 * 117], 999);
    EXPECT_EQ(out[2 * 118], 0);  // past the end: silence
    // Finished, but its last chunk (mark 882 + 882) is still queued.
    EXPECT_TRUE(m.is_playing(id, 0));
    EXPECT_TRUE(m.is_playing(id, 881));
    EXPECT_FALSE(m.is_playing(id, 882));
    EXPECT_FALSE(m.mix(900, 1764, out));  // the entry is dropped, nothing left
    EXPECT_FALSE(m.is_playing(id, 0));

    const uint64_t looped = m.add(ramp(100), true, 1.0f);
    ASSERT_TRUE(m.mix(0, 0, out));
    for (size_t i = 0; i < sound::CHUNK; ++i) ASSERT_EQ(out[2 * i], static_cast<int16_t>(i % 100)) << i;
    ASSERT_TRUE(m.mix(0, 0, out));
    EXPECT_EQ(out[0], 882 % 100);
    EXPECT_TRUE(m.is_playing(looped, 1000000));
    m.clear();
    EXPECT_FALSE(m.is_playing(looped, 0));
}

TEST(SoundMixer, VolumeAndSaturation) {
    sound::Mixer m;
    int16_t out[sound::CHUNK * 2];
    auto loud = audio_of(std::vector<int16_t>(2 * 882, 30000));
    auto low = audio_of(std::vector<int16_t>(2 * 882, -30000));
    m.add(loud, false, 2.0f);  // stored as 1
    m.add(loud, false, 1.0f);
    m.add(loud, false, -1.0f);  // stored as 0
    ASSERT_TRUE(m.mix(0, 0, out));
    for (int16_t v : out) ASSERT_EQ(v, 32767);
    m.add(low, false, 1.0f);
    const uint64_t b = m.add(low, false, 1.0f);
    m.set_volume(b, 0.5f);
    ASSERT_TRUE(m.mix(0, 0, out));
    for (int16_t v : out) ASSERT_EQ(v, -32768);
    const uint64_t c = m.add(loud, false, 0.5f);
    m.stop_voice(c);
    EXPECT_FALSE(m.mix(0, 0, out));
}

// Each pass adds one chunk of every voice, once per sample, whatever the
// length of a looping voice (a short loop wraps many times in one chunk):
// 64 voices for 10 s of sound add 64 x 10 s of samples. Its speed is
// measured in bench/ (BM_MixPass64Voices).
TEST(SoundMixer, SixtyFourVoicesAddEachSampleOnce) {
    sound::Mixer m;
    for (int i = 0; i < 64; ++i) m.add(ramp(i % 2 ? 44100 : 7 + i), true, 0.25f);
    int16_t out[sound::CHUNK * 2];
    const int passes = 500;  // 10 s of sound
    const uint64_t added = tavun::support::work::of(tavun::support::work::MIXER_SAMPLES, [&] {
        for (int i = 0; i < passes; ++i) ASSERT_TRUE(m.mix(0, 0, out));
    });
    EXPECT_EQ(added, uint64_t{64} * passes * sound::CHUNK * 2);
}

TEST(SoundLoading, ConversionToOutputForm) {
    std::vector<int16_t> stereo48(2 * 48000, 100);
    EXPECT_EQ(sound::to_output_form(stereo48, 48000, 2).frames(), 44100u);
    auto same = sound::to_output_form({1, 2, 3, 4}, 44100, 2);
    EXPECT_EQ(same.samples, (std::vector<int16_t>{1, 2, 3, 4}));
    auto mono = sound::to_output_form({0, 10, 21}, 22050, 1);
    EXPECT_EQ(mono.samples, (std::vector<int16_t>{0, 0, 5, 5, 10, 10, 16, 16, 21, 21, 21, 21}));
    auto four = sound::to_output_form({1, 2, 3, 4, 5, 6, 7, 8}, 44100, 4);
    EXPECT_EQ(four.samples, (std::vector<int16_t>{1, 2, 5, 6}));
    EXPECT_EQ(sound::to_output_form({}, 44100, 2).frames(), 0u);
    EXPECT_EQ(sound::to_output_form({5}, 44100, 2).frames(), 0u);
}

TEST(SoundLoading, CacheAndErrors) {
    const std::string path = temp("cached.wav");
    write_wav(path, {7, 7}, 44100, 2);
    auto first = sound::load_audio(path);
    ASSERT_EQ(first.index(), 0u);
    write_wav(path, {9, 9, 9, 9}, 44100, 2);
    auto second = sound::load_audio(path);
    ASSERT_EQ(second.index(), 0u);
    EXPECT_EQ(std::get<0>(second), std::get<0>(first));  // read once
    EXPECT_EQ(std::get<0>(second)->samples, (std::vector<int16_t>{7, 7}));
    auto error = [](const std::string& p) {
        auto r = sound::load_audio(p);
        return r.index() == 1 ? std::get<1>(r) : "loaded";
    };
    EXPECT_EQ(error(""), "empty sound path");
    EXPECT_EQ(error("/nonexistent-dir/x.wav"), "cannot read audio file /nonexistent-dir/x.wav: No such file or directory");
    std::ofstream(temp("text.wav")) << "hello";
    EXPECT_EQ(error(temp("text.wav")), "audio decode error for " + temp("text.wav") + ": " + temp("text.wav") +
                                           ": unsupported audio format (this platform decodes WAV, PCM AVI, "
                                           "MP3, and MP4 with AAC, Opus or MP3 audio)");
    write_wav(temp("empty.wav"), {1, 1}, 0, 1);
    EXPECT_NE(error(temp("empty.wav")).find("audio decode error for " + temp("empty.wav") + ": "), std::string::npos);
    // A failed load leaves nothing behind: a fixed file loads next time.
    write_wav(temp("text.wav"), {1, 1}, 44100, 1);
    EXPECT_EQ(error(temp("text.wav")), "loaded");
}

// Files other than WAV go through the media decoder: the PCM audio of an AVI
// and the Opus track of an MP4, both written by ffmpeg, whose own decoding
// of the same files is the oracle.
TEST(SoundLoading, AviAndMp4AudioThroughTheMediaDecoder) {
    NET_REQUIRE("ffmpeg");
    auto run = [](const std::string& cmd) {
        std::string out;
        FILE* p = popen(cmd.c_str(), "r");
        char buf[65536];
        while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        EXPECT_EQ(pclose(p), 0) << cmd;
        return out;
    };
    auto samples_of = [](const std::string& raw) {
        std::vector<int16_t> s(raw.size() / 2);
        std::memcpy(s.data(), raw.data(), s.size() * 2);
        return s;
    };
    const std::string avi = temp("tone.avi"), mp4 = temp("tone.mp4");
    run("ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=0.5:sample_rate=22050 -c:a pcm_s16le " + avi);
    auto loaded = sound::load_audio(avi);
    ASSERT_EQ(loaded.index(), 0u) << std::get<1>(loaded);
    const auto reference = samples_of(run("ffmpeg -v error -i " + avi + " -f s16le -ac 1 -"));
    ASSERT_EQ(reference.size(), 11025u);
    EXPECT_EQ(std::get<0>(loaded)->samples, sound::to_output_form(reference, 22050, 1).samples);

    run("ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=1:sample_rate=48000 -ac 2 -c:a libopus -b:a 128k " + mp4);
    auto opus = sound::load_audio(mp4);
    ASSERT_EQ(opus.index(), 0u) << std::get<1>(opus);
    auto decoded = samples_of(run("ffmpeg -v error -c:a libopus -i " + mp4 + " -f s16le -ar 48000 -ac 2 -"));
    // ffmpeg's raw output keeps the final packet's padding that the track's
    // edit list cuts off: one second is 48000 frames.
    ASSERT_GE(decoded.size(), 2u * 48000);
    decoded.resize(2 * 48000);
    const sound::PcmAudio expected = sound::to_output_form(decoded, 48000, 2);
    const sound::PcmAudio& got = *std::get<0>(opus);
    ASSERT_EQ(got.frames(), expected.frames());
    // Both decode with libopus; allow the rounding of a different build.
    int worst = 0;
    for (size_t i = 0; i < got.samples.size(); ++i) worst = std::max(worst, std::abs(got.samples[i] - expected.samples[i]));
    EXPECT_LE(worst, 64);

    // AAC in an M4A file, as the refusal text says: the second of the tone
    // ffmpeg's own decoding gives, as loud.
    const std::string m4a = temp("tone.m4a");
    run("ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=1:sample_rate=44100 -c:a aac -b:a 128k " + m4a);
    auto aac = sound::load_audio(m4a);
    ASSERT_EQ(aac.index(), 0u) << std::get<1>(aac);
    const sound::PcmAudio& heard = *std::get<0>(aac);
    const sound::PcmAudio theirs =
        sound::to_output_form(samples_of(run("ffmpeg -v error -i " + m4a + " -f s16le -ac 1 -")), 44100, 1);
    EXPECT_NEAR(double(heard.frames()), double(theirs.frames()), 1024);
    auto rms = [](const std::vector<int16_t>& v) {
        double sum = 0;
        for (int16_t x : v) sum += double(x) * x;
        return v.empty() ? 0.0 : std::sqrt(sum / double(v.size()));
    };
    EXPECT_NEAR(rms(heard.samples), rms(theirs.samples), rms(theirs.samples) / 50);
    EXPECT_GT(rms(theirs.samples), 1000);
}

TEST(SoundOutput, AlsaNullDeviceAndThePacedSink) {
    support::env_set("TAVUN_ALSA_DEVICE", "null");
    auto alsa = sound::open_output();
    support::env_unset("TAVUN_ALSA_DEVICE");
    ASSERT_EQ(alsa.index(), 0u) << std::get<1>(alsa);
    std::vector<int16_t> chunk(2 * sound::CHUNK, 1000);
    auto& out = *std::get<0>(alsa);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(out.write(chunk.data(), sound::CHUNK), std::nullopt);
    EXPECT_EQ(out.written(), 3 * sound::CHUNK);
    EXPECT_LE(out.played(), out.written());

    // The null sink keeps about 100 ms ahead of the clock: 0.4 s of frames
    // take about 0.3 s.
    support::env_set("TAVUN_SOUND_OUTPUT", "null");
    auto paced = sound::open_output();
    support::env_unset("TAVUN_SOUND_OUTPUT");
    ASSERT_EQ(paced.index(), 0u);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) std::get<0>(paced)->write(chunk.data(), sound::CHUNK);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(ms, 280);
    EXPECT_LT(ms, 10000);  // a hang check: the null sink paces, it never stops
    EXPECT_EQ(std::get<0>(paced)->written(), 20 * sound::CHUNK);
    EXPECT_LE(std::get<0>(paced)->played(), 20 * sound::CHUNK);
}

class SoundClass : public ::testing::Test {
protected:
    static void SetUpTestSuite() { register_json_callbacks(); }
    ThreadHeap heap;
    device::Answer call(const char* method, std::vector<Pval> args = {}) {
        return device::call_static("Sound", method, device::Args(args.data(), args.size()));
    }
    device::Answer make(std::vector<Pval> args) { return device::construct("Sound", device::Args(args.data(), args.size())); }
    device::Answer on(Pval obj, const char* method, std::vector<Pval> args = {}) {
        return device::call_method(obj, method, device::Args(args.data(), args.size()));
    }
};

TEST_F(SoundClass, VirtualModeLogsOnly) {
    EXPECT_EQ(answer_text(call("issupported")), "true");
    EXPECT_EQ(answer_text(call("play", {s("/nonexistent-dir/a.wav")})), "null");
    EXPECT_EQ(answer_text(call("stopall")), "null");
    device::Answer made = make({s("boom.wav"), map({{"VOLUME", device::DVal(3.0)}})});
    ASSERT_EQ(made.kind, device::Answer::VALUE);
    EXPECT_EQ(answer_text(on(made.value, "getVolume")), "1");
    EXPECT_EQ(on(made.value, "play").kind, device::Answer::VALUE);
    EXPECT_EQ(answer_text(on(made.value, "setVolume", {value::floating(0.25)})), answer_text(made));
    EXPECT_EQ(answer_text(on(made.value, "isPlaying")), "true");
    // The volume is a 32-bit float: the log shows its own shortest form.
    on(made.value, "setVolume", {value::floating(0.3)});
    // Null is a volume of 0; only a missing volume is the default 1.
    on(made.value, "setVolume", {value::null()});
    EXPECT_EQ(answer_text(on(made.value, "getVolume")), "0");
    on(made.value, "setVolume");
    EXPECT_EQ(answer_text(on(made.value, "getVolume")), "1");
    on(made.value, "stop");
    EXPECT_EQ(device::get_log(),
              (std::vector<std::string>{"sound: play \"/nonexistent-dir/a.wav\"", "sound: stopAll", "sound: new \"boom.wav\"",
                                        "sound: play \"boom.wav\"", "sound: setVolume 0.25", "sound: setVolume 0.3",
                                        "sound: setVolume 0", "sound: setVolume 1", "sound: stop \"boom.wav\""}));
}

TEST_F(SoundClass, RealModeThroughTheEngine) {
    device::set_virtual(false);
    auto rec = std::make_shared<Recorded>();
    sound::engine::set_output_factory([rec] {
        return std::variant<std::unique_ptr<sound::PcmOut>, std::string>(std::make_unique<RecordingOut>(rec));
    });
    const std::string path = temp("tone.wav");
    write_wav(path, device::wav::sine(0, 2000, 22050, 441, 0.5), 22050, 1);  // 4000 frames at 44100
    EXPECT_EQ(answer_text(call("issupported")), "true");
    device::Answer made = make({s(path.c_str()), map({{"Loop", device::DVal(int64_t{0})}})});
    ASSERT_EQ(made.kind, device::Answer::VALUE);
    EXPECT_EQ(answer_text(on(made.value, "isplaying")), "false");
    ASSERT_EQ(on(made.value, "play").kind, device::Answer::VALUE);
    EXPECT_TRUE(eventually([&] { return answer_text(on(made.value, "isplaying")) == "false"; }));
    // 4000 frames: 5 chunks (the last may still be on its way out when the
    // voice stops counting as playing).
    auto chunks = [&] {
        std::lock_guard<std::mutex> guard(rec->lock);
        return rec->chunks.size();
    };
    EXPECT_TRUE(eventually([&] { return chunks() >= 5; }));
    {
        std::lock_guard<std::mutex> guard(rec->lock);
        for (size_t f : rec->chunks) EXPECT_EQ(f, sound::CHUNK);
        auto expected = sound::to_output_form(device::wav::sine(0, 2000, 22050, 441, 0.5), 22050, 1);
        EXPECT_TRUE(std::equal(expected.samples.begin(), expected.samples.end(), rec->samples.begin()));
    }
    // A looping sound stays until stopped; stopall silences it at once.
    ASSERT_EQ(answer_text(call("play", {s(path.c_str()), map({{"loop", device::DVal(true)}})})), "null");
    ASSERT_EQ(on(made.value, "play").kind, device::Answer::VALUE);
    EXPECT_EQ(answer_text(on(made.value, "isplaying")), "true");
    call("stopall");
    EXPECT_EQ(answer_text(on(made.value, "isplaying")), "false");
    EXPECT_EQ(answer_text(call("play", {s("/nonexistent-dir/b.wav")})),
              "failure: cannot read audio file /nonexistent-dir/b.wav: No such file or directory");

    // The output fails: the voices go, the next play hears of it, and the
    // play after that starts a new mixer. The failure is armed after the
    // looping play is taken: the mixer may still be writing a chunk mixed
    // before stopall, and a failure of that write would reach this play.
    ASSERT_EQ(answer_text(call("play", {s(path.c_str()), map({{"loop", device::DVal(true)}})})), "null");
    {
        std::lock_guard<std::mutex> guard(rec->lock);
        rec->fail_after = 0;
    }
    std::string reported;
    EXPECT_TRUE(eventually([&] {
        reported = answer_text(call("play", {s(path.c_str())}));
        return reported != "null";
    }));
    EXPECT_EQ(reported, "failure: Sound: output stalled");
    {
        std::lock_guard<std::mutex> guard(rec->lock);
        rec->fail_after = -1;
        rec->chunks.clear();
    }
    ASSERT_EQ(on(made.value, "play").kind, device::Answer::VALUE);
    EXPECT_TRUE(eventually([&] { return answer_text(on(made.value, "isplaying")) == "false"; }));
    EXPECT_TRUE(eventually([&] { return chunks() >= 5; }));
    // An output that cannot open fails the play itself.
    // (First the running mixer fails, so that the next play opens anew.)
    ASSERT_EQ(answer_text(call("play", {s(path.c_str()), map({{"loop", device::DVal(true)}})})), "null");
    {
        std::lock_guard<std::mutex> guard(rec->lock);
        rec->fail_after = 0;
    }
    EXPECT_TRUE(eventually([&] { return answer_text(call("play", {s(path.c_str())})) != "null"; }));
    sound::engine::set_output_factory([] { return std::variant<std::unique_ptr<sound::PcmOut>, std::string>(std::string("no device")); });
    EXPECT_EQ(answer_text(on(made.value, "play")), "failure: Sound: no device");
    sound::engine::set_output_factory(nullptr);
    device::set_virtual(true);
}
