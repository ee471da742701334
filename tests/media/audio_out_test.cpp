// PCM output on a device stepped by the test (a virtual clock): the written
// and played counters in whole device buffers, reset, the stall after 2
// seconds without room, the clock-paced null sink, playback at other speeds
// through the time-stretcher (a tone's length and pitch in what the null
// sink played), and the ALSA sink's answers.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "audio_out/audio_out.h"
#include "support/eventually.h"

using namespace tavun;

namespace {

// Each play() returns only when the test steps; step() waits until the
// device thread has refilled the buffer and is back in play().
struct Stepper {
    std::mutex m;
    std::condition_variable cv;
    uint64_t entered = 0, allowed = 0;
    bool stop = false;
    std::vector<std::vector<int16_t>> played;

    void step() {
        std::unique_lock<std::mutex> hold(m);
        allowed++;
        cv.notify_all();
        cv.wait(hold, [&] { return entered > allowed || stop; });
    }
};

class StepSink final : public audio_out::Sink {
public:
    explicit StepSink(Stepper* s) : s_(s) {}
    std::optional<std::string> play(const int16_t* samples, size_t count) override {
        std::unique_lock<std::mutex> hold(s_->m);
        s_->played.emplace_back(samples, samples + count);
        const uint64_t me = s_->entered++;
        s_->cv.notify_all();
        s_->cv.wait(hold, [&] { return s_->allowed > me || s_->stop; });
        return std::nullopt;
    }
    void interrupt() override {
        std::lock_guard<std::mutex> hold(s_->m);
        s_->stop = true;
        s_->cv.notify_all();
    }

private:
    Stepper* s_;
};

audio_out::SinkFactory stepped(Stepper* s) {
    return [s](uint32_t, uint16_t, double) -> support::TextResult<std::unique_ptr<audio_out::Sink>> {
        return std::unique_ptr<audio_out::Sink>(new StepSink(s));
    };
}

}  // namespace

TEST(AudioOut, CountersMoveInWholeBuffersOnTheVirtualClock) {
    Stepper st;
    auto out = audio_out::open_queue(48000, 2, 1.0, stepped(&st));
    ASSERT_TRUE(out.ok()) << out.error();
    auto& o = **out;
    EXPECT_EQ(o.sample_rate(), 48000u);
    EXPECT_EQ(o.channels(), 2);
    std::vector<int16_t> none;
    ASSERT_TRUE(o.write(none.data(), 0).ok());
    EXPECT_EQ(o.written(), 0u);
    std::vector<int16_t> odd = {1, 2, 3, 4, 5};
    ASSERT_TRUE(o.write(odd.data(), odd.size()).ok());
    EXPECT_EQ(o.written(), 2u);
    std::vector<int16_t> more(2048 * 2 - 4, 7);  // 2046 frames: 2048 with the 2 above
    ASSERT_TRUE(o.write(more.data(), more.size()).ok());
    EXPECT_EQ(o.written(), 2048u);
    // The three buffers of silence come back first; the refills after them
    // carry the samples, which count once their buffers come back in turn.
    for (int i = 0; i < 3; i++) {
        st.step();
        EXPECT_EQ(o.played(), 0u);
    }
    st.step();
    EXPECT_EQ(o.played(), 1024u);
    st.step();
    EXPECT_EQ(o.played(), 2048u);
    st.step();
    EXPECT_EQ(o.played(), 2048u);  // silence: no more than was written
    {
        std::lock_guard<std::mutex> hold(st.m);
        ASSERT_GE(st.played.size(), 5u);
        EXPECT_EQ(st.played[0], std::vector<int16_t>(2048, 0));
        EXPECT_EQ(st.played[3][0], 1);
        EXPECT_EQ(st.played[3][5], 7);
    }
    o.reset();
    EXPECT_EQ(o.played(), 0u);
    EXPECT_EQ(o.written(), 0u);
    for (int i = 0; i < 3; i++) st.step();
    EXPECT_EQ(o.played(), 0u);
}

TEST(AudioOut, AWriterBehindAFullQueueStallsAfterTwoSeconds) {
    Stepper st;
    auto out = audio_out::open_queue(8000, 1, 1.0, stepped(&st));
    ASSERT_TRUE(out.ok());
    std::vector<int16_t> full(8192, 1), extra(100, 2);
    ASSERT_TRUE((*out)->write(full.data(), full.size()).ok());
    const auto t0 = std::chrono::steady_clock::now();
    auto w = (*out)->write(extra.data(), extra.size());
    const auto waited = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error(), "AudioQueue output stalled");
    EXPECT_GE(waited, std::chrono::milliseconds(1990));
    EXPECT_EQ((*out)->written(), 8192u);
    // Once the device takes a buffer there is room again.
    st.step();
    EXPECT_TRUE((*out)->write(extra.data(), extra.size()).ok());
}

TEST(AudioOut, NullSinkPlaysInRealTime) {
    auto out = audio_out::open_queue(16000, 1, 1.0, audio_out::null_sink);
    ASSERT_TRUE(out.ok());
    std::vector<int16_t> s(1600, 3);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE((*out)->write(s.data(), s.size()).ok());
    tavun_test::eventually([&] { return (*out)->played() >= 1024; });
    EXPECT_EQ((*out)->played(), 1024u);
    // Three buffers of silence and one of samples: about 256 ms at 16 kHz.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(240));
}

namespace {

// The power of one frequency in 16-bit PCM (Goertzel), per sample squared.
double goertzel(const std::vector<int16_t>& x, size_t from, size_t to, size_t step, uint32_t rate, double hz) {
    const double k = 2 * std::cos(2 * M_PI * hz / rate);
    double a = 0, b = 0;
    size_t n = 0;
    for (size_t i = from; i < to; i += step, n++) {
        const double v = x[i] + k * a - b;
        b = a, a = v;
    }
    return n ? (a * a + b * b - k * a * b) / double(n) / double(n) : 0;
}

constexpr uint32_t TONE_RATE = 44100;
constexpr size_t TONE_FRAMES = TONE_RATE / 2;

// Half a second of a stereo 440 Hz sine of amplitude 12000.
std::vector<int16_t> tone() {
    std::vector<int16_t> out(TONE_FRAMES * 2);
    for (size_t f = 0; f < TONE_FRAMES; f++)
        out[2 * f] = out[2 * f + 1] = int16_t(std::lround(12000 * std::sin(2 * M_PI * 440 * double(f) / TONE_RATE)));
    return out;
}

// Writes the tone to the output and waits until it has been played, and the
// stretcher's own delay after it (it comes out behind the silence that
// follows); then closes the output.
void play_tone(std::unique_ptr<audio_out::PcmOut> out) {
    const std::vector<int16_t> samples = tone();
    ASSERT_TRUE(out->write(samples.data(), samples.size()).ok());
    tavun_test::eventually([&] { return out->played() >= TONE_FRAMES; });
    EXPECT_EQ(out->played(), TONE_FRAMES);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
}

// What a device played of the tone at `speed`: the tone for half a second
// divided by the speed, at the level written, still at 440 Hz on both
// channels (zero crossings and Goertzel: plain resampling would move it to
// 440 times the speed).
void expect_stretched_tone(const std::vector<int16_t>& heard, double speed) {
    ASSERT_EQ(heard.size() % 2, 0u);
    const size_t frames = heard.size() / 2;
    size_t first = frames, last = 0;
    for (size_t f = 0; f < frames; f++)
        if (std::abs(int(heard[2 * f])) > 3000) {
            first = std::min(first, f);
            last = f;
        }
    ASSERT_LT(first, last) << "no tone in " << frames << " frames";
    // The middle of the tone.
    const size_t a = first + (last - first) / 5, b = last - (last - first) / 5;
    // The tone's length as its energy over the power of its middle: the
    // stretcher's windows soften the edges without changing the sum.
    double energy = 0, middle = 0;
    for (size_t f = 0; f < frames; f++) energy += double(heard[2 * f]) * heard[2 * f];
    for (size_t f = a; f < b; f++) middle += double(heard[2 * f]) * heard[2 * f];
    const double length = energy / (middle / double(b - a));
    // Within 2% and the stretcher's window at the edges (512 frames).
    const double expected = TONE_FRAMES / speed, margin = expected * 0.02 + 512;
    EXPECT_NEAR(length, expected, margin);
    EXPECT_NEAR(double(last - first), expected, margin);
    EXPECT_NEAR(std::sqrt(middle / double(b - a)), 12000 / std::sqrt(2.0), 12000 / std::sqrt(2.0) * 0.05);
    for (size_t channel : {0, 1}) {
        size_t crossings = 0;
        for (size_t f = a + 1; f < b; f++)
            if ((heard[2 * (f - 1) + channel] < 0) != (heard[2 * f + channel] < 0)) crossings++;
        const double hz = crossings / 2.0 / (double(b - a) / TONE_RATE);
        EXPECT_NEAR(hz, 440, 5) << "channel " << channel;
        const double at_440 = goertzel(heard, 2 * a + channel, 2 * b, 2, TONE_RATE, 440);
        const double shifted = goertzel(heard, 2 * a + channel, 2 * b, 2, TONE_RATE, 440 * speed);
        EXPECT_GT(at_440, 100 * shifted) << "channel " << channel;
    }
}

#define REQUIRE_STRETCHER()                                                                 \
    do {                                                                                    \
        if (audio_out::stretch_refusal(1.5)) {                                              \
            if (std::getenv("CI")) FAIL() << "librubberband2 is not installed";             \
            GTEST_SKIP() << "librubberband2 is not installed";                              \
        }                                                                                   \
    } while (0)

}  // namespace

// The tone played at a speed into the null sink, which keeps what it plays;
// `played` counts the file's frames.
TEST(AudioOut, OtherSpeedsKeepThePitchAndScaleTheLength) {
    REQUIRE_STRETCHER();
    for (double speed : {1.5, 0.5, 2.0}) {
        SCOPED_TRACE(speed);
        auto rec = std::make_shared<audio_out::Recording>();
        auto out = audio_out::open_queue(TONE_RATE, 2, speed, audio_out::recording_null_sink(rec));
        ASSERT_TRUE(out.ok()) << out.error();
        play_tone(std::move(*out));
        std::lock_guard<std::mutex> hold(rec->lock);
        expect_stretched_tone(rec->samples, speed);
    }
}

// The end of what was written, at 2 through the stretcher on a stepped
// device: once `played` reaches `written`, the device has been given all of
// a closing beep (its 0.08 s at half the length) and nothing after it; the
// stretcher used to hold back its last window until silence pushed it out,
// after it counted as played.
TEST(AudioOut, AtAnotherSpeedTheEndIsPlayedBeforeItCounts) {
    REQUIRE_STRETCHER();
    constexpr uint32_t rate = 44100;
    constexpr size_t silence = rate / 10, beep = rate * 8 / 100;
    std::vector<int16_t> mono(silence + beep, 0);
    for (size_t i = 0; i < beep; i++)
        mono[silence + i] = int16_t(std::lround(12000 * std::sin(2 * M_PI * 1000 * double(i) / rate)));
    Stepper st;
    auto out = audio_out::open_queue(rate, 1, 2.0, [&st](uint32_t r, uint16_t ch, double speed) {
        return audio_out::stretched(std::unique_ptr<audio_out::Sink>(new StepSink(&st)), r, ch, speed);
    });
    ASSERT_TRUE(out.ok()) << out.error();
    ASSERT_TRUE((*out)->write(mono.data(), mono.size()).ok());
    std::vector<int16_t> heard;
    for (int parts = 0; parts < 1000 && (*out)->played() < mono.size(); parts++) st.step();
    ASSERT_EQ((*out)->played(), mono.size());
    {
        // The parts the device has finished (the next one has begun).
        std::lock_guard<std::mutex> hold(st.m);
        for (size_t i = 0; i < st.allowed && i < st.played.size(); i++)
            heard.insert(heard.end(), st.played[i].begin(), st.played[i].end());
    }
    size_t first = heard.size(), last = 0;
    for (size_t i = 0; i < heard.size(); i++)
        if (std::abs(int(heard[i])) > 3000) first = std::min(first, i), last = i;
    ASSERT_LT(first, last) << "no beep in " << heard.size() << " samples";
    EXPECT_NEAR(double(last - first), beep / 2.0, beep / 2.0 * 0.02 + 512);
    // The beep ends the output: its last window fades out, with no silence
    // after it.
    size_t quiet = 0;
    while (quiet < heard.size() && std::abs(int(heard[heard.size() - 1 - quiet])) <= 30) quiet++;
    EXPECT_LT(quiet, 64u) << heard.size();
}

// The default ALSA output at 1.5, on an ALSA configuration of the test's own
// whose default device is ALSA's file plugin: what ALSA was given is read
// back from its file.
TEST(AudioOut, TheAlsaOutputPlaysOtherSpeedsStretched) {
    REQUIRE_STRETCHER();
    if (auto probe = audio_out::alsa_sink(8000, 1, 1.0); !probe.ok() && probe.error() == "ALSA is not available") {
        if (std::getenv("CI")) FAIL() << "libasound2 is not installed";
        GTEST_SKIP() << "libasound2 is not installed";
    }
    const std::string dir = ::testing::TempDir() + "alsa_stretch_" + std::to_string(::getpid());
    ASSERT_EQ(std::system(("rm -rf " + dir + " && mkdir -p " + dir).c_str()), 0);
    const std::string raw = dir + "/played.raw", conf = dir + "/asound.conf";
    std::ofstream(conf) << "pcm.!default { type file slave { pcm { type null } } file \"" << raw
                        << "\" format \"raw\" }\n";
    const char* had = std::getenv("ALSA_CONFIG_PATH");
    const std::string saved = had ? had : "";
    ::setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
    auto out = audio_out::open_queue(TONE_RATE, 2, 1.5);
    if (out.ok()) play_tone(std::move(*out));
    if (had) ::setenv("ALSA_CONFIG_PATH", saved.c_str(), 1);
    else ::unsetenv("ALSA_CONFIG_PATH");
    ASSERT_TRUE(out.ok()) << out.error();
    std::ifstream in(raw, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> heard(bytes.size() / 4 * 2);
    std::memcpy(heard.data(), bytes.data(), heard.size() * 2);
    std::system(("rm -rf " + dir).c_str());
    expect_stretched_tone(heard, 1.5);
}

TEST(AudioOut, AlsaSinkAnswersAndSpeedTexts) {
    EXPECT_EQ(audio_out::speed_text(1.5), "1.5");
    EXPECT_EQ(audio_out::speed_text(2), "2");
    EXPECT_EQ(audio_out::speed_text(0.1), "0.1");
    // Without an exponent whatever the size (the text had 64 bytes of
    // whatever the stack held for a speed past them).
    for (double speed : {1e300, -1e300, 1.7976931348623157e308, 5e-324, 1e-300}) {
        const std::string text = audio_out::speed_text(speed);
        EXPECT_EQ(text.find_first_not_of("-0123456789."), std::string::npos) << text;
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), speed) << text;
        EXPECT_EQ(text.size(), std::abs(speed) > 1 ? size_t(std::log10(std::abs(speed))) + 1 + (speed < 0)
                                                    : size_t(-std::floor(std::log10(speed))) + 2)
            << text;
    }
    // Speeds the stretcher does not play are refused before any device opens.
    for (double speed : {0.1, 5.0, 0.0, -1.0, std::nan(""), 1e300}) {
        auto refused = audio_out::null_sink(44100, 2, speed);
        ASSERT_FALSE(refused.ok()) << speed;
        EXPECT_EQ(refused.error(), "AudioQueue does not support playback at " + audio_out::speed_text(speed) + "x");
        auto queue = audio_out::open_queue(44100, 2, speed, audio_out::null_sink);
        EXPECT_FALSE(queue.ok()) << speed;
    }
    EXPECT_EQ(audio_out::null_sink(44100, 2, 5.0).error(), "AudioQueue does not support playback at 5x");
    // Without a sound card the open fails with ALSA's own text, at any speed;
    // with one it plays.
    for (double speed : {1.0, 1.5}) {
        auto opened = audio_out::open_queue(44100, 2, speed);
        if (!opened.ok()) {
            EXPECT_EQ(opened.error().rfind("ALSA", 0), 0u) << opened.error();
        }
    }
}
