// device/audio: the Microphone and AudioRecorder classes and the recorder
// objects.
//
// A recorder keeps its samples (signed 16-bit, interleaved) in a record
// shared with its capture thread, which reads ALSA's capture device
// (TAVUN_ALSA_DEVICE or "default", libasound opened at run time); in
// virtual-device mode the simulated microphone feeds it every 50 ms of the
// virtual clock (a WAV file named by the simulated value "microphone",
// looped, else a 440 Hz tone at half amplitude). A level callback gets the
// peak about ten times a second. Recordings are WAV files, written to a
// temporary file beside the target and renamed over it; the samples are
// kept until a write succeeds, so a failed stop can be retried. M4A needs
// an AAC encoder this platform does not have and is refused at start.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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

Answer call_static(std::string_view cls, std::string_view method, Args args);
Answer construct(Args args);

}  // namespace tavun::device::audio
