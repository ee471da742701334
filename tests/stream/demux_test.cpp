// The MPEG-TS demuxer: ffmpeg-made transport streams (H.264 with B-frames
// and AAC) read back packet for packet against ffprobe's timestamps, fed in
// uneven pieces; and hand-made packets for the edge cases (garbage before a
// sync byte, a timestamp wrap, PTS-only video, ADTS timing, configuration
// changes, an ignored second PMT, flushing before any PMT).
#include <gtest/gtest.h>

#include <sstream>

#include "mp4/mp4.h"
#include "oracle.h"
#include "stream/receive.h"
#include "stream/ts.h"

using namespace tavun;
using stream::receive::Es;
using stream::receive::TsDemuxer;
using stream_test::bytes;
using stream_test::hex;

namespace {

// Feeds the input in slices of `piece` bytes, the last one shortened to what is left, and gathers
// the results in order. The flush at the end matters: a PES whose successor never came is still
// held in the demuxer and only comes out there. `piece` must not be 0, or the loop would never
// advance.
std::vector<Es> feed_all(TsDemuxer& d, const std::vector<uint8_t>& in, size_t piece) {
    std::vector<Es> out;
    for (size_t at = 0; at < in.size(); at += piece) {
        auto part = d.feed(in.data() + at, std::min(piece, in.size() - at));
        for (auto& e : part) out.push_back(std::move(e));
    }
    for (auto& e : d.flush()) out.push_back(std::move(e));
    return out;
}

std::vector<uint8_t> packets_bytes(const std::vector<stream::ts::Packet>& ps) {
    std::vector<uint8_t> out;
    for (const auto& p : ps) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A 5-byte PES timestamp field with prefix bits `prefix`.
std::vector<uint8_t> stamp(uint64_t t, uint8_t prefix) {
    // The 33 bits are split 3, 15 and 15, and a marker bit of 1 closes each group. With prefix 2,
    // t = 90000 gives 21 00 05 BF 21 in hex.
    return {uint8_t(prefix << 4 | ((t >> 29) & 0x0E) | 1), uint8_t(t >> 22), uint8_t(((t >> 14) & 0xFE) | 1),
            uint8_t(t >> 7), uint8_t(((t << 1) & 0xFE) | 1)};
}

// One TS packet (PUSI set) for `pid` carrying a PES with PTS (and DTS) and
// `es`; payload fits in one packet, padded with an adaptation field.
stream::ts::Packet pes_packet(uint16_t pid, uint64_t pts, std::optional<uint64_t> dts, const std::vector<uint8_t>& es,
                              uint8_t stream_id = 0xE0) {
    // The two zeros after the stream id are the PES length, left open, so the header doesn't tell
    // where the PES ends. 0xC0 announces PTS and DTS in 10 bytes, 0x80 a PTS alone in 5.
    std::vector<uint8_t> pes = {0, 0, 1, stream_id, 0, 0, 0x80, uint8_t(dts ? 0xC0 : 0x80), uint8_t(dts ? 10 : 5)};
    // The prefix has to agree with the flags above: 3 for a PTS that a DTS follows, 2 for a PTS
    // alone, 1 for the DTS itself.
    auto p = stamp(pts, dts ? 3 : 2);
    pes.insert(pes.end(), p.begin(), p.end());
    if (dts) {
        auto d = stamp(*dts, 1);
        pes.insert(pes.end(), d.begin(), d.end());
    }
    pes.insert(pes.end(), es.begin(), es.end());
    stream::ts::Packet out;
    out.fill(0xFF);
    out[0] = 0x47;
    out[1] = uint8_t(0x40 | pid >> 8);
    out[2] = uint8_t(pid);
    const size_t room = 184;
    // The PES must not exceed 184 bytes, or this unsigned subtraction wraps. `IDR` with a PTS only
    // is 9 + 5 + 24 = 38 bytes, so pad is 146 and the payload starts at byte 150 and ends at 188.
    const size_t pad = room - pes.size();
    if (pad == 0) {
        out[3] = 0x10;
        std::copy(pes.begin(), pes.end(), out.begin() + 4);
    } else {
        // 0x30 means adaptation field, then payload. The low four bits, the continuity counter,
        // stay 0 in every packet built here, so the cases with several packets on one PID expect
        // each to be read although the counter repeats.
        out[3] = 0x30;
        // The length byte doesn't count itself, hence pad - 1. With pad = 1 the field is this
        // single 0 and has no flags byte; otherwise a zero flags byte follows and the 0xFF from
        // the fill serves as stuffing.
        out[4] = uint8_t(pad - 1);
        if (pad > 1) out[5] = 0;
        std::copy(pes.begin(), pes.end(), out.begin() + long(4 + pad));
    }
    return out;
}

// PAT and PMT naming (type, pid) entries.
std::vector<uint8_t> tables(std::vector<std::pair<uint8_t, uint16_t>> streams, uint16_t pmt = 0x1000) {
    // Wraps one section into one packet: the CRC is appended high byte first, and the rest of the
    // packet stays 0xFF. The section is taken by value, so the caller's copy doesn't grow.
    auto section_packet = [](uint16_t pid, std::vector<uint8_t> section) {
        const uint32_t crc = stream::ts::crc32(section.data(), section.size());
        for (int i = 3; i >= 0; i--) section.push_back(uint8_t(crc >> (8 * i)));
        stream::ts::Packet p;
        p.fill(0xFF);
        p[0] = 0x47;
        p[1] = uint8_t(0x40 | pid >> 8);
        p[2] = uint8_t(pid);
        p[3] = 0x10;
        // The pointer field: 0 says that the section starts at the very next byte.
        p[4] = 0;
        std::copy(section.begin(), section.end(), p.begin() + 5);
        return p;
    };
    // The section length 0x0D counts what follows its own field, CRC included: 12 bytes here,
    // minus the first 3, plus 4 for the CRC, is 13.
    std::vector<uint8_t> pat = {0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01,
                                uint8_t(0xE0 | pmt >> 8), uint8_t(pmt)};
    std::vector<uint8_t> pmt_s = {0x02, 0xB0, 0, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x00, 0xF0, 0x00};
    for (auto [type, pid] : streams) pmt_s.insert(pmt_s.end(), {type, uint8_t(0xE0 | pid >> 8), uint8_t(pid), 0xF0, 0});
    // Filled in once all entries are there and before section_packet computes the CRC, which
    // covers this byte. Two streams make 12 + 10 = 22 bytes, so the length is 23.
    pmt_s[2] = uint8_t(pmt_s.size() + 4 - 3);
    return packets_bytes({section_packet(0, pat), section_packet(pmt, pmt_s)});
}

std::vector<uint8_t> adts(uint8_t index, uint8_t channels, const std::vector<uint8_t>& frame) {
    const size_t len = frame.size() + 7;
    std::vector<uint8_t> h(len);
    const uint8_t head[7] = {0xFF, 0xF1, uint8_t(1 << 6 | index << 2 | channels >> 2),
                             uint8_t((channels & 3) << 6 | len >> 11), uint8_t(len >> 3), uint8_t((len & 7) << 5 | 0x1F),
                             0xFC};
    std::copy(head, head + 7, h.begin());
    std::copy(frame.begin(), frame.end(), h.begin() + 7);
    return h;
}

// An SPS, a PPS and an IDR slice, each behind a 4-byte start code. As the parameter sets travel
// with the picture, this one access unit is enough for a video configuration and a key frame.
const std::vector<uint8_t> IDR = bytes({0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0xDA, 0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80,
                                        0, 0, 0, 1, 0x65, 0x88, 0x84});

// Turns the results into one comparable line: video as dts/pts in milliseconds with a k for key
// frames, audio as its pts, configurations as vc and ac. The last space is cut off, so no output
// gives an empty string.
std::string summary(const std::vector<Es>& es) {
    std::string out;
    for (const Es& e : es) {
        switch (e.kind) {
            case Es::VideoConfig: out += "vc "; break;
            case Es::AudioConfig: out += "ac:" + e.audio.debug() + " "; break;
            case Es::Video: out += "v" + std::to_string(e.dts) + "/" + std::to_string(e.pts) + (e.key ? "k " : " "); break;
            case Es::Audio: out += "a" + std::to_string(e.pts) + " "; break;
        }
    }
    if (!out.empty()) out.pop_back();
    return out;
}

}  // namespace

TEST(StreamDemux, FfmpegStreamMatchesFfprobe) {
    REQUIRE_TOOL("ffmpeg");
    REQUIRE_TOOL("ffprobe");
    const std::string dir = stream_test::temp_dir(), ts = dir + "/in.ts";
    // The two B-frames make pts and dts differ, so mixing them up would show. Two seconds at 25
    // pictures each give the 50 video packets required below.
    ASSERT_EQ(std::system(("ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
                           "sine=frequency=440:sample_rate=48000 -t 2 -c:v libx264 -g 25 -bf 2 -pix_fmt yuv420p "
                           "-c:a aac -ac 2 -f mpegts " + ts)
                              .c_str()),
              0);
    const std::string raw = stream_test::read_file(ts);
    const std::vector<uint8_t> in(raw.begin(), raw.end());
    auto probe_lines = [&](const char* stream) {
        std::istringstream s(stream_test::run("ffprobe -v error -select_streams " + std::string(stream) +
                                              " -show_entries packet=pts,dts,flags -of csv=p=0 " + ts));
        std::vector<std::string> lines;
        for (std::string l; std::getline(s, l);)
            if (!l.empty()) lines.push_back(l);
        return lines;
    };
    const auto vp = probe_lines("v"), ap = probe_lines("a");
    ASSERT_EQ(vp.size(), 50u);
    // 1000 bytes cut packets at changing places, 188 bytes deliver them whole, and 7 bytes split
    // even the headers. The result must be the same for all three.
    for (size_t piece : {size_t(1000), size_t(188), size_t(7)}) {
        TsDemuxer d;
        const auto es = feed_all(d, in, piece);
        std::vector<const Es*> video, audio;
        int vconfigs = 0, aconfigs = 0;
        for (const Es& e : es) {
            if (e.kind == Es::VideoConfig) {
                vconfigs++;
                // The configuration has to arrive before the first picture, since a receiver can't
                // set up its decoder without it. The audio branch below asks the same.
                EXPECT_TRUE(video.empty());
                auto sets = mp4::avcc_parameter_sets(e.data);
                ASSERT_FALSE(sets.sps.empty());
                auto size = mp4::sps_size(sets.sps[0]);
                ASSERT_TRUE(size);
                EXPECT_EQ(size->first, 320u);
                EXPECT_EQ(size->second, 240u);
            }
            if (e.kind == Es::AudioConfig) {
                aconfigs++;
                EXPECT_TRUE(audio.empty());
                auto f = e.audio.format();
                ASSERT_TRUE(f);
                EXPECT_EQ(f->first, 48000u);
                EXPECT_EQ(f->second, 2u);
            }
            if (e.kind == Es::Video) video.push_back(&e);
            if (e.kind == Es::Audio) audio.push_back(&e);
        }
        EXPECT_EQ(vconfigs, 1) << piece;
        EXPECT_EQ(aconfigs, 1) << piece;
        ASSERT_EQ(video.size(), vp.size()) << piece;
        for (size_t i = 0; i < vp.size(); i++) {
            // ffprobe: pts,dts,flags in 90 kHz units.
            long long pts = 0, dts = 0;
            char flags[8] = {};
            ASSERT_EQ(std::sscanf(vp[i].c_str(), "%lld,%lld,%7s", &pts, &dts, flags), 3) << vp[i];
            EXPECT_EQ(video[i]->pts, pts / 90) << i;
            EXPECT_EQ(video[i]->dts, dts / 90) << i;
            EXPECT_EQ(video[i]->key, flags[0] == 'K') << i;
            // AVCC lengths cover the unit exactly.
            size_t at = 0;
            // The loop below hops from one 4-byte big-endian length to the next. A length that is
            // too large carries `at` past the end, and one to three stray bytes leave it short;
            // either way it differs from the size.
            const auto& b = video[i]->data;
            while (at + 4 <= b.size()) at += 4 + (size_t(b[at]) << 24 | size_t(b[at + 1]) << 16 | size_t(b[at + 2]) << 8 | b[at + 3]);
            EXPECT_EQ(at, b.size()) << i;
        }
        ASSERT_EQ(audio.size(), ap.size()) << piece;
        for (size_t i = 0; i < ap.size(); i++) {
            // atoll stops at the first comma, so only the pts of the line is used.
            long long pts = std::atoll(ap[i].c_str());
            // ffprobe floors 90 kHz units, the demuxer rounds milliseconds.
            EXPECT_NEAR(double(audio[i]->pts), double(pts) / 90.0, 1.0) << i;
        }
    }
    std::system(("rm -rf " + dir).c_str());
}

TEST(StreamDemux, MuxerRoundTrip) {
    stream::ts::Muxer mux(true, true, {0x11, 0x90});
    std::vector<uint8_t> in;
    auto add = [&](const std::vector<stream::ts::Packet>& ps) {
        auto b = packets_bytes(ps);
        in.insert(in.end(), b.begin(), b.end());
    };
    add(mux.video({IDR, 0, true}));
    add(mux.audio({{0x21, 0x10, 0x04}, 10}));
    add(mux.video({bytes({0, 0, 0, 1, 0x41, 0x9A}), 40, false}));
    TsDemuxer d;
    // Three garbage bytes first: skipped one by one. A PES is complete when
    // the next one of its PID begins, or at the flush (video, then audio).
    std::vector<uint8_t> noisy = {0x00, 0x11, 0x12};
    noisy.insert(noisy.end(), in.begin(), in.end());
    // The muxer's times come out 1400 ms later than they went in: 0, 40 and 10 become 1400, 1440
    // and 1410. The audio comes last although it is earlier than the second picture, because only
    // the flush completes it.
    EXPECT_EQ(summary(feed_all(d, noisy, 100)), "vc v1400/1400k v1440/1440 ac:Aac([11, 90]) a1410");
}

TEST(StreamDemux, EdgeCases) {
    // Stream type 0x1B is H.264 and 0x0F is AAC in ADTS. Most cases below put these tables first,
    // through `with`.
    const auto t = tables({{0x1B, 0x100}, {0x0F, 0x101}});
    auto with = [&](std::vector<stream::ts::Packet> ps) {
        auto b = t;
        auto p = packets_bytes(ps);
        b.insert(b.end(), p.begin(), p.end());
        return b;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> in;
        std::string out;
    };
    // Timestamps have 33 bits, so a 0 that follows WRAP - 90 stands for 2^33. Divided by 90 and
    // rounded down, the two give 95443716 and 95443717.
    const uint64_t WRAP = uint64_t(1) << 33;
    const std::vector<Case> cases = {
        {"video PTS only gives dts = pts", with({pes_packet(0x100, 90000, std::nullopt, IDR)}), "vc v1000/1000k"},
        {"video with DTS", with({pes_packet(0x100, 99000, 90000, IDR)}), "vc v1000/1100k"},
        // 2^33 - 90 then 0: one millisecond later, not a jump back.
        {"wrap forward",
         with({pes_packet(0x100, WRAP - 90, std::nullopt, IDR),
               pes_packet(0x100, 0, std::nullopt, bytes({0, 0, 1, 0x41, 0x9A}))}),
         "vc v95443716/95443716k v95443717/95443717"},
        {"three ADTS frames at 48 kHz",
         with({pes_packet(0x101, 90000, std::nullopt,
                          [] {
                              // A frame holds 1024 samples, 21.33 ms at 48 kHz. The expected times
                              // are rounded from the exact sum, 1000, 1021.33 and 1042.67; adding
                              // a rounded 21 each time would end at 1042 instead of 1043.
                              std::vector<uint8_t> b;
                              for (int i = 0; i < 3; i++) {
                                  auto f = adts(3, 2, {uint8_t(i), 1, 2});
                                  b.insert(b.end(), f.begin(), f.end());
                              }
                              return b;
                          }(),
                          0xC0)}),
         "ac:Aac([11, 90]) a1000 a1021 a1043"},
        {"a cut ADTS frame is dropped",
         with({pes_packet(0x101, 90000, std::nullopt,
                          [] {
                              auto b = adts(3, 2, {1, 2, 3});
                              // The header announces 6 + 7 = 13 bytes, but only 10 are copied into
                              // the PES.
                              auto cut = adts(3, 2, {4, 5, 6, 7, 8, 9});
                              b.insert(b.end(), cut.begin(), cut.end() - 3);
                              return b;
                          }(),
                          0xC0)}),
         "ac:Aac([11, 90]) a1000"},
        {"a rate change emits a new configuration",
         with({pes_packet(0x101, 90000, std::nullopt, adts(3, 2, {1, 2, 3}), 0xC0),
               pes_packet(0x101, 180000, std::nullopt, adts(3, 2, {1, 2, 3}), 0xC0),
               pes_packet(0x101, 270000, std::nullopt, adts(4, 2, {1, 2, 3}), 0xC0)}),
         "ac:Aac([11, 90]) a1000 a2000 ac:Aac([12, 10]) a3000"},
        {"MPEG audio is not followed", [&] {
             // The payload on 0x101 is well-formed ADTS, so only the stream type 0x03 in the PMT
             // can be what keeps it out of the result.
             auto b = tables({{0x03, 0x101}, {0x1B, 0x100}});
             auto p = packets_bytes({pes_packet(0x101, 90000, std::nullopt, adts(3, 2, {1}), 0xC0),
                                     pes_packet(0x100, 90000, std::nullopt, IDR)});
             b.insert(b.end(), p.begin(), p.end());
             return b;
         }(),
         "vc v1000/1000k"},
        {"a second PMT with other PIDs is ignored", [&] {
             auto b = t;
             // The second PMT arrives on the same PID 0x1000 but names 0x200. The picture at 1000
             // ms on 0x200 must vanish, while 0x100 goes on being read.
             auto again = tables({{0x1B, 0x200}});
             b.insert(b.end(), again.begin(), again.end());
             auto p = packets_bytes({pes_packet(0x200, 90000, std::nullopt, IDR), pes_packet(0x100, 180000, std::nullopt, IDR)});
             b.insert(b.end(), p.begin(), p.end());
             return b;
         }(),
         "vc v2000/2000k"},
        {"media before the PMT is ignored",
         packets_bytes({pes_packet(0x100, 90000, std::nullopt, IDR)}), ""},
    };
    for (const Case& c : cases) {
        TsDemuxer d;
        // 61 doesn't divide 188, so packets are split across feeds in every case.
        EXPECT_EQ(summary(feed_all(d, c.in, 61)), c.out) << c.name;
    }
    // A jump back of more than 2^32 after a wrap lowers the offset again.
    TsDemuxer d;
    // The second picture moves past the wrap, and the same demuxer is used on after the flush. The
    // next raw value, WRAP - 180, would lie almost 2^33 ahead with the raised offset, so it has to
    // count as one from before the wrap.
    auto a = feed_all(d, with({pes_packet(0x100, WRAP - 90, std::nullopt, IDR), pes_packet(0x100, 90, std::nullopt, IDR)}), 188);
    auto b = d.feed(packets_bytes({pes_packet(0x100, WRAP - 180, std::nullopt, IDR)}).data(), 188);
    auto c = d.flush();
    // One entry only: the parameter sets are unchanged, so no configuration is sent again, not
    // even after a flush.
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].dts, int64_t((WRAP - 180) / 90));
    // Split in the middle of a packet: the tail waits.
    TsDemuxer split;
    const auto whole = with({pes_packet(0x100, 90000, std::nullopt, IDR)});
    // The cut falls 100 bytes into the third packet, after PAT and PMT. The second call completes
    // that packet but still returns nothing, since its PES stays open until the flush.
    EXPECT_TRUE(split.feed(whole.data(), 188 * 2 + 100).empty());
    EXPECT_TRUE(split.feed(whole.data() + 188 * 2 + 100, whole.size() - 188 * 2 - 100).empty());
    EXPECT_EQ(summary(split.flush()), "vc v1000/1000k");
    // A PES that grows past 16 MiB without a new start is dropped; the next one is read.
    {
        TsDemuxer big;
        auto in = with({pes_packet(0x100, 90000, std::nullopt, IDR)});
        stream::ts::Packet more;
        more.fill(0x00);
        more[0] = 0x47;
        // Start flag clear, PID 0x100: each of these packets adds 184 bytes to the PES already
        // open.
        more[1] = 0x01;
        more[2] = 0x00;
        more[3] = 0x10;
        // The division rounds down, so the 2 extra packets make sure that the total exceeds
        // MAX_PES.
        for (size_t n = 0; n < TsDemuxer::MAX_PES / 184 + 2; n++) in.insert(in.end(), more.begin(), more.end());
        const auto next = pes_packet(0x100, 180000, std::nullopt, IDR);
        in.insert(in.end(), next.begin(), next.end());
        EXPECT_EQ(summary(feed_all(big, in, 1 << 16)), "vc v2000/2000k");
    }
    TsDemuxer nothing;
    EXPECT_TRUE(nothing.flush().empty());
}
