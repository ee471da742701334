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
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

#include "fixture.h"
#include "callable/callable.h"
#include "image_codec/codec.h"
#include "support/test_guards.h"
#include "tavun.h"
#include "ui/cocoa/x11.h"
#include "ui/mod/queue.h"
#include "ui/render/window.h"
#include "value/pval.h"

extern char** environ;

using namespace cocoatest;
namespace ws = tavun::ui::cocoa::ws;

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

// An X server of the test's own, on a display number it chose.
class Xvfb {
public:
    bool start() {
        int fds[2];
        if (::pipe(fds) != 0) return false;
        pid_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "640x480x24", "-nolisten", "tcp", "-noreset"});
        ::close(fds[1]);
        if (pid_ < 0) {
            ::close(fds[0]);
            return false;
        }
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        char c = 0;
        while (::poll(&p, 1, 10000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (number.empty()) return false;
        display_ = ":" + number;
        return true;
    }
    ~Xvfb() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            wait_exit(pid_);
        }
    }
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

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
                  "Screen: capture failed (grant Screen Recording in System Settings > Privacy & Security)");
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
        // Mapped and drawn by now: click the button, then into the field,
        // and type.
        const Rect b = rect_of(d.button), f = rect_of(d.field);
        d.user = spawn({"xdotool", "mousemove", "--window", std::to_string(h), std::to_string(b.x + b.width / 2),
                        std::to_string(b.y + b.height / 2), "click", "1", "mousemove", "--window", std::to_string(h),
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

}  // namespace
