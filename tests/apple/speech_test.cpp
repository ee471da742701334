// Speech synthesis and recognition against the fake synthesizer, the fake
// Speech framework and audio engine, and a stand-in `say` on PATH.
#include <cmath>
#include <tuple>

#include "apple/backend_support.h"
#include "device/apple/sapi.h"

namespace appletest {
namespace {

namespace sapi = tavun::device::apple::sapi;

class Speech : public Backend {
protected:
    void SetUp() override {
        Backend::SetUp();
        // Each voice is given as identifier, display name and language, separated by bars.
        fake::set_list("av.voices", {"com.apple.voice.Alex|Alex|en-US", "com.apple.voice.Ting-Ting|Ting-Ting|zh-CN"});
        // Status 3 means granted, so listen goes ahead without a prompt unless a test changes it.
        fake::set("sf.status", 3);
    }
    // Listening stops first, then every utterance still queued is ended and the resulting
    // callbacks are drained, so nothing pending is counted or delivered in the next test. All this
    // runs before the base class takes its own state down.
    void TearDown() override {
        sapi::stop_listening();
        while (fake::speech_end(false)) {
        }
        delivered();
        Backend::TearDown();
    }
    Commands commands{"say"};
};

TEST_F(Speech, RatesForTheSynthesizerAndForSay) {
    // The synthesizer gets half the rate, capped at 1.0, so 2.0 and 3.0 give the same value. The
    // words per minute are 175 times the rate, rounded and not capped at these values: 0.3 gives
    // 52.5 and so 53, and 3.0 gives 525.
    const std::tuple<double, float, int64_t> table[] = {{1.0, 0.5f, 175}, {0.3, 0.15f, 53}, {3.0, 1.0f, 525}, {2.0, 1.0f, 350}};
    for (auto [rate, synth, wpm] : table) {
        EXPECT_FLOAT_EQ(sapi::utterance_rate(rate), synth) << rate;
        EXPECT_EQ(sapi::words_per_minute(rate), wpm) << rate;
    }
    // Converting NaN to an integer is undefined in C++, so it has to be caught before the
    // conversion; the result is 0.
    EXPECT_EQ(sapi::words_per_minute(std::nan("")), 0);
}

TEST_F(Speech, IsSpeakingBeforeAnySayCreatesNothing) {
    EXPECT_FALSE(sapi::is_speaking());
    // The synthesizer is made only when needed, so a stop before that must neither create one nor
    // send it a message.
    sapi::stop();
    EXPECT_FALSE(sapi::synthesizer_exists());
    EXPECT_TRUE(calls_with("stopSpeakingAtBoundary:").empty());
}

TEST_F(Speech, SpeakingAloudWithVoicesAndOneDonePerUtterance) {
    sapi::SayOptions o;
    o.voice = "alex";  // a display name, letters folded
    o.rate = 1.0;
    // The pitch is kept within 0.5 to 2: 0.4 is raised to 0.5 here, and 2.5 is lowered to 2 below.
    // The volume of 0.25 passes unchanged.
    o.pitch = 0.4;
    o.volume = 0.25;
    mark();
    ASSERT_FALSE(sapi::say("Hello", o, devtest::capture("apple_a")));
    EXPECT_EQ(calls_with("set"), (std::vector<std::string>{"setRate: 0.5", "setPitchMultiplier: 0.5", "setVolume: 0.25",
                                                            "setVoice: com.apple.voice.Alex"}));
    o = {};
    // An unknown voice is no error: the language decides instead, and zh-CN picks Ting-Ting.
    o.voice = "nobody";
    o.lang = "zh-CN";
    o.pitch = 2.5;
    mark();
    ASSERT_FALSE(sapi::say("你好", o, devtest::capture("apple_b")));
    EXPECT_EQ(calls_with("setPitchMultiplier:"), (std::vector<std::string>{"setPitchMultiplier: 2"}));
    EXPECT_EQ(calls_with("setVoice:"), (std::vector<std::string>{"setVoice: com.apple.voice.Ting-Ting"}));
    EXPECT_TRUE(sapi::is_speaking());
    // The second say queues behind the first instead of replacing it, and each utterance keeps its
    // own callback until it ends.
    EXPECT_EQ(sapi::pending_utterances(), 2u);
    ASSERT_TRUE(fake::speech_end(false));
    ASSERT_TRUE(fake::speech_end(true));  // a cancelled utterance reports the same
    EXPECT_EQ(delivered(2), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(sapi::pending_utterances(), 0u);
    EXPECT_FALSE(sapi::is_speaking());
    // Now that a synthesizer exists, stop is passed on to it even though nothing is pending.
    sapi::stop();
    EXPECT_EQ(calls_with("stopSpeakingAtBoundary:"), (std::vector<std::string>{"stopSpeakingAtBoundary: 0"}));
    std::vector<sapi::Voice> v = sapi::voices();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[1].identifier, "com.apple.voice.Ting-Ting");
    EXPECT_EQ(v[1].name, "Ting-Ting");
    EXPECT_EQ(v[1].language, "zh-CN");
}

TEST_F(Speech, RenderingToAFileRunsSay) {
    sapi::SayOptions o;
    // A file name sends the text to the `say` command instead of the synthesizer.
    o.file = "/tmp/out.wav";
    o.voice = "com.apple.voice.Alex";
    o.rate = 0.3;
    ASSERT_FALSE(sapi::say("-v is text", o, devtest::capture("apple_a")));
    // The voice was given by identifier but goes to the command by its display name. The "--" ends
    // the options, so a text that starts with "-v" is spoken and not parsed.
    EXPECT_EQ(commands.args("say"),
              (std::vector<std::string>{"-v", "Alex", "-r", "53", "--file-format=WAVE", "--data-format=LEI16@22050", "-o",
                                        "/tmp/out.wav", "--", "-v is text"}));
    EXPECT_EQ(delivered(1), (std::vector<std::string>{"A"}));
    o.voice = "nobody";
    o.rate = 1.0;
    ASSERT_FALSE(sapi::say("x", o, std::nullopt));
    EXPECT_EQ(commands.args("say")[0], "-r");  // no voice, no -v
    // The command now exits with 1 and a line on its error output. That line comes back without
    // its newline as the error, and the callback isn't called, since the caller already has the
    // failure.
    commands.answer("say", "", "Opening output file failed: fmt?\n", 1);
    EXPECT_EQ(sapi::say("x", o, devtest::capture("apple_a")), "say: Opening output file failed: fmt?");
    EXPECT_TRUE(delivered().empty());
}

TEST_F(Speech, RecognitionWithoutTheFramework) {
    fake::remove_symbol("Speech", "SFSpeechRecognizer");
    EXPECT_EQ(sapi::authorization(), "unsupported");
    EXPECT_FALSE(sapi::recognizer_available());
    // Both start as the opposite of what is expected, so the checks pass only if the callback ran,
    // and ran with false. They follow without a drain: the answer comes before the request
    // returns.
    bool answered = false, value = true;
    sapi::request_authorization([&](bool yes) {
        answered = true;
        value = yes;
    });
    EXPECT_TRUE(answered);
    EXPECT_FALSE(value);
    EXPECT_EQ(sapi::listen(devtest::capture("dev_record2"), "zh-CN", std::nullopt, false, std::nullopt),
              "speech recognition is unavailable (Speech.framework)");
}

TEST_F(Speech, AuthorizationAndLocales) {
    const std::pair<int, const char*> table[] = {{0, "prompt"}, {1, "denied"}, {2, "denied"}, {3, "granted"}};
    for (auto [status, text] : table) {
        fake::set("sf.status", status);
        EXPECT_EQ(sapi::authorization(), text);
    }
    // Status 0 means not asked yet, so listen prompts first; sf.grant is the status the prompt
    // answers with, here 1 for denied.
    fake::set("sf.status", 0);
    fake::set("sf.grant", 1);
    EXPECT_EQ(sapi::listen(devtest::capture("dev_record2"), "zh-CN", std::nullopt, false, std::nullopt),
              "Permission denied: speech");
    fake::set("sf.status", 0);
    fake::set("sf.grant", 3);
    fake::set_list("sf.unsupported", {"xx-YY"});
    EXPECT_EQ(sapi::listen(devtest::capture("dev_record2"), "xx-YY", std::nullopt, false, std::nullopt),
              "speech recognition is not available for xx-YY");
    // One prompt for each of the two listens that started undecided; the last one was granted, so
    // later calls don't ask again.
    EXPECT_EQ(calls_with("SFSpeechRecognizer requestAuthorization:").size(), 2u);
    fake::set("sf.unavailable", 1);
    EXPECT_EQ(sapi::listen(devtest::capture("dev_record2"), "zh-CN", std::nullopt, false, std::nullopt),
              "speech recognition is not available for zh-CN");
    EXPECT_FALSE(sapi::recognizer_available());
    fake::set("sf.unavailable", 0);
    EXPECT_TRUE(sapi::recognizer_available());
    // Even when everything up to the engine succeeds, a failed start must leave no run behind, so
    // listening is false afterwards.
    fake::set("ae.fail", 1);
    EXPECT_EQ(sapi::listen(devtest::capture("dev_record2"), "zh-CN", std::nullopt, false, std::nullopt),
              "cannot start the microphone: The input device is not available");
    EXPECT_FALSE(sapi::listening());
}

TEST_F(Speech, PartialThenFinalResultsEndTheRunOnce) {
    fake::set("sf.ondevice", 1);
    mark();
    ASSERT_FALSE(sapi::listen(devtest::capture("dev_record2"), "zh-CN", std::nullopt, false, devtest::capture("apple_a")));
    // The full list is compared, so the order counts: the tap is in place before the engine
    // starts, and the request is set up before the task begins.
    EXPECT_EQ(recent(), (std::vector<std::string>{
                            "SFSpeechRecognizer initWithLocale: zh-CN", "input outputFormatForBus: 0",
                            "input installTapOnBus: 0 bufferSize: 1024 format", "engine prepare",
                            "engine startAndReturnError:", "request setShouldReportPartialResults: YES",
                            "request setRequiresOnDeviceRecognition: YES",
                            "recognitionTaskWithRequest: SFSpeechAudioBufferRecognitionRequest"}));
    ASSERT_TRUE(fake::tap_buffer());
    EXPECT_EQ(calls_with("request appendAudioPCMBuffer:").size(), 1u);
    fake::recognition_result("你", false);
    fake::recognition_result("你好", false);
    fake::recognition_result("你好。", true);
    // In a run that isn't continuous the first final result ends it, so this result and the error
    // after it are dropped.
    fake::recognition_result("late", true);
    fake::recognition_error("late error");
    // The mark goes before the drain because the engine is stopped while the callbacks are
    // delivered; set later, it would miss those calls.
    mark();
    // Three results, each with its text and a final flag that prints as 1 or nothing, then one end
    // callback.
    EXPECT_EQ(delivered(4), (std::vector<std::string>{"你,", "你好,", "你好。,1", "A"}));
    // The stop task ran on this thread's drain.
    EXPECT_FALSE(sapi::listening());
    EXPECT_EQ(recent(), (std::vector<std::string>{"engine stop", "input removeTapOnBus: 0", "request endAudio",
                                                  "task finish"}));
    sapi::stop_listening();  // twice is harmless
}

TEST_F(Speech, ContinuousRunsEndOnAnErrorAndANewListenStopsTheOld) {
    ASSERT_FALSE(sapi::listen(devtest::capture("dev_record2"), "en-US", std::nullopt, true, devtest::capture("dev_record1")));
    // In a continuous run a final result is delivered like any other and listening goes on.
    fake::recognition_result("one", true);
    EXPECT_EQ(delivered(1), (std::vector<std::string>{"one,1"}));
    EXPECT_TRUE(sapi::listening());
    mark();
    // The old run is taken down completely before the new one begins, so its four stop calls come
    // first in the log.
    ASSERT_FALSE(sapi::listen(devtest::capture("dev_record2"), "en-US", std::string("/tmp/speech.m4a"), true,
                              devtest::capture("dev_record1")));
    std::vector<std::string> r = recent();
    ASSERT_GE(r.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(r.begin(), r.begin() + 4),
              (std::vector<std::string>{"engine stop", "input removeTapOnBus: 0", "request endAudio", "task finish"}));
    EXPECT_TRUE(calls_with("input installTapOnBus:").empty());  // file input
    EXPECT_EQ(calls_with("SFSpeechURLRecognitionRequest initWithURL:"),
              (std::vector<std::string>{"SFSpeechURLRecognitionRequest initWithURL: /tmp/speech.m4a"}));
    mark();
    fake::recognition_error("Retry");
    // The end callback receives the error's text. Only this one call arrives, so the replaced run
    // didn't report an end of its own.
    EXPECT_EQ(delivered(1), (std::vector<std::string>{"Retry"}));
    EXPECT_FALSE(sapi::listening());
    // Input from a file has no audio buffers to finish, so ending this run sends no endAudio.
    EXPECT_TRUE(calls_with("request endAudio").empty());
}

}  // namespace
}  // namespace appletest
