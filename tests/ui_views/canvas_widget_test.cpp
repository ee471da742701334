// Canvas drawing calls: the operation each method name and argument list
// makes (defaults, conversions, points, sizes, images), and the replay into
// a frame buffer: clipping to the widget, scale, fade, and golden frames.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "font/font.h"
#include "golden.h"
#include "image_codec/codec.h"
#include "ui/api/dispatch.h"
#include "ui/canvas_widget/canvas_widget.h"
#include "ui/mod/frame.h"
#include "value/convert.h"
#include "value/pval.h"

namespace {

using namespace tavun;
using namespace tavun::ui;
using viewstest::at;
using viewstest::make;
using viewstest::under;
using namespace tavun::ui::canvas_ops;
namespace cw = tavun::ui::canvas_widget;

// %g drops trailing zeros and keeps six significant digits, so 1.0 prints as 1 and 2.5 as 2.5. The
// expected strings rely on this short form.
std::string num(float v) {
    char b[32];
    std::snprintf(b, sizeof b, "%g", static_cast<double>(v));
    return b;
}
// Eight digits with leading zeros keep the alpha byte in view: opaque black is FF000000 and a
// fully transparent black would be 00000000.
std::string hex(uint32_t c) {
    char b[16];
    std::snprintf(b, sizeof b, "%08X", c);
    return b;
}
// A comma joins the two halves of a point and a space separates points, so two points read [1,2
// 3.5,0] and an empty list reads [].
std::string pts(const Points& p) {
    std::string s = "[";
    for (size_t i = 0; i < p.size(); i++) s += (i ? " " : "") + num(p[i].first) + "," + num(p[i].second);
    return s + "]";
}

// Turns an operation into one line that can be compared, with "none" for a call that makes no
// operation. The visitor needs an overload that accepts each alternative of CanvasOp, so a new
// kind of operation does not compile until it is added here.
std::string describe(const std::optional<CanvasOp>& op) {
    if (!op) return "none";
    struct V {
        std::string operator()(const FillRect& o) const {
            return "FillRect " + num(o.x) + " " + num(o.y) + " " + num(o.w) + " " + num(o.h) + " " + hex(o.colour) +
                   " r" + num(o.radius);
        }
        std::string operator()(const StrokeRect& o) const {
            return "StrokeRect " + num(o.x) + " " + num(o.y) + " " + num(o.w) + " " + num(o.h) + " " +
                   hex(o.colour) + " w" + num(o.width) + " r" + num(o.radius);
        }
        std::string operator()(const Line& o) const {
            return "Line " + num(o.x1) + " " + num(o.y1) + " " + num(o.x2) + " " + num(o.y2) + " " + hex(o.colour) +
                   " w" + num(o.width);
        }
        std::string operator()(const FillCircle& o) const {
            return "FillCircle " + num(o.cx) + " " + num(o.cy) + " " + num(o.r) + " " + hex(o.colour);
        }
        std::string operator()(const StrokeCircle& o) const {
            return "StrokeCircle " + num(o.cx) + " " + num(o.cy) + " " + num(o.r) + " " + hex(o.colour) + " w" +
                   num(o.width);
        }
        std::string operator()(const Arc& o) const {
            return "Arc " + num(o.cx) + " " + num(o.cy) + " " + num(o.r) + " " + num(o.start) + ".." + num(o.end) +
                   " " + hex(o.colour) + " w" + num(o.width);
        }
        std::string operator()(const Polyline& o) const {
            // Open and closed outlines share one type and differ only in the flag, so the flag
            // picks the word that is printed.
            return std::string(o.closed ? "Closed " : "Polyline ") + pts(o.points) + " " + hex(o.colour) + " w" +
                   num(o.width);
        }
        std::string operator()(const FillPolygon& o) const { return "FillPolygon " + pts(o.points) + " " + hex(o.colour); }
        std::string operator()(const FillText& o) const {
            return "FillText '" + o.text + "' " + num(o.x) + " " + num(o.y) + " " + hex(o.colour) + " s" +
                   std::to_string(o.size) + (o.bold ? " bold" : "");
        }
        // Only the file name is printed, because the temporary directory differs between machines.
        std::string operator()(const ImageFile& o) const {
            return "ImageFile " + std::filesystem::path(o.path).filename().string() + " " + num(o.x) + " " +
                   num(o.y) + " " + num(o.w) + "x" + num(o.h);
        }
        std::string operator()(const ImagePixels& o) const {
            // Prints the width of the pixels themselves, or 0 when there is no image, apart from
            // the size they are drawn at.
            return "ImagePixels " + std::to_string(o.image ? o.image->width : 0) + " " + num(o.x) + " " + num(o.y) +
                   " " + num(o.w) + "x" + num(o.h);
        }
        std::string operator()(const Arrow& o) const {
            return "Arrow " + num(o.x1) + " " + num(o.y1) + " " + num(o.x2) + " " + num(o.y2) + " w" + num(o.width) +
                   " " + hex(o.colour) + " head" + num(o.head);
        }
    };
    return std::visit(V{}, *op);
}

Pval s(const char* t) { return value::from_str(t); }
Pval i(int64_t v) { return value::integer(v); }
Pval f(double v) { return value::floating(v); }
Pval b(bool v) { return value::boolean(v); }
Pval null() { return value::null(); }
Pval list(std::initializer_list<Pval> values) {
    Pval a = tavun_new_array();
    for (Pval v : values) a = tavun_array_push(a, v);
    return a;
}

// Calls op_for directly, without the method dispatcher, so the name arrives exactly as written.
// That is why "FillRect" makes no operation in the table below.
std::string op(const char* name, std::initializer_list<Pval> args) {
    std::vector<Pval> v(args);
    return describe(cw::op_for(name, v.data(), static_cast<uint32_t>(v.size())));
}

// A small PNG file in the temporary directory.
std::string png_file(uint32_t w, uint32_t h, uint32_t colour) {
    image_codec::RgbaImage img{std::vector<uint32_t>(size_t{w} * h, colour), w, h};
    // The name is built from the size alone, so a second file of the same size replaces the first,
    // whatever its colour.
    std::string path = testing::TempDir() + "canvas_widget_" + std::to_string(w) + "x" + std::to_string(h) + ".png";
    // The stream is a temporary that is flushed and closed at the end of this statement, so the
    // file is complete before its path is returned. Binary mode keeps the PNG bytes unchanged on
    // platforms that translate line ends.
    std::ofstream(path, std::ios::binary) << *image_codec::encode_png(img);
    return path;
}

TEST(CanvasOps, MethodNamesAndArguments) {
    struct Case {
        std::string got, want;
    };
    // Written before the table is built, because the image cases take the natural size from the
    // file: 200x100 with no size given, and for a width of 50 a height of 50 * 100 / 200 = 25.
    const std::string img = png_file(200, 100, 0xFF3366CCu);
    Pval img_path = value::from_str(img);
    // Odd arguments are converted, not refused: "2px" gives 2, "x" and null give 0, true gives 1,
    // and an unknown colour gives black. A flat point list drops an odd last number, and a nested
    // one skips entries that are not pairs. Text sizes are rounded and kept within 6 and
    // 2147483647, so 3 and -14.5 both give 6, and 14.5 gives 15. For bold, "0" counts as false and
    // "yes" as true.
    const Case cases[] = {
        // Four numbers: opaque black, square corners.
        {op("fillrect", {i(1), i(2), i(3), i(4)}), "FillRect 1 2 3 4 FF000000 r0"},
        {op("rect", {f(1.5), s("2px"), s("x"), b(true), s("#ff0000"), i(6)}), "FillRect 1.5 2 0 1 FFFF0000 r6"},
        {op("strokerect", {i(0), i(0), i(5), i(5)}), "StrokeRect 0 0 5 5 FF000000 w1 r0"},
        {op("drawline", {i(1), i(2), i(3), i(4), i(0x00FF00)}), "Line 1 2 3 4 FF00FF00 w1"},
        {op("line", {null(), list({}), list({i(0)}), i(4), null(), f(2.5)}), "Line 0 0 1 4 FF000000 w2.5"},
        {op("circle", {i(5), i(6), i(7)}), "FillCircle 5 6 7 FF000000"},
        {op("fillcircle", {i(5), i(6), i(7), s("not a colour")}), "FillCircle 5 6 7 FF000000"},
        {op("strokecircle", {i(5), i(6), i(7), s("#00f")}), "StrokeCircle 5 6 7 FF0000FF w1"},
        // Only a centre and a radius: a full black outline, 2 wide.
        {op("arc", {i(10), i(10), i(5)}), "Arc 10 10 5 0..360 FF000000 w2"},
        {op("arc", {i(10), i(10), i(5), i(90), null()}), "Arc 10 10 5 90..360 FF000000 w2"},
        {op("strokepolygon", {list({i(0), i(0), i(10), i(0), i(10), i(10)})}),
         "Closed [0,0 10,0 10,10] FF000000 w1"},
        {op("polyline", {list({i(0), i(0), i(10), i(0), i(10), i(10), i(99)})}),
         "Polyline [0,0 10,0 10,10] FF000000 w1"},
        {op("polygon", {list({list({i(1), i(2)}), list({f(3.5), null(), i(9)}), s("x"), list({i(4)})})}),
         "FillPolygon [1,2 3.5,0] FF000000"},
        {op("fillpolygon", {i(5)}), "FillPolygon [] FF000000"},
        {op("polyline", {}), "none"},
        {op("strokepolygon", {}), "none"},
        {op("polygon", {}), "none"},
        {op("drawimage", {}), "none"},
        {op("image", {}), "none"},
        {op("filltext", {i(1), i(2), s("Hi")}), "FillText 'Hi' 1 2 FF000000 s14"},
        {op("text", {i(1), i(2)}), "FillText '' 1 2 FF000000 s14"},
        {op("drawtext", {i(1), i(2), i(42), null(), i(3)}), "FillText '42' 1 2 FF000000 s6"},
        {op("filltext", {i(0), i(0), s("a"), i(0xFF112233), f(14.5), s("0")}), "FillText 'a' 0 0 FF112233 s15"},
        {op("filltext", {i(0), i(0), s("a"), null(), f(-14.5), s("yes")}), "FillText 'a' 0 0 FF000000 s6 bold"},
        {op("filltext", {i(0), i(0), s("a"), null(), f(1e30), list({i(1)})}),
         "FillText 'a' 0 0 FF000000 s2147483647 bold"},
        {op("drawarrow", {i(0), i(0), i(10), i(0)}), "Arrow 0 0 10 0 w3 FF000000 head14"},
        {op("arrow", {i(0), i(0), i(10), i(0), i(1), s("#ff0000"), i(4)}), "Arrow 0 0 10 0 w1 FFFF0000 head4"},
        // Images by path: the natural size, and a height that keeps the ratio.
        {op("drawimage", {img_path}), "ImageFile " + std::filesystem::path(img).filename().string() + " 0 0 200x100"},
        {op("image", {img_path, i(3), i(4), i(50)}),
         "ImageFile " + std::filesystem::path(img).filename().string() + " 3 4 50x25"},
        {op("image", {img_path, i(3), i(4), i(50), i(7)}),
         "ImageFile " + std::filesystem::path(img).filename().string() + " 3 4 50x7"},
        {op("drawimage", {s("/nonexistent/none.png")}), "ImageFile none.png 0 0 0x0"},
        {op("clear", {}), "none"},
        {op("FillRect", {}), "none"},  // names arrive lower-cased
    };
    // EXPECT carries on after a mismatch, so one run reports each wrong row.
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// The tests count on a new frame buffer being opaque white: several compare untouched pixels with
// FFFFFFFF without clearing first.
canvas::Framebuffer frame(int32_t w, int32_t h) {
    auto r = canvas::Framebuffer::create(w, h);
    EXPECT_TRUE(r.ok());
    return r.take();
}
// Replays the operations through a new painter. The rectangle and the coordinates are in unscaled
// units, and opacity has to be set before the painting starts.
void paint_at(canvas::Framebuffer& fb, float scale, float opacity, const Rect& r, const CanvasOp* ops, size_t n) {
    render::Painter p(fb, scale);
    p.opacity = opacity;
    cw::paint(p, r, ops, n);
}

// Builds the operations through op_for, so the paint tests use the same argument conversion and
// defaults as real calls.
std::vector<CanvasOp> ops_of(std::initializer_list<std::pair<const char*, std::vector<Pval>>> calls) {
    std::vector<CanvasOp> out;
    for (auto& [name, args] : calls) {
        auto o = cw::op_for(name, args.data(), static_cast<uint32_t>(args.size()));
        EXPECT_TRUE(o) << name;
        // A call that makes no operation has already failed the test above. It is left out here,
        // because an empty optional must not be dereferenced.
        if (o) out.push_back(std::move(*o));
    }
    return out;
}

TEST(CanvasPaint, RectanglesAreClippedToTheWidget) {
    canvas::Framebuffer fb = frame(40, 30);
    // The black rectangle reaches past the widget on all four sides, from -5 to 95, so only
    // clipping can stop it. The red one comes second and must lie on top.
    auto ops = ops_of({{"fillrect", {i(-5), i(-5), i(100), i(100)}}, {"fillrect", {i(2), i(2), i(3), i(3), s("#f00")}}});
    paint_at(fb, 1.0f, 1.0f, Rect{10, 5, 20, 15}, ops.data(), ops.size());
    for (int y = 0; y < 30; y++)
        for (int x = 0; x < 40; x++) {
            // The widget at (10, 5), 20 wide and 15 high, covers columns 10 to 29 and rows 5 to
            // 19.
            bool inside = x >= 10 && x < 30 && y >= 5 && y < 20;
            // Coordinates count from the widget's corner: (2, 2) lands at (12, 7), and three
            // pixels each way end at column 14 and row 9.
            bool red = x >= 12 && x < 15 && y >= 7 && y < 10;
            uint32_t want = red ? 0xFFFF0000u : inside ? 0xFF000000u : 0xFFFFFFFFu;
            // ASSERT stops at the first wrong pixel, as a shifted rectangle could otherwise print
            // hundreds of the 1200 messages.
            ASSERT_EQ(at(fb, x, y), want) << x << "," << y;
        }
    // The frame buffer's own clip is back as it was.
    EXPECT_EQ(fb.clip.x0, 0);
    EXPECT_EQ(fb.clip.x1, 40);
    EXPECT_EQ(fb.clip.y1, 30);
}

TEST(CanvasPaint, ScaleAndFade) {
    canvas::Framebuffer fb = frame(20, 20);
    auto ops = ops_of({{"fillrect", {i(1), i(1), i(3), i(3), i(0xFF0000FF)}}});
    // The widget rectangle is scaled too: 10 by 10 at scale 2 covers the whole 20 by 20 buffer, so
    // clipping plays no part here.
    paint_at(fb, 2.0f, 0.5f, Rect{0, 0, 10, 10}, ops.data(), ops.size());
    // Device pixels 2..7 in both directions, blue at alpha round(0.5 * 255) = 128 over white.
    const uint32_t faded = canvas::Framebuffer::blend(0xFFFFFFFFu, 0xFF0000FFu, 128);
    for (int y = 0; y < 20; y++)
        for (int x = 0; x < 20; x++) {
            bool in = x >= 2 && x < 8 && y >= 2 && y < 8;
            // Pixels outside the square are checked as well, so a fade that touched the background
            // would fail.
            ASSERT_EQ(at(fb, x, y), in ? faded : 0xFFFFFFFFu) << x << "," << y;
        }
}

TEST(CanvasPaint, SmallTextSizesAndMissingImages) {
    // Selects the built-in glyphs, so the result does not depend on the fonts installed on the
    // machine.
    font::use_fonts("none");
    // Each call paints into a new buffer of the same size and returns its pixels, so two results
    // can be compared directly.
    auto paint = [](std::initializer_list<std::pair<const char*, std::vector<Pval>>> calls) {
        canvas::Framebuffer fb = frame(60, 20);
        auto ops = ops_of(calls);
        paint_at(fb, 1.0f, 1.0f, Rect{0, 0, 60, 20}, ops.data(), ops.size());
        return fb.pixels;
    };
    const auto white = std::vector<uint32_t>(60 * 20, 0xFFFFFFFFu);
    auto size3 = paint({{"filltext", {i(1), i(1), s("Ab"), null(), i(3)}}});
    // Checked first, because the equality that follows would also hold if neither size drew
    // anything.
    EXPECT_NE(size3, white);
    // Size 3 is raised to the minimum of 6, so both calls must give the same pixels.
    EXPECT_EQ(size3, paint({{"filltext", {i(1), i(1), s("Ab"), null(), i(6)}}}));
    // Sizes 6 and 7 are 6- and 7-pixel glyphs from the top line down, not
    // the frame buffer's size classes (84 and 96 pixels).
    for (int size : {6, 7}) {
        canvas::Framebuffer fb = frame(60, 20);
        auto ops = ops_of({{"filltext", {i(1), i(1), s("Ab"), null(), i(size)}}});
        paint_at(fb, 1.0f, 1.0f, Rect{0, 0, 60, 20}, ops.data(), ops.size());
        // The text starts at row 1, so glyphs of 6 or 7 pixels end well above row 12. Ink from
        // there down would mean that they were drawn too large.
        EXPECT_EQ(viewstest::inked_rows(fb, 0, 12, 60, 20, 0xFFFFFFFFu), 0) << size;
        // The same check across: two letters this small must end before column 20.
        EXPECT_EQ(viewstest::inked_rows(fb, 20, 0, 60, 20, 0xFFFFFFFFu), 0) << size;
    }
    // A size is given, but with no readable file nothing is drawn, not even a placeholder.
    EXPECT_EQ(paint({{"drawimage", {s("/nonexistent/none.png"), i(0), i(0), i(20), i(20)}}}), white);
    EXPECT_EQ(paint({{"drawarrow", {i(5), i(5), i(5), i(5)}}}), white);  // too short to draw
}

TEST(CanvasPaint, ArrowHeadIsAtMostHalfTheArrow) {
    canvas::Framebuffer fb = frame(30, 30);
    // From (0, 0) to (10, 0) inside a canvas at (10, 10): a head of 14 is cut
    // to 5, so its wings reach back only to x = 10 - 5 cos 28 (about 5.6).
    auto ops = ops_of({{"drawarrow", {i(0), i(0), i(10), i(0), i(1)}}});
    // The arrow runs along the canvas's top row, y 10, so the upper half of the head is clipped
    // away and the probe for ink sits on the shaft's own row.
    paint_at(fb, 1.0f, 1.0f, Rect{10, 10, 20, 20}, ops.data(), ops.size());
    EXPECT_NE(at(fb, 10 + 8, 10), 0xFFFFFFFFu);       // inside the head
    // This column is 7 back from the tip. Wings at 28 degrees would be 7 tan 28, about 3.7, from
    // the shaft there, so an uncut head would cover a pixel 2 below it.
    EXPECT_EQ(at(fb, 10 + 3, 10 + 2), 0xFFFFFFFFu);   // a 14-long head would cover it
    EXPECT_EQ(at(fb, 10 + 3, 10 - 3), 0xFFFFFFFFu);
}

TEST(CanvasPaint, GoldenFrames) {
    font::use_fonts("none");
    // The 4 by 2 image is drawn at 8 by 4 below, so the golden frame covers enlarging as well.
    const std::string img = png_file(4, 2, 0xFF22AA44u);
    // Operations are painted in the order listed. The first fills the whole canvas and has to stay
    // first, or it would cover the others.
    auto ops = ops_of({
        {"fillrect", {i(0), i(0), i(96), i(64), s("#f1f5f9")}},
        {"fillrect", {i(4), i(4), i(24), i(14), s("#2563eb"), i(4)}},
        {"strokerect", {i(32), i(4), i(24), i(14), s("#dc2626"), i(2), i(3)}},
        {"line", {i(60), i(4), i(90), i(18), s("#0f172a"), i(2)}},
        {"circle", {i(12), i(30), i(7), s("#16a34a")}},
        {"strokecircle", {i(32), i(30), i(7), s("#9333ea"), i(2)}},
        {"arc", {i(52), i(30), i(7), i(90), i(270), s("#ea580c")}},
        {"polyline", {list({i(64), i(24), i(72), i(36), i(80), i(24)}), s("#0891b2"), i(2)}},
        {"strokepolygon", {list({i(84), i(24), i(92), i(36), i(84), i(36)}), s("#be123c")}},
        {"polygon", {list({list({i(4), i(42)}), list({i(20), i(42)}), list({i(12), i(54)})}), s("#ca8a04")}},
        {"filltext", {i(24), i(42), s("Hi 7"), s("#111827"), i(12)}},
        {"filltext", {i(56), i(42), s("B"), s("#1d4ed8"), i(16), b(true)}},
        {"drawimage", {value::from_str(img), i(72), i(44), i(8), i(4)}},
        {"drawarrow", {i(4), i(60), i(40), i(60), i(2), s("#475569"), i(8)}},
        {"fillcircle", {i(94), i(62), i(10), s("#f43f5e")}},  // cut at the canvas edge
    });
    canvas::Framebuffer fb = frame(104, 72);
    // The canvas is 96 by 64 at (4, 4) in a 104 by 72 buffer, which leaves a 4-pixel border. The
    // dark colour makes anything painted outside the canvas show up there.
    fb.clear(0xFF334155u);
    paint_at(fb, 1.0f, 1.0f, Rect{4, 4, 96, 64}, ops.data(), ops.size());
    viewstest::expect_golden(fb, "canvas_ops");
    // Twice 104 by 72, to match the scale of 2, so the operations and the rectangle can be reused
    // unchanged.
    canvas::Framebuffer big = frame(208, 144);
    // The faded operations blend with what is already in the buffer, so this colour is part of the
    // expected picture.
    big.clear(0xFF334155u);
    paint_at(big, 2.0f, 0.75f, Rect{4, 4, 96, 64}, ops.data(), ops.size());
    viewstest::expect_golden(big, "canvas_ops_scale2_faded");
}

TEST(CanvasPaint, DrawingMethodsRecordOperationsOnTheWidget) {
    // The widget is never laid out or painted: the test covers only the recording of operations.
    WidgetId c = insert_widget(make_kind(WidgetKind::Canvas));
    Pval args[] = {i(1), i(2), i(3), i(4)};
    // Mixed case works here although op_for takes only lower-case names, so the dispatcher must
    // lower-case the name on the way.
    Pval got = api::call_widget_method(c, "fillRect", args, 4, handle_value(c));
    // A drawing method returns the widget's own handle, which lets calls be chained.
    EXPECT_EQ(got.payload, c);
    api::call_widget_method(c, "drawArrow", args, 4, handle_value(c));
    // Two drawing calls make two operations, and asking for the count adds none.
    EXPECT_EQ(value::to_int(api::call_widget_method(c, "getOpCount", nullptr, 0, handle_value(c))), 2);
    // The operation is read inside the context and leaves it as a string, so nothing refers to the
    // widget's list afterwards.
    std::string first = with_context([&](UiContext& ctx) {
        return describe(std::get<kinds::Canvas>(ctx.find(c)->kind).ops.at(0));
    });
    EXPECT_EQ(first, "FillRect 1 2 3 4 FF000000 r0");
    // op_for makes no operation for "clear". The method empties the recorded list instead of
    // adding to it.
    api::call_widget_method(c, "clear", nullptr, 0, handle_value(c));
    // A second name for the operation count, which must now be 0.
    EXPECT_EQ(value::to_int(api::call_widget_method(c, "count", nullptr, 0, handle_value(c))), 0);
}

}  // namespace
