// stream/sink: the output interface of a broadcast (`Sink`) and the records
// that cross it. The publisher thread alone drives a sink: start once, then
// the packets in order, then close (only after a successful start).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "stream/stream.h"

namespace tavun::stream {

struct AudioInfo {
    std::vector<uint8_t> config;  // AudioSpecificConfig, OpusHead, or empty for µ-law
    uint32_t sample_rate = 0;
    uint16_t channels = 0;
    AudioCodec codec = AudioCodec::Aac;
};

struct StreamInfo {
    std::optional<AudioInfo> audio;
    uint32_t width = 0, height = 0;
    uint32_t fps = 1;
    uint32_t bitrate = 0;
    bool video = false;
};

// Nothing, or the message that ends the broadcast.
using SinkError = std::optional<std::string>;

class Sink {
public:
    virtual ~Sink() = default;
    virtual SinkError start(const StreamInfo&) { return std::nullopt; }
    virtual SinkError video(const VideoPacket& packet) = 0;
    virtual SinkError audio(const AudioPacket& packet) = 0;
    virtual bool keyframe_requested() { return false; }
    virtual void close() {}
};

}  // namespace tavun::stream
