// PCM output on a device stepped by the test (a virtual clock): the written
// and played counters in whole device buffers, reset, the stall after 2
// seconds without room, the clock-paced null sink, and the ALSA sink's
// answers.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "audio_out/audio_out.h"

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
    while ((*out)->played() < 1024 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(3))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ((*out)->played(), 1024u);
    // Three buffers of silence and one of samples: about 256 ms at 16 kHz.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(240));
}

TEST(AudioOut, AlsaSinkAnswersAndSpeedTexts) {
    EXPECT_EQ(audio_out::speed_text(1.5), "1.5");
    EXPECT_EQ(audio_out::speed_text(2), "2");
    EXPECT_EQ(audio_out::speed_text(0.1), "0.1");
    auto fast = audio_out::alsa_sink(44100, 2, 1.5);
    ASSERT_FALSE(fast.ok());
    EXPECT_TRUE(fast.error() == "ALSA is not available" || fast.error() == "AudioQueue does not support playback at 1.5x")
        << fast.error();
    // Without a sound card the open fails with ALSA's own text; with one it
    // plays.
    auto normal = audio_out::open(44100, 2);
    if (!normal.ok()) {
        EXPECT_EQ(normal.error().rfind("ALSA", 0), 0u) << normal.error();
    }
}
