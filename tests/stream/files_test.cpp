// The HLS output (options, segments, window, playlists), the MP4 recording
// and the tee.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "oracle.h"
#include "mp4/mp4.h"
#include "sandbox/sandbox.h"
#include "stream/files.h"
#include "support/link_flip.h"

using namespace tavun;
using stream::files::HlsSink;

namespace {

const std::vector<uint8_t> SILENT_AAC = {0x20, 0, 0, 0, 0, 0, 0x0E};

bool exists(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

// The AAC configuration 11 90 says 48 kHz and two channels, the same as the numbers next to it;
// keep them in step when changing either.
stream::StreamInfo video_info(bool with_audio) {
    stream::StreamInfo info;
    info.video = true;
    info.width = 64;
    info.height = 48;
    info.fps = 25;
    if (with_audio) info.audio = stream::AudioInfo{{0x11, 0x90}, 48000, 2, stream::AudioCodec::Aac};
    return info;
}

// The bytes are the same for key and delta frames; only the flag differs. The tests thus expect
// the sinks to go by the flag and not to look into the picture. There are no parameter sets in it
// either.
stream::VideoPacket frame(uint64_t ms, bool key) { return {std::vector<uint8_t>{0, 0, 0, 1, 0x65, 1, 2, 3}, ms, key}; }

// Gives an empty string for success, so accepted and refused queries can share one table.
std::string fail_text(const support::TextResult<std::unique_ptr<HlsSink>>& r) { return r ? "" : std::string(r.error()); }

}  // namespace

TEST(StreamHls, OptionsAndTheirRefusals) {
    const std::string dir = stream_test::temp_dir();
    // An empty `error` means that the query must be accepted. The accepted ones include durations
    // of zero and below, an empty option between two ampersands and a window with a plus sign.
    struct Case {
        std::string query;
        std::string error;
    } cases[] = {{"?quality=1", "HLS: unknown option quality=1 (segment, window)"},
                 {"?segment", "HLS: unknown option segment (segment, window)"},
                 {"?window=x", "HLS: bad window"},
                 {"?window=", "HLS: bad window"},
                 {"?window=+", "HLS: bad window"},
                 {"?segment=abc", "HLS: bad segment duration"},
                 // Non-finite values stay refused: no target-duration line can
                 // be written for them.
                 {"?segment=inf", "HLS: bad segment duration"},
                 {"?segment=nan", "HLS: bad segment duration"},
                 {"?segment=0", ""},
                 {"?segment=-2", ""},
                 {"?segment=7200", ""},
                 {"?segment=1e300", ""},
                 {"?segment=4&&window=+3", ""},
                 {"", ""}};
    for (const Case& c : cases) EXPECT_EQ(fail_text(HlsSink::open(dir + "/a.m3u8" + c.query)), c.error) << c.query;
    // Durations below half a second are raised to 0.5 rather than refused; 0 and -2 end up at the
    // same value.
    auto s = HlsSink::open(dir + "/a.m3u8?segment=0.1&window=0");
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->target_duration(), 0.5);
    for (const char* small : {"0", "-2"}) {
        auto t = HlsSink::open(dir + "/a.m3u8?segment=" + std::string(small));
        ASSERT_TRUE(t);
        EXPECT_EQ((*t)->target_duration(), 0.5) << small;
    }
    EXPECT_EQ((*s)->window(), 0u);
    EXPECT_EQ((*s)->playlist_path(), dir + "/a.m3u8");
    // Opening creates the missing folders, before any start or packet.
    auto nested = HlsSink::open(dir + "/x/y/z/out.m3u8");
    ASSERT_TRUE(nested);
    EXPECT_TRUE(exists(dir + "/x/y/z"));
    // A plain file stands where a folder is needed, so the system's own error text must come
    // through with the path it concerns.
    stream_test::write_file(dir + "/file", "x");
    EXPECT_EQ(fail_text(HlsSink::open(dir + "/file/out.m3u8")), "HLS: " + dir + "/file: Not a directory");
    auto opus = HlsSink::open(dir + "/o.m3u8");
    auto info = video_info(true);
    // The codec is only known at the start, so opening succeeds and the refusal comes from
    // start().
    info.audio->codec = stream::AudioCodec::Opus;
    EXPECT_EQ((*opus)->start(info), "HLS needs AAC audio (no AAC encoder on this platform)");
}

TEST(StreamHls, SegmentsRollAtKeyFramesWithAWindow) {
    const std::string dir = stream_test::temp_dir();
    auto made = HlsSink::open(dir + "/live/out.m3u8");
    ASSERT_TRUE(made);
    HlsSink& s = **made;
    // A sink's calls return an optional error, so false means success here and in the loops below.
    ASSERT_FALSE(s.start(video_info(true)));
    // Audio and deltas before the first key frame are dropped.
    EXPECT_FALSE(s.audio({SILENT_AAC, 0}));
    EXPECT_FALSE(s.video(frame(0, false)));
    EXPECT_FALSE(exists(dir + "/live/out_0.ts"));
    // Key frames fall at 40, 2040 and so on up to 20040 ms, eleven in all. Each one after the
    // first finishes a segment of 2 s, so the last finishes out_9.ts and opens out_10.ts.
    for (uint64_t ms = 40; ms <= 40 + 10 * 2000; ms += 40) {
        ASSERT_FALSE(s.video(frame(ms, (ms - 40) % 2000 == 0)));
        ASSERT_FALSE(s.audio({SILENT_AAC, ms}));
        if (ms == 40 + 10 * 2000) {
            // out_9.ts finished: out_0.ts is gone, out_1 .. out_9 kept.
            EXPECT_FALSE(exists(dir + "/live/out_0.ts"));
            EXPECT_TRUE(exists(dir + "/live/out_1.ts"));
            // More files stay on disk than the playlist names: it lists the six from out_4 to
            // out_9, while out_1 to out_3 are still there. The media sequence below is the number
            // of the first one listed.
            ASSERT_EQ(s.segments().size(), 9u);
            EXPECT_EQ(s.segments().front().name, "out_1.ts");
            const std::string pl = stream_test::read_file(dir + "/live/out.m3u8");
            EXPECT_EQ(pl.substr(0, pl.find("#EXTINF")),
                      "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:4\n");
            EXPECT_NE(pl.find("#EXTINF:2.000,\nout_4.ts\n"), std::string::npos);
            EXPECT_NE(pl.find("out_9.ts\n"), std::string::npos);
            EXPECT_EQ(pl.find("out_3.ts"), std::string::npos);
            // No end mark may appear while the stream runs; a player would take it as final and
            // stop asking for new segments.
            EXPECT_EQ(pl.find("ENDLIST"), std::string::npos);
        }
    }
    // Closing finishes out_10.ts, which holds the single picture at 20040 ms. Its duration of
    // 0.040 is one picture at 25 per second.
    s.close();
    const std::string pl = stream_test::read_file(dir + "/live/out.m3u8");
    EXPECT_NE(pl.find("#EXTINF:0.040,\nout_10.ts\n#EXT-X-ENDLIST\n"), std::string::npos) << pl;
    EXPECT_FALSE(exists(dir + "/live/out.m3u8.tmp"));
    const std::string seg = stream_test::read_file(dir + "/live/out_3.ts");
    ASSERT_EQ(seg.size() % 188, 0u);
    // Every segment starts with PAT and PMT.
    EXPECT_EQ(uint8_t(seg[0]), 0x47);
    // The second byte holds the start flag 0x40 and the high PID bits: 0x40 is PID 0, the PAT, and
    // 0x50 in the next packet belongs to PID 0x1000, the PMT.
    EXPECT_EQ(uint8_t(seg[1]), 0x40);
    EXPECT_EQ(uint8_t(seg[188 + 1]), 0x50);
    // The segments read one after the other are one stream: each opens
    // with PAT and PMT, and the continuity counter of every PID runs on
    // across the cuts.
    // (out_1.ts went when the close finished out_10.ts.)
    std::string all;
    for (int i = 2; i <= 10; ++i) {
        const std::string one = stream_test::read_file(dir + "/live/out_" + std::to_string(i) + ".ts");
        ASSERT_GE(one.size(), 2 * 188u);
        EXPECT_EQ(((uint8_t(one[1]) & 0x1F) << 8 | uint8_t(one[2])), 0) << "out_" << i;
        EXPECT_EQ(((uint8_t(one[188 + 1]) & 0x1F) << 8 | uint8_t(one[188 + 2])), 0x1000) << "out_" << i;
        all += one;
    }
    // The last continuity counter seen for each PID. A PID's first packet has nothing to be
    // compared with; after that the counter has to go up by one with every packet, from 15 back to
    // 0.
    std::map<int, int> last;
    size_t checked = 0;
    for (size_t at = 0; at + 188 <= all.size(); at += 188) {
        const int pid = (uint8_t(all[at + 1]) & 0x1F) << 8 | uint8_t(all[at + 2]);
        const int cc = uint8_t(all[at + 3]) & 0x0F;
        if (auto it = last.find(pid); it != last.end()) {
            EXPECT_EQ(cc, (it->second + 1) & 0x0F) << "PID " << pid << " at byte " << at;
            checked++;
        }
        last[pid] = cc;
    }
    // Makes sure that the loop really compared packets; with no or few repeats of a PID it would
    // pass without proving anything.
    EXPECT_GT(checked, 500u);
}

// ffmpeg reads each segment cut from a real H.264 and AAC stream without a
// corrupt packet, reads the whole playlist without a continuity break at
// any join, and the playlist gives every picture.
TEST(StreamHls, FfmpegReadsEverySegmentAndThePlaylist) {
    REQUIRE_TOOL("ffmpeg");
    const std::string dir = stream_test::temp_dir();
    // A key frame at least every 25 pictures lets the sink cut each second. Without B-frames,
    // presentation order equals decoding order, which matters as a video packet carries one time
    // only.
    ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=25 -f lavfi -i "
                           "sine=sample_rate=48000 -t 8 -c:v libx264 -g 25 -bf 0 -c:a aac -ac 2 " + dir + "/in.mp4")
                              .c_str()),
              0);
    auto in = mp4::Mp4File::open(dir + "/in.mp4");
    ASSERT_TRUE(in.ok()) << in.error();
    const mp4::Track* v = in->video();
    const mp4::Track* a = in->audio();
    ASSERT_TRUE(v && a);
    const mp4::ParameterSets sets = mp4::avcc_parameter_sets(v->codec.config);
    ASSERT_FALSE(sets.sps.empty() || sets.pps.empty());
    // A window of 0 keeps every segment, so all of them can be read back afterwards and all
    // pictures counted.
    auto made = HlsSink::open(dir + "/out.m3u8?segment=1&window=0");
    ASSERT_TRUE(made);
    HlsSink& s = **made;
    stream::StreamInfo info = video_info(true);
    info.audio = stream::AudioInfo{a->codec.config, a->sample_rate, a->channels, stream::AudioCodec::Aac};
    ASSERT_FALSE(s.start(info));
    // Both tracks in presentation order, interleaved by time.
    size_t vi = 0, ai = 0;
    // Widened to 64 bits before the multiplication, then rounded down: at a timescale of 48000, a
    // pts of 1024 becomes 21 ms.
    auto ms = [](const mp4::Track& t, const mp4::Sample& x) { return uint64_t(x.pts) * 1000 / t.timescale; };
    while (vi < v->samples.size() || ai < a->samples.size()) {
        // Video goes when audio has run out or when its time is not later. A tie goes to video, so
        // the first key frame comes ahead of audio of the same time, which the sink would
        // otherwise drop.
        const bool video = ai == a->samples.size() ||
                           (vi < v->samples.size() && ms(*v, v->samples[vi]) <= ms(*a, a->samples[ai]));
        if (video) {
            const mp4::Sample& x = v->samples[vi++];
            auto bytes = in->read(x);
            ASSERT_TRUE(bytes.ok());
            std::vector<uint8_t> au;
            // In MP4 the parameter sets sit in the track's configuration, not in the samples. They
            // are put before each key frame because a segment begins there and has to be decodable
            // without the earlier ones.
            if (x.sync)
                for (const auto* list : {&sets.sps, &sets.pps})
                    for (const auto& n : *list) {
                        au.insert(au.end(), {0, 0, 0, 1});
                        au.insert(au.end(), n.begin(), n.end());
                    }
            // The length prefixes in the samples are length_size bytes wide, as the configuration
            // says, and are replaced by start codes.
            const mp4::Bytes annexb = mp4::avcc_to_annexb(bytes->data(), bytes->size(), sets.length_size);
            au.insert(au.end(), annexb.begin(), annexb.end());
            ASSERT_FALSE(s.video({au, ms(*v, x), x.sync}));
        } else {
            const mp4::Sample& x = a->samples[ai++];
            auto bytes = in->read(x);
            ASSERT_TRUE(bytes.ok());
            ASSERT_FALSE(s.audio({std::vector<uint8_t>(bytes->begin(), bytes->end()), ms(*a, x)}));
        }
    }
    s.close();
    ASSERT_GE(s.segments().size(), 7u);
    // Every segment plays on its own: it opens with its own tables.
    for (const auto& seg : s.segments()) {
        const std::string err = stream_test::run("ffmpeg -v warning -i " + dir + "/" + seg.name + " -f null - 2>&1");
        EXPECT_EQ(err.find("corrupt"), std::string::npos) << seg.name << ": " << err;
    }
    // The playlist is one stream: copied packet by packet, none is flagged
    // corrupt and no continuity counter breaks at a join.
    const std::string joined =
        stream_test::run("ffmpeg -v debug -i " + dir + "/out.m3u8 -c copy -f null - 2>&1 | grep -i -e corrupt -e continuity");
    // grep passes on only the lines that complain, so an empty answer is the good result.
    EXPECT_EQ(joined, "");
    // Every packet arrives: as many pictures as went in (the first line; a
    // playlist lists its program's streams again).
    const std::string counted = stream_test::run("ffprobe -v error -count_packets -select_streams v -show_entries "
                                                 "stream=nb_read_packets -of csv=p=0 " + dir + "/out.m3u8");
    EXPECT_EQ(counted.substr(0, counted.find('\n')), std::to_string(v->samples.size()));
}

TEST(StreamHls, EventPlaylistWithoutWindowAndAudioOnlyCuts) {
    const std::string dir = stream_test::temp_dir();
    auto made = HlsSink::open(dir + "/a.m3u8?window=0&segment=4");
    HlsSink& s = **made;
    stream::StreamInfo info;
    info.audio = stream::AudioInfo{{0x11, 0x90}, 48000, 2, stream::AudioCodec::Aac};
    ASSERT_FALSE(s.start(info));
    // Without video there is no key frame to wait for, so any packet may open a segment. At 21 ms
    // apart, the first one at least 4000 ms after the start is number 191, at 4011 ms; the second
    // cut follows at 8022 ms.
    for (uint64_t ms = 0; ms < 9000; ms += 21) ASSERT_FALSE(s.audio({SILENT_AAC, ms}));
    std::string pl = stream_test::read_file(dir + "/a.m3u8");
    EXPECT_NE(pl.find("#EXT-X-PLAYLIST-TYPE:EVENT\n"), std::string::npos);
    EXPECT_NE(pl.find("#EXT-X-TARGETDURATION:5\n#EXT-X-MEDIA-SEQUENCE:0\n"), std::string::npos);
    // The ceiling of the longest segment; cuts at the first packet 4 s after the segment start: 4011 ms.
    EXPECT_NE(pl.find("#EXTINF:4.011,\na_0.ts\n"), std::string::npos) << pl;
    // With a window of 0 nothing is removed, so the list only grows while it runs (EVENT) and
    // becomes VOD with an end mark once closed.
    s.close();
    pl = stream_test::read_file(dir + "/a.m3u8");
    EXPECT_NE(pl.find("#EXT-X-PLAYLIST-TYPE:VOD\n"), std::string::npos);
    EXPECT_NE(pl.find("a_0.ts"), std::string::npos);
    EXPECT_NE(pl.find("#EXT-X-ENDLIST\n"), std::string::npos);
}

TEST(StreamHls, LongSegmentRaisesTargetDurationAndEarlyCloseLeavesNoPlaylist) {
    const std::string dir = stream_test::temp_dir();
    auto made = HlsSink::open(dir + "/b.m3u8");
    HlsSink& s = **made;
    ASSERT_FALSE(s.start(video_info(false)));
    ASSERT_FALSE(s.video(frame(0, true)));
    // The first key frame after the 2 s are up, so the segment lasts 2.533 s and the target
    // duration rounds up to 3. The key frame at 2600 ms comes just 67 ms later, too soon for
    // another cut.
    ASSERT_FALSE(s.video(frame(2533, true)));
    ASSERT_FALSE(s.video(frame(2600, true)));
    const std::string pl = stream_test::read_file(dir + "/b.m3u8");
    EXPECT_NE(pl.find("#EXT-X-TARGETDURATION:3\n"), std::string::npos) << pl;
    EXPECT_NE(pl.find("#EXTINF:2.533,"), std::string::npos);
    // Started but never given a picture: there is no segment to list, so closing must not leave an
    // empty playlist behind.
    auto empty = HlsSink::open(dir + "/c.m3u8");
    ASSERT_FALSE((*empty)->start(video_info(false)));
    (*empty)->close();
    EXPECT_FALSE(exists(dir + "/c.m3u8"));
}

namespace {

// Writes each call into a log shared with the other probes, so the order across sinks can be
// checked. The log isn't owned and must outlive the probe. `fail_video` and `wants_key` can be
// switched by the test at any time.
struct Probe final : stream::Sink {
    std::vector<std::string>* log;
    std::string name;
    bool fail_video = false, wants_key = false;
    Probe(std::vector<std::string>* l, std::string n) : log(l), name(std::move(n)) {}
    stream::SinkError start(const stream::StreamInfo&) override { return note("start"); }
    stream::SinkError video(const stream::VideoPacket&) override {
        // Logged before the failure is returned, so a failing call still shows up in the log.
        note("video");
        return fail_video ? stream::SinkError(name + " failed") : std::nullopt;
    }
    stream::SinkError audio(const stream::AudioPacket&) override { return note("audio"); }
    bool keyframe_requested() override { return wants_key; }
    void close() override { note("close"); }
    // Always returns success, which lets start and audio log and answer in one step.
    stream::SinkError note(const char* what) {
        log->push_back(name + " " + what);
        return std::nullopt;
    }
};

}  // namespace

// Under a workspace the output's folder is the one the sandbox judged when
// the output opened: a link swapped in later to lead outside receives no
// segment and no playlist.
TEST(StreamHls, SegmentsStayInTheFolderJudgedAtTheStart) {
    const std::string base = stream_test::temp_dir() + "/way_out";
    ASSERT_TRUE(tavun_test::make_way_out(base));
    const std::string w = base + "/w";
    ASSERT_EQ(::symlink("in", (w + "/out").c_str()), 0);
    setenv("TAVUN_SANDBOX_DIR", w.c_str(), 1);
    sandbox::reload_root_for_tests();
    // Undoes the setting in a destructor, because a failed ASSERT leaves the test early; otherwise
    // the workspace would stay in force for the tests that run after it.
    struct Unset {
        ~Unset() {
            unsetenv("TAVUN_SANDBOX_DIR");
            sandbox::reload_root_for_tests();
        }
    } unset;
    auto made = HlsSink::open(w + "/out/live.m3u8?segment=1&window=2");
    ASSERT_TRUE(made) << made.error();
    // "out" now leads outside the workspace.
    ASSERT_EQ(::unlink((w + "/out").c_str()), 0);
    ASSERT_EQ(::symlink("c/L", (w + "/out").c_str()), 0);
    HlsSink& s = **made;
    ASSERT_FALSE(s.start(video_info(false)));
    // Key frames at 0, 1000 and so on up to 5000 ms give live_0 to live_5, the last one finished
    // by the close. All files are written after the link was swapped, so a sink that resolved the
    // path anew would miss the folder "in".
    for (uint64_t ms = 0; ms <= 5000; ms += 40) ASSERT_FALSE(s.video(frame(ms, ms % 1000 == 0)));
    s.close();
    EXPECT_TRUE(std::filesystem::is_empty(base + "/outside")) << "the output went outside the workspace";
    EXPECT_TRUE(exists(w + "/in/live.m3u8"));
    EXPECT_TRUE(exists(w + "/in/live_4.ts"));
    EXPECT_FALSE(exists(w + "/in/live_0.ts")) << "the window removed the oldest segment in the judged folder";
}

TEST(StreamTee, ForwardsInOrderAndStopsAtTheFirstError) {
    std::vector<std::string> log;
    auto a = std::make_unique<Probe>(&log, "A");
    auto b = std::make_unique<Probe>(&log, "B");
    // The tee takes over the probes, so these plain pointers serve to change them later and are
    // valid only as long as the tee lives.
    Probe* pa = a.get();
    Probe* pb = b.get();
    std::vector<std::unique_ptr<stream::Sink>> list;
    list.push_back(std::move(a));
    list.push_back(std::move(b));
    stream::files::Tee tee(std::move(list));
    EXPECT_FALSE(tee.start({}));
    EXPECT_FALSE(tee.audio({}));
    pa->fail_video = true;
    EXPECT_EQ(tee.video({}), "A failed");
    // One sink asking for a key frame is enough for the tee to ask.
    EXPECT_FALSE(tee.keyframe_requested());
    pb->wants_key = true;
    EXPECT_TRUE(tee.keyframe_requested());
    tee.close();
    // "B video" is absent because A failed first, yet closing reaches both, so an error doesn't
    // leave a later sink open.
    EXPECT_EQ(log, (std::vector<std::string>{"A start", "B start", "A audio", "B audio", "A video", "A close", "B close"}));
    // A tee without sinks accepts packets and reports no error.
    stream::files::Tee none({});
    EXPECT_FALSE(none.video({}));
}

TEST(StreamRecord, StartsAtTheFirstKeyFrameAndFinishesAtClose) {
    REQUIRE_TOOL("ffprobe");
    const std::string dir = stream_test::temp_dir();
    // Closed without a start or a picture, the recording must leave no file.
    stream::files::RecordSink never(dir + "/never.mp4");
    never.close();
    EXPECT_FALSE(exists(dir + "/never.mp4"));

    stream::files::RecordSink rec(dir + "/r.mp4");
    ASSERT_FALSE(rec.start(video_info(true)));
    EXPECT_FALSE(rec.audio({SILENT_AAC, 0}));  // before video: not written
    EXPECT_FALSE(rec.video(frame(0, false)));  // before a key frame: ignored
    // The first picture written brings its SPS and PPS along; the ones from frame() have none.
    EXPECT_FALSE(rec.video({{0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02, 0x80, 0xF6, 0x40, 0, 0, 0, 1, 0x68, 0xCE, 0x3C,
                             0x80, 0, 0, 0, 1, 0x65, 0x88},
                            40,
                            true}));
    for (uint64_t i = 1; i < 10; ++i) ASSERT_FALSE(rec.video(frame(40 + i * 40, false)));
    // Audio times start again at 40 ms although video has already reached 400, so the two tracks
    // are filled independently of each other.
    for (uint64_t i = 0; i < 5; ++i) ASSERT_FALSE(rec.audio({SILENT_AAC, 40 + i * 21}));
    rec.close();
    // A second close must do no harm: the file is read only after it and has to be complete.
    rec.close();
    const std::string out =
        stream_test::run("ffprobe -v error -show_entries stream=codec_type,nb_frames -of csv=p=0 " + dir + "/r.mp4");
    // Ten pictures are the key frame and the nine after it, and five audio packets are those of
    // the loop. The audio and the delta frame sent at 0 ms are not counted.
    EXPECT_EQ(out, "video,10\naudio,5\n");
}
