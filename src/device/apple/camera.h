// device/apple/camera: cameras through AVFoundation: the listing of video
// capture devices, one capture session per started camera, and the frames
// its `TavunCaptureDelegate` receives on the camera's serial queue
// "tavun.camera", turned into RgbaImage frames for the hub's camera store
// (device::camera::on_frame) and a wake of the script thread.
//
// Sessions ask for 32-bit BGRA buffers; a delivered buffer is read only
// when it is BGRA and its rows hold at least 4 x width bytes, any other
// buffer is dropped (a null base address gives an opaque black frame of the
// buffer's size, reading nothing).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "device/apple/rt.h"

namespace tavun::device::apple::camera {

inline constexpr uint32_t BGRA = 0x42475241;  // 'BGRA'
inline constexpr int64_t PERMISSION_WAIT_MS = 120000;

struct Listing {
    std::string unique_id, name, position;  // position "front", "back" or "external"
};
std::vector<Listing> list();

struct SizeRequest {
    bool present = false;
    uint32_t width = 0, height = 0;
};
// The preset constant's name for a size request (the width decides).
const char* preset_for(SizeRequest size);

class Running {
public:
    // Starts the device's session; frames go to the camera object `camera_id`.
    static std::variant<std::unique_ptr<Running>, std::string> start(uint64_t camera_id, const std::string& unique_id,
                                                                     SizeRequest size);
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    rt::id session() const { return session_; }

private:
    Running(rt::id session, rt::id delegate, rt::dispatch_queue_t queue)
        : session_(session), delegate_(delegate), queue_(queue) {}
    rt::id session_;
    rt::id delegate_;
    rt::dispatch_queue_t queue_;
};

// The delegate method (AVFoundation calls it on the camera's queue).
void on_sample_buffer(rt::id self, rt::SEL cmd, rt::id output, void* sample_buffer, rt::id connection);
// Delegates with a table entry (tests).
size_t delegate_count();

}  // namespace tavun::device::apple::camera
