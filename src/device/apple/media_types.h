// The plain structures and callback types the platform's media frameworks
// (CoreMedia, VideoToolbox, AudioToolbox) take and give by value or by
// pointer. The codecs that call those frameworks and the fake frameworks
// the tests install both use these, so a function resolved from either has
// exactly the type its caller calls it through.
#pragma once

#include <cstdint>

namespace tavun::device::apple::media {

struct CMTime {
    int64_t value;
    int32_t timescale;
    uint32_t flags;
    int64_t epoch;
};
struct CMSampleTimingInfo {
    CMTime duration, pts, dts;
};

// VTCompressionOutputCallback: refcon, frame refcon, status, info flags, sample.
using EncodeOutput = void (*)(void*, void*, int32_t, uint32_t, void*);
// VTDecompressionOutputCallback: refcon, frame refcon, status, info flags,
// image, presentation time, duration.
using DecodeOutput = void (*)(void*, void*, int32_t, uint32_t, void*, CMTime, CMTime);
struct DecodeOutputRecord {
    DecodeOutput callback;
    void* refcon;
};

// AudioStreamBasicDescription.
struct Asbd {
    double rate;
    uint32_t format, flags, bytes_per_packet, frames_per_packet, bytes_per_frame, channels, bits, reserved;
};
struct AudioBuffer {
    uint32_t channels, size;
    void* data;
};
struct AudioBufferList {
    uint32_t count;
    AudioBuffer buffers[1];
};
// AudioStreamPacketDescription.
struct PacketDescription {
    int64_t start;
    uint32_t frames, size;
};
// AudioConverterComplexInputDataProc.
using InputProc = int32_t (*)(void*, uint32_t*, AudioBufferList*, PacketDescription**, void*);

}  // namespace tavun::device::apple::media
