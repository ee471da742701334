// Reed-Solomon over GF(256): the standard's generator and codeword example,
// and correction of random corruption up to half the parity symbols for
// every block length QR symbols use.
#include <gtest/gtest.h>

#include <random>

#include "device/barcode/rs.h"

namespace rs = tavun::device::barcode::rs;

TEST(ReedSolomon, GeneratorAndTheStandardsVersion1MExample) {
    EXPECT_EQ(rs::generator(7), (std::vector<uint8_t>{127, 122, 154, 164, 11, 68, 117}));
    std::vector<uint8_t> data = {0x10, 0x20, 0x0C, 0x56, 0x61, 0x80, 0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11};
    EXPECT_EQ(rs::encode(data, 10),
              (std::vector<uint8_t>{0xA5, 0x24, 0xD4, 0xC1, 0xED, 0x36, 0xC7, 0x87, 0x2C, 0x55}));
    const rs::GfTables& t = rs::gf();
    EXPECT_EQ(t.exp[0], 1);
    EXPECT_EQ(t.exp[8], 0x1D);
    EXPECT_EQ(t.exp[255], 1);
    EXPECT_EQ(t.exp[511], 0);
    for (int a = 1; a < 256; ++a) EXPECT_EQ(rs::mul(static_cast<uint8_t>(a), rs::inv(static_cast<uint8_t>(a))), 1) << a;
}

TEST(ReedSolomon, PolynomialsNormaliseAndAdd) {
    rs::Poly p = rs::Poly::from(std::vector<uint8_t>{0, 0, 3, 1});
    EXPECT_EQ(p.c, (std::vector<uint8_t>{3, 1}));
    EXPECT_TRUE(rs::Poly::from(std::vector<uint8_t>{0, 0}).zero());
    rs::Poly z = rs::Poly::monomial(0, 0);
    EXPECT_EQ(p.add(z).c, p.c);
    EXPECT_EQ(p.add(p).c, std::vector<uint8_t>{0});
    EXPECT_TRUE(p.scale(0).zero());
    EXPECT_EQ(p.mul_monomial(2, 1).c, (std::vector<uint8_t>{3, 1, 0, 0}));
}

TEST(ReedSolomon, CorrectsUpToHalfTheParityAndNoMore) {
    std::mt19937 rng(95);
    for (size_t n : {7, 10, 13, 15, 16, 17, 18, 20, 22, 24, 26, 28, 30}) {
        for (int trial = 0; trial < 40; ++trial) {
            size_t data_len = 1 + rng() % 120;
            std::vector<uint8_t> block(data_len);
            for (auto& b : block) b = static_cast<uint8_t>(rng());
            std::vector<uint8_t> parity = rs::encode(block, n);
            block.insert(block.end(), parity.begin(), parity.end());
            const std::vector<uint8_t> good = block;
            // Already a codeword: untouched, no corrections.
            rs::Decoded clean = rs::decode(block, n);
            ASSERT_TRUE(clean.ok);
            EXPECT_EQ(clean.corrected, 0u);
            EXPECT_EQ(block, good);
            // Up to n / 2 corrupted codewords at distinct places.
            size_t errors = 1 + rng() % (n / 2);
            std::vector<size_t> places(block.size());
            for (size_t i = 0; i < places.size(); ++i) places[i] = i;
            std::shuffle(places.begin(), places.end(), rng);
            for (size_t e = 0; e < errors; ++e) block[places[e]] ^= static_cast<uint8_t>(1 + rng() % 255);
            rs::Decoded fixed = rs::decode(block, n);
            ASSERT_TRUE(fixed.ok) << "n=" << n << " errors=" << errors;
            EXPECT_EQ(fixed.corrected, errors);
            EXPECT_EQ(block, good);
        }
    }
    // One more than half: a failure or, rarely, a different codeword; never
    // the original reported as corrected with a wrong count.
    int failures = 0;
    for (int trial = 0; trial < 200; ++trial) {
        std::vector<uint8_t> block(16);
        for (auto& b : block) b = static_cast<uint8_t>(rng());
        std::vector<uint8_t> parity = rs::encode(block, 10);
        block.insert(block.end(), parity.begin(), parity.end());
        const std::vector<uint8_t> good = block;
        for (size_t e = 0; e < 6; ++e) block[e * 4] ^= static_cast<uint8_t>(1 + rng() % 255);
        rs::Decoded r = rs::decode(block, 10);
        if (!r.ok) ++failures;
        else EXPECT_NE(block, good);
    }
    EXPECT_GT(failures, 150);
}

TEST(ReedSolomon, AnErrorLocatedBeforeAShortenedBlockFails) {
    // A 9-codeword block (2 data, 7 parity) plus the remainder of x^107 by
    // the generator: its syndromes are those of one error at degree 107, a
    // place before the block's first codeword. That is a failure, not a
    // wrap-around.
    std::vector<uint8_t> block = {0x12, 0x34};
    std::vector<uint8_t> parity = rs::encode(block, 7);
    block.insert(block.end(), parity.begin(), parity.end());
    std::vector<uint8_t> x100(101, 0);
    x100[0] = 1;
    std::vector<uint8_t> rem = rs::encode(x100, 7);
    for (size_t i = 0; i < 7; ++i) block[2 + i] ^= rem[i];
    EXPECT_FALSE(rs::decode(block, 7).ok);
}
