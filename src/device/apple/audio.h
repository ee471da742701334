// device/apple/audio: the microphone through an AudioToolbox input queue
// (three 50 ms buffers of 16-bit interleaved PCM handed to a sink on
// AudioToolbox's thread), the availability of a default input device, and
// M4A (AAC) files written with ExtAudioFile in 4096-frame chunks.
//
// An M4A file is written to a private temporary file beside the target and
// renamed over it only when every write succeeded, so a failed write leaves
// the earlier file (or none); missing directories are made with mode 0700.
// A `Recording` keeps its samples until a write succeeds, so a failed stop
// can be retried. Every function is looked up by name; a missing one is an
// error text.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "device/audio.h"

namespace tavun::device::apple::audio {

inline constexpr uint32_t LPCM = 0x6c70636d;         // 'lpcm'
inline constexpr uint32_t AAC = 0x61616320;          // 'aac '
inline constexpr uint32_t M4A_FILE = 0x6d346166;     // 'm4af'
inline constexpr uint32_t CLIENT_FORMAT = 0x63666d74;  // 'cfmt'
inline constexpr uint32_t DEFAULT_INPUT = 0x64496e20;  // 'dIn '
inline constexpr uint32_t SCOPE_GLOBAL = 0x676c6f62;   // 'glob'
inline constexpr size_t CHUNK_FRAMES = 4096;
inline constexpr int BUFFERS = 3;

struct StreamFormat {  // AudioStreamBasicDescription
    double sample_rate;
    uint32_t format_id, format_flags, bytes_per_packet, frames_per_packet, bytes_per_frame, channels, bits, reserved;
};
static_assert(sizeof(StreamFormat) == 40);
struct QueueBuffer {  // AudioQueueBuffer
    uint32_t capacity;
    void* data;
    uint32_t byte_size;
    void* user_data;
    uint32_t packet_capacity;
    void* packets;
    uint32_t packet_count;
};
struct BufferList {  // AudioBufferList of one buffer
    uint32_t count;
    struct {
        uint32_t channels;
        uint32_t byte_size;
        void* data;
    } buffer;
};

StreamFormat capture_format(uint32_t rate, uint16_t channels);
// (rate / 20) x 2 x channels bytes: 50 ms of audio.
uint32_t buffer_bytes(uint32_t rate, uint16_t channels);

using Sink = std::function<void(const int16_t* samples, size_t count)>;

class Capture {
public:
    static std::variant<std::unique_ptr<Capture>, std::string> start(uint32_t rate, uint16_t channels, Sink sink);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    struct Context;

private:
    Capture(std::shared_ptr<std::atomic<bool>> stop, void* queue, Context* context)
        : stop_(std::move(stop)), queue_(queue), context_(context) {}
    std::shared_ptr<std::atomic<bool>> stop_;
    void* queue_;
    Context* context_;
};

// The input callback (AudioToolbox's thread).
void on_input_buffer(void* user, void* queue, QueueBuffer* buffer, const void* start_time, uint32_t packets,
                     const void* descriptions);

bool available();
struct InputDevice {
    int64_t id;
    std::string name;
};
std::vector<InputDevice> devices();

std::optional<std::string> write_m4a(const std::string& path, const std::vector<int16_t>& samples, uint32_t rate,
                                     uint16_t channels);

// A microphone recording into the hub's sample store (pause, levels about
// ten times a second to the level callback), written as M4A by `stop`.
class Recording {
public:
    static std::variant<std::unique_ptr<Recording>, std::string> start(uint32_t rate, uint16_t channels,
                                                                       std::optional<Callback> level);
    void pause(bool paused);
    // Ends the capture (once) and writes the samples; they are dropped only
    // when the write succeeded.
    std::optional<std::string> stop(const std::string& path);
    size_t samples();

private:
    Recording(uint32_t rate, uint16_t channels) : rate_(rate), channels_(channels) {}
    uint32_t rate_;
    uint16_t channels_;
    std::shared_ptr<device::audio::Shared> shared_ = std::make_shared<device::audio::Shared>();
    std::unique_ptr<Capture> capture_;
};

}  // namespace tavun::device::apple::audio
