// The codec configuration records on byte vectors: avcC built and taken
// apart, length-prefixed to start-code form, SPS picture sizes (with
// cropping, interlace, scaling matrices and emulation prevention), AAC
// AudioSpecificConfig formats and the ES descriptor.
#include <gtest/gtest.h>

#include <algorithm>

#include "mp4/mp4.h"

namespace {

using namespace tavun;
using mp4::Bytes;

// Bits written most significant first, with Exp-Golomb codes.
struct BitWriter {
    Bytes out;
    int used = 8;
    void bit(uint32_t b) {
        if (used == 8) out.push_back(0), used = 0;
        if (b) out.back() |= static_cast<uint8_t>(0x80 >> used);
        used++;
    }
    void bits(uint64_t v, int n) {
        for (int i = n - 1; i >= 0; i--) bit((v >> i) & 1);
    }
    void ue(uint64_t v) {
        uint64_t x = v + 1;
        int len = 0;
        while ((x >> len) > 1) len++;
        bits(0, len);
        bits(x, len + 1);
    }
    void se(int64_t v) { ue(v > 0 ? 2 * v - 1 : -2 * v); }
};

// An SPS with the given fields (NAL header 0x67, constraint flags 0, level
// 40), optionally with scaling matrices for a High profile.
Bytes make_sps(uint32_t profile, uint32_t w_mbs, uint32_t h_units, bool frame_mbs_only, uint32_t crop_bottom,
               bool scaling = false) {
    BitWriter b;
    b.bits(profile, 8);
    b.bits(0, 8);
    b.bits(40, 8);
    b.ue(0);  // sps id
    if (profile == 100) {
        b.ue(1);  // chroma 4:2:0
        b.ue(0);
        b.ue(0);
        b.bit(0);
        b.bit(scaling);
        if (scaling)
            for (int i = 0; i < 8; i++) {
                b.bit(i % 2 == 0);
                if (i % 2 == 0) {
                    int size = i < 6 ? 16 : 64;
                    b.se(3);
                    for (int j = 1; j < size && j < 3; j++) b.se(-1);
                    b.se(-8 - 3 + 2);  // next becomes 0: the rest reads nothing
                }
            }
    }
    b.ue(0);  // log2_max_frame_num_minus4
    b.ue(2);  // poc type 2
    b.ue(1);  // max refs
    b.bit(0);
    b.ue(w_mbs);
    b.ue(h_units);
    b.bit(frame_mbs_only);
    if (!frame_mbs_only) b.bit(0);
    b.bit(1);
    b.bit(crop_bottom != 0);
    if (crop_bottom) b.ue(0), b.ue(0), b.ue(0), b.ue(crop_bottom);
    b.bit(0);  // no VUI
    b.bit(1);  // stop bit
    Bytes sps(b.out.size() + 1, 0x67);
    std::copy(b.out.begin(), b.out.end(), sps.begin() + 1);
    return sps;
}

TEST(Mp4Records, AvccRecord) {
    EXPECT_EQ(mp4::avcc_record({}, {}), (Bytes{0x01, 0x42, 0xC0, 0x1E, 0xFF, 0xE0, 0x00}));
    Bytes sps = {0x67, 0x64, 0x00, 0x28, 0xAC};
    Bytes pps = {0x68, 0xEE, 0x3C};
    Bytes rec = mp4::avcc_record({sps}, {pps});
    EXPECT_EQ(rec, (Bytes{0x01, 0x64, 0x00, 0x28, 0xFF, 0xE1, 0x00, 0x05, 0x67, 0x64, 0x00, 0x28, 0xAC, 0x01, 0x00,
                          0x03, 0x68, 0xEE, 0x3C}));
    auto ps = mp4::avcc_parameter_sets(rec);
    EXPECT_EQ(ps.sps, std::vector<Bytes>{sps});
    EXPECT_EQ(ps.pps, std::vector<Bytes>{pps});
    EXPECT_EQ(ps.length_size, 4u);
    // An SPS of 2 bytes gives its profile and the defaults for the rest.
    EXPECT_EQ(mp4::avcc_record({{0x67, 0x4D}}, {})[2], 0xC0);
    // Short and cut inputs.
    Bytes six(6, 0);
    EXPECT_TRUE(mp4::avcc_parameter_sets(six).sps.empty());
    EXPECT_EQ(mp4::avcc_parameter_sets(six).length_size, 4u);
    Bytes no_pps_count(rec.begin(), rec.begin() + 13);
    auto cut = mp4::avcc_parameter_sets(no_pps_count);
    EXPECT_EQ(cut.sps.size(), 1u);
    EXPECT_TRUE(cut.pps.empty());
    Bytes damaged = rec;
    damaged[7] = 0xFF;  // the SPS claims 255 bytes
    EXPECT_TRUE(mp4::avcc_parameter_sets(damaged).sps.empty());
}

TEST(Mp4Records, AvccToAnnexB) {
    Bytes in = {0, 0, 0, 2, 0x65, 0x88, 0, 0, 0, 1, 0x41};
    EXPECT_EQ(mp4::avcc_to_annexb(in.data(), in.size(), 4), (Bytes{0, 0, 0, 1, 0x65, 0x88, 0, 0, 0, 1, 0x41}));
    Bytes cut = {0, 0, 0, 10, 1, 2, 3};
    EXPECT_EQ(mp4::avcc_to_annexb(cut.data(), cut.size(), 4), (Bytes{0, 0, 0, 1, 1, 2, 3}));
    Bytes two = {0, 1, 0x09, 0x7F};  // 2-byte lengths, one trailing byte dropped
    EXPECT_EQ(mp4::avcc_to_annexb(two.data(), two.size(), 2), (Bytes{0, 0, 0, 1, 0x09}));
}

TEST(Mp4Records, SpsSize) {
    struct Case {
        uint32_t profile, w, h;
        bool frame_only;
        uint32_t crop;
        bool scaling;
        uint32_t width, height;
    } cases[] = {
        {66, 119, 67, true, 4, false, 1920, 1080},
        {66, 119, 33, false, 2, false, 1920, 1080},
        {100, 79, 44, true, 0, false, 1280, 720},
        {100, 79, 44, true, 0, true, 1280, 720},
        {66, 3, 2, true, 0, false, 64, 48},
    };
    for (const Case& c : cases) {
        Bytes sps = make_sps(c.profile, c.w, c.h, c.frame_only, c.crop, c.scaling);
        auto size = mp4::sps_size(sps);
        ASSERT_TRUE(size) << c.width << "x" << c.height;
        EXPECT_EQ(size->first, c.width);
        EXPECT_EQ(size->second, c.height);
    }
    // 00 00 03 inside the payload reads as 00 00: a width field that holds
    // zeros needs an emulation prevention byte to be written at all.
    Bytes sps = make_sps(66, 0, 0, true, 0);
    Bytes escaped;
    int zeros = 0;
    for (size_t i = 0; i < sps.size(); i++) {
        if (i > 0 && zeros >= 2 && sps[i] <= 3) escaped.push_back(3), zeros = 0;
        escaped.push_back(sps[i]);
        zeros = sps[i] == 0 ? zeros + 1 : 0;
    }
    auto size = mp4::sps_size(escaped);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->first, 16u);
    EXPECT_FALSE(mp4::sps_size(Bytes{0x67, 0x42, 0x00}));
    EXPECT_FALSE(mp4::sps_size(Bytes(sps.begin(), sps.begin() + 5)));
}

TEST(Mp4Records, AscFormat) {
    auto f = mp4::asc_format(Bytes{0x12, 0x10});
    ASSERT_TRUE(f);
    EXPECT_EQ(f->first, 44100u);
    EXPECT_EQ(f->second, 2u);
    f = mp4::asc_format(Bytes{0x11, 0x90});
    ASSERT_TRUE(f);
    EXPECT_EQ(f->first, 48000u);
    // Index 15 with an explicit 24-bit rate of 12345, mono.
    // 00010 1111 <24 bits> 0001
    uint32_t rate = 12345;
    uint64_t bits = (uint64_t(2) << 35) | (uint64_t(15) << 31) | (uint64_t(rate) << 7) | (1u << 3);
    Bytes explicit_rate;
    for (int i = 4; i >= 0; i--) explicit_rate.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    f = mp4::asc_format(explicit_rate);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->first, 12345u);
    EXPECT_EQ(f->second, 1u);
    EXPECT_FALSE(mp4::asc_format(Bytes{0x12}));
    EXPECT_FALSE(mp4::asc_format(Bytes{}));
    EXPECT_FALSE(mp4::asc_format(Bytes{0x16, 0x90}));  // index 13
    // HE-AAC (object type 5 with its extension) reports the core rate.
    f = mp4::asc_format(Bytes{0x2B, 0x92, 0x08, 0x00});
    ASSERT_TRUE(f);
    EXPECT_EQ(f->first, 22050u);
}

TEST(Mp4Records, EsDescriptor) {
    Bytes d = mp4::es_descriptor(Bytes{0x12, 0x10});
    EXPECT_EQ(d, (Bytes{0x03, 0x80, 0x80, 0x80, 0x22, 0x00, 0x01, 0x00, 0x04, 0x80, 0x80, 0x80, 0x14, 0x40, 0x15,
                        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x80, 0x80, 0x80,
                        0x02, 0x12, 0x10, 0x06, 0x80, 0x80, 0x80, 0x01, 0x02}));
    Bytes empty = mp4::es_descriptor({});
    EXPECT_EQ(empty.size(), 37u);
    auto info = mp4::parse_esds(d.data(), d.size());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->object_type, 0x40);
    EXPECT_EQ(info->specific, (Bytes{0x12, 0x10}));
    info = mp4::parse_esds(empty.data(), empty.size());
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->specific.empty());
    Bytes wrong_tag = d;
    wrong_tag[0] = 4;
    EXPECT_FALSE(mp4::parse_esds(wrong_tag.data(), wrong_tag.size()));
}

}  // namespace
