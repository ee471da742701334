// Speech: the simulated exchange on the virtual clock (log lines, the
// speaking deadline, the tone file, the two-step recognition and its
// cancelling), and espeak-ng for real: WAV files read back by python3's
// wave module, speech played through the sound engine, and its voices.
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "device/sound.h"
#include "device/wav.h"
#include "family_support.h"
#include "support/oracle_process.h"

using namespace tavun;
using namespace devtest;
using device::DVal;
namespace sound = tavun::device::sound;

namespace {

class Speech : public ::testing::Test {
protected:
    static void SetUpTestSuite() { register_json_callbacks(); }
    void SetUp() override {
        t_json.clear();
        device::clear_simulated();
    }
    ThreadHeap heap;
};

std::string call(const char* method, std::vector<Pval> args = {}) {
    return answer_text(device::call_static("TextToSpeech", method, device::Args(args.data(), args.size())));
}
std::string temp(const std::string& name) { return ::testing::TempDir() + "speech_" + name; }
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
std::string python_wave(const std::string& path) {
    std::string cmd = "/usr/bin/python3 -c 'import wave\nw=wave.open(\"" + path +
                      "\",\"rb\")\nprint(w.getnchannels(),w.getsampwidth(),w.getframerate(),w.getnframes())' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    return out;
}

// Plays at once until the test ends, then fails, so that the engine's
// mixer does not outlive the test on this output.
std::atomic<bool> g_output_alive{true};
class RecordingOut final : public sound::PcmOut {
public:
    std::optional<std::string> write(const int16_t*, size_t frames) override {
        if (!g_output_alive.load()) return std::string("test output closed");
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        written_ += frames;
        return std::nullopt;
    }
    uint64_t played() override { return written_; }
    uint64_t written() override { return written_; }

private:
    uint64_t written_ = 0;
};

}  // namespace

TEST_F(Speech, VirtualSayAndFiles) {
    NET_REQUIRE("/usr/bin/python3");
    EXPECT_EQ(call("say", {s("你好ab"), s("dev_json0")}), "null");  // 4 characters: 800 ms
    EXPECT_EQ(call("isspeaking"), "true");
    device::advance(799);
    EXPECT_EQ(call("isspeaking"), "true");
    device::drain();
    EXPECT_TRUE(t_json.empty());
    device::advance(1);
    device::drain();
    EXPECT_EQ(call("isspeaking"), "false");
    EXPECT_EQ(t_json, (std::vector<std::string>{"done"}));
    // Rate 2 halves the time; stop ends the speaking state at once.
    call("speak", {s("abcd"), map({{"RATE", DVal(2.0)}})});
    device::advance(499);
    EXPECT_EQ(call("isspeaking"), "true");
    call("stop");
    EXPECT_EQ(call("isspeaking"), "false");
    const std::string path = temp("tone.wav");
    EXPECT_EQ(call("say", {s("ab"), map({{"file", DVal(path)}}), s("dev_json0")}), "null");
    EXPECT_EQ(python_wave(path), "1 2 16000 8000\n");  // (300 + 200) ms
    EXPECT_EQ(call("say", {s("ab"), map({{"file", DVal("/nonexistent-dir/t.wav")}})}),
              "failure: /nonexistent-dir/t.wav: No such file or directory");
    EXPECT_EQ(device::get_log(), (std::vector<std::string>{"speech: say \"你好ab\"", "speech: say \"abcd\"",
                                                            "speech: say \"ab\" -> " + path,
                                                            "speech: say \"ab\" -> /nonexistent-dir/t.wav"}));
    EXPECT_EQ(call("voices"), "[{\"id\":\"virtual-zh\",\"name\":\"Virtual Chinese\",\"lang\":\"zh-CN\"},"
                              "{\"id\":\"virtual-en\",\"name\":\"Virtual English\",\"lang\":\"en-US\"}]");
    EXPECT_EQ(call("isavailable") + call("canlisten"), "truetrue");
}

TEST_F(Speech, VirtualListening) {
    EXPECT_EQ(call("listen"), "failure: Speech::listen() needs a callback");
    device::simulate("speech", DVal("lamp on!"));
    EXPECT_EQ(call("recognize", {s("dev_json2"), map({{"lang", DVal("en-US")}}), s("dev_json0")}), "null");
    device::advance(800);
    device::drain();
    EXPECT_EQ(t_json, (std::vector<std::string>{"\"lamp\" false"}));
    device::advance(700);
    device::drain();
    EXPECT_EQ(t_json, (std::vector<std::string>{"\"lamp\" false", "\"lamp on!\" true", "done"}));
    t_json.clear();
    call("listen", {s("dev_json2")});
    device::advance(800);
    call("stoplistening");
    device::advance(2000);
    device::drain();
    EXPECT_EQ(t_json, (std::vector<std::string>{"\"lamp\" false"}));
    EXPECT_EQ(device::get_log(), (std::vector<std::string>{"speech: listen en-US", "speech: listen zh-CN"}));
    device::simulate("permission.microphone", DVal("denied"));
    EXPECT_EQ(call("listen", {s("dev_json2")}).rfind("failure: Permission denied: microphone", 0), 0u);
    EXPECT_EQ(call("listen", {s("dev_json2"), map({{"file", DVal("a.wav")}})}), "null");
}

TEST_F(Speech, EspeakFilesVoicesAndPlayback) {
    NET_REQUIRE("espeak-ng");
    NET_REQUIRE("/usr/bin/python3");
    device::set_virtual(false);
    const std::string path = temp("espeak.wav");
    // A text that looks like an option is spoken, not obeyed.
    std::string wrote = call("say", {s("--help me"), map({{"file", DVal(path)}, {"voice", DVal("en")}}), s("dev_json0")});
    std::string voices = call("voices");
    sound::engine::set_output_factory(
        [] { return std::variant<std::unique_ptr<sound::PcmOut>, std::string>(std::make_unique<RecordingOut>()); });
    std::string aloud = call("say", {s("hello"), s("dev_json0")});
    bool busy = call("isspeaking") == "true";
    bool ended = false;
    for (int i = 0; i < 300 && !ended; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        device::drain();
        ended = t_json.size() == 2;
    }
    std::string after = call("isspeaking");
    // End this output's mixer: a looping voice keeps it writing until the
    // write fails, and the next play takes the failure report.
    auto loop = std::make_shared<const sound::PcmAudio>(sound::PcmAudio{std::vector<int16_t>(2 * 882, 0)});
    sound::engine::play(loop, true, 0.0f);
    g_output_alive.store(false);
    for (int i = 0; i < 300; ++i) {
        auto played = sound::engine::play(loop, false, 0.0f);
        if (std::holds_alternative<std::string>(played)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    g_output_alive.store(true);
    sound::engine::set_output_factory(nullptr);
    device::set_virtual(true);
    EXPECT_EQ(wrote, "null");
    std::string info = python_wave(path);
    // A canonical header: the frame count is the data's, not espeak-ng's
    // streaming placeholder.
    ASSERT_EQ(info.substr(0, 10), "1 2 22050 ") << info;
    const long frames = std::stol(info.substr(10));
    EXPECT_GT(frames, 5000);
    EXPECT_EQ(slurp(path).size(), 44 + 2 * static_cast<size_t>(frames));
    EXPECT_NE(voices.find("\"lang\":\"en-us\""), std::string::npos) << voices.substr(0, 300);
    EXPECT_EQ(aloud, "null");
    EXPECT_TRUE(busy);
    EXPECT_TRUE(ended);
    EXPECT_EQ(after, "false");
    EXPECT_EQ(t_json, (std::vector<std::string>{"done", "done"}));
}
