// The main of every test program: the module records are registered once,
// before any test runs, as a program's start-up registers them.
#include <gtest/gtest.h>

#include <cstdlib>

#include "module/module.h"

int main(int argc, char** argv) {
    // Text is drawn with the built-in glyphs unless a test asks for fonts:
    // the empty glyph source is the deterministic one (golden frames, text
    // widths). A suite that sets TAVUN_FONTS itself keeps its value.
    setenv("TAVUN_FONTS", "none", 0);
    testing::InitGoogleTest(&argc, argv);
    tavun::module::register_all();
    return RUN_ALL_TESTS();
}
