// The hub's AudioRecorder on the AudioToolbox microphone when the bridge's
// platform is selected: an M4A recording through the fake input queue and
// ExtAudioFile, and the input listing.
#include <sys/stat.h>

#include "apple/backend_support.h"
#include "device/apple/backends.h"
#include "device/apple/permissions.h"
#include "device/audio.h"
#include "device/hub.h"

namespace appletest {
namespace {

namespace hub = tavun::device;

class HubAudio : public Backend {
protected:
    void SetUp() override {
        Backend::SetUp();
        saved_ = apple::families();
        fake::reset_fed();
        tavun::device::apple::select_platform(true);
        char tmpl[] = "/tmp/tavun-hub-audio-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
    }
    void TearDown() override {
        tavun::device::apple::select_platform(false);
        apple::families() = saved_;
        EXPECT_EQ(std::system(("/bin/rm -rf '" + dir_ + "'").c_str()), 0);
        Backend::TearDown();
    }
    static hub::Answer method(Pval object, const char* name, std::vector<Pval> args = {}) {
        return hub::call_method(object, name, hub::Args(args.data(), args.size()));
    }
    apple::Families saved_;
    std::string dir_;
};

TEST_F(HubAudio, AnM4aRecordingThroughThePlatform) {
    fake::set("ca.input", 77);
    std::vector<Pval> none;
    EXPECT_EQ(dump(hub::audio::call_static("Microphone", "list", hub::Args(none.data(), 0)).value),
              "[[id:-1,name:Default input]]");
    auto rec = hub::audio::construct(hub::Args(none.data(), 0));
    ASSERT_EQ(rec.kind, hub::Answer::VALUE) << rec.message;
    fake::set("aq.feed", 4);
    const std::string path = dir_ + "/take.m4a";
    auto started = method(rec.value, "start", {S(path)});
    ASSERT_EQ(started.kind, hub::Answer::VALUE) << started.message;
    ASSERT_TRUE(fake::wait_fed());
    mark();
    auto stopped = method(rec.value, "stop");
    ASSERT_EQ(stopped.kind, hub::Answer::VALUE) << stopped.message;
    EXPECT_EQ(calls_with("ExtAudioFileCreateWithURL " + path + " type ").size(), 1u);
    EXPECT_FALSE(calls_with("ExtAudioFileWrite").empty());
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
}

}  // namespace
}  // namespace appletest
