// Camera: the virtual cameras and their frames on the virtual clock, the
// constructor options, frames delivered by a fake source from a foreign
// thread, photos, and Motion-JPEG AVI recordings written frame by frame and
// read by ffprobe.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <cstdio>
#include <thread>

#include "device/camera.h"
#include "device/v4l2.h"
#include "family_support.h"
#include "image_codec/codec.h"
#include "support/oracle_process.h"
#include "ui/mod/frame.h"
#include "ui/refresh/refresh.h"
#include "support/eventually.h"
#include "support/file_size_limit.h"

using namespace tavun;
using namespace devtest;
using device::DVal;
namespace camera = tavun::device::camera;

namespace {

class Camera : public ::testing::Test {
protected:
    static void SetUpTestSuite() { register_json_callbacks(); }
    void SetUp() override {
        t_json.clear();
        device::clear_simulated();
    }
    ThreadHeap heap;
    Pval make(std::vector<Pval> args = {}) {
        device::Answer a = device::construct("Camera", device::Args(args.data(), args.size()));
        EXPECT_EQ(a.kind, device::Answer::VALUE);
        return a.value;
    }
    std::string on(Pval obj, const char* method, std::vector<Pval> args = {}) {
        return answer_text(device::call_method(obj, method, device::Args(args.data(), args.size())));
    }
};

// Named for this process: test runs side by side never share a file.
std::string temp(const std::string& name) { return ::testing::TempDir() + "camera_" + std::to_string(::getpid()) + "_" + name; }
std::string shell(const std::string& cmd) {
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    std::string out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    return out;
}
uint64_t id_of(Pval handle) { return handle.payload; }

}  // namespace

// While a capture runs the UI's own pacing asks for a frame every 16 ms,
// so every host that paces by it (the phone's as well as the desktop's)
// shows the camera's frames; a stopped capture asks for nothing.
TEST_F(Camera, ARunningCaptureKeepsTheUiFramesComing) {
    using Pacing = std::pair<bool, std::optional<uint64_t>>;
    auto pacing = [] {
        return ui::with_context(
            [](ui::UiContext& c) { return Pacing{ui::refresh::continuous_frames(c), ui::refresh::next_delay(c)}; });
    };
    EXPECT_EQ(pacing(), (Pacing{false, std::nullopt}));
    Pval cam = make();
    on(cam, "start");
    EXPECT_EQ(on(cam, "isrunning"), "true");
    EXPECT_EQ(pacing(), (Pacing{true, 16}));
    on(cam, "stop");
    EXPECT_EQ(pacing(), (Pacing{false, std::nullopt}));
}

TEST_F(Camera, VirtualCamerasFramesAndOptions) {
    EXPECT_EQ(answer_text(device::call_static("Camera", "list", {})),
              "[{\"id\":\"virtual-back\",\"name\":\"Virtual Camera (back)\",\"facing\":\"back\"},"
              "{\"id\":\"virtual-front\",\"name\":\"Virtual Camera (front)\",\"facing\":\"front\"}]");
    EXPECT_EQ(answer_text(device::call_static("Camera", "isavailable", {})), "true");
    camera::Frame back = camera::virtual_frame(0, 320, 240, false);
    camera::Frame front = camera::virtual_frame(0, 320, 240, true);
    EXPECT_EQ(back.at(12, 0) >> 16 & 0xFF, 90u);
    EXPECT_EQ(front.at(12, 0) >> 16 & 0xFF, 200u);
    for (uint32_t x = 0; x < 12; ++x) EXPECT_EQ(back.at(x, 100), 0xFFFFFFFFu);
    EXPECT_EQ(back.at(319, 239), 0xFF000000u | 90u << 16 | (239u * 255 / 240) << 8 | 319u * 255 / 320);
    EXPECT_EQ(camera::virtual_frame(2, 320, 240, false).at(16, 0), 0xFFFFFFFFu);

    Pval sized = make({map({{"WIDTH", DVal(int64_t{640})}, {"fps", DVal(int64_t{120})}})});
    on(sized, "start");
    EXPECT_EQ(on(sized, "width") + "x" + on(sized, "height"), "640x480");
    Pval plain = make({map({{"height", DVal(int64_t{100})}})});
    on(plain, "start", {s("dev_json2")});
    EXPECT_EQ(on(plain, "width") + "x" + on(plain, "height"), "320x240");
    // fps 30 makes a frame every 66 ms (at most 15 a second).
    device::advance(66 * 3);
    EXPECT_EQ(on(plain, "framecount"), "4");
    device::drain();
    EXPECT_EQ(t_json, (std::vector<std::string>{"true null"}));
    EXPECT_EQ(on(plain, "stop"), answer_text(device::Answer::of(plain)));
    EXPECT_EQ(on(plain, "isrunning"), "false");
    EXPECT_EQ(on(plain, "frame"), "null");
    EXPECT_EQ(device::get_log(), (std::vector<std::string>{"camera: start back", "camera: start back", "camera: stop"}));
    Pval slow = make({map({{"fps", DVal(int64_t{0})}})});
    on(slow, "start");
    device::advance(999);
    EXPECT_EQ(on(slow, "framecount"), "1");
    device::advance(1);
    EXPECT_EQ(on(slow, "framecount"), "2");

    device::set_virtual(false);
    EXPECT_EQ(answer_text(device::call_static("Camera", "list", {})), "[]");
    Pval real = make();
    EXPECT_EQ(on(real, "start"), "failure: no camera found");
    EXPECT_EQ(on(real, "open", {s("dev_json2")}), answer_text(device::Answer::of(real)));
    device::drain();
    EXPECT_EQ(t_json.back(), "false \"no camera found\"");
    EXPECT_EQ(on(real, "error"), "\"no camera found\"");
    device::set_virtual(true);
}

TEST_F(Camera, RecordingAndPhotosWithFramesFromAForeignThread) {
    NET_REQUIRE("ffprobe");
    Pval cam = make({map({{"width", DVal(int64_t{160})}, {"height", DVal(int64_t{120})}, {"fps", DVal(int64_t{10})}})});
    EXPECT_EQ(on(cam, "takePhoto", {s(temp("none.jpg").c_str())}),
              "failure: takePhoto(): the camera has no frame yet (call start() first)");
    // Without a frame the extension is not looked at.
    EXPECT_EQ(on(cam, "takePhoto", {s("none.gif")}),
              "failure: takePhoto(): the camera has no frame yet (call start() first)");
    // A closed camera is refused before the extension is looked at.
    EXPECT_EQ(on(cam, "record", {s(temp("early.avi").c_str())}), "failure: Camera::startRecording(): call start() first");
    EXPECT_EQ(on(cam, "record", {s(temp("early.mkv").c_str())}), "failure: Camera::startRecording(): call start() first");
    EXPECT_EQ(on(cam, "start"), answer_text(device::Answer::of(cam)));
    on(cam, "onFrame", {s("dev_json1")});
    const std::string path = temp("clip.avi");
    EXPECT_EQ(on(cam, "startRecording", {s(temp("clip.mkv").c_str())}),
              "failure: startRecording: unsupported format .mkv (use .mp4)");
    EXPECT_EQ(on(cam, "startRecording", {s(path.c_str())}), answer_text(device::Answer::of(cam)));
    EXPECT_EQ(on(cam, "record", {s(path.c_str())}), "failure: Camera is already recording");
    device::advance(1000);  // 10 virtual frames
    // A capture source on its own thread hands over frames of another size.
    std::thread source([id = id_of(cam)] {
        for (int i = 0; i < 5; ++i) camera::on_frame(id, camera::virtual_frame(static_cast<uint64_t>(i), 160, 120, true));
    });
    source.join();
    EXPECT_EQ(on(cam, "framecount"), "16");
    EXPECT_EQ(on(cam, "isrecording"), "true");
    EXPECT_EQ(on(cam, "stopRecording", {s("dev_json2")}), "\"" + path + "\"");
    device::drain();
    ASSERT_FALSE(t_json.empty());
    EXPECT_EQ(t_json.back(), "\"" + path + "\" 1");
    EXPECT_EQ(device::get_log().back(), "camera: stop recording (15 frames)");
    std::string probe = shell("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                              "stream=codec_name,width,height,nb_read_frames,r_frame_rate -of csv=p=0 " + path);
    EXPECT_EQ(probe, "mjpeg,160,120,15/1,15\n");
    std::string frames = shell("ffprobe -v error -show_entries format=format_name -of csv=p=0 " + path);
    EXPECT_EQ(frames, "avi\n");

    const std::string jpg = temp("shot.JPG"), png = temp("shot.png");
    EXPECT_EQ(on(cam, "takePhoto", {s(jpg.c_str())}), "\"" + jpg + "\"");
    EXPECT_EQ(on(cam, "capture", {s(png.c_str())}), "\"" + png + "\"");
    EXPECT_EQ(shell("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 " + jpg), "mjpeg,160,120\n");
    EXPECT_EQ(shell("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 " + png), "png,160,120\n");
    EXPECT_EQ(on(cam, "takePhoto", {s("x.gif")}), "failure: takePhoto: unsupported format .gif (use .jpg or .png)");
    EXPECT_EQ(device::get_log().back(), "camera: photo x.gif");
    EXPECT_EQ(on(cam, "stopRecording"), "failure: Camera is not recording");
    Pval frame = device::call_method(cam, "currentFrame", {}).value;
    EXPECT_EQ(type_code(frame), TAVUN_T_GD_IMAGE);

    // A ".mp4" path is recorded as Motion-JPEG AVI too: the one recording
    // form there is.
    const std::string mp4 = temp("clip.mp4");
    EXPECT_EQ(on(cam, "startRecording", {s(mp4.c_str())}), answer_text(device::Answer::of(cam)));
    EXPECT_EQ(device::get_log().back(), "camera: record " + mp4);
    device::advance(1000);  // 10 virtual frames
    EXPECT_EQ(on(cam, "stopRecording"), "\"" + mp4 + "\"");
    EXPECT_EQ(device::get_log().back(), "camera: stop recording (10 frames)");
    EXPECT_EQ(shell("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                    "stream=codec_name,width,height,nb_read_frames -of csv=p=0 " + mp4),
              "mjpeg,160,120,10\n");
    EXPECT_EQ(shell("ffprobe -v error -show_entries format=format_name -of csv=p=0 " + mp4), "avi\n");
}

// A photo is written whole or its write's own error is given: a file size
// limit that takes only the first 100 bytes of the PNG cuts the first write
// short, and the next one says why (a single write took the short count for
// a failure and gave whatever errno an earlier call had left).
TEST_F(Camera, APhotoCutShortByTheFileSizeLimitSaysWhy) {
    Pval cam = make({map({{"width", DVal(int64_t{160})}, {"height", DVal(int64_t{120})}})});
    ASSERT_EQ(on(cam, "start"), answer_text(device::Answer::of(cam)));
    const std::string png = temp("limited.png");
    ::unlink(png.c_str());
    std::optional<tavun_test::FileSizeLimit> limit(std::in_place, 100);
    ASSERT_TRUE(limit->ok());
    const std::string said = on(cam, "takePhoto", {s(png.c_str())});
    limit.reset();
    EXPECT_EQ(said, "failure: cannot write " + png + ": " + std::strerror(EFBIG));
    on(cam, "close");
    ::unlink(png.c_str());
}

// Barcodes in camera frames: the virtual camera shows a simulated image and
// its codes are reported on the virtual clock, once per changed set; outside
// virtual mode the camera's scan thread scans frames handed over by a
// capture source on a foreign thread. The codes are made by qrencode and
// zint, so the symbols come from encoders other than ours.
TEST_F(Camera, BarcodesOfFramesAreReportedOncePerChange) {
    NET_REQUIRE("qrencode");
    NET_REQUIRE("zint");
    const std::string qr = temp("qr.png"), ean = temp("ean.png");
    ASSERT_EQ(shell("qrencode -s 4 -m 4 -o " + qr + " 'camera scan 1'"), "");
    ASSERT_EQ(shell("zint -b 13 --scale=2 -o " + ean + " -d 590123412345"), "");
    const std::string qr_report = "[{\"format\":\"qr\",\"text\":\"camera scan 1\"";

    device::simulate("camera", DVal(qr));
    Pval cam = make();
    on(cam, "start");
    EXPECT_EQ(on(cam, "onBarcode", {s("dev_json1")}), answer_text(device::Answer::of(cam)));
    device::advance(1000);
    device::drain();
    ASSERT_EQ(t_json.size(), 1u);  // the same code in every frame is reported once
    EXPECT_EQ(t_json[0].substr(0, qr_report.size()), qr_report);
    // A picture without a code clears the key, so the code is new again.
    device::simulate("camera", DVal(temp("missing.png")));
    device::advance(400);
    device::simulate("camera", DVal(qr));
    device::advance(400);
    device::drain();
    ASSERT_EQ(t_json.size(), 2u);
    EXPECT_EQ(t_json[1].substr(0, qr_report.size()), qr_report);
    // Another code is a changed set.
    device::simulate("camera", DVal(ean));
    device::advance(400);
    device::drain();
    ASSERT_EQ(t_json.size(), 3u);
    EXPECT_NE(t_json[2].find("\"format\":\"ean13\",\"text\":\"5901234123457\""), std::string::npos) << t_json[2];
    // Without a callback nothing more is scanned.
    on(cam, "scanBarcodes", {value::null()});
    device::simulate("camera", DVal(qr));
    device::advance(1000);
    device::drain();
    EXPECT_EQ(t_json.size(), 3u);
    on(cam, "stop");

    device::set_virtual(false);
    t_json.clear();
    Pval real = make();
    on(real, "onBarcode", {s("dev_json1")});
    auto picture = image_codec::load_cached(qr);
    ASSERT_TRUE(picture);
    std::thread source([id = id_of(real), frame = *picture.value()] {
        for (int i = 0; i < 3; ++i) camera::on_frame(id, frame);
    });
    source.join();
    tavun_test::eventually([&] {
        device::drain();
        return !t_json.empty();
    }, std::chrono::milliseconds(10));
    ASSERT_EQ(t_json.size(), 1u);
    EXPECT_EQ(t_json[0].substr(0, qr_report.size()), qr_report);
    on(real, "close");
    device::set_virtual(true);
}

TEST(CameraV4l2, YuyvConversion) {
    // white, black, then a saturated red and blue pair (BT.601 studio range)
    const uint8_t data[] = {235, 128, 16, 128, 81, 90, 41, 240};
    camera::Frame f = tavun::device::v4l2::yuyv_to_rgba(data, sizeof data, 4, 2);
    ASSERT_EQ(f.pixels.size(), 8u);
    EXPECT_EQ(f.pixels[0], 0xFFFFFFFFu);
    EXPECT_EQ(f.pixels[1], 0xFF000000u);
    EXPECT_EQ(f.pixels[2] >> 16 & 0xFF, 255u);  // red
    EXPECT_LT(f.pixels[2] & 0xFF, 60u);
    EXPECT_EQ(f.pixels[4], 0xFF000000u);  // bytes missing: black
}
