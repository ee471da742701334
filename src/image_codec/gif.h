// image_codec GIF: the frame-by-frame decoder of GIF87a/GIF89a files
// (disposal methods, delays, transparency, interlace, seeking), the first
// frame for image_codec::decode, and the GIF89a writer with an exact
// palette or per-frame median-cut palettes and LZW. The decoder checks the
// logical screen and every frame against the pixel limit and clips frames
// to the screen, so no frame is drawn outside the canvas.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "image_codec/image.h"
#include "image_codec/result.h"

namespace tavun::image_codec::gif {

// `count` colours of three bytes (R, G, B) from `offset`, as opaque pixel
// words; "GIF: truncated colour table" when they are not all there.
Result<std::vector<uint32_t>> read_colour_table(std::string_view bytes, size_t offset, size_t count);

struct FrameEntry {
    size_t offset = 0;  // the image descriptor's "," in the file
    uint32_t delay_ms = 0;
    uint8_t disposal = 0;
    bool transparent = false;
    uint8_t transparent_index = 0;
};

struct Frame {
    RgbaImage image;  // the composed canvas, logical screen size
    uint32_t delay_ms = 0;
};

class GifDecoder {
public:
    // Lists the frames; pixel data is decoded lazily. `max_pixels` bounds
    // the logical screen and every frame.
    static Result<GifDecoder> create(std::string data, uint64_t max_pixels = MAX_PIXELS);

    // Nothing once every frame has been returned; the index advances even
    // when the frame fails.
    std::optional<Result<Frame>> next_frame();
    // Decodes one frame onto the canvas (after the previous frame's disposal).
    std::optional<Error> decode_frame(const FrameEntry& entry);
    // Afterwards next_frame returns frame `index`, composed over those before.
    std::optional<Error> seek_frame(size_t index);
    void rewind();

    std::vector<uint32_t> delays() const;
    const std::vector<FrameEntry>& frames() const { return frames_; }
    std::optional<uint16_t> loop_count() const { return loop_count_; }
    uint16_t width() const { return width_; }
    uint16_t height() const { return height_; }
    size_t next_index() const { return next_; }

private:
    GifDecoder() = default;

    std::string data_;
    uint64_t max_pixels_ = MAX_PIXELS;
    std::vector<uint32_t> global_;
    std::vector<FrameEntry> frames_;
    std::vector<uint32_t> canvas_;
    size_t next_ = 0;
    // The disposal still to apply before the next frame is drawn.
    uint8_t pending_method_ = 0;
    uint32_t pending_x_ = 0, pending_y_ = 0, pending_w_ = 0, pending_h_ = 0;
    std::vector<uint32_t> saved_;  // canvas before the frame, for method 3
    std::optional<uint16_t> loop_count_;
    uint16_t width_ = 0, height_ = 0;
};

// The first composed frame; the decoder's own errors as they are ("GIF: no
// image data" for a file without an image).
Result<RgbaImage> decode_gif(std::string_view bytes, uint64_t max_pixels = MAX_PIXELS);

// A GIF89a file of the frames, each described at the first frame's size
// (a smaller frame is padded with transparent pixels, a larger one
// cropped). A frame beyond `delays` waits 100 ms; `loop` adds the
// endless-repetition block. Fails only for a first frame with a side above
// 65535, which the file cannot describe.
Result<std::string> encode_gif(const std::vector<RgbaImage>& frames, const std::vector<uint32_t>& delays,
                               bool loop);

// A median-cut box: (15-bit colour, pixel count) pairs.
using Box = std::vector<std::pair<uint16_t, uint32_t>>;
// Stable ascending sort on one channel's five bits: 0 red, 1 green, 2 blue.
void sort_box(Box& box, int channel);
// The median-cut palette (at most 255 colours) of a frame's opaque pixels.
std::vector<uint32_t> median_cut(const RgbaImage& frame);

}  // namespace tavun::image_codec::gif
