// The HLS receiver against python3's http.server on loopback serving
// ffmpeg-made presentations: MPEG-TS and fragmented-MP4 segments read to
// the end with ffprobe's packet counts, packets sorted by time; a map that
// changes between segments; variant choice, the live start three segments
// from the edge, reload pacing, the 404 retry of open and its refusals.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>
#include <thread>

#include "mp4/mp4.h"
#include "oracle.h"
#include "rtmp_nginx.h"
#include "served.h"
#include "stream/receive.h"

using namespace tavun;
using stream::receive::Es;
using stream::receive::HlsReceiver;
using namespace std::chrono_literals;

namespace {

using stream_test::Served;

// error stays empty both at a clean end and when the packet cap stopped the reading, so an empty
// error alone does not show that the end was reached.
struct Read {
    std::vector<Es> packets;
    std::string error;
};

// Every packet up to the end (or `most` packets).
Read read_all(stream::receive::Receive& r, size_t most = 100000) {
    // Packets read before a failure are kept beside its text, so a test can look at both.
    Read out;
    while (out.packets.size() < most) {
        // next has three outcomes: a failure with its text, an empty optional for the end of the
        // stream, and a packet. The failure must be tested first, since only a successful result
        // holds an optional to look into.
        auto n = r.next();
        if (!n) {
            out.error = n.error();
            break;
        }
        if (!*n) break;
        out.packets.push_back(std::move(**n));
    }
    return out;
}

// Each comparison adds 0 or 1 to the sum.
size_t count(const std::vector<Es>& es, Es::Kind kind) {
    size_t n = 0;
    for (const Es& e : es) n += e.kind == kind;
    return n;
}

// ffprobe demuxes the presentation itself, which gives a count independent of the receiver. atoll
// reads the leading digits and gives 0 for empty output, so a failed ffprobe shows up as a
// mismatch against the packets read.
size_t ffprobe_count(const std::string& path, const char* stream) {
    return size_t(std::atoll(stream_test::run("ffprobe -v error -select_streams " + std::string(stream) +
                                              " -count_packets -show_entries stream=nb_read_packets -of csv=p=0 '" +
                                              path + "'")
                                 .c_str()));
}

// Makes a 3 s clip of 75 pictures. A key frame every 25 pictures lets the muxer cut at each
// second, and -bf 0 rules out B-frames, so decoding order is display order. The cd makes the
// relative segment names in `extra` land in `dir`. Returns the playlist's path, or an empty string
// when ffmpeg fails.
std::string make_hls(const std::string& dir, const std::string& name, const std::string& extra,
                     const std::string& size = "320x240") {
    const std::string cmd = "cd '" + dir + "' && ffmpeg -v error -f lavfi -i testsrc=size=" + size +
                            ":rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 3 -c:v libx264 -g 25 "
                            "-bf 0 -pix_fmt yuv420p -c:a aac -ac 2 -f hls -hls_time 1 -hls_playlist_type vod " +
                            extra + " " + name + ".m3u8";
    return std::system(cmd.c_str()) == 0 ? dir + "/" + name + ".m3u8" : "";
}

void write(const std::string& path, const std::string& text) { stream_test::write_file(path, text); }

}  // namespace

// The same clip goes through both containers and must give the same counts, with ffprobe as the
// second opinion.
TEST(StreamHls, SegmentKindsReadToTheEnd) {
    REQUIRE_TOOL("ffmpeg");
    REQUIRE_TOOL("ffprobe");
    REQUIRE_TOOL("python3");
    const std::string dir = stream_test::temp_dir();
    ASSERT_NE(make_hls(dir, "ts", "-hls_segment_filename ts_%d.ts"), "");
    ASSERT_NE(make_hls(dir, "mp4", "-hls_segment_type fmp4 -hls_fmp4_init_filename mp4_init.mp4 "
                                   "-hls_segment_filename mp4_%d.m4s"), "");
    Served served(dir);
    ASSERT_TRUE(served.ready());
    for (const char* name : {"ts", "mp4"}) {
        auto rx = stream::receive::open(served.url(std::string(name) + ".m3u8"), 10s);
        ASSERT_TRUE(rx) << std::string(rx.error());
        const Read got = read_all(**rx);
        EXPECT_EQ(got.error, "") << name;
        const auto& p = got.packets;
        EXPECT_EQ(count(p, Es::Video), ffprobe_count(dir + "/" + name + ".m3u8", "v")) << name;
        EXPECT_EQ(count(p, Es::Audio), ffprobe_count(dir + "/" + name + ".m3u8", "a")) << name;
        // 3 s at 25 pictures a second; the fixed number also catches a clip that ffmpeg made too
        // short, which ffprobe's count would agree with.
        EXPECT_EQ(count(p, Es::Video), 75u) << name;
        // One configuration for the whole presentation: a new segment with unchanged parameters
        // must not announce them again.
        EXPECT_EQ(count(p, Es::VideoConfig), 1u) << name;
        EXPECT_EQ(count(p, Es::AudioConfig), 1u) << name;
        ASSERT_FALSE(p.empty());
        // A decoder needs its configuration before the first frame, so a frame must not lead.
        EXPECT_TRUE(p[0].kind == Es::VideoConfig || p[0].kind == Es::AudioConfig) << name;
        // Video in decoding order, 40 ms apart. fMP4 packets are sorted by
        // time within each segment: a step back in time only where a segment
        // ends (its last audio frames run past the next segment's first frame).
        int64_t last_video = -1, last_any = -1;
        int steps_back = 0;
        for (const Es& e : p) {
            if (e.kind == Es::Video) {
                // -1 means no picture seen yet, so the first one has nothing to be compared with.
                if (last_video >= 0) {
                    EXPECT_EQ(e.dts - last_video, 40) << name;
                }
                last_video = e.dts;
            }
            if (e.kind == Es::Video || e.kind == Es::Audio) {
                // Video is ordered by its decoding time, audio by its presentation time; comparing
                // both kinds on one scale shows how they are interleaved.
                const int64_t key = e.kind == Es::Video ? e.dts : e.pts;
                if (key < last_any) steps_back++;
                last_any = key;
            }
        }
        if (std::string(name) == "mp4") {
            // Three segments have two boundaries, hence at most two steps back. The MPEG-TS run is
            // counted but not held to this.
            EXPECT_LE(steps_back, 2) << name;
        }
    }
    std::system(("rm -rf " + dir).c_str());
}

// The issue this guards: a presentation whose EXT-X-MAP changes (another
// picture size) must be read with each segment's own initialization section.
TEST(StreamHls, ChangedMapFetchesItsSection) {
    REQUIRE_TOOL("ffmpeg");
    REQUIRE_TOOL("python3");
    const std::string dir = stream_test::temp_dir();
    ASSERT_NE(make_hls(dir, "a", "-hls_segment_type fmp4 -hls_fmp4_init_filename a_init.mp4 -hls_segment_filename a_%d.m4s"), "");
    ASSERT_NE(make_hls(dir, "b", "-hls_segment_type fmp4 -hls_fmp4_init_filename b_init.mp4 -hls_segment_filename b_%d.m4s",
                       "160x120"),
              "");
    // b_1 is the second second of its clip, so its times follow on from a_0 although the two come
    // from different encodes.
    write(dir + "/mixed.m3u8",
          "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n"
          "#EXT-X-MAP:URI=\"a_init.mp4\"\n#EXTINF:1.0,\na_0.m4s\n"
          "#EXT-X-MAP:URI=\"b_init.mp4\"\n#EXTINF:1.0,\nb_1.m4s\n#EXT-X-ENDLIST\n");
    Served served(dir);
    ASSERT_TRUE(served.ready());
    auto rx = stream::receive::open(served.url("mixed.m3u8"), 10s);
    ASSERT_TRUE(rx) << std::string(rx.error());
    const Read got = read_all(**rx);
    EXPECT_EQ(got.error, "");
    std::vector<std::pair<uint32_t, uint32_t>> sizes;
    for (const Es& e : got.packets)
        if (e.kind == Es::VideoConfig) {
            // The picture size is read from the parameter set inside each configuration packet, so
            // the list records every change of configuration in order.
            auto sets = mp4::avcc_parameter_sets(e.data);
            ASSERT_FALSE(sets.sps.empty());
            sizes.push_back(*mp4::sps_size(sets.sps[0]));
        }
    // Both sizes, once each: reading b_1 with the first section would not give the second entry.
    const std::vector<std::pair<uint32_t, uint32_t>> want = {{320, 240}, {160, 120}};
    EXPECT_EQ(sizes, want);
    // One second of 25 pictures from each clip.
    EXPECT_EQ(count(got.packets, Es::Video), 50u);
    std::system(("rm -rf " + dir).c_str());
}

TEST(StreamHls, PlaylistsAndStart) {
    REQUIRE_TOOL("ffmpeg");
    REQUIRE_TOOL("python3");
    const std::string dir = stream_test::temp_dir();
    // Ten distinct one-frame-group segments.
    ASSERT_EQ(std::system(("cd '" + dir + "' && ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=10 -t 5 -c:v "
                           "libx264 -g 5 -bf 0 -f hls -hls_time 0.5 -hls_playlist_type vod "
                           "-hls_segment_filename s_%d.ts src.m3u8")
                              .c_str()),
              0);
    // Ten entries, seg_100.ts to seg_109.ts. The end tag is the only difference between the live
    // and the ended playlist, so it alone decides where play starts.
    auto live = [&](bool ended) {
        std::string t = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:100\n";
        for (int i = 0; i < 10; i++) t += "#EXTINF:0.5,\nseg_" + std::to_string(100 + i) + ".ts\n";
        return t + (ended ? "#EXT-X-ENDLIST\n" : "");
    };
    // Only the last three segments of the live playlist exist.
    for (int i = 7; i < 10; i++)
        ASSERT_EQ(std::rename((dir + "/s_" + std::to_string(i) + ".ts").c_str(),
                              (dir + "/seg_" + std::to_string(100 + i) + ".ts").c_str()),
                  0);
    write(dir + "/live.m3u8", live(false));
    // The highest bandwidth wins, and of two equal ones the earlier. The winner also has a space
    // before its attribute, a plus sign, and a blank line and a comment before its address, all of
    // which must be read past. None of the variants exists in the folder, so open has to succeed
    // without one.
    write(dir + "/master.m3u8",
          "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000\nlow.m3u8\n"
          "#EXT-X-STREAM-INF:RESOLUTION=1x1, BANDWIDTH=+2500000\n\n#comment\nsub/high.m3u8\n"
          "#EXT-X-STREAM-INF:BANDWIDTH=2500000\nsame.m3u8\n");
    // With no bandwidth given, the first variant is taken.
    write(dir + "/plain.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:CODECS=\"x\"\nfirst.m3u8\n#EXT-X-STREAM-INF:X=1\nsecond.m3u8\n");
    write(dir + "/bom.m3u8", "\xEF\xBB\xBF#EXTM3U\n");
    write(dir + "/page.m3u8", "<html><body>#EXTM3U</body></html>");
    // White space before the tag is accepted, unlike the byte order mark and the page above.
    write(dir + "/spaced.m3u8", "  \n\t#EXTM3U\n");
    Served served(dir);
    ASSERT_TRUE(served.ready());

    auto master = HlsReceiver::open(served.url("master.m3u8"), 5s);
    ASSERT_TRUE(master);
    EXPECT_EQ((*master)->media_url(), served.url("sub/high.m3u8"));
    auto plain = HlsReceiver::open(served.url("plain.m3u8"), 5s);
    ASSERT_TRUE(plain);
    EXPECT_EQ((*plain)->media_url(), served.url("first.m3u8"));
    for (const char* bad : {"bom.m3u8", "page.m3u8"}) {
        auto r = HlsReceiver::open(served.url(bad), 5s);
        ASSERT_FALSE(r);
        EXPECT_EQ(std::string(r.error()), "HLS: " + served.url(bad) + " is not a playlist");
    }
    EXPECT_TRUE(HlsReceiver::open(served.url("spaced.m3u8"), 5s));

    // Live: play starts three segments from the edge (the earlier ones would
    // answer 404), then the reloads find nothing new.
    auto rx = HlsReceiver::open(served.url("live.m3u8"), 5s);
    ASSERT_TRUE(rx);
    // One configuration and three segments of five pictures (0.5 s at 10 a second); the clip has
    // no audio. The cap matters: this playlist never ends, so asking for a 17th packet would wait
    // on reloads.
    const Read first = read_all(**rx, 1 + 15);
    EXPECT_EQ(first.error, "");
    EXPECT_EQ(count(first.packets, Es::Video), 15u);
    EXPECT_EQ((*rx)->reload_interval(), 0.5);

    // Ended: from the first segment (100 answers 404 now) to the end.
    write(dir + "/ended.m3u8", live(true));
    auto ended = HlsReceiver::open(served.url("ended.m3u8"), 5s);
    ASSERT_TRUE(ended);
    const Read all = read_all(**ended);
    // The failure names segment 100, which shows that play began at the first entry and not three
    // from the edge.
    EXPECT_EQ(all.error, "HLS: " + served.url("seg_100.ts") + ": HTTP 404");

    // Target durations and the reload pace.
    struct Pace {
        const char* tag;
        double target, interval;
    };
    // The interval is half the target but at least 0.5 s: 10 gives 5, while 0.4 would give 0.2 and
    // is raised to 0.5. A missing or unreadable target counts as 2, which gives 1.
    for (const Pace& c : {Pace{"#EXT-X-TARGETDURATION:10\n", 10, 5}, Pace{"#EXT-X-TARGETDURATION:0.4\n", 0.4, 0.5},
                          Pace{"", 2, 1}, Pace{"#EXT-X-TARGETDURATION:abc\n", 2, 1}}) {
        // The last address has no EXTINF before it and must be left out, hence one segment.
        write(dir + "/pace.m3u8", std::string("#EXTM3U\n") + c.tag + "#EXTINF:1,\nx.ts\nnot_a_segment.ts\n");
        auto r = HlsReceiver::open(served.url("pace.m3u8"), 5s);
        ASSERT_TRUE(r);
        auto segments = (*r)->load_playlist();
        ASSERT_TRUE(segments);
        ASSERT_EQ(segments->size(), 1u) << c.tag;
        EXPECT_EQ((*segments)[0].uri, served.url("x.ts"));
        EXPECT_EQ((*r)->target(), c.target) << c.tag;
        EXPECT_EQ((*r)->reload_interval(), c.interval) << c.tag;
    }

    // A missing playlist is asked for again every 500 ms within the limit:
    // the 404 once the limit is spent, the playlist once it appears.
    auto missing = HlsReceiver::open(served.url("later.m3u8"), 1200ms);
    ASSERT_FALSE(missing);
    EXPECT_EQ(std::string(missing.error()), "HLS: " + served.url("later.m3u8") + ": HTTP 404");
    // The file appears at 700 ms, after the first request has had its 404, so success depends on a
    // repeated one. The limit of 20 s leaves room for a slow machine.
    std::thread appear([&] {
        std::this_thread::sleep_for(700ms);
        write(dir + "/later.m3u8", "#EXTM3U\n");
    });
    auto later = HlsReceiver::open(served.url("later.m3u8"), 20s);
    // The thread uses `dir` by reference and writes into the folder, so it must finish before the
    // folder is removed.
    appear.join();
    EXPECT_TRUE(later) << std::string(later.error());
    std::system(("rm -rf " + dir).c_str());
}

TEST(StreamHls, HttpGet) {
    REQUIRE_TOOL("python3");
    const std::string dir = stream_test::temp_dir();
    ::mkdir((dir + "/sub").c_str(), 0755);
    // python3's server answers a folder address with its index.html, so this text is what the
    // followed redirect must deliver.
    write(dir + "/sub/index.html", "inside");
    Served served(dir);
    ASSERT_TRUE(served.ready());
    // The folder without its slash is answered with a redirect, which is followed.
    auto moved = stream::receive::http_get(served.url("sub"), 5s);
    ASSERT_TRUE(moved) << std::string(moved.error());
    EXPECT_EQ(*moved, "inside");
    auto missing = stream::receive::http_get(served.url("none.m3u8"), 5s);
    ASSERT_FALSE(missing);
    EXPECT_EQ(std::string(missing.error()), "HLS: " + served.url("none.m3u8") + ": HTTP 404");
    net_test::ClosedPort port;
    const std::string closed = "http://127.0.0.1:" + std::to_string(port.port()) + "/a.m3u8";
    auto refused = stream::receive::http_get(closed, 5s);
    ASSERT_FALSE(refused);
    // Only the start of the text is compared, because the reason after it comes from the system
    // and can differ between platforms.
    EXPECT_EQ(std::string(refused.error()).rfind("HLS: " + closed + ": ", 0), 0u);
    std::system(("rm -rf " + dir).c_str());
}
