// The microphone and M4A files against the fake AudioToolbox, whose input
// queue is fed by a thread of its own, and CoreAudio.
#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "apple/backend_support.h"
#include "device/apple/audio.h"

namespace appletest {
namespace {

namespace au = tavun::device::apple::audio;

// Runs microphone capture, recording and M4A writing against scripted audio frameworks, checking
// results as well as the log of framework calls. A test sets the fake's answers with fake::set,
// starts a capture or recording, waits in wait_fed() for the queue's thread, then compares sample
// counts, delivered levels or the calls logged since mark(). Captures and recordings are locals of
// the test bodies, so they are destroyed before TearDown counts the input queues still alive.
// Files go to a temporary directory made for the test and removed after it.
class Audio : public Backend {
protected:
    void SetUp() override {
        Backend::SetUp();
        fake::reset_fed();
        // mkdtemp writes the chosen name over the X's, so the template has to be a writable array
        // rather than a string literal.
        char tmpl[] = "/tmp/tavun-m4a-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
    }
    void TearDown() override {
        EXPECT_EQ(std::system(("/bin/rm -rf '" + dir_ + "'").c_str()), 0);
        // Counted before the base teardown restores the fakes; a queue still alive here was not
        // disposed of by its owner's destructor.
        EXPECT_EQ(fake::input_queues(), 0u);
        Backend::TearDown();
    }
    // A file that cannot be opened reads as an empty string, so a size or content check fails on
    // it instead of throwing.
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Names beginning with a dot are left out, "." and ".." among them. The rest are sorted
    // because readdir promises no order; a directory that cannot be opened gives an empty list.
    std::vector<std::string> entries(const std::string& dir) const {
        std::vector<std::string> out;
        if (DIR* d = ::opendir(dir.c_str())) {
            while (dirent* e = ::readdir(d))
                if (e->d_name[0] != '.') out.push_back(e->d_name);
            ::closedir(d);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // Alternative 1 of the result is the error text. A capture that did start is destroyed on
    // return, so "started" leaves no queue running.
    static std::string start_error(uint32_t rate = 44100, uint16_t channels = 1) {
        auto r = au::Capture::start(rate, channels, [](const int16_t*, size_t) {});
        return r.index() == 1 ? std::get<1>(r) : "started";
    }
    std::string dir_;
};

TEST_F(Audio, CaptureFormatAndBufferSizes) {
    // A buffer holds 50 ms of 16-bit samples: 44100 Hz mono is 2205 frames of 2 bytes, 4410 in
    // all, and 48000 Hz stereo is 2400 frames of 4 bytes, 9600 in all.
    EXPECT_EQ(au::buffer_bytes(44100, 1), 4410u);
    EXPECT_EQ(au::buffer_bytes(48000, 2), 9600u);
    EXPECT_EQ(au::buffer_bytes(8000, 1), 800u);
    mark();
    {
        // The inner scope destroys the capture before the log is read, which is why the stop and
        // dispose calls appear in it.
        auto r = au::Capture::start(48000, 2, [](const int16_t*, size_t) {});
        ASSERT_EQ(r.index(), 0u);
    }
    EXPECT_EQ(recent(), (std::vector<std::string>{
                            "AudioQueueNewInput rate 48000 id 1819304813 flags 12 bpp 4 fpp 1 bpf 4 ch 2 bits 16 flags 0",
                            "AudioQueueAllocateBuffer 9600", "AudioQueueAllocateBuffer 9600",
                            "AudioQueueAllocateBuffer 9600", "AudioQueueStart", "AudioQueueStop immediate",
                            "AudioQueueDispose immediate", "AudioQueueStop immediate"}));
}

TEST_F(Audio, StartFailures) {
    fake::set("aq.new.status", -50);
    EXPECT_EQ(start_error(), "cannot open the microphone (AudioQueue error -50)");
    fake::set("aq.new.status", 0);
    fake::set("aq.start.status", 560557673);
    EXPECT_EQ(start_error(), "cannot start recording (AudioQueue error 560557673; no microphone or no permission)");
    // Counted over both failures: a queue that was never created needs no dispose, while one that
    // fails to start is disposed of once.
    EXPECT_EQ(calls_with("AudioQueueDispose").size(), 1u);
    fake::set("aq.start.status", 0);
    fake::set("aq.alloc.fail", 2);  // failed allocations are skipped
    EXPECT_EQ(start_error(), "started");
    // Comes last because the symbol stays missing until the teardown restores the fakes.
    fake::remove_symbol("AudioToolbox", "AudioQueueStart");
    EXPECT_EQ(start_error(), "AudioToolbox: AudioQueueStart is missing");
}

TEST_F(Audio, AvailabilityAndDevices) {
    fake::set("ca.input", 77);
    EXPECT_TRUE(au::available());
    EXPECT_EQ(calls_with("AudioObjectGetPropertyData"),
              (std::vector<std::string>{"AudioObjectGetPropertyData 1 1682533920 1735159650 0 qualifier 0 size 4"}));
    // The list holds one entry standing for the system's default input, with id -1 and not the 77
    // the system reported.
    ASSERT_EQ(au::devices().size(), 1u);
    EXPECT_EQ(au::devices()[0].id, -1);
    EXPECT_EQ(au::devices()[0].name, "Default input");
    fake::set("ca.input", 0);
    EXPECT_FALSE(au::available());
    EXPECT_TRUE(au::devices().empty());
    // The device is put back first, so the failing status alone makes the microphone unavailable.
    fake::set("ca.input", 77);
    fake::set("ca.status", -1);
    EXPECT_FALSE(au::available());
}

TEST_F(Audio, LevelsEvery100MsOfAudio) {
    // 8000 Hz mono: 400-sample buffers of 50 ms; a level every 800 frames.
    fake::set("aq.feed", 10);
    // A constant sample of 16384 is half of the 16-bit full scale of 32768, hence the level 0.5.
    fake::set("aq.sample", 16384);
    auto r = au::Recording::start(8000, 1, devtest::capture("dev_record1"));
    ASSERT_EQ(r.index(), 0u) << std::get<1>(r);
    ASSERT_TRUE(fake::wait_fed());
    // Ten buffers of 400 frames make 4000 frames, and one level per 800 frames gives five.
    EXPECT_EQ(delivered(5), std::vector<std::string>(5, "0.5"));
    auto& rec = *std::get<0>(r);
    EXPECT_EQ(rec.samples(), 4000u);
    // Paused buffers are dropped, and still go back to the queue.
    rec.pause(true);
    fake::set("aq.feed", 14);
    ASSERT_TRUE(fake::wait_fed());
    EXPECT_EQ(rec.samples(), 4000u);
    EXPECT_TRUE(delivered().empty());
    // stop() returns an optional error, so an empty result means success; the samples are then let
    // go, as the next line checks.
    ASSERT_FALSE(rec.stop(dir_ + "/a.m4a"));
    EXPECT_EQ(rec.samples(), 0u);
}

TEST_F(Audio, M4aInChunksOf4096FramesWrittenAtThePath) {
    // 48000 Hz stereo: three buffers of 2400 frames, 7200 frames in all.
    fake::set("aq.feed", 3);
    auto r = au::Recording::start(48000, 2, std::nullopt);
    ASSERT_EQ(r.index(), 0u);
    ASSERT_TRUE(fake::wait_fed());
    const std::string path = dir_ + "/new/deeper/take.m4a";
    mark();
    ASSERT_FALSE(std::get<0>(r)->stop(path));
    std::vector<std::string> files = calls_with("ExtAudioFile");
    ASSERT_EQ(files.size(), 5u);
    const std::string prefix = "ExtAudioFileCreateWithURL " + path + " type ";
    EXPECT_EQ(files[0].rfind(prefix, 0), 0u) << files[0];
    EXPECT_NE(files[0].find(" type 1832149350 rate 48000 id 1633772320 flags 0 bpp 0 fpp 0 bpf 0 ch 2 bits 0 flags 1"),
              std::string::npos)
        << files[0];
    EXPECT_EQ(files[1], "ExtAudioFileSetProperty 1667657076 size 40 rate 48000 id 1819304813 flags 12 bpp 4 fpp 1 bpf 4 "
                        "ch 2 bits 16");
    // The 7200 frames are split as 4096 + 3104; at 4 bytes a stereo frame that is 16384 and 12416
    // bytes.
    EXPECT_EQ(files[2], "ExtAudioFileWrite frames 4096 buffers 1 ch 2 bytes 16384");
    EXPECT_EQ(files[3], "ExtAudioFileWrite frames 3104 buffers 1 ch 2 bytes 12416");
    EXPECT_EQ(files[4], "ExtAudioFileDispose");
    // The fake writes a 9-byte header and then the samples as it got them: 9 + 28800 bytes here.
    EXPECT_EQ(read(path).size(), 9u + 7200u * 4u);
    EXPECT_EQ(entries(dir_ + "/new/deeper"), (std::vector<std::string>{"take.m4a"}));
    // The folders made for it are 0777 less the umask.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat st{};
    ASSERT_EQ(::stat((dir_ + "/new").c_str(), &st), 0);
    // With a umask of 022, for example, both folders must come out as 0755.
    EXPECT_EQ(st.st_mode & 0777, 0777u & ~mask);
    ASSERT_EQ(::stat((dir_ + "/new/deeper").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0777u & ~mask);
}

// The file at the path is made anew: a write that fails part-way leaves
// what was written, the earlier file gone.
TEST_F(Audio, AFailedWriteKeepsTheSamplesAndLeavesThePartialFile) {
    const std::string path = dir_ + "/take.m4a";
    std::ofstream(path) << "earlier recording";
    fake::set("aq.feed", 2);
    auto r = au::Recording::start(8000, 1, std::nullopt);
    ASSERT_EQ(r.index(), 0u);
    ASSERT_TRUE(fake::wait_fed());
    auto& rec = *std::get<0>(r);
    fake::set("eaf.write.status", -66567);
    EXPECT_EQ(rec.stop(path), "AAC encoder: error -66567");
    // Two buffers of 400 frames; they must survive the failed stop so that it can be called again.
    EXPECT_EQ(rec.samples(), 800u);
    // Just the header is left: the file was created, the earlier text is gone and no samples
    // followed.
    EXPECT_EQ(read(path), "fake-m4a\n");
    EXPECT_EQ(entries(dir_), (std::vector<std::string>{"take.m4a"}));
    fake::set("eaf.write.status", 0);
    fake::set("eaf.prop.status", -50);
    EXPECT_EQ(rec.stop(path), "AAC encoder: error -50");
    fake::set("eaf.prop.status", 0);
    fake::set("eaf.create.status", 1718449215);
    // A failed create names the path, whereas failures after it are reported as the encoder's.
    EXPECT_EQ(rec.stop(path), path + ": cannot create the M4A file (error 1718449215)");
    EXPECT_EQ(rec.samples(), 800u);
    fake::set("eaf.create.status", 0);
    ASSERT_FALSE(rec.stop(path));  // the retry writes what was kept
    // 800 mono samples take 1600 bytes, and the size shows that the retry started the file anew
    // rather than appending.
    EXPECT_EQ(read(path).size(), 9u + 1600u);
    EXPECT_EQ(rec.samples(), 0u);
    EXPECT_EQ(entries(dir_), (std::vector<std::string>{"take.m4a"}));
}

TEST_F(Audio, NoSamplesStillMakeTheFileAndMissingFunctionsAreNamed) {
    const std::string path = dir_ + "/empty.m4a";
    mark();
    ASSERT_FALSE(au::write_m4a(path, {}, 44100, 1));
    EXPECT_EQ(calls_with("ExtAudioFileWrite").size(), 0u);
    EXPECT_EQ(calls_with("ExtAudioFileSetProperty").size(), 1u);
    EXPECT_EQ(read(path), "fake-m4a\n");
    // Channels 0 count as one per frame.
    mark();
    ASSERT_FALSE(au::write_m4a(path, std::vector<int16_t>(5000, 1), 44100, 0));
    EXPECT_EQ(calls_with("ExtAudioFileWrite"), (std::vector<std::string>{
                                                   "ExtAudioFileWrite frames 4096 buffers 1 ch 1 bytes 8192",
                                                   "ExtAudioFileWrite frames 904 buffers 1 ch 1 bytes 1808"}));
    for (const char* name : {"ExtAudioFileCreateWithURL", "ExtAudioFileSetProperty", "ExtAudioFileWrite",
                             "ExtAudioFileDispose"}) {
        // ExtAudioFileWrite is reported missing even though an empty recording never calls it, so
        // the functions are looked up before the work starts.
        fake::remove_symbol("AudioToolbox", name);
        EXPECT_EQ(au::write_m4a(path, {}, 44100, 1), std::string("AudioToolbox: ") + name + " is missing");
        fake::restore_all();
    }
}

}  // namespace
}  // namespace appletest
