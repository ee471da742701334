// audio_out: interleaved 16-bit PCM played on the default sound output.
// `PcmOut` is what every consumer programs against; `Queue` is its one
// implementation: a bounded software queue (8192 frames) in front of three
// device buffers of 1024 frames that a device thread plays in turn, refilling
// each from the queue (silence when it runs dry) as it comes back. `write`
// blocks while the queue is full, which paces a producer to real time, and
// fails after 2 seconds without room ("AudioQueue output stalled");
// `played` counts the frames of buffers that have come back.
//
// The device under the queue is a `Sink`: ALSA's libasound opened at run
// time (the default output), or one a caller gives (a clock-paced null sink
// here, a stepped one in tests). A speed other than 1 puts Rubber Band's
// time-stretcher (librubberband.so.2, opened at run time) in front of the
// device: the queue hands it buffers of the file's frames, the device plays
// them stretched to their duration divided by the speed with the pitch
// kept, so `played` still counts the file's frames. The buffer that takes
// the end of what was written goes to the device's `play_last`, which
// flushes the stretcher's window, so the end counts as played once heard.
// No module record.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/result.h"

namespace tavun::audio_out {

class PcmOut {
public:
    virtual ~PcmOut() = default;
    // Operations in slot order.
    virtual support::TextResult<std::monostate> write(const int16_t* samples, size_t count) = 0;
    virtual uint64_t played() const = 0;   // frames
    virtual uint64_t written() const = 0;  // frames
    virtual void reset() = 0;
    virtual uint32_t sample_rate() const = 0;
    virtual uint16_t channels() const = 0;
};

// The device: plays one buffer, returning when the device has taken it (about
// its duration for a real device). `interrupt` makes a blocked `play` return
// soon; it is called once, when the output closes.
class Sink {
public:
    virtual ~Sink() = default;
    virtual std::optional<std::string> play(const int16_t* samples, size_t count) = 0;
    // Plays the last samples there are for now and whatever the device
    // still holds back of earlier ones (the time-stretcher's window),
    // returning once all of it has been played; a plain device plays them
    // as `play` does. The queue calls it for a buffer that holds the end of
    // what was written, so that the end is heard before it counts.
    virtual std::optional<std::string> play_last(const int16_t* samples, size_t count) { return play(samples, count); }
    virtual void interrupt() {}
};
using SinkFactory =
    std::function<support::TextResult<std::unique_ptr<Sink>>(uint32_t rate, uint16_t channels, double speed)>;

// The default output through ALSA: "ALSA is not available" without
// libasound, "ALSA: {text}" when the device refuses; a speed other than 1
// plays through the time-stretcher (below), or fails as it refuses.
support::TextResult<std::unique_ptr<Sink>> alsa_sink(uint32_t rate, uint16_t channels, double speed);
// A sink that plays nothing and takes each buffer after its duration (after
// the time-stretch at a speed other than 1).
support::TextResult<std::unique_ptr<Sink>> null_sink(uint32_t rate, uint16_t channels, double speed);

// The speeds the time-stretcher plays.
inline constexpr double MIN_SPEED = 0.25, MAX_SPEED = 4;
// Why a speed cannot be played: none for 1 and for a speed within
// MIN_SPEED..MAX_SPEED while librubberband can be opened; otherwise
// "AudioQueue does not support playback at {speed}x".
std::optional<std::string> stretch_refusal(double speed);
// `inner` played at `speed` with the pitch kept (`inner` itself at 1): each
// buffer is stretched and the result played on `inner` as it comes out, so
// a buffer is taken after its duration divided by the speed.
support::TextResult<std::unique_ptr<Sink>> stretched(std::unique_ptr<Sink> inner, uint32_t rate, uint16_t channels,
                                                     double speed);

// What a recording null sink has played, in order (after any time-stretch).
struct Recording {
    std::mutex lock;
    std::vector<int16_t> samples;
};
// Null sinks, paced as `null_sink`, that keep every sample they play.
SinkFactory recording_null_sink(std::shared_ptr<Recording> into);

// Opens an output on the sink `make` gives (ALSA when empty) and starts its
// device thread with three buffers of silence.
support::TextResult<std::unique_ptr<PcmOut>> open_queue(uint32_t rate, uint16_t channels, double speed,
                                                        const SinkFactory& make = {});
inline support::TextResult<std::unique_ptr<PcmOut>> open(uint32_t rate, uint16_t channels) {
    return open_queue(rate, channels, 1.0);
}

// The plain decimal form of a speed: 1.5, 2, 0.25.
std::string speed_text(double speed);

}  // namespace tavun::audio_out
