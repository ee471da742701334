// A press lands on what is painted under it: the dialog buttons and the
// menu-bar titles as the painter places them and the scrollbar thumb as it
// is drawn, at the context's scale.
#include "canvas/framebuffer.h"
#include "scene.h"
#include "ui/render/geometry.h"

namespace inputtest {
namespace {

using L = std::vector<std::string>;

// Each test runs at all three scales; 1.5 is the one where a logical pixel covers no whole number
// of device pixels, so rounding shows.
const float SCALES[] = {1.0f, 1.5f, 2.0f};

// The expected edges come from the painter's own layout function, not from numbers copied here, so
// the test follows a change in painting. Each button is pressed on its first and its last column,
// x and x + width - 1, where a hit test that measures labels or rounds differently would miss.
TEST(InputPaintedGeometry, DialogButtonsAnswerAtTheirPaintedEdges) {
    for (float scale : SCALES) {
        const std::vector<std::string> labels = {"Cancel", "Keep changes", "OK"};
        std::vector<render::DialogButton> painted;
        {
            canvas::Framebuffer fb = canvas::Framebuffer::create(8, 8).value();
            render::Painter p(fb, scale);
            // 30 and 340 must stay equal to the x and width of the dialog's rect below, or the two
            // layouts can't agree.
            painted = render::dialog_buttons(p, labels, 30, 340);
        }
        ASSERT_EQ(painted.size(), labels.size());
        for (size_t b = 0; b < painted.size(); ++b)
            for (int32_t x : {painted[b].x, painted[b].x + painted[b].width - 1}) {
                // An answer closes the dialog, so each edge gets its own scene.
                on_scene([&](Scene& s) {
                    s.ctx([&](UiContext& c) { c.scale = scale; });
                    WidgetId d = make(WidgetKind::Dialog);
                    edit(d, [&](WidgetNode& n) {
                        auto& k = kind_of<kinds::Dialog>(n);
                        k.buttons = labels;
                        k.open = true;
                        k.on_result = recorder<31>(2);
                        n.rect = Rect{30, 40, 340, 220};
                    });
                    Overlay o;
                    o.kind = Overlay::Dialog;
                    o.widget = d;
                    s.push_overlay(o);
                    // The dialog ends at y 40 + 220 = 260; y 230 lies within the button row, 200
                    // to 236.
                    s.click(x, 260 - 30);
                    // Index and label are both checked: "Keep changes" must log cb31(1, "Keep
                    // changes").
                    EXPECT_EQ(take_log(), L{"cb31(" + std::to_string(b) + ", \"" + labels[b] + "\")"})
                        << "scale " << scale << " x " << x;
                });
            }
    }
}

TEST(InputPaintedGeometry, MenuBarTitlesOpenAtTheirPaintedEdges) {
    // The widths differ widely, so an error in one title's width shifts the edges of those after
    // it.
    const std::vector<Menu> bar_menus = {Menu{"File", {}}, Menu{"Preferences", {}}, Menu{"W", {}}};
    for (float scale : SCALES) {
        std::vector<render::MenuSlot> painted;
        {
            canvas::Framebuffer fb = canvas::Framebuffer::create(8, 8).value();
            render::Painter p(fb, scale);
            painted = render::menubar_slots(p, bar_menus, 0);
        }
        ASSERT_EQ(painted.size(), bar_menus.size());
        for (size_t j = 0; j < painted.size(); ++j)
            for (int32_t x : {painted[j].x, painted[j].x + painted[j].width - 1}) {
                on_scene([&](Scene& s) {
                    s.ctx([&](UiContext& c) { c.scale = scale; });
                    WidgetId bar = make(WidgetKind::MenuBar);
                    edit(bar, [&](WidgetNode& n) {
                        kind_of<kinds::MenuBar>(n).menus = bar_menus;
                        n.rect = Rect{0, 0, 400, 30};
                    });
                    // The bar is not a child of the root; it is tied to the window by hand, in
                    // both directions.
                    edit(s.window, [&](WidgetNode& n) { n.menu = bar; });
                    edit(bar, [&](WidgetNode& n) { n.parent = s.window; });
                    s.click(x, 15);
                    std::vector<Overlay> open = s.overlays();
                    // A failed ASSERT leaves only this lambda, so the remaining edges are still
                    // tried.
                    ASSERT_EQ(open.size(), 1u) << "scale " << scale << " x " << x;
                    EXPECT_EQ(open[0].menubar_index, std::optional<size_t>(j)) << "scale " << scale << " x " << x;
                });
            }
    }
}

// The painted thumb is found in the pixels; a press on its first and last
// painted rows takes the thumb (the offset stays), a press above it (past
// the 2 px the painted thumb is inset from its strip) pages up.
TEST(InputPaintedGeometry, ScrollThumbIsHitWhereItIsDrawn) {
    // Contents of 1000, 17000 and 117 px: a thumb midway, a very long list, and a short one
    // scrolled to its end (117 - 97 = 20).
    struct Case {
        int32_t height, count, item_height, offset;
    } cases[] = {{200, 25, 40, 400}, {150, 1000, 17, 9000}, {97, 13, 9, 20}};
    for (float scale : SCALES)
        for (const Case& c : cases) {
            const int32_t right = 200, content = c.count * c.item_height;
            canvas::Framebuffer fb = canvas::Framebuffer::create(static_cast<int32_t>(right * scale) + 4,
                                                                 static_cast<int32_t>(c.height * scale) + 4)
                                         .value();
            {
                render::Painter p(fb, scale);
                render::paint_vscrollbar(p, right, 0, c.height, content, c.offset, 0xFF000000u);
            }
            const int32_t column = static_cast<int32_t>((right - 5) * scale);
            int32_t first = -1, last = -1;
            for (int32_t y = 0; y < fb.height; ++y)
                if (fb.pixels[static_cast<size_t>(y) * fb.width + column] != 0xFFFFFFFFu) {
                    if (first < 0) first = y;
                    last = y;
                }
            ASSERT_GE(first, 0) << "scale " << scale;
            // Device rows become logical ones by rounding inwards, so both presses stay on painted
            // rows: at 1.5, first 61 gives 41 (device 61.5) and last 100 gives 66 (device 99).
            const int32_t top = static_cast<int32_t>(std::ceil(first / scale));
            const int32_t bottom = static_cast<int32_t>(std::floor(last / scale));
            for (auto [y, pages] : {std::pair{top, false}, std::pair{bottom, false}, std::pair{top - 6, true}}) {
                // The init captures make plain copies, as lambdas can't capture structured
                // bindings before C++20.
                on_scene([&, y = y, pages = pages](Scene& s) {
                    s.ctx([&](UiContext& ctx) { ctx.scale = scale; });
                    WidgetId list = s.add(WidgetKind::ListView, {0, 0, right, c.height});
                    edit(list, [&](WidgetNode& n) {
                        auto& l = kind_of<kinds::ListView>(n);
                        // Count times item height must equal the content height given to the
                        // painter.
                        l.item_count = static_cast<uint64_t>(c.count);
                        l.item_height = c.item_height;
                        l.scroll_offset = c.offset;
                    });
                    s.press(right - 5, y);
                    // Read while the button is still down, so only the press can have moved the
                    // list.
                    const int32_t now =
                        edit(list, [](WidgetNode& n) { return kind_of<kinds::ListView>(n).scroll_offset; });
                    // A page is the list's height: 400 becomes 200, 9000 becomes 8850, and 20 - 97
                    // stops at 0.
                    EXPECT_EQ(now, pages ? std::max(c.offset - c.height, 0) : c.offset)
                        << "scale " << scale << " y " << y << " painted " << first << ".." << last;
                    s.release(right - 5, y);
                });
            }
        }
}

}  // namespace
}  // namespace inputtest
