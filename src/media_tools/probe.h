// media_tools probe and frames: what a media file holds (`media_info`:
// container, duration, picture size and rate, audio format, codecs, bit
// rate, rotation, tags) and the picture of a video or image at a time
// (`ClipSource`, `frame_at`). Live-stream URLs are not probed here: no
// stream receiver is built, and a path never connects because of its name.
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

support::TextResult<MediaInfo> media_info(const std::string& path);

// A still image, or a video source with a frame cursor.
class ClipSource {
public:
    // Names ending in .png, .jpg, .jpeg, .bmp or .ppm (any case) are still
    // images; everything else opens with media_decode::open.
    static support::TextResult<ClipSource> open(const std::string& path);
    // The picture shown at `ms`, or nothing when the source has none.
    support::TextResult<std::shared_ptr<const image_codec::RgbaImage>> frame_at_ms(uint64_t ms);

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
