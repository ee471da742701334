// media_tools probe and frames: what a media file holds (`media_info`:
// container, duration, picture size and rate, audio format, codecs, bit
// rate, rotation, tags) and the picture of a video or image at a time
// (`ClipSource`, `frame_at`). A live-stream URL given to `media_info` (and
// the `media_info` built-in) is probed through its receiver.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "image_codec/image.h"
#include "media_decode/source.h"
#include "support/result.h"

namespace tavun::media_tools {

struct MediaInfo {
    std::optional<uint64_t> frames;
    std::optional<uint64_t> bitrate;
    std::string format;
    std::vector<std::pair<std::string, std::string>> tags;
    std::optional<std::string> video_codec;
    std::optional<std::string> audio_codec;
    uint64_t duration_ms = 0;
    double fps = 0;
    uint32_t width = 0, height = 0;
    uint32_t sample_rate = 0;
    int32_t rotation = 0;
    uint16_t channels = 0;
    bool has_video = false, has_audio = false;

    explicit MediaInfo(std::string f) : format(std::move(f)) {}
};

// A live-stream URL (`stream::receive::is_stream_url`): its receiver opened
// and probed, 10 s for each, then closed; format "srt", "rtmp", "webrtc" or
// "hls", the H.264 picture size and the audio format as the probe found
// them, no duration. Anything else is read as a file path.
support::TextResult<MediaInfo> media_info(const std::string& path);

// A still image, or a video source with a frame cursor.
class ClipSource {
public:
    // Names ending in .png, .jpg, .jpeg, .bmp or .ppm (any case) are still
    // images; everything else opens with media_decode::open.
    static support::TextResult<ClipSource> open(const std::string& path);
    // A source that shows one picture at every time (a timeline's text
    // layers, already rasterised).
    static ClipSource still(std::shared_ptr<const image_codec::RgbaImage> picture);
    // The picture shown at `ms`, or nothing when the source has none.
    support::TextResult<std::shared_ptr<const image_codec::RgbaImage>> frame_at_ms(uint64_t ms);
    // A video source decodes from now on up to `frames` frames ahead on a
    // thread of its own (media_decode/read_ahead.h); the pictures given
    // are the same. Nothing for a still picture.
    void read_ahead(size_t frames);

private:
    std::shared_ptr<const image_codec::RgbaImage> still_;
    std::unique_ptr<media_decode::VideoSource> video_;
    std::optional<media_decode::VideoFrame> current_, next_;
    bool primed_ = false;
};

// The picture at `seconds`, scaled to width x height (0 keeps the aspect
// from the other side; both 0 keep the size).
support::TextResult<image_codec::RgbaImage> frame_at(const std::string& path, uint32_t width, uint32_t height,
                                                     double seconds);

}  // namespace tavun::media_tools
