// device/camera: the Camera class and its objects, the store of every
// running camera's latest frame, and Motion-JPEG AVI recordings (a ".mp4"
// path of virtual mode too).
//
// Frames reach a camera through `on_frame` from any thread (the virtual
// camera on the script thread, a capture source on its own); a recording
// encodes and writes each frame into the file as it arrives, so memory stays
// flat however long it runs, and the headers are completed when it stops.
// Outside virtual mode the cameras are Video4Linux2's (device/v4l2.h: every
// one "external", its id the device path), and a running camera's frames
// come from its capture thread. A barcode callback scans the latest frame
// every 200 ms: on the virtual clock in virtual mode, else on a scan thread
// of the camera's own; a changed set of codes is posted to the callback.
// A platform camera source, when one is set (`set_platform`), lists and
// captures instead of Video4Linux2.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "device/events.h"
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

// Scans a frame for barcodes; posts the list of code maps to the callback
// when at least one was found and the key ("{format}:{text}" joined by
// "|") differs from `last_key`, which then becomes the new key.
void report_codes(const Frame& frame, const Callback& callback, std::string& last_key);

// The scan thread of one camera: until destroyed, scans the camera's latest
// frame when it is a new one, then waits 200 ms.
class ScanWorker {
public:
    ScanWorker(uint64_t camera_id, Callback callback);
    ~ScanWorker();
    ScanWorker(const ScanWorker&) = delete;
    ScanWorker& operator=(const ScanWorker&) = delete;

private:
    const Callback callback_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The platform's own cameras (the Apple bridge's when its platform is
// present); null goes back to Video4Linux2.
struct PlatformCameraInfo {
    std::string id, name, facing;  // facing "front", "back" or "external"
};
struct PlatformCamera {
    std::vector<PlatformCameraInfo> (*list)();
    // Frames go to on_frame(camera_id, ...) until the handle is dropped.
    std::variant<std::shared_ptr<void>, std::string> (*start)(uint64_t camera_id, const std::string& id, bool sized,
                                                              uint32_t width, uint32_t height);
};
// The pointer must outlive its use.
void set_platform(const PlatformCamera* platform);
// Whether the camera list (the platform's, else Video4Linux2's) has an entry.
bool present();

Answer call_static(std::string_view cls, std::string_view method, Args args);
// The static methods call_static takes on the class, lower case: the one
// at `index`, null past the last.
const char* static_method_at(std::string_view cls, size_t index);
Answer construct(Args args);

}  // namespace tavun::device::camera
