// The hub's Camera class on AVFoundation when the bridge's platform is
// selected: the listing with facings, a camera chosen by facing, and its
// BGRA frames reaching the camera's store.
#include "apple/backend_support.h"
#include "device/apple/backends.h"
#include "device/apple/loader.h"
#include "device/apple/permissions.h"
#include "device/camera.h"
#include "device/hub.h"

namespace appletest {
namespace {

namespace hub = tavun::device;

class HubCamera : public Backend {
protected:
    void SetUp() override {
        Backend::SetUp();
        if (!tavun::device::apple::media_api()) GTEST_SKIP() << "the frame table is absent in this process";
        saved_ = apple::families();
        fake::set_list("av.devices", {"cam-back|Back Camera|1", "cam-front|FaceTime HD|2"});
        fake::set("av.status.vide", 3);
        tavun::device::apple::select_platform(true);
    }
    void TearDown() override {
        tavun::device::apple::select_platform(false);
        apple::families() = saved_;
        Backend::TearDown();
    }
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
    f.bytes = {0x10, 0x20, 0x30, 0, 0x10, 0x20, 0x30, 0};
    ASSERT_EQ(fake::deliver_frame(f), 1u);
    fake::wait_delivered();
    auto frame = hub::camera::latest_frame(cam.value.payload);  // the handle carries the object id
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->pixels, std::vector<uint32_t>(2, 0xFF302010));
    method(cam.value, "stop");
    EXPECT_EQ(fake::deliver_frame(f), 0u);  // the session is gone
}

}  // namespace
}  // namespace appletest
