// Widget painting: what is drawn at all, opacity and hover fills, clipping
// of children, images and their fallbacks, fitted images, focus rings, text
// placement, scroll bars, and culling that leaves the pixels unchanged.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <unistd.h>

#include "scene.h"
#include "support/scratch.h"
#include "ui/icons/icons.h"
#include "ui/render/geometry.h"
#include "ui/text/text.h"

using namespace scene;
using tavun::canvas::Framebuffer;

namespace {
struct Paint : ::testing::Test {
    void SetUp() override { font::use_fonts("none"); }
    theme::Theme t = theme::light();
};

uint32_t px(const Framebuffer& fb, int x, int y) { return fb.pixels[size_t(y) * fb.width + x]; }
bool blank(const Framebuffer& fb, uint32_t fill = 0xFFFFFFFFu) {
    return std::all_of(fb.pixels.begin(), fb.pixels.end(), [&](uint32_t v) { return v == fill; });
}
}  // namespace

TEST_F(Paint, WhatDrawsNothing) {
    Scene s;
    auto& col = s.add(kinds::Column{}, {0, 0, 40, 40});
    col.style.colors[0] = 0xFF0000FFu;
    auto& child = s.add(kinds::Container{}, {5, 5, 10, 10}, col.id);
    child.style.colors[0] = 0xFFFF0000u;
    const WidgetId c = col.id, k = child.id;
    struct Case {
        const char* what;
        std::function<void(Scene&)> change;
    } cases[] = {
        {"an unknown id", [&](Scene& sc) { sc.ctx.widgets.erase(c); }},
        {"a hidden column hides its visible children", [&](Scene& sc) { sc.get(c).visible = false; }},
        {"a column in the hidden set", [&](Scene& sc) { sc.ctx.hidden.insert(c); }},
        {"an empty rectangle", [&](Scene& sc) { sc.get(c).rect = {0, 0, 0, 0}; }},
        {"opacity 0.02 and disabled (0.01)", [&](Scene& sc) {
             sc.get(c).style.opacity = 0.02f;
             sc.get(c).enabled = false;
         }},
    };
    for (const Case& cs : cases) {
        Scene copy = s;
        cs.change(copy);
        Framebuffer fb = canvas_of(40, 40);
        render::Painter p(fb, 1.0f);
        p.opacity = 0.8f;
        render::paint(copy.ctx, p, c, t);
        EXPECT_TRUE(blank(fb)) << cs.what;
        EXPECT_EQ(p.opacity, 0.8f) << cs.what;
    }
    // A hidden child alone: the column still paints.
    Scene copy = s;
    copy.get(k).visible = false;
    Framebuffer fb = canvas_of(40, 40);
    paint_at(copy, fb, 1.0f, c);
    EXPECT_EQ(px(fb, 7, 7), 0xFF0000FFu);
}

TEST_F(Paint, OpacityHoverFillAndDisabledWidgets) {
    Scene s;
    auto& box = s.add(kinds::Container{}, {0, 0, 20, 20});
    box.style.colors[0] = 0xFF0000FFu;
    box.style.colors[3] = 0xFF00FF00u;
    const WidgetId id = box.id;
    struct Case {
        bool hovered, enabled;
        float opacity;
        uint32_t want;
    } cases[] = {
        {false, true, 1.0f, 0xFF0000FFu},
        {true, true, 1.0f, 0xFF00FF00u},
        {true, false, 1.0f, Framebuffer::blend(0xFFFFFFFFu, 0xFF0000FFu, 128)},  // never the hover fill
        {false, true, 0.5f, Framebuffer::blend(0xFFFFFFFFu, 0xFF0000FFu, 128)},
        {true, true, 0.25f, Framebuffer::blend(0xFFFFFFFFu, 0xFF00FF00u, 64)},
    };
    for (const Case& c : cases) {
        Scene copy = s;
        if (c.hovered) copy.ctx.hovered = id;
        copy.get(id).enabled = c.enabled;
        if (c.opacity < 1) copy.get(id).style.opacity = c.opacity;
        Framebuffer fb = canvas_of(20, 20);
        paint_at(copy, fb, 1.0f, id);
        EXPECT_EQ(px(fb, 10, 10), c.want) << c.hovered << c.enabled << c.opacity;
    }
}

TEST_F(Paint, ChildrenClipping) {
    // A child overflowing its parent on the right.
    struct Case {
        KindData parent;
        int32_t radius;
        bool clipped;
    } cases[] = {
        {kinds::Stack{}, 0, true},
        {kinds::Column{}, 0, false},
        {kinds::Column{}, 4, true},
        {kinds::Row{}, 0, false},
        {kinds::Container{}, 0, false},
        {kinds::Container{}, 2, true},
    };
    for (const Case& c : cases) {
        Scene s;
        auto& parent = s.add(c.parent, {0, 0, 20, 20});
        parent.style.radius = c.radius;
        auto& child = s.add(kinds::Container{}, {10, 5, 20, 5}, parent.id);
        child.style.colors[0] = 0xFF000000u;
        Framebuffer fb = canvas_of(40, 30);
        paint_at(s, fb, 1.0f, parent.id);
        EXPECT_EQ(px(fb, 15, 7), 0xFF000000u);
        EXPECT_EQ(px(fb, 25, 7), c.clipped ? 0xFFFFFFFFu : 0xFF000000u) << int(parent.kind.index()) << c.radius;
        EXPECT_EQ(fb.clip.x1, 40) << "the clip is restored";
    }
}

TEST_F(Paint, ImageFallbacks) {
    // A real image file, as a source and as a fallback path.
    const std::string dir = tavun_test::fresh_scratch_dir("image_fallbacks");
    const std::string file = dir + "/red.png";
    image_codec::RgbaImage red = image_codec::RgbaImage::create(4, 4, 0xFFFF0000u).value();
    std::ofstream(file, std::ios::binary) << image_codec::encode_png(red).value();
    struct Case {
        std::string source, fallback;
        std::optional<uint32_t> centre;  // none: the missing-image frame
    } cases[] = {
        {file, "", 0xFFFF0000u},
        {"/nonexistent/a.png", "color:ff2563eb", 0xFF2563EBu},
        {"/nonexistent/a.png", "color:+FF2563EB", 0xFF2563EBu},
        {"/nonexistent/a.png", "color:2563eb", 0xFFFFFFFFu},  // alpha 00: fully transparent
        // Not a colour: read as an image path, which does not load either.
        {"/nonexistent/a.png", "color:#2563eb", std::nullopt},
        {"/nonexistent/a.png", "color:123456789", std::nullopt},
        {"/nonexistent/a.png", "color:", std::nullopt},
        // A fallback that names an image file draws that image.
        {"/nonexistent/a.png", file, 0xFFFF0000u},
    };
    for (const Case& c : cases) {
        Scene s;
        auto& img = s.add(kinds::Image{c.source, 0, 0, c.fallback, Fit::Fill}, {0, 0, 40, 40});
        Framebuffer fb = canvas_of(40, 40);
        paint_at(s, fb, 1.0f, img.id);
        if (c.centre) {
            EXPECT_EQ(px(fb, 20, 4), *c.centre) << c.fallback;
        } else {
            // The frame: surfaceAlt inside, the image icon in the middle.
            EXPECT_EQ(px(fb, 3, 20), t.surface_alt) << c.fallback;
            EXPECT_NE(px(fb, 11, 20), t.surface_alt) << c.fallback;  // the icon frame's left edge
        }
    }
    std::remove(file.c_str());
    rmdir(dir.c_str());
}

TEST_F(Paint, MissingImageShowsTheFileNameOnlyWhenTall) {
    for (int32_t h : {60, 61}) {
        Scene s;
        auto& img = s.add(kinds::Image{"/x/y/photo.png", 0, 0, "", Fit::Contain}, {0, 0, 120, h});
        Framebuffer fb = canvas_of(120, h);
        paint_at(s, fb, 1.0f, img.id);
        // The name's row: below the middle, where only the frame's fill is.
        bool text = false;
        for (int y = h / 2 + 10; y < h / 2 + 18 && y < h; ++y)
            for (int x = 4; x < 116; ++x) text |= px(fb, x, y) != t.surface_alt && px(fb, x, y) != t.border;
        EXPECT_EQ(text, h > 60) << h;
    }
}

TEST_F(Paint, FittedImages) {
    image_codec::RgbaImage img = image_codec::RgbaImage::create(200, 100, 0xFF000000u).value();
    for (uint32_t y = 0; y < 100; ++y)
        for (uint32_t x = 0; x < 200; ++x) img.at(x, y) = 0xFF000000u | (x << 8) | y;  // green = x, blue = y
    auto ink = [](const Framebuffer& fb) {
        std::array<int, 4> b{fb.width, fb.height, -1, -1};
        for (int y = 0; y < fb.height; ++y)
            for (int x = 0; x < fb.width; ++x)
                if (px(fb, x, y) != 0xFFFFFFFFu)
                    b = {std::min(b[0], x), std::min(b[1], y), std::max(b[2], x), std::max(b[3], y)};
        return b;
    };
    Framebuffer contain = canvas_of(300, 300);
    render::Painter pc(contain, 1.0f);
    render::draw_fitted(pc, img, Fit::Contain, 100, 100, 100, 100, 0);
    EXPECT_EQ(ink(contain), (std::array<int, 4>{100, 125, 199, 174}));
    Framebuffer none = canvas_of(300, 300);
    render::Painter pn(none, 1.0f);
    render::draw_fitted(pn, img, Fit::None, 100, 100, 100, 100, 0);
    EXPECT_EQ(ink(none), (std::array<int, 4>{50, 100, 249, 199}));
    // Cover shows the middle 100 x 100 source pixels: green starts near 50.
    Framebuffer cover = canvas_of(300, 300);
    render::Painter pv(cover, 1.0f);
    render::draw_fitted(pv, img, Fit::Cover, 100, 100, 100, 100, 0);
    EXPECT_EQ(ink(cover), (std::array<int, 4>{100, 100, 199, 199}));
    EXPECT_NEAR(int((px(cover, 100, 150) >> 8) & 255), 50, 1);
    EXPECT_NEAR(int((px(cover, 199, 150) >> 8) & 255), 149, 1);
    // Fill squeezes the whole width in.
    Framebuffer fill = canvas_of(300, 300);
    render::Painter pf(fill, 1.0f);
    render::draw_fitted(pf, img, Fit::Fill, 100, 100, 100, 100, 0);
    EXPECT_NEAR(int((px(fill, 199, 150) >> 8) & 255), 199, 2);
    EXPECT_EQ(render::fit_from_name("STRETCH"), Fit::Fill);
    EXPECT_EQ(render::fit_from_name("Cover"), Fit::Cover);
    EXPECT_EQ(render::fit_from_name("none"), Fit::None);
    EXPECT_EQ(render::fit_from_name("contain"), Fit::Contain);
    EXPECT_EQ(render::fit_from_name("whatever"), Fit::Contain);
}

TEST_F(Paint, FocusRingOnlyWhileKeyboardFocusIsVisible) {
    Scene s;
    auto& link = s.add(kinds::Link{"go", "", {}}, {10, 10, 40, 20});
    const WidgetId id = link.id;
    for (int c = 0; c < 4; ++c) {
        Scene copy = s;
        copy.ctx.focus_visible = c & 1;
        if (c & 2) copy.ctx.focus = id;
        Framebuffer fb = canvas_of(60, 40);
        paint_at(copy, fb, 1.0f, id);
        EXPECT_EQ(px(fb, 30, 7) != 0xFFFFFFFFu, c == 3) << c;  // the ring's top edge, 3 above
    }
}

TEST_F(Paint, TextLinePlacement) {
    const int32_t g = font::measure_text_weighted("Ag", 20, false).second;
    // Three lines at size 20 (line height 29) in a box 40 high: the free
    // space is negative and counts as 0; every line is drawn as it wrapped,
    // with no mark added, and the box's clip hides what falls below it.
    Scene s;
    auto& text = s.add(kinds::Text{"aaaa bbbb cccc", 20, false}, {0, 0, 60, 40});
    text.style.padding = {2, 0, 0, 0};
    const int32_t one = font::measure_text_weighted("aaaa", 20, false).first;
    text.rect.width = one + 4;
    for (int32_t h : {40, 29 + 29 + 2}) {
        text.rect.height = h;
        Framebuffer fb = canvas_of(200, 200);
        paint_at(s, fb, 1.0f, text.id);
        Framebuffer want = canvas_of(200, 200);
        want.clip = {0, 0, one + 4, h};
        const char* words[] = {"aaaa", "bbbb", "cccc"};
        for (int i = 0; i < 3; i++) want.draw_text(0, 2 + (29 - g) / 2 + 29 * i, words[i], 20, t.text);
        EXPECT_EQ(fb.pixels, want.pixels) << h;
    }
    // One line, centred: the text's own height; right alignment.
    Scene s2;
    auto& one_line = s2.add(kinds::Text{"hi", 14, false}, {0, 0, 100, 50});
    one_line.style.text_align = 2;
    Framebuffer fb2 = canvas_of(100, 50);
    paint_at(s2, fb2, 1.0f, one_line.id);
    const auto [w, th] = font::measure_text_weighted("hi", 14, false);
    Framebuffer want2 = canvas_of(100, 50);
    want2.draw_text(100 - w, (50 - th) / 2, "hi", 14, t.text);
    EXPECT_EQ(fb2.pixels, want2.pixels);
}

TEST_F(Paint, PinnedHorizontalScrollbarOverATrack) {
    Scene s;
    auto& win = s.add(kinds::Window{}, {0, 0, 200, 200});
    auto& page = s.add(kinds::ScrollView{}, {0, 0, 200, 200}, win.id);
    auto& col = s.add(kinds::Column{}, {0, -100, 200, 600}, page.id);
    kinds::ScrollView hk;
    hk.horizontal = true;
    hk.content_width = 800;
    auto& hs = s.add(hk, {0, 150, 200, 100}, col.id);
    hs.pinned_horizontal_scrollbar = true;
    Framebuffer fb = canvas_of(200, 200);
    paint_at(s, fb, 1.0f, page.id);
    // The track fills the 12 pixels above the page's bottom (200), not the
    // scroll view's own bottom (250); the thumb starts at x 2.
    EXPECT_EQ(px(fb, 150, 190), t.surface);
    EXPECT_NE(px(fb, 10, 195), t.surface);
    EXPECT_EQ(px(fb, 150, 187), 0xFFFFFFFFu);
}

// Culling by ink bounds skips only what could not touch the clip: painting
// random trees into random clips gives the same pixels with and without.
TEST_F(Paint, CullingKeepsThePixels) {
    std::mt19937 rng(12345);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int round = 0; round < 60; ++round) {
        Scene s;
        auto& root = s.add(kinds::Stack{}, {0, 0, 160, 120});
        std::vector<WidgetId> parents{root.id};
        for (int i = 0; i < 30; ++i) {
            const WidgetId parent = parents[size_t(pick(0, int(parents.size()) - 1))];
            const Rect r{pick(-20, 150), pick(-20, 110), pick(0, 70), pick(0, 50)};
            WidgetNode* n;
            switch (pick(0, 7)) {
            case 0: n = &s.add(kinds::Column{}, r, parent); parents.push_back(n->id); break;
            case 1: n = &s.add(kinds::Stack{}, r, parent); parents.push_back(n->id); break;
            case 2: n = &s.add(kinds::Text{"word and more words", pick(8, 20), pick(0, 1) == 1}, r, parent); break;
            case 3: n = &s.add(kinds::Link{"a link label", "", {}}, r, parent); break;
            case 4: n = &s.add(kinds::Icon{"settings", pick(8, 40)}, r, parent); break;
            case 5: n = &s.add(kinds::Image{"", 0, 0, "", Fit::Contain}, r, parent); break;
            case 6: n = &s.add(kinds::Divider{pick(0, 1) == 1}, r, parent); break;
            default: n = &s.add(kinds::Container{}, r, parent); parents.push_back(n->id); break;
            }
            n->style.colors[0] = 0x80000000u | uint32_t(pick(0, 0xFFFFFF));
            n->style.radius = pick(0, 1) ? pick(1, 8) : 0;
            n->style.elevation = pick(0, 3) == 0 ? pick(1, 20) : 0;
            n->style.border_width = pick(0, 2) == 0 ? 1 : 0;
            if (pick(0, 5) == 0) s.ctx.focus = n->id;
        }
        s.ctx.focus_visible = true;
        const float scale = std::array<float, 3>{1.0f, 1.5f, 2.0f}[size_t(round % 3)];
        const int32_t W = render::round_sat(160 * scale), H = render::round_sat(120 * scale);
        const canvas::Clip clip{pick(0, W - 1), pick(0, H - 1), 0, 0};
        canvas::Clip c = clip;
        c.x1 = std::min(W, c.x0 + pick(1, 60));
        c.y1 = std::min(H, c.y0 + pick(1, 60));
        Framebuffer plain = canvas_of(W, H), culled = canvas_of(W, H);
        plain.clip = c;
        culled.clip = c;
        render::Painter pp(plain, scale);
        render::paint(s.ctx, pp, root.id, t);
        render::Painter pc(culled, scale);
        render::InkBounds ink;
        render::ink_bounds(s.ctx, pc, {root.id}, ink);
        pc.ink = &ink;
        render::paint(s.ctx, pc, root.id, t);
        ASSERT_EQ(plain.pixels, culled.pixels) << "round " << round;
    }
}

// The field box of text fields and pickers: the frame's colour and
// thickness by state; frameless boxes only fill, and only with a background.
// The style's border width plays no part: a field whose border was set to 0
// keeps its frame in every state.
TEST_F(Paint, FieldBoxStates) {
    struct Case {
        bool focused, hovered, frameless, background;
        float scale;
        uint32_t edge;       // the pixel on the left edge, mid height
        uint32_t inside;     // the pixel just inside the frame
        bool border0 = false;  // border width set to 0 (the border-absent flag)
    };
    const uint32_t bg = 0xFFFEF9C3u;
    const Case cases[] = {
        {false, false, false, false, 1.0f, t.border, t.surface},
        {false, true, false, false, 1.0f, t.placeholder, t.surface},
        {true, true, false, false, 1.0f, t.primary, t.primary},  // 2 pixels thick
        {true, false, false, true, 2.0f, t.primary, t.primary},  // 4 device pixels at scale 2
        {false, false, true, false, 1.0f, 0xFFFFFFFFu, 0xFFFFFFFFu},
        {false, false, true, true, 1.0f, bg, bg},
        {false, false, false, false, 1.0f, t.border, t.surface, true},
        {false, true, false, false, 1.0f, t.placeholder, t.surface, true},
        {true, false, false, false, 1.0f, t.primary, t.primary, true},
    };
    for (const Case& c : cases) {
        Scene s;
        auto& f = s.add(kinds::TextField{}, {0, 0, 40, 20});
        if (c.background) f.style.colors[0] = bg;
        f.style.frameless = c.frameless;
        if (c.border0) {
            f.style.border_width = 0;
            f.style.no_border = true;
        }
        f.style.radius = 1;
        Framebuffer fb = canvas_of(int32_t(40 * c.scale), int32_t(20 * c.scale));
        render::Painter p(fb, c.scale);
        EXPECT_EQ(render::paint_field_box(p, f, t, c.focused, c.hovered), 1);
        const int mid = int(10 * c.scale);
        EXPECT_EQ(px(fb, 0, mid), c.edge) << c.focused << c.hovered << c.frameless << c.scale << c.border0;
        EXPECT_EQ(px(fb, int(c.scale), mid), c.inside)
            << c.focused << c.hovered << c.frameless << c.scale << c.border0;
        if (c.focused) {
            EXPECT_EQ(px(fb, int(2 * c.scale), mid), c.background ? bg : t.surface);
        }
    }
    // Without a radius the field box rounds by 6.
    Scene s;
    auto& f = s.add(kinds::TextField{}, {0, 0, 40, 20});
    Framebuffer fb = canvas_of(40, 20);
    render::Painter p(fb, 1.0f);
    EXPECT_EQ(render::paint_field_box(p, f, t, false, false), 6);
}

TEST_F(Paint, ControlLabelsAreNotClippedToTheControl) {
    // Each control 40 px wide at (20, 10) with a label far wider: the label
    // goes on to the right of the rectangle, as text_vcenter draws it.
    const std::string wide = "A label much wider than its control";
    kinds::Button primary, secondary;
    primary.text = secondary.text = wide;
    secondary.variant = "secondary";
    kinds::IconButton icon;
    icon.icon = "check";
    icon.label = wide;
    kinds::Checkbox check;
    check.text = wide;
    kinds::Radio radio;
    radio.text = wide;
    kinds::Switch toggle;
    toggle.text = wide;
    KindData kinds_[] = {primary, secondary, icon, check, radio, toggle};
    for (KindData& k : kinds_) {
        Scene s;
        auto& w = s.add(std::move(k), {20, 10, 40, 30});
        // A grey ground, which white and dark labels both stand out on.
        Framebuffer fb = canvas_of(200, 50, 0xFF808080u);
        paint_at(s, fb, 1.0f, w.id);
        size_t right = 0;
        for (int y = 10; y < 40; y++)
            for (int x = 60; x < fb.width; x++) right += px(fb, x, y) != 0xFF808080u;
        EXPECT_GT(right, 0u) << int(w.kind.index());
    }
    // A Radio lower than its 18-pixel circle draws the whole circle: centre
    // (29, 16), radius 9, reaching up to y = 7 above the rectangle's top 10.
    Scene s;
    kinds::Radio low;
    auto& r = s.add(std::move(low), {20, 10, 40, 12});
    Framebuffer fb = canvas_of(200, 50);
    paint_at(s, fb, 1.0f, r.id);
    EXPECT_NE(px(fb, 29, 8), 0xFFFFFFFFu);
    EXPECT_NE(px(fb, 29, 24), 0xFFFFFFFFu);
}
