// Recording: the AudioRecorder options, the simulated microphone (tone and
// looped WAV file) on the virtual clock, the level meter, pausing, the WAV
// files written (read back by python3's wave module), a failed write that
// keeps its samples, and a real capture from ALSA's null device or the card
// an input id names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "device/audio.h"
#include "device/wav.h"
#include "family_support.h"
#include "support/env.h"
#include "support/oracle_process.h"

using namespace tavun;
using namespace devtest;
using device::DVal;

namespace {

class AudioRecorder : public ::testing::Test {
protected:
    static void SetUpTestSuite() { register_json_callbacks(); }
    void SetUp() override {
        t_json.clear();
        device::clear_simulated();
    }
    ThreadHeap heap;
    Pval make(std::vector<Pval> args = {}) {
        device::Answer a = device::construct("AudioRecorder", device::Args(args.data(), args.size()));
        EXPECT_EQ(a.kind, device::Answer::VALUE);
        return a.value;
    }
    std::string on(Pval obj, const char* method, std::vector<Pval> args = {}) {
        return answer_text(device::call_method(obj, method, device::Args(args.data(), args.size())));
    }
};

// Named for this process: test runs side by side never share a file.
std::string temp(const std::string& name) { return ::testing::TempDir() + "audio_" + std::to_string(::getpid()) + "_" + name; }
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
device::wav::Pcm read_wav(const std::string& path) {
    auto r = device::wav::decode(slurp(path));
    return std::holds_alternative<device::wav::Pcm>(r) ? std::get<device::wav::Pcm>(r) : device::wav::Pcm{};
}
std::string python_wave(const std::string& path) {
    std::string cmd = "/usr/bin/python3 -c 'import wave,struct\nw=wave.open(\"" + path +
                      "\",\"rb\")\nn=w.getnframes()\nd=struct.unpack(\"<%dh\"%(n*w.getnchannels()),w.readframes(n))\n"
                      "print(w.getnchannels(),w.getframerate(),n,d[:4])' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    return out;
}

}  // namespace

TEST_F(AudioRecorder, OptionsAndInputs) {
    EXPECT_EQ(answer_text(device::call_static("Microphone", "list", {})), "[{\"id\":0,\"name\":\"Virtual Microphone\"}]");
    EXPECT_EQ(answer_text(device::call_static("AudioRecorder", "isavailable", {})), "true");
    Pval plain = make();
    EXPECT_EQ(on(plain, "channels") + " " + on(plain, "samplerate"), "1 44100");
    const std::tuple<int64_t, int64_t, const char*> cases[] = {{4000, 0, "1 8000"}, {192000, 6, "2 96000"}, {22050, 2, "2 22050"}};
    for (auto [rate, channels, want] : cases) {
        Pval r = make({map({{"SampleRate", DVal(rate)}, {"channels", DVal(channels)}})});
        EXPECT_EQ(on(r, "channels") + " " + on(r, "samplerate"), want);
    }
    Pval loop = make({map({{"source", DVal("SPEAKER")}})});
    on(loop, "start", {s(temp("loop.wav").c_str())});
    EXPECT_EQ(device::get_log().back(), "loopback: start " + temp("loop.wav"));
}

TEST_F(AudioRecorder, VirtualToneRecordingReadByPython) {
    NET_REQUIRE("/usr/bin/python3");
    Pval r = make({map({{"samplerate", DVal(int64_t{8000})}})});
    const std::string path = temp("tone.WAV");
    EXPECT_EQ(on(r, "start", {s(path.c_str())}), answer_text(device::Answer::of(r)));  // chains
    EXPECT_EQ(on(r, "start"), "failure: AudioRecorder is already recording");
    EXPECT_EQ(on(r, "isrecording"), "true");
    device::advance(1000);
    EXPECT_EQ(on(r, "duration"), "1");
    EXPECT_EQ(on(r, "stop", {s("dev_json2")}), "\"" + path + "\"");
    device::drain();
    EXPECT_EQ(t_json, (std::vector<std::string>{"\"" + path + "\" 1"}));
    EXPECT_EQ(on(r, "isrecording"), "false");
    EXPECT_EQ(on(r, "stop"), "failure: AudioRecorder is not recording");
    EXPECT_EQ(python_wave(path), "1 8000 8000 (0, 5549, 10443, 14101)\n");
    EXPECT_EQ(device::get_log(), (std::vector<std::string>{"microphone: start " + path,
                                                            "microphone: stop " + path + " (1.0 s)"}));
    // M4A through the AAC encoder: ffprobe reads AAC at the recorder's rate,
    // lasting the second recorded (the encoder's priming cut by the edit).
    const std::string m4a = temp("tone.m4a");
    EXPECT_EQ(on(r, "start", {s(m4a.c_str())}), answer_text(device::Answer::of(r)));
    device::advance(1000);
    EXPECT_EQ(on(r, "stop"), "\"" + m4a + "\"");
    {
        FILE* p = popen(("ffprobe -v error -of csv=p=0 -show_entries stream=codec_name,sample_rate,channels,duration '" + m4a +
                         "' 2>&1").c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[512];
        while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        pclose(p);
        EXPECT_EQ(out.substr(0, out.rfind(',') + 1), "aac,8000,1,") << out;
        EXPECT_NEAR(std::atof(out.substr(out.rfind(',') + 1).c_str()), 1.0, 0.02) << out;
    }
    EXPECT_EQ(on(r, "start", {s("x.mp3")}), "failure: AudioRecorder: unsupported format .mp3 (use .wav or .m4a)");
    device::simulate("permission.microphone", DVal("denied"));
    EXPECT_EQ(on(r, "start", {s("x.wav")}).rfind("failure: Permission denied: microphone", 0), 0u);
}

TEST_F(AudioRecorder, SimulatedFileLoopsIntoTheRecording) {
    const std::string source = temp("source.wav");
    // 3 stereo frames at 22050 Hz: left 1, 2, 3 and right -1, -2, -3.
    std::ofstream(source, std::ios::binary) << device::wav::encode({1, -1, 2, -2, 3, -3}, 22050, 2);
    device::simulate("microphone", DVal(source));
    EXPECT_EQ(device::audio::virtual_samples(0, 8, 44100, 1), (std::vector<int16_t>{1, 1, 2, 2, 3, 3, 1, 1}));
    EXPECT_EQ(device::audio::virtual_samples(0, 2, 22050, 2), (std::vector<int16_t>{1, -1, 2, -2}));
    device::simulate("microphone", DVal(temp("missing.wav")));
    EXPECT_EQ(device::audio::virtual_samples(0, 4, 8000, 2), (std::vector<int16_t>{0, 0, 5549, 5549, 10443, 10443, 14101, 14101}));
}

TEST_F(AudioRecorder, LevelsAndPausing) {
    Pval r = make();
    on(r, "onLevel", {s("dev_json1")});
    on(r, "start", {s(temp("levels.wav").c_str())});
    device::advance(200);
    device::drain();
    EXPECT_EQ(t_json, (std::vector<std::string>{"0.5", "0.5"}));
    on(r, "pause");
    EXPECT_EQ(on(r, "ispaused") + on(r, "isrecording"), "truefalse");
    device::advance(500);
    EXPECT_EQ(on(r, "duration"), "0.2");
    on(r, "resume");
    device::advance(100);
    EXPECT_EQ(on(r, "duration"), "0.3");
    // A full-scale negative sample gives level 1.
    device::audio::Shared shared;
    device::audio::push_samples(shared, 10, 1, {-32768});
    EXPECT_EQ(shared.samples.size(), 1u);
    EXPECT_EQ(shared.frames_since_report, 0u);
}

TEST_F(AudioRecorder, AFailedWriteEndsTheRecordingAndLosesItsSamples) {
    const std::string dir = temp("later");
    const std::string path = dir + "/lost.wav";
    ASSERT_EQ(std::system(("rm -rf " + dir).c_str()), 0);
    Pval r = make({map({{"samplerate", DVal(int64_t{8000})}})});
    on(r, "start", {s(path.c_str())});
    device::advance(500);
    EXPECT_EQ(on(r, "stop"), "failure: cannot write " + path + ": No such file or directory");
    // Idle: nothing more is recorded, the duration is the last written
    // recording's (none yet), and a second stop has nothing to stop.
    EXPECT_EQ(on(r, "isrecording"), "false");
    EXPECT_EQ(on(r, "duration"), "0");
    device::advance(500);
    EXPECT_EQ(on(r, "stop"), "failure: AudioRecorder is not recording");
    // Another path can be started; it holds only its own samples.
    ::mkdir(dir.c_str(), 0755);
    const std::string next = dir + "/next.wav";
    EXPECT_EQ(on(r, "start", {s(next.c_str())}), answer_text(device::Answer::of(r)));
    device::advance(250);
    EXPECT_EQ(on(r, "stop"), "\"" + next + "\"");
    EXPECT_EQ(read_wav(next).samples.size(), 2000u);
    EXPECT_EQ(on(r, "duration"), "0.25");
    EXPECT_EQ(std::system(("test $(ls " + dir + " | wc -l) = 1").c_str()), 0);
}

// The WAV is written into the path itself, created or truncated: through a
// symbolic link into its target (the link stays), and into a FIFO whose
// reader gets the file (a file renamed over the path had replaced both).
TEST_F(AudioRecorder, TheWavGoesThroughALinkAndIntoAPipe) {
    const std::string dir = temp("in_place");
    ASSERT_EQ(std::system(("rm -rf " + dir + " && mkdir " + dir).c_str()), 0);
    const std::string target = dir + "/target.wav", link = dir + "/link.wav", fifo = dir + "/fifo.wav";
    std::ofstream(target) << "old";
    ASSERT_EQ(::symlink("target.wav", link.c_str()), 0);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Pval r = make({map({{"samplerate", DVal(int64_t{8000})}})});
    on(r, "start", {s(link.c_str())});
    device::advance(500);
    EXPECT_EQ(on(r, "stop"), "\"" + link + "\"");
    struct stat st;
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(read_wav(target).samples.size(), 4000u);
    // The read end is open (without waiting for a writer) before the stop,
    // and half a second at 8 kHz is below a pipe's buffer.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    on(r, "start", {s(fifo.c_str())});
    device::advance(500);
    EXPECT_EQ(on(r, "stop"), "\"" + fifo + "\"");
    std::string got(65536, '\0');
    const ssize_t n = ::read(reader, got.data(), got.size());
    ::close(reader);
    got.resize(n > 0 ? size_t(n) : 0);
    EXPECT_EQ(got.size(), 44u + 8000u);
    EXPECT_EQ(got.substr(0, 4), "RIFF");
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(AudioRecorder, RealCaptureFromAlsaNullDevice) {
    device::set_virtual(false);
    support::env_set("TAVUN_ALSA_DEVICE", "null");
    Pval r = make({map({{"samplerate", DVal(int64_t{8000})}})});
    const std::string path = temp("null.wav");
    std::string started = on(r, "start", {s(path.c_str())});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string stopped = on(r, "stop");
    support::env_unset("TAVUN_ALSA_DEVICE");
    device::set_virtual(true);
    EXPECT_EQ(started, answer_text(device::Answer::of(r)));
    EXPECT_EQ(stopped, "\"" + path + "\"");
    device::wav::Pcm pcm = read_wav(path);
    EXPECT_EQ(pcm.rate, 8000u);
    EXPECT_EQ(pcm.channels, 1);
}

// Off virtual mode the input list holds "Default input" only when the
// default capture device opens: a PCM that is not there (a machine without
// sound cards) lists nothing and is not available.
TEST_F(AudioRecorder, RealInputsFollowTheCaptureDevice) {
    device::set_virtual(false);
    std::vector<std::pair<std::string, std::string>> seen;
    for (const char* pcm : {"null", "tavun_no_such_pcm"}) {
        support::env_set("TAVUN_ALSA_DEVICE", pcm);
        seen.emplace_back(answer_text(device::call_static("Microphone", "list", {})),
                          answer_text(device::call_static("AudioRecorder", "isavailable", {})));
    }
    support::env_unset("TAVUN_ALSA_DEVICE");
    device::set_virtual(true);
    EXPECT_EQ(seen[0].first, "[{\"id\":-1,\"name\":\"Default input\"}]");
    EXPECT_EQ(seen[0].second, "true");
    EXPECT_EQ(seen[1].first, "[]");
    EXPECT_EQ(seen[1].second, "false");
}

// An input id names the ALSA card to record from, ahead of TAVUN_ALSA_DEVICE;
// card 31 (the last one ALSA numbers) is not there, so its open fails with
// the device's name, and the recorder stays idle.
TEST_F(AudioRecorder, AnInputIdOpensThatAlsaCard) {
    device::set_virtual(false);
    support::env_set("TAVUN_ALSA_DEVICE", "null");
    Pval r = make({map({{"samplerate", DVal(int64_t{8000})}, {"device", DVal(int64_t{31})}})});
    std::string started = on(r, "start", {s(temp("card31.wav").c_str())});
    std::string recording = on(r, "isrecording");
    support::env_unset("TAVUN_ALSA_DEVICE");
    device::set_virtual(true);
    EXPECT_EQ(started.rfind("failure: cannot open ALSA capture device plughw:31: ", 0), 0u) << started;
    EXPECT_EQ(recording, "false");
}
