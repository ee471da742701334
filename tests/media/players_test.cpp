// The players on a device stepped by the test (a virtual clock): the file
// player's clock in whole device buffers, pause, a play past the end, the
// stall of a device that stops taking audio; the stream output's reopening
// on format changes and its dropping while disabled.
#include <gtest/gtest.h>

#include <optional>

#include <atomic>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "media/media_support.h"
#include "media_audio/media_audio.h"
#include "media_decode/avi.h"
#include "support/eventually.h"

using namespace tavun;

namespace {

struct Device {
    std::mutex m;
    std::condition_variable cv;
    uint64_t entered = 0, allowed = 0;
    bool stop = false;
    std::atomic<int> opened{0};
    std::vector<std::pair<uint32_t, uint16_t>> formats;

    void step() {
        std::unique_lock<std::mutex> hold(m);
        allowed++;
        cv.notify_all();
        // Until the player has taken the buffer and come back for the next:
        // its count of played frames has moved by then.
        cv.wait(hold, [&] { return entered > allowed || stop; });
    }
};

class StepSink final : public audio_out::Sink {
public:
    explicit StepSink(Device* d) : d_(d) {}
    std::optional<std::string> play(const int16_t*, size_t) override {
        std::unique_lock<std::mutex> hold(d_->m);
        const uint64_t me = d_->entered++;
        d_->cv.notify_all();
        d_->cv.wait(hold, [&] { return d_->allowed > me || stopped_; });
        return std::nullopt;
    }
    void interrupt() override {
        std::lock_guard<std::mutex> hold(d_->m);
        stopped_ = true;
        d_->cv.notify_all();
    }

private:
    Device* d_;
    bool stopped_ = false;
};

audio_out::SinkFactory on(Device* d) {
    return [d](uint32_t rate, uint16_t channels, double) -> support::TextResult<std::unique_ptr<audio_out::Sink>> {
        {
            std::lock_guard<std::mutex> hold(d->m);
            d->formats.emplace_back(rate, channels);
            // A new output starts its own count of buffers.
            d->entered = d->allowed = 0;
        }
        d->opened++;
        return std::unique_ptr<audio_out::Sink>(new StepSink(d));
    };
}

using tavun_test::eventually;

std::string wav(uint32_t rate, size_t frames) {
    auto le = [](uint32_t v, int n) {
        std::string s;
        for (int i = 0; i < n; i++) s.push_back(char(v >> (8 * i)));
        return s;
    };
    std::string fmt = le(1, 2) + le(1, 2) + le(rate, 4) + le(rate * 2, 4) + le(2, 2) + le(16, 2);
    return media_decode::riff_chunk("RIFF", "WAVE" + media_decode::riff_chunk("fmt ", fmt) +
                                                media_decode::riff_chunk("data", std::string(frames * 2, '\x01')));
}

class Players : public media_test::Scratch {};

}  // namespace

TEST_F(Players, FileClockFollowsTheDeviceAndStopsWhenItStalls) {
    media_test::write_file(path("a.wav"), wav(8000, 8000));
    Device d;
    auto p = media_audio::AudioPlayer::spawn(path("a.wav"), on(&d));
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(p->clock_ms().has_value());
    // While the device is stepped by hand, a loaded machine may leave it
    // untouched for longer than the stall limit: the limit is lengthened
    // until the stall itself is the point.
    struct LongStallLimit {
        LongStallLimit() { media_audio::set_stall_limit(std::chrono::seconds(60)); }
        ~LongStallLimit() { media_audio::set_stall_limit(std::chrono::seconds(2)); }
    };
    std::optional<LongStallLimit> long_limit(std::in_place);
    p->play(-5, 1);
    ASSERT_TRUE(eventually([&] { return p->clock_ms() == 0.0; }));
    // Three buffers of silence, then the first buffer of audio comes back:
    // 1024 frames at 8000 Hz.
    for (int i = 0; i < 4; i++) d.step();
    EXPECT_TRUE(eventually([&] { return p->clock_ms() == 128.0; })) << p->clock_ms().value_or(-1);
    // The second buffer took the rest of the 250 ms lead written at the
    // start (976 frames): nothing more was written while nothing played.
    d.step();
    EXPECT_TRUE(eventually([&] { return p->clock_ms() == 250.0; })) << p->clock_ms().value_or(-1);
    p->pause();
    EXPECT_FALSE(p->clock_ms().has_value());
    long_limit.reset();
    // From 500 ms at the same speed: the output is reset, not reopened.
    p->play(500.7, 1);
    ASSERT_TRUE(eventually([&] { return p->clock_ms() == 500.0; }));
    EXPECT_EQ(d.opened.load(), 1);
    // The device takes nothing more: after 2 seconds, not before, the clock
    // is none.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return !p->clock_ms().has_value(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1900));
    // A play past the end has nothing to write: the clock is none at once,
    // not at a stall, which the long limit puts out of reach.
    long_limit.emplace();
    p->play(5000, 1);
    EXPECT_TRUE(eventually([&] { return d.opened.load() == 2; }));
    EXPECT_TRUE(eventually([&] { return !p->clock_ms().has_value(); }));
}

namespace {

// A device under the time-stretcher that keeps what it is given and takes
// one part at a time, when the test steps it.
struct Heard {
    std::mutex m;
    std::condition_variable cv;
    uint64_t entered = 0, allowed = 0;
    bool stop = false;
    std::vector<int16_t> samples;
};

class HeardSink final : public audio_out::Sink {
public:
    explicit HeardSink(Heard* h) : h_(h) {}
    std::optional<std::string> play(const int16_t* s, size_t count) override {
        std::unique_lock<std::mutex> hold(h_->m);
        const uint64_t me = h_->entered++;
        h_->cv.notify_all();
        h_->cv.wait(hold, [&] { return h_->allowed > me || h_->stop; });
        if (!h_->stop) h_->samples.insert(h_->samples.end(), s, s + count);
        return std::nullopt;
    }
    void interrupt() override {
        std::lock_guard<std::mutex> hold(h_->m);
        h_->stop = true;
        h_->cv.notify_all();
    }

private:
    Heard* h_;
};

}  // namespace

// A file of 0.5 s of silence and a closing 0.2 s beep played at 2: every
// sample of the beep is heard (0.1 s of it at that speed) before the clock
// ends; the time-stretcher held back its last 0.06 s. The device is stepped
// one part at a time, its samples counted.
TEST_F(Players, AtAnotherSpeedTheEndIsHeardBeforeTheClockEnds) {
    if (audio_out::stretch_refusal(2)) {
        if (std::getenv("CI")) FAIL() << "librubberband2 is not installed";
        GTEST_SKIP() << "librubberband2 is not installed";
    }
    constexpr uint32_t rate = 44100;
    constexpr size_t silence = rate / 2, beep = rate / 5;
    std::vector<int16_t> mono(silence + beep, 0);
    for (size_t i = 0; i < beep; i++)
        mono[silence + i] = int16_t(std::lround(12000 * std::sin(2 * M_PI * 1000 * double(i) / rate)));
    auto le = [](uint32_t v, int n) {
        std::string s;
        for (int i = 0; i < n; i++) s.push_back(char(v >> (8 * i)));
        return s;
    };
    const std::string fmt = le(1, 2) + le(1, 2) + le(rate, 4) + le(rate * 2, 4) + le(2, 2) + le(16, 2);
    media_test::write_file(path("beep.wav"),
                           media_decode::riff_chunk("RIFF", "WAVE" + media_decode::riff_chunk("fmt ", fmt) +
                                                                media_decode::riff_chunk("data", std::string(reinterpret_cast<const char*>(mono.data()), mono.size() * 2))));
    Heard h;
    auto factory = [&h](uint32_t r, uint16_t ch, double speed) {
        return audio_out::stretched(std::unique_ptr<audio_out::Sink>(new HeardSink(&h)), r, ch, speed);
    };
    auto p = media_audio::AudioPlayer::spawn(path("beep.wav"), factory);
    ASSERT_NE(p, nullptr);
    p->play(0, 2);
    ASSERT_TRUE(eventually([&] { return p->clock_ms().has_value(); }));
    // Step until the clock ends; the samples heard by then.
    std::vector<int16_t> heard;
    for (int parts = 0; parts < 20000; parts++) {
        {
            std::unique_lock<std::mutex> hold(h.m);
            h.allowed++;
            h.cv.notify_all();
            h.cv.wait_for(hold, std::chrono::seconds(2), [&] { return h.entered > h.allowed; });
        }
        // The player's thread looks at the device every 5 ms. A look that
        // comes late only costs another step of silence in what is heard.
        std::this_thread::sleep_for(std::chrono::milliseconds(8));
        if (p->clock_ms().has_value()) continue;
        std::lock_guard<std::mutex> hold(h.m);
        heard = h.samples;
        break;
    }
    p.reset();
    size_t first = heard.size(), last = 0;
    for (size_t i = 0; i < heard.size(); i++)
        if (std::abs(int(heard[i])) > 3000) first = std::min(first, i), last = i;
    ASSERT_LT(first, last) << "no beep in " << heard.size() << " samples";
    // The beep's length within 2% and the stretcher's window at its edges.
    EXPECT_NEAR(double(last - first), beep / 2.0, beep / 2.0 * 0.02 + 512);
}

TEST_F(Players, AFileThatDoesNotDecodeLeavesTheClockNone) {
    media_test::write_file(path("zero.wav"), wav(0, 10));
    Device d;
    auto p = media_audio::AudioPlayer::spawn(path("zero.wav"), on(&d));
    ASSERT_NE(p, nullptr);
    p->play(0, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(p->clock_ms().has_value());
    EXPECT_EQ(d.opened.load(), 0);
}

TEST(StreamOutput, ReopensOnFormatChangesAndDropsWhileDisabled) {
    Device d;
    auto s = media_audio::StreamOutput::spawn(on(&d));
    ASSERT_NE(s, nullptr);
    auto chunk = [](uint32_t rate, uint16_t ch) {
        media_decode::AudioChunk c;
        c.samples.assign(size_t{ch} * 100, 5);
        c.sample_rate = rate;
        c.channels = ch;
        return c;
    };
    s->submit({chunk(48000, 2)});  // disabled: dropped
    s->configure(true, 1.0f);
    s->submit({});
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(d.opened.load(), 0);
    s->submit({chunk(48000, 2), chunk(48000, 2)});
    s->submit({chunk(44100, 1), chunk(44100, 1)});
    ASSERT_TRUE(eventually([&] { return d.opened.load() == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(d.opened.load(), 2);
    {
        std::lock_guard<std::mutex> hold(d.m);
        EXPECT_EQ(d.formats, (std::vector<std::pair<uint32_t, uint16_t>>{{48000, 2}, {44100, 1}}));
    }
    // Disabling and enabling again closes the output; the same format then
    // opens anew.
    s->configure(false, 1.0f);
    s->configure(true, 0.5f);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    s->submit({chunk(44100, 1)});
    EXPECT_TRUE(eventually([&] { return d.opened.load() == 3; }));
}
