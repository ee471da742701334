// Every path the media families read or write asks the sandbox: sound
// files, recordings, the simulated microphone's file, camera recordings and
// photos, and speech files; the file dialog's copy of its source, serial and
// HID device paths.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <variant>

#include "device/audio.h"
#include "device/camera.h"
#include "device/files.h"
#include "device/wav.h"
#include "family_support.h"
#include "image_codec/codec.h"
#include "sandbox/sandbox.h"
#include "support/env.h"
#include "support/link_flip.h"

using namespace tavun;
using namespace devtest;
using device::DVal;

namespace {

class SandboxedFamilies : public ::testing::Test {
protected:
    static void SetUpTestSuite() { register_json_callbacks(); }
    void SetUp() override {
        root_ = ::testing::TempDir() + "sandboxed_root";
        outside_ = ::testing::TempDir() + "sandboxed_outside.wav";
        ASSERT_EQ(std::system(("mkdir -p " + root_).c_str()), 0);
        std::ofstream(outside_, std::ios::binary) << device::wav::encode({100, 100, 100, 100}, 8000, 1);
        support::env_set("TAVUN_SANDBOX_DIR", root_);
        sandbox::reload_root_for_tests();
    }
    void TearDown() override {
        support::env_unset("TAVUN_SANDBOX_DIR");
        sandbox::reload_root_for_tests();
    }
    ThreadHeap heap;
    std::string root_, outside_;
};

device::Answer obj_call(Pval obj, const char* m, std::vector<Pval> args = {}) {
    return device::call_method(obj, m, device::Args(args.data(), args.size()));
}
device::Answer make(const char* cls, std::vector<Pval> args = {}) {
    return device::construct(cls, device::Args(args.data(), args.size()));
}
bool refused(const device::Answer& a) { return a.kind == device::Answer::FAILURE && !a.message.empty(); }

}  // namespace

TEST_F(SandboxedFamilies, OutsidePathsAreRefused) {
    const std::string out = ::testing::TempDir() + "sandboxed_out";
    Pval rec = make("AudioRecorder").value;
    EXPECT_TRUE(refused(obj_call(rec, "start", {s((out + ".wav").c_str())})));
    EXPECT_EQ(answer_text(obj_call(rec, "isrecording")), "false");

    Pval cam = make("Camera").value;
    obj_call(cam, "start");
    EXPECT_TRUE(refused(obj_call(cam, "startRecording", {s((out + ".avi").c_str())})));
    EXPECT_TRUE(refused(obj_call(cam, "takePhoto", {s((out + ".png").c_str())})));

    Pval args[] = {s("hi"), map({{"file", DVal(out + "_speech.wav")}})};
    EXPECT_TRUE(refused(device::call_static("Speech", "say", device::Args(args, 2))));

    // The simulated microphone does not read a file outside: the tone plays.
    device::simulate("microphone", DVal(outside_));
    EXPECT_EQ(device::audio::virtual_samples(0, 2, 8000, 1), (std::vector<int16_t>{0, 5549}));

    device::set_virtual(false);
    Pval snd = make("Sound", {s(outside_.c_str())}).value;
    device::Answer played = obj_call(snd, "play");
    device::set_virtual(true);
    EXPECT_TRUE(refused(played));
    EXPECT_EQ(played.message.find("cannot read audio file"), std::string::npos) << played.message;

    // Nothing was written outside.
    for (const char* ext : {".wav", ".avi", ".png", "_speech.wav"})
        EXPECT_NE(::access((out + ext).c_str(), F_OK), 0) << ext;
}

TEST_F(SandboxedFamilies, DialogCopiesAndDevicePathsAskTheSandbox) {
    // The chosen place is inside, the source outside: no copy is made.
    const std::string inside = root_ + "/copy.wav";
    device::files::queue_answer(DVal(inside));
    Pval args[] = {map({{"source", DVal(outside_)}})};
    device::Answer save = device::call_static("FileDialog", "save", device::Args(args, 1));
    EXPECT_TRUE(refused(save));
    EXPECT_NE(::access(inside.c_str(), F_OK), 0);
    // And a source inside copied to a place outside.
    std::ofstream(root_ + "/in.txt") << "x";
    const std::string out = ::testing::TempDir() + "sandboxed_copy.txt";
    device::files::queue_answer(DVal(out));
    Pval args2[] = {map({{"source", DVal(root_ + "/in.txt")}})};
    EXPECT_TRUE(refused(device::call_static("FileDialog", "save", device::Args(args2, 1))));
    EXPECT_NE(::access(out.c_str(), F_OK), 0);
    device::files::clear_answers();

    device::set_virtual(false);
    device::Answer port = make("SerialPort", {s("/dev/ptmx")});
    device::Answer hid = make("HidDevice", {s("/dev/hidraw0")});
    device::set_virtual(true);
    EXPECT_TRUE(refused(port));
    EXPECT_EQ(port.message.find("[Tavun Sandbox Violation]"), 0u) << port.message;  // refused before opening
    EXPECT_EQ(hid.message.find("[Tavun Sandbox Violation]"), 0u) << hid.message;
    EXPECT_TRUE(refused(hid));
}

// A link flipped under the device writers and readers while they run: "out"
// inside the workspace leads by turns to a folder inside and, through a link
// made inside and then carried out of reach by moving its folder, to a
// folder outside. Whatever the timing, nothing appears outside and nothing
// outside is read.
TEST_F(SandboxedFamilies, AFlippedLinkLeadsNoDeviceWriterOrReaderOutside) {
    namespace fs = std::filesystem;
    const std::string base = ::testing::TempDir() + "device_link_race";
    std::error_code ec;
    fs::remove_all(base, ec);
    const std::string w = base + "/w", outside = base + "/outside";
    ASSERT_TRUE(tavun_test::make_way_out(base));
    support::env_set("TAVUN_SANDBOX_DIR", w);
    sandbox::reload_root_for_tests();
    const std::string here = fs::current_path().string();
    fs::current_path(w);
    std::ofstream("source.txt") << "inside";
    // The microphone's file is outside only: four samples of 100.
    std::ofstream(outside + "/mic.wav", std::ios::binary) << device::wav::encode({100, 100, 100, 100}, 8000, 1);
    const std::vector<int16_t> tone = device::audio::virtual_samples(0, 2, 8000, 1);
    // So is the picture to print.
    image_codec::RgbaImage picture;
    picture.width = picture.height = 2;
    picture.pixels.assign(4, 0xFF0000FFu);
    std::ofstream(outside + "/pic.png", std::ios::binary) << image_codec::encode_png(picture).value();
    auto printer = [](const char* method, std::vector<Pval> args) {
        return device::call_static("Printer", method, device::Args(args.data(), args.size()));
    };

    struct Row {
        const char* what;
        std::function<bool(int)> call_once;  // false when it read what lies outside
    };
    const Row rows[] = {
        {"write_audio", [](int i) {
             (void)device::audio::write_audio("out/w" + std::to_string(i % 20) + ".wav", {1, 2, 3, 4}, 8000, 1);
             return true;
         }},
        {"the camera's recording", [](int i) {
             auto made = device::camera::AviWriter::create("out/v" + std::to_string(i % 20) + ".avi");
             if (auto* writer = std::get_if<std::unique_ptr<device::camera::AviWriter>>(&made))
                 (void)(*writer)->finish(1);
             return true;
         }},
        {"the file dialog's copy", [](int i) {
             device::files::queue_answer(DVal("out/copy" + std::to_string(i % 20) + ".txt"));
             Pval args[] = {map({{"source", DVal("source.txt")}})};
             (void)device::call_static("FileDialog", "save", device::Args(args, 1));
             device::files::clear_answers();
             return true;
         }},
        {"the printer's PDF", [&printer](int i) {
             (void)printer("text", {s("x"), map({{"pdf", DVal("out/p" + std::to_string(i % 20) + ".pdf")}})});
             return true;
         }},
        {"the printer's picture", [&printer](int) {
             return printer("image", {s("out/pic.png"), map({{"pdf", DVal("pic.pdf")}})}).kind == device::Answer::FAILURE;
         }},
        {"the simulated microphone", [&tone](int) {
             device::simulate("microphone", DVal("out/mic.wav"));
             return device::audio::virtual_samples(0, 2, 8000, 1) == tone;
         }},
    };
    for (const Row& row : rows) {
        std::vector<std::string> before;
        for (const auto& e : fs::directory_iterator(outside)) before.push_back(e.path().string());
        int leaked = 0;
        {
            tavun_test::LinkFlipper flip(w + "/out", "c/L", "in");
            for (int i = 0; i < 400 && leaked == 0; i++)
                if (!row.call_once(i)) leaked = i + 1;
        }
        std::vector<std::string> after;
        for (const auto& e : fs::directory_iterator(outside)) after.push_back(e.path().string());
        std::sort(before.begin(), before.end());
        std::sort(after.begin(), after.end());
        EXPECT_EQ(leaked, 0) << row.what << " read the file outside at round " << leaked;
        EXPECT_EQ(after, before) << row.what << " wrote outside";
    }
    fs::current_path(here);
    fs::remove_all(base, ec);
}
