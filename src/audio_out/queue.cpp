// The output queue over its device thread, and the ALSA and null sinks.
#include <dlfcn.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "audio_out/audio_out.h"

namespace tavun::audio_out {

namespace {

using support::fail;
using Clock = std::chrono::steady_clock;

constexpr size_t BUFFERS = 3;
constexpr size_t BUFFER_FRAMES = 1024;
constexpr size_t QUEUE_FRAMES = 8192;
// Counts samples where the two sizes above count frames, so a piece is 512 frames in stereo.
// `write` waits for room piece by piece, which lets a caller pass more than the whole queue holds.
// A piece must not exceed the queue's limit, or no wait could make room for it.
constexpr size_t PIECE = 1024;

// Two threads meet here: callers append to `pending_` in `write`, and the device thread moves
// samples from there into `buffers_` in `run` and plays them. `lock_` guards the queue, the
// counters and `stop_`; it is not held while the sink plays, so writers and `played` carry on
// meanwhile. `buffers_` is played without the lock because after construction only the device
// thread touches it.
class Queue final : public PcmOut {
public:
    Queue(std::unique_ptr<Sink> sink, uint32_t rate, uint16_t channels)
        : sink_(std::move(sink)), rate_(rate), channels_(channels) {
        const size_t samples = size_t{std::max<uint16_t>(channels, 1)} * BUFFER_FRAMES;
        for (auto& b : buffers_) b.assign(samples, 0);
    }
    // Kept apart from the constructor so that the thread starts on a complete object, and so that
    // the destructor still runs when no thread could be created.
    void start() { device_ = std::thread([this] { run(); }); }
    ~Queue() override {
        {
            // The flag is set before the interrupt: `run` looks at it once `play` returns, and
            // would otherwise go on to another buffer.
            std::lock_guard<std::mutex> hold(lock_);
            stop_ = true;
        }
        sink_->interrupt();
        space_.notify_all();
        // The join has to end before the members go, since `run` uses the sink, the buffers and
        // the lock until it returns. The thread is not joinable when `start` threw.
        if (device_.joinable()) device_.join();
    }

    support::TextResult<std::monostate> write(const int16_t* s, size_t n) override {
        std::unique_lock<std::mutex> hold(lock_);
        if (n == 0) return std::monostate{};
        const size_t limit = size_t{channels_} * QUEUE_FRAMES;
        for (size_t at = 0; at < n;) {
            const size_t k = std::min(PIECE, n - at);
            // Each piece gets its own two seconds, so a long write may take longer as a whole
            // while the device keeps taking samples.
            const auto deadline = Clock::now() + std::chrono::seconds(2);
            while (pending_.size() + k > limit) {
                if (Clock::now() > deadline || stop_) return fail("AudioQueue output stalled");
                space_.wait_until(hold, deadline);
            }
            pending_.insert(pending_.end(), s + at, s + at + k);
            at += k;
        }
        written_ += n / std::max<uint16_t>(channels_, 1);
        return std::monostate{};
    }
    uint64_t played() const override {
        std::lock_guard<std::mutex> hold(lock_);
        // Pieces of a long write can already have been played while `written_` still lacks the
        // whole call, so the result is capped to keep played at or below written.
        return std::min<uint64_t>(played_ / std::max<uint16_t>(channels_, 1), written_);
    }
    uint64_t written() const override {
        std::lock_guard<std::mutex> hold(lock_);
        return written_;
    }
    void reset() override {
        std::lock_guard<std::mutex> hold(lock_);
        pending_.clear();
        // Buffers already filled still play after a reset, but without a count they add nothing to
        // the new `played_`.
        for (auto& c : slot_counts_) c.reset();
        played_ = 0;
        written_ = 0;
    }
    uint32_t sample_rate() const override { return rate_; }
    uint16_t channels() const override { return channels_; }

private:
    // The device thread: plays the buffers in turn; each one that comes back
    // is refilled from the queue and played again.
    void run() {
        for (size_t i = 0;; i = (i + 1) % BUFFERS) {
            // The buffer that holds the end of what was written (nothing
            // after it in the buffers filled since or in the queue) is
            // played as the last, the device's held-back part with it.
            size_t last = 0;
            {
                // With 1500 mono frames queued at once, buffers 0, 1 and 2 take 1024, 476 and 0
                // samples. Buffer 0 goes to `play`, as buffer 1 still counts 476. Buffer 1 finds
                // nothing later and goes to `play_last` with 476 samples, its silent tail left
                // out. Buffer 2 counts 0 and is played whole as silence.
                std::lock_guard<std::mutex> hold(lock_);
                bool later = !pending_.empty();
                for (size_t k = 1; k < BUFFERS; k++) later = later || slot_counts_[(i + k) % BUFFERS].value_or(0) > 0;
                if (!later) last = slot_counts_[i].value_or(0);
            }
            auto e = last > 0 ? sink_->play_last(buffers_[i].data(), last) : sink_->play(buffers_[i].data(), buffers_[i].size());
            if (e) {
                // The device has gone: writers find no more room and stall.
                (void)e;
                return;
            }
            std::unique_lock<std::mutex> hold(lock_);
            if (stop_) return;
            size_t from_queue = 0;
            // The whole buffer is rewritten each round, zeros included, or samples of its last
            // round would be heard again.
            for (auto& v : buffers_[i]) {
                if (!pending_.empty()) {
                    v = pending_.front();
                    pending_.pop_front();
                    from_queue++;
                } else {
                    v = 0;
                }
            }
            // Samples count as played when their buffer comes back; a buffer
            // filled before a reset counts nothing.
            if (slot_counts_[i]) played_ += *slot_counts_[i];
            slot_counts_[i] = from_queue;
            hold.unlock();
            space_.notify_all();
        }
    }

    std::unique_ptr<Sink> sink_;
    mutable std::mutex lock_;
    std::condition_variable space_;
    std::deque<int16_t> pending_;
    std::vector<int16_t> buffers_[BUFFERS];
    // Samples of written audio in each buffer, the silence left out; empty from the start or a
    // reset until the buffer is next filled.
    std::optional<uint64_t> slot_counts_[BUFFERS];
    uint64_t played_ = 0;  // samples
    uint64_t written_ = 0;  // frames
    bool stop_ = false;
    std::thread device_;
    uint32_t rate_;
    uint16_t channels_;
};

class NullSink final : public Sink {
public:
    NullSink(uint32_t rate, uint16_t channels) : rate_(std::max<uint32_t>(rate, 1)), channels_(std::max<uint16_t>(channels, 1)) {}
    std::optional<std::string> play(const int16_t*, size_t count) override {
        const auto frames = count / channels_;
        std::unique_lock<std::mutex> hold(lock_);
        // 1024 frames at 48000 Hz wait 21333 microseconds. `stop_` stays set, so calls after an
        // interrupt return without waiting.
        wake_.wait_for(hold, std::chrono::microseconds(frames * 1000000 / rate_), [&] { return stop_; });
        return std::nullopt;
    }
    void interrupt() override {
        std::lock_guard<std::mutex> hold(lock_);
        stop_ = true;
        wake_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable wake_;
    bool stop_ = false;
    uint32_t rate_;
    uint16_t channels_;
};

void quiet(const char*, int, const char*, int, const char*, ...) {}

// libasound's few calls, opened at run time.
struct Alsa {
    int (*open)(void**, const char*, int, int);
    int (*set_params)(void*, int, int, unsigned, unsigned, int, unsigned);
    long (*writei)(void*, const void*, unsigned long);
    int (*recover)(void*, int, int);
    int (*close)(void*);
    const char* (*strerror)(int);
};

const Alsa* alsa() {
    // Loaded on the first call and kept for the whole process, a failure included: a library
    // missing then is not looked for again. The handle is not closed, as the stored pointers lead
    // into it.
    static const Alsa* loaded = []() -> const Alsa* {
        void* h = ::dlopen("libasound.so.2", RTLD_LAZY | RTLD_LOCAL);
        if (!h) return nullptr;
        static Alsa a;
        a.open = reinterpret_cast<decltype(a.open)>(::dlsym(h, "snd_pcm_open"));
        a.set_params = reinterpret_cast<decltype(a.set_params)>(::dlsym(h, "snd_pcm_set_params"));
        a.writei = reinterpret_cast<decltype(a.writei)>(::dlsym(h, "snd_pcm_writei"));
        a.recover = reinterpret_cast<decltype(a.recover)>(::dlsym(h, "snd_pcm_recover"));
        a.close = reinterpret_cast<decltype(a.close)>(::dlsym(h, "snd_pcm_close"));
        a.strerror = reinterpret_cast<decltype(a.strerror)>(::dlsym(h, "snd_strerror"));
        if (!a.open || !a.set_params || !a.writei || !a.recover || !a.close || !a.strerror) return nullptr;
        // The library prints its own complaints (no card, say) to standard
        // error; its error texts reach the caller through the results.
        using Handler = void (*)(const char*, int, const char*, int, const char*, ...);
        if (auto set = reinterpret_cast<int (*)(Handler)>(::dlsym(h, "snd_lib_error_set_handler")))
            set(&quiet);
        return &a;
    }();
    return loaded;
}

class AlsaSink final : public Sink {
public:
    AlsaSink(const Alsa* a, void* pcm, uint16_t channels) : a_(a), pcm_(pcm), channels_(std::max<uint16_t>(channels, 1)) {}
    ~AlsaSink() override { a_->close(pcm_); }
    std::optional<std::string> play(const int16_t* s, size_t count) override {
        unsigned long frames = count / channels_;
        while (frames > 0) {
            // The device may take fewer frames than offered; the loop goes on with the rest,
            // moving `s` by samples, that is frames times channels.
            long n = a_->writei(pcm_, s, frames);
            if (n < 0) {
                // After a recovered error, such as an underrun, the same frames are offered again.
                // One that cannot be recovered ends the play, and with it the device thread.
                if (a_->recover(pcm_, int(n), 1) < 0) return std::string("ALSA: ") + a_->strerror(int(n));
                continue;
            }
            frames -= (unsigned long)n;
            s += size_t(n) * channels_;
        }
        return std::nullopt;
    }

private:
    const Alsa* a_;
    void* pcm_;
    uint16_t channels_;
};

}  // namespace

std::string speed_text(double speed) {
    // Shortest fixed form that reads back the same double. Room for every
    // double: 309 digits before the point, 0. and 324 after it.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, speed, std::chars_format::fixed);
    if (r.ec != std::errc()) return "?";
    return std::string(buf, r.ptr);
}

support::TextResult<std::unique_ptr<Sink>> alsa_sink(uint32_t rate, uint16_t channels, double speed) {
    const Alsa* a = alsa();
    if (!a) return fail("ALSA is not available");
    if (auto refused = stretch_refusal(speed)) return fail(*refused);
    void* pcm = nullptr;
    if (int e = a->open(&pcm, "default", 0 /* playback */, 0); e < 0 || !pcm)
        return fail(std::string("ALSA: ") + a->strerror(e));
    // Signed 16-bit little-endian (2), interleaved read/write access (3),
    // resampling allowed, 100 ms of device latency.
    if (int e = a->set_params(pcm, 2, 3, channels, rate, 1, 100000); e < 0) {
        // No `AlsaSink` owns the handle yet, so this path has to close it.
        a->close(pcm);
        return fail(std::string("ALSA: ") + a->strerror(e));
    }
    return stretched(std::unique_ptr<Sink>(new AlsaSink(a, pcm, channels)), rate, channels, speed);
}

support::TextResult<std::unique_ptr<Sink>> null_sink(uint32_t rate, uint16_t channels, double speed) {
    return stretched(std::unique_ptr<Sink>(new NullSink(rate, channels)), rate, channels, speed);
}

support::TextResult<std::unique_ptr<PcmOut>> open_queue(uint32_t rate, uint16_t channels, double speed,
                                                        const SinkFactory& make) {
    // The speed ends here, in the sink; the queue and its counters know nothing of it.
    auto sink = make ? make(rate, channels, speed) : alsa_sink(rate, channels, speed);
    if (!sink) return fail(sink.error());
    auto q = std::make_unique<Queue>(std::move(*sink), rate, channels);
    try {
        q->start();
    } catch (const std::system_error&) {
        return fail("AudioQueueStart failed (-1): no sound output");
    }
    return std::unique_ptr<PcmOut>(std::move(q));
}

}  // namespace tavun::audio_out
