// The MP4 writer: its boxes checked on the bytes, its files read back by
// our reader and by ffprobe (sample by sample), H.264 access units in
// start-code form re-muxed from an ffmpeg-made file, version-1 boxes for
// durations beyond 32 bits, and the spool and temporary files.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "media_support.h"
#include "support/file_size_limit.h"
#include "mp4/box.h"
#include "mp4/mp4.h"

namespace {

using namespace tavun;
using mp4::Bytes;
using mp4::Mp4Muxer;

class Mp4Writer : public media_test::Scratch {};

mp4::View view(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The payload of a box found by a path of types from the file's top level.
std::optional<mp4::View> find_path(mp4::View v, std::initializer_list<const char*> path) {
    std::optional<mp4::View> cur = v;
    for (const char* t : path) {
        if (!cur) return std::nullopt;
        cur = mp4::find_box(*cur, t);
    }
    return cur;
}

TEST_F(Mp4Writer, EmptyMuxer) {
    auto m = Mp4Muxer::create(path("e.mp4"));
    ASSERT_TRUE(m.ok());
    ASSERT_TRUE(m->finish().ok());
    std::string f = media_test::read_file(path("e.mp4"));
    auto mvhd = find_path(view(f), {"moov", "mvhd"});
    ASSERT_TRUE(mvhd);
    EXPECT_EQ(mvhd->u32(16), 0u);   // duration
    EXPECT_EQ(mvhd->u32(96), 1u);   // next track ID
    EXPECT_EQ(f.size(), 32 + mp4::be32(reinterpret_cast<const uint8_t*>(f.data()) + 32) + 16);
    EXPECT_FALSE(media_test::exists(path("e.mp4.mdat.tmp")));
    EXPECT_FALSE(media_test::exists(path("e.mp4.part")));
}

// A write of the finished file that fails gives the system's text alone;
// only the temporary output's creation and the final rename name a file.
// The ".part" file already made is left in place.
TEST_F(Mp4Writer, FinishWriteFailureGivesTheSystemText) {
    auto m = Mp4Muxer::create(path("big.mp4"));
    ASSERT_TRUE(m.ok());
    m->add_aac(44100, 2, {0x12, 0x10});
    Bytes frame(500, 7);
    for (int i = 0; i < 7; i++) ASSERT_TRUE(m->write_aac(frame.data(), frame.size()).ok());
    // The spool's 3500 bytes fit under a 4096-byte file size limit, the
    // finished file (header and media data) does not.
    std::optional<tavun_test::FileSizeLimit> limit(std::in_place, 4096);
    ASSERT_TRUE(limit->ok());
    auto r = m->finish();
    limit.reset();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), std::strerror(EFBIG));
    EXPECT_FALSE(media_test::exists(path("big.mp4")));
    // The temporary output stays, cut where the write failed.
    EXPECT_EQ(media_test::read_file(path("big.mp4.part")).size(), 4096u);
}

TEST_F(Mp4Writer, DroppedMuxerLeavesNothing) {
    {
        auto m = Mp4Muxer::create(path("d.mp4"));
        ASSERT_TRUE(m.ok());
        m->add_aac(44100, 2, {0x12, 0x10});
        Bytes frame(100, 1);
        ASSERT_TRUE(m->write_aac(frame.data(), frame.size()).ok());
        EXPECT_TRUE(media_test::exists(path("d.mp4.mdat.tmp")));
        // A sample for a missing track is refused, its bytes stay spooled.
        auto r = m->write_video_sample(frame.data(), 10, 1, 0, true);
        EXPECT_EQ(r.error(), "MP4: no video track");
        EXPECT_EQ(m->mdat_len(), 110u);
        EXPECT_TRUE(m->write_aac(nullptr, 0).ok());
    }
    EXPECT_FALSE(media_test::exists(path("d.mp4.mdat.tmp")));
    EXPECT_FALSE(media_test::exists(path("d.mp4")));
    auto bad = Mp4Muxer::create(path("missing/dir/x.mp4"));
    EXPECT_EQ(bad.error(), path("missing/dir/x.mp4.mdat.tmp") + ": No such file or directory");
}

TEST_F(Mp4Writer, RemuxedH264AndAacReadBackByFfprobe) {
    MEDIA_REQUIRE("ffmpeg");
    MEDIA_REQUIRE("ffprobe");
    ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc=size=96x64:rate=30 -f lavfi -i sine=sample_rate=48000 -t 1 -c:v libx264 "
                       "-g 10 -bf 0 -c:a aac " + path("src.mp4")));
    auto src = mp4::Mp4File::open(path("src.mp4"));
    ASSERT_TRUE(src.ok());
    const mp4::Track& v = *src->video();
    const mp4::Track& a = *src->audio();
    auto ps = mp4::avcc_parameter_sets(v.codec.config);

    auto m = Mp4Muxer::create(path("out.mp4"));
    ASSERT_TRUE(m.ok());
    m->add_video(1, 1, 30.0);
    m->add_aac(a.sample_rate, a.channels, a.codec.config);
    // Access units in start-code form, the first with its parameter sets
    // and an access unit delimiter in front (both dropped from the sample).
    for (size_t i = 0; i < v.samples.size(); i++) {
        Bytes raw = *src->read(v.samples[i]);
        Bytes au = mp4::avcc_to_annexb(raw.data(), raw.size(), ps.length_size);
        if (i == 0) {
            Bytes head = {0, 0, 0, 1, 0x09, 0xF0};
            for (const Bytes& s : ps.sps) head.insert(head.end(), {0, 0, 1}), head.insert(head.end(), s.begin(), s.end());
            for (const Bytes& p : ps.pps) head.insert(head.end(), {0, 0, 0, 1}), head.insert(head.end(), p.begin(), p.end());
            au.insert(au.begin(), head.begin(), head.end());
        }
        uint64_t us = i * 1000000 / 30;
        ASSERT_TRUE(m->write_video_us(au.data(), au.size(), us, v.samples[i].sync).ok());
    }
    for (const mp4::Sample& s : a.samples) {
        Bytes raw = *src->read(s);
        ASSERT_TRUE(m->write_aac(raw.data(), raw.size()).ok());
    }
    m->tags() = {{"\xA9nam", "Written"}, {"aART", "Band"}};
    ASSERT_TRUE(m->finish().ok());

    media_test::expect_same_samples(path("out.mp4"));
    auto out = mp4::Mp4File::open(path("out.mp4"));
    ASSERT_TRUE(out.ok());
    const mp4::Track& ov = *out->video();
    EXPECT_EQ(ov.width, 96u);  // taken from the SPS
    EXPECT_EQ(ov.height, 64u);
    EXPECT_EQ(mp4::avcc_parameter_sets(ov.codec.config).sps, ps.sps);
    ASSERT_EQ(ov.samples.size(), v.samples.size());
    // 0, 33333, 66666 us: 90 kHz times 0, 2999, 5999.
    EXPECT_EQ(ov.samples[0].duration, 2999u);
    EXPECT_EQ(ov.samples[1].duration, 3000u);
    EXPECT_EQ(ov.samples.back().duration, 3000u);  // frame_duration at finish
    for (size_t i = 0; i < v.samples.size(); i++) {
        EXPECT_EQ(ov.samples[i].size, v.samples[i].size);
        EXPECT_EQ(ov.samples[i].sync, v.samples[i].sync);
    }
    EXPECT_EQ(out->audio()->samples.size(), a.samples.size());
    EXPECT_EQ(out->audio()->codec.config, a.codec.config);
    EXPECT_EQ(out->tags, (mp4::Tags{{"title", "Written"}, {"album_artist", "Band"}}));
    // ffmpeg decodes all of it without complaint.
    int st = 0;
    std::string err = media_test::run("ffmpeg -v error -i '" + path("out.mp4") + "' -f null - 2>&1", &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(err, "");
    // The first sample's chunk offset is 48 + the size of "moov".
    std::string f = media_test::read_file(path("out.mp4"));
    uint32_t moov = mp4::be32(reinterpret_cast<const uint8_t*>(f.data()) + 32);
    EXPECT_EQ(ov.samples[0].offset, 48u + moov);
}

TEST_F(Mp4Writer, BoxChoices) {
    auto m = Mp4Muxer::create(path("b.mp4"));
    ASSERT_TRUE(m.ok());
    m->add_video_avcc(mp4::avcc_record({}, {}), 320, 240, 600);
    m->add_aac(96000, 2, {0x10, 0x10});
    Bytes s(8, 0);
    ASSERT_TRUE(m->write_video_sample(s.data(), s.size(), 20, 0, true).ok());
    ASSERT_TRUE(m->write_video_sample(s.data(), s.size(), 20, -3000, false).ok());
    ASSERT_TRUE(m->write_audio_sample(s.data(), s.size(), 1024).ok());
    EXPECT_EQ(m->track_end(true), 40u);
    m->set_edits(true, {{10, 30}, {0, 20}});
    ASSERT_TRUE(m->finish().ok());
    std::string f = media_test::read_file(path("b.mp4"));
    auto moov = find_path(view(f), {"moov"});
    std::vector<mp4::Box> traks;
    for (const mp4::Box& b : mp4::boxes(*moov))
        if (b.is("trak")) traks.push_back(b);
    ASSERT_EQ(traks.size(), 2u);
    auto vstbl = find_path(traks[0].payload, {"mdia", "minf", "stbl"});
    auto astbl = find_path(traks[1].payload, {"mdia", "minf", "stbl"});
    auto ctts = mp4::find_box(*vstbl, "ctts");
    ASSERT_TRUE(ctts);
    EXPECT_EQ(ctts->data[0], 1);  // version 1: signed offsets
    EXPECT_TRUE(mp4::find_box(*vstbl, "stss"));
    EXPECT_FALSE(mp4::find_box(*astbl, "stss"));
    EXPECT_FALSE(mp4::find_box(*astbl, "ctts"));
    EXPECT_FALSE(mp4::find_box(*vstbl, "stco"));
    // tkhd and mvhd take the edit durations, mdhd the sample sum.
    EXPECT_EQ(find_path(traks[0].payload, {"tkhd"})->u32(20), 50u);
    EXPECT_EQ(find_path(traks[0].payload, {"mdia", "mdhd"})->u32(16), 40u);
    EXPECT_EQ(find_path(view(f), {"moov", "mvhd"})->u32(16), 50u);
    // 96 kHz does not fit the 16.16 rate field: 65535, timescale 96000.
    auto mp4a = mp4::find_box(find_path(*astbl, {"stsd"})->sub(8), "mp4a");
    EXPECT_EQ(mp4a->u32(24), 65535u << 16);
    EXPECT_EQ(find_path(traks[1].payload, {"mdia", "mdhd"})->u32(12), 96000u);
    auto back = mp4::Mp4File::open(path("b.mp4"));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->video()->samples[1].pts, 20 - 3000);
    EXPECT_EQ(back->video()->edits.size(), 2u);
    EXPECT_EQ(back->video()->media_time(35), 5 * 600 / 1000);
}

// A track longer than 2^32 track units (a 90 kHz track beyond 13 h 15 min)
// keeps its true duration: mdhd, tkhd, mvhd and elst switch to version 1.
TEST_F(Mp4Writer, LongDurationsUseVersionOneBoxes) {
    auto m = Mp4Muxer::create(path("long.mp4"));
    ASSERT_TRUE(m.ok());
    m->add_video_avcc(mp4::avcc_record({}, {}), 16, 16, 90000);
    Bytes s(4, 0);
    const uint32_t dur = 90000u * 3600 * 7;  // 7 h per sample, 14 h in all
    ASSERT_TRUE(m->write_video_sample(s.data(), s.size(), dur, 0, true).ok());
    ASSERT_TRUE(m->write_video_sample(s.data(), s.size(), dur, 0, true).ok());
    const uint64_t ms = 14ull * 3600 * 1000;
    m->set_edit(true, 0, ms * 400);  // an edit beyond 32 bits of milliseconds
    ASSERT_TRUE(m->finish().ok());
    std::string f = media_test::read_file(path("long.mp4"));
    auto trak = find_path(view(f), {"moov", "trak"});
    auto mdhd = find_path(*trak, {"mdia", "mdhd"});
    EXPECT_EQ(mdhd->data[0], 1);
    EXPECT_EQ(mdhd->u64(24), 2ull * dur);
    EXPECT_EQ(find_path(*trak, {"tkhd"})->data[0], 1);
    EXPECT_EQ(find_path(view(f), {"moov", "mvhd"})->data[0], 1);
    EXPECT_EQ(find_path(*trak, {"edts", "elst"})->data[0], 1);
    auto back = mp4::Mp4File::open(path("long.mp4"));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->video()->timescale, 90000u);
    EXPECT_EQ(back->video()->samples[1].dts, dur);
    EXPECT_EQ(back->duration_ms(), ms * 400);
    if (media_test::have_program("ffprobe")) {
        std::string d = media_test::run("ffprobe -v error -show_entries stream=duration_ts -of csv=p=0 '" +
                                        path("long.mp4") + "' 2>/dev/null");
        EXPECT_EQ(std::stoull(d), 2ull * dur);
    }
}

}  // namespace
