// Displays, capture and clipboard images over the fake window system: the
// display choice and its errors, the virtual displays with their ids,
// placement and pattern, the privacy switch, and PNG round trips through
// the pasteboard.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "device/virtual.h"
#include "image_codec/codec.h"
#include "ui/screen/screen.h"
#include "ui/window_system/fake/fake.h"

namespace {

using namespace tavun;
namespace screen = tavun::ui::screen;
using tavun::ui::ws::Capture;
using tavun::ui::ws::Display;
using tavun::ui::ws::FakeWindowSystem;

// Runs the body on a fresh thread with the fake window system installed and
// no virtual display.
void with_fake(const std::function<void(FakeWindowSystem&)>& body) {
    // The lambda captures by reference, which holds because join() below keeps this frame, and
    // with it body, alive until the thread has ended.
    std::thread t([&] {
        auto f = std::make_unique<FakeWindowSystem>();
        // The reference is taken before the pointer is moved into install(), since f is null
        // afterwards. Bodies use it to set the fake's answers and read its log.
        FakeWindowSystem& fake = *f;
        ui::ws::install(std::move(f));
        screen::reset_virtual_for_tests();
        body(fake);
        // A failed ASSERT in a test body returns from that body only, so this cleanup still runs
        // and the next test starts without virtual displays.
        screen::reset_virtual_for_tests();
        ui::ws::install(nullptr);
    });
    t.join();
}

// The main display is deliberately the second entry, so choosing the primary and choosing the
// first give different results. The first is 1440 wide with 2880 pixels, a scale of 2; the second
// has scale 1.
void two_monitors(FakeWindowSystem& f) {
    f.display_list = {Display{.id = 7001, .x = 0, .y = 0, .width = 1440, .height = 900, .pixels_wide = 2880},
                      Display{.id = 7002, .x = 1440, .y = 0, .width = 1920, .height = 1080, .pixels_wide = 1920}};
    f.main_display_id = 7002;
}

TEST(Screen, DisplayListAndItsErrors) {
    with_fake([](FakeWindowSystem& f) {
        // With no displays the list is an error rather than an empty success, and a capture
        // without an id reports the same message.
        auto none = screen::displays();
        ASSERT_FALSE(none.ok());
        EXPECT_EQ(none.error(), "Screen: no active display");
        EXPECT_EQ(screen::capture_display(std::nullopt).error(), "Screen: no active display");

        two_monitors(f);
        uint64_t v = screen::create_virtual(640, 480, 60);
        auto list = screen::displays();
        ASSERT_TRUE(list.ok());
        ASSERT_EQ(list->size(), 3u);
        // A physical display is listed under its position, not its platform id: 7001 becomes 0. A
        // virtual display keeps the id that create_virtual returned and comes after the physical
        // ones.
        EXPECT_EQ((*list)[0].id, 0u);
        EXPECT_DOUBLE_EQ((*list)[0].scale, 2.0);
        EXPECT_FALSE((*list)[0].primary);
        EXPECT_TRUE((*list)[1].primary);
        EXPECT_EQ((*list)[2].name, "Virtual Display " + std::to_string(v));
        EXPECT_EQ((*list)[2].id, v);
        EXPECT_FALSE((*list)[2].primary);
        EXPECT_DOUBLE_EQ((*list)[2].scale, 1.0);

        EXPECT_EQ(screen::capture_display(uint64_t{7}).error(), "Screen::capture: no display 7");
        EXPECT_EQ(screen::capture_display_fast(uint64_t{7}).error(), "Screen::capture: no display 7");
    });
}

TEST(Screen, CaptureRectAsksThePlatformOnlyForANonEmptyRectangle) {
    with_fake([](FakeWindowSystem& f) {
        two_monitors(f);
        // One zero side is enough to make the rectangle empty, whatever the other side is.
        for (auto [w, h] : {std::pair{0, 10}, std::pair{10, 0}, std::pair{0, 0}}) {
            EXPECT_EQ(screen::capture_rect(0, 0, w, h).error(), "Screen::captureRect: empty rectangle");
            EXPECT_EQ(screen::capture_rect_fast(0, 0, w, h).error(), "Screen::captureRect: empty rectangle");
        }
        // The log is still empty after six rejected calls, so the size check comes before any
        // request to the platform.
        EXPECT_TRUE(f.log.empty());

        // No capture_answer has been set yet, so a non-empty rectangle gets past the size check
        // and the fake's default answer surfaces as this error.
        EXPECT_EQ(screen::capture_rect(0, 0, 2, 1).error(),
                  "Screen: capture needs an X11 display");
        // The two pixels carry alpha 00 and 80. Both must come back as FF with the colour bits
        // untouched, so 0x80010203 becomes 0xFF010203 and is not rescaled by its alpha.
        f.capture_answer = Capture{Capture::Ok, {0x00ABCDEF, 0x80010203}, 2, 1};
        auto img = screen::capture_rect(3, 4, 2, 1);
        ASSERT_TRUE(img.ok());
        EXPECT_EQ(img->width, 2u);
        EXPECT_EQ(img->height, 1u);
        // Captured images are opaque.
        EXPECT_EQ(img->pixels, (std::vector<uint32_t>{0xFFABCDEF, 0xFF010203}));
        auto fast = screen::capture_rect_fast(3, 4, 2, 1);
        ASSERT_TRUE(fast.ok());
        EXPECT_EQ((*fast)->pixels, img->pixels);
        EXPECT_EQ(f.log.back(), "capture 3,4 2x1");
    });
}

TEST(Screen, CaptureDisplayPicksByIdThenPrimaryThenFirst) {
    with_fake([](FakeWindowSystem& f) {
        two_monitors(f);
        // The answer is one pixel whatever size is requested; this test reads the chosen display
        // from the rectangle in the log.
        f.capture_answer = Capture{Capture::Ok, {0xFF000000}, 1, 1};
        ASSERT_TRUE(screen::capture_display(std::nullopt).ok());
        EXPECT_EQ(f.log.back(), "capture 1440,0 1920x1080");
        // An explicit 0 is a real id, the first display, and must not be treated like nullopt,
        // which picked the primary at 1440.
        ASSERT_TRUE(screen::capture_display(uint64_t{0}).ok());
        EXPECT_EQ(f.log.back(), "capture 0,0 1440x900");
        f.main_display_id = 1;  // no display is the main one
        ASSERT_TRUE(screen::capture_display_fast(std::nullopt).ok());
        EXPECT_EQ(f.log.back(), "capture 0,0 1440x900");
    });
}

TEST(Screen, VirtualDisplaysCaptureAPatternOrTheirRectangle) {
    with_fake([](FakeWindowSystem& f) {
        two_monitors(f);
        // What the platform returns for the virtual display's rectangle.
        f.capture_answer = Capture{Capture::Ok, std::vector<uint32_t>(12, 0xFFFF0000u), 4, 3};
        uint64_t v = screen::create_virtual(4, 3, 30);
        // Starting from an empty log lets the check below show that the plain capture made no
        // platform request.
        f.log.clear();
        // The plain capture makes the display's test pattern...
        auto img = screen::capture_display(v);
        ASSERT_TRUE(img.ok());
        EXPECT_EQ(img->width, 4u);
        EXPECT_EQ(img->height, 3u);
        // The pattern colour differs from the red in capture_answer, so the pixels also reveal
        // which source was used.
        EXPECT_EQ(img->pixels, std::vector<uint32_t>(12, 0xFF112233u));
        // The streamed front() is evaluated only when the expectation fails, which is when the log
        // has an entry.
        EXPECT_TRUE(f.log.empty()) << f.log.front();
        // ...the shared one reads the display's rectangle from the screen.
        auto fast = screen::capture_display_fast(v);
        ASSERT_TRUE(fast.ok());
        EXPECT_EQ((*fast)->pixels, std::vector<uint32_t>(12, 0xFFFF0000u));
        // The position is looked up in the list instead of being written out, so this test does
        // not depend on the placement rule.
        int32_t vx = -1;
        auto list = screen::displays();
        ASSERT_TRUE(list.ok());
        for (const auto& d : *list)
            if (d.id == v) vx = d.x;
        ASSERT_FALSE(f.log.empty());
        EXPECT_EQ(f.log.back(), "capture " + std::to_string(vx) + ",0 4x3");
    });
}

TEST(Screen, VirtualIdsGrowAndDisplaysLineUpToTheRight) {
    with_fake([](FakeWindowSystem& f) {
        f.display_list = {Display{.id = 1, .width = 100, .height = 100, .pixels_wide = 100}};
        f.main_display_id = 1;
        // The lambda returns a value, so it cannot use ASSERT macros, which need a void function.
        // A missing id records a failure and yields -1, -1.
        auto x_of = [](uint64_t id) {
            auto list = screen::displays();
            EXPECT_TRUE(list.ok());
            for (const auto& d : *list)
                if (d.id == id) return std::pair{d.x, d.y};
            ADD_FAILURE() << "no display " << id;
            return std::pair{-1, -1};
        };
        uint64_t a = screen::create_virtual(1280, 720, 30);
        uint64_t b = screen::create_virtual(800, 600, 60);
        EXPECT_EQ(b, a + 1);
        // The first virtual display starts at 1920 although the physical one is only 100 wide. The
        // next starts where it ends: 1920 + 1280 = 3200.
        EXPECT_EQ(x_of(a), (std::pair{1920, 0}));
        EXPECT_EQ(x_of(b), (std::pair{3200, 0}));
        EXPECT_TRUE(screen::destroy_virtual(a));
        EXPECT_FALSE(screen::destroy_virtual(a));
        uint64_t c = screen::create_virtual(640, 480, 60);
        EXPECT_EQ(c, b + 1);  // never reused
        // Destroying a leaves its gap unfilled: c goes to the right of b, at 3200 + 800 = 4000.
        EXPECT_EQ(x_of(c), (std::pair{4000, 0}));
        EXPECT_EQ(screen::displays()->size(), 3u);
    });
}

TEST(Screen, DeviceLogAndPrivacyOnlyWhileDevicesAreSimulated) {
    with_fake([](FakeWindowSystem&) {
        device::set_virtual(false);
        device::clear_log();
        // Without simulated devices the switch reports false and the state stays off, while
        // virtual displays can still be created and destroyed, just without log lines.
        EXPECT_FALSE(screen::set_privacy(true));
        EXPECT_FALSE(screen::is_privacy_enabled());
        uint64_t quiet = screen::create_virtual(10, 10, 60);
        EXPECT_TRUE(screen::destroy_virtual(quiet));
        EXPECT_TRUE(device::get_log().empty());

        device::set_virtual(true);
        uint64_t id = screen::create_virtual(1280, 720, 30);
        // A failed destroy must leave no trace: the exact log comparison below has a line for the
        // successful destroy only.
        EXPECT_FALSE(screen::destroy_virtual(id + 1000));
        EXPECT_TRUE(screen::destroy_virtual(id));
        EXPECT_TRUE(screen::set_privacy(true));
        EXPECT_TRUE(screen::is_privacy_enabled());
        EXPECT_TRUE(screen::set_privacy(false));
        EXPECT_FALSE(screen::is_privacy_enabled());
        const std::string n = std::to_string(id);
        EXPECT_EQ(device::get_log(), (std::vector<std::string>{"screen: create_virtual 1280x720@30fps -> id " + n,
                                                               "screen: destroy_virtual id " + n,
                                                               "screen: set_privacy true",
                                                               "screen: set_privacy false"}));
        // with_fake resets only the screen module and the window system, so the device log and
        // mode are restored here by hand.
        device::clear_log();
        device::set_virtual(false);
    });
}

TEST(Screen, ClipboardImagesTravelAsPng) {
    with_fake([](FakeWindowSystem& f) {
        EXPECT_FALSE(screen::has_clipboard_image());
        // A missing image is a successful result holding an empty optional, not an error.
        EXPECT_FALSE(screen::clipboard_image()->has_value());
        f.pasteboard["public.utf8-plain-text"] = "just text";
        EXPECT_FALSE(screen::has_clipboard_image());
        // An entry of the PNG type is not enough; bytes that do not decode as PNG count as no
        // image.
        f.pasteboard["public.png"] = "not a png";
        EXPECT_FALSE(screen::has_clipboard_image());

        image_codec::RgbaImage img{{0xFF102030, 0x80405060, 0x00000000, 0xFFFFFFFF}, 2, 2};
        // The setter returns nullopt on success and the error text otherwise.
        EXPECT_EQ(screen::set_clipboard_image(img), std::nullopt);
        auto back = screen::clipboard_image();
        ASSERT_TRUE(back.ok());
        ASSERT_TRUE(back->has_value());
        EXPECT_EQ((*back)->width, 2u);
        EXPECT_EQ((*back)->pixels[0], 0xFF102030u);
        EXPECT_EQ((*back)->pixels[3], 0xFFFFFFFFu);
        EXPECT_TRUE(screen::has_clipboard_image());

        // A TIFF on the pasteboard is read through the platform's PNG form.
        std::string png = f.pasteboard["public.png"];
        // Clearing removes the PNG entry, so the image can now be found only through the TIFF and
        // the fake's conversion table.
        f.pasteboard.clear();
        f.pasteboard["public.tiff"] = "TIFF bytes";
        f.png_of_image["TIFF bytes"] = png;
        EXPECT_TRUE(screen::has_clipboard_image());

        f.refuse_png = true;
        EXPECT_EQ(screen::set_clipboard_image(img), "Clipboard: the window system's clipboard refused the image");
        image_codec::RgbaImage empty;
        EXPECT_TRUE(screen::set_clipboard_image(empty).has_value());
    });
}

}  // namespace

namespace {

TEST(Screen, VirtualDisplaysFromManyThreadsGetDistinctIds) {
    with_fake([](FakeWindowSystem& f) {
        f.display_list = {Display{.id = 1, .width = 100, .height = 100, .pixels_wide = 100}};
        f.main_display_id = 1;
        constexpr int THREADS = 4, EACH = 50;
        // The outer vector gets its full size before the threads start, and each worker appends
        // only to its own slot, so no lock is needed.
        std::vector<std::vector<uint64_t>> made(THREADS);
        std::vector<std::thread> workers;
        // The index t is captured by value because the loop changes it while workers are already
        // running.
        for (int t = 0; t < THREADS; t++)
            workers.emplace_back([&, t] {
                for (int i = 0; i < EACH; i++) {
                    uint64_t id = screen::create_virtual(10, 10, 60);
                    made[t].push_back(id);
                    // Odd rounds destroy what they just made, so creation and removal interleave
                    // across threads and 25 of each worker's 50 displays remain.
                    if (i % 2 == 1) {
                        EXPECT_TRUE(screen::destroy_virtual(id));
                    }
                }
            });
        for (auto& w : workers) w.join();
        std::set<uint64_t> all;
        for (const auto& ids : made) all.insert(ids.begin(), ids.end());
        // Duplicates would collapse in the set. All 200 ids must differ, including those of
        // destroyed displays.
        EXPECT_EQ(all.size(), size_t{THREADS * EACH});
        auto list = screen::displays();
        ASSERT_TRUE(list.ok());
        // One physical display plus 4 * 50 / 2 = 100 remaining virtual ones gives 101.
        EXPECT_EQ(list->size(), 1u + THREADS * EACH / 2);
        // Each display sits right of the one before it, 10 wide.
        std::set<int32_t> xs;
        // Index 0 is the physical display and is skipped; a repeated x among the others would make
        // the set smaller than their count.
        for (size_t i = 1; i < list->size(); i++) xs.insert((*list)[i].x);
        EXPECT_EQ(xs.size(), list->size() - 1);
    });
}

}  // namespace
