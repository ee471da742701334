// imagegrabscreen and imagegrabwindow on a real X server at each TrueColor
// depth and on an 8-bit PseudoColor screen, read through its colormap:
// Xvfb started by the test at 24, 30, 16 and 8 bits, a known pattern
// put on its root window by ImageMagick's display (which converts it to the
// server's visual itself), and the grab compared pixel for pixel. Without
// Xvfb or ImageMagick the test is skipped, and fails under CI=1. Without a
// display a grab answers false.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "media_image/image_value.h"
#include "support/rooted.h"
#include "support/xvfb.h"
#include "tavun.h"
#include "ui/screen/screen.h"
#include "value/pval.h"

using namespace tavun;
using testsupport::Rooted;

namespace {

bool in_ci() {
    const char* v = std::getenv("CI");
    return v && std::string(v) == "1";
}

bool have(const char* program) { return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0; }

// Eight colours whose channels are 0 or 255, exact at every depth, in 8 x 8
// squares shifting by one colour a row of squares; the root window tiles
// the 64 x 32 picture.
constexpr uint32_t COLOURS[8] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF, 0x000000, 0xFFFF00, 0x00FFFF, 0xFF00FF};
uint32_t pattern(uint32_t x, uint32_t y) { return 0xFF000000u | COLOURS[((x % 64) / 8 + (y % 32) / 8) % 8]; }

void write_pattern(const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    out << "P6\n64 32\n255\n";
    for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x < 64; ++x) {
            const uint32_t c = pattern(x, y);
            out.put(static_cast<char>(c >> 16 & 0xFF)).put(static_cast<char>(c >> 8 & 0xFF)).put(static_cast<char>(c & 0xFF));
        }
}

}  // namespace

TEST(GdGrab, TheMainDisplaysPictureAtEveryDepth) {
    for (const char* tool : {"Xvfb", "display"})
        if (!have(tool)) {
            if (in_ci()) FAIL() << tool << " is not installed";
            GTEST_SKIP() << tool << " is not installed";
        }
    const std::string picture = ::testing::TempDir() + "grab_pattern_" + std::to_string(::getpid()) + ".ppm";
    write_pattern(picture);
    for (const char* depth : {"24", "30", "16", "8"}) {
        SCOPED_TRACE(std::string("depth ") + depth);
        tavun_test::Xvfb server;
        ASSERT_TRUE(server.start(std::string("320x240x") + depth)) << "Xvfb did not start";
        // display sets the root window's background and ends.
        std::system(("DISPLAY=" + server.display() + " display -window root " + picture + " >/dev/null 2>&1").c_str());
        // A thread of its own: its window system opens on this server.
        std::thread t([&] {
            tavun_test::UseDisplay on(server.display());
            auto shot = ui::screen::capture_display(std::nullopt);
            ASSERT_TRUE(shot.ok()) << shot.error();
            EXPECT_EQ(shot->width, 320u);
            EXPECT_EQ(shot->height, 240u);
            for (const char* which : {"screen", "window"}) {
                SCOPED_TRACE(which);
                Rooted grab = which[0] == 's' ? tavun_fn_imagegrabscreen()
                                              : tavun_fn_imagegrabwindow(tavun_pval_int(0), tavun_pval_bool(1));
                const media_image::GdImage* img = media_image::image_of(grab);
                ASSERT_NE(img, nullptr);
                ASSERT_EQ(img->width, 320);
                ASSERT_EQ(img->height, 240);
                size_t wrong = 0, first = 0;
                for (uint32_t y = 0; y < 240; ++y)
                    for (uint32_t x = 0; x < 320; ++x)
                        if (img->pixels[y * 320 + x] != pattern(x, y) && wrong++ == 0) first = y * 320 + x;
                EXPECT_EQ(wrong, 0u) << "first at " << first % 320 << "," << first / 320 << ": " << std::hex
                                     << img->pixels[first] << " for " << pattern(first % 320, static_cast<uint32_t>(first / 320));
            }
        });
        t.join();
    }
    std::remove(picture.c_str());
    // Without a display nothing is read and the grab is false.
    std::thread t([] {
        const char* saved = std::getenv("DISPLAY");
        const std::string keep = saved ? saved : "";
        ::unsetenv("DISPLAY");
        Rooted none = tavun_fn_imagegrabscreen();
        EXPECT_EQ(type_code(none), uint32_t{TAVUN_T_BOOL});
        EXPECT_EQ(none.get().payload, 0u);
        if (saved) ::setenv("DISPLAY", keep.c_str(), 1);
    });
    t.join();
}
