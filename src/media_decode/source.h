// media_decode: the frame-source interface of the media code. A
// `VideoSource` gives out the decoded frames of one moving-picture input in
// presentation order (`VideoFrame`, sharing its picture by reference
// count), describes itself with a `VideoInfo` fixed when it is opened, and
// may gather decoded audio (`AudioChunk`) for a caller that plays it. The
// sources themselves (GIF, image lists) are in sources.h, on this
// interface elsewhere. No module record.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "image_codec/image.h"
#include "support/result.h"

namespace tavun::media_decode {

struct VideoInfo {
    std::optional<uint64_t> frames;
    std::string kind;  // "mp4", "gif", "sequence", "mjpeg", "mjpeg-avi", "stream"
    uint64_t duration_ms = 0;
    uint64_t frame_ms = 0;
    double fps = 0;
    uint32_t width = 0, height = 0;  // after rotation
    bool has_audio = false;
};

struct VideoFrame {
    std::shared_ptr<const image_codec::RgbaImage> image;
    uint64_t pts_ms = 0;
    uint64_t duration_ms = 0;
};

struct AudioChunk {
    std::vector<int16_t> samples;
    uint64_t pts_ms = 0;
    uint32_t sample_rate = 0;
    uint16_t channels = 0;
};

class VideoSource {
public:
    virtual ~VideoSource() = default;
    // Operations in slot order.
    virtual const VideoInfo& info() const = 0;
    virtual support::TextResult<std::monostate> seek(uint64_t ms) = 0;
    // The next frame, none at the end, or an error text.
    virtual support::TextResult<std::optional<VideoFrame>> next_frame() = 0;
    // The audio gathered since the last call; sources without audio keep
    // this default.
    virtual std::vector<AudioChunk> take_audio() { return {}; }
};

}  // namespace tavun::media_decode
