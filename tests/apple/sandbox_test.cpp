// Every path the device backends read or write asks the sandbox first: M4A
// recordings, print files, rendered speech, recognised audio files, shared
// files, tray icons and serial devices; outside the root nothing runs.
#include "apple/backend_support.h"
#include "device/apple/audio.h"
#include "device/apple/notify.h"
#include "device/apple/print.h"
#include "device/apple/sapi.h"
#include "device/apple/serial.h"
#include "device/apple/tray.h"
#include "sandbox/sandbox.h"
#include "support/env.h"

namespace appletest {
namespace {

namespace sandbox = tavun::sandbox;

class Sandboxed : public Backend {
protected:
    void SetUp() override {
        Backend::SetUp();
        root_ = ::testing::TempDir() + "apple_sandbox_root";
        ASSERT_EQ(std::system(("mkdir -p '" + root_ + "'").c_str()), 0);
        tavun::support::env_set("TAVUN_SANDBOX_DIR", root_);
        sandbox::reload_root_for_tests();
        outside_ = "/tmp/tavun-apple-outside";
    }
    void TearDown() override {
        tavun::support::env_unset("TAVUN_SANDBOX_DIR");
        sandbox::reload_root_for_tests();
        Backend::TearDown();
    }
    static bool refused(const std::optional<std::string>& r) { return r.has_value() && !r->empty(); }
    std::string root_, outside_;
};

TEST_F(Sandboxed, PathsOutsideTheRootAreRefused) {
    namespace apple = tavun::device::apple;
    mark();
    EXPECT_TRUE(refused(apple::audio::write_m4a(outside_ + "/a.m4a", {1, 2}, 8000, 1)));
    apple::print::Options o;
    o.title = "t";
    o.file = outside_ + "/a.pdf";
    auto printed = apple::print::print(tavun::device::print::PageList({}), o);
    EXPECT_EQ(printed.index(), 1u);
    apple::sapi::SayOptions s;
    s.file = outside_ + "/a.wav";
    EXPECT_TRUE(refused(apple::sapi::say("x", s, std::nullopt)));
    fake::set("sf.status", 3);
    EXPECT_TRUE(refused(apple::sapi::listen(devtest::capture("dev_record2"), "en-US", outside_ + "/a.m4a", false,
                                            std::nullopt)));
    EXPECT_TRUE(refused(apple::notify::share(apple::notify::ShareKind::FILE, outside_ + "/a.txt", std::nullopt)));
    ASSERT_FALSE(apple::tray::imp::add(1, "T", ""));
    EXPECT_TRUE(refused(apple::tray::imp::icon(1, outside_ + "/icon.png")));
    apple::tray::imp::remove(1);
    auto port = apple::serial::open_port("/dev/ptmx", {});
    ASSERT_EQ(port.index(), 1u);
    EXPECT_EQ(std::get<1>(port).find("/dev/ptmx: "), std::string::npos) << std::get<1>(port);  // refused before opening
    // Nothing reached a framework with those paths.
    for (const std::string& c : recent()) EXPECT_EQ(c.find(outside_), std::string::npos) << c;
    // Inside the root the same calls go on.
    EXPECT_FALSE(apple::audio::write_m4a(root_ + "/a.m4a", {1, 2}, 8000, 1));
}

}  // namespace
}  // namespace appletest
