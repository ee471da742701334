// The drawing view on the fake window system: frame sizes, showing the
// frame, resizing, backing-scale changes, pointer, wheel, cursor and drop
// events, and the fake's shown frame written as PNG against a golden file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fixture.h"
#include "image_codec/codec.h"

using namespace cocoatest;

namespace {

// A renderer stand-in: a frame of the size the backend asks for, filled
// with a pattern that tells rows and columns apart, rendered only when the
// size changed (as the renderer's staleness rule does).
struct PatternRenderer {
    Bench& bench;
    std::map<WidgetId, cocoa::Frame> frames;
    explicit PatternRenderer(Bench& b) : bench(b) {
        cocoa::toolkit().render_if_needed = [this](WidgetId id) {
            auto [w, h] = with_context([&](UiContext& c) { return cocoa::frame_pixel_size(c, id); });
            cocoa::Frame& f = frames[id];
            if (f.width == w && f.height == h) return;
            bench.calls.push_back("render " + std::to_string(w) + "x" + std::to_string(h));
            f.width = w;
            f.height = h;
            f.pixels.assign(size_t{w} * h, 0);
            for (uint32_t y = 0; y < h; ++y)
                for (uint32_t x = 0; x < w; ++x) {
                    // Opaque blocks, and a half-transparent premultiplied band
                    // on the right.
                    uint32_t px = 0xFF000000u | ((x / 4) % 2 ? 0xFF0000u : 0) | ((y / 4) % 2 ? 0x00FF00u : 0) | 0x40;
                    if (x >= w - 4) px = 0x80400000u | (y * 8 % 0x80);
                    f.pixels[size_t{y} * w + x] = px;
                }
        };
        cocoa::toolkit().frame_of = [this](WidgetId id, cocoa::Frame& into) {
            auto it = frames.find(id);
            if (it == frames.end()) return false;
            into = it->second;
            return true;
        };
    }
};

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(CocoaView, FrameSizeAndShownBuffer) {
    on_bench([](Bench& b) {
        PatternRenderer r(b);
        b.fake->new_window_scale = 2;
        WidgetId w = make_window("Main", 400, 300);
        b.fake->at(1, [&] {
            ws::Handle h = handle_of(w);
            auto& win = b.fake->windows[h];
            // The first draw (after opening) rendered before showing.
            EXPECT_EQ(b.take_calls(), (std::vector<std::string>{"render 800x600"}));
            EXPECT_EQ(win.shown_width, 800u);
            EXPECT_EQ(win.shown_height, 600u);
            EXPECT_EQ(win.shown_scale, 2.0);
            EXPECT_EQ(b.fake->log.back(), "show_buffer 1 800x600 at 400x300");
            EXPECT_EQ(cocoa::windows()[0].pixels.size(), 800u * 600u);

            // A fractional resize: the record keeps the points, the context
            // the rounded size, and the next frame follows it.
            b.fake->user_resize(h, ws::Size{799.5, 600.4});
            EXPECT_EQ(cocoa::windows()[0].size.width, 799.5);
            EXPECT_EQ(cocoa::windows()[0].size.height, 600.4);
            auto k = with_context([&](UiContext& c) { return std::get<kinds::Window>(c.find(w)->kind); });
            EXPECT_EQ(k.current_width, 800);
            EXPECT_EQ(k.current_height, 600);
            EXPECT_EQ(k.width, 800);
            EXPECT_EQ(k.height, 600);
            EXPECT_TRUE(win.needs_display);
            b.fake->display_pending();
            EXPECT_EQ(b.take_calls(), (std::vector<std::string>{"render 1600x1200"}));

            // A move to a display of scale 1 changes the UI scale; 8 and
            // 0.25 are clamped.
            b.fake->change_scale(h, 1);
            b.fake->display_pending();
            EXPECT_EQ(b.take_calls(), (std::vector<std::string>{"render 800x600"}));
            EXPECT_EQ(b.fake->log.back(), "show_buffer 1 800x600 at 800x600");
            b.fake->change_scale(h, 0.25);
            EXPECT_EQ(with_context([](UiContext& c) { return c.scale; }), 0.5f);
            cocoa::resize_window(w, 100, 50);  // the window's resize reaches the view
            EXPECT_EQ(with_context([&](UiContext& c) { return c.window_size(w); }), std::make_pair(100, 50));
            cocoa::quit();
        });
        cocoa::run(w);
    });
}

TEST(CocoaView, ShownFrameAsPng) {
    on_bench([](Bench& b) {
        PatternRenderer r(b);
        WidgetId w = make_window("Main", 16, 8);
        b.fake->at(1, [&] {
            std::string golden = std::string(TAVUN_TEST_SOURCE_DIR) + "/ui_cocoa/golden/pattern_16x8.png";
            std::string out = (std::filesystem::temp_directory_path() / "tavun_cocoa_pattern.png").string();
            ASSERT_EQ(b.fake->write_png(handle_of(w), out), std::nullopt);
            std::string got = read_file(out);
            std::string want = read_file(golden);
            if (got != want) {
                std::filesystem::copy_file(out, golden + ".new", std::filesystem::copy_options::overwrite_existing);
                ADD_FAILURE() << "frame differs from " << golden << "; the new one is beside it";
            }
            // Read back, the straight-alpha pixels re-premultiplied are the
            // frame's own.
            auto img = tavun::image_codec::decode_png(got);
            ASSERT_TRUE(img);
            const auto& shown = b.fake->windows[handle_of(w)].shown;
            ASSERT_EQ(img->pixels.size(), shown.size());
            for (size_t i = 0; i < shown.size(); ++i) {
                uint32_t p = img->pixels[i], a = p >> 24;
                auto pre = [&](uint32_t c) { return (c * a + 127) / 255; };
                uint32_t back = a << 24 | pre(p >> 16 & 255) << 16 | pre(p >> 8 & 255) << 8 | pre(p & 255);
                ASSERT_EQ(back, shown[i]) << "pixel " << i;
            }
            std::filesystem::remove(out);
            EXPECT_EQ(b.fake->write_png(99, out), std::optional<std::string>("nothing shown"));
            cocoa::quit();
        });
        cocoa::run(w);
    });
}

TEST(CocoaView, PointerWheelAndDrop) {
    on_bench([](Bench& b) {
        WidgetId w = make_window("Main", 400, 300);
        std::string id = std::to_string(w);
        b.fake->at(1, [&] {
            ws::Handle h = handle_of(w);
            b.take_calls();
            b.fake->click(h, 10.5, 20.4);
            b.fake->click(h, 3, 4, 2);
            b.fake->move(h, -7.5, -0.4);  // outside to the left and top: passed on
            cocoa::view_exited(h);
            cocoa::view_wheel(h, ws::Point{5, 6}, true, 0, 2.5);
            cocoa::view_wheel(h, ws::Point{5, 6}, false, -1, 1);
            std::vector<std::string> want = {
                "down " + id + " 11,20 0", "up " + id + " 11,20 0", "down " + id + " 3,4 2", "up " + id + " 3,4 2",
                "move " + id + " -8,0",    "leave " + id,            "wheel " + id + " 5,6 0,-3",
                "wheel " + id + " 5,6 48,-48",
            };
            EXPECT_EQ(b.take_calls(), want);

            EXPECT_TRUE(cocoa::view_drop(h, {"/tmp/a.txt", std::nullopt, "/tmp/b c.png", "/tmp/\xff"}));
            EXPECT_FALSE(cocoa::view_drop(h, {std::nullopt}));
            EXPECT_FALSE(cocoa::view_drop(h, {}));
            EXPECT_EQ(b.take_calls(), (std::vector<std::string>{"drop " + id + " /tmp/a.txt /tmp/b c.png /tmp/\xef\xbf\xbd"}));

            // A view without a record ignores everything.
            b.fake->click(77, 1, 1);
            EXPECT_FALSE(cocoa::view_drop(77, {"/tmp/x"}));
            EXPECT_TRUE(b.take_calls().empty());
            cocoa::quit();
        });
        cocoa::run(w);
    });
}

TEST(CocoaView, CursorIsSetOnlyWhenItsKindChanges) {
    on_bench([](Bench& b) {
        WidgetId w = make_window("Main", 400, 300);
        std::vector<std::string> kinds = {"hand", "hand", "text", "", "crosshair", "resize-we", "resize-ns"};
        size_t next = 0;
        cocoa::toolkit().cursor_kind = [&](UiContext&, WidgetId) { return kinds[next++]; };
        b.fake->at(1, [&] {
            size_t mark = b.fake->log.size();
            for (size_t i = 0; i < kinds.size(); ++i) b.fake->move(handle_of(w), 1, 1);
            std::vector<std::string> cursors;
            for (size_t i = mark; i < b.fake->log.size(); ++i)
                if (b.fake->log[i].rfind("set_cursor", 0) == 0) cursors.push_back(b.fake->log[i]);
            // "" and "crosshair" both mean the arrow, but they are different
            // kinds, so each sets it.
            EXPECT_EQ(cursors, (std::vector<std::string>{"set_cursor pointing-hand", "set_cursor ibeam", "set_cursor arrow",
                                                          "set_cursor arrow", "set_cursor resize-left-right",
                                                          "set_cursor resize-up-down"}));
            EXPECT_EQ(cocoa::windows()[0].cursor, "resize-ns");
            cocoa::quit();
        });
        cocoa::run(w);
    });
}

}  // namespace
