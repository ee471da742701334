// Cameras against the fake capture classes: the listing, the session's
// set-up with its preset and BGRA output, the start errors, and the frames
// its delegate converts, drops or stops receiving.
#include "apple/backend_support.h"
#include "device/apple/camera.h"
#include "device/apple/loader.h"
#include "device/camera.h"

namespace appletest {
namespace {

namespace cam = tavun::device::apple::camera;

class Camera : public Backend {
protected:
    void SetUp() override {
        Backend::SetUp();
        fake::set_list("av.devices", {"cam-front|FaceTime HD|2", "cam-back|Back|1", "cam-usb|USB Camera|0"});
        fake::set("av.status.vide", 3);
        // The frame table resolves once per process; a test that took a
        // member away first leaves it absent (ctest runs each test alone).
        if (!tavun::device::apple::media_api()) GTEST_SKIP() << "the frame table is absent in this process";
    }
    static std::unique_ptr<cam::Running> started(uint64_t id, cam::SizeRequest size = {}) {
        auto r = cam::Running::start(id, "cam-usb", size);
        if (auto* err = std::get_if<std::string>(&r)) ADD_FAILURE() << *err;
        return r.index() == 0 ? std::move(std::get<0>(r)) : nullptr;
    }
    static std::string start_error(cam::SizeRequest size = {}, const std::string& uid = "cam-usb") {
        auto r = cam::Running::start(1, uid, size);
        return r.index() == 1 ? std::get<1>(r) : "started";
    }
    // A frame of w x h BGRA pixels, each pixel the bytes B 10 G 20 R 30 A 00.
    static fake::Frame frame(size_t w, size_t h, size_t row_bytes) {
        fake::Frame f;
        f.width = w;
        f.height = h;
        f.row_bytes = row_bytes;
        f.bytes.assign(row_bytes * h, 0xEE);  // row padding
        for (size_t y = 0; y < h; ++y)
            for (size_t x = 0; x < w && 4 * x + 3 < row_bytes; ++x) {
                uint8_t* p = &f.bytes[y * row_bytes + 4 * x];
                p[0] = 0x10;
                p[1] = 0x20;
                p[2] = 0x30;
                p[3] = 0x00;
            }
        return f;
    }
    static uint64_t next_id() {
        static uint64_t id = 1ull << 50;
        return ++id;
    }
};

TEST_F(Camera, ListingInOrderWithPositions) {
    std::vector<cam::Listing> l = cam::list();
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[0].unique_id, "cam-front");
    EXPECT_EQ(l[0].name, "FaceTime HD");
    EXPECT_EQ(l[0].position, "front");
    EXPECT_EQ(l[1].position, "back");
    EXPECT_EQ(l[2].position, "external");
    fake::remove_symbol("AVFoundation", "AVCaptureDevice");
    EXPECT_TRUE(cam::list().empty());
}

TEST_F(Camera, PresetFromTheRequestedWidthOnly) {
    const std::pair<cam::SizeRequest, const char*> table[] = {
        {{false, 0, 0}, "AVCaptureSessionPreset640x480"},   {{true, 639, 2000}, "AVCaptureSessionPreset352x288"},
        {{true, 640, 0}, "AVCaptureSessionPreset640x480"},  {{true, 1279, 0}, "AVCaptureSessionPreset640x480"},
        {{true, 1280, 0}, "AVCaptureSessionPreset1280x720"}, {{true, 1919, 0}, "AVCaptureSessionPreset1280x720"},
        {{true, 1920, 0}, "AVCaptureSessionPreset1920x1080"}, {{true, 4000, 0}, "AVCaptureSessionPreset1920x1080"},
        {{true, 0, 1080}, "AVCaptureSessionPreset352x288"}};
    for (auto& [size, preset] : table) EXPECT_STREQ(cam::preset_for(size), preset) << size.width;
}

TEST_F(Camera, StartSetsUpTheSessionInOrder) {
    mark();
    auto running = started(next_id(), {true, 1280, 720});
    ASSERT_TRUE(running);
    std::vector<std::string> want = {
        "AVCaptureDevice deviceWithUniqueID: cam-usb",
        "AVCaptureDeviceInput deviceInputWithDevice: cam-usb",
        "session init",
        "session beginConfiguration",
        "session canSetSessionPreset: AVCaptureSessionPreset1280x720",
        "session setSessionPreset: AVCaptureSessionPreset1280x720",
        "session canAddInput:",
        "session addInput:",
        "output setVideoSettings: format 1111970369",
        "output setAlwaysDiscardsLateVideoFrames: YES",
        "output setSampleBufferDelegate:queue: tavun.camera",
        "session canAddOutput:",
        "session addOutput:",
        "session commitConfiguration",
        "session startRunning"};
    std::vector<std::string> got;
    for (const std::string& c : recent())
        if (c.rfind("AVCaptureDevice authorization", 0) != 0) got.push_back(c);
    EXPECT_EQ(got, want);
    mark();
    running.reset();
    EXPECT_EQ(recent(), (std::vector<std::string>{"session stopRunning"}));
    EXPECT_EQ(cam::delegate_count(), 0u);
    EXPECT_EQ(fake::live_outputs(), 0u);
    // A refused preset is no error; the session keeps its own.
    fake::set("av.preset.refuse", 1);
    mark();
    running = started(next_id());
    EXPECT_TRUE(calls_with("session setSessionPreset:").empty());
}

TEST_F(Camera, StartErrors) {
    EXPECT_EQ(start_error(), "started");  // the process's constants and classes are made now
    const size_t live = fake::live_objects();
    EXPECT_EQ(start_error({}, "nope"), "camera nope not found");
    fake::set("av.input.fail", 1);
    EXPECT_EQ(start_error(), "cannot open the camera: The device is in use");
    fake::set("av.input.fail", 0);
    fake::set("av.input.refuse", 1);
    EXPECT_EQ(start_error(), "the camera cannot be used (in use by another program?)");
    fake::set("av.input.refuse", 0);
    fake::set("av.output.refuse", 1);
    EXPECT_EQ(start_error(), "the camera offers no video output");
    EXPECT_EQ(cam::delegate_count(), 0u);
    EXPECT_EQ(fake::live_outputs(), 0u);
    fake::set("av.output.refuse", 0);
    // The prompt: a refusal, then a grant.
    fake::set("av.status.vide", 0);
    fake::set("av.grant.vide", 0);
    EXPECT_EQ(start_error(), "Permission denied: camera");
    fake::set("av.grant.vide", 1);
    EXPECT_EQ(start_error(), "started");
    EXPECT_EQ(fake::live_objects(), live);
}

TEST_F(Camera, BgraFramesBecomeOpaqueWords) {
    uint64_t id = next_id();
    auto running = started(id);
    ASSERT_TRUE(running);
    ASSERT_EQ(fake::deliver_frame(frame(3, 2, 16)), 1u);  // rows padded to 16 bytes
    fake::wait_delivered();
    auto f = tavun::device::camera::latest_frame(id);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->width, 3u);
    EXPECT_EQ(f->height, 2u);
    EXPECT_EQ(f->pixels, std::vector<uint32_t>(6, 0xFF302010));
    EXPECT_EQ(calls_with("CVPixelBufferGetBaseAddress without a lock").size(), 0u);
    EXPECT_EQ(calls_with("CVPixelBufferLockBaseAddress 1").size(), 1u);
    EXPECT_EQ(calls_with("CVPixelBufferUnlockBaseAddress 1").size(), 1u);

    // A null base address: a black frame of the buffer's size.
    fake::Frame blank = frame(2, 2, 8);
    blank.null_base = true;
    fake::deliver_frame(blank);
    fake::wait_delivered();
    f = tavun::device::camera::latest_frame(id);
    EXPECT_EQ(f->pixels, std::vector<uint32_t>(4, 0xFF000000));
    // A zero-size buffer: an empty frame, still handed on.
    fake::deliver_frame(frame(0, 5, 0));
    fake::wait_delivered();
    f = tavun::device::camera::latest_frame(id);
    EXPECT_EQ(f->width, 0u);
    EXPECT_TRUE(f->pixels.empty());
}

TEST_F(Camera, FramesThatCannotBeReadSafelyAreDropped) {
    uint64_t id = next_id();
    auto running = started(id);
    ASSERT_TRUE(running);
    fake::deliver_frame(frame(1, 1, 4));
    fake::wait_delivered();
    auto first = tavun::device::camera::latest_frame(id);
    ASSERT_TRUE(first);
    // Rows shorter than 4 x width bytes, no image buffer.
    fake::Frame short_rows = frame(4, 2, 12);
    fake::Frame none = frame(2, 2, 8);
    none.no_image = true;
    for (const fake::Frame& f : {short_rows, none}) {
        fake::deliver_frame(f);
        fake::wait_delivered();
        EXPECT_EQ(tavun::device::camera::latest_frame(id), first);
    }
    // The output asks for BGRA and the bytes are read so, whatever format the
    // buffer names: the format is not looked up for every frame.
    fake::Frame tagged = frame(2, 2, 8);
    tagged.format = 0x34323076;  // '420v'
    tagged.bytes = {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12, 0};
    fake::deliver_frame(tagged);
    fake::wait_delivered();
    auto read = tavun::device::camera::latest_frame(id);
    ASSERT_NE(read, first);
    EXPECT_EQ(read->pixels, (std::vector<uint32_t>{0xFF030201u, 0xFF060504u, 0xFF090807u, 0xFF0C0B0Au}));
    // After the drop no frame of the session arrives.
    running.reset();
    EXPECT_EQ(fake::deliver_frame(frame(1, 1, 4)), 0u);
}

}  // namespace
}  // namespace appletest
