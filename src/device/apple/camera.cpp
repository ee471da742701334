// Cameras through AVFoundation (see camera.h).
#include "device/apple/camera.h"

#include <mutex>
#include <unordered_map>

#include "device/apple/bridge.h"
#include "device/apple/loader.h"
#include "device/apple/permissions.h"
#include "device/apple/pool.h"
#include "device/camera.h"
#include "device/wait.h"

namespace tavun::device::apple::camera {
namespace {

struct Delegates {
    std::mutex lock;
    std::unordered_map<id, uint64_t> cameras;  // delegate -> camera object id
};
Delegates& delegates() {
    static Delegates* d = new Delegates;  // for the process
    return *d;
}

Class delegate_class() {
    return make_class("TavunCaptureDelegate", "NSObject",
                      {method("captureOutput:didOutputSampleBuffer:fromConnection:", on_sample_buffer, "v@:@^v@")},
                      {"AVCaptureVideoDataOutputSampleBufferDelegate"});
}

// The pixel buffer's pixels as opaque words, read in BGRA order (the format
// the output asks for), or none when the buffer must not be read: rows
// shorter than 4 x width bytes would be read past their end.
std::optional<image_codec::RgbaImage> convert(const MediaApi& api, void* pixels) {
    using Size = size_t (*)(void*);
    using Lock = int32_t (*)(void*, uint64_t);
    using Base = void* (*)(void*);
    reinterpret_cast<Lock>(api.CVPixelBufferLockBaseAddress)(pixels, 1);
    const size_t width = reinterpret_cast<Size>(api.CVPixelBufferGetWidth)(pixels);
    const size_t height = reinterpret_cast<Size>(api.CVPixelBufferGetHeight)(pixels);
    const size_t row_bytes = reinterpret_cast<Size>(api.CVPixelBufferGetBytesPerRow)(pixels);
    const auto* base = static_cast<const uint8_t*>(reinterpret_cast<Base>(api.CVPixelBufferGetBaseAddress)(pixels));
    std::optional<image_codec::RgbaImage> out;
    const bool sized = width <= UINT32_MAX && height <= UINT32_MAX && (width == 0 || height <= SIZE_MAX / width);
    if (sized && (!base || width == 0 || height == 0 || row_bytes / 4 >= width)) {
        image_codec::RgbaImage img;
        img.width = static_cast<uint32_t>(width);
        img.height = static_cast<uint32_t>(height);
        img.pixels.assign(width * height, 0xFF000000u);
        if (base && width && height)
            for (size_t y = 0; y < height; ++y) {
                const uint8_t* row = base + y * row_bytes;
                uint32_t* dst = img.pixels.data() + y * width;
                for (size_t x = 0; x < width; ++x) {
                    const uint8_t* p = row + 4 * x;
                    dst[x] = 0xFF000000u | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
                }
            }
        out = std::move(img);
    }
    reinterpret_cast<Lock>(api.CVPixelBufferUnlockBaseAddress)(pixels, 1);
    return out;
}

}  // namespace

const char* preset_for(SizeRequest size) {
    if (!size.present) return "AVCaptureSessionPreset640x480";
    if (size.width < 640) return "AVCaptureSessionPreset352x288";
    if (size.width < 1280) return "AVCaptureSessionPreset640x480";
    if (size.width < 1920) return "AVCaptureSessionPreset1280x720";
    return "AVCaptureSessionPreset1920x1080";
}

std::vector<Listing> list() {
    Pool pool;
    std::vector<Listing> out;
    Class device = fcls("AVFoundation", "AVCaptureDevice");
    if (!device) return out;
    for (id d : array_items(send(device, "devicesWithMediaType:", const_str("AVFoundation", "AVMediaTypeVideo")))) {
        long position = send<long>(d, "position");
        out.push_back({string(send(d, "uniqueID")), string(send(d, "localizedName")),
                       position == 2 ? "front" : position == 1 ? "back" : "external"});
    }
    return out;
}

std::variant<std::unique_ptr<Running>, std::string> Running::start(uint64_t camera_id, const std::string& unique_id,
                                                                   SizeRequest size) {
    if (permission_status("camera") == "prompt") {
        SharedAnswer slot = answer_slot();
        (void)framework("AVFoundation");
        NativeBlock block(make_block<void(BOOL)>([held = slot](BOOL granted) { set_answer(*held, granted != rt::NO); }));
        send<void>(cls("AVCaptureDevice"), "requestAccessForMediaType:completionHandler:",
                   const_str("AVFoundation", "AVMediaTypeVideo"), block.get());
        wait_until(PERMISSION_WAIT_MS, [&] { return slot->answered(); });
        if (take_answer(*slot) != 1) return "Permission denied: camera";
    }
    const MediaApi* api = media_api();
    if (!api) return "CoreMedia / CoreVideo are unavailable";
    Pool pool;
    id device = send(fcls("AVFoundation", "AVCaptureDevice"), "deviceWithUniqueID:", nsstring(unique_id));
    if (!device) return "camera " + unique_id + " not found";
    id error = nullptr;
    id input = send(cls("AVCaptureDeviceInput"), "deviceInputWithDevice:error:", device, &error);
    if (!input) return "cannot open the camera: " + error_text(error);
    id session = alloc_init(cls("AVCaptureSession"));
    send<void>(session, "beginConfiguration");
    if (id preset = const_str("AVFoundation", preset_for(size)))
        if (send<BOOL>(session, "canSetSessionPreset:", preset)) send<void>(session, "setSessionPreset:", preset);
    if (!send<BOOL>(session, "canAddInput:", input)) {
        release(session);
        return "the camera cannot be used (in use by another program?)";
    }
    send<void>(session, "addInput:", input);
    id output = alloc_init(cls("AVCaptureVideoDataOutput"));
    if (id key = const_str("CoreVideo", "kCVPixelBufferPixelFormatTypeKey"))
        send<void>(output, "setVideoSettings:", nsdict({{key, nsnumber_u32(BGRA)}}));
    send<void>(output, "setAlwaysDiscardsLateVideoFrames:", rt::YES);
    id delegate = alloc_init(delegate_class());
    {
        std::lock_guard<std::mutex> g(delegates().lock);
        delegates().cameras[delegate] = camera_id;
    }
    rt::dispatch_queue_t q = rt::dispatch_queue_create("tavun.camera", nullptr);
    send<void>(output, "setSampleBufferDelegate:queue:", delegate, q);
    auto forget = [&] {
        {
            std::lock_guard<std::mutex> g(delegates().lock);
            delegates().cameras.erase(delegate);
        }
        release(output);
        release(session);
        rt::dispatch_release(q);
        release(delegate);
    };
    if (!send<BOOL>(session, "canAddOutput:", output)) {
        forget();
        return "the camera offers no video output";
    }
    send<void>(session, "addOutput:", output);
    release(output);
    send<void>(session, "commitConfiguration");
    send<void>(session, "startRunning");
    return std::unique_ptr<Running>(new Running(session, delegate, q));
}

Running::~Running() {
    {
        Pool pool;
        send<void>(session_, "stopRunning");
        release(session_);
    }
    {
        std::lock_guard<std::mutex> g(delegates().lock);
        delegates().cameras.erase(delegate_);
    }
    // The queue finishes a frame already in delivery (which finds no entry
    // or completes with the id it copied) before its thread ends.
    rt::dispatch_release(queue_);
    release(delegate_);
}

void on_sample_buffer(id self, SEL, id, void* sample, id) {
    uint64_t camera_id = 0;
    {
        std::lock_guard<std::mutex> g(delegates().lock);
        auto it = delegates().cameras.find(self);
        if (it == delegates().cameras.end()) return;
        camera_id = it->second;
    }
    const MediaApi* api = media_api();
    if (!api) return;
    void* pixels = reinterpret_cast<void* (*)(void*)>(api->CMSampleBufferGetImageBuffer)(sample);
    if (!pixels) return;
    std::optional<image_codec::RgbaImage> frame = convert(*api, pixels);
    if (!frame) return;
    device::camera::on_frame(camera_id, std::move(*frame));
    device::wake();
}

size_t delegate_count() {
    std::lock_guard<std::mutex> g(delegates().lock);
    return delegates().cameras.size();
}

}  // namespace tavun::device::apple::camera
