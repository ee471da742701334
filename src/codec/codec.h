// codec: the decoder interfaces of the media code. `AudioDecoder` turns
// compressed audio packets into interleaved 16-bit PCM; `VideoDecoder` turns
// H.264 access units (start-code form) into `Picture`s. The MP3 and Opus
// decoders implement `AudioDecoder`. The pixel conversions turn the layouts platform decoders deliver
// (BGRA with a row stride, planar YUV, NV12/NV21, YUYV) into `RgbaImage`s,
// the YUV ones with the picture's matrix and range (`YuvColour`): every
// 8-bit YUV video picture and camera frame reaches RGB through them. Decoders are handed out as owned objects behind the interface and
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
    // The caller will drop the picture of this time (a seek decodes from
    // the sync sample before its target): it comes back with no pixels,
    // saving its conversion. Decoders that cannot skip convert it anyway.
    virtual void skip_picture(int64_t /*pts_us*/) {}
};

// What a decoder is opened for: pictures as they arrive (a live stream, a
// call), or a whole file read ahead, where pictures may be decoded several
// at a time on frame threads and come back later.
enum class DecodeUse : uint8_t { Live, File };

// 32-bit B,G,R,A pixels, rows `stride` bytes apart, into opaque pixels (the
// source alpha is ignored). Rows or pixels the source bytes do not hold stay
// opaque black.
image_codec::RgbaImage bgra_to_rgba(uint32_t width, uint32_t height, const uint8_t* src, size_t len, size_t stride);

// A byte plane with its row stride.
struct Plane {
    const uint8_t* data = nullptr;
    size_t len = 0;
    size_t stride = 0;
};

// The matrix coefficients of a YUV picture (BT.2020 is its non-constant
// luminance form; SMPTE 240M the early HD one) and whether its samples use the full 0-255 range or the
// limited one (luma 16-235, chroma 16-240).
enum class YuvMatrix : uint8_t { Bt601, Bt709, Bt2020, Smpte240 };
struct YuvColour {
    YuvMatrix matrix = YuvMatrix::Bt601;
    bool full_range = false;
    bool operator==(const YuvColour&) const = default;
};

// The colour of a picture from its matrix_coefficients code point (ITU-T
// H.273: the VUI of H.264 and HEVC, the MP4 colr box, FFmpeg's colorspace):
// 1 BT.709; 5, 6 (and 4) BT.601; 7 SMPTE 240M; 9, 10 BT.2020. Any other code, 2
// (unspecified) among them, is taken as players take it: BT.709 for an HD
// picture (wider than 1024 or taller than 576), BT.601 otherwise.
YuvColour yuv_colour(int matrix_code, bool full_range, uint32_t width, uint32_t height);
// The matrix an untagged picture of that size is taken to have.
YuvMatrix default_matrix(uint32_t width, uint32_t height);
// The H.273 matrix_coefficients code point of a matrix (1, 6, 7 or 9).
int matrix_code(YuvMatrix m);

// The integer coefficients of RGB to limited-range YUV in 1/256:
// Y = ((y[0] R + y[1] G + y[2] B + 128) >> 8) + 16, U and V alike about 128.
struct RgbToYuv {
    int y[3], u[3], v[3];
};
const RgbToYuv& rgb_to_yuv(YuvMatrix m);

// Planar 8-bit YUV, chroma subsampled by 2^chroma_shift_x horizontally and
// 2^chroma_shift_y vertically (1, 1: 4:2:0; 1, 0: 4:2:2; 0, 0: 4:4:4), to
// opaque RGB with the colour's integer coefficients. The picture is cut into
// row bands converted on up to 8 worker threads, all joined before the call
// returns. Luma outside its plane reads black, chroma outside its plane
// 128; chroma is used unfiltered over its block.
image_codec::RgbaImage yuv_to_rgba(uint32_t width, uint32_t height, Plane y, Plane u, Plane v, unsigned chroma_shift_x,
                                   unsigned chroma_shift_y, const YuvColour& colour);
// 4:2:0 YUV, BT.601 limited range unless told.
image_codec::RgbaImage i420_to_rgba(uint32_t width, uint32_t height, Plane y, Plane u, Plane v,
                                    const YuvColour& colour = {});
// Packed 4:2:2, Y0 U Y1 V per two pixels (YUYV), rows `width * 2` bytes;
// pixels the bytes do not reach stay opaque black. One thread.
image_codec::RgbaImage yuyv_to_rgba(uint32_t width, uint32_t height, const uint8_t* data, size_t len,
                                    const YuvColour& colour = {});
// Semi-planar 4:2:0: U,V pairs (NV12), or V,U pairs when `v_first` (NV21).
image_codec::RgbaImage nv12_to_rgba(uint32_t width, uint32_t height, Plane y, Plane uv, bool v_first,
                                    const YuvColour& colour = {});

}  // namespace tavun::codec

namespace tavun::codec {

// The platform decoders: H.264 on the system's video decompression framework
// and AAC on its audio converter, both opened by name at run time; where the
// frameworks do not exist, FFmpeg's decoders (stream/ffmpeg.h), and where
// its libraries are missing too the error texts
// "H.264 decoder: {library} is not available" and
// "AAC decoder: {library} is not available". An empty SPS or PPS is refused
// first ("H.264 decoder: the stream has no SPS / PPS"), then an SPS whose
// pictures would pass the decoder's budget (stream::h264::picture_budget).
support::TextResult<std::unique_ptr<VideoDecoder>> h264_decoder(const std::vector<uint8_t>& sps,
                                                               const std::vector<uint8_t>& pps,
                                                               DecodeUse use = DecodeUse::Live);
support::TextResult<std::unique_ptr<AudioDecoder>> aac_decoder(const std::vector<uint8_t>& asc);

// A new MP3 decoder (mp3::Mp3Decoder) in its initial state.
std::unique_ptr<AudioDecoder> mp3_decoder();

// The library handle of a system framework, opened once per name (a failure
// is kept too), or nothing where it does not exist. Once the platform's
// backends are selected (device/apple/backends.h), frameworks open through
// the opener they set, the bridge's loader, as the encoders' do.
void* platform_framework(const std::string& name);
using FrameworkOpener = void* (*)(const char* name);
void set_framework_opener(FrameworkOpener opener);  // nullptr: the system paths

}  // namespace tavun::codec
