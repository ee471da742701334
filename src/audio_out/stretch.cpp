// Playback at another speed with the pitch kept: Rubber Band's real-time
// stretcher between the output queue and its device.
#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include "audio_out/audio_out.h"

namespace tavun::audio_out {

namespace {

using support::fail;

// librubberband's C interface (its state is opaque here).
struct RubberBand {
    void* (*make)(unsigned rate, unsigned channels, int options, double time_ratio, double pitch_scale);
    void (*drop)(void* state);
    void (*set_max_process_size)(void* state, unsigned frames);
    void (*process)(void* state, const float* const* input, unsigned frames, int final);
    int (*available)(const void* state);
    unsigned (*retrieve)(const void* state, float* const* output, unsigned frames);
    void (*reset)(void* state);
    // Rubber Band 3's alignment (absent from older libraries): the zeros to
    // feed before the input and the output frames that then come first and
    // stand for none of it.
    unsigned (*start_pad)(const void* state);
    unsigned (*start_delay)(const void* state);
};

// The stretcher works block by block as audio comes (its real-time mode),
// with the library's finer engine: the faster one loses most of a steady
// tone's level when it slows down (a 440 Hz sine played at 0.5 comes out
// about a ninth as loud). Everything else is left at the defaults.
constexpr int OPTION_PROCESS_REAL_TIME = 0x00000001;
constexpr int OPTION_ENGINE_FINER = 0x20000000;

const RubberBand* rubber_band() {
    static const RubberBand* loaded = []() -> const RubberBand* {
        void* h = ::dlopen("librubberband.so.2", RTLD_NOW | RTLD_LOCAL);
        if (!h) return nullptr;
        static RubberBand r;
        r.make = reinterpret_cast<decltype(r.make)>(::dlsym(h, "rubberband_new"));
        r.drop = reinterpret_cast<decltype(r.drop)>(::dlsym(h, "rubberband_delete"));
        r.set_max_process_size =
            reinterpret_cast<decltype(r.set_max_process_size)>(::dlsym(h, "rubberband_set_max_process_size"));
        r.process = reinterpret_cast<decltype(r.process)>(::dlsym(h, "rubberband_process"));
        r.available = reinterpret_cast<decltype(r.available)>(::dlsym(h, "rubberband_available"));
        r.retrieve = reinterpret_cast<decltype(r.retrieve)>(::dlsym(h, "rubberband_retrieve"));
        r.reset = reinterpret_cast<decltype(r.reset)>(::dlsym(h, "rubberband_reset"));
        r.start_pad = reinterpret_cast<decltype(r.start_pad)>(::dlsym(h, "rubberband_get_preferred_start_pad"));
        r.start_delay = reinterpret_cast<decltype(r.start_delay)>(::dlsym(h, "rubberband_get_start_delay"));
        if (!r.make || !r.drop || !r.set_max_process_size || !r.process || !r.available || !r.retrieve || !r.reset)
            return nullptr;
        return &r;
    }();
    return loaded;
}

constexpr size_t BLOCK_FRAMES = 1024;

int16_t to_sample(float v) {
    const float s = std::round(v * 32768.0f);
    return static_cast<int16_t>(std::clamp(s, -32768.0f, 32767.0f));
}

class StretchSink final : public Sink {
public:
    StretchSink(const RubberBand* rb, void* state, std::unique_ptr<Sink> inner, uint16_t channels, double speed)
        : rb_(rb), state_(state), inner_(std::move(inner)), channels_(std::max<uint16_t>(channels, 1)), speed_(speed),
          in_(channels_), out_(channels_), in_ptrs_(channels_), out_ptrs_(channels_) {
        rb_->set_max_process_size(state_, BLOCK_FRAMES);
        for (size_t c = 0; c < channels_; c++) {
            in_[c].assign(BLOCK_FRAMES, 0.0f);
            in_ptrs_[c] = in_[c].data();
            out_[c].assign(BLOCK_FRAMES, 0.0f);
            out_ptrs_[c] = out_[c].data();
        }
        played_.reserve(BLOCK_FRAMES * channels_);
        align();
    }
    ~StretchSink() override {
        // The device first: it may still be inside a `play` of its own.
        inner_.reset();
        rb_->drop(state_);
    }

    // The buffer is stretched in blocks the library takes whole; each part
    // of the result is played as soon as the stretcher has it, so the call
    // returns after about the buffer's duration divided by the speed.
    std::optional<std::string> play(const int16_t* samples, size_t count) override {
        return stretch(samples, count, false);
    }
    // The stretcher is told the input ends here, so what its window holds
    // comes out and is played now; it then starts afresh for what follows.
    std::optional<std::string> play_last(const int16_t* samples, size_t count) override {
        auto e = stretch(samples, count, true);
        rb_->reset(state_);
        align();
        return e;
    }
    void interrupt() override { inner_->interrupt(); }

private:
    // The output follows the input with no delay of its own: the stretcher
    // is fed its start padding of zeros, and the output frames that stand
    // for it are dropped as they come. Without them the output ran that
    // much behind what counted as played, and the end after the clock.
    void align() {
        in_frames_ = out_frames_ = 0;
        pad_ = rb_->start_pad ? rb_->start_pad(state_) : 0;
        drop_ = rb_->start_delay ? rb_->start_delay(state_) : 0;
        for (auto& c : in_) std::fill(c.begin(), c.end(), 0.0f);
        while (pad_ > 0) {
            const unsigned k = unsigned(std::min<size_t>(pad_, BLOCK_FRAMES));
            rb_->process(state_, in_ptrs_.data(), k, 0);
            pad_ -= k;
            discard();
        }
    }
    // Drops the ready output that stands for the start padding.
    void discard() {
        while (drop_ > 0) {
            const int ready = rb_->available(state_);
            if (ready <= 0) return;
            const unsigned n = rb_->retrieve(state_, out_ptrs_.data(),
                                             unsigned(std::min<size_t>({size_t(ready), BLOCK_FRAMES, drop_})));
            if (n == 0) return;
            drop_ -= n;
        }
    }
    std::optional<std::string> stretch(const int16_t* samples, size_t count, bool final) {
        const size_t frames = count / channels_;
        for (size_t at = 0; at < frames || (final && at == 0);) {
            const size_t k = std::min(BLOCK_FRAMES, frames - at);
            for (size_t c = 0; c < channels_; c++)
                for (size_t f = 0; f < k; f++) in_[c][f] = float(samples[(at + f) * channels_ + c]) / 32768.0f;
            at += k;
            in_frames_ += k;
            const bool ends = final && at >= frames;
            rb_->process(state_, in_ptrs_.data(), unsigned(k), ends ? 1 : 0);
            if (auto e = drain(ends)) return e;
            if (k == 0) break;
        }
        return std::nullopt;
    }
    // Plays what the stretcher has ready. After the input's end, no more
    // than the input's own length at the speed: the rest of the stretcher's
    // last window is silence past the end.
    std::optional<std::string> drain(bool ended = false) {
        discard();
        const uint64_t length = uint64_t(std::llround(double(in_frames_) / speed_));
        for (int ready = rb_->available(state_); ready > 0; ready = rb_->available(state_)) {
            unsigned n = rb_->retrieve(state_, out_ptrs_.data(), unsigned(std::min<size_t>(size_t(ready), BLOCK_FRAMES)));
            if (n == 0) break;
            if (ended) n = unsigned(std::min<uint64_t>(n, length - std::min(length, out_frames_)));
            out_frames_ += n;
            if (n == 0) continue;
            played_.resize(size_t(n) * channels_);
            for (size_t f = 0; f < n; f++)
                for (size_t c = 0; c < channels_; c++) played_[f * channels_ + c] = to_sample(out_[c][f]);
            if (auto e = inner_->play(played_.data(), played_.size())) return e;
        }
        return std::nullopt;
    }

    const RubberBand* rb_;
    void* state_;
    std::unique_ptr<Sink> inner_;
    size_t channels_;
    double speed_;
    std::vector<std::vector<float>> in_, out_;
    std::vector<float*> in_ptrs_, out_ptrs_;
    std::vector<int16_t> played_;
    size_t pad_ = 0, drop_ = 0;
    uint64_t in_frames_ = 0, out_frames_ = 0;  // since the last start, the padding and its output left out
};

class RecordingSink final : public Sink {
public:
    RecordingSink(std::unique_ptr<Sink> paced, std::shared_ptr<Recording> into)
        : paced_(std::move(paced)), into_(std::move(into)) {}
    std::optional<std::string> play(const int16_t* samples, size_t count) override {
        {
            std::lock_guard<std::mutex> hold(into_->lock);
            into_->samples.insert(into_->samples.end(), samples, samples + count);
        }
        return paced_->play(samples, count);
    }
    void interrupt() override { paced_->interrupt(); }

private:
    std::unique_ptr<Sink> paced_;
    std::shared_ptr<Recording> into_;
};

}  // namespace

std::optional<std::string> stretch_refusal(double speed) {
    if (speed == 1.0) return std::nullopt;
    const std::string refused = "AudioQueue does not support playback at " + speed_text(speed) + "x";
    if (!(speed >= MIN_SPEED && speed <= MAX_SPEED)) return refused;
    if (!rubber_band()) return refused;
    return std::nullopt;
}

support::TextResult<std::unique_ptr<Sink>> stretched(std::unique_ptr<Sink> inner, uint32_t rate, uint16_t channels,
                                                     double speed) {
    if (speed == 1.0) return inner;
    if (auto refused = stretch_refusal(speed)) return fail(*refused);
    const RubberBand* rb = rubber_band();
    void* state = rb->make(std::max<uint32_t>(rate, 1), std::max<uint16_t>(channels, 1), OPTION_PROCESS_REAL_TIME | OPTION_ENGINE_FINER,
                           1.0 / speed, 1.0);
    if (!state) return fail("AudioQueue does not support playback at " + speed_text(speed) + "x");
    return std::unique_ptr<Sink>(new StretchSink(rb, state, std::move(inner), channels, speed));
}

SinkFactory recording_null_sink(std::shared_ptr<Recording> into) {
    return [into](uint32_t rate, uint16_t channels, double speed) -> support::TextResult<std::unique_ptr<Sink>> {
        if (auto refused = stretch_refusal(speed)) return fail(*refused);
        auto paced = null_sink(rate, channels, 1.0);
        if (!paced) return fail(paced.error());
        return stretched(std::unique_ptr<Sink>(new RecordingSink(std::move(*paced), into)), rate, channels, speed);
    };
}

}  // namespace tavun::audio_out
