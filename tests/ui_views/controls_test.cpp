// Controls: button colours by style and variant, and golden frames of every
// control in its states (hovered, pressed, focused, checked, dragged, open,
// determinate and running spinners) in the built-in glyphs.
#include <gtest/gtest.h>

#include <functional>

#include "font/font.h"
#include "golden.h"
#include "ui/mod/frame.h"
#include "ui/render/controls.h"

namespace {

using namespace tavun;
using namespace tavun::ui;
namespace render = tavun::ui::render;

// Expected strings built from T's fields follow the palette when it changes. Those written out as
// digits, such as FF0F172A, are fixed and would then need editing by hand.
const theme::Theme T = theme::light();

// Eight upper-case digits, alpha first. The zero padding keeps the width even for a small alpha,
// and eight digits with the terminating null fit easily in the 16 bytes.
std::string hex(uint32_t c) {
    char b[16];
    std::snprintf(b, sizeof b, "%08X", c);
    return b;
}

// Flattens a result into one line, so a case is a single string comparison and a failure prints
// both looks in full. The fill and border colours appear only while their flags are set, so a
// leftover value behind a cleared flag cannot fail a case.
std::string colors(const render::ButtonColors& c) {
    return std::string(c.fill_drawn ? "fill " + hex(c.fill) : "no fill") + " text " + hex(c.text) +
           (c.border ? " border " + hex(c.border_colour) : "");
}

TEST(Controls, ButtonColours) {
    auto with_bg = [](std::optional<uint32_t> bg, std::optional<uint32_t> fg = {}, int32_t border = 0,
                      std::optional<uint32_t> border_colour = {}) {
        // The node is a plain local that never enters the widget context: button_colors gets all
        // it needs through its arguments. An empty optional means the style sets no colour of its
        // own, which leaves the choice to the variant.
        WidgetNode n;
        n.kind = kinds::Button{};
        n.style.colors[0] = bg;
        n.style.colors[1] = fg;
        n.style.colors[2] = border_colour;
        n.style.border_width = border;
        return n;
    };
    const WidgetNode plain = with_bg(std::nullopt);
    const WidgetNode red_text = with_bg(std::nullopt, 0xFFFF0000u);
    struct Case {
        std::string got, want;
    };
    // The last two arguments are hovered, then pressed, and pressed wins when both are set. From
    // 128 (hex 80), hover alone gives 128 x 0.92 = 117.76, rounded to 118 (hex 76), while both
    // together give 105 (hex 69). A border colour with width 0 draws no border, and a style's own
    // text colour is kept by "text" and the primary look but not by "danger", which stays white.
    const Case cases[] = {
        {colors(render::button_colors(with_bg(0xFFFFFFFFu), "", T, false, false)), "fill FFFFFFFF text FF0F172A"},
        // Luma of 2563EB is 95.96: white text.
        {colors(render::button_colors(with_bg(0xFF2563EBu), "danger", T, false, false)), "fill FF2563EB text FFFFFFFF"},
        // Pressed: each channel x 0.82, round(128 x 0.82) = 105; hovered x 0.92.
        {colors(render::button_colors(with_bg(0xFF808080u), "", T, true, true)), "fill FF696969 text FFFFFFFF"},
        {colors(render::button_colors(with_bg(0xFF808080u), "", T, true, false)), "fill FF767676 text FFFFFFFF"},
        {colors(render::button_colors(with_bg(0xFF808080u, 0xFF00FF00u, 1, 0xFF0000FFu), "", T, false, false)),
         "fill FF808080 text FF00FF00 border FF0000FF"},
        {colors(render::button_colors(with_bg(0xFF808080u, {}, 0, 0xFF0000FFu), "", T, false, false)),
         "fill FF808080 text FFFFFFFF"},
        {colors(render::button_colors(plain, "text", T, false, false)), "no fill text " + hex(T.primary)},
        {colors(render::button_colors(plain, "ghost", T, true, false)), "fill " + hex(T.hover) + " text " + hex(T.primary)},
        {colors(render::button_colors(red_text, "text", T, false, true)), "fill " + hex(T.hover) + " text FFFF0000"},
        {colors(render::button_colors(red_text, "danger", T, false, false)), "fill " + hex(T.danger) + " text FFFFFFFF"},
        {colors(render::button_colors(plain, "danger", T, false, true)),
         "fill " + hex(theme::shade(T.danger, 0.8f)) + " text FFFFFFFF"},
        {colors(render::button_colors(plain, "success", T, true, false)),
         "fill " + hex(theme::shade(T.success, 0.9f)) + " text FFFFFFFF"},
        {colors(render::button_colors(plain, "outline", T, false, false)),
         "fill " + hex(T.surface) + " text " + hex(T.text) + " border " + hex(T.border)},
        {colors(render::button_colors(plain, "secondary", T, true, false)),
         "fill " + hex(T.surface_alt) + " text " + hex(T.text) + " border " + hex(T.border)},
        {colors(render::button_colors(plain, "outline", T, true, true)),
         "fill " + hex(T.border) + " text " + hex(T.text) + " border " + hex(T.border)},
        // Variants compare exactly: "Danger" is the primary look.
        {colors(render::button_colors(plain, "Danger", T, false, false)),
         "fill " + hex(T.primary) + " text " + hex(T.on_primary)},
        {colors(render::button_colors(plain, "", T, true, false)),
         "fill " + hex(T.primary_hover) + " text " + hex(T.on_primary)},
        {colors(render::button_colors(red_text, "", T, true, true)), "fill " + hex(T.primary_pressed) + " text FFFF0000"},
    };
    // EXPECT rather than ASSERT, so one wrong colour does not hide the cases after it.
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// Lays widgets out by hand in a column of rows 40 high, two states per row.
struct Scene {
    // add() never advances this; the test does so between rows. After the final increment it is
    // the number of rows, which sizes the frame buffer.
    int32_t row = 0;
    // In the order added, which is also the order of painting. The window is left out, so it is
    // not painted itself.
    std::vector<WidgetId> ids;
    WidgetId window = 0;

    Scene() { window = insert_widget(make_kind(WidgetKind::Window)); }
    WidgetId add(WidgetKind k, int32_t x, int32_t w, int32_t h, const std::function<void(UiContext&, WidgetNode&)>& set) {
        WidgetId id = insert_widget(make_kind(k));
        with_context([&](UiContext& c) {
            WidgetNode& n = *c.find(id);
            n.parent = window;  // so that overlays of the window are found
            // Centres the widget in its 40-pixel row. A height of 32 in row 1 gives y = 40 + 4 =
            // 44; a height of 44 in row 2 gives 80 - 2 = 78, so that widget sticks out 2 pixels
            // above and below its row.
            n.rect = {x, row * 40 + (40 - h) / 2, w, h};
            // Runs last, so a setup function can rely on the parent and rect already being there;
            // the open picker and the menu bar dereference n.parent.
            if (set) set(c, n);
        });
        ids.push_back(id);
        return id;
    }
};

TEST(Controls, GoldenStates) {
    // The golden comparison is exact, so text must not depend on the fonts installed on the
    // machine. This has to come before any painting.
    font::use_fonts("none");
    Scene s;
    auto label = [](std::string text) {
        // Captures the text by value because the returned function outlives the parameter of
        // label.
        return [text](UiContext&, WidgetNode& n) { std::get<kinds::Button>(n.kind).text = text; };
    };
    s.add(WidgetKind::Button, 8, 90, 32, label("Save"));
    s.add(WidgetKind::Button, 108, 90, 32, [](UiContext& c, WidgetNode& n) {
        std::get<kinds::Button>(n.kind).text = "Hover";
        c.hovered = n.id;
    });
    s.add(WidgetKind::Button, 208, 90, 32, [](UiContext& c, WidgetNode& n) {
        std::get<kinds::Button>(n.kind).text = "Focus";
        c.focus = n.id;
        // Stays on when a later setup moves the focus to a switch.
        c.focus_visible = true;
    });
    s.row++;
    s.add(WidgetKind::Button, 8, 90, 32, [](UiContext& c, WidgetNode& n) {
        auto& b = std::get<kinds::Button>(n.kind);
        b.text = "Danger";
        b.variant = "danger";
        c.pressed_widget = n.id;
    });
    s.add(WidgetKind::Button, 108, 90, 32, [](UiContext&, WidgetNode& n) {
        auto& b = std::get<kinds::Button>(n.kind);
        b.text = "Outline";
        b.variant = "outline";
    });
    s.add(WidgetKind::Button, 208, 90, 32, [](UiContext&, WidgetNode& n) {
        auto& b = std::get<kinds::Button>(n.kind);
        b.text = "Icon";
        b.icon = "star";
        n.style.elevation = 3;
    });
    s.row++;
    s.add(WidgetKind::Button, 8, 40, 32, [](UiContext&, WidgetNode& n) { std::get<kinds::Button>(n.kind).icon = "gear"; });
    s.add(WidgetKind::IconButton, 58, 44, 44, [](UiContext&, WidgetNode& n) { std::get<kinds::IconButton>(n.kind).icon = "search"; });
    s.add(WidgetKind::IconButton, 108, 24, 24, [](UiContext& c, WidgetNode& n) {
        std::get<kinds::IconButton>(n.kind).icon = "close";
        c.hovered = n.id;  // moves the hover here
    });
    s.add(WidgetKind::IconButton, 140, 100, 32, [](UiContext&, WidgetNode& n) {
        auto& b = std::get<kinds::IconButton>(n.kind);
        b.icon = "gear";
        b.label = "Settings";
    });
    s.row++;
    s.add(WidgetKind::Checkbox, 8, 90, 24, [](UiContext&, WidgetNode& n) { std::get<kinds::Checkbox>(n.kind).text = "Off"; });
    s.add(WidgetKind::Checkbox, 108, 90, 24, [](UiContext&, WidgetNode& n) {
        auto& k = std::get<kinds::Checkbox>(n.kind);
        k.text = "On";
        k.checked = true;
    });
    s.add(WidgetKind::Radio, 208, 90, 24, [](UiContext&, WidgetNode& n) { std::get<kinds::Radio>(n.kind).text = "One"; });
    s.row++;
    s.add(WidgetKind::Radio, 8, 90, 24, [](UiContext&, WidgetNode& n) {
        auto& k = std::get<kinds::Radio>(n.kind);
        k.text = "Two";
        k.checked = true;
    });
    s.add(WidgetKind::Switch, 108, 90, 24, [](UiContext&, WidgetNode& n) { std::get<kinds::Switch>(n.kind).text = "Wifi"; });
    s.add(WidgetKind::Switch, 208, 90, 24, [](UiContext& c, WidgetNode& n) {
        std::get<kinds::Switch>(n.kind).checked = true;
        c.focus = n.id;  // the ring goes round the whole widget
    });
    s.row++;
    s.add(WidgetKind::Slider, 8, 140, 24, [](UiContext&, WidgetNode& n) { std::get<kinds::Slider>(n.kind).value = 30; });
    s.add(WidgetKind::Slider, 158, 140, 24, [](UiContext& c, WidgetNode& n) {
        auto& k = std::get<kinds::Slider>(n.kind);
        // The range is empty here, so a plain (value - min) / (max - min) would divide by zero.
        k.min = k.max = 5;  // the knob at the left end
        // As a press on the slider starts the drag.
        c.drag = PointerDrag{.kind = PointerDrag::SliderThumb, .widget = n.id};
        // The drag kind is held twice, inside c.drag and in this field, so both are set here and
        // both are put back after painting.
        c.drag_kind = PointerDrag::SliderThumb;
        n.style.colors[1] = 0xFF16A34Au;
    });
    s.row++;
    s.add(WidgetKind::Spinner, 8, 36, 36, [](UiContext& c, WidgetNode& n) {
        std::get<kinds::Spinner>(n.kind).circular = true;
        // A fixed time makes the running spinners come out the same on every run. The clock
        // belongs to the context, so it also serves the straight spinner without progress further
        // along this row.
        c.clock = 250;
    });
    s.add(WidgetKind::Spinner, 54, 36, 36, [](UiContext&, WidgetNode& n) {
        auto& k = std::get<kinds::Spinner>(n.kind);
        k.circular = true;
        // Setting a progress makes the spinner determinate.
        k.progress = 0.4;
    });
    s.add(WidgetKind::Spinner, 100, 90, 8, [](UiContext&, WidgetNode& n) { std::get<kinds::Spinner>(n.kind).progress = 0.3; });
    s.add(WidgetKind::Spinner, 200, 90, 8, [](UiContext&, WidgetNode&) {});
    s.row++;
    s.add(WidgetKind::Picker, 8, 140, 32, [](UiContext&, WidgetNode& n) {
        std::get<kinds::Picker>(n.kind).options = {"Apples", "Pears"};
    });
    s.add(WidgetKind::Picker, 158, 140, 32, [](UiContext& c, WidgetNode& n) {
        auto& k = std::get<kinds::Picker>(n.kind);
        k.options = {"Apples", "Pears"};
        k.selected = 1;
        Overlay o;
        o.kind = Overlay::Dropdown;
        o.widget = n.id;
        // The picker counts as open because its window's list holds a dropdown overlay naming it.
        // Only the control is painted in this test, not the list of options.
        c.overlays_mut(*n.parent).push_back(o);
    });
    s.row++;
    s.add(WidgetKind::MenuBar, 0, 300, 40, [](UiContext& c, WidgetNode& n) {
        std::get<kinds::MenuBar>(n.kind).menus = {Menu{"File", {}}, Menu{"Edit", {}}, Menu{"View", {}}};
        Overlay o;
        o.kind = Overlay::Menu;
        o.widget = n.id;
        o.menubar_index = 1;
        c.overlays_mut(*n.parent).push_back(o);
    });
    // Counts the last row too: 9 rows, so the buffer is 360 high.
    s.row++;

    auto fb = canvas::Framebuffer::create(308, s.row * 40).take();
    // The controls do not cover the whole buffer, so the gaps between them need a known colour for
    // the exact comparison.
    fb.clear(T.background);
    with_context([&](UiContext& c) {
        render::Painter p(fb, 1.0f);
        // Painting starts only after all the setup, so the single slots for hover, focus, press
        // and drag hold the last value written: hover is on the "close" icon button and focus on
        // the checked switch.
        for (WidgetId id : s.ids) render::paint_control_widget(c, p, *c.find(id), T);
        // The context outlives this test, so overlays and pointer state left here would show up in
        // later tests on the same thread. The pixels are already in fb, so clearing before the
        // comparison is fine and happens even if that fails.
        c.overlays.clear();
        c.hovered.reset();
        c.focus.reset();
        c.pressed_widget.reset();
        c.drag = PointerDrag{};
        c.drag_kind = NO_DRAG;
    });
    // One picture holds every control, so moving, adding or restyling any of them changes the
    // golden file for all.
    viewstest::expect_golden(fb, "controls");
}

}  // namespace
