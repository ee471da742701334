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
        if (!r.make || !r.drop || !r.set_max_process_size || !r.process || !r.available || !r.retrieve) return nullptr;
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
    StretchSink(const RubberBand* rb, void* state, std::unique_ptr<Sink> inner, uint16_t channels)
        : rb_(rb), state_(state), inner_(std::move(inner)), channels_(std::max<uint16_t>(channels, 1)),
          in_(channels_), out_(channels_), in_ptrs_(channels_), out_ptrs_(channels_) {
        rb_->set_max_process_size(state_, BLOCK_FRAMES);
        for (size_t c = 0; c < channels_; c++) {
            in_[c].assign(BLOCK_FRAMES, 0.0f);
            in_ptrs_[c] = in_[c].data();
            out_[c].assign(BLOCK_FRAMES, 0.0f);
            out_ptrs_[c] = out_[c].data();
        }
        played_.reserve(BLOCK_FRAMES * channels_);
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
        size_t frames = count / channels_;
        for (size_t at = 0; at < frames;) {
            const size_t k = std::min(BLOCK_FRAMES, frames - at);
            for (size_t c = 0; c < channels_; c++)
                for (size_t f = 0; f < k; f++) in_[c][f] = float(samples[(at + f) * channels_ + c]) / 32768.0f;
            rb_->process(state_, in_ptrs_.data(), unsigned(k), 0);
            at += k;
            if (auto e = drain()) return e;
        }
        return std::nullopt;
    }
    void interrupt() override { inner_->interrupt(); }

private:
    // Plays what the stretcher has ready.
    std::optional<std::string> drain() {
        for (int ready = rb_->available(state_); ready > 0; ready = rb_->available(state_)) {
            const unsigned n = rb_->retrieve(state_, out_ptrs_.data(), unsigned(std::min<size_t>(size_t(ready), BLOCK_FRAMES)));
            if (n == 0) break;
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
    std::vector<std::vector<float>> in_, out_;
    std::vector<float*> in_ptrs_, out_ptrs_;
    std::vector<int16_t> played_;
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
    return std::unique_ptr<Sink>(new StretchSink(rb, state, std::move(inner), channels));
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
