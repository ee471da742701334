// The backend's fixed translations: key names, modifier bits, cursors,
// wheel deltas, rounding, scale clamping, trace quoting, the Quit item's
// application name and UTF-16 lengths.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ui/cocoa/mapping.h"

namespace cocoa = tavun::ui::cocoa;
namespace ws = tavun::ui::ws;

namespace {

TEST(CocoaMapping, KeyNames) {
    struct Case {
        uint16_t code;
        const char* chars;
        const char* name;
    };
    const Case cases[] = {
        {36, "\r", "Enter"}, {76, "\x03", "Enter"},  // the keypad's Enter too
        {48, "\t", "Tab"}, {49, " ", "Space"}, {51, "\x7f", "Backspace"}, {117, "", "Delete"},
        {53, "\x1b", "Escape"}, {115, "", "Home"}, {119, "", "End"}, {116, "", "PageUp"}, {121, "", "PageDown"},
        {123, "", "Left"}, {124, "", "Right"}, {125, "", "Down"}, {126, "", "Up"},
        {122, "", "F1"}, {120, "", "F2"}, {99, "", "F3"}, {118, "", "F4"}, {96, "", "F5"}, {97, "", "F6"},
        {98, "", "F7"}, {100, "", "F8"}, {101, "", "F9"}, {109, "", "F10"}, {103, "", "F11"}, {111, "", "F12"},
        {0, "a", "A"}, {0, "A", "A"}, {11, "b", "B"}, {26, "7", "7"},  // letters and digits from the text
        {27, "-", ""}, {0, "\xc3\xa9", ""}, {50, "", ""},             // anything else has no name
        {36, "x", "Enter"},                                            // the table wins over the text
    };
    for (const Case& c : cases) EXPECT_EQ(cocoa::key_name(c.code, c.chars), c.name) << c.code << " " << c.chars;
}

TEST(CocoaMapping, ControlKeyNamesAndModifiers) {
    for (const char* n : {"Up", "Down", "Left", "Right", "Home", "End", "PageUp", "PageDown", "Tab", "Enter",
                          "Escape", "Delete", "Backspace", "F1", "F9", "F10", "F12"})
        EXPECT_TRUE(cocoa::is_control_key_name(n)) << n;
    for (const char* n : {"A", "7", "Space", "", "F0", "F13", "F01", "F", "Fx"})
        EXPECT_FALSE(cocoa::is_control_key_name(n)) << n;

    struct Case {
        uint64_t flags;
        uint32_t bits;
    };
    const Case cases[] = {
        {0, 0},
        {ws::FLAG_SHIFT, 1},
        {ws::FLAG_CONTROL, 2},
        {ws::FLAG_COMMAND, 2},
        {ws::FLAG_CONTROL | ws::FLAG_COMMAND, 2},  // not told apart
        {ws::FLAG_OPTION, 4},
        {ws::FLAG_SHIFT | ws::FLAG_OPTION | ws::FLAG_COMMAND, 7},
        {0x10000 | 0x800000, 0},  // Caps Lock and Function are not passed
    };
    for (const Case& c : cases) EXPECT_EQ(cocoa::modifier_bits(c.flags), c.bits) << std::hex << c.flags;
}

TEST(CocoaMapping, CursorsWheelRoundingScale) {
    EXPECT_EQ(cocoa::cursor_for_kind("text"), ws::Cursor::IBeam);
    EXPECT_EQ(cocoa::cursor_for_kind("hand"), ws::Cursor::PointingHand);
    EXPECT_EQ(cocoa::cursor_for_kind("resize-we"), ws::Cursor::ResizeLeftRight);
    EXPECT_EQ(cocoa::cursor_for_kind("resize-ns"), ws::Cursor::ResizeUpDown);
    for (const char* other : {"", "default", "Hand", "crosshair"})
        EXPECT_EQ(cocoa::cursor_for_kind(other), ws::Cursor::Arrow) << other;

    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Wheel {
        double delta;
        bool precise;
        int32_t out;
    };
    const Wheel wheels[] = {
        {2.5, true, -3}, {1, false, -48}, {-0.5, true, 1}, {0.4, true, 0}, {-2, false, 96},
        {nan, true, 0},  {1e12, true, INT32_MIN}, {-1e12, false, INT32_MAX},
    };
    for (const Wheel& w : wheels) EXPECT_EQ(cocoa::wheel_delta(w.delta, w.precise), w.out) << w.delta;

    struct Round {
        double v;
        int32_t out;
    };
    const Round rounds[] = {{799.5, 800}, {600.4, 600}, {-0.5, -1}, {0.49, 0}, {-12.5, -13},
                            {nan, 0},     {3e9, INT32_MAX}, {-3e9, INT32_MIN}, {INFINITY, INT32_MAX}};
    for (const Round& r : rounds) EXPECT_EQ(cocoa::round_saturating(r.v), r.out) << r.v;

    struct Scale {
        double factor;
        float out;
    };
    const Scale scales[] = {{2, 2.0f}, {8, 4.0f}, {0.25, 0.5f}, {1.5, 1.5f}, {nan, 0.5f}, {0.5, 0.5f}, {4, 4.0f}};
    for (const Scale& s : scales) EXPECT_EQ(cocoa::clamp_scale(s.factor), s.out) << s.factor;
}

TEST(CocoaMapping, TraceQuoting) {
    struct Case {
        std::string in;
        const char* out;
    };
    const Case cases[] = {
        {"a", "\"a\""},
        {"", "\"\""},
        {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
        {"\n\r\t", "\"\\n\\r\\t\""},
        {std::string("\0", 1), "\"\\0\""},
        {"\x1b", "\"\\u{1b}\""},
        {"\x7f", "\"\\u{7f}\""},
        {"\xc2\x85", "\"\\u{85}\""},            // a C1 control
        {"\xe2\x80\x8b", "\"\\u{200b}\""},      // zero-width space prints nothing
        {"\xe4\xb8\xad", "\"\xe4\xb8\xad\""},   // printable text stays
    };
    for (const Case& c : cases) EXPECT_EQ(cocoa::trace_quote(c.in), c.out);
}

TEST(CocoaMapping, ApplicationNameAndUtf16Length) {
    struct Case {
        const char* path;
        const char* name;
    };
    const Case cases[] = {
        {"/usr/local/bin/tavun-client", "tavun-client"},
        {"/opt/App.bin", "App"},
        {"/opt/app.tar.gz", "app.tar"},  // only the last extension goes
        {"/opt/.hidden", ".hidden"},
        {"relative", "relative"},
        {"", "Tavun"},
        {"/opt/dir/", "Tavun"},
        {"/opt/\xff.exe", "\xef\xbf\xbd"},  // not UTF-8: a replacement character
    };
    for (const Case& c : cases) EXPECT_EQ(cocoa::app_name_from_path(c.path), c.name) << c.path;

    EXPECT_EQ(cocoa::utf16_length(""), 0u);
    EXPECT_EQ(cocoa::utf16_length("ab"), 2u);
    EXPECT_EQ(cocoa::utf16_length("\xe4\xb8\xad\xe6\x96\x87"), 2u);  // two Chinese characters
    EXPECT_EQ(cocoa::utf16_length("\xf0\x9f\x98\x80"), 2u);          // one outside the BMP
    EXPECT_EQ(cocoa::utf16_length("\xc3\xa9x"), 2u);
}

}  // namespace
