// The hub's Speech family on the platform's speech when the bridge's
// platform is selected: speaking, voices, files through `say`, and
// recognition of a file, each reaching the Apple backend's fakes.
#include "apple/backend_support.h"
#include "device/apple/backends.h"
#include "device/apple/permissions.h"
#include "device/apple/sapi.h"
#include "device/speech.h"

namespace appletest {
namespace {

// Shared state is put back in reverse order. The family registry is copied before the platform is
// selected and written back after it is deselected, so whatever the selection changes in it cannot
// reach a later test.
class HubSpeech : public Backend {
protected:
    void SetUp() override {
        Backend::SetUp();
        saved_ = apple::families();
        tavun::device::apple::select_platform(true);
        fake::set_list("av.voices", {"com.apple.voice.Alex|Alex|en-US"});
        fake::set("sf.status", 3);
    }
    void TearDown() override {
        tavun::device::apple::sapi::stop_listening();
        // speech_end() returns true while there is an utterance to end, so the loop runs until
        // none is left. The delivered() after it takes the callbacks this caused, all while the
        // platform is still selected.
        while (fake::speech_end(false)) {
        }
        delivered();
        tavun::device::apple::select_platform(false);
        apple::families() = saved_;
        Backend::TearDown();
    }
    static tavun::device::Answer call(const char* method, std::vector<Pval> args = {}) {
        return tavun::device::speech::call_static("Speech", method, tavun::device::Args(args.data(), args.size()));
    }
    Commands commands{"say"};
    apple::Families saved_;
};

TEST_F(HubSpeech, SpeakingVoicesFilesAndListening) {
    mark();
    // The rate is converted on its way down: the script's 2.0 reaches the utterance as 1, so the
    // two scales must not be mixed up when the expectation below changes.
    auto a = call("say", {S("Hello"), M({{S("voice"), S("Alex")}, {S("rate"), tavun::value::floating(2.0)}}), S("apple_a")});
    ASSERT_EQ(a.kind, tavun::device::Answer::VALUE) << a.message;
    EXPECT_EQ(calls_with("speakUtterance:"), (std::vector<std::string>{"speakUtterance: Hello"}));
    EXPECT_EQ(calls_with("setRate:"), (std::vector<std::string>{"setRate: 1"}));
    EXPECT_TRUE(tavun::value::is_truthy(call("isspeaking").value));
    // The callback belongs to the end of the utterance, not to the call. isspeaking is still true
    // before this line, and "A" is delivered only after it.
    ASSERT_TRUE(fake::speech_end(false));
    EXPECT_EQ(delivered(1), (std::vector<std::string>{"A"}));
    EXPECT_EQ(dump(call("voices").value), "[[id:com.apple.voice.Alex,name:Alex,lang:en-US]]");
    a = call("say", {S("x"), M({{S("file"), S("/tmp/tavun-hub-speech.wav")}})});
    ASSERT_EQ(a.kind, tavun::device::Answer::VALUE) << a.message;
    // The spoken text is the command's last argument.
    EXPECT_EQ(commands.args("say").back(), "x");
    EXPECT_TRUE(tavun::value::is_truthy(call("canlisten").value));
    // Starting recognition only answers with a value. The text comes later through the callback,
    // here once the fake supplies a result, and its final flag arrives as the second argument, 1.
    a = call("listen", {S("dev_record2"), M({{S("file"), S("/tmp/tavun-hub-speech.m4a")}, {S("lang"), S("en-US")}})});
    ASSERT_EQ(a.kind, tavun::device::Answer::VALUE) << a.message;
    fake::recognition_result("hello", true);
    EXPECT_EQ(delivered(1), (std::vector<std::string>{"hello,1"}));
    call("stoplistening");
    EXPECT_FALSE(tavun::device::apple::sapi::listening());
}

}  // namespace
}  // namespace appletest
