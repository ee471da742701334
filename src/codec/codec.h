// codec: the decoder interfaces of the media code. `AudioDecoder` turns
// compressed audio packets into interleaved 16-bit PCM; `VideoDecoder` turns
// H.264 access units (start-code form) into `Picture`s. The MP3 and Opus
// decoders implement `AudioDecoder`; the platform decoders are not built
// here. Decoders are handed out as owned objects behind the interface and
// released by destroying them. No module record.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image_codec/image.h"
#include "support/result.h"

namespace tavun::codec {

class AudioDecoder {
public:
    virtual ~AudioDecoder() = default;
    // Operations in slot order.
    virtual support::TextResult<std::vector<int16_t>> decode(const uint8_t* data, size_t len) = 0;
    virtual uint32_t sample_rate() const = 0;
    virtual uint16_t channels() const = 0;
};

struct Picture {
    image_codec::RgbaImage image;
    int64_t pts = 0;  // microseconds
};

class VideoDecoder {
public:
    virtual ~VideoDecoder() = default;
    virtual support::TextResult<std::vector<Picture>> decode(const uint8_t* data, size_t len, int64_t pts_us) = 0;
    virtual support::TextResult<std::vector<Picture>> flush() = 0;
    virtual std::string name() const = 0;
};

}  // namespace tavun::codec
