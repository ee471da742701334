// The timeline's output files: the AVI writer's byte layout (header sizes,
// index offsets, pads, counts, the 4 GiB refusal, the ".part" rename) and
// the WAV bytes, both read back by ffprobe; the render's open refusals,
// handles, steps and finish through the built-ins; MP4, M4A, AVI and WAV
// exports decoded by ffmpeg.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "image_codec/codec.h"
#include "media/media_support.h"
#include "media/timeline_support.h"
#include "media_decode/avi.h"
#include "media_tools/probe.h"
#include "media_tools/render.h"
#include "media_tools/timeline_avi.h"
#include "support/colour_tone.h"

using namespace tavun;
using namespace timeline_test;

namespace {

// Checks exports at two levels. Some tests drive the AVI and WAV writers directly and compare
// exact bytes, reading numbers back with u32_at and spelling expected ones with le. The others go
// through the render calls: open gives a handle and a frame count, step returns the frames done so
// far, and finish writes the output or cancels it. Input clips are built by wav_bytes or encoded
// as small PNGs under the fixture's own paths. Open renders are counted per thread, so one left
// unfinished on the test thread would upset the zero counts expected here.
uint32_t u32_at(const std::string& s, size_t at) {
    uint32_t v = 0;
    // Goes from the highest byte down, so the bytes 2C 00 00 00 give 44. The cast to unsigned char
    // keeps a byte above 0x7F from sign-extending over the higher bits. Four bytes must exist from
    // the given offset.
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + size_t(i)]);
    return v;
}

// Emits the lowest byte first: le(44, 4) gives 2C 00 00 00. At most 4 bytes may be asked for,
// since shifting a 32-bit value by 32 or more is undefined.
std::string le(uint32_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; i++) s.push_back(char(v >> (8 * i) & 0xFF));
    return s;
}

// Takes interleaved samples, so the vector holds frames times channels values. The format fields
// are tag 1 (PCM), channels, rate, bytes per second, bytes per frame and 16 bits; stereo at 44100
// Hz gives 176400 bytes per second and 4 per frame.
std::string wav_bytes(const std::vector<int16_t>& s, uint32_t rate, uint16_t channels) {
    std::string fmt = le(1, 2) + le(channels, 2) + le(rate, 4) + le(rate * channels * 2, 4) + le(channels * 2, 2) + le(16, 2);
    // Copies the samples as they lie in memory, which matches the WAV byte order on a
    // little-endian host.
    std::string data(reinterpret_cast<const char*>(s.data()), s.size() * 2);
    return media_decode::riff_chunk("RIFF", "WAVE" + media_decode::riff_chunk("fmt ", fmt) + media_decode::riff_chunk("data", data));
}

class TimelineOutput : public media_test::Scratch {
protected:
    // With csv=p=0 ffprobe leaves out the section name, so the answer is the bare values,
    // comma-separated, one line per stream or format. The values come in ffprobe's own order, not
    // in the order they were asked for.
    std::string probe(const std::string& file, const std::string& entries) {
        return media_test::run("ffprobe -v error -of csv=p=0 " + entries + " '" + file + "'");
    }
    // One frame of a video file as raw RGB24 bytes.
    std::string rgb_frame(const std::string& file, int index) {
        // The comma inside eq() is escaped so that ffmpeg does not take it as the end of the
        // filter; the single quotes carry the backslash through the shell. The index counts
        // decoded frames from 0.
        return media_test::run("ffmpeg -v error -i '" + file + "' -vf 'select=eq(n\\," + std::to_string(index) +
                               ")' -frames:v 1 -f rawvideo -pix_fmt rgb24 -");
    }
    Pval open(const std::string& out, Pval options) { return media_tools::render_open_value(S(out), options); }
    // Returns the raw payload of the entry, so it suits integer fields such as "handle" and
    // "frames".
    int64_t field(Pval arr, const char* key) {
        return int64_t(value::array_block(arr)->get(value::from_str(key)).payload);
    }
};


}  // namespace

// Runs the same two video chunks with and without an audio chunk between them. The audio stream
// adds 100 header bytes, which moves the movi list from 212 to 312, and one 16-byte index entry.
TEST_F(TimelineOutput, AviLayoutByBytes) {
    for (bool audio : {false, true}) {
        const std::string out = path(audio ? "a.avi" : "v.avi");
        auto w = media_tools::AviWriter::create(out, 16, 8, audio, 25, 90);
        ASSERT_TRUE(w.ok()) << w.error();
        // Until finish the data lives under the ".part" name, so a reader never meets a
        // half-written file under the final one.
        EXPECT_TRUE(media_test::exists(out + ".part"));
        EXPECT_FALSE(media_test::exists(out));
        ASSERT_TRUE(w->write_frame("abc").ok());  // odd: one pad byte
        if (audio) {
            // Five 16-bit values make 10 bytes, which is two and a half stereo frames. The odd
            // count shows below that the stream length is rounded down.
            const int16_t samples[5] = {1, -1, 2, -2, 3};
            ASSERT_TRUE(w->write_audio(samples, 5).ok());
        }
        ASSERT_TRUE(w->write_frame("wxyz").ok());
        ASSERT_TRUE(w->finish().ok());
        EXPECT_FALSE(media_test::exists(out + ".part"));
        const std::string f = media_test::read_file(out);
        const size_t header = audio ? 312 : 212;
        EXPECT_EQ(f.substr(0, 4), "RIFF");
        // The RIFF size leaves out its own 8-byte chunk head, so it equals the file length minus
        // 8.
        EXPECT_EQ(u32_at(f, 4), f.size() - 8);
        EXPECT_EQ(f.substr(8, 4), "AVI ");
        EXPECT_EQ(f.substr(header, 4), "LIST");
        EXPECT_EQ(f.substr(header + 8, 4), "movi");
        // avih: 40000 us per frame, flags 16, frames 2, streams, largest chunk.
        EXPECT_EQ(f.substr(24, 4), "avih");
        // The avih data starts at 32, after the 12-byte RIFF head, the 12-byte list head and the
        // 8-byte chunk head. At 25 fps a frame lasts 1000000 / 25 = 40000 microseconds.
        EXPECT_EQ(u32_at(f, 32), 40000u);
        // Flag 16 (0x10) tells players that the file has an index.
        EXPECT_EQ(u32_at(f, 44), 16u);
        EXPECT_EQ(u32_at(f, 48), 2u);
        EXPECT_EQ(u32_at(f, 56), audio ? 2u : 1u);
        // With audio the 10-byte sound chunk is the largest; without it the 4-byte "wxyz" is.
        // Chunk heads and pads do not count.
        EXPECT_EQ(u32_at(f, 60), audio ? 10u : 4u);
        EXPECT_EQ(u32_at(f, 64), 16u);
        EXPECT_EQ(u32_at(f, 68), 8u);
        // Video strh: scale 1000, rate 25000, length 2.
        const size_t strh = f.find("strh");
        EXPECT_EQ(f.substr(strh + 8, 8), "vidsMJPG");
        // The rate is the fraction 25000 / 1000 = 25 fps; a scale of 1000 leaves room for
        // fractional rates.
        EXPECT_EQ(u32_at(f, strh + 28), 1000u);
        EXPECT_EQ(u32_at(f, strh + 32), 25000u);
        EXPECT_EQ(u32_at(f, strh + 40), 2u);
        const size_t movi = header + 12;
        EXPECT_EQ(f.substr(movi, 4), "00dc");
        // The chunk size is the true 3 bytes. The pad that follows at movi + 11 is not counted in
        // it, but it does shift the next chunk.
        EXPECT_EQ(u32_at(f, movi + 4), 3u);
        EXPECT_EQ(f[movi + 11], '\0');
        // The search starts at the first chunk, so nothing in the header can match.
        const size_t idx = f.find("idx1", movi);
        ASSERT_NE(idx, std::string::npos);
        // The movi size covers the "movi" tag and the chunks with their pads, up to where the
        // index begins.
        EXPECT_EQ(u32_at(f, header + 4), idx - header - 8);  // movi size
        const size_t entries = audio ? 3 : 2;
        EXPECT_EQ(u32_at(f, idx + 4), 16 * entries);
        EXPECT_EQ(f.substr(idx + 8, 4), "00dc");
        // Each index entry is 16 bytes: tag, flags, offset, size. Flag 16 marks a key frame, which
        // fits Motion JPEG, where each picture stands alone; the audio entry below carries 0.
        EXPECT_EQ(u32_at(f, idx + 12), 16u);
        EXPECT_EQ(u32_at(f, idx + 16), 4u);  // the first chunk counts from "movi"
        EXPECT_EQ(u32_at(f, idx + 20), 3u);
        if (audio) {
            EXPECT_EQ(f.substr(idx + 24, 4), "01wb");
            EXPECT_EQ(u32_at(f, idx + 28), 0u);
            EXPECT_EQ(u32_at(f, idx + 32), 16u);  // 4 + 8 + 3 + pad
            EXPECT_EQ(u32_at(f, idx + 36), 10u);
            // The third entry starts at idx + 40, so its offset lies at idx + 48. It is 16 + 8 +
            // 10 = 34: the audio chunk's offset plus its head and its even-sized data, which needs
            // no pad.
            EXPECT_EQ(u32_at(f, idx + 48), 34u);
            const size_t ah = f.find("auds");
            // "auds" sits 8 bytes into its strh chunk, so 32 further on is the same length field
            // that was read at strh + 40 for video.
            EXPECT_EQ(u32_at(f, ah + 32), 2u);  // 10 bytes / 4
        } else {
            // Without audio the second entry is the second picture, at 4 + 8 + 3 + 1 = 16.
            EXPECT_EQ(u32_at(f, idx + 32), 16u);
        }
        EXPECT_EQ(f.size(), idx + 8 + 16 * entries);
    }
    // No frames at all.
    auto empty = media_tools::AviWriter::create(path("e.avi"), 2, 2, false, 30, 90);
    ASSERT_TRUE(empty.ok());
    ASSERT_TRUE(empty->finish().ok());
    const std::string e = media_test::read_file(path("e.avi"));
    // An export without frames is still a complete file: the header, an empty movi list of 12
    // bytes and an index head of 8, 232 bytes together.
    EXPECT_EQ(e.size(), 212u + 12 + 8);
    EXPECT_EQ(u32_at(e, 48), 0u);
    // The size of an empty movi list is 4, for the "movi" tag itself.
    EXPECT_EQ(u32_at(e, 216), 4u);
    EXPECT_EQ(e.substr(224, 4), "idx1");
    EXPECT_EQ(u32_at(e, 228), 0u);
    // The header's length depends on whether there is audio and not on the counts, so it can be
    // rewritten in place once the final numbers are known.
    EXPECT_EQ(media_tools::avi_header(2, 2, false, 0, 0, 30, 0).size(), 212u);
    EXPECT_EQ(media_tools::avi_header(2, 2, true, 0, 0, 30, 0).size(), 312u);
}

// Passes a tiny limit as the last argument of create, so the refusal can be reached without
// writing gigabytes.
TEST_F(TimelineOutput, AviRefusesToPassTheLimitAndLeavesTheOutput) {
    media_test::write_file(path("keep.avi"), "old");
    {
        // A finished file of at most 290 bytes: the header and movi list
        // (224), one 8-byte chunk (16) and the index (8 + 16) fit; a second
        // chunk would end the file at 296.
        auto w = media_tools::AviWriter::create(path("keep.avi"), 2, 2, false, 30, 90, 290);
        ASSERT_TRUE(w.ok());
        ASSERT_TRUE(w->write_frame("12345678").ok());
        // The check has to reckon with the index as well as the chunk: a second picture costs 16
        // bytes in the list and 16 more in the index, taking the file from 264 to 296 bytes.
        auto refused = w->write_frame("12345678");
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(std::string(refused.error()),
                  "Timeline export: " + path("keep.avi") +
                      ": the AVI file would pass the 4 GiB its 32-bit sizes can hold; export to .mp4 instead");
        // A refused frame is not counted, so the writer still stands at the one it accepted.
        EXPECT_EQ(w->frames(), 1u);
    }
    // Dropped unfinished: the ".part" is gone and the old output untouched.
    EXPECT_FALSE(media_test::exists(path("keep.avi.part")));
    EXPECT_EQ(media_test::read_file(path("keep.avi")), "old");
    auto bad = media_tools::AviWriter::create(path("no/such.avi"), 2, 2, false, 30, 90);
    ASSERT_FALSE(bad.ok());
    // The failure to create carries the path and the system's message, without the "Timeline
    // export: " prefix that the size refusal has.
    EXPECT_EQ(std::string(bad.error()), path("no/such.avi") + ": No such file or directory");
}

TEST_F(TimelineOutput, WavBytes) {
    auto w = media_tools::wav_file({1, -2, 3, -4}, 22050);
    ASSERT_TRUE(w.ok());
    // Four values are two stereo frames, so the data takes 8 bytes and the RIFF size is 36 + 8 =
    // 44. The byte rate is 22050 * 4 = 88200. The negative samples are in two's complement: -2 is
    // 0xFFFE.
    EXPECT_EQ(*w, "RIFF" + le(44, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(2, 2) + le(22050, 4) + le(88200, 4) +
                      le(4, 2) + le(16, 2) + "data" + le(8, 4) + le(1, 2) + le(0xFFFE, 2) + le(3, 2) + le(0xFFFC, 2));
    // A hundred samples take 200 bytes plus the 44 of the header. A limit of 243 refuses them and
    // 244 accepts them, so the limit itself is still allowed.
    auto big = media_tools::wav_file(std::vector<int16_t>(100), 44100, 243);
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(std::string(big.error()),
              "Timeline export: the WAV file would take 244 bytes, past the 4 GiB its 32-bit sizes can hold; "
              "export a shorter timeline");
    EXPECT_TRUE(media_tools::wav_file(std::vector<int16_t>(100), 44100, 244).ok());
}

TEST_F(TimelineOutput, OpenRefusals) {
    // 441 stereo frames are 10 ms at 44100 Hz, enough for a clip that decodes.
    media_test::write_file(path("a.wav"), wav_bytes(std::vector<int16_t>(441 * 2, 100), 44100, 2));
    const Pval audio = L({A({{"path", S(path("a.wav"))}})});
    // The messages also pin defaults and bounds. Leaving out a size gives 1920x1080, and a width
    // of 1e12 is held to 4294967294, the largest even 32-bit number. A name that is just ".mp4"
    // counts as having no extension. The long WAV is 30000 * 44100 * 4 + 44 = 5292000044 bytes.
    // The "sepia" case gives no duration, yet the filter is what gets reported.
    struct Case {
        std::string out;
        Pval options;
        std::string want;
    } cases[] = {
        {path("o.mp4"), A({}), "Timeline export: the timeline is empty"},
        {path("o.mp4"), A({{"duration", N(-1)}}), "Timeline export: the timeline is empty"},
        {path("o.mp4"), A({{"duration", N(NAN)}}), "Timeline export: the timeline is empty"},
        {path("o.webm"), A({{"duration", N(1)}}),
         "Timeline export: unsupported output format \".webm\" (use .avi, .mp4, .m4a or .wav)"},
        {path("noext"), A({{"duration", N(1)}}),
         "Timeline export: unsupported output format \".\" (use .avi, .mp4, .m4a or .wav)"},
        {path(".mp4"), A({{"duration", N(1)}}),
         "Timeline export: unsupported output format \".\" (use .avi, .mp4, .m4a or .wav)"},
        {path("o.aac"), A({{"duration", N(1)}}), "Timeline export: the timeline has no audio to export"},
        {path("o.wav"), A({{"duration", N(1)}}), "Timeline export: the timeline has no audio to export"},
        {path("o.m4a"), A({{"duration", N(1)}}), "Timeline export: the timeline has no audio to export"},
        {path("o.avi"), A({{"duration", N(1)}, {"width", N(1e12)}}),
         "Timeline export: the canvas 4294967294x1080 is larger than 8192x8192"},
        {path("o.avi"), A({{"duration", N(1)}, {"height", N(8194)}}),
         "Timeline export: the canvas 1920x8194 is larger than 8192x8192"},
        {path("o.avi"), A({{"duration", N(86401)}, {"audio", audio}}),
         "Timeline export: the timeline lasts 86401 s, longer than the 86400 s an export with audio may take"},
        {path("o.wav"), A({{"duration", N(30000)}, {"audio", audio}}),
         "Timeline export: the WAV file would take 5292000044 bytes, past the 4 GiB its 32-bit sizes can hold; "
         "export a shorter timeline"},
        {path("o.avi"), A({{"duration", N(1)}, {"video", L({A({{"path", S(path("none.png"))}})})}}),
         "Timeline export: " + path("none.png") + ": No such file or directory"},
        {path("o.avi"), A({{"duration", N(1)}, {"audio", L({A({{"path", S(path("none.wav"))}})})}}),
         "Timeline export: " + path("none.wav") + ": No such file or directory"},
        {path("no/o.avi"), A({{"duration", N(1)}}), path("no/o.avi") + ": No such file or directory"},
        {path("o.mp4"), A({{"video", L({A({{"filters", L({A({{"type", S("sepia")}})})}})})}}),
         "Timeline export: unknown filter \"sepia\""},
    };
    for (const Case& c : cases) EXPECT_EQ(raised_by([&] { open(c.out, c.options); }), c.want) << c.out;
    // A refused open must not leave a render behind in the thread's table.
    EXPECT_EQ(media_tools::open_render_count(), 0u);
    // A refused open touched no file: nothing was created.
    for (const char* name : {"o.mp4", "o.avi", "o.wav", "o.avi.part", "o.wav.part", "o.mp4.mdat.tmp"})
        EXPECT_FALSE(media_test::exists(path(name))) << name;
    // The audio is mixed before the output starts: a clip that cannot be
    // decoded leaves an existing output as it was, ".part" never made.
    media_test::write_file(path("keep.avi"), "old");
    EXPECT_EQ(raised_by([&] { open(path("keep.avi"), A({{"duration", N(1)}, {"audio", L({A({{"path", S(path("x.wav"))}})})}})); }),
              "Timeline export: " + path("x.wav") + ": No such file or directory");
    EXPECT_EQ(media_test::read_file(path("keep.avi")), "old");
    EXPECT_FALSE(media_test::exists(path("keep.avi.part")));
    // The canvas bound is the pictures': an output without any (".wav",
    // ".m4a") takes a canvas of any size, text layers and all.
    for (const char* name : {"big.wav", "big.m4a"}) {
        // The same width of 1e12 that ".avi" refuses above is accepted here, and the render is
        // finished without a single step.
        Pval big = open(path(name), A({{"duration", N(0.01)},
                                       {"width", N(1e12)},
                                       {"height", N(9000)},
                                       {"video", L({A({{"text", S("caption")}})})},
                                       {"audio", audio}}));
        EXPECT_TRUE(value::boolean(true).payload == media_tools::render_finish_value(I(field(big, "handle")), Null()).payload) << name;
        EXPECT_TRUE(media_test::exists(path(name))) << name;
    }
    // An optional clip that cannot be decoded is skipped.
    Pval ok = open(path("o.wav"), A({{"duration", N(0.01)}, {"audio", L({A({{"path", S(path("none.wav"))},
                                                                            {"optional", B(true)}})})}}));
    EXPECT_TRUE(value::boolean(true).payload == media_tools::render_finish_value(I(field(ok, "handle")), Null()).payload);
    EXPECT_EQ(media_test::read_file(path("o.wav")).size(), 44u + 441 * 4);
}

TEST_F(TimelineOutput, HandlesStepsAndFinish) {
    media_test::write_file(path("a.wav"), wav_bytes(std::vector<int16_t>(44100 * 2, 1000), 44100, 2));
    const Pval audio = L({A({{"path", S(path("a.wav"))}})});
    struct Frames {
        double duration, fps;
        // The rate is held between 1 and 240: over 10 s, fps 0 gives 10 frames and fps 1000 gives
        // 2400. A timeline shorter than one frame, 0.01 s at 30 fps, still gets one.
        int64_t frames;
    } counts[] = {{10, 30, 300}, {10, 0, 10}, {10, 1000, 2400}, {0.01, 30, 1}};
    int64_t expected_handle = 1;
    // Handles count per thread from 1, and only successful opens use one.
    std::thread([&] {
        for (const Frames& c : counts) {
            Pval r = open(path("f.wav"), A({{"duration", N(c.duration)}, {"fps", N(c.fps)}, {"audio", audio}}));
            EXPECT_EQ(field(r, "handle"), expected_handle++);
            EXPECT_EQ(field(r, "frames"), c.frames);
            // This failing open sits between the good ones, so the next expected handle would be
            // off by one if a refusal used up a number.
            raised_by([&] { open(path("f.webm"), A({{"duration", N(1)}})); });
        }
        // The four renders are left open on purpose of the count; the zero after join shows that
        // they belonged to that thread and not to the caller.
        EXPECT_EQ(media_tools::open_render_count(), 4u);
    }).join();
    EXPECT_EQ(media_tools::open_render_count(), 0u);

    Pval r = open(path("s.avi"), A({{"duration", N(0.2)}, {"fps", N(25)}, {"width", N(17)}, {"height", N(9)}}));
    const int64_t h = field(r, "handle");
    EXPECT_EQ(field(r, "frames"), 5);
    // Step returns the total done so far, not the number just rendered. A count of 0, a negative
    // one and a missing one each render one frame, giving 1, 2 and 3.
    EXPECT_EQ(int64_t(media_tools::render_step_value(I(h), I(0)).payload), 1);
    EXPECT_EQ(int64_t(media_tools::render_step_value(I(h), I(-5)).payload), 2);
    EXPECT_EQ(int64_t(media_tools::render_step_value(I(h), value::absent()).payload), 3);
    // Five are asked for but two remain, so the total stops at 5; stepping a completed render
    // again changes nothing and raises nothing.
    EXPECT_EQ(int64_t(media_tools::render_step_value(I(h), I(5)).payload), 5);
    EXPECT_EQ(int64_t(media_tools::render_step_value(I(h), I(5)).payload), 5);
    EXPECT_EQ(media_tools::render_finish_value(I(h), value::absent()).payload, 1u);
    EXPECT_EQ(raised_by([&] { media_tools::render_step_value(I(h), I(1)); }), "Timeline export: unknown render handle");
    // Finishing a spent handle returns false, while stepping one raises an error.
    EXPECT_EQ(media_tools::render_finish_value(I(h), value::absent()).payload, 0u);
    EXPECT_EQ(raised_by([&] { media_tools::render_step_value(I(99), I(1)); }), "Timeline export: unknown render handle");
    // ffprobe reads the AVI: 16x8 (17 and 9 rounded down to even), 5 frames.
    MEDIA_REQUIRE("ffprobe");
    EXPECT_EQ(probe(path("s.avi"), "-count_frames -show_entries stream=codec_name,width,height,nb_read_frames"),
              "mjpeg,16,8,5\n");

    // Cancel: true, no output, the existing file kept, the handle spent.
    media_test::write_file(path("c.mp4"), "old");
    Pval c = open(path("c.mp4"), A({{"duration", N(1)}, {"width", N(64)}, {"height", N(48)}}));
    media_tools::render_step_value(I(field(c, "handle")), I(3));
    // While an MP4 is being rendered its media data is kept in a side file, which the cancel below
    // has to remove as well.
    EXPECT_TRUE(media_test::exists(path("c.mp4.mdat.tmp")));
    EXPECT_EQ(media_tools::render_finish_value(I(field(c, "handle")), B(true)).payload, 1u);
    EXPECT_EQ(media_tools::render_finish_value(I(field(c, "handle")), B(true)).payload, 0u);
    EXPECT_EQ(media_test::read_file(path("c.mp4")), "old");
    EXPECT_FALSE(media_test::exists(path("c.mp4.mdat.tmp")));
    EXPECT_FALSE(media_test::exists(path("c.mp4.part")));
    Pval a = open(path("c.avi"), A({{"duration", N(1)}, {"width", N(8)}, {"height", N(8)}}));
    media_tools::render_step_value(I(field(a, "handle")), I(2));
    // The cancel argument need not be a boolean: the string "yes" cancels too, and finish still
    // returns true.
    EXPECT_EQ(media_tools::render_finish_value(I(field(a, "handle")), S("yes")).payload, 1u);
    EXPECT_FALSE(media_test::exists(path("c.avi")));
    EXPECT_FALSE(media_test::exists(path("c.avi.part")));

    // A timeline without audio has no bound on its length: more than a day
    // opens (and is cancelled here after a few frames).
    Pval day = open(path("day.mp4"), A({{"duration", N(86401)}, {"fps", N(1)}, {"width", N(16)}, {"height", N(16)}}));
    EXPECT_EQ(field(day, "frames"), 86401);
    media_tools::render_step_value(I(field(day, "handle")), I(2));
    EXPECT_EQ(media_tools::render_finish_value(I(field(day, "handle")), B(true)).payload, 1u);
    EXPECT_FALSE(media_test::exists(path("day.mp4")));
}

// A picture that turns from red to blue at frame 8 and a 440 Hz tone,
// exported to MP4 (and the tone to M4A): ffmpeg decodes every frame with the
// colour of its time, and the sound with its energy at 440 Hz.
TEST_F(TimelineOutput, ChangingColoursAndAToneDecodeInFfmpeg) {
    MEDIA_REQUIRE("ffmpeg");
    for (auto [name, colour] : {std::pair{"red.png", 0xFFFF0000u}, std::pair{"blue.png", 0xFF0000FFu}}) {
        auto png = image_codec::encode_png(solid(4, 4, colour));
        ASSERT_TRUE(png.ok());
        media_test::write_file(path(name), *png);
    }
    std::vector<int16_t> tone;
    for (int i = 0; i < 2 * 44100; ++i) {
        const auto v = int16_t(std::lround(8000 * std::sin(2 * M_PI * 440 * i / 44100.0)));
        // The same value goes in twice, for the left and the right channel.
        tone.push_back(v), tone.push_back(v);
    }
    media_test::write_file(path("tone.wav"), wav_bytes(tone, 44100, 2));
    auto layer = [&](const char* file, double start, double duration) {
        return A({{"path", S(path(file))}, {"start", N(start)}, {"duration", N(duration)}, {"fit", S("fill")},
                  {"rect", L({N(0), N(0), N(64), N(48)})}});
    };
    auto run = [&](const std::string& out) {
        // Red covers 0 to 0.8 s and blue 0.8 to 2 s. At 10 fps frame 8 falls exactly on 0.8 s and
        // must already be blue, so a layer's end is exclusive and its start inclusive.
        Pval r = open(out, A({{"duration", N(2)},
                              {"fps", N(10)},
                              {"width", N(64)},
                              {"height", N(48)},
                              {"video", L({layer("red.png", 0, 0.8), layer("blue.png", 0.8, 1.2)})},
                              {"audio", L({A({{"path", S(path("tone.wav"))}})})}}));
        const int64_t h = field(r, "handle");
        // The step does the work inside the condition: with 20 frames, five at a time, it returns
        // 5, 10, 15 and 20, and then the loop ends.
        while (int64_t(media_tools::render_step_value(I(h), I(5)).payload) < field(r, "frames")) {
        }
        EXPECT_EQ(media_tools::render_finish_value(I(h), value::absent()).payload, 1u);
    };
    run(path("c.mp4"));
    const std::string rgb = media_test::run("ffmpeg -v error -i '" + path("c.mp4") + "' -f rawvideo -pix_fmt rgb24 -");
    const size_t frame = 64 * 48 * 3;
    ASSERT_EQ(rgb.size(), 20 * frame);
    for (size_t i = 0; i < 20; ++i) {
        // Samples the middle of the picture, row 24 and column 32, at 3 bytes per pixel. The
        // thresholds leave room for what lossy coding and the colour conversion change.
        const size_t at = i * frame + (24 * 64 + 32) * 3;
        const int r = uint8_t(rgb[at]), g = uint8_t(rgb[at + 1]), b = uint8_t(rgb[at + 2]);
        const bool red = r > 200 && g < 40 && b < 40, blue = b > 200 && r < 40 && g < 40;
        EXPECT_TRUE(i < 8 ? red : blue) << "frame " << i << ": " << r << "," << g << "," << b;
    }
    for (const char* out : {"c.mp4", "c.m4a"}) {
        SCOPED_TRACE(out);
        // The MP4 was exported above, so only the M4A is still to be made.
        if (std::string(out) == "c.m4a") run(path(out));
        const std::string pcm =
            media_test::run("ffmpeg -v error -i '" + path(out) + "' -ac 1 -ar 44100 -f s16le -acodec pcm_s16le -");
        // Mono 16-bit sound takes 88200 bytes per second, so this asks for at least 1.9 of the 2
        // seconds.
        ASSERT_GE(pcm.size(), 2u * 44100 * 19 / 10);
        const double at_440 = colour_tone::goertzel(pcm, 44100, 440), at_1000 = colour_tone::goertzel(pcm, 44100, 1000);
        EXPECT_GT(at_440, 1000 * at_1000);
        // The tone's level.
        const double rms = colour_tone::rms(pcm);
        EXPECT_GT(rms, 1000.0);
        EXPECT_LT(rms, 23000.0);
    }
}

TEST_F(TimelineOutput, ExportsDecodeInFfmpeg) {
    MEDIA_REQUIRE("ffmpeg");
    MEDIA_REQUIRE("ffprobe");
    // Red left half, blue right half, over a green background.
    image_codec::RgbaImage red = solid(4, 4, 0xFFFF0000);
    auto png = image_codec::encode_png(red);
    ASSERT_TRUE(png.ok());
    media_test::write_file(path("red.png"), *png);
    std::vector<int16_t> tone;
    for (int i = 0; i < 44100; ++i) {
        const auto v = int16_t(std::lround(8000 * std::sin(2 * M_PI * 440 * i / 44100.0)));
        tone.push_back(v), tone.push_back(v);
    }
    media_test::write_file(path("tone.wav"), wav_bytes(tone, 44100, 2));
    // The red picture fills columns 0 to 31 of 64, so the right half shows the green background.
    // This is what the pixel checks at columns 10 and 50 rely on.
    auto options = [&](bool audio) {
        return A({{"duration", N(1)},
                  {"fps", N(10)},
                  {"width", N(64)},
                  {"height", N(32)},
                  {"background", S("#00ff00")},
                  {"video", L({A({{"path", S(path("red.png"))}, {"duration", N(1)}, {"fit", S("fill")},
                                  {"rect", L({N(0), N(0), N(32), N(32)})}})})},
                  {"tags", A({{"title", S("Timeline")}})},
                  {"audio", audio ? L({A({{"path", S(path("tone.wav"))}})}) : L({})}});
    };
    auto run = [&](const std::string& out, bool audio) {
        Pval r = open(out, options(audio));
        const int64_t h = field(r, "handle");
        // Ten frames in steps of four return 4, 8 and 10; the last step is cut short at the end of
        // the timeline.
        while (int64_t(media_tools::render_step_value(I(h), I(4)).payload) < field(r, "frames")) {
        }
        EXPECT_EQ(media_tools::render_finish_value(I(h), value::absent()).payload, 1u);
        EXPECT_FALSE(media_test::exists(out + ".part"));
    };
    run(path("o.mp4"), true);
    // With -count_frames ffprobe decodes the stream and counts what comes out, so the 10 does not
    // rest on the number stored in the container.
    EXPECT_EQ(probe(path("o.mp4"), "-count_frames -select_streams v -show_entries stream=codec_name,width,height,nb_read_frames"),
              "h264,64,32,10\n");
    EXPECT_EQ(probe(path("o.mp4"), "-select_streams a -show_entries stream=codec_name,sample_rate,channels"),
              "aac,44100,2\n");
    EXPECT_EQ(probe(path("o.mp4"), "-show_entries format_tags=title"), "Timeline\n");
    const std::string rgb = rgb_frame(path("o.mp4"), 5);
    ASSERT_EQ(rgb.size(), 64u * 32 * 3);
    // Takes the byte offset of a pixel, (row * 64 + column) * 3, and allows each channel to be off
    // by up to 23, since both video codecs are lossy.
    auto near = [](const std::string& px, size_t at, int r, int g, int b) {
        auto c = [&](size_t k) { return int(static_cast<unsigned char>(px[at + k])); };
        return std::abs(c(0) - r) < 24 && std::abs(c(1) - g) < 24 && std::abs(c(2) - b) < 24;
    };
    EXPECT_TRUE(near(rgb, (16 * 64 + 10) * 3, 255, 0, 0));
    EXPECT_TRUE(near(rgb, (16 * 64 + 50) * 3, 0, 255, 0));
    // The decoded audio lasts the second the edit list gives.
    const std::string dur = probe(path("o.mp4"), "-select_streams a -show_entries stream=duration");
    // The tolerance is a little more than one AAC frame, which is 1024 samples or about 23 ms.
    // std::stod ignores the newline after the number.
    EXPECT_NEAR(std::stod(dur), 1.0, 0.03);

    // ".aac" is the same MP4 container as ".m4a", byte for byte.
    for (const char* name : {"o.m4a", "o.aac"}) {
        run(path(name), true);
        EXPECT_EQ(probe(path(name), "-show_entries stream=codec_type,codec_name"), "aac,audio\n") << name;
        // The format name itself contains commas, so ffprobe's CSV output puts it in quotes.
        EXPECT_EQ(probe(path(name), "-show_entries format=format_name"), "\"mov,mp4,m4a,3gp,3g2,mj2\"\n") << name;
    }
    // The two files come from separate renders, so this also requires that the same options give
    // the same bytes on each run.
    EXPECT_EQ(media_test::read_file(path("o.aac")), media_test::read_file(path("o.m4a")));

    run(path("o.avi"), true);
    EXPECT_EQ(probe(path("o.avi"), "-count_frames -select_streams v -show_entries stream=codec_name,nb_read_frames"),
              "mjpeg,10\n");
    EXPECT_EQ(probe(path("o.avi"), "-select_streams a -show_entries stream=codec_name,sample_rate,channels"),
              "pcm_s16le,44100,2\n");
    const std::string avi_rgb = rgb_frame(path("o.avi"), 3);
    ASSERT_EQ(avi_rgb.size(), 64u * 32 * 3);
    EXPECT_TRUE(near(avi_rgb, (16 * 64 + 10) * 3, 255, 0, 0));
    EXPECT_TRUE(near(avi_rgb, (16 * 64 + 50) * 3, 0, 255, 0));
    // The AVI's audio is the mix, sample for sample.
    const std::string pcm = media_test::run("ffmpeg -v error -i '" + path("o.avi") + "' -f s16le -");
    // Equality is possible because the AVI stores plain PCM, the clip already has the output's
    // 44100 Hz stereo format, and a single clip is mixed at its own level.
    ASSERT_EQ(pcm.size(), tone.size() * 2);
    EXPECT_EQ(0, std::memcmp(pcm.data(), tone.data(), pcm.size()));

    run(path("o.wav"), true);
    const std::string wav = media_test::read_file(path("o.wav"));
    EXPECT_EQ(wav.size(), 44u + 176400);
    // Beyond the 44-byte header the file is nothing but the samples, 44100 * 4 = 176400 bytes.
    EXPECT_EQ(wav.substr(44), std::string(reinterpret_cast<const char*>(tone.data()), tone.size() * 2));
    EXPECT_EQ(probe(path("o.wav"), "-show_entries stream=codec_name,sample_rate,channels"), "pcm_s16le,44100,2\n");
}

TEST_F(TimelineOutput, Mp4TracksRatesAndEdit) {
    // 22050 stereo frames, half a second, all at the constant value 500.
    std::vector<int16_t> tone(44100 / 2 * 2, 500);
    media_test::write_file(path("t.wav"), wav_bytes(tone, 44100, 2));
    // 29.97 fps: encoder rate 30, sample duration round(90000 / 29.97).
    Pval r = open(path("r.mp4"), A({{"duration", N(0.5)}, {"fps", N(29.97)}, {"width", N(32)}, {"height", N(16)},
                                    {"bitrate", N(5000)}, {"audio", L({A({{"path", S(path("t.wav"))}})})}}));
    const int64_t h = field(r, "handle");
    // 0.5 * 29.97 is 14.985, which becomes 15 frames; the step of 100 below is cut to them.
    EXPECT_EQ(field(r, "frames"), 15);
    EXPECT_EQ(int64_t(media_tools::render_step_value(I(h), I(100)).payload), 15);
    ASSERT_EQ(media_tools::render_finish_value(I(h), Null()).payload, 1u);
    auto f = mp4::Mp4File::open(path("r.mp4"));
    ASSERT_TRUE(f.ok()) << f.error();
    const mp4::Track* v = f->video();
    const mp4::Track* a = f->audio();
    ASSERT_TRUE(v && a);
    EXPECT_EQ(v->timescale, 90000u);
    ASSERT_EQ(v->samples.size(), 15u);
    // Every picture lies on the 90 kHz grid of the frame duration, not on
    // the encoder's whole milliseconds (which would give 2970 and 3060).
    for (size_t i = 0; i < v->samples.size(); ++i) {
        // 90000 / 29.97 is 3003.003, stored as 3003. The decode times must be exact multiples of
        // it, so no rounding error builds up from frame to frame.
        EXPECT_EQ(v->samples[i].duration, 3003u) << i;
        EXPECT_EQ(v->samples[i].dts, 3003u * i) << i;
    }
    // ffprobe reads the rate as 30000/1001, whole and on average.
    MEDIA_REQUIRE("ffprobe");
    EXPECT_EQ(probe(path("r.mp4"), "-select_streams v:0 -show_entries stream=r_frame_rate,avg_frame_rate"),
              "30000/1001,30000/1001\n");
    auto info = media_tools::media_info(path("r.mp4"));
    ASSERT_TRUE(info.ok()) << info.error();
    // 90000 / 3003 is about 29.97003, so an exact match with 29.97 means that media_info reports a
    // rounded rate.
    EXPECT_EQ(info->fps, 29.97);
    EXPECT_TRUE(v->samples[0].sync);
    EXPECT_EQ(v->width, 32u);
    EXPECT_EQ(a->codec.name(), "aac");
    EXPECT_EQ(a->timescale, 44100u);
    // One edit: the encoder's priming frames, then the 0.5 s handed to it.
    ASSERT_EQ(a->edits.size(), 1u);
    EXPECT_EQ(a->edits[0].duration_ms, 500u);
    // A negative media time would mark an empty edit, a stretch of silence instead of a start
    // position in the track.
    EXPECT_GE(a->edits[0].media_time, 0);
    // A WAV export needs no step: finishing at once writes the whole mix.
    Pval w = open(path("now.wav"), A({{"duration", N(1)}, {"audio", L({A({{"path", S(path("t.wav"))}})})}}));
    ASSERT_EQ(media_tools::render_finish_value(I(field(w, "handle")), Null()).payload, 1u);
    EXPECT_EQ(media_test::read_file(path("now.wav")).size(), 44u + 176400);
}
