// device/v4l2: cameras through Video4Linux2: the capture devices among
// /dev/video0 .. /dev/video63 and a capture that streams frames (YUYV, or
// Motion JPEG when the device offers no YUYV) from four memory-mapped
// buffers on a thread of its own, handing each as an RGBA frame to a sink.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "image_codec/image.h"

namespace tavun::device::v4l2 {

struct Device {
    std::string path;  // "/dev/videoN", the camera's id
    std::string name;  // the driver's card name
};
std::vector<Device> list();
// Whether a video device is there that this process may not open (its
// node's permissions refuse it): a camera the user was not given.
bool refused();

// YUYV 4:2:2 (Y0 U Y1 V per two pixels, BT.601 studio range) as opaque
// pixel words; missing bytes give black.
image_codec::RgbaImage yuyv_to_rgba(const uint8_t* data, size_t size, uint32_t width, uint32_t height);

class Capture {
public:
    using Sink = std::function<void(image_codec::RgbaImage)>;
    // Opens the device at about the asked size and rate and starts the
    // stream; the error names the step that failed.
    static std::variant<std::unique_ptr<Capture>, std::string> start(const std::string& path, uint32_t width,
                                                                     uint32_t height, uint32_t fps, Sink sink);
    ~Capture();

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace tavun::device::v4l2
