// Golden frames: a frame buffer compared exactly with a PNG under
// tests/ui_views/golden; on a mismatch (or a missing file) the new frame is
// written beside it as NAME.new.png and the test fails.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "canvas/framebuffer.h"
#include "image_codec/codec.h"

namespace viewstest {

inline void expect_golden(const tavun::canvas::Framebuffer& fb, const std::string& name) {
    const std::string dir = std::string(TAVUN_TEST_SOURCE_DIR) + "/ui_views/golden";
    const std::string golden = dir + "/" + name + ".png";
    tavun::image_codec::RgbaImage frame;
    frame.width = static_cast<uint32_t>(fb.width);
    frame.height = static_cast<uint32_t>(fb.height);
    frame.pixels = fb.pixels;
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
        ADD_FAILURE() << "the frame differs from " << golden << "; the new frame is " << name
                      << ".new.png beside it";
    }
}

}  // namespace viewstest
