// Golden frames of the views suite: a frame buffer compared exactly with a
// PNG under tests/ui_views/golden through the shared helper (a mismatch or a
// missing file writes NAME.new.png beside it and fails the test).
#pragma once

#include <string>

#include "canvas/framebuffer.h"
#include "support/golden.h"

namespace viewstest {

inline void expect_golden(const tavun::canvas::Framebuffer& fb, const std::string& name) {
    tavun_test::expect_golden(fb.pixels, fb.width, fb.height, std::string(TAVUN_TEST_SOURCE_DIR) + "/ui_views/golden",
                              name);
}

}  // namespace viewstest
