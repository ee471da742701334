// The pasteboard, display and capture services over the fake window
// system (no loop needed).
#include <gtest/gtest.h>

#include <cmath>

#include "fixture.h"

using namespace cocoatest;
namespace ws = tavun::ui::ws;

namespace {

TEST(CocoaServices, Pasteboard) {
    on_bench([](Bench& b) {
        auto& pb = b.fake->pasteboard;
        EXPECT_EQ(cocoa::clipboard_get(), "");
        EXPECT_EQ(cocoa::clipboard_get_png(), std::nullopt);

        // Only a TIFF: converted; no conversion possible: nothing.
        pb["public.tiff"] = "II*\0tiff-bytes";
        EXPECT_EQ(cocoa::clipboard_get_png(), std::nullopt);
        b.fake->png_of_image["II*\0tiff-bytes"] = "\x89PNG-from-tiff";
        EXPECT_EQ(cocoa::clipboard_get_png(), std::optional<std::string>("\x89PNG-from-tiff"));
        // PNG and TIFF: the PNG as it is.
        pb["public.png"] = "\x89PNG-own";
        EXPECT_EQ(cocoa::clipboard_get_png(), std::optional<std::string>("\x89PNG-own"));

        // Text replaces the image, an image the text.
        cocoa::clipboard_set("hello \xe4\xb8\x96\xe7\x95\x8c");
        EXPECT_EQ(pb.size(), 1u);
        EXPECT_EQ(cocoa::clipboard_get(), "hello \xe4\xb8\x96\xe7\x95\x8c");
        EXPECT_EQ(cocoa::clipboard_get_png(), std::nullopt);
        EXPECT_EQ(cocoa::clipboard_set_png("not checked to be PNG"), std::nullopt);
        EXPECT_EQ(cocoa::clipboard_get(), "");
        EXPECT_EQ(cocoa::clipboard_get_png(), std::optional<std::string>("not checked to be PNG"));

        // A NUL ends the text handed on; bad bytes read back replaced.
        cocoa::clipboard_set(std::string("before\0after", 12));
        EXPECT_EQ(cocoa::clipboard_get(), "before");
        pb["public.utf8-plain-text"] = "bad \xc3";
        EXPECT_EQ(cocoa::clipboard_get(), "bad \xef\xbf\xbd");

        b.fake->refuse_png = true;
        EXPECT_EQ(cocoa::clipboard_set_png("x"), std::optional<std::string>("Clipboard: the window system's clipboard refused the image"));
    });
}

TEST(CocoaServices, Displays) {
    on_bench([](Bench& b) {
        EXPECT_EQ(cocoa::screen_displays().error, "Screen: no active display");
        b.fake->display_list = {
            {.id = 69733378, .x = 0, .y = 0, .width = 1440, .height = 900, .pixels_wide = 2880},
            {.id = 5, .x = -1920, .y = -200.7, .width = 1920, .height = 1080, .pixels_wide = 1920},
            {.id = 7, .x = NAN, .y = 1e12, .width = 0, .height = -3, .pixels_wide = 640},
        };
        b.fake->main_display_id = 69733378;
        cocoa::DisplaysResult r = cocoa::screen_displays();
        ASSERT_EQ(r.error, "");
        ASSERT_EQ(r.displays.size(), 3u);
        const auto& d0 = r.displays[0];
        EXPECT_EQ(d0.name, "display-69733378");
        EXPECT_EQ(d0.index, 0u);
        EXPECT_EQ(d0.scale, 2.0);
        EXPECT_TRUE(d0.primary);
        EXPECT_EQ(d0.width, 1440u);
        const auto& d1 = r.displays[1];
        EXPECT_EQ(d1.name, "display-5");
        EXPECT_EQ(d1.index, 1u);
        EXPECT_FALSE(d1.primary);
        EXPECT_EQ(d1.x, -1920);
        EXPECT_EQ(d1.y, -200);
        EXPECT_EQ(d1.scale, 1.0);
        const auto& d2 = r.displays[2];
        EXPECT_EQ(d2.x, 0);           // NaN
        EXPECT_EQ(d2.y, INT32_MAX);   // saturated
        EXPECT_EQ(d2.width, 0u);
        EXPECT_EQ(d2.height, 0u);     // clamped
        EXPECT_EQ(d2.scale, 1.0);     // no width in points

        // At most 32 displays are asked for.
        b.fake->display_list.assign(40, ws::Display{.id = 1, .width = 10, .height = 10, .pixels_wide = 10});
        EXPECT_EQ(cocoa::screen_displays().displays.size(), 32u);
    });
}

TEST(CocoaServices, Capture) {
    on_bench([](Bench& b) {
        struct Case {
            ws::Capture::Status status;
            const char* error;
        };
        const Case cases[] = {
            {ws::Capture::Unsupported, "Screen: capture needs an X11 display"},
            {ws::Capture::NoImage, "Screen: capture failed (the rectangle is off the screen, or the X server gave no image of it)"},
            {ws::Capture::NoContext, "Screen: capture failed (no image buffer could be made)"},
        };
        for (const Case& c : cases) {
            b.fake->capture_answer.status = c.status;
            EXPECT_EQ(cocoa::screen_capture(0, 0, 10, 10).error, c.error);
        }
        // The image's own pixel size, every alpha byte opaque.
        b.fake->capture_answer = ws::Capture{ws::Capture::Ok, {0x00112233, 0x80FFFFFF, 0xFF000000, 0x01020304}, 2, 2};
        cocoa::CaptureResult r = cocoa::screen_capture(-5, 7, 1, 1);
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.image.width, 2u);
        EXPECT_EQ(r.image.height, 2u);
        EXPECT_EQ(r.image.pixels, (std::vector<uint32_t>{0xFF112233, 0xFFFFFFFF, 0xFF000000, 0xFF020304}));
        EXPECT_EQ(b.fake->log.back(), "capture -5,7 1x1");
    });
}

}  // namespace

namespace {

TEST(CocoaServices, WindowsAreFittedToTheWorkAreaAtAnyScale) {
    on_bench([](Bench& b) {
        struct Case {
            ws::Display display;
            ws::Size want, got;
        } cases[] = {
            // A 1400x1000-pixel screen at scale 2 (700x500 points) with a
            // 20-point panel: a 1240x840 window fits the 700x480 left.
            {{.id = 1, .width = 700, .height = 500, .pixels_wide = 1400, .work_x = 0, .work_y = 20,
              .work_width = 700, .work_height = 480},
             {1240, 840},
             {700, 480}},
            // No work area published: the bounds.
            {{.id = 1, .width = 1400, .height = 1000, .pixels_wide = 1400}, {1240, 1840}, {1240, 1000}},
            // A window that fits stays as asked.
            {{.id = 1, .width = 1400, .height = 1000, .pixels_wide = 2800}, {480, 360}, {480, 360}},
        };
        for (const Case& c : cases) {
            b.fake->display_list = {ws::Display{.id = 9, .width = 100, .height = 100, .pixels_wide = 100}, c.display};
            b.fake->main_display_id = 1;
            ws::Size s = cocoa::fit_to_work_area(*b.fake, c.want);
            EXPECT_EQ(s.width, c.got.width);
            EXPECT_EQ(s.height, c.got.height);
        }
        b.fake->display_list.clear();
        ws::Size s = cocoa::fit_to_work_area(*b.fake, {5000, 5000});
        EXPECT_EQ(s.width, 5000);
    });
}

}  // namespace
