// device/camera: the Camera class and its objects, the store of every
// running camera's latest frame, and Motion-JPEG AVI recordings.
//
// Frames reach a camera through `on_frame` from any thread (the virtual
// camera on the script thread, a capture source on its own); a recording
// encodes and writes each frame into the AVI as it arrives, so memory stays
// flat however long it runs, and the headers are completed when it stops.
// Outside virtual mode the cameras are Video4Linux2's (device/v4l2.h: every
// one "external", its id the device path), and a running camera's frames
// come from its capture thread. Barcode callbacks are kept, but no frames
// are scanned.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "device/hub.h"
#include "image_codec/image.h"

namespace tavun::device::camera {

using Frame = image_codec::RgbaImage;

// A Motion-JPEG AVI written frame by frame; `finish` writes the index and
// the frame count and rate into the headers.
class AviWriter {
public:
    static std::variant<std::unique_ptr<AviWriter>, std::string> create(const std::string& path);
    ~AviWriter();
    std::optional<std::string> add(const Frame& frame, uint8_t quality);
    std::optional<std::string> finish(uint32_t fps);
    uint32_t frames() const { return static_cast<uint32_t>(index_.size()); }

private:
    AviWriter() = default;
    std::string path_;
    int fd_ = -1;
    uint64_t movi_at_ = 0;  // offset of the "movi" tag
    uint64_t size_ = 0;
    uint32_t width_ = 0, height_ = 0, largest_ = 0;
    std::vector<std::pair<uint32_t, uint32_t>> index_;  // (offset from movi, size)
    std::optional<std::string> error_;
};

// The entry point of every new frame of a camera object (any thread).
void on_frame(uint64_t camera_id, Frame frame);
std::shared_ptr<const Frame> latest_frame(uint64_t camera_id);
bool needs_ticks();
Frame virtual_frame(uint64_t index, uint32_t width, uint32_t height, bool front);

Answer call_static(std::string_view cls, std::string_view method, Args args);
Answer construct(Args args);

}  // namespace tavun::device::camera
