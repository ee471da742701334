// media_decode sources: choosing the frame source of a path
// (`media_decode::open`: GIF, MJPEG AVI, concatenated JPEG images, image
// sequences by directory, numbered pattern or wildcard), the list source
// that decodes one still picture per frame, the GIF source, and the natural
// order and wildcard match of sequence names, and the MP4 source over an
// H.264 decoder (the platform's, or one a caller gives). A live-stream URL
// given to `open` opens its receiver.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/codec.h"
#include "media_decode/source.h"

namespace tavun::media_decode {

// The source for a path or URL. A live-stream URL
// (`stream::receive::is_stream_url`) opens as a `LiveSource` with 10 s for
// reaching and probing the stream, its error text unchanged. An existing
// regular file always opens as a
// file by its first bytes, whatever its name holds ('%', '*', an image
// extension); only a path that is not one is read as a directory or a
// pattern. `fps` sets the rate of sequences (default 24) and concatenated
// JPEG files (default 25).
support::TextResult<std::unique_ptr<VideoSource>> open(const std::string& path, std::optional<double> fps = {});

// The three list sources and the GIF source, as `open` chooses them.
support::TextResult<std::unique_ptr<VideoSource>> open_sequence(const std::string& path, std::optional<double> fps);
support::TextResult<std::unique_ptr<VideoSource>> open_mjpeg(const std::string& path, std::optional<double> fps);
support::TextResult<std::unique_ptr<VideoSource>> open_mjpeg_avi(const std::string& path);
support::TextResult<std::unique_ptr<VideoSource>> open_gif(const std::string& path);

// The MP4 source: H.264 samples decoded through `make_decoder` (the
// platform's codec::h264_decoder for a file when empty), pictures given out in
// presentation order after the track's edit list, turned by its rotation.
using H264Factory = std::function<support::TextResult<std::unique_ptr<codec::VideoDecoder>>(
    const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps)>;
support::TextResult<std::unique_ptr<VideoSource>> open_mp4(const std::string& path, H264Factory make_decoder = {});

// Natural order: digit runs compare by value, letters without case.
struct NaturalSegment {
    std::string text;
    uint64_t number = 0;
    bool operator==(const NaturalSegment&) const = default;
};
std::vector<NaturalSegment> natural_key(std::string_view s);
int natural_cmp(std::string_view a, std::string_view b);

// Whole-name match: '?' one character, '*' any run, ASCII case ignored.
bool glob_match(std::string_view pattern, std::string_view name);

// The JPEG images of concatenated JPEG bytes, as (offset, size).
std::vector<std::pair<uint64_t, uint32_t>> jpeg_ranges(std::string_view bytes);

// The first audio stream's (sample rate, channels) in the first 64 KiB of an
// AVI file; nothing on any trouble.
std::optional<std::pair<uint32_t, uint16_t>> avi_audio_format(const std::string& path);

}  // namespace tavun::media_decode
