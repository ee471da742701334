// RTP packets of H.264 access units (single NAL units and FU-A), audio
// packets, the sender report and the feedback reader, byte by byte; and the
// Annex-B splitter under them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oracle.h"
#include "stream/h264.h"
#include "stream/webrtc/rtp.h"

using namespace tavun;
using namespace tavun::webrtc;
using webrtc_test::hex;
using webrtc_test::unhex;

namespace {

std::string sc() { return std::string("\0\0\0\1", 4); }

TEST(H264, AnnexBSplitting) {
    struct Case {
        std::string in;
        std::vector<std::string> units;
    };
    const Case cases[] = {
        {"", {}},
        {std::string("\0\1", 2), {}},
        {"no start code here", {}},
        {sc() + "\x67" "ab" + std::string("\0\0\1", 3) + "\x68" "c", {"\x67" "ab", "\x68" "c"}},
        // Zeros before a start code are trimmed, trailing zeros at the end kept.
        {std::string("xx\0\0\1\x65" "d\0\0\0\0\1\x41" "e\0\0", 16), {"\x65" "d", std::string("\x41" "e\0\0", 4)}},
        // Two adjacent start codes give an empty unit.
        {sc() + sc() + "\x09\xf0", {"", "\x09\xf0"}},
    };
    for (const Case& c : cases) {
        const auto got = stream::h264::nal_units(c.in);
        std::vector<std::string> s(got.begin(), got.end());
        EXPECT_EQ(s, c.units) << hex(c.in);
    }
    EXPECT_EQ(stream::h264::nal_type("\x65"), 5);
    EXPECT_EQ(stream::h264::nal_type(""), 0);
}

uint16_t seq(const std::string& p) { return static_cast<uint16_t>((uint8_t(p[2]) << 8) | uint8_t(p[3])); }
bool marker(const std::string& p) { return uint8_t(p[1]) & 0x80; }

TEST(Rtp, SingleUnitsAndDelimiters) {
    rtp::Packetizer pk(102);
    EXPECT_EQ(pk.ssrc() & 1, 1u);
    EXPECT_LT(pk.sequence(), 32768);
    pk.set_sequence(65534);
    const std::string sps = "\x67\x42\xe0\x1f", pps = "\x68\xce\x3c\x80", slice = "\x65" + std::string(499, 's');
    const std::string au = sc() + "\x09\xf0" + sc() + sps + sc() + pps + sc() + slice;
    const auto packets = pk.h264(au, 0x11223344);
    ASSERT_EQ(packets.size(), 3u) << "no access unit delimiter";
    const std::string units[] = {sps, pps, slice};
    const uint16_t seqs[] = {65534, 65535, 0};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(hex(packets[i].substr(0, 12)).substr(0, 2), "80");
        EXPECT_EQ(uint8_t(packets[i][1]) & 0x7F, 102);
        EXPECT_EQ(seq(packets[i]), seqs[i]) << "sequence numbers wrap";
        EXPECT_EQ(hex(packets[i].substr(4, 4)), "11223344");
        EXPECT_EQ(packets[i].substr(12), units[i]);
        EXPECT_EQ(marker(packets[i]), i == 2);
    }
    EXPECT_EQ(pk.packet_count(), 3u);
    EXPECT_EQ(pk.octet_count(), 4u + 4 + 500);
    EXPECT_EQ(pk.last_timestamp(), 0x11223344u);
    EXPECT_TRUE(pk.h264(sc() + "\x09\xf0", 1).empty());
    EXPECT_TRUE(pk.h264("", 1).empty());
    // A unit of exactly 1100 bytes is still sent whole.
    EXPECT_EQ(pk.h264(sc() + "\x41" + std::string(1099, 'x'), 2).size(), 1u);
    // Audio: one packet, marker clear.
    rtp::Packetizer a(111);
    const std::string ap = a.audio("opus", 960);
    EXPECT_EQ(ap.size(), 16u);
    EXPECT_EQ(uint8_t(ap[1]), 111);
}

TEST(Rtp, FuAFragments) {
    rtp::Packetizer pk(96);
    // NRI 3, type 5; 1101 bytes: 1098 + 2 after the header byte.
    std::string unit = "\x65";
    for (int i = 0; i < 1100; ++i) unit += static_cast<char>(i * 7);
    const std::string sei = "\x06\x05\x01";
    auto packets = pk.h264(sc() + unit + sc() + sei, 5);
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(hex(packets[0].substr(12, 2)), "7c85");
    EXPECT_EQ(packets[0].substr(14), unit.substr(1, 1098));
    EXPECT_EQ(packets[0].size(), 1112u);
    EXPECT_FALSE(marker(packets[0]));
    EXPECT_EQ(hex(packets[1].substr(12, 2)), "7c45");
    EXPECT_EQ(packets[1].substr(14), unit.substr(1099));
    EXPECT_FALSE(marker(packets[1])) << "not the last unit";
    EXPECT_TRUE(marker(packets[2]));
    // Last unit: the end fragment carries the marker; a fragment can be
    // both middle-sized and exact: 1 + 2 * 1098 bytes gives two fragments.
    const std::string two = "\x41" + std::string(2 * 1098, 'y');
    packets = pk.h264(sc() + two, 6);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(hex(packets[0].substr(12, 2)), "5c81");
    EXPECT_EQ(hex(packets[1].substr(12, 2)), "5c41");
    EXPECT_TRUE(marker(packets[1]));
    std::string joined;
    for (const auto& p : packets) joined += p.substr(14);
    EXPECT_EQ(joined, two.substr(1));
}

TEST(Rtp, SenderReport) {
    rtp::Packetizer pk(111);
    (void)pk.audio("abcdef", 1);
    (void)pk.audio("gh", 2);
    const std::string sr = pk.sender_report(0x0102030405060708ull, 0xa0b0c0d0, "tavun");
    ASSERT_EQ(sr.size(), 44u);
    char ssrc[9];
    std::snprintf(ssrc, sizeof ssrc, "%08x", pk.ssrc());
    EXPECT_EQ(hex(sr), std::string("80c80006") + ssrc + "0102030405060708" + "a0b0c0d0" + "00000002" + "00000008" +
                           "81ca0003" + ssrc + "0105" + hex("tavun") + "00");
    // The item list ends with at least one zero byte: a chunk of exactly
    // 12 bytes (CNAME of 6) grows to 16; a CNAME of 2 is padded with 4.
    EXPECT_EQ(hex(pk.sender_report(0, 0, "abcdef").substr(28, 4)), "81ca0004");
    EXPECT_EQ(pk.sender_report(0, 0, "abcdef").size(), 48u);
    EXPECT_EQ(hex(pk.sender_report(0, 0, "ab").substr(28)), std::string("81ca0003") + ssrc + "0102616200000000");
    const uint64_t ntp = rtp::ntp_now();
    EXPECT_GT(ntp >> 32, 2208988800u + 1700000000u);
}

TEST(Rtp, Feedback) {
    using rtp::Keyframe;
    using rtp::Nack;
    struct Case {
        std::string packet;
        std::vector<rtp::Feedback> events;
    };
    const std::string rr = unhex("81c90007" "00000001" "00000002" "0000000000000000000000000000000000000000");
    const Case cases[] = {
        {unhex("81cd0003" "00000001" "0000abcd" "00640005"), {Nack{{100, 101, 103}, 0xabcd}}},
        {unhex("81cd0004" "00000001" "0000abcd" "ffff0001" "00078000"), {Nack{{65535, 0, 7, 23}, 0xabcd}}},
        {rr + unhex("81ce0002" "00000001" "12345678"), {Keyframe{0x12345678}}},
        {unhex("84ce0004" "00000001" "00000000" "87654321" "01000000"), {Keyframe{0x87654321}}},
        {unhex("84ce0003" "00000001" "00000000" "87654321"), {}},                       // FIR too short
        {unhex("81ce0001" "00000001") + unhex("81ce0002" "00000001" "00000009"), {Keyframe{9}}},  // length 1 skipped
        {unhex("81ce0002" "00000001" "00000009") + unhex("81ce0005" "00000001"), {Keyframe{9}}},  // runs past the end
        {unhex("8fce0004" "00000001" "00000000" "52454d42"), {}},                       // REMB
        {unhex("81cd00"), {}},
    };
    for (const Case& c : cases) EXPECT_EQ(rtp::feedback(c.packet), c.events) << hex(c.packet);
}

}  // namespace
