// device/audio: the Microphone and AudioRecorder classes and the recorder
// objects.
//
// A recorder keeps its samples (signed 16-bit, interleaved) in a record
// shared with its capture thread, which reads ALSA's capture device
// (libasound opened at run time): for the "device" option N of 0 or more
// card N's first device through the plug layer ("plughw:N", the card
// numbers `arecord -l` shows), else TAVUN_ALSA_DEVICE or "default"; in
// virtual-device mode the simulated microphone feeds it every 50 ms of the
// virtual clock (a WAV file named by the simulated value "microphone",
// looped, else a 440 Hz tone at half amplitude). A level callback gets the
// peak about ten times a second. Recordings are WAV files, written to a
// temporary file beside the target and renamed over it; the samples are
// kept until a write succeeds, so a failed stop can be retried. M4A needs
// an AAC encoder this platform does not have and is refused at start,
// unless a platform microphone is set (`set_platform`), which then records
// and writes M4A.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "device/events.h"
#include "device/hub.h"

namespace tavun::device::audio {

struct Shared {
    std::mutex lock;
    std::vector<int16_t> samples;
    std::optional<Callback> level_callback;
    uint64_t frames_since_report = 0;
    double peak = 0;
    bool paused = false;
};

// Appends a chunk (dropped while paused) and reports the level every rate /
// 10 frames.
void push_samples(Shared& shared, uint32_t rate, uint16_t channels, const std::vector<int16_t>& chunk);
// Frames first .. first + count - 1 of the simulated microphone.
std::vector<int16_t> virtual_samples(uint64_t first, uint64_t count, uint32_t rate, uint16_t channels);
// The samples as a WAV file at the path (through a temporary file beside
// it); "cannot write {path}: {error}".
std::optional<std::string> write_audio(const std::string& path, const std::vector<int16_t>& samples, uint32_t rate,
                                       uint16_t channels);

// A recorder's shared sample buffer with its rate and channel count, for
// readers on other threads (the stream publisher); nothing when the handle
// names no AudioRecorder or the recorder is inside one of its own calls.
struct Tap {
    std::shared_ptr<Shared> buffer;
    uint32_t rate = 0;
    uint16_t channels = 0;
};
std::optional<Tap> tap(uint64_t handle);
// The platform's own microphone and M4A files (the Apple bridge's when its
// platform is present); null goes back to ALSA and WAV only.
struct PlatformAudio {
    bool (*available)();
    // Feeds the shared record (push_samples) until the handle is dropped.
    std::variant<std::shared_ptr<void>, std::string> (*capture)(std::shared_ptr<Shared> shared, uint32_t rate,
                                                                uint16_t channels);
    std::optional<std::string> (*write_m4a)(const std::string& path, const std::vector<int16_t>& samples, uint32_t rate,
                                            uint16_t channels);
};
// The pointer must outlive its use.
void set_platform(const PlatformAudio* platform);
// Whether the machine has an input to record from (the platform's answer,
// else whether the default ALSA capture device opens).
bool input_present();

Answer call_static(std::string_view cls, std::string_view method, Args args);
// The static methods call_static takes on the class, lower case: the one
// at `index`, null past the last.
const char* static_method_at(std::string_view cls, size_t index);
Answer construct(Args args);

}  // namespace tavun::device::audio
