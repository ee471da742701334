// The pointer, wheel, key and headless canvas entries: what each hands to
// input handling, and the frame read back as pixels, PNG and PPM.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fixture.h"
#include "image_codec/codec.h"
#include "sandbox/sandbox.h"
#include "support/link_flip.h"
#include "ui/mod/feed.h"
#include "ui/mod/notify.h"
#include "ui/mod/present.h"
#include "ui/theme/theme.h"
#include "ui/uixml/uixml.h"

using namespace runtest;
namespace feed = tavun::ui::feed;

namespace {

// Every event the entries hand over, as text.
thread_local std::vector<std::string> t_events;
// Joins the name, the widget id and the numbers with single spaces: "down", 5 and {3, 4, 2, 0}
// give "down 5 3 4 2 0". The int64_t list takes the handlers' int32_t and uint8_t arguments
// without narrowing.
std::string fmt(const char* what, WidgetId w, std::initializer_list<int64_t> v) {
    std::string s = std::string(what) + " " + std::to_string(w);
    for (int64_t x : v) s += " " + std::to_string(x);
    return s;
}
// The down, move and up handlers return 7, 1 and 2, so a test can tell whose result an entry
// passed on.
feed::Handlers recording() {
    feed::Handlers h;
    h.pointer_down_at = [](WidgetId w, int32_t x, int32_t y, uint8_t b, uint8_t t) -> int64_t {
        t_events.push_back(fmt("down", w, {x, y, b, t}));
        return 7;
    };
    h.pointer_move = [](WidgetId w, int32_t x, int32_t y) -> int64_t {
        t_events.push_back(fmt("move", w, {x, y}));
        return 1;
    };
    h.pointer_up = [](WidgetId w, int32_t x, int32_t y, uint8_t b) -> int64_t {
        t_events.push_back(fmt("up", w, {x, y, b}));
        return 2;
    };
    h.pointer_leave = [](WidgetId w) { t_events.push_back(fmt("leave", w, {})); };
    h.wheel = [](WidgetId w, int32_t x, int32_t y, int32_t dx, int32_t dy) {
        t_events.push_back(fmt("wheel", w, {x, y, dx, dy}));
        return true;
    };
    h.key_down = [](WidgetId w, std::string_view k, uint32_t m) {
        // Spelled out by hand because the key's name, a string, stands between the numbers that
        // fmt takes.
        t_events.push_back("key " + std::to_string(w) + " " + std::string(k) + " " + std::to_string(m));
        return true;
    };
    h.char_input = [](uint32_t c) {
        t_events.push_back("char " + std::to_string(c));
        return c >= 32 || c == 9;  // control characters are refused
    };
    return h;
}

// Installs the recording handlers for as long as it lives and leaves an empty set behind. It has
// to be created on the thread that makes the calls, since t_events is thread-local and is cleared
// only for that thread.
struct Recording {
    Recording() {
        t_events.clear();
        feed::set_handlers(recording());
    }
    ~Recording() { feed::set_handlers({}); }
};

Pval S(const char* s) { return value::from_str(s); }
Pval I(int64_t v) { return value::integer(v); }

TEST(UiCanvasEntries, PointerKindsAreExactAndTheWheelAndKeysPassThrough) {
    on_fresh_thread([] {
        Recording rec;
        EXPECT_EQ(value::int_of(ui_pointer_event(I(5), S("down"), I(3), I(4), I(2))), 7);
        // The y arrives as a string and the button as null. The move is still delivered with y as
        // the number 8.
        EXPECT_EQ(value::int_of(ui_pointer_event(I(5), S("move"), I(6), S("8"), value::null())), 1);
        EXPECT_EQ(value::int_of(ui_pointer_event(I(5), S("up"), I(6), I(8), I(0))), 2);
        EXPECT_EQ(value::int_of(ui_pointer_event(I(5), S("leave"), I(0), I(0), I(0))), 0);
        EXPECT_EQ(value::int_of(ui_pointer_event(I(5), S("click"), I(1), I(1), I(0))), 0);
        // Kinds are matched exactly, including case. "click" and "DOWN" give 0 just as "leave"
        // does, so only the event list below shows that they reached no handler.
        EXPECT_EQ(value::int_of(ui_pointer_event(I(5), S("DOWN"), I(1), I(1), I(0))), 0);
        EXPECT_EQ(ui_wheel_event(I(5), I(1), I(2), I(0), I(-40)).payload, 1u);
        EXPECT_EQ(ui_key_event(I(5), S("Enter"), I(3)).payload, 1u);
        // The last 0 of the down line is the handler's fifth argument, for which the call above
        // passes nothing.
        EXPECT_EQ(t_events, (std::vector<std::string>{"down 5 3 4 2 0", "move 5 6 8", "up 5 6 8 0", "leave 5",
                                                      "wheel 5 1 2 0 -40", "key 5 Enter 3"}));
    });
}

TEST(UiCanvasEntries, KeyPressMapsCharacterAndKeyCodes) {
    struct Row {
        int64_t c, k;
        const char* event;  // nullptr: no call, false
    };
    // The mixed rows fix which code wins. {97, 65} is typed as a character, {13, 77} is Enter and
    // not M, and {65, 46} is Delete even though a printable character came with it.
    const Row rows[] = {
        {97, 65, "char 97"},           // the character wins over the key code
        {0, 65, "key 9 A 0"},          {13, 77, "key 9 Enter 0"},  {65, 46, "key 9 Delete 0"},
        {8, 0, "key 9 Backspace 0"},   {0, 8, "key 9 Backspace 0"}, {0, 9, "key 9 Tab 0"},
        {0, 27, "key 9 Escape 0"},     {0, 37, "key 9 Left 0"},    {0, 40, "key 9 Down 0"},
        {0, 48, "key 9 0 0"},          {0, 57, "key 9 9 0"},       {0, 112, "key 9 F1 0"},
        {0, 123, "key 9 F12 0"},       {0, 90, "key 9 Z 0"},       {0, 45, "key 9 Insert 0"},
        {0, 124, "key 9  0"},          // no name: the empty name is pressed
        {0, 0, nullptr},
    };
    on_fresh_thread([&] {
        Recording rec;
        for (const Row& r : rows) {
            t_events.clear();
            Pval got = ui_canvas_key_press(I(9), I(r.c), I(r.k));
            if (!r.event) {
                EXPECT_EQ(got.payload, 0u) << r.c << "/" << r.k;
                EXPECT_TRUE(t_events.empty());
                continue;
            }
            // Stops here if there is no event, as the next line reads the first entry.
            ASSERT_EQ(t_events.size(), 1u) << r.c << "/" << r.k;
            EXPECT_EQ(t_events[0], r.event) << r.c << "/" << r.k;
        }
    });
}

TEST(UiCanvasEntries, TypedTextCountsTheAcceptedCharacters) {
    on_fresh_thread([] {
        Recording rec;
        // The four escaped bytes are one UTF-8 character, 128512, so five characters are offered
        // and four are accepted. The literal is split before the b because it would otherwise be
        // read as another digit of the hex escape.
        EXPECT_EQ(value::int_of(ui_canvas_type_text(I(0), S("a\xF0\x9F\x98\x80" "b\nc"))), 4);  // the newline is refused
        // The refused newline is still offered, as 10, and typing goes on with the c after it.
        EXPECT_EQ(t_events, (std::vector<std::string>{"char 97", "char 128512", "char 98", "char 10", "char 99"}));
        t_events.clear();
        EXPECT_EQ(value::int_of(ui_canvas_type_text(I(0), value::null())), 0);
        EXPECT_TRUE(t_events.empty());
    });
    // Without input handling nothing is accepted.
    on_fresh_thread([] { EXPECT_EQ(value::int_of(ui_canvas_type_text(I(0), S("abc"))), 0); });
}

TEST(UiCanvasEntries, ClickRendersANeverRenderedWindowFirst) {
    on_fresh_thread([] {
        Recording rec;
        WidgetId w = make(WidgetKind::Window);
        auto has_frame = [&] { return with_context([&](UiContext& c) { return present::frame_of(c, w) != nullptr; }); };
        EXPECT_FALSE(has_frame());
        // The click passes on the result of the press, 7, and not the 2 of the release. Both are
        // sent with button 0.
        EXPECT_EQ(value::int_of(ui_canvas_click(handle_value(w), I(10), I(20))), 7);
        EXPECT_TRUE(has_frame());
        std::string id = std::to_string(w);
        EXPECT_EQ(t_events, (std::vector<std::string>{"down " + id + " 10 20 0 0", "up " + id + " 10 20 0"}));
    });
}

TEST(UiCanvasEntries, RenderReturnsItsArgumentAndClearsTheRenderFlag) {
    on_fresh_thread([] {
        WidgetId w = make(WidgetKind::Window);
        mark_render_dirty();
        // A string names no window, yet the call has to return it with the same tag and payload
        // and still clear the flag.
        Pval arg = S("not an int");
        Pval r = ui_canvas_render(arg);
        EXPECT_EQ(r.tag, arg.tag);
        EXPECT_EQ(r.payload, arg.payload);
        EXPECT_FALSE(render_dirty());
        Pval h = handle_value(w);
        EXPECT_EQ(ui_canvas_render(h).tag, h.tag);
    });
}

// The frame read back three ways must agree with each other and with the
// frame buffer: the PNG decoded by the codec, the PPM parsed by hand.
TEST(UiCanvasEntries, PixelsPngAndPpmAgreeAtScaleTwo) {
    on_fresh_thread([] {
        // A 30 x 20 window whose background is not opaque, with a 10 x 10
        // red box at its origin; scale 2.
        WidgetId w = make(WidgetKind::Window), box = make(WidgetKind::Container);
        with_context([&](UiContext& c) {
            WidgetNode& n = *c.find(w);
            auto& k = std::get<kinds::Window>(n.kind);
            k.width = 30;
            k.height = 20;
            // Linked by hand in both directions: the window's content here and the box's parent
            // below.
            k.content = box;
            n.style.colors[0] = 0x80123456u;
            WidgetNode& b = *c.find(box);
            b.parent = w;
            b.style.width = 10;
            b.style.height = 10;
            b.style.colors[0] = 0xFFFF0000u;
            c.scale = 2.0f;
        });
        Pval h = handle_value(w);
        ui_canvas_render(h);
        // This points at a frame and is not a copy of it, so a later render may change or replace
        // what it leads to. The reads through it all come before the scale changes.
        const canvas::Framebuffer* f = with_context([&](UiContext& c) { return present::frame_of(c, w); });
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->width, 60);
        EXPECT_EQ(f->height, 40);
        const uint32_t RED = 0xFFFF0000u, BG = 0x80123456u;
        // Logical coordinates address device pixel (2x, 2y).
        EXPECT_EQ(value::int_of(ui_canvas_get_pixel(h, I(9), I(9))), RED);
        EXPECT_EQ(f->pixels[18 + 60 * 18], RED);
        // Logical x 10 becomes device column 20, the first one past the box, which covers 0 to 19.
        // The value read keeps the background's alpha of 0x80.
        EXPECT_EQ(value::int_of(ui_canvas_get_pixel(h, I(10), I(9))), BG);
        EXPECT_EQ(f->pixels[20 + 60 * 18], BG);
        // The last logical point, (29, 19), reads device pixel (58, 38). An x of 30 becomes column
        // 60, which equals the width and so is outside.
        EXPECT_EQ(value::int_of(ui_canvas_get_pixel(h, I(29), I(19))), BG);
        EXPECT_EQ(value::int_of(ui_canvas_get_pixel(h, I(-1), I(5))), 0);
        EXPECT_EQ(value::int_of(ui_canvas_get_pixel(h, I(30), I(0))), 0);
        // Points far beyond any index read as outside too.
        for (int64_t far : {INT64_MIN, int64_t{-1} << 62, int64_t{1} << 62, INT64_MAX})
            EXPECT_EQ(value::int_of(ui_canvas_get_pixel(h, I(far), I(far))), 0) << far;
        EXPECT_EQ(value::int_of(ui_canvas_get_pixel(I(999999), I(0), I(0))), 0);

        // With null for the path, the PNG comes back as a string value and not as a count of
        // bytes.
        Pval png = ui_canvas_export_png(h, value::null());
        ASSERT_EQ(type_code(png), TAVUN_T_STRING);
        auto img = image_codec::decode_png(value::string_bytes(png));
        ASSERT_TRUE(img);
        ASSERT_EQ(img->width, 60u);
        ASSERT_EQ(img->height, 40u);
        EXPECT_EQ(img->at(18, 18), RED);
        EXPECT_EQ(img->at(20, 18), 0xFF123456u);  // alpha forced opaque

        Pval ppm = ui_canvas_export_ppm(h, S(""));
        std::string bytes(value::string_bytes(ppm));
        std::string head = "P6\n60 40\n255\n";
        ASSERT_EQ(bytes.substr(0, head.size()), head);
        ASSERT_EQ(bytes.size(), head.size() + 60 * 40 * 3);
        auto rgb = [&](int x, int y) {
            // Pixel (18, 18) is number 18 x 60 + 18 = 1098, so its red byte is at 13 + 3294 =
            // 3307. The casts to unsigned char keep bytes of 0x80 and above from turning negative
            // where char is signed.
            size_t at = head.size() + static_cast<size_t>(y * 60 + x) * 3;
            return (uint32_t{static_cast<unsigned char>(bytes[at])} << 16) |
                   (uint32_t{static_cast<unsigned char>(bytes[at + 1])} << 8) | static_cast<unsigned char>(bytes[at + 2]);
        };
        EXPECT_EQ(rgb(18, 18), 0xFF0000u);
        EXPECT_EQ(rgb(20, 18), 0x123456u);

        std::string path = testing::TempDir() + "ui_run_frame.ppm";
        // Given a path, the export returns the number of bytes written; the PNG call further down
        // gives -1 for a folder that does not exist.
        EXPECT_EQ(value::int_of(ui_canvas_export_ppm(h, S(path.c_str()))), static_cast<int64_t>(bytes.size()));
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        EXPECT_EQ(ss.str(), bytes);
        std::remove(path.c_str());
        EXPECT_EQ(value::int_of(ui_canvas_export_png(h, S("/nonexistent-dir/x/y.png"))), -1);

        // At scale 0.5 the scaled point is truncated toward zero before the
        // bounds test: (-1, 5) reads device pixel (0, 2), inside the box.
        with_context([&](UiContext& c) { c.scale = 0.5f; });
        EXPECT_EQ(value::int_of(ui_canvas_get_pixel(h, I(-1), I(5))), RED);
        // An x of -2 scales to exactly -1, which truncation leaves negative, so it is outside. An
        // x of -1 scales to -0.5 and is cut to 0.
        EXPECT_EQ(value::int_of(ui_canvas_get_pixel(h, I(-2), I(5))), 0);
    });
}

TEST(UiCanvasEntries, AThemeChangeMakesTheFrameStale) {
    on_fresh_thread([] {
        WidgetId w = make(WidgetKind::Window);
        Pval h = handle_value(w);
        ui_canvas_render(h);
        EXPECT_FALSE(with_context([&](UiContext& c) { return present::stale(c, w); }));
        theme::set_named("dark");
        EXPECT_TRUE(with_context([&](UiContext& c) { return present::stale(c, w); }));
        // No render is asked for here: reading the pixel has to bring the stale frame up to date
        // by itself.
        EXPECT_EQ(static_cast<uint32_t>(value::int_of(ui_canvas_get_pixel(h, I(0), I(0)))),
                  theme::current().background | 0xFF000000u);
        theme::set_named("light");
    });
}

}  // namespace

// A picture or the widget tree exported to a path is written where the sandbox judged it,
// even while "out" flips between a folder inside the workspace and a link
// that leads outside it: nothing appears outside.
TEST(UiCanvasEntries, AnExportThroughAFlippedLinkStaysInsideTheWorkspace) {
    const std::string base = ::testing::TempDir() + "canvas_link_race";
    // Clears what an earlier run may have left, since the check at the end counts any file in the
    // outside folder as an escape.
    std::filesystem::remove_all(base);
    ASSERT_TRUE(tavun_test::make_way_out(base));
    const std::string here = std::filesystem::current_path().string();
    // The export paths below are relative, so "out/..." has to resolve against the workspace
    // folder.
    std::filesystem::current_path(base + "/w");
    setenv("TAVUN_SANDBOX_DIR", (base + "/w").c_str(), 1);
    // Makes the sandbox take up the variable just set. The same call follows the unset at the end,
    // so later tests do not keep this root.
    sandbox::reload_root_for_tests();
    on_fresh_thread([&] {
        WidgetId w = make(WidgetKind::Window);
        with_context([&](UiContext& c) {
            auto& k = std::get<kinds::Window>(c.find(w)->kind);
            k.width = 4;
            k.height = 4;
        });
        Pval h = handle_value(w);
        ui_canvas_render(h);
        tavun_test::LinkFlipper flip(base + "/w/out", "c/L", "in");
        // Twenty names over 400 rounds use each path twenty times per format, so an export can
        // meet a file already there as well as a new name. The results are ignored, because a
        // refused export is as acceptable as a written one.
        for (int i = 0; i < 400; i++) {
            const std::string name = "out/e" + std::to_string(i % 20);
            ui_canvas_export_png(h, S((name + ".png").c_str()));
            ui_canvas_export_ppm(h, S((name + ".ppm").c_str()));
            const Pval xml = S((name + ".xml").c_str());
            (void)tavun::ui::uixml::call_method(w, "exportxml", &xml, 1, h);
        }
    });
    unsetenv("TAVUN_SANDBOX_DIR");
    sandbox::reload_root_for_tests();
    // Steps out of the workspace before the whole folder is removed, so the process is not left in
    // a deleted directory.
    std::filesystem::current_path(here);
    EXPECT_TRUE(std::filesystem::is_empty(base + "/outside")) << "an export was written outside the workspace";
    std::filesystem::remove_all(base);
}
