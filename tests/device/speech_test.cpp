// Speech: the simulated exchange on the virtual clock (log lines, the
// speaking deadline, the tone file, the two-step recognition and its
// cancelling), and espeak-ng for real: WAV files read back by python3's
// wave module, speech played through the sound engine, and its voices.
#include <atomic>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include "device/hub.h"
#include "device/recognizer.h"
#include "diag/diag.h"
#include "support/env.h"
#include "device/sound.h"
#include "device/wav.h"
#include "family_support.h"
#include "support/oracle_process.h"
#include "support/eventually.h"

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
// `g_frames_out` counts the frames all such outputs took: the mixer writes
// only while a voice plays.
std::atomic<bool> g_output_alive{true};
std::atomic<uint64_t> g_frames_out{0};
class RecordingOut final : public sound::PcmOut {
public:
    std::optional<std::string> write(const int16_t*, size_t frames) override {
        if (!g_output_alive.load()) return std::string("test output closed");
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        written_ += frames;
        g_frames_out += frames;
        return std::nullopt;
    }
    uint64_t played() override { return written_; }
    uint64_t written() override { return written_; }

private:
    uint64_t written_ = 0;
};

void use_recording_output() {
    sound::engine::set_output_factory(
        [] { return std::variant<std::unique_ptr<sound::PcmOut>, std::string>(std::make_unique<RecordingOut>()); });
}
// Ends the recording output's mixer: a looping voice keeps it writing until
// the write fails, and the next play takes the failure report.
void end_recording_output() {
    auto loop = std::make_shared<const sound::PcmAudio>(sound::PcmAudio{std::vector<int16_t>(2 * 882, 0)});
    sound::engine::play(loop, true, 0.0f);
    g_output_alive.store(false);
    tavun_test::eventually([&] { return std::holds_alternative<std::string>(sound::engine::play(loop, false, 0.0f)); });
    g_output_alive.store(true);
    sound::engine::set_output_factory(nullptr);
}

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
    use_recording_output();
    std::string aloud = call("say", {s("hello"), s("dev_json0")});
    bool busy = call("isspeaking") == "true";
    const bool ended = tavun_test::eventually([] {
        device::drain();
        return t_json.size() == 2;
    }, std::chrono::milliseconds(10));
    std::string after = call("isspeaking");
    end_recording_output();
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

// Utterances are spoken in turn and each ends once: two says in a row play
// one after the other (the output takes as many frames as espeak-ng's own
// WAVs of both texts hold, at the output's rate) and both done callbacks
// come; a stop while espeak-ng still renders, and a stop with utterances
// waiting, cancel them, each posting its done callback once.
TEST_F(Speech, EspeakUtterancesSpeakInTurnAndEachEndsOnce) {
    NET_REQUIRE("espeak-ng");
    const std::string first = "the weather is nice today", second = "please call me tomorrow morning";
    // espeak-ng with the arguments a say of the default options gives it.
    auto frames_of = [](const std::string& text) -> uint64_t {
        std::string wav;
        FILE* p = popen(("espeak-ng -s 175 -p 50 -a 100 --stdout '" + text + "' 2>/dev/null").c_str(), "r");
        char buf[65536];
        while (size_t n = fread(buf, 1, sizeof buf, p)) wav.append(buf, n);
        pclose(p);
        auto pcm = device::wav::decode(wav);
        if (!std::holds_alternative<device::wav::Pcm>(pcm)) return 0;
        const auto& got = std::get<device::wav::Pcm>(pcm);
        return got.samples.size() / got.channels * sound::RATE / got.rate;
    };
    const uint64_t both = frames_of(first) + frames_of(second);
    ASSERT_GT(both, 0u);
    auto dones_after = [](size_t want, int limit_ms) {
        for (int waited = 0; waited < limit_ms && t_json.size() < want; waited += 10) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            device::drain();
        }
        // Nothing more arrives afterwards.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        device::drain();
        return t_json.size();
    };
    device::set_virtual(false);
    use_recording_output();
    g_frames_out = 0;
    const std::string said = call("say", {s(first.c_str()), s("dev_json0")}) + call("say", {s(second.c_str()), s("dev_json0")});
    const size_t in_turn = dones_after(2, 20000);
    const uint64_t frames = g_frames_out.load();
    const std::string idle = call("isspeaking");
    t_json.clear();
    call("say", {s("a longer sentence that espeak takes a while to render, spoken for the stop"), s("dev_json0")});
    call("stop");
    const size_t stopped = dones_after(1, 5000);
    const std::string idle_after_stop = call("isspeaking");
    t_json.clear();
    for (const std::string& t : {first, second, first}) call("speak", {s(t.c_str()), s("dev_json0")});
    const std::string queued = call("isspeaking");
    call("cancel");
    const size_t cancelled = dones_after(3, 5000);
    end_recording_output();
    device::set_virtual(true);

    EXPECT_EQ(said, "nullnull");
    EXPECT_EQ(in_turn, 2u);
    // The mixer writes whole chunks while a voice plays: the two in turn
    // take both lengths (voices mixed together would take the longer one).
    EXPECT_GE(frames, both) << "espeak-ng's own: " << both;
    EXPECT_LE(frames, both + 8 * sound::CHUNK) << "espeak-ng's own: " << both;
    EXPECT_EQ(idle, "false");
    EXPECT_EQ(stopped, 1u);
    EXPECT_EQ(idle_after_stop, "false");
    EXPECT_EQ(queued, "true");
    EXPECT_EQ(cancelled, 3u);
}

namespace {

// espeak-ng's own WAV (22,050 Hz) of the text, spoken by the program itself
// (of its US English voices, the one the US English model hears best).
bool espeak_wav(const std::string& text, const std::string& path) {
    return std::system(("espeak-ng -v en-us+f2 -s 150 -w '" + path + "' '" + text + "' 2>/dev/null").c_str()) == 0;
}

std::vector<std::string> words_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// What `f` answers, the notices it gave (the diagnostics' default output)
// appended to `notices`.
template <class F>
std::string with_notices(std::vector<std::string>& notices, F&& f) {
    tavun::diag::set_test_sink(
        [](int level, std::string_view message, void* context) {
            if (level == tavun::diag::E_NOTICE) static_cast<std::vector<std::string>*>(context)->emplace_back(message);
        },
        &notices);
    std::string answer = f();
    tavun::diag::set_test_sink(nullptr, nullptr);
    return answer;
}

// The results a run posted up to its end callback (or the time limit).
std::vector<std::string> results_until_end(int limit_ms = 60000) {
    for (int waited = 0; waited < limit_ms; waited += 20) {
        device::drain();
        if (!t_json.empty() && t_json.back().rfind("done", 0) == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return t_json;
}

}  // namespace

TEST(SpeechMono, ChannelsAveragedAndRatesMet) {
    struct Case {
        std::vector<int16_t> in;
        uint32_t from;
        uint16_t channels;
        uint32_t to;
        std::vector<int16_t> out;
    } cases[] = {
        {{100, 300, -50, -150}, 16000, 2, 16000, {200, -100}},
        {{32767, 32767}, 16000, 2, 16000, {32767}},
        {{-32768, -32768, 5, 6}, 16000, 2, 16000, {-32768, 6}},
        {{}, 16000, 1, 16000, {}},
        {{}, 22050, 1, 16000, {}},
    };
    for (const Case& c : cases) {
        auto got = device::recognizer::to_mono(c.in, c.from, c.channels, c.to);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, c.out) << c.from << " -> " << c.to;
    }
}

// Audio below the lowest rate a recogniser can use is refused before any
// resampling (1 Hz brought to 16,000 Hz would make 16,000 samples of each),
// and the resampler makes at most 8 samples of each whatever the rates.
TEST(SpeechMono, LowRatesAndUnboundedUpsamplingAreRefused) {
    const std::vector<int16_t> in(200, 1000);
    struct Case {
        uint32_t from, to;
        std::string error;  // empty: converted
    } cases[] = {
        {1, 16000, "the audio's sample rate, 1 Hz, is below the 8000 Hz recognition needs"},
        {7999, 16000, "the audio's sample rate, 7999 Hz, is below the 8000 Hz recognition needs"},
        {8000, 48000, ""},
        {8000, 64000, ""},
        {8000, 64001, "resampling 8000 Hz audio to 64001 Hz would make more than 8 samples of each"},
    };
    for (const Case& c : cases) {
        auto got = device::recognizer::to_mono(in, c.from, 1, c.to);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << c.from << " -> " << c.to << ": " << got.error();
            EXPECT_NEAR(double(got->size()), 200.0 * c.to / c.from, 2) << c.from << " -> " << c.to;
        } else {
            ASSERT_FALSE(got) << c.from << " -> " << c.to;
            EXPECT_EQ(got.error(), c.error);
        }
    }
}

// The locale that names the recogniser of the capabilities: the first of
// LC_ALL, LC_MESSAGES and LANG that is set, without encoding or modifier.
TEST(SpeechLocale, TheUsersLocaleNamesTheModel) {
    struct Case {
        const char *all, *messages, *lang, *locale;
    } cases[] = {
        {nullptr, nullptr, "en_US.UTF-8", "en_US"},
        {"de_DE.UTF-8@euro", "fr_FR", "en_GB", "de_DE"},
        {nullptr, "fr_FR.ISO-8859-1", "en_GB", "fr_FR"},
        {"", "", "pt_BR", "pt_BR"},
        {nullptr, nullptr, "C.UTF-8", "en-US"},
        {"POSIX", nullptr, "de_DE", "en-US"},
        {nullptr, nullptr, nullptr, "en-US"},
    };
    for (const Case& c : cases) {
        devtest::Env all("LC_ALL", c.all), messages("LC_MESSAGES", c.messages), lang("LANG", c.lang);
        EXPECT_EQ(device::recognizer::system_locale(), c.locale) << (c.lang ? c.lang : "(none)");
    }
}

// espeak-ng's 22,050 Hz brought to a model's 16,000 Hz: a tone the new rate
// carries keeps its loudness, one above its 8 kHz limit is filtered out
// instead of folding back into the band (a mean of the samples each output
// covers lets half of a 10 kHz tone through, as a 6 kHz one).
TEST(SpeechMono, ResamplingFiltersWhatTheNewRateCannotCarry) {
    auto tone = [](double hz, uint32_t rate, size_t n) {
        std::vector<int16_t> out(n);
        for (size_t i = 0; i < n; ++i) out[i] = static_cast<int16_t>(std::lround(16000 * std::sin(2 * M_PI * hz * i / rate)));
        return out;
    };
    // Root mean square away from the ends.
    auto rms = [](const std::vector<int16_t>& v) {
        double sum = 0;
        size_t n = 0;
        for (size_t i = v.size() / 4; i < v.size() * 3 / 4; ++i, ++n) sum += double(v[i]) * v[i];
        return std::sqrt(sum / double(n));
    };
    const double in_rms = 16000 / std::sqrt(2.0);
    for (uint32_t from : {22050u, 44100u, 48000u}) {
        auto kept = device::recognizer::to_mono(tone(1000, from, from), from, 1, 16000);
        auto folded = device::recognizer::to_mono(tone(10000, from, from), from, 1, 16000);
        ASSERT_TRUE(kept && folded);
        EXPECT_NEAR(double(kept->size()), 16000, 2) << from;
        EXPECT_NEAR(rms(*kept) / in_rms, 1.0, 0.02) << from;
        EXPECT_LT(rms(*folded) / in_rms, 0.01) << from;
    }
    // Up to the model's rate: the tone's loudness kept.
    auto up = device::recognizer::to_mono(tone(1000, 8000, 8000), 8000, 1, 16000);
    ASSERT_TRUE(up);
    EXPECT_NEAR(double(up->size()), 16000, 2);
    EXPECT_NEAR(rms(*up) / in_rms, 1.0, 0.02);
}

TEST_F(Speech, PocketsphinxRecognisesAFileAndNamesMissingModels) {
    NET_REQUIRE("espeak-ng");
    if (!device::recognizer::available("en-US")) {
        if (std::getenv("CI")) FAIL() << "pocketsphinx or its US English model is not installed";
        GTEST_SKIP() << "pocketsphinx or its US English model is not installed";
    }
    const std::string sentence = "the weather is nice today and i want to go for a walk in the park";
    const std::string path = temp("sentence.wav");
    ASSERT_TRUE(espeak_wav(sentence, path));
    tavun::support::env_unset("TAVUN_SPEECH_MODELS");
    device::set_virtual(false);
    const bool en = device::recognizer::available("en-US"), en_lang = device::recognizer::available("en");
    const bool zh = device::recognizer::available("zh-CN");
    // Whether one can listen is the user's locale's answer, as the
    // capability's: the argument names nothing.
    const char* had_lang = std::getenv("LANG");
    const std::string saved_lang = had_lang ? had_lang : "";
    const char* had_all = std::getenv("LC_ALL");
    const std::string saved_all = had_all ? had_all : "";
    const char* had_messages = std::getenv("LC_MESSAGES");
    const std::string saved_messages = had_messages ? had_messages : "";
    tavun::support::env_unset("LC_ALL");
    tavun::support::env_unset("LC_MESSAGES");
    std::string by_locale;
    for (const char* lang : {"en_US.UTF-8", "zh_CN.UTF-8"}) {
        tavun::support::env_set("LANG", lang);
        by_locale += call("canlisten") + call("isrecognitionavailable", {s("zh-CN")}) + call("canlisten", {s("en-US")}) +
                     (device::capability("speechrecognition") ? "true" : "false") + " ";
    }
    if (had_lang) tavun::support::env_set("LANG", saved_lang); else tavun::support::env_unset("LANG");
    if (had_all) tavun::support::env_set("LC_ALL", saved_all);
    if (had_messages) tavun::support::env_set("LC_MESSAGES", saved_messages);
    std::vector<std::string> notices;
    const std::string zh_listen = with_notices(notices, [&] {
        return call("listen", {s("dev_json2"), map({{"lang", DVal("zh-CN")}, {"file", DVal(path)}})});
    });
    const std::string started =
        call("recognize", {s("dev_json2"), map({{"lang", DVal("en-US")}, {"file", DVal(path)}}), s("dev_json0")});
    std::vector<std::string> results = results_until_end();
    device::set_virtual(true);

    EXPECT_TRUE(en);
    EXPECT_TRUE(en_lang);
    EXPECT_FALSE(zh);
    EXPECT_EQ(by_locale, "truetruetruetrue falsefalsefalsefalse ");
    EXPECT_EQ(zh_listen, "failure: speech recognition is not available for zh-CN");
    EXPECT_EQ(notices, (std::vector<std::string>{
                           "speech recognition has no model for zh-CN (searched /usr/share/pocketsphinx/model; "
                           "TAVUN_SPEECH_MODELS can name a folder with one pocketsphinx model folder per locale)"}));
    ASSERT_EQ(started, "null");
    ASSERT_GE(results.size(), 3u);
    EXPECT_EQ(results.back(), "done");
    // Partial results first, then exactly one final one.
    const std::string final = results[results.size() - 2];
    ASSERT_EQ(final.substr(final.size() - 5), " true") << final;
    for (size_t i = 0; i + 2 < results.size(); ++i)
        EXPECT_EQ(results[i].substr(results[i].size() - 6), " false") << results[i];
    const std::vector<std::string> heard = words_of(final.substr(1, final.size() - 7));
    const std::vector<std::string> said = words_of(sentence);
    size_t found = 0;
    for (const std::string& w : said) found += std::find(heard.begin(), heard.end(), w) != heard.end();
    EXPECT_GE(found * 3, said.size() * 2) << final;  // at least two words in three
}

// espeak-ng's 22,050 Hz speech heard at the model's 16,000 Hz: the words
// are the ones FFmpeg's own recogniser (its asr filter, on the same
// pocketsphinx and model, after its resampler) hears in the same file.
TEST_F(Speech, PocketsphinxHearsFilesAsFfmpegsRecogniserDoes) {
    NET_REQUIRE("espeak-ng");
    NET_REQUIRE("ffmpeg");
    if (!device::recognizer::available("en-US")) {
        if (std::getenv("CI")) FAIL() << "pocketsphinx or its US English model is not installed";
        GTEST_SKIP() << "pocketsphinx or its US English model is not installed";
    }
    const std::string model = std::string(device::recognizer::SYSTEM_MODELS) + "/en-us";
    const char* const sentences[] = {
        "the weather is nice today and i want to go for a walk in the park",
        "please call me tomorrow morning",
        "open the door and turn on the light in the kitchen",
    };
    tavun::support::env_unset("TAVUN_SPEECH_MODELS");
    int k = 0;
    for (const char* sentence : sentences) {
        SCOPED_TRACE(sentence);
        // The speech and two seconds of silence after it, which ends the
        // utterance for the asr filter.
        const std::string spoken = temp("asr_spoken.wav"), path = temp("asr_" + std::to_string(k++) + ".wav");
        ASSERT_TRUE(espeak_wav(sentence, spoken));
        auto pcm = device::wav::decode(slurp(spoken));
        ASSERT_TRUE(std::holds_alternative<device::wav::Pcm>(pcm));
        std::vector<int16_t> samples = std::get<device::wav::Pcm>(pcm).samples;
        ASSERT_EQ(std::get<device::wav::Pcm>(pcm).rate, 22050u);
        samples.insert(samples.end(), 44100, 0);
        std::ofstream(path, std::ios::binary) << device::wav::encode(samples, 22050, 1);
        std::string theirs;
        {
            FILE* p = popen(("ffmpeg -hide_banner -loglevel error -i '" + path + "' -af 'asr=hmm=" + model +
                             "/en-us:dict=" + model + "/cmudict-en-us.dict:lm=" + model +
                             "/en-us.lm.bin,ametadata=mode=print:key=lavfi.asr.text:file=-' -f null - 2>/dev/null")
                                .c_str(),
                            "r");
            char buf[4096];
            std::string out;
            while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
            pclose(p);
            std::istringstream lines(out);
            for (std::string line; std::getline(lines, line);)
                if (line.rfind("lavfi.asr.text=", 0) == 0 && line.size() > 15)
                    theirs += (theirs.empty() ? "" : " ") + line.substr(15);
        }
        ASSERT_FALSE(theirs.empty()) << "ffmpeg's asr filter heard nothing";
        t_json.clear();
        device::set_virtual(false);
        const std::string started =
            call("listen", {s("dev_json2"), map({{"lang", DVal("en-US")}, {"file", DVal(path)}}), s("dev_json0")});
        std::vector<std::string> results = results_until_end();
        device::set_virtual(true);
        ASSERT_EQ(started, "null");
        ASSERT_GE(results.size(), 2u);
        EXPECT_EQ(results.back(), "done");
        EXPECT_EQ(results[results.size() - 2], "\"" + theirs + "\" true");
    }
}

TEST_F(Speech, PocketsphinxModelFolderContinuousAndStop) {
    NET_REQUIRE("espeak-ng");
    if (!device::recognizer::available("en-US")) {
        if (std::getenv("CI")) FAIL() << "pocketsphinx or its US English model is not installed";
        GTEST_SKIP() << "pocketsphinx or its US English model is not installed";
    }
    // A user's folder of models: the US English one under a Chinese name
    // stands for a model the user added.
    const std::string models = temp("models");
    std::system(("rm -rf '" + models + "' && mkdir -p '" + models + "' && ln -s " +
                 device::recognizer::SYSTEM_MODELS + "/en-us '" + models + "/zh_CN'").c_str());
    const std::string first = temp("first.wav"), second = temp("second.wav"), both = temp("both.wav");
    ASSERT_TRUE(espeak_wav("i want to go for a walk in the park", first));
    ASSERT_TRUE(espeak_wav("please call me tomorrow morning", second));
    // Both sentences with two seconds of silence between them, at 22,050 Hz.
    auto a = device::wav::decode(slurp(first)), b = device::wav::decode(slurp(second));
    ASSERT_TRUE(std::holds_alternative<device::wav::Pcm>(a) && std::holds_alternative<device::wav::Pcm>(b));
    std::vector<int16_t> samples = std::get<device::wav::Pcm>(a).samples;
    samples.insert(samples.end(), 44100, 0);
    const auto& tail = std::get<device::wav::Pcm>(b).samples;
    samples.insert(samples.end(), tail.begin(), tail.end());
    samples.insert(samples.end(), 22050, 0);
    std::ofstream(both, std::ios::binary) << device::wav::encode(samples, 22050, 1);

    tavun::support::env_set("TAVUN_SPEECH_MODELS", models);
    device::set_virtual(false);
    const bool zh = device::recognizer::available("zh-CN");
    std::vector<std::string> notices;
    const std::string fr = with_notices(notices, [&] {
        return call("listen", {s("dev_json2"), map({{"lang", DVal("fr-FR")}, {"file", DVal(both)}})});
    });
    // A folder without the acoustic model's parts is named with what it lacks.
    std::system(("mkdir -p '" + models + "/de-DE/acoustic' && touch '" + models + "/de-DE/acoustic/mdef' '" + models +
                 "/de-DE/de.lm.bin' '" + models + "/de-DE/de.dict'").c_str());
    const std::string de = with_notices(notices, [&] {
        return call("listen", {s("dev_json2"), map({{"lang", DVal("de_de")}, {"file", DVal(both)}})});
    });
    const bool de_can = device::recognizer::available("de-DE");
    // Stopped (in all likelihood before its decoder has even loaded):
    // nothing arrives after the stop, the end callback included.
    const std::string stopped = call("listen", {s("dev_json2"), map({{"lang", DVal("zh-CN")}, {"file", DVal(both)}}), s("dev_json0")});
    call("stoplistening");
    device::drain();
    const std::vector<std::string> at_stop = t_json;
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    device::drain();
    const std::vector<std::string> after_stop = t_json;
    t_json.clear();
    const std::string started = call("listen", {s("dev_json2"),
        map({{"lang", DVal("zh-CN")}, {"file", DVal(both)}, {"continuous", DVal(true)}}), s("dev_json0")});
    std::vector<std::string> results = results_until_end();
    device::set_virtual(true);
    tavun::support::env_unset("TAVUN_SPEECH_MODELS");

    EXPECT_TRUE(zh);
    EXPECT_EQ(fr, "failure: speech recognition is not available for fr-FR");
    EXPECT_EQ(de, "failure: speech recognition is not available for de_de");
    EXPECT_EQ(notices, (std::vector<std::string>{
                           "speech recognition has no model for fr-FR (searched " + models +
                               ", /usr/share/pocketsphinx/model; TAVUN_SPEECH_MODELS can name a folder with one "
                               "pocketsphinx model folder per locale)",
                           "the speech model folder " + models + "/de-DE has no acoustic model (mdef, means, "
                               "variances, transition_matrices, noisedict, and sendump or mixture_weights)"}));
    EXPECT_FALSE(de_can);
    EXPECT_EQ(stopped, "null");
    EXPECT_EQ(after_stop, at_stop);
    EXPECT_EQ(std::count(after_stop.begin(), after_stop.end(), "done"), 0);
    ASSERT_EQ(started, "null");
    std::vector<std::string> finals;
    for (const std::string& r : results)
        if (r.size() > 5 && r.substr(r.size() - 5) == " true") finals.push_back(r);
    ASSERT_EQ(finals.size(), 2u) << ::testing::PrintToString(results);
    EXPECT_NE(finals[0].find("walk"), std::string::npos) << finals[0];
    EXPECT_NE(finals[1].find("tomorrow"), std::string::npos) << finals[1];
    EXPECT_EQ(results.back(), "done");
}

// A model folder whose files the decoder cannot take (a junk mdef, an empty
// sendump, a sample rate of 1e12 in feat.params, on which the library ends
// its process) starts a run that ends with the locale's failure as the end
// callback's error, the folder named in a notice beside it; the process
// lives on, and a sound model still recognises afterwards.
TEST_F(Speech, PocketsphinxBrokenModelsEndTheRunWithAnError) {
    NET_REQUIRE("espeak-ng");
    if (!device::recognizer::available("en-US")) {
        if (std::getenv("CI")) FAIL() << "pocketsphinx or its US English model is not installed";
        GTEST_SKIP() << "pocketsphinx or its US English model is not installed";
    }
    const std::string models = temp("broken_models"), sound = std::string(device::recognizer::SYSTEM_MODELS) + "/en-us";
    const std::string path = temp("broken.wav");
    ASSERT_TRUE(espeak_wav("please call me tomorrow morning", path));
    struct Case {
        const char* locale;
        const char* file;  // in the acoustic model
        std::string bytes;
    } cases[] = {
        {"xa-XA", "mdef", "this is no model definition\n"},
        {"xb-XB", "sendump", ""},
        {"xc-XC", "feat.params", slurp(sound + "/en-us/feat.params") + "-samprate 1e12\n"},
    };
    ASSERT_EQ(std::system(("rm -rf '" + models + "' && mkdir -p '" + models + "'").c_str()), 0);
    for (const Case& c : cases) {
        // A copy of the sound model with links to its files, one replaced.
        const std::string dir = models + "/" + c.locale;
        ASSERT_EQ(std::system(("mkdir -p '" + dir + "/en-us' && ln -s " + sound + "/*.dict " + sound + "/en-us.lm.bin '" +
                               dir + "/' && ln -s " + sound + "/en-us/* '" + dir + "/en-us/'").c_str()),
                  0);
        const std::string target = dir + "/en-us/" + c.file;
        std::remove(target.c_str());
        std::ofstream(target, std::ios::binary) << c.bytes;
    }
    ASSERT_EQ(std::system(("ln -s " + sound + " '" + models + "/en-us'").c_str()), 0);
    tavun::support::env_set("TAVUN_SPEECH_MODELS", models);
    device::set_virtual(false);
    std::vector<std::string> started, ends, notices;
    for (const Case& c : cases) {
        t_json.clear();
        started.push_back(with_notices(notices, [&] {
            const std::string answer =
                call("listen", {s("dev_json2"), map({{"lang", DVal(c.locale)}, {"file", DVal(path)}}), s("dev_json1")});
            for (int waited = 0; waited < 60000 && t_json.empty(); waited += 20) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                device::drain();
            }
            return answer;
        }));
        ends.push_back(t_json.empty() ? "nothing" : t_json.back());
    }
    // Models that did not load are no longer offered.
    std::string can;
    for (const Case& c : cases) can += device::recognizer::available(c.locale) ? "true" : "false";
    t_json.clear();
    const std::string sound_run = call("listen", {s("dev_json2"), map({{"lang", DVal("en-US")}, {"file", DVal(path)}}), s("dev_json0")});
    std::vector<std::string> results = results_until_end();
    device::set_virtual(true);
    tavun::support::env_unset("TAVUN_SPEECH_MODELS");

    EXPECT_EQ(can, "falsefalsefalse");
    ASSERT_EQ(notices.size(), std::size(cases));
    for (size_t k = 0; k < std::size(cases); ++k) {
        EXPECT_EQ(started[k], "null") << cases[k].file;
        EXPECT_EQ(ends[k], "\"speech recognition is not available for " + std::string(cases[k].locale) + "\"")
            << cases[k].file;
        EXPECT_EQ(notices[k], "speech recognition: the model in " + models + "/" + cases[k].locale + " cannot be loaded")
            << cases[k].file;
    }
    EXPECT_EQ(sound_run, "null");
    ASSERT_GE(results.size(), 2u);
    EXPECT_EQ(results.back(), "done");
    EXPECT_NE(results[results.size() - 2].find("tomorrow"), std::string::npos) << results[results.size() - 2];
}

// A WAVE file of 20,000 frames at 1 Hz (40 KB; at the model's 16,000 Hz it
// would be 320 million samples): the run ends through its end callback with
// the rate's error, having posted no result.
TEST_F(Speech, PocketsphinxEndsTheRunOnAudioBelowTheLowestRate) {
    if (!device::recognizer::available("en-US")) {
        if (std::getenv("CI")) FAIL() << "pocketsphinx or its US English model is not installed";
        GTEST_SKIP() << "pocketsphinx or its US English model is not installed";
    }
    const std::string path = std::string(TAVUN_TEST_SOURCE_DIR) + "/../fuzz/corpus/audio_decode/wav_1hz_20k";
    tavun::support::env_unset("TAVUN_SPEECH_MODELS");
    device::set_virtual(false);
    t_json.clear();
    const std::string answer =
        call("listen", {s("dev_json2"), map({{"lang", DVal("en-US")}, {"file", DVal(path)}}), s("dev_json1")});
    for (int waited = 0; waited < 60000 && t_json.empty(); waited += 20) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        device::drain();
    }
    device::set_virtual(true);
    EXPECT_EQ(answer, "null");
    EXPECT_EQ(t_json, (std::vector<std::string>{
                          "\"speech recognition: the audio's sample rate, 1 Hz, is below the 8000 Hz recognition needs\""}));
}

// The microphone: ALSA's file plugin stands for the capture device and
// plays a raw 16 kHz recording (ffmpeg's resampling of espeak-ng's WAV,
// framed by silence) into the recogniser's reads.
TEST_F(Speech, PocketsphinxHearsTheCaptureDevice) {
    NET_REQUIRE("espeak-ng");
    NET_REQUIRE("ffmpeg");
    if (!device::recognizer::available("en-US")) {
        if (std::getenv("CI")) FAIL() << "pocketsphinx or its US English model is not installed";
        GTEST_SKIP() << "pocketsphinx or its US English model is not installed";
    }
    const std::string sentence = "the weather is nice today and i want to go for a walk in the park";
    const std::string wav = temp("mic.wav"), raw = temp("mic.raw"), conf = temp("mic.conf");
    ASSERT_TRUE(espeak_wav(sentence, wav));
    ASSERT_EQ(std::system(("ffmpeg -y -loglevel error -i '" + wav + "' -ar 16000 -ac 1 -f s16le '" + raw + "'").c_str()), 0);
    const std::string speech = slurp(raw);
    std::ofstream(raw, std::ios::binary) << std::string(16000, '\0') << speech << std::string(96000, '\0');
    std::ofstream(conf) << "pcm.speechtest { type file slave.pcm null file \"/dev/null\" infile \"" << raw
                        << "\" format raw }\n";
    tavun::support::env_set("ALSA_CONFIG_PATH", "/usr/share/alsa/alsa.conf:" + conf);
    tavun::support::env_set("TAVUN_ALSA_DEVICE", "speechtest");
    device::set_virtual(false);
    const std::string started = call("listen", {s("dev_json2"), map({{"lang", DVal("en-US")}}), s("dev_json0")});
    std::vector<std::string> results = results_until_end();
    device::set_virtual(true);
    tavun::support::env_unset("TAVUN_ALSA_DEVICE");
    tavun::support::env_unset("ALSA_CONFIG_PATH");

    ASSERT_EQ(started, "null");
    ASSERT_GE(results.size(), 2u);
    EXPECT_EQ(results.back(), "done");
    const std::string final = results[results.size() - 2];
    ASSERT_EQ(final.substr(final.size() - 5), " true") << final;
    const std::vector<std::string> heard = words_of(final.substr(1, final.size() - 7));
    const std::vector<std::string> said = words_of(sentence);
    size_t found = 0;
    for (const std::string& w : said) found += std::find(heard.begin(), heard.end(), w) != heard.end();
    EXPECT_GE(found * 3, said.size() * 2) << final;
}
