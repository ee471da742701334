// The MP4 reader against ffprobe on files ffmpeg makes here: plain MP4 with
// the movie box behind the media data and in front of it, MOV, M4A,
// version-1 composition offsets, fragmented files with and without
// default-base-is-moof, and edit lists. Per sample the file offset, size,
// key flag and both timestamps must agree (timestamps up to one constant
// shift per track, since ffprobe moves decode times so that they start at or
// before zero). Also hand-built boxes for what ffmpeg does not write (stz2,
// co64, damaged counts) and the failures.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "media_support.h"
#include "mp4/box.h"
#include "mp4/mp4.h"
#include "support/work_count.h"

namespace {

using namespace tavun;
using media_test::Packet;

class Mp4Reader : public ::testing::Test {
protected:
    static std::string dir;
    static bool made;

    static void SetUpTestSuite() {
        if (!media_test::have_program("ffmpeg")) return;
        dir = media_test::make_temp_dir("tavun_mp4r");
        auto ff = media_test::ffmpeg_run;
        std::string src = dir + "/plain.mp4";
        made = ff("-f lavfi -i testsrc=size=64x48:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 -t 2 "
                  "-c:v libx264 -g 12 -bf 2 -c:a aac -b:a 64k -metadata title=Clip -metadata artist=Someone "
                  "-metadata track=3/12 " + src) &&
               ff("-i " + src + " -c copy -movflags faststart " + dir + "/fast.mp4") &&
               ff("-i " + src + " -c copy -movflags negative_cts_offsets " + dir + "/ctts1.mp4") &&
               ff("-i " + src + " -c copy -movflags frag_keyframe+empty_moov+default_base_moof " + dir + "/frag.mp4") &&
               ff("-i " + src + " -c copy -movflags frag_keyframe+empty_moov " + dir + "/frag_tfhd.mp4") &&
               ff("-i " + src + " -c copy -f mov " + dir + "/plain.mov") &&
               ff("-i " + src + " -vn -c copy " + dir + "/audio.m4a") &&
               ff("-ss 0.5 -i " + src + " -c copy " + dir + "/cut.mp4");
    }
    static void TearDownTestSuite() {
        media_test::remove_dir(dir);
    }
    void SetUp() override {
        MEDIA_REQUIRE("ffmpeg");
        MEDIA_REQUIRE("ffprobe");
        ASSERT_TRUE(made) << "ffmpeg could not make the fixtures";
    }
};
std::string Mp4Reader::dir;
bool Mp4Reader::made = false;

TEST_F(Mp4Reader, SamplesAgreeWithFfprobe) {
    for (const char* name : {"plain.mp4", "fast.mp4", "ctts1.mp4", "frag.mp4", "frag_tfhd.mp4", "plain.mov",
                             "audio.m4a", "cut.mp4"})
        media_test::expect_same_samples(dir + "/" + name);
}

TEST_F(Mp4Reader, TracksCodecsAndTags) {
    auto f = mp4::Mp4File::open(dir + "/plain.mp4");
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->brand, "isom");
    ASSERT_NE(f->video(), nullptr);
    ASSERT_NE(f->audio(), nullptr);
    const mp4::Track& v = *f->video();
    EXPECT_EQ(v.codec.name(), "h264");
    EXPECT_EQ(v.width, 64u);
    EXPECT_EQ(v.height, 48u);
    auto ps = mp4::avcc_parameter_sets(v.codec.config);
    ASSERT_EQ(ps.sps.size(), 1u);
    auto size = mp4::sps_size(ps.sps[0]);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->first, 64u);
    EXPECT_EQ(size->second, 48u);
    const mp4::Track& a = *f->audio();
    EXPECT_EQ(a.codec.name(), "aac");
    EXPECT_EQ(a.sample_rate, 44100u);
    EXPECT_EQ(a.channels, 1u);
    EXPECT_EQ(a.timescale, 44100u);
    // ffmpeg writes edit lists that skip the B-frame delay and AAC priming.
    EXPECT_EQ(v.start, 1024);
    EXPECT_EQ(a.start, 1024);
    EXPECT_NEAR(static_cast<double>(f->duration_ms()), 2000.0, 30.0);
    std::map<std::string, std::string> got(f->tags.begin(), f->tags.end());
    EXPECT_EQ(got["title"], "Clip");
    EXPECT_EQ(got["artist"], "Someone");
    EXPECT_EQ(got["track"], "3/12");
    EXPECT_EQ(got["encoder"].rfind("Lavf", 0), 0u);
    // media_time with one edit: start plus the scaled time.
    EXPECT_EQ(v.media_time(1000), 1024 + 12800);
}

// ---- hand-built files -------------------------------------------------------

std::string be32s(uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
std::string be16s(uint32_t v) { return std::string{char(v >> 8), char(v)}; }
std::string be64s(uint64_t v) { return be32s(uint32_t(v >> 32)) + be32s(uint32_t(v)); }
std::string box(const char* type, const std::string& payload) {
    return be32s(uint32_t(payload.size() + 8)) + std::string(type, 4) + payload;
}
std::string full(const char* type, uint8_t version, const std::string& payload) {
    return box(type, std::string{char(version), 0, 0, 0} + payload);
}

// A movie with one audio track ("mp4a" without descriptor) whose sample
// table is `stbl_tables` (behind "stsd").
std::string movie(const std::string& stbl_tables, const std::string& trak_extra = "") {
    std::string entry = box("lpcm", std::string(6, 0) + be16s(1) + std::string(8, 0) + be16s(2) + be16s(16) +
                                        be32s(0) + be32s(8000u << 16));
    std::string stbl = box("stbl", full("stsd", 0, be32s(1) + entry) + stbl_tables);
    std::string mdia = box("mdia", full("mdhd", 0, be32s(0) + be32s(0) + be32s(8000) + be32s(0) + be32s(0)) +
                                       full("hdlr", 0, be32s(0) + "soun" + std::string(13, 0)) +
                                       box("minf", stbl));
    std::string tkhd = full("tkhd", 0, be32s(0) + be32s(0) + be32s(1) + std::string(80, 0));
    return box("ftyp", "M4A " + be32s(0)) + box("moov", box("trak", tkhd + trak_extra + mdia));
}

mp4::Mp4File parse(const std::string& bytes) {
    auto f = mp4::parse_buffer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), "mem");
    EXPECT_TRUE(f.ok()) << (f.ok() ? "" : f.error());
    return f.ok() ? f.take() : mp4::Mp4File{};
}

TEST(Mp4Tables, Stz2Co64StscAndDefaults) {
    // stz2 with 4-bit sizes (high nibble first), co64 offsets above 4 GiB,
    // an stsc whose first entry starts at chunk 3, stts covering fewer
    // samples than sizes, no stss.
    std::string tables = full("stz2", 0, std::string(3, 0) + char(4) + be32s(5) + std::string{'\x12', '\x34', '\x50'}) +
                         full("co64", 0, be32s(3) + be64s(0x100000000ull) + be64s(0x100000010ull) + be64s(0x100000100ull)) +
                         full("stsc", 0, be32s(1) + be32s(3) + be32s(3) + be32s(1)) +
                         full("stts", 0, be32s(1) + be32s(2) + be32s(7));
    mp4::Mp4File f = parse(movie(tables));
    ASSERT_EQ(f.tracks.size(), 1u);
    const auto& s = f.tracks[0].samples;
    ASSERT_EQ(s.size(), 5u);
    uint32_t sizes[] = {1, 2, 3, 4, 5};
    uint64_t offsets[] = {0x100000000ull, 0x100000010ull, 0x100000100ull, 0x100000103ull, 0x100000107ull};
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ(s[i].size, sizes[i]);
        EXPECT_EQ(s[i].offset, offsets[i]);
        EXPECT_EQ(s[i].duration, 7u);  // the last delta repeats
        EXPECT_TRUE(s[i].sync);
    }
    EXPECT_EQ(f.tracks[0].codec.name(), "lpcm");
    EXPECT_EQ(f.tracks[0].channels, 2u);
    EXPECT_EQ(f.tracks[0].sample_rate, 8000u);
}

TEST(Mp4Tables, DamagedCountsAreBoundedByTheBox) {
    // Every count claims 2^32 - 1 entries; the boxes hold one or two.
    std::string tables = full("stsz", 0, be32s(0) + be32s(0xFFFFFFFF) + be32s(10) + be32s(20)) +
                         full("stco", 0, be32s(0xFFFFFFFF) + be32s(100)) +
                         full("stsc", 0, be32s(0xFFFFFFFF) + be32s(1) + be32s(0xFFFFFFFF) + be32s(1)) +
                         full("stts", 0, be32s(0xFFFFFFFF) + be32s(0xFFFFFFFF) + be32s(5)) +
                         full("ctts", 1, be32s(0xFFFFFFFF) + be32s(0xFFFFFFFF) + be32s(0xFFFFFFFD)) +
                         full("stss", 0, be32s(0xFFFFFFFF) + be32s(2));
    mp4::Mp4File f = parse(movie(tables));
    const auto& s = f.tracks[0].samples;
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].offset, 100u);
    EXPECT_EQ(s[1].offset, 110u);
    EXPECT_EQ(s[1].dts, 5u);
    EXPECT_EQ(s[1].pts, 2);  // signed composition offset -3
    EXPECT_FALSE(s[0].sync);
    EXPECT_TRUE(s[1].sync);
    // A constant sample size with a huge count is bounded by the file size.
    std::string constant = full("stsz", 0, be32s(4) + be32s(0xFFFFFFFF)) +
                           full("stco", 0, be32s(1) + be32s(0)) +
                           full("stsc", 0, be32s(1) + be32s(1) + be32s(0xFFFFFFFF) + be32s(1));
    std::string file = movie(constant);
    mp4::Mp4File g = parse(file);
    EXPECT_LE(g.tracks[0].samples.size(), file.size() / 4 + 1);
}

// What a file costs in samples made, samples moved while a track's list
// grows and entries compared to find a fragment's track, counted by the
// reader, for crafted files of two sizes (the larger about eight times the
// smaller): at both sizes every count stays within a small multiple of the
// file's bytes, whatever the tables claim (a cost that grows with the square
// of the file passes the bound at the larger size).
TEST(Mp4Tables, SampleWorkIsLinearInTheFile) {
    namespace work = tavun::support::work;
    auto moof = [](uint32_t track, uint32_t tfhd_flags, const std::string& defaults, const std::string& runs) {
        return box("moof", box("traf", box("tfhd", be32s(tfhd_flags) + be32s(track) + defaults) + runs));
    };
    auto trun = [](uint32_t flags, uint32_t count, const std::string& records) {
        return box("trun", be32s(flags) + be32s(count) + records);
    };
    // A movie of `n` tracks, ids 1 to n, each with the given tables.
    auto tracks = [](size_t n, const std::string& tables) {
        std::string entry = box("lpcm", std::string(6, 0) + be16s(1) + std::string(8, 0) + be16s(2) + be16s(16) +
                                            be32s(0) + be32s(8000u << 16));
        std::string stbl = box("stbl", full("stsd", 0, be32s(1) + entry) + tables);
        std::string mdia = box("mdia", full("mdhd", 0, be32s(0) + be32s(0) + be32s(8000) + be32s(0) + be32s(0)) +
                                           full("hdlr", 0, be32s(0) + "soun" + std::string(13, 0)) + box("minf", stbl));
        std::string traks;
        for (size_t i = 1; i <= n; i++)
            traks += box("trak", full("tkhd", 0, be32s(0) + be32s(0) + be32s(uint32_t(i)) + std::string(80, 0)) + mdia);
        return box("ftyp", "M4A " + be32s(0)) + box("moov", traks);
    };
    struct Row {
        const char* what;
        std::function<std::string(size_t)> file;  // a file of about n bytes
    };
    const std::vector<Row> rows = {
        // Low-latency fragments: one sample each, its size in the run.
        {"fragments of one sample",
         [&](size_t n) {
             std::string f = movie("");
             while (f.size() < n) f += moof(1, 0, "", trun(0x200, 1, be32s(10)));
             return f;
         }},
        // Runs without per-sample fields, each claiming 2^32 - 1 samples of
        // the default size 0.
        {"runs of empty samples",
         [&](size_t n) {
             std::string f = movie("");
             while (f.size() < n) f += moof(1, 0x10, be32s(0), trun(0, 0xFFFFFFFF, ""));
             return f;
         }},
        // Runs of samples of one byte, in one fragment.
        {"runs of one-byte samples",
         [&](size_t n) {
             std::string runs;
             while (runs.size() < n) runs += trun(0, 0xFFFFFFFF, "");
             return movie("") + moof(1, 0x10, be32s(1), runs);
         }},
        // Tracks whose constant sample size of one byte claims 2^32 - 1
        // samples each.
        {"tracks of one-byte samples",
         [&](size_t n) {
             std::string tables = full("stsz", 0, be32s(1) + be32s(0xFFFFFFFF)) + full("stco", 0, be32s(1) + be32s(0)) +
                                  full("stsc", 0, be32s(1) + be32s(1) + be32s(0xFFFFFFFF) + be32s(1));
             return tracks(n / 128 + 1, tables);
         }},
        // As many fragments as tracks, each for the last track.
        {"fragments of the last of many tracks",
         [&](size_t n) {
             const size_t count = n / 128 + 1;
             std::string f = tracks(count, "");
             for (size_t i = 0; i < count; i++) f += moof(uint32_t(count), 0, "", trun(0x200, 1, be32s(10)));
             return f;
         }},
    };
    for (const Row& row : rows) {
        for (int k = 0; k < 2; k++) {
            const std::string file = row.file(k == 0 ? 1024 : 8192);
            uint64_t samples = 0, copies = 0, lookups = 0;
            const uint64_t s0 = work::read(work::MP4_SAMPLES), c0 = work::read(work::MP4_SAMPLE_COPIES),
                           l0 = work::read(work::MP4_LOOKUPS);
            mp4::Mp4File f = parse(file);
            samples = work::read(work::MP4_SAMPLES) - s0;
            copies = work::read(work::MP4_SAMPLE_COPIES) - c0;
            lookups = work::read(work::MP4_LOOKUPS) - l0;
            uint64_t kept = 0;
            for (const mp4::Track& t : f.tracks) kept += t.samples.size();
            EXPECT_EQ(kept, samples) << row.what;
            EXPECT_LE(samples, 2 * file.size()) << row.what << " in " << file.size() << " bytes";
            EXPECT_LE(copies, 2 * samples + 16) << row.what << " in " << file.size() << " bytes";
            // A fragment takes 32 bytes at least, and two lookups.
            EXPECT_LE(lookups, file.size() / 16) << row.what << " in " << file.size() << " bytes";
        }
    }
}

TEST(Mp4Tables, EditListsAndMetadata) {
    // An empty edit (media time -1) then one normal edit of 2 s at movie
    // timescale 1000 (no mvhd: 1000).
    std::string edts = box("edts", full("elst", 0, be32s(2) + be32s(500) + be32s(0xFFFFFFFF) + be32s(0x10000) +
                                                       be32s(2000) + be32s(800) + be32s(0x10000)));
    std::string tables = full("stsz", 0, be32s(1) + be32s(3)) + full("stco", 0, be32s(3) + be32s(0) + be32s(1) + be32s(2));
    mp4::Mp4File f = parse(movie(tables, edts));
    const mp4::Track& t = f.tracks[0];
    EXPECT_EQ(t.start, 800);
    ASSERT_EQ(t.edits.size(), 1u);
    EXPECT_EQ(*t.edit_duration_ms, 2000u);
    EXPECT_EQ(t.duration_ms(), 2000u);
    // A single edit of duration 0 keeps its start but no edits.
    std::string zero = box("edts", full("elst", 0, be32s(1) + be32s(0) + be32s(40) + be32s(0x10000)));
    mp4::Mp4File g = parse(movie(tables, zero));
    EXPECT_EQ(g.tracks[0].start, 40);
    EXPECT_TRUE(g.tracks[0].edits.empty());
}

// The bytes each sample reads as its own: a well-formed track's sizes
// unchanged (in any order in the list), sizes cut at the next sample in file
// order and at the end, one range named many times read by its last name
// only; over a track of lying sizes the bytes read stay within the file.
TEST(Mp4Tables, HeldSizesReadEachByteOnce) {
    auto samples = [](std::vector<std::pair<uint64_t, uint32_t>> at_size) {
        std::vector<mp4::Sample> out;
        for (auto [offset, size] : at_size) out.push_back(mp4::Sample{offset, 0, 0, size, 0, false});
        return out;
    };
    struct Case {
        std::vector<std::pair<uint64_t, uint32_t>> samples;
        uint64_t file;
        std::vector<uint32_t> held;
    } cases[] = {
        {{{8, 10}, {18, 5}, {23, 0}, {23, 7}}, 100, {10, 5, 0, 7}},
        {{{40, 10}, {8, 10}, {20, 20}}, 100, {10, 10, 20}},
        {{{8, 0xFFFFFFF0u}, {30, 10}, {95, 10}, {100, 3}, {200, 1}}, 100, {22, 10, 5, 0, 0}},
        {{{8, 10}, {8, 10}, {8, 10}}, 100, {0, 0, 10}},
        {{}, 100, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(mp4::held_sizes(samples(c.samples), c.file), c.held);
    std::vector<std::pair<uint64_t, uint32_t>> lying;
    for (uint64_t k = 0; k < 100000; k++) lying.emplace_back(8 + k * 7 % 50000, 0xFFFFFFFFu);
    uint64_t read = 0;
    for (uint32_t n : mp4::held_sizes(samples(lying), 50008)) read += n;
    EXPECT_LE(read, 50008u);
}

TEST(Mp4Open, Failures) {
    EXPECT_EQ(mp4::Mp4File::open("/nonexistent/x.mp4").error(), "/nonexistent/x.mp4: No such file or directory");
    // A folder opens but cannot be read: the read's own text, without the
    // path (only the open and the missing movie box name the file).
    const char* tmp = std::getenv("TEST_TMPDIR");
    const std::string folder = std::string(tmp && *tmp ? tmp : ".") + "/mp4-open-folder";
    ::mkdir(folder.c_str(), 0700);
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    if (st.st_size >= 8) {
        EXPECT_EQ(mp4::Mp4File::open(folder).error(), std::strerror(EISDIR));
    }
    ::rmdir(folder.c_str());
    // An offset beyond any seek fails as the seek does.
    mp4::File null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(mp4::read_at(null, uint64_t(1) << 63, 4).error(), std::strerror(EINVAL));
    std::string seven(7, 'x');
    auto f = mp4::parse_buffer(reinterpret_cast<const uint8_t*>(seven.data()), seven.size(), "a.mp4");
    EXPECT_EQ(f.error(), "a.mp4: not an MP4 file (no moov box)");
    std::string only_moof = box("moof", "") + box("mdat", "abc");
    f = mp4::parse_buffer(reinterpret_cast<const uint8_t*>(only_moof.data()), only_moof.size(), "b.mp4");
    EXPECT_EQ(f.error(), "b.mp4: not an MP4 file (no moov box)");
    // A top-level size below 8 advances by 8 bytes; size 0 runs to the end.
    std::string odd = be32s(3) + "junk" + movie("") + be32s(0) + "mdat" + "rest";
    EXPECT_TRUE(mp4::parse_buffer(reinterpret_cast<const uint8_t*>(odd.data()), odd.size(), "c").ok());
}

TEST(Mp4Codec, Names) {
    mp4::Codec c;
    c.type = "fLaC";
    EXPECT_EQ(c.name(), "flac");
    c.type = "hev1";
    EXPECT_EQ(c.name(), "hev1");
    c.kind = mp4::Codec::Mp3;
    EXPECT_EQ(c.name(), "mp3");
}

}  // namespace
