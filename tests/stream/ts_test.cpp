// The MPEG-TS muxer: the tables with their CRCs, PES and PTS bytes, ADTS
// headers, adaptation fields and continuity counters; a muxed file read by
// ffprobe with the expected timestamps.
#include <gtest/gtest.h>

#include "oracle.h"
#include "stream/ts.h"

using namespace tavun;
using stream_test::bytes;
using stream_test::hex;

namespace {

// Two-channel 48 kHz AAC-LC silence: one CPE of two empty long-window
// channel streams, then END.
const std::vector<uint8_t> SILENT_AAC = {0x20, 0, 0, 0, 0, 0, 0x0E};

std::vector<uint8_t> head(const stream::ts::Packet& p, size_t n) { return {p.begin(), p.begin() + n}; }
uint16_t pid(const stream::ts::Packet& p) { return uint16_t((p[1] & 0x1F) << 8 | p[2]); }

}  // namespace

TEST(StreamTs, TablesAndCrc) {
    const uint8_t pat[] = {0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xF0, 0x00};
    EXPECT_EQ(stream::ts::crc32(pat, sizeof pat), 0x2AB104B2u);
    stream::ts::Muxer both(true, true, {0x11, 0x90});
    EXPECT_EQ(hex(both.pmt_section()),
              "02 b0 17 00 01 c1 00 00 e1 00 f0 00 1b e1 00 f0 00 0f e1 01 f0 00 2f 44 b9 9b");
    const auto sec = both.pmt_section();
    // A section followed by its CRC checks to zero.
    EXPECT_EQ(stream::ts::crc32(sec.data(), sec.size()), 0u);
    stream::ts::Muxer audio_only(false, true, {0x11, 0x90});
    const auto a = audio_only.pmt_section();
    EXPECT_EQ(hex({a.begin(), a.begin() + 17}), "02 b0 12 00 01 c1 00 00 e1 01 f0 00 0f e1 01 f0 00");
    EXPECT_EQ(stream::ts::crc32(a.data(), a.size()), 0u);

    auto t = both.tables();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(hex(head(t[0], 21)), "47 40 00 10 00 00 b0 0d 00 01 c1 00 00 00 01 f0 00 2a b1 04 b2");
    EXPECT_EQ(t[0][21], 0xFF);
    EXPECT_EQ(hex(head(t[1], 5)), "47 50 00 10 00");
    EXPECT_EQ(both.tables()[1][3], 0x11);  // the PMT's counter moved on
}

TEST(StreamTs, VideoPesPtsAndPcr) {
    stream::ts::Muxer m(true, true, {0x11, 0x90});
    stream::VideoPacket v{std::vector<uint8_t>(300, 0xAB), 0, true};
    auto out = m.video(v);
    ASSERT_EQ(out.size(), 4u);  // PAT, PMT, two PES packets
    const auto& first = out[2];
    EXPECT_EQ(pid(first), 0x100);
    EXPECT_EQ(first[1] & 0x40, 0x40);
    EXPECT_EQ(first[3], 0x30);
    EXPECT_EQ(first[4], 7);
    EXPECT_EQ(first[5], 0x50);
    // PCR base 117000 = 0x1C908: 33 bits, then six ones, extension 0.
    EXPECT_EQ(hex({first.begin() + 6, first.begin() + 12}), "00 00 e4 84 7e 00");
    EXPECT_EQ(hex({first.begin() + 12, first.begin() + 26}), "00 00 01 e0 00 00 80 80 05 21 00 07 d8 61");
    EXPECT_EQ(hex({first.begin() + 26, first.begin() + 32}), "00 00 00 01 09 f0");
    // Not a key frame: no tables, a PCR without random access.
    auto next = m.video({std::vector<uint8_t>(10, 1), 40, false});
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0][5], 0x10);
    EXPECT_EQ(next[0][3] & 0x0F, 2);
}

TEST(StreamTs, AdaptationFieldsByRemainder) {
    stream::ts::Muxer m(true, false, {});
    struct Case {
        size_t extra;  // PES bytes left for the second packet
        int control;   // adaptation_field_control
        int length;    // adaptation field length, -1 when none
    } cases[] = {{184, 1, -1}, {183, 3, 0}, {100, 3, 83}};
    for (const Case& c : cases) {
        // The first packet carries a 7-byte PCR field and 176 PES bytes.
        std::vector<uint8_t> pes(176 + c.extra, 0x55);
        auto out = m.packetize(0x100, pes, true, 0, false);
        ASSERT_EQ(out.size(), 2u) << c.extra;
        EXPECT_EQ(out[1][1], 0x01);
        EXPECT_EQ(out[1][3] >> 4, c.control) << c.extra;
        if (c.length >= 0) {
            EXPECT_EQ(out[1][4], c.length);
        }
        if (c.length > 0) {
            EXPECT_EQ(out[1][5], 0x00);
        }
        EXPECT_EQ(out[1][187], 0x55);
    }
    EXPECT_TRUE(m.packetize(0x100, {}, true, 0, true).empty());
    // A short PES with random access only: the flags byte and stuffing.
    auto one = m.packetize(0x101, std::vector<uint8_t>(10, 1), false, 0, true);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0][4], 173);
    EXPECT_EQ(one[0][5], 0x40);
    EXPECT_EQ(one[0][178], 1);
}

TEST(StreamTs, CountersWrapPerPid) {
    stream::ts::Muxer m(true, true, {});
    for (int i = 0; i < 16; ++i) EXPECT_EQ(m.next_counter(0x100), i);
    EXPECT_EQ(m.next_counter(0x100), 0);
    EXPECT_EQ(m.next_counter(0x101), 0);
    EXPECT_EQ(m.next_counter(0), 0);
}

TEST(StreamTs, AdtsAndAudioPes) {
    const auto h = stream::ts::adts_header({0x11, 0x90}, 371);
    EXPECT_EQ(hex({h.begin(), h.end()}), "ff f1 4c 80 2f 5f fc");
    const auto d = stream::ts::adts_header({}, 0);  // 44100 Hz stereo defaults
    EXPECT_EQ(hex({d.begin(), d.end()}), "ff f1 50 80 00 ff fc");
    stream::ts::Muxer m(false, true, {0x11, 0x90});
    auto out = m.audio({SILENT_AAC, 1000});
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(pid(out[2]), 0x101);
    EXPECT_EQ(out[2][5], 0x50);  // audio alone carries the clock and random access
    const size_t pes = 4 + 1 + out[2][4];
    EXPECT_EQ(hex({out[2].begin() + pes, out[2].begin() + pes + 6}), "00 00 01 c0 00 16");
    EXPECT_EQ(m.audio({SILENT_AAC, 1021}).size(), 1u);  // no tables again
}

TEST(StreamTs, FfprobeReadsTheTimestamps) {
    REQUIRE_TOOL("ffprobe");
    const std::string dir = stream_test::temp_dir();
    stream::ts::Muxer m(false, true, {0x11, 0x90});
    std::string ts;
    for (uint64_t i = 0; i < 40; ++i)
        for (const auto& p : m.audio({SILENT_AAC, 1000 + i * 1024 * 1000 / 48000}))
            ts.append(reinterpret_cast<const char*>(p.data()), p.size());
    stream_test::write_file(dir + "/a.ts", ts);
    const std::string out = stream_test::run("ffprobe -v error -show_entries packet=pts -of default=nw=1:nk=1 " + dir +
                                             "/a.ts");
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < out.size()) {
        size_t nl = out.find('\n', at);
        lines.push_back(out.substr(at, nl - at));
        at = nl == std::string::npos ? out.size() : nl + 1;
    }
    ASSERT_EQ(lines.size(), 40u) << out;
    for (uint64_t i = 0; i < 40; ++i) {
        const uint64_t ms = 1000 + i * 1024 * 1000 / 48000;
        EXPECT_EQ(lines[i], std::to_string(ms * 90 + 126000)) << i;
    }
    const std::string decoded = stream_test::run("ffmpeg -v error -i " + dir + "/a.ts -f s16le - | wc -c");
    EXPECT_EQ(std::stoul(decoded), 40u * 1024 * 4);
}
