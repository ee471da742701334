// The X11 window system against a real X server: Xvfb, started by the test
// on a display it picks itself, with xdotool as the user and xwd taking
// the window's picture (read through ImageMagick). Without Xvfb the test
// is skipped, and fails under CI=1. Also: without a display the backend
// falls back to the fake with one notice line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

#include "callable/callable.h"
#include "device/events.h"
#include "fixture.h"
#include "image_codec/codec.h"
#include "support/test_guards.h"
#include "support/work_count.h"
#include "support/xvfb.h"
#include "tavun.h"
#include "ui/anim/anim.h"
#include "ui/mod/queue.h"
#include "ui/render/geometry.h"
#include "ui/render/window.h"
#include "ui/text/text_edit.h"
#include "ui/window_system/x11/x11.h"
#include "value/pval.h"

extern char** environ;

using namespace cocoatest;
namespace ws = tavun::ui::ws;

namespace {

bool have_program(const char* tool) {
    if (tool[0] == '/') return ::access(tool, X_OK) == 0;
    const char* path = std::getenv("PATH");
    std::stringstream ss(path ? path : "");
    std::string dir;
    while (std::getline(ss, dir, ':'))
        if (!dir.empty() && ::access((dir + "/" + tool).c_str(), X_OK) == 0) return true;
    return false;
}

pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

int wait_exit(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

using tavun_test::Xvfb;

bool ci() {
    const char* v = std::getenv("CI");
    return v && std::string(v) == "1";
}

TEST(CocoaX11, WithoutADisplayTheUiRunsHeadless) {
    std::thread t([] {
        ::unsetenv("DISPLAY");
        ::unsetenv("UI_HEADLESS");
        ::unsetenv("TAVUN_UI_HEADLESS");
        std::string why;
        EXPECT_EQ(ws::open_x11(why), nullptr);
        EXPECT_EQ(why, "DISPLAY is not set");
        testing::internal::CaptureStderr();
        EXPECT_STREQ(ws::current().name(), "fake");
        EXPECT_STREQ(ws::current().name(), "fake");  // chosen once
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[Tavun Native UI] no window server (DISPLAY is not set); running headless\n");
        ws::install(nullptr);

        ::setenv("DISPLAY", ":4711", 1);  // nothing answers there
        EXPECT_EQ(ws::open_x11(why), nullptr);
        EXPECT_EQ(why, "cannot open display :4711");
        ::setenv("UI_HEADLESS", "", 1);  // empty counts: no notice
        testing::internal::CaptureStderr();
        EXPECT_STREQ(ws::current().name(), "fake");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ws::install(nullptr);
        ::unsetenv("UI_HEADLESS");
        ::unsetenv("DISPLAY");
    });
    t.join();
}

std::string command_output(const std::string& cmd) {
    std::string out;
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
        char buf[512];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        ::pclose(f);
    }
    return out;
}

// Always-on-top and a fixed size reach the window manager as properties
// of the window (xprop reads them back).
// Xft.dpi in the desktop's resources: the scale is Xft.dpi / 96 within the
// UI scale's bounds, the last valid line counting; other names, other
// resources' dpi and values that are no positive number give nothing.
TEST(CocoaX11, XftDpiOfTheResources) {
    const std::pair<std::string, std::optional<double>> cases[] = {
        {"Xft.dpi:\t144\n", 1.5},
        {"Xcursor.size:\t24\nXft.dpi:\t192\nXft.antialias:\t1\n", 2.0},
        {"Xft.dpi: 96\r\nXft.dpi:\t120", 1.25},
        {"Xft.dpi:\t1000\n", 4.0},
        {"Xft.dpi:\t10\n", 0.5},
        {"Xft.dpi:\t144\nXft.dpi:\tmany\n", 1.5},
        {"Xft.dpi:\t0\n", std::nullopt},
        {"Xft.dpi:\t-96\n", std::nullopt},
        {"Xft.dpi:\tnan\n", std::nullopt},
        {"Xft.dpi:\t96dpi\n", std::nullopt},
        {"XTerm*dpi:\t144\nXft.dpix:\t144\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(ws::xft_dpi_scale(text), want) << text;
}

// A change of Xft.dpi while running (what xrdb or a settings daemon does
// when the user picks another scale): the window keeps its size in points,
// so its X size follows, and the UI scale becomes the new backing scale.
TEST(CocoaX11, AChangedXftDpiIsFollowed) {
    if (!have_program("Xvfb") || !have_program("xprop") || !have_program("xwininfo")) {
        if (ci()) FAIL() << "Xvfb, xprop or xwininfo is missing";
        GTEST_SKIP() << "Xvfb, xprop or xwininfo is not installed";
    }
    Xvfb server;
    ASSERT_TRUE(server.start()) << "Xvfb did not start";
    std::thread t([&] {
        ::setenv("DISPLAY", server.display().c_str(), 1);
        ::unsetenv("UI_HEADLESS");
        ::unsetenv("TAVUN_UI_HEADLESS");
        auto set_dpi = [&](const char* dpi) {
            return std::system(("xprop -display " + server.display() + " -root -f RESOURCE_MANAGER 8s -set " +
                                "RESOURCE_MANAGER 'Xft.dpi:\t" + dpi + "\n' 2>&1")
                                   .c_str());
        };
        ASSERT_EQ(set_dpi("96"), 0);
        std::string why;
        std::unique_ptr<ws::WindowSystem> x = ws::open_x11(why);
        ASSERT_NE(x, nullptr) << why;
        Bench b;
        ws::install(std::move(x));
        WidgetId w = make_window("Scale", 120, 80);
        struct Seen {
            double backing = 0;
            float ui = 0;
            std::string size;
        };
        std::vector<Seen> seen;
        uint64_t ticks = 0, changed_at = 0;
        auto look = [&](ws::Handle h) {
            const std::string info = command_output("xwininfo -display " + server.display() + " -id " +
                                                    std::to_string(h) + " 2>&1");
            auto field = [&](const char* name) {
                const size_t at = info.find(name);
                return at == std::string::npos ? std::string("?") : info.substr(at + std::strlen(name), info.find('\n', at) - at - std::strlen(name));
            };
            seen.push_back({ws::current().backing_scale(h), with_context([](UiContext& c) { return c.scale; }),
                            field("Width: ") + "x" + field("Height: ")});
        };
        cocoa::toolkit().drain_main_queue = [&] {
            ++ticks;
            ws::Handle h = cocoa::windows().empty() ? 0 : cocoa::windows()[0].window;
            if (!h || ticks > 1800) {
                if (ticks > 1800) cocoa::quit();
                return;
            }
            if (ticks == 10) {
                look(h);
                set_dpi("192");
                changed_at = ticks;
            } else if (changed_at && ticks % 5 == 0) {
                // The resize reaches the server after the change's event.
                look(h);
                if (seen.back().size == "240x160" || ticks > changed_at + 600) cocoa::quit();
                else seen.pop_back();
            }
        };
        // An idle loop sleeps: wake it now and then, so that the ticks go
        // on to their bound also when nothing changes.
        std::atomic<bool> done{false};
        std::thread waker([&] {
            while (!done) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                tavun::device::wake();
            }
        });
        cocoa::run(w);
        done = true;
        waker.join();
        ws::install(nullptr);
        ::unsetenv("DISPLAY");
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].backing, 1.0);
        EXPECT_EQ(seen[0].ui, 1.0f);
        EXPECT_EQ(seen[0].size, "120x80");
        EXPECT_EQ(seen[1].backing, 2.0) << "the new Xft.dpi was not followed";
        EXPECT_EQ(seen[1].ui, 2.0f);
        EXPECT_EQ(seen[1].size, "240x160");
    });
    t.join();
}

TEST(CocoaX11, AlwaysOnTopAndFixedSizeAreToldToTheWindowManager) {
    if (!have_program("Xvfb") || !have_program("xprop")) {
        if (ci()) FAIL() << "Xvfb or xprop is missing";
        GTEST_SKIP() << "Xvfb or xprop is not installed";
    }
    Xvfb server;
    ASSERT_TRUE(server.start()) << "Xvfb did not start";
    std::thread t([&] {
        ::setenv("DISPLAY", server.display().c_str(), 1);
        ::unsetenv("UI_HEADLESS");
        ::unsetenv("TAVUN_UI_HEADLESS");
        std::string why;
        std::unique_ptr<ws::WindowSystem> x = ws::open_x11(why);
        ASSERT_NE(x, nullptr) << why;
        ws::Handle h = x->create_window({120, 80}, ws::STYLE_DEFAULT);
        auto prop = [&](const char* name) {
            return command_output("xprop -display " + server.display() + " -id " + std::to_string(h) + " " + name +
                                  " 2>&1");
        };
        x->set_level(h, 3);
        EXPECT_NE(prop("_NET_WM_STATE").find("_NET_WM_STATE_ABOVE"), std::string::npos) << prop("_NET_WM_STATE");
        x->set_level(h, 0);
        EXPECT_EQ(prop("_NET_WM_STATE").find("_NET_WM_STATE_ABOVE"), std::string::npos) << prop("_NET_WM_STATE");
        x->set_style_mask(h, ws::STYLE_DEFAULT & ~ws::STYLE_RESIZABLE);
        std::string hints = prop("WM_NORMAL_HINTS");
        EXPECT_NE(hints.find("minimum size: 120 by 80"), std::string::npos) << hints;
        EXPECT_NE(hints.find("maximum size: 120 by 80"), std::string::npos) << hints;
        x->set_style_mask(h, ws::STYLE_DEFAULT);
        hints = prop("WM_NORMAL_HINTS");
        EXPECT_EQ(hints.find("minimum size"), std::string::npos) << hints;
        x->close(h);
        ::unsetenv("DISPLAY");
    });
    t.join();
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A frame shown in a window reaches the screen the same way through the
// shared-memory segment (Xvfb offers MIT-SHM) and over the connection, also
// when the next frame has another size and the segment is remade, and when
// it has the same size and the segment is used again.
TEST(CocoaX11, FramesReachTheScreenWithAndWithoutSharedMemory) {
    if (!have_program("Xvfb")) {
        if (ci()) FAIL() << "Xvfb is missing";
        GTEST_SKIP() << "Xvfb is not installed";
    }
    Xvfb server;
    ASSERT_TRUE(server.start()) << "Xvfb did not start";
    std::thread t([&] {
        ::setenv("DISPLAY", server.display().c_str(), 1);
        for (const char* shm : {"1", "0"}) {
            SCOPED_TRACE(std::string("TAVUN_X11_SHM=") + shm);
            ::setenv("TAVUN_X11_SHM", shm, 1);
            std::string why;
            std::unique_ptr<ws::WindowSystem> x = ws::open_x11(why);
            ASSERT_NE(x, nullptr) << why;
            EXPECT_EQ(ws::x11_uses_shared_memory(*x), shm[0] == '1');
            ws::Handle h = x->create_window(ws::Size{64, 32}, ws::STYLE_DEFAULT);
            x->order_front(h);
            auto pattern = [](uint32_t w, uint32_t hgt, uint32_t seed) {
                std::vector<uint32_t> px;
                for (uint32_t y = 0; y < hgt; ++y)
                    for (uint32_t c = 0; c < w; ++c) px.push_back(0xFF000000u | (c * 4 + seed) << 16 | y * 8 << 8 | seed);
                return px;
            };
            std::optional<ws::Point> at = x->view_to_screen(h, ws::Point{0, 0});
            ASSERT_TRUE(at);
            int32_t left = static_cast<int32_t>(at->x), top = static_cast<int32_t>(480 - at->y);
            // The third frame has the second's size: the segment is reused.
            for (auto [w, hgt, seed] :
                 {std::tuple{64u, 32u, 7u}, std::tuple{32u, 16u, 90u}, std::tuple{32u, 16u, 200u}}) {
                std::vector<uint32_t> frame = pattern(w, hgt, seed);
                x->show_buffer(h, frame.data(), w, hgt, 1.0);
                ws::Capture c = x->capture(left, top, w, hgt);
                ASSERT_EQ(c.status, ws::Capture::Ok);
                EXPECT_EQ(c.width, w);
                EXPECT_EQ(c.height, hgt);
                EXPECT_TRUE(c.pixels == frame) << w << "x" << hgt;
            }
        }
        ::unsetenv("TAVUN_X11_SHM");
        ::unsetenv("DISPLAY");
    });
    t.join();
}

// Of a frame of the size shown before, only the area said to have changed
// is put (counted in images and pixels), through shared memory and over
// the connection alike, and the screen then shows the whole new frame; a
// frame said to be unchanged puts nothing; a new size, or a frame whose
// change is not known, is put whole.
TEST(CocoaX11, OnlyTheChangedAreaIsPut) {
    if (!have_program("Xvfb")) {
        if (ci()) FAIL() << "Xvfb is missing";
        GTEST_SKIP() << "Xvfb is not installed";
    }
    Xvfb server;
    ASSERT_TRUE(server.start()) << "Xvfb did not start";
    std::thread t([&] {
        namespace work = tavun::support::work;
        ::setenv("DISPLAY", server.display().c_str(), 1);
        for (const char* shm : {"1", "0"}) {
            SCOPED_TRACE(std::string("TAVUN_X11_SHM=") + shm);
            ::setenv("TAVUN_X11_SHM", shm, 1);
            std::string why;
            std::unique_ptr<ws::WindowSystem> x = ws::open_x11(why);
            ASSERT_NE(x, nullptr) << why;
            ASSERT_EQ(ws::x11_uses_shared_memory(*x), shm[0] == '1');
            ws::Handle h = x->create_window(ws::Size{64, 32}, ws::STYLE_DEFAULT);
            x->order_front(h);
            std::optional<ws::Point> at = x->view_to_screen(h, ws::Point{0, 0});
            ASSERT_TRUE(at);
            const int32_t left = static_cast<int32_t>(at->x), top = static_cast<int32_t>(480 - at->y);
            std::vector<uint32_t> frame(64 * 32);
            for (size_t i = 0; i < frame.size(); ++i) frame[i] = 0xFF000000u | uint32_t(i * 2654435761u >> 8);
            struct Step {
                const char* what;
                uint32_t width, height;
                std::optional<ws::PixelArea> changed;  // what the frame is said to change
                ws::PixelArea paint;                   // where its pixels differ from the last
                uint64_t pixels;                       // pixels put
            };
            const Step steps[] = {
                {"the first frame", 64, 32, ws::PixelArea{10, 5, 20, 8}, {0, 0, 64, 32}, 64 * 32},
                {"one area", 64, 32, ws::PixelArea{10, 5, 20, 8}, {10, 5, 20, 8}, 20 * 8},
                {"an area cut at the edges", 64, 32, ws::PixelArea{60, 30, 50, 50}, {60, 30, 4, 2}, 4 * 2},
                {"nothing changed", 64, 32, ws::PixelArea{}, {0, 0, 0, 0}, 0},
                {"change not known", 64, 32, std::nullopt, {0, 0, 64, 32}, 64 * 32},
                {"a new size", 32, 16, ws::PixelArea{1, 1, 1, 1}, {0, 0, 32, 16}, 32 * 16},
                {"the new size again", 32, 16, ws::PixelArea{0, 15, 32, 1}, {0, 15, 32, 1}, 32},
            };
            uint32_t seed = 1;
            for (const Step& st : steps) {
                SCOPED_TRACE(st.what);
                std::vector<uint32_t> next(size_t{st.width} * st.height);
                for (uint32_t y = 0; y < st.height; ++y)
                    for (uint32_t c = 0; c < st.width; ++c)
                        next[size_t{y} * st.width + c] =
                            frame.size() == next.size() ? frame[size_t{y} * st.width + c] : 0xFF204060u;
                for (uint32_t y = st.paint.y; y < st.paint.y + st.paint.height; ++y)
                    for (uint32_t c = st.paint.x; c < st.paint.x + st.paint.width; ++c)
                        next[size_t{y} * st.width + c] = 0xFF000000u | (seed++ * 40503u & 0xFFFFFFu);
                frame = next;
                const uint64_t puts = work::read(work::X11_PUTS), pixels = work::read(work::X11_PUT_PIXELS);
                x->show_buffer_changed(h, frame.data(), st.width, st.height, 1.0, st.changed);
                EXPECT_EQ(work::read(work::X11_PUTS) - puts, st.pixels ? 1u : 0u);
                EXPECT_EQ(work::read(work::X11_PUT_PIXELS) - pixels, st.pixels);
                ws::Capture c = x->capture(left, top, st.width, st.height);
                ASSERT_EQ(c.status, ws::Capture::Ok);
                EXPECT_TRUE(c.pixels == frame) << "the screen shows the whole frame";
            }
        }
        ::unsetenv("TAVUN_X11_SHM");
        ::unsetenv("DISPLAY");
    });
    t.join();
}

TEST(CocoaX11, ARealWindowRoundTrip) {
    const bool tools[] = {have_program("Xvfb"), have_program("xdotool"), have_program("xwd"),
                          have_program("/usr/bin/convert")};
    for (bool present : tools) {
        if (!present) {
            if (ci()) FAIL() << "Xvfb, xdotool, xwd or ImageMagick's convert is missing";
            GTEST_SKIP() << "Xvfb, xdotool, xwd or ImageMagick's convert is not installed";
        }
    }
    Xvfb server;
    ASSERT_TRUE(server.start()) << "Xvfb did not start";
    std::thread t([&] {
        ::setenv("DISPLAY", server.display().c_str(), 1);
        ::unsetenv("UI_HEADLESS");
        ::unsetenv("TAVUN_UI_HEADLESS");
        std::string why;
        std::unique_ptr<ws::WindowSystem> x = ws::open_x11(why);
        ASSERT_NE(x, nullptr) << why;
        Bench b;  // records the hooks; the X11 system replaces its fake
        ws::install(std::move(x));

        // A 200 by 100 frame of stripes, opaque.
        cocoa::Frame frame;
        frame.width = 200;
        frame.height = 100;
        for (uint32_t y = 0; y < 100; ++y)
            for (uint32_t x = 0; x < 200; ++x)
                frame.pixels.push_back(0xFF000000u | ((x % 20 < 10 ? 0xCC3366u : 0x22AA44u) + (y & 0xF)));
        cocoa::toolkit().frame_of = [&](WidgetId, cocoa::Frame& into) {
            into = frame;
            return true;
        };

        WidgetId w = make_window("X11 round trip", 200, 100);
        uint64_t ticks = 0;
        bool typed = false;
        std::string shot = (std::filesystem::temp_directory_path() / ("tavun_x11_" + std::to_string(::getpid()))).string();
        pid_t user = -1;
        std::thread reader;
        std::string pasted = "(not read)";
        cocoa::CaptureResult captured;
        cocoa::CaptureResult outside;
        cocoa::toolkit().drain_main_queue = [&] {
            ++ticks;
            ws::Handle h = cocoa::windows().empty() ? 0 : cocoa::windows()[0].window;
            if (ticks == 5) {
                // Text on CLIPBOARD, read by another client (a connection of
                // its own on another thread) while this loop answers.
                cocoa::clipboard_set("h\xc3\xa9llo \xe4\xb8\x96\xe7\x95\x8c");
                reader = std::thread([&] {
                    std::string why2;
                    std::unique_ptr<ws::WindowSystem> other = ws::open_x11(why2);
                    if (!other) return;
                    ws::install(std::move(other));
                    pasted = cocoa::clipboard_get();
                    ws::install(nullptr);
                });
            }
            if (ticks == 15) {
                // The window has been mapped and drawn by now: take its
                // picture, then click into it and type.
                int rc = wait_exit(spawn({"xwd", "-silent", "-id", std::to_string(h), "-out", shot + ".xwd"}));
                EXPECT_EQ(rc, 0);
                // A capture of the screen where the window's view is shows
                // the frame, and one of a rectangle past the screen's edge
                // fails. The view's origin comes back with y up (480 high).
                std::optional<ws::Point> at = ws::current().view_to_screen(h, ws::Point{0, 0});
                if (at) captured = cocoa::screen_capture(static_cast<int32_t>(at->x), static_cast<int32_t>(480 - at->y),
                                                         200, 100);
                outside = cocoa::screen_capture(700, 0, 10, 10);
                user = spawn({"xdotool", "mousemove", "--window", std::to_string(h), "50", "40", "click", "1",
                              "type", "ab"});
            }
            if (!typed) {
                int chars = 0;
                for (const std::string& c : b.calls) chars += c == "char 97" || c == "char 98";
                if (chars == 2) {
                    typed = true;
                    if (user > 0) wait_exit(user);
                    user = spawn({"xdotool", "key", "ctrl+q"});  // the Quit item
                }
            }
            if (ticks > 600) cocoa::quit();  // ten seconds: give up
        };
        cocoa::run(w);
        if (user > 0) wait_exit(user);
        if (reader.joinable()) reader.join();
        EXPECT_EQ(pasted, "h\xc3\xa9llo \xe4\xb8\x96\xe7\x95\x8c");
        EXPECT_TRUE(typed);
        EXPECT_LT(ticks, 600u);
        std::string id = std::to_string(w);
        std::vector<std::string> input;
        for (const std::string& c : b.calls)
            if (c.rfind("down", 0) == 0 || c.rfind("up", 0) == 0 || c.rfind("key", 0) == 0 || c.rfind("char", 0) == 0)
                input.push_back(c);
        std::vector<std::string> want = {"down " + id + " 50,40 0", "up " + id + " 50,40 0", "key A 0", "char 97",
                                         "key B 0", "char 98"};
        EXPECT_EQ(input, want);
        EXPECT_FALSE(cocoa::is_running());

        // The window's picture is the frame, pixel for pixel.
        int rc = wait_exit(spawn({"/usr/bin/convert", "xwd:" + shot + ".xwd", "png:" + shot + ".png"}));
        ASSERT_EQ(rc, 0);
        auto img = tavun::image_codec::decode_png(read_file(shot + ".png"));
        ASSERT_TRUE(img);
        EXPECT_EQ(img->width, 200u);
        EXPECT_EQ(img->height, 100u);
        if (img->pixels.size() == frame.pixels.size()) {
            size_t differ = 0;
            for (size_t i = 0; i < frame.pixels.size(); ++i) differ += (img->pixels[i] | 0xFF000000u) != frame.pixels[i];
            EXPECT_EQ(differ, 0u);
        }
        // The screen capture: the frame, pixel for pixel; the rectangle off
        // the 640 x 480 screen is the capture-failure text.
        EXPECT_EQ(captured.error, "");
        EXPECT_EQ(captured.image.width, 200u);
        EXPECT_EQ(captured.image.height, 100u);
        size_t wrong = 0, first = SIZE_MAX;
        for (size_t i = 0; i < captured.image.pixels.size() && i < frame.pixels.size(); ++i)
            if (captured.image.pixels[i] != frame.pixels[i]) wrong++, first = std::min(first, i);
        EXPECT_EQ(wrong, 0u) << "first at " << first << ": " << std::hex
                             << (first < frame.pixels.size() ? captured.image.pixels[first] : 0) << " for "
                             << (first < frame.pixels.size() ? frame.pixels[first] : 0);
        EXPECT_EQ(outside.error,
                  "Screen: capture failed (the rectangle is off the screen, or the X server gave no image of it)");
        std::filesystem::remove(shot + ".xwd");
        std::filesystem::remove(shot + ".png");
        ws::install(nullptr);
    });
    t.join();
}

// ---- the client end to end: a tree built through the ui_ entries, run by
// ui_app_run on a real X server, used through xdotool ----

struct Desktop {
    int clicks = 0;
    // The dialog opened after the picture: when, the xdotool run on its
    // buttons, and the label of the button it ended with.
    Pval dialog{0, TAVUN_T_NULL};
    uint64_t dialog_at = 0;
    pid_t dialog_user = -1;
    std::string dialog_result;
    uint64_t ticks = 0;
    Pval button{0, TAVUN_T_NULL}, field{0, TAVUN_T_NULL}, label{0, TAVUN_T_NULL};
    WidgetId window = 0;
    std::string shot;
    pid_t user = -1;
    int user_rc = -2;
    uint64_t settled_at = 0;  // the tick the callback and the text were seen
    bool pictured = false;
    std::string text_when_pictured;
    int xwd_rc = -1;
    std::vector<uint32_t> shown, rendered;
    uint32_t shown_width = 0, shown_height = 0;
};
Desktop* g_desktop = nullptr;

Pval desktop_clicked() {
    g_desktop->clicks++;
    return tavun::value::null();
}

Pval desktop_dialog_result(Pval, Pval label) {
    g_desktop->dialog_result = std::string(tavun::value::string_bytes(label));
    return tavun::value::null();
}

// Where a press lands on the open dialog's button `label` (the input
// layer's hit test: the buttons' row lies between 60 and 24 points above
// the dialog's bottom edge).
std::optional<std::pair<int32_t, int32_t>> dialog_button_at(const std::string& label) {
    return with_context([&](UiContext& c) -> std::optional<std::pair<int32_t, int32_t>> {
        const WidgetNode* d = c.find(g_desktop->dialog.payload);
        const auto* k = d ? std::get_if<kinds::Dialog>(&d->kind) : nullptr;
        if (!k || !k->open) return std::nullopt;
        const auto spans = tavun::ui::render::dialog_buttons_at(c.scale, k->buttons, d->rect.x, d->rect.width);
        for (size_t b = 0; b < spans.size() && b < k->buttons.size(); b++)
            if (k->buttons[b] == label) return std::pair{spans[b].x + spans[b].width / 2, d->rect.y + d->rect.height - 42};
        return std::nullopt;
    });
}

std::string field_text() {
    const Pval text = ui_textfield_get_text(g_desktop->field);
    return std::string(tavun::value::string_bytes(text));
}

Rect rect_of(Pval handle) {
    return with_context([&](UiContext& c) {
        const WidgetNode* n = c.find(handle.payload);
        return n ? n->rect : Rect{};
    });
}

// Runs once a tick from the UI main queue (it posts itself again): it plays
// the user through xdotool, then pictures the window and quits.
Pval desktop_step() {
    if (!g_desktop) return tavun::value::null();
    Desktop& d = *g_desktop;
    ++d.ticks;
    const std::vector<cocoa::CWin> open = cocoa::windows();
    const ws::Handle h = open.empty() ? 0 : open[0].window;
    if (d.ticks == 15 && h) {
        // Mapped and drawn by now: click the button with the middle button
        // (which does nothing) and the left one, then into the field, and
        // type.
        const Rect b = rect_of(d.button), f = rect_of(d.field);
        d.user = spawn({"xdotool", "mousemove", "--window", std::to_string(h), std::to_string(b.x + b.width / 2),
                        std::to_string(b.y + b.height / 2), "click", "2", "click", "1", "mousemove", "--window", std::to_string(h),
                        std::to_string(f.x + 8), std::to_string(f.y + f.height / 2), "click", "1", "type", "ab"});
    }
    if (d.user > 0 && d.user_rc == -2) {
        int status = 0;
        if (::waitpid(d.user, &status, WNOHANG) == d.user) d.user_rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (!d.settled_at && d.user_rc != -2 && d.clicks > 0 && field_text() == "ab") {
        d.settled_at = d.ticks;
        // A change made by a queued task, not by an input event: the next
        // tick asks for a new frame all the same.
        ui_text_set_content(d.label, tavun::value::from_str("Typed"));
    }
    // A few ticks later every event has been handled and drawn: the picture
    // of the window, the frame last shown and a fresh render of the tree.
    if (d.settled_at && !d.pictured && d.ticks >= d.settled_at + 5 && h) {
        d.pictured = true;
        d.text_when_pictured = field_text();
        d.xwd_rc = wait_exit(spawn({"xwd", "-silent", "-id", std::to_string(h), "-out", d.shot + ".xwd"}));
        d.shown = open[0].pixels;
        with_context([&](UiContext& c) {
            tavun::ui::render::render_window(c, d.window);
            const tavun::canvas::Framebuffer& fb = c.framebuffers.at(d.window);
            d.rendered = fb.pixels;
            d.shown_width = static_cast<uint32_t>(fb.width);
            d.shown_height = static_cast<uint32_t>(fb.height);
        });
        // Then a dialog.
        Pval args[] = {tavun::value::from_str("Remove"), tavun::value::from_str("Remove the file?"),
                       tavun_new_array(), tavun::value::integer(static_cast<int64_t>(
                                              reinterpret_cast<uintptr_t>(&desktop_dialog_result)))};
        args[2] = tavun_array_push(args[2], tavun::value::from_str("Cancel"));
        args[2] = tavun_array_push(args[2], tavun::value::from_str("OK"));
        d.dialog = tavun_new_builtin_object("Dialog", 6, args, 4);
        tavun_call_method_dynamic(d.dialog, "open", 4, nullptr, 0);
        d.dialog_at = d.ticks;
    }
    // Laid out and drawn by now: the middle button on "OK" (nothing), then
    // the left one on "Cancel".
    if (d.dialog_at && d.dialog_user == -1 && d.ticks >= d.dialog_at + 5 && h) {
        const auto ok = dialog_button_at("OK"), cancel = dialog_button_at("Cancel");
        d.dialog_user = ok && cancel ? spawn({"xdotool", "mousemove", "--window", std::to_string(h),
                                              std::to_string(ok->first), std::to_string(ok->second), "click", "2",
                                              "mousemove", "--window", std::to_string(h), std::to_string(cancel->first),
                                              std::to_string(cancel->second), "click", "1"})
                                     : 0;
    }
    if (d.dialog_user != -1 && (!d.dialog_result.empty() || d.dialog_user == 0)) {
        if (d.dialog_user > 0) wait_exit(d.dialog_user);
        wait_exit(spawn({"xdotool", "key", "ctrl+q"}));  // the Quit item
        return tavun::value::null();  // the last step: nothing stays queued
    }
    if (d.ticks > 900) {
        cocoa::quit();  // fifteen seconds: give up
        return tavun::value::null();
    }
    tavun::ui::queue::post(tavun::value::integer(static_cast<int64_t>(reinterpret_cast<uintptr_t>(&desktop_step))),
                           tavun::value::null());
    return tavun::value::null();
}

TEST(CocoaX11, TheClientRunsEndToEndOnARealServer) {
    const bool tools[] = {have_program("Xvfb"), have_program("xdotool"), have_program("xwd"),
                          have_program("/usr/bin/convert")};
    for (bool present : tools) {
        if (!present) {
            if (ci()) FAIL() << "Xvfb, xdotool, xwd or ImageMagick's convert is missing";
            GTEST_SKIP() << "Xvfb, xdotool, xwd or ImageMagick's convert is not installed";
        }
    }
    Xvfb server;
    ASSERT_TRUE(server.start()) << "Xvfb did not start";
    std::thread t([&] {
        ::setenv("DISPLAY", server.display().c_str(), 1);
        ::unsetenv("UI_HEADLESS");
        ::unsetenv("TAVUN_UI_HEADLESS");
        ws::install(nullptr);  // chosen afresh: the X11 system
        testsupport::install_test_guards();
        Desktop d;
        g_desktop = &d;
        d.shot = (std::filesystem::temp_directory_path() / ("tavun_desktop_" + std::to_string(::getpid()))).string();
        auto fn = [](const char* name, Pval (*f)()) {
            tavun::callable::register_function(name, reinterpret_cast<const void*>(f), 0, 0);
            return tavun::value::integer(static_cast<int64_t>(reinterpret_cast<uintptr_t>(f)));
        };
        const Pval clicked = fn("desktop_clicked", &desktop_clicked);
        tavun::callable::register_function("desktop_dialog_result",
                                           reinterpret_cast<const void*>(&desktop_dialog_result), 2, 0);
        const Pval step = fn("desktop_step", &desktop_step);

        const Pval win = ui_window_create(tavun::value::from_str("Desktop"), tavun::value::integer(240),
                                          tavun::value::integer(120));
        d.window = win.payload;
        const Pval column = ui_column_create(tavun::value::integer(8), tavun::value::integer(10));
        d.button = ui_button_create(tavun::value::from_str("Press"), clicked);
        d.field = ui_textfield_create(tavun::value::from_str("type here"), tavun::value::absent());
        ui_container_add_child(column, d.button);
        ui_container_add_child(column, d.field);
        d.label = ui_text_create(tavun::value::from_str("Waiting"));
        ui_container_add_child(column, d.label);
        ui_window_set_content(win, column);
        ASSERT_TRUE(tavun::ui::queue::post(step, tavun::value::null()));

        const Pval rc = ui_app_run(win);
        EXPECT_EQ(type_code(rc), TAVUN_T_INT);
        EXPECT_STREQ(ws::current().name(), "x11");
        EXPECT_FALSE(cocoa::is_running());
        EXPECT_LE(d.ticks, 900u) << "the loop gave up";
        EXPECT_EQ(tavun::ui::queue::queued(), 0u);  // the last step posted no other
        EXPECT_EQ(d.user_rc, 0);
        EXPECT_EQ(d.clicks, 1);
        EXPECT_EQ(d.dialog_result, "Cancel");
        EXPECT_EQ(field_text(), "ab");
        ASSERT_TRUE(d.pictured);
        EXPECT_EQ(d.text_when_pictured, "ab");

        // The frame shown is the renderer's (not the bare background) and
        // up to date, the label's change included: a fresh render of the
        // tree at that moment gives the same pixels, and they are not all
        // one colour.
        ASSERT_EQ(d.shown_width, 240u);
        ASSERT_EQ(d.shown_height, 120u);
        ASSERT_EQ(d.shown.size(), size_t{240} * 120);
        EXPECT_TRUE(d.shown == d.rendered);
        size_t unlike = 0;
        for (uint32_t p : d.shown) unlike += p != d.shown[0];
        EXPECT_GT(unlike, 100u);

        // The window's picture is that frame, pixel for pixel (the frame is
        // opaque; xwd carries no alpha).
        EXPECT_EQ(d.xwd_rc, 0);
        ASSERT_EQ(wait_exit(spawn({"/usr/bin/convert", "xwd:" + d.shot + ".xwd", "png:" + d.shot + ".png"})), 0);
        auto img = tavun::image_codec::decode_png(read_file(d.shot + ".png"));
        ASSERT_TRUE(img);
        EXPECT_EQ(img->width, 240u);
        EXPECT_EQ(img->height, 120u);
        if (img->pixels.size() == d.shown.size()) {
            size_t differ = 0, first = SIZE_MAX;
            for (size_t i = 0; i < d.shown.size(); ++i)
                if ((img->pixels[i] | 0xFF000000u) != d.shown[i]) differ++, first = std::min(first, i);
            EXPECT_EQ(differ, 0u) << "first at " << first;
            if (differ) {
                tavun::image_codec::RgbaImage out;
                out.width = 240;
                out.height = 120;
                out.pixels = d.shown;
                if (auto png = tavun::image_codec::encode_png(out)) {
                    std::ofstream(d.shot + ".frame.png", std::ios::binary) << *png;
                    ADD_FAILURE() << "the frame is at " << d.shot << ".frame.png, the picture at " << d.shot << ".png";
                }
                g_desktop = nullptr;
                ws::install(nullptr);
                ::unsetenv("DISPLAY");
                return;
            }
        }
        std::filesystem::remove(d.shot + ".xwd");
        std::filesystem::remove(d.shot + ".png");
        g_desktop = nullptr;
        ws::install(nullptr);
        ::unsetenv("DISPLAY");
    });
    t.join();
}

// A focused text field on a real server: each blink of its caret repaints
// the field's rectangle grown by 6 and puts that area alone to the window,
// one image per blink, not the whole window; the screen still shows the
// whole frame. A blink during which the server exposed the window (which
// puts it whole) is not counted. The test watches from the tick's title
// poll, which marks nothing (a task drained from the main queue would
// repaint the whole window).
struct Blinks {
    uint64_t ticks = 0, phase = 0;
    Pval field{0, TAVUN_T_NULL};
    bool blinked = false;
    uint64_t puts = 0, pixels = 0, exposures = 0;  // the counts when the last blink was seen
    std::vector<std::pair<uint64_t, uint64_t>> measured;  // (images, pixels) of each clean blink
    Rect field_rect;
    std::vector<uint32_t> shown, screen;
};
Blinks* g_blinks = nullptr;

void blinks_tick() {
    namespace work = tavun::support::work;
    Blinks& b = *g_blinks;
    ++b.ticks;
    // The blink seen at the last tick was put in the display cycle since.
    const uint64_t puts = work::read(work::X11_PUTS), pixels = work::read(work::X11_PUT_PIXELS),
                   exposures = work::read(work::X11_EXPOSURES);
    if (b.blinked && exposures == b.exposures && exposures > 0) b.measured.emplace_back(puts - b.puts, pixels - b.pixels);
    // The clock advanced in this tick, before this poll: a new phase is a
    // blink this tick paints.
    const uint64_t clock = with_context([](UiContext& c) { return c.clock; });
    b.blinked = b.ticks > 1 && clock / 530 != b.phase;
    b.phase = clock / 530;
    b.puts = puts, b.pixels = pixels, b.exposures = exposures;
    // The window shows the frame last drawn until this tick's display cycle.
    const std::vector<cocoa::CWin> open = cocoa::windows();
    if (b.measured.size() >= 3 && !open.empty()) {
        b.field_rect = rect_of(b.field);
        b.shown = open[0].pixels;
        std::optional<ws::Point> at = ws::current().view_to_screen(open[0].window, ws::Point{0, 0});
        if (at) {
            ws::Capture c = ws::current().capture(at->x, 480 - at->y, 240, 120);
            if (c.status == ws::Capture::Ok) b.screen = c.pixels;
        }
        cocoa::quit();
    }
    if (clock > 15000) cocoa::quit();  // fifteen seconds of the UI's clock: give up
}

// Posted once: focuses the field and starts watching the ticks.
Pval blinks_start() {
    if (!g_blinks) return tavun::value::null();
    tavun_call_method_dynamic(g_blinks->field, "focus", 5, nullptr, 0);
    std::function<void()> poll = cocoa::toolkit().poll_titles;
    cocoa::toolkit().poll_titles = [poll] {
        if (poll) poll();
        if (g_blinks) blinks_tick();
    };
    return tavun::value::null();
}

TEST(CocoaX11, ACaretBlinkPutsOnlyItsField) {
    if (!have_program("Xvfb")) {
        if (ci()) FAIL() << "Xvfb is missing";
        GTEST_SKIP() << "Xvfb is not installed";
    }
    Xvfb server;
    ASSERT_TRUE(server.start()) << "Xvfb did not start";
    std::thread t([&] {
        ::setenv("DISPLAY", server.display().c_str(), 1);
        ::unsetenv("UI_HEADLESS");
        ::unsetenv("TAVUN_UI_HEADLESS");
        ::unsetenv("TAVUN_X11_SHM");
        ws::install(nullptr);  // chosen afresh: the X11 system
        testsupport::install_test_guards();
        Blinks b;
        g_blinks = &b;
        tavun::callable::register_function("blinks_start", reinterpret_cast<const void*>(&blinks_start), 0, 0);
        const Pval step = tavun::value::integer(static_cast<int64_t>(reinterpret_cast<uintptr_t>(&blinks_start)));
        const Pval win = ui_window_create(tavun::value::from_str("Blinks"), tavun::value::integer(240),
                                          tavun::value::integer(120));
        const Pval column = ui_column_create(tavun::value::integer(8), tavun::value::integer(10));
        b.field = ui_textfield_create(tavun::value::from_str("search"), tavun::value::absent());
        ui_container_add_child(column, ui_text_create(tavun::value::from_str("Above")));
        ui_container_add_child(column, b.field);
        ui_container_add_child(column, ui_text_create(tavun::value::from_str("Below")));
        ui_window_set_content(win, column);
        ASSERT_TRUE(tavun::ui::queue::post(step, tavun::value::null()));
        ui_app_run(win);
        EXPECT_STREQ(ws::current().name(), "x11");
        ASSERT_GE(b.measured.size(), 3u) << "the loop gave up";
        const Rect f = b.field_rect;
        ASSERT_GT(f.width, 0);
        const int64_t x0 = std::max(f.x - 6, 0), y0 = std::max(f.y - 6, 0);
        const int64_t x1 = std::min(f.x + f.width + 6, 240), y1 = std::min(f.y + f.height + 6, 120);
        const uint64_t area = uint64_t((x1 - x0) * (y1 - y0));
        for (const auto& [images, pixels] : b.measured) {
            EXPECT_EQ(images, 1u);
            EXPECT_EQ(pixels, area) << "the field's rectangle grown by 6, not the window's " << 240 * 120;
        }
        ASSERT_EQ(b.shown.size(), size_t{240} * 120);
        EXPECT_TRUE(b.screen == b.shown) << "the screen shows the whole last frame";
        g_blinks = nullptr;
        ws::install(nullptr);
        ::unsetenv("DISPLAY");
    });
    t.join();
}

// An idle window: the loop sleeps (no tick, no wake-up) until an X event,
// a post from another thread or a timer of its UI is due; before, it ticked
// sixty times a second whatever happened.
struct Idle {
    std::atomic<pid_t> tid{0};
    std::atomic<int> timer_calls{0};
    std::atomic<bool> quit{false};
    uint64_t timer = 0;
};
Idle* g_idle = nullptr;

Pval idle_started() {
    g_idle->tid = static_cast<pid_t>(::syscall(SYS_gettid));
    return tavun::value::null();
}
Pval idle_timer_fired() {
    g_idle->timer_calls++;
    return tavun::value::null();
}
Pval idle_arm_timer() {
    g_idle->timer = tavun::ui::anim::set_timer(
        200, true, tavun::value::integer(static_cast<int64_t>(reinterpret_cast<uintptr_t>(&idle_timer_fired))));
    return tavun::value::null();
}
Pval idle_disarm_timer() {
    tavun::ui::anim::clear_timer(g_idle->timer);
    return tavun::value::null();
}
Pval idle_quit() {
    g_idle->quit = true;
    cocoa::quit();
    return tavun::value::null();
}

// Posts from a thread of its own: like the loop's thread, bound to no
// collector heap, so the loop takes the task (the test's main thread may be
// bound to one).
void post_from_another_thread(Pval callable) {
    std::thread([callable] { tavun::ui::queue::post(callable, tavun::value::null()); }).join();
}

// The thread's context switches so far, voluntary and not.
long switches_of(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    long n = 0;
    while (std::getline(in, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
            n += std::stol(line.substr(line.find(':') + 1));
    return n;
}

TEST(CocoaX11, AnIdleWindowSleepsUntilAnEventAPostOrATimer) {
    if (!have_program("Xvfb")) {
        if (ci()) FAIL() << "Xvfb is missing";
        GTEST_SKIP() << "Xvfb is not installed";
    }
    Xvfb server;
    ASSERT_TRUE(server.start()) << "Xvfb did not start";
    Idle idle;
    g_idle = &idle;
    auto callable = [](const char* name, Pval (*f)()) {
        tavun::callable::register_function(name, reinterpret_cast<const void*>(f), 0, 0);
        return tavun::value::integer(static_cast<int64_t>(reinterpret_cast<uintptr_t>(f)));
    };
    callable("idle_timer_fired", &idle_timer_fired);  // the timer's callback, a registered entry
    std::thread t([&] {
        ::setenv("DISPLAY", server.display().c_str(), 1);
        ::unsetenv("UI_HEADLESS");
        ::unsetenv("TAVUN_UI_HEADLESS");
        ws::install(nullptr);
        testsupport::install_test_guards();
        const Pval win = ui_window_create(tavun::value::from_str("Idle"), tavun::value::integer(200),
                                          tavun::value::integer(80));
        ui_window_set_content(win, ui_text_create(tavun::value::from_str("Nothing moves here")));
        ASSERT_TRUE(tavun::ui::queue::post(callable("idle_started", &idle_started), tavun::value::null()));
        ui_app_run(win);
        ws::install(nullptr);
        ::unsetenv("DISPLAY");
    });
    for (int i = 0; i < 10000 && idle.tid == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_NE(idle.tid, 0);
    // Past the second of ticks that follows the start's events.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const long before = switches_of(idle.tid);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_LE(switches_of(idle.tid) - before, 2) << "an idle window keeps waking up";

    // A repeating timer of 200 ms wakes the loop for each firing, and only
    // while it is set.
    post_from_another_thread(callable("idle_arm_timer", &idle_arm_timer));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_GE(idle.timer_calls.load(), 8);
    post_from_another_thread(callable("idle_disarm_timer", &idle_disarm_timer));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const int fired = idle.timer_calls.load();
    const long quiet = switches_of(idle.tid);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(idle.timer_calls.load(), fired);
    EXPECT_LE(switches_of(idle.tid) - quiet, 2);

    // A post from this thread wakes the sleeping loop, which runs it.
    post_from_another_thread(callable("idle_quit", &idle_quit));
    for (int i = 0; i < 10000 && !idle.quit; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(idle.quit) << "the post did not wake the loop";
    if (!idle.quit) {
        // An X event ends the sleep all the same, so the test can end.
        ::setenv("DISPLAY", server.display().c_str(), 1);
        wait_exit(spawn({"xdotool", "mousemove", "5", "5"}));
    }
    t.join();
    g_idle = nullptr;
}

}  // namespace

namespace {

// Key symbols of the keyboard maps the X server hands over: the legacy
// ranges of Latin-2, Cyrillic, Greek, Hebrew, Thai and the currency block
// type their characters, as do the Unicode range, Latin-1, the keypad and
// the control keys; function and dead keys type nothing.
TEST(CocoaX11, KeySymbolsTypeTheirCharacters) {
    struct Row {
        unsigned long sym;
        const char* text;
    };
    const Row rows[] = {
        {0x61, "a"},          {0xe9, "\xc3\xa9"},          {0x1b1, "\xc4\x85"},  // aogonek (Polish)
        {0x1b3, "\xc5\x82"},  // lstroke
        {0x6c1, "\xd0\xb0"},  // Cyrillic_a
        {0x6f1, "\xd0\xaf"},  // Cyrillic_YA
        {0x7e1, "\xce\xb1"},  // Greek_alpha
        {0xce0, "\xd7\x90"},  // hebrew_aleph
        {0xda1, "\xe0\xb8\x81"},  // Thai_kokai
        {0x20ac, "\xe2\x82\xac"},  // EuroSign
        {0x1000430, "\xd0\xb0"},   // U+0430 given directly
        {0xffb7, "7"},             // KP_7
        {0xff0d, "\r"},        {0xff09, "\t"},      {0xff1b, "\x1b"},
        {0xffbe, ""},  // F1
        {0xfe51, ""},  // dead_acute
        {0xff51, ""},  // Left
    };
    for (const Row& r : rows) EXPECT_EQ(ws::keysym_text(r.sym), r.text) << std::hex << r.sym;
}

}  // namespace

namespace {

// A paste larger than one request travels in chunks (INCR) both ways: 1 MiB
// that xclip holds on CLIPBOARD arrives whole, a small one in one piece, and
// xclip reads 1 MiB this client holds while its loop answers.
TEST(CocoaX11, LargePastesArriveInChunks) {
    if (!have_program("Xvfb") || !have_program("xclip")) {
        if (ci()) FAIL() << "Xvfb or xclip is missing";
        GTEST_SKIP() << "Xvfb or xclip is not installed";
    }
    Xvfb server;
    ASSERT_TRUE(server.start()) << "Xvfb did not start";
    std::thread t([&] {
        ::setenv("DISPLAY", server.display().c_str(), 1);
        std::string why;
        std::unique_ptr<ws::WindowSystem> x = ws::open_x11(why);
        ASSERT_NE(x, nullptr) << why;
        const std::string dir = ::testing::TempDir();
        for (size_t size : {size_t{1} << 20, size_t{37}}) {
            std::string text;
            for (size_t k = 0; k < size; ++k) text += static_cast<char>('a' + (k * 7919 % 26));
            const std::string file = dir + "paste_" + std::to_string(size) + ".txt";
            std::ofstream(file, std::ios::binary) << text;
            // xclip serves the selection from the background until one paste took it.
            ASSERT_EQ(wait_exit(spawn({"xclip", "-selection", "clipboard", "-loops", "1", "-i", file})), 0);
            std::optional<std::string> pasted;
            for (int k = 0; k < 50 && !pasted; ++k) {
                pasted = x->pasteboard_read("public.utf8-plain-text");
                if (!pasted) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            ASSERT_TRUE(pasted) << size;
            EXPECT_EQ(pasted->size(), text.size());
            EXPECT_TRUE(*pasted == text) << size;
            std::filesystem::remove(file);
        }

        // This client as the owner.
        Bench b;
        ws::install(std::move(x));
        WidgetId w = make_window("Owner", 120, 80);
        std::string big;
        for (size_t k = 0; k < (size_t{1} << 20); ++k) big += static_cast<char>('A' + (k * 31 % 26));
        const std::string out = dir + "copied.txt";
        pid_t reader = -1;
        int reader_rc = -2;
        uint64_t ticks = 0;
        cocoa::toolkit().drain_main_queue = [&] {
            ++ticks;
            if (ticks == 3) {
                cocoa::clipboard_set(big);
                reader = spawn({"sh", "-c", "exec xclip -selection clipboard -o > " + out});
            }
            if (reader > 0 && reader_rc == -2) {
                int status = 0;
                if (::waitpid(reader, &status, WNOHANG) == reader) {
                    reader_rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                    cocoa::quit();
                }
            }
            if (ticks > 600) cocoa::quit();  // ten seconds: give up
        };
        cocoa::run(w);
        if (reader > 0 && reader_rc == -2) reader_rc = wait_exit(reader);
        EXPECT_EQ(reader_rc, 0);
        const std::string copied = read_file(out);
        EXPECT_EQ(copied.size(), big.size());
        EXPECT_TRUE(copied == big);
        std::filesystem::remove(out);
        ws::install(nullptr);
        ::unsetenv("DISPLAY");
    });
    t.join();
}

}  // namespace

namespace {

// A drag started from a press moves the window with the pointer; without
// a window manager (Xvfb has none) the presenter moves it itself, and the
// view sees no moves meanwhile.
TEST(CocoaX11, AWindowDragFollowsThePointer) {
    if (!have_program("Xvfb") || !have_program("xdotool")) {
        if (ci()) FAIL() << "Xvfb or xdotool is missing";
        GTEST_SKIP() << "Xvfb or xdotool is not installed";
    }
    Xvfb server;
    ASSERT_TRUE(server.start()) << "Xvfb did not start";
    std::thread t([&] {
        ::setenv("DISPLAY", server.display().c_str(), 1);
        std::string why;
        std::unique_ptr<ws::WindowSystem> x = ws::open_x11(why);
        ASSERT_NE(x, nullptr) << why;
        Bench b;
        ws::install(std::move(x));
        WidgetId w = make_window("Drag", 200, 100);
        uint64_t ticks = 0;
        pid_t user = -1;
        bool started = false, moved_views = false;
        std::optional<ws::Point> before, after;
        uint64_t done_at = 0;
        cocoa::toolkit().drain_main_queue = [&] {
            ++ticks;
            ws::Handle h = cocoa::windows().empty() ? 0 : cocoa::windows()[0].window;
            if (ticks == 10 && h) {
                before = ws::current().view_to_screen(h, ws::Point{0, 0});
                user = spawn({"xdotool", "mousemove", "--window", std::to_string(h), "50", "40", "mousedown", "1"});
            }
            bool pressed = false;
            for (const std::string& c : b.calls) pressed |= c.rfind("down ", 0) == 0;
            if (pressed && !started) {
                started = true;
                if (user > 0) wait_exit(user);
                b.calls.clear();
                cocoa::start_window_drag(w);
                user = spawn({"xdotool", "mousemove_relative", "--", "30", "20", "mouseup", "1"});
            }
            if (started && !done_at && user > 0) {
                int status = 0;
                if (::waitpid(user, &status, WNOHANG) == user) {
                    user = -1;
                    done_at = ticks;
                }
            }
            if (done_at && ticks == done_at + 10) {
                after = ws::current().view_to_screen(h, ws::Point{0, 0});
                for (const std::string& c : b.calls) moved_views |= c.rfind("move ", 0) == 0;
                cocoa::quit();
            }
            if (ticks > 600) cocoa::quit();
        };
        cocoa::run(w);
        if (user > 0) wait_exit(user);
        ASSERT_TRUE(before && after);
        EXPECT_EQ(after->x - before->x, 30);
        EXPECT_EQ(after->y - before->y, -20);  // screen points have y up
        EXPECT_FALSE(moved_views);
        ws::install(nullptr);
        ::unsetenv("DISPLAY");
    });
    t.join();
}

// The left and right buttons of a click reach the toolkit as its buttons 0
// and 2; the middle button reaches nothing, as the view takes no other
// presses.
TEST(CocoaX11, OnlyTheLeftAndRightButtonsReachTheToolkit) {
    if (!have_program("Xvfb") || !have_program("xdotool")) {
        if (ci()) FAIL() << "Xvfb or xdotool is missing";
        GTEST_SKIP() << "Xvfb or xdotool is not installed";
    }
    Xvfb server;
    ASSERT_TRUE(server.start()) << "Xvfb did not start";
    std::thread t([&] {
        ::setenv("DISPLAY", server.display().c_str(), 1);
        std::string why;
        std::unique_ptr<ws::WindowSystem> x = ws::open_x11(why);
        ASSERT_NE(x, nullptr) << why;
        Bench b;
        ws::install(std::move(x));
        WidgetId w = make_window("Buttons", 200, 100);
        uint64_t ticks = 0;
        pid_t user = -1;
        std::vector<std::string> presses;
        const std::string moved_on = "move " + std::to_string(w) + " 60,40";
        cocoa::toolkit().drain_main_queue = [&] {
            ++ticks;
            ws::Handle h = cocoa::windows().empty() ? 0 : cocoa::windows()[0].window;
            if (ticks >= 10 && h && user == -1) {
                // The pointer moves on after the clicks: once the view sees
                // that move, every press before it has been handled.
                user = spawn({"xdotool", "mousemove", "--window", std::to_string(h), "50", "40", "click", "1", "click",
                              "2", "click", "3", "mousemove", "--window", std::to_string(h), "60", "40"});
                if (user < 0) {
                    user = 0;  // not started: nothing to wait for
                    cocoa::quit();
                }
            }
            for (const std::string& c : b.take_calls()) {
                if (c.rfind("down ", 0) == 0 || c.rfind("up ", 0) == 0) presses.push_back(c);
                if (c == moved_on) cocoa::quit();
            }
            if (ticks > 600) cocoa::quit();
        };
        cocoa::run(w);
        if (user > 0) {
            EXPECT_EQ(wait_exit(user), 0);
        }
        std::vector<std::string> want;
        for (const char* button : {"0", "2"})
            for (const char* phase : {"down ", "up "})
                want.push_back(phase + std::to_string(w) + " 50,40 " + button);
        EXPECT_EQ(presses, want);
        ws::install(nullptr);
        ::unsetenv("DISPLAY");
    });
    t.join();
}

}  // namespace

namespace {

// The local paths of dropped URI lists.
TEST(CocoaX11, DroppedUrisBecomeLocalPaths) {
    using P = std::vector<std::optional<std::string>>;
    EXPECT_EQ(ws::drop_paths("file:///tmp/a%20b.txt\r\nfile://localhost/srv/c\r\n"), (P{"/tmp/a b.txt", "/srv/c"}));
    EXPECT_EQ(ws::drop_paths("# a comment\nfile:///x\n"), (P{"/x"}));
    EXPECT_EQ(ws::drop_paths("file://elsewhere/x\r\nhttp://example.com/\r\nfile:///bad%2\r\nfile:///nul%00\r\n"),
              (P{std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(ws::drop_paths("file:///%E4%B8%96\r\n"), (P{"/\xe4\xb8\x96"}));
    EXPECT_TRUE(ws::drop_paths("").empty());
}

// Files dropped from another client through XDND (a python3 source of the
// test's own): the position is accepted as a copy, the view gets the local
// paths (other hosts and schemes left out), and the source hears the drop
// was taken.
TEST(CocoaX11, FilesDroppedThroughXdnd) {
    if (!have_program("Xvfb")) {
        if (ci()) FAIL() << "Xvfb is missing";
        GTEST_SKIP() << "Xvfb is not installed";
    }
    Xvfb server;
    ASSERT_TRUE(server.start()) << "Xvfb did not start";
    std::thread t([&] {
        ::setenv("DISPLAY", server.display().c_str(), 1);
        std::string why;
        std::unique_ptr<ws::WindowSystem> x = ws::open_x11(why);
        ASSERT_NE(x, nullptr) << why;
        Bench b;
        ws::install(std::move(x));
        WidgetId w = make_window("Drop", 200, 100);
        const std::string out = ::testing::TempDir() + "xdnd_source.out";
        uint64_t ticks = 0;
        pid_t source = -1;
        int source_rc = -2;
        cocoa::toolkit().drain_main_queue = [&] {
            ++ticks;
            ws::Handle h = cocoa::windows().empty() ? 0 : cocoa::windows()[0].window;
            if (ticks == 10 && h)
                source = spawn({"sh", "-c",
                                "exec python3 " + std::string(TAVUN_TEST_SOURCE_DIR) + "/ui_cocoa/data/xdnd_source.py " +
                                    std::to_string(h) +
                                    " 'file:///tmp/a%20b.txt\r\nfile://elsewhere/x\r\nfile:///tmp/c.txt\r\n' > " + out});
            if (source > 0 && source_rc == -2) {
                int status = 0;
                if (::waitpid(source, &status, WNOHANG) == source) {
                    source_rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                    cocoa::quit();
                }
            }
            if (ticks > 900) cocoa::quit();
        };
        cocoa::run(w);
        if (source > 0 && source_rc == -2) source_rc = wait_exit(source);
        EXPECT_EQ(source_rc, 0);
        EXPECT_EQ(read_file(out), "status (1, True) finished 1 True\n");
        std::vector<std::string> drops;
        for (const std::string& c : b.calls)
            if (c.rfind("drop ", 0) == 0) drops.push_back(c);
        EXPECT_EQ(drops, std::vector<std::string>{"drop " + std::to_string(w) + " /tmp/a b.txt /tmp/c.txt"});
        std::filesystem::remove(out);
        ws::install(nullptr);
        ::unsetenv("DISPLAY");
    });
    t.join();
}

}  // namespace

namespace {

// The screen's pixels at every TrueColor layout the server may use: two
// pixels, pure red and a mixed colour, in each pixel size and byte order;
// channels of fewer than eight bits scale to the full range (rounded); a
// colormapped layout's values are looked up in its colormap; a layout
// without colour masks or colormap, of part-byte pixels or with rows
// shorter than their pixels gives nothing.
TEST(CocoaX11, ScreenPixelsOfEveryLayout) {
    struct Case {
        const char* name;
        int bpp;
        bool msb;
        unsigned long r, g, b;
        std::vector<unsigned char> bytes;  // the two pixels, then any row padding
        uint32_t second;
    };
    const Case cases[] = {
        {"32 LSB", 32, false, 0xFF0000, 0xFF00, 0xFF, {0, 0, 0xFF, 0, 0x30, 0x20, 0x10, 0}, 0xFF102030},
        {"32 MSB", 32, true, 0xFF0000, 0xFF00, 0xFF, {0, 0xFF, 0, 0, 0, 0x10, 0x20, 0x30}, 0xFF102030},
        {"24 packed LSB", 24, false, 0xFF0000, 0xFF00, 0xFF, {0, 0, 0xFF, 0x30, 0x20, 0x10, 0, 0}, 0xFF102030},
        {"24 packed MSB", 24, true, 0xFF0000, 0xFF00, 0xFF, {0xFF, 0, 0, 0x10, 0x20, 0x30, 0, 0}, 0xFF102030},
        // 10 bits a channel: 1023 is 255, 512 is 128, 256 is 64.
        {"30 LSB", 32, false, 0x3FF00000, 0xFFC00, 0x3FF, {0, 0, 0xF0, 0x3F, 0x00, 0x01, 0x08, 0x20}, 0xFF808040},
        // 5-6-5: 31 is 255, 16 of 31 is 132, 32 of 63 is 130, 8 of 31 is 66.
        {"16 LSB", 16, false, 0xF800, 0x7E0, 0x1F, {0x00, 0xF8, 0x08, 0x84}, 0xFF848242},
        {"16 MSB", 16, true, 0xF800, 0x7E0, 0x1F, {0xF8, 0x00, 0x84, 0x08}, 0xFF848242},
        // 5-5-5 in two bytes: 31 is 255, 1 is 8.
        {"15 LSB", 16, false, 0x7C00, 0x3E0, 0x1F, {0x00, 0x7C, 0x21, 0x04}, 0xFF080808},
        // 3-3-2 in a byte: 7 is 255, 3 of 3 is 255, 1 of 7 is 36.
        {"8 TrueColor", 8, false, 0xE0, 0x1C, 0x03, {0xE0, 0x27, 0, 0}, 0xFF2424FF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ws::ZPixmapLayout l{2, 1, static_cast<long>(c.bytes.size()), c.bpp, c.msb, c.r, c.g, c.b, {}};
        std::optional<std::vector<uint32_t>> px = ws::zpixmap_pixels(c.bytes.data(), l);
        ASSERT_TRUE(px);
        EXPECT_EQ(*px, (std::vector<uint32_t>{0xFFFF0000u, c.second}));
    }
    // Two rows: the second starts at its row's offset, past the padding.
    const std::vector<unsigned char> rows = {0x00, 0xF8, 0xAA, 0xAA, 0x1F, 0x00, 0xAA, 0xAA};
    EXPECT_EQ(ws::zpixmap_pixels(rows.data(), {1, 2, 4, 16, false, 0xF800, 0x7E0, 0x1F, {}}),
              (std::vector<uint32_t>{0xFFFF0000u, 0xFF0000FFu}));
    const std::vector<unsigned char> any(16, 0);
    EXPECT_FALSE(ws::zpixmap_pixels(any.data(), {2, 1, 8, 8, false, 0, 0, 0, {}}));  // indices without their colormap
    // A colormapped visual's pixels are colormap entries: 8-bit values, and
    // 16-bit ones in either byte order; a value past the colormap is black.
    const std::vector<uint32_t> colormap = {0xFF000000u, 0xFFFF0000u, 0xFF00FF00u, 0xFF123456u};
    const std::vector<unsigned char> indices = {3, 1, 2, 9};
    EXPECT_EQ(ws::zpixmap_pixels(indices.data(), {4, 1, 4, 8, false, 0, 0, 0, colormap}),
              (std::vector<uint32_t>{0xFF123456u, 0xFFFF0000u, 0xFF00FF00u, 0xFF000000u}));
    const std::vector<unsigned char> wide = {0x02, 0x00, 0x00, 0x03, 0x00, 0x01};
    EXPECT_EQ(ws::zpixmap_pixels(wide.data(), {1, 3, 2, 16, false, 0, 0, 0, colormap}),
              (std::vector<uint32_t>{0xFF00FF00u, 0xFF000000u, 0xFF000000u}));
    EXPECT_EQ(ws::zpixmap_pixels(wide.data(), {1, 3, 2, 16, true, 0, 0, 0, colormap}),
              (std::vector<uint32_t>{0xFF000000u, 0xFF123456u, 0xFFFF0000u}));
    EXPECT_FALSE(ws::zpixmap_pixels(any.data(), {2, 1, 8, 4, false, 0x8, 0x4, 0x2, {}}));      // part of a byte
    EXPECT_FALSE(ws::zpixmap_pixels(any.data(), {4, 1, 8, 32, false, 0xFF0000, 0xFF00, 0xFF, {}}));  // short row
    EXPECT_FALSE(ws::zpixmap_pixels(nullptr, {2, 1, 8, 32, false, 0xFF0000, 0xFF00, 0xFF, {}}));
}

// RandR's monitors as displays: two side by side under a panel that only
// the left one carries, and the whole screen when RandR lists none.
TEST(CocoaX11, MonitorsBecomeDisplays) {
    const std::vector<ws::PixelRect> two = {{0, 0, 1920, 1080, false}, {1920, 120, 1280, 960, true}};
    std::vector<ws::Display> d = ws::displays_of(two, 3200, 1080, 2.0, ws::PixelRect{0, 40, 1920, 1040, false});
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].id, 1u);
    EXPECT_EQ(d[0].width, 960);
    EXPECT_EQ(d[0].height, 540);
    EXPECT_EQ(d[0].pixels_wide, 1920u);
    EXPECT_EQ(d[0].work_y, 20);
    EXPECT_EQ(d[0].work_height, 520);
    EXPECT_EQ(d[1].id, 2u);
    EXPECT_EQ(d[1].x, 960);
    EXPECT_EQ(d[1].y, 0);  // its bottom edge is the screen's
    EXPECT_EQ(d[1].work_width, 0);  // the work area does not reach it
    std::vector<ws::Display> none = ws::displays_of({}, 640, 480, 1.0, std::nullopt);
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].width, 640);
    EXPECT_EQ(none[0].height, 480);
}

// On Xvfb RandR lists the one screen: one primary display of its size.
TEST(CocoaX11, TheServersMonitorsAreItsDisplays) {
    if (!have_program("Xvfb")) {
        if (ci()) FAIL() << "Xvfb is missing";
        GTEST_SKIP() << "Xvfb is not installed";
    }
    Xvfb server;
    ASSERT_TRUE(server.start()) << "Xvfb did not start";
    std::thread t([&] {
        ::setenv("DISPLAY", server.display().c_str(), 1);
        std::string why;
        std::unique_ptr<ws::WindowSystem> x = ws::open_x11(why);
        ASSERT_NE(x, nullptr) << why;
        std::optional<std::vector<ws::Display>> list = x->displays(8);
        ASSERT_TRUE(list);
        ASSERT_EQ(list->size(), 1u);
        EXPECT_EQ((*list)[0].width, 640);
        EXPECT_EQ((*list)[0].height, 480);
        EXPECT_EQ(x->main_display(), (*list)[0].id);
        x.reset();
        ::unsetenv("DISPLAY");
    });
    t.join();
}

}  // namespace

namespace {

// Text typed on keyboard maps other than the US one: on German, a dead key
// shows its mark while it waits and then composes with the next letter; on
// Polish and Russian the characters of the layout's own keys arrive.
TEST(CocoaX11, TypingOnOtherKeyboardMaps) {
    if (!have_program("Xvfb") || !have_program("xdotool") || !have_program("setxkbmap")) {
        if (ci()) FAIL() << "Xvfb, xdotool or setxkbmap is missing";
        GTEST_SKIP() << "Xvfb, xdotool or setxkbmap is not installed";
    }
    Xvfb server;
    ASSERT_TRUE(server.start()) << "Xvfb did not start";
    std::thread t([&] {
        ::setenv("DISPLAY", server.display().c_str(), 1);
        std::string why;
        std::unique_ptr<ws::WindowSystem> x = ws::open_x11(why);
        ASSERT_NE(x, nullptr) << why;
        Bench b;
        ws::install(std::move(x));
        WidgetId w = make_window("Keys", 200, 100);
        struct Step {
            const char* layout;
            std::vector<std::string> keys;  // xdotool key names, pressed in order
            std::vector<std::string> want;  // the characters and marked texts they give
        };
        const std::vector<Step> steps = {
            {"us", {"a", "shift+b"}, {"char 97", "char 66"}},
            {"de", {"dead_acute", "e", "adiaeresis"}, {"ime \"\xc2\xb4\"", "char 233", "char 228"}},
            {"pl", {"ISO_Level3_Shift+a", "ISO_Level3_Shift+l"}, {"char 261", "char 322"}},
            // The keys where the layout has these letters (xdotool finds them by symbol).
            {"ru", {"Cyrillic_a", "shift+Cyrillic_YA"}, {"char 1072", "char 1071"}},
        };
        size_t step = 0;
        uint64_t ticks = 0, next_at = 10;
        pid_t user = -1;
        std::vector<std::vector<std::string>> got(steps.size());
        cocoa::toolkit().drain_main_queue = [&] {
            ++ticks;
            ws::Handle h = cocoa::windows().empty() ? 0 : cocoa::windows()[0].window;
            if (user > 0) {
                int status = 0;
                if (::waitpid(user, &status, WNOHANG) != user) return;
                user = -1;
                next_at = ticks + 10;  // the keys' events are in by then
            }
            if (ticks < next_at || !h) return;
            if (step > 0) {
                for (const std::string& c : b.calls)
                    if (c.rfind("char ", 0) == 0 || (c.rfind("ime ", 0) == 0 && c != "ime \"\""))
                        got[step - 1].push_back(c);
            }
            b.calls.clear();
            if (step == steps.size()) {
                cocoa::quit();
                return;
            }
            std::string cmd = "setxkbmap " + std::string(steps[step].layout) + " && xdotool mousemove --window " +
                              std::to_string(h) + " 20 20";
            for (const std::string& k : steps[step].keys) cmd += " key " + k;
            user = spawn({"sh", "-c", cmd});
            ++step;
        };
        cocoa::run(w);
        if (user > 0) wait_exit(user);
        for (size_t k = 0; k < steps.size(); ++k) EXPECT_EQ(got[k], steps[k].want) << steps[k].layout;
        ws::install(nullptr);
        ::unsetenv("DISPLAY");
    });
    t.join();
}

}  // namespace

namespace {

// A server's changes to a composition, its bounds taken as they come:
// inserting, replacing a run, deleting without a text, and bounds before
// the start or past the end; values that are no scalar values are left
// out of the marked text.
TEST(CocoaX11, CompositionChangesStayInsideTheComposition) {
    struct Row {
        std::vector<uint32_t> before;
        int first, length;
        std::vector<uint32_t> text;
        std::vector<uint32_t> after;
        const char* marked;
    };
    const Row rows[] = {
        {{}, 0, 0, {0x314E}, {0x314E}, "\xe3\x85\x8e"},
        {{0x314E}, 0, 1, {0xD558}, {0xD558}, "\xed\x95\x98"},
        {{'a', 'b', 'c'}, 1, 1, {'x', 'y'}, {'a', 'x', 'y', 'c'}, "axyc"},
        {{'a', 'b', 'c'}, 1, 2, {}, {'a'}, "a"},
        {{'a', 'b'}, -5, -3, {'z'}, {'z', 'a', 'b'}, "zab"},
        {{'a', 'b'}, 9, 1, {'z'}, {'a', 'b', 'z'}, "abz"},
        {{'a', 'b', 'c'}, 1, 1000000, {}, {'a'}, "a"},
        {{'a'}, 1, 0, {0xD800, 0x110000, 0, 'b'}, {'a', 0xD800, 0x110000, 0, 'b'}, "ab"},
    };
    for (const Row& r : rows) {
        std::vector<uint32_t> p = r.before;
        EXPECT_EQ(ws::apply_preedit_change(p, r.first, r.length, r.text), r.marked) << r.first << "," << r.length;
        EXPECT_EQ(p, r.after) << r.first << "," << r.length;
    }
}

// uim's XIM server (uim-xim) on the test's display, with the Korean engine
// byeoru and a private home (no user settings), tracing its XIM messages
// to a file unbuffered; ended with the object. It offers only the locales its
// process can set: en_US.UTF-8, which Xlib names the client's C.UTF-8,
// is compiled into a folder of the test's own (LOCPATH) for it.
class UimXim {
public:
    UimXim(const std::string& display, const std::string& dir) : display_(display), trace_(dir + "/uim-xim.trace") {
        std::filesystem::create_directories(dir + "/home");
        std::filesystem::create_directories(dir + "/locale");
        if (wait_exit(spawn({"localedef", "-i", "en_US", "-f", "UTF-8", dir + "/locale/en_US.UTF-8"})) != 0) return;
        pid_ = spawn({"sh", "-c",
                      "HOME='" + dir + "/home' LOCPATH='" + dir + "/locale' DISPLAY=" + display +
                          " LC_ALL=C.UTF-8 exec stdbuf -o0 -e0 uim-xim --engine=byeoru --trace-xim > '" + trace_ + "' 2>&1"});
    }
    ~UimXim() { stop(); }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        wait_exit(pid_);
        pid_ = -1;
    }
    // Whether the server is set up (its trace says so) and announced on the
    // root window (the property may also be a server's before it); 10 s at most.
    bool ready() const {
        for (int k = 0; k < 200 && pid_ > 0; ++k) {
            if (trace().find("registered") != std::string::npos &&
                command_output("xprop -display " + display_ + " -root XIM_SERVERS 2>&1").find("@server=uim") !=
                    std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    std::string trace() const { return read_file(trace_); }

private:
    std::string display_, trace_;
    pid_t pid_ = -1;
};

bool have_xim_tools() {
    return have_program("Xvfb") && have_program("xdotool") && have_program("xprop") && have_program("uim-xim") &&
           have_program("localedef");
}

// The input method XMODIFIERS names: before its server runs, keys type
// through the keyboard's own path; once uim-xim announces itself the
// presenter connects, Shift-Space turns the Korean engine on (the key
// press reaches the toolkit first, then the server takes it), and the
// keys g, k, s compose one syllable shown as marked text (ㅎ, 하, 한): the
// g that starts it reaches the toolkit's key entry first, the keys inside
// the composition only the server, and no character is typed meanwhile;
// Return commits it. The caret the toolkit reports goes to the server as the
// context's spot location (a value change in the server's trace). When
// the server ends, keys go the keyboard's way again, and a server started
// after it is taken up.
TEST(CocoaX11, AnInputMethodServerComposesAndCommits) {
    if (!have_xim_tools()) {
        if (ci()) FAIL() << "Xvfb, xdotool, xprop, uim-xim or localedef is missing";
        GTEST_SKIP() << "Xvfb, xdotool, xprop, uim-xim or localedef is not installed";
    }
    Xvfb server;
    ASSERT_TRUE(server.start()) << "Xvfb did not start";
    const std::string dir = ::testing::TempDir() + "x11_xim_" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    std::unique_ptr<UimXim> im;
    std::vector<std::vector<std::string>> got;  // the toolkit's calls of each step
    std::thread t([&] {
        ::setenv("DISPLAY", server.display().c_str(), 1);
        ::setenv("XMODIFIERS", "@im=uim", 1);
        std::string why;
        std::unique_ptr<ws::WindowSystem> x = ws::open_x11(why);
        ASSERT_NE(x, nullptr) << why;
        Bench b;
        ws::install(std::move(x));
        cocoa::toolkit().caret_rect = [](UiContext&) { return std::optional<cocoa::Caret>(cocoa::Caret{30, 22, 18}); };
        WidgetId w = make_window("Input method", 200, 100);
        struct Step {
            bool start_server;
            std::vector<std::string> keys;  // xdotool key names
            std::string last;               // the step's last call, waited for (none: a fixed wait)
        };
        // A step that starts the server types nothing: the presenter
        // connects while it waits.
        const std::vector<Step> steps = {
            {false, {"a"}, "char 97"},
            {true, {}, ""},
            {false, {"c"}, "char 99"},  // the server's engine still off
            {false, {"shift+space"}, ""},
            {false, {"g", "k", "s"}, "ime \"\xed\x95\x9c\""},
            {false, {"Return"}, "key Enter 0"},
            {false, {"b"}, "char 98"},  // after the server ended
            {true, {}, ""},             // a server again
            {false, {"shift+space", "g", "k", "s", "Return"}, "key Enter 0"},
        };
        size_t step = 0;
        uint64_t ticks = 0, next_at = 10;
        pid_t user = -1;
        got.resize(steps.size());
        cocoa::toolkit().drain_main_queue = [&] {
            ++ticks;
            ws::Handle h = cocoa::windows().empty() ? 0 : cocoa::windows()[0].window;
            if (ticks > 1800) {  // thirty seconds: give up
                cocoa::quit();
                return;
            }
            if (user > 0) {
                int status = 0;
                if (::waitpid(user, &status, WNOHANG) != user) return;
                user = -1;
                next_at = ticks + 15;  // the keys' events and the server's answers are in by then
            }
            if (ticks < next_at || !h) return;
            if (step > 0 && !steps[step - 1].last.empty() &&
                std::find(b.calls.begin(), b.calls.end(), steps[step - 1].last) == b.calls.end() &&
                ticks < next_at + 600)
                return;  // not yet: a loaded machine
            // A server just started: its input context is made before the
            // next keys, however long the presenter takes to connect.
            if (step > 0 && steps[step - 1].start_server && im && ticks < next_at + 600 &&
                im->trace().find("XIM_CREATE_IC") == std::string::npos)
                return;
            if (step > 0)
                for (const std::string& c : b.calls)
                    if (c.rfind("char ", 0) == 0 || c.rfind("ime ", 0) == 0 || c.rfind("key ", 0) == 0)
                        got[step - 1].push_back(c);
            b.calls.clear();
            if (step == steps.size()) {
                cocoa::quit();
                return;
            }
            if (step == 6) im->stop();
            if (steps[step].start_server) {
                im = std::make_unique<UimXim>(server.display(), dir);
                if (!im->ready()) {
                    ADD_FAILURE() << "uim-xim did not announce itself";
                    cocoa::quit();
                    return;
                }
            }
            if (steps[step].keys.empty()) {
                next_at = ticks + 15;
            } else {
                std::string cmd = "xdotool mousemove --window " + std::to_string(h) + " 20 20 sleep 0.2";
                for (const std::string& k : steps[step].keys) cmd += " key " + k + " sleep 0.2";
                user = spawn({"sh", "-c", cmd});
            }
            ++step;
        };
        cocoa::run(w);
        if (user > 0) wait_exit(user);
        ws::install(nullptr);
        ::unsetenv("XMODIFIERS");
        ::unsetenv("DISPLAY");
    });
    t.join();
    if (!im) std::filesystem::remove_all(dir);
    ASSERT_TRUE(im);
    im->stop();
    const std::string trace = im->trace();
    std::filesystem::remove_all(dir);
    // An ended composition may be told twice (the server's last draw and its
    // done): one "ime \"\"" stands for a run of them.
    for (std::vector<std::string>& g : got)
        g.erase(std::unique(g.begin(), g.end(),
                            [](const std::string& a, const std::string& b) { return a == b && a == "ime \"\""; }),
                g.end());
    using L = std::vector<std::string>;
    ASSERT_EQ(got.size(), 9u);
    const L composed = {"ime \"\xe3\x85\x8e\"", "ime \"\xed\x95\x98\"", "ime \"\xed\x95\x9c\""};
    // The syllable is committed (U+D55C), then the server hands Return back.
    const L committed = {"ime \"\"", "char 54620", "key Enter 0"};
    EXPECT_EQ(got[0], (L{"key A 0", "ime \"\"", "char 97"})) << "no server yet: the keyboard's own path";
    EXPECT_EQ(got[2], (L{"key C 0", "ime \"\"", "char 99"})) << "a key the server hands back reaches the key entry once";
    EXPECT_EQ(got[3], L{"key Space 1"}) << "the server's switch types nothing";
    L started = {"key G 0"};
    started.insert(started.end(), composed.begin(), composed.end());
    EXPECT_EQ(got[4], started) << "the key entry first, then the server";
    EXPECT_EQ(got[5], committed);
    EXPECT_EQ(got[6], (L{"key B 0", "ime \"\"", "char 98"})) << "the server ended: the keyboard's own path again";
    L again = {"key Space 1"};
    again.insert(again.end(), started.begin(), started.end());
    again.insert(again.end(), committed.begin(), committed.end());
    EXPECT_EQ(got[8], again) << "a new server is taken up";
    // The context was made, and its spot location given, over the protocol.
    EXPECT_NE(trace.find("XIM_CREATE_IC"), std::string::npos) << trace;
    EXPECT_NE(trace.find("XIM_SET_IC_VALUES"), std::string::npos) << trace;
}

}  // namespace

namespace {

// The client end to end: a TextField of a tree run by ui_app_run, focused
// by a click, gets the syllable uim-xim composes, first as its marked text
// and then, committed, as its text.
struct ImeDesktop {
    uint64_t ticks = 0, next_at = 15;
    size_t step = 0;
    pid_t user = -1;
    Pval field{0, TAVUN_T_NULL};
    std::string marked;  // the field's marked text while composing
    std::string display, dir;
    std::unique_ptr<UimXim> im;
    bool gave_up = false;
};
ImeDesktop* g_ime = nullptr;

std::string marked_text_of(Pval field) {
    return with_context([&](UiContext& c) {
        tavun::ui::text::TextEdit* edit = tavun::ui::editable_text_of(c, field.payload);
        return edit ? edit->marked : std::string("(not editable)");
    });
}

Pval ime_step() {
    if (!g_ime) return tavun::value::null();
    ImeDesktop& d = *g_ime;
    ++d.ticks;
    auto again = [] {
        tavun::ui::queue::post(tavun::value::integer(static_cast<int64_t>(reinterpret_cast<uintptr_t>(&ime_step))),
                               tavun::value::null());
        return tavun::value::null();
    };
    if (d.ticks > 1800) {  // thirty seconds: give up
        d.gave_up = true;
        cocoa::quit();
        return tavun::value::null();
    }
    if (d.user > 0) {
        int status = 0;
        if (::waitpid(d.user, &status, WNOHANG) != d.user) return again();
        d.user = -1;
        d.next_at = d.ticks + 15;
    }
    const std::vector<cocoa::CWin> open = cocoa::windows();
    if (d.ticks < d.next_at || open.empty()) return again();
    const std::string h = std::to_string(open[0].window);
    if (d.step == 0) {
        d.im = std::make_unique<UimXim>(d.display, d.dir);
        if (!d.im->ready()) {
            d.gave_up = true;
            cocoa::quit();
            return tavun::value::null();
        }
        const Rect f = rect_of(d.field);
        d.user = spawn({"sh", "-c",
                        "xdotool mousemove --window " + h + " " + std::to_string(f.x + 8) + " " +
                            std::to_string(f.y + f.height / 2) +
                            " click 1 sleep 0.2 key shift+space sleep 0.2 key g sleep 0.2 key k sleep 0.2 key s"});
    } else if (d.step == 1) {
        d.marked = marked_text_of(d.field);
        if (d.marked.empty() && d.ticks < d.next_at + 600) return again();  // not yet: a loaded machine
        d.user = spawn({"xdotool", "key", "Return"});
    } else {
        const Pval text = ui_textfield_get_text(d.field);
        if (std::string(tavun::value::string_bytes(text)) != "\xed\x95\x9c" && d.ticks < d.next_at + 600)
            return again();
        cocoa::quit();
        return tavun::value::null();
    }
    ++d.step;
    return again();
}

TEST(CocoaX11, AComposedSyllableReachesAFocusedTextField) {
    if (!have_xim_tools()) {
        if (ci()) FAIL() << "Xvfb, xdotool, xprop, uim-xim or localedef is missing";
        GTEST_SKIP() << "Xvfb, xdotool, xprop, uim-xim or localedef is not installed";
    }
    Xvfb server;
    ASSERT_TRUE(server.start()) << "Xvfb did not start";
    ImeDesktop d;
    d.display = server.display();
    d.dir = ::testing::TempDir() + "x11_xim_field_" + std::to_string(::getpid());
    std::filesystem::create_directories(d.dir);
    std::thread t([&] {
        ::setenv("DISPLAY", server.display().c_str(), 1);
        ::setenv("XMODIFIERS", "@im=uim", 1);
        ::unsetenv("UI_HEADLESS");
        ::unsetenv("TAVUN_UI_HEADLESS");
        ws::install(nullptr);  // chosen afresh: the X11 system
        testsupport::install_test_guards();
        g_ime = &d;
        tavun::callable::register_function("ime_step", reinterpret_cast<const void*>(&ime_step), 0, 0);
        const Pval step = tavun::value::integer(static_cast<int64_t>(reinterpret_cast<uintptr_t>(&ime_step)));
        const Pval win = ui_window_create(tavun::value::from_str("Hangul"), tavun::value::integer(240),
                                          tavun::value::integer(80));
        const Pval column = ui_column_create(tavun::value::integer(8), tavun::value::integer(10));
        d.field = ui_textfield_create(tavun::value::from_str("type here"), tavun::value::absent());
        ui_container_add_child(column, d.field);
        ui_window_set_content(win, column);
        ASSERT_TRUE(tavun::ui::queue::post(step, tavun::value::null()));
        ui_app_run(win);
        EXPECT_STREQ(ws::current().name(), "x11");
        EXPECT_FALSE(d.gave_up) << "uim-xim did not announce itself, or the loop gave up";
        EXPECT_EQ(d.marked, "\xed\x95\x9c");  // composing: marked, not yet typed
        const Pval text = ui_textfield_get_text(d.field);
        EXPECT_EQ(std::string(tavun::value::string_bytes(text)), "\xed\x95\x9c");
        EXPECT_EQ(marked_text_of(d.field), "");
        g_ime = nullptr;
        ws::install(nullptr);
        ::unsetenv("XMODIFIERS");
        ::unsetenv("DISPLAY");
    });
    t.join();
    if (d.im) d.im->stop();
    std::filesystem::remove_all(d.dir);
}

}  // namespace
