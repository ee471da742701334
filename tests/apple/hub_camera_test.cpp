// The hub's Camera class on AVFoundation when the bridge's platform is
// selected: the listing with facings, a camera chosen by facing, and its
// BGRA frames reaching the camera's store.
#include "apple/backend_support.h"
#include "device/apple/backends.h"
#include "device/apple/loader.h"
#include "device/apple/permissions.h"
#include "device/camera.h"
#include "device/hub.h"
#include "device/virtual.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace appletest {
namespace {

namespace hub = tavun::device;

// The process id is part of the path, so test processes running at the same time do not write to
// each other's file.
std::string scratch(const std::string& name) {
    return ::testing::TempDir() + "hub_camera_" + std::to_string(::getpid()) + "_" + name;
}
// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string rather than an error.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class HubCamera : public Backend {
protected:
    void SetUp() override {
        Backend::SetUp();
        if (!tavun::device::apple::media_api()) GTEST_SKIP() << "the frame table is absent in this process";
        // The copy is taken before a test changes the table. ARealCameraRecordsAviOnly replaces
        // camera_count in it, and TearDown puts the whole table back.
        saved_ = apple::families();
        // Each entry is id, name and facing number: 1 is listed as "back" and 2 as "front".
        fake::set_list("av.devices", {"cam-back|Back Camera|1", "cam-front|FaceTime HD|2"});
        fake::set("av.status.vide", 3);
        tavun::device::apple::select_platform(true);
    }
    void TearDown() override {
        tavun::device::apple::select_platform(false);
        apple::families() = saved_;
        Backend::TearDown();
    }
    // The arguments are a by-value vector, so the storage behind the pointer and count handed to
    // Args lasts until call_method returns.
    static hub::Answer method(Pval object, const char* name, std::vector<Pval> args = {}) {
        return hub::call_method(object, name, hub::Args(args.data(), args.size()));
    }
    apple::Families saved_;
};

TEST_F(HubCamera, AFrontCameraByFacingAndItsFrames) {
    std::vector<Pval> none;
    EXPECT_EQ(dump(hub::camera::call_static("Camera", "list", hub::Args(none.data(), 0)).value),
              "[[id:cam-back,name:Back Camera,facing:back],[id:cam-front,name:FaceTime HD,facing:front]]");
    std::vector<Pval> opts = {M({{S("facing"), S("front")}, {S("width"), tavun::value::integer(1280)}})};
    auto cam = hub::camera::construct(hub::Args(opts.data(), opts.size()));
    ASSERT_EQ(cam.kind, hub::Answer::VALUE) << cam.message;
    // Marked after construct, so the two call checks below see only what start did: it opened
    // cam-front, the id behind facing "front", and turned width 1280 into the 1280x720 preset.
    mark();
    auto started = method(cam.value, "start");
    ASSERT_EQ(started.kind, hub::Answer::VALUE) << started.message;
    EXPECT_EQ(calls_with("AVCaptureDevice deviceWithUniqueID:"),
              (std::vector<std::string>{"AVCaptureDevice deviceWithUniqueID: cam-front"}));
    EXPECT_EQ(calls_with("session setSessionPreset:"),
              (std::vector<std::string>{"session setSessionPreset: AVCaptureSessionPreset1280x720"}));
    fake::Frame f;
    f.width = 2;
    f.height = 1;
    f.row_bytes = 8;
    // Two pixels of four bytes each, which is why row_bytes is 8. The fourth byte, alpha, is 0 on
    // purpose; see the expected pixel below.
    f.bytes = {0x10, 0x20, 0x30, 0, 0x10, 0x20, 0x30, 0};
    ASSERT_EQ(fake::deliver_frame(f), 1u);
    // The store is read only after this wait, so that the frame has been through delivery first.
    fake::wait_delivered();
    auto frame = hub::camera::latest_frame(cam.value.payload);  // the handle carries the object id
    ASSERT_TRUE(frame);
    // Bytes 10 20 30 00 are blue, green, red and alpha, which pack to 0xRRGGBB 302010. The stored
    // alpha is FF although the frame carried 0, so pixels come out opaque.
    EXPECT_EQ(frame->pixels, std::vector<uint32_t>(2, 0xFF302010));
    method(cam.value, "stop");
    EXPECT_EQ(fake::deliver_frame(f), 0u);  // the session is gone
}

// A real camera records Motion-JPEG AVI only, and says so for another
// extension (the default "video.mp4" included); nothing is logged outside
// virtual mode. Availability is the camera capability's answer first.
TEST_F(HubCamera, ARealCameraRecordsAviOnly) {
    std::vector<Pval> none;
    auto cam = hub::camera::construct(hub::Args(none.data(), 0));
    ASSERT_EQ(cam.kind, hub::Answer::VALUE) << cam.message;
    ASSERT_EQ(method(cam.value, "start").kind, hub::Answer::VALUE);
    const std::string refused = "startRecording: .mp4 is not available on Linux (no H.264 encoder): record .avi (Motion JPEG)";
    EXPECT_EQ(method(cam.value, "startRecording", {S(scratch("clip.mp4"))}).message, refused);
    EXPECT_EQ(method(cam.value, "startRecording").message, refused);
    // The two refused attempts must leave no recording behind.
    EXPECT_EQ(tavun::value::is_truthy(method(cam.value, "isRecording").value), false);
    // Taken just before the accepted recording, so the slice compared below starts at this index
    // and earlier entries do not matter.
    const size_t logged = hub::get_log().size();
    const std::string avi = scratch("clip.avi");
    ASSERT_EQ(method(cam.value, "startRecording", {S(avi)}).kind, hub::Answer::VALUE);
    fake::Frame f;
    f.width = 16;
    f.height = 16;
    f.row_bytes = 64;
    // 16 pixels of 4 bytes make a 64-byte row, and 16 rows make 1024 bytes.
    f.bytes.assign(64 * 16, 0x40);
    ASSERT_EQ(fake::deliver_frame(f), 1u);
    fake::wait_delivered();
    auto stopped = method(cam.value, "stopRecording");
    ASSERT_EQ(stopped.kind, hub::Answer::VALUE) << stopped.message;
    std::vector<std::string> log = hub::get_log();
    EXPECT_EQ(std::vector<std::string>(log.begin() + static_cast<ptrdiff_t>(logged), log.end()),
              std::vector<std::string>{"camera: stop recording (1 frames)"});
    // An AVI file is a RIFF container: "RIFF" fills bytes 0 to 3, a size bytes 4 to 7, and the
    // form type "AVI " bytes 8 to 11. The file is read after stopRecording has returned. With
    // fewer than 8 bytes substr would throw instead of comparing unequal.
    EXPECT_EQ(read_file(avi).substr(8, 4), "AVI ");
    method(cam.value, "stop");

    EXPECT_TRUE(tavun::value::is_truthy(hub::camera::call_static("Camera", "isavailable", hub::Args(none.data(), 0)).value));
    // Availability was true with the two fake cameras. Replacing this one entry with a count of
    // zero turns the next answer false, so the table is consulted again on each call.
    apple::families().camera_count = [] { return size_t{0}; };
    EXPECT_FALSE(tavun::value::is_truthy(hub::camera::call_static("Camera", "isavailable", hub::Args(none.data(), 0)).value));
}

}  // namespace
}  // namespace appletest
