// Test support: golden frames. A frame of ARGB words is compared exactly
// with the PNG <dir>/<name>.png; on a mismatch the new frame is written as
// <name>.new.png beside it, for a person to look at both (and to take it
// over once it is right).
//
// Regenerating: with TAVUN_UPDATE_GOLDEN=1 in the environment a mismatch
// (or a missing golden) writes <name>.png itself and the test passes, e.g.
//     TAVUN_UPDATE_GOLDEN=1 build/tests/client_desktop/test_client_desktop
// then look at every changed PNG (git status) before committing it. Never
// set in CI (.ci/run does not), and ignored under CI=1: there a mismatch
// always fails.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cstdio>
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
        const char* update = std::getenv("TAVUN_UPDATE_GOLDEN");
        if (update && std::strcmp(update, "1") == 0 && !std::getenv("CI")) {
            std::ofstream out(golden, std::ios::binary);
            out << png.value();
            out.close();
            ASSERT_TRUE(out.good()) << "cannot write " << golden;
            std::remove((dir + "/" + name + ".new.png").c_str());
            return;
        }
        std::ofstream(dir + "/" + name + ".new.png", std::ios::binary) << png.value();
        FAIL() << "the frame differs from " << golden << "; the new frame is " << name << ".new.png beside it";
    }
}

}  // namespace tavun_test
