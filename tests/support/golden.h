// Test support: golden frames. A frame of ARGB words is compared exactly
// with the PNG <dir>/<name>.png; on a mismatch the new frame is written as
// <name>.new.png beside it, for a person to look at both (and to take it
// over once it is right).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "image_codec/codec.h"

namespace tavun_test {

inline void expect_golden(const std::vector<uint32_t>& pixels, int32_t width, int32_t height, const std::string& dir,
                          const std::string& name) {
    const std::string golden = dir + "/" + name + ".png";
    tavun::image_codec::RgbaImage frame;
    frame.width = uint32_t(width);
    frame.height = uint32_t(height);
    frame.pixels = pixels;
    std::ifstream in(golden, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    auto want = tavun::image_codec::decode_png(bytes.str());
    const bool same = want.ok() && want.value().width == frame.width && want.value().height == frame.height &&
                      want.value().pixels == frame.pixels;
    if (!same) {
        auto png = tavun::image_codec::encode_png(frame);
        ASSERT_TRUE(png.ok());
        std::ofstream(dir + "/" + name + ".new.png", std::ios::binary) << png.value();
        FAIL() << "the frame differs from " << golden << "; the new frame is " << name << ".new.png beside it";
    }
}

}  // namespace tavun_test
