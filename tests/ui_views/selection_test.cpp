// The window text selection: the plain text a scope collects across
// widgets, its runs and stops, hit tests and points of offsets on runs of
// known geometry, and a selection kept or dropped after a layout change.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fixture.h"
#include "font/font.h"
#include "ui/mod/frame.h"
#include "ui/refresh/refresh.h"
#include "ui/render/delegated.h"
#include "ui/selection/selection.h"
#include "ui/text/text.h"
#include "ui/widgets/ops.h"

namespace {

using namespace tavun;
using namespace tavun::ui;
using viewstest::at;
using viewstest::make;
using viewstest::under;
namespace sel = tavun::ui::selection;

WidgetId text(WidgetId parent, std::string s, const std::function<void(WidgetNode&)>& more = {}) {
    return under(parent, WidgetKind::Text, [&](WidgetNode& n) {
        std::get<kinds::Text>(n.kind).text = s;
        if (more) more(n);
    });
}
// A window of 400 by 300 holding `root`, laid out.
WidgetId window_of(WidgetId root) {
    WidgetId w = make(WidgetKind::Window);
    EXPECT_TRUE(widgets::add_child(w, root));
    with_context([&](UiContext& c) { c.compute_layout(w, 0, 0, 400, 300); });
    return w;
}

TextSelection collect(WidgetId owner) {
    return with_context([&](UiContext& c) {
        TextSelection s;
        s.owner = owner;
        uint64_t cursor = 0;
        sel::collect_runs(s, c, owner, true, cursor);
        return s;
    });
}

TEST(TextSelection, PlainTextAcrossWidgets) {
    struct Case {
        const char* what;
        std::function<WidgetId()> build;
        std::string want;
    };
    const Case cases[] = {
        {"column", [] {
             WidgetId c = make(WidgetKind::Column);
             text(c, "Alpha");
             text(c, "Beta");
             return c;
         }, "Alpha\nBeta"},
        {"row", [] {
             WidgetId r = make(WidgetKind::Row);
             text(r, "Alpha");
             text(r, "Beta");
             return r;
         }, "AlphaBeta"},
        {"empty text between", [] {
             WidgetId c = make(WidgetKind::Column);
             text(c, "Alpha");
             text(c, "");
             under(c, WidgetKind::Button);
             text(c, "Beta");
             return c;
         }, "Alpha\nBeta"},
        {"own scope skipped", [] {
             WidgetId c = make(WidgetKind::Column);
             text(c, "Alpha");
             WidgetId inner = under(c, WidgetKind::Column, [](WidgetNode& n) { n.text_selection_enabled = true; });
             text(inner, "Inner");
             text(c, "Beta");
             return c;
         }, "Alpha\nBeta"},
        {"hidden and disabled skipped", [] {
             WidgetId c = make(WidgetKind::Column);
             text(c, "Alpha", [](WidgetNode& n) { n.visible = false; });
             text(c, "Beta", [](WidgetNode& n) { n.enabled = false; });
             text(c, "Gamma");
             return c;
         }, "Gamma"},
        {"rows inside a column", [] {
             WidgetId c = make(WidgetKind::Column);
             WidgetId r = under(c, WidgetKind::Row);
             text(r, "a");
             text(r, "b");
             WidgetId s = under(c, WidgetKind::Stack);
             text(s, "c");
             return c;
         }, "ab\nc"},
        {"rich text spans", [] {
             WidgetId c = make(WidgetKind::Column);
             under(c, WidgetKind::RichText, [](WidgetNode& n) {
                 RichSpan bold, plain;
                 bold.text = "Bold";
                 bold.bold = true;
                 plain.text = " and plain";
                 std::get<kinds::RichText>(n.kind).spans = {bold, plain};
             });
             text(c, "after");
             return c;
         }, "Bold and plain\nafter"},
        {"markdown blocks", [] {
             WidgetId c = make(WidgetKind::Column);
             under(c, WidgetKind::MarkdownView, [](WidgetNode& n) {
                 std::get<kinds::MarkdownView>(n.kind).source =
                     "# Title\n\nSome *em* and `code`\n\n---\n\n```\na\tb\n```\n";
             });
             return c;
         }, "Title\nSome em and code\na    b"},
    };
    for (const Case& c : cases) {
        WidgetId root = c.build();
        window_of(root);
        EXPECT_EQ(collect(root).plain_text, c.want) << c.what;
    }
}

TEST(TextSelection, NestedScopeIsItsOwnOwner) {
    WidgetId c = make(WidgetKind::Column);
    text(c, "Outer");
    WidgetId inner = under(c, WidgetKind::Column, [](WidgetNode& n) { n.text_selection_enabled = true; });
    text(inner, "Inner");
    window_of(c);
    EXPECT_EQ(collect(inner).plain_text, "Inner");
}

TEST(TextSelection, RunsOfAWrappedParagraph) {
    font::use_fonts("none");
    WidgetId c = make(WidgetKind::Column, [](WidgetNode& n) { n.style.width = 90; });
    const std::string para = "one two three four five six";
    WidgetId t = text(c, para);
    window_of(c);
    TextSelection s = collect(c);
    ASSERT_EQ(s.plain_text, para);
    const Rect r = with_context([&](UiContext& ctx) { return ctx.find(t)->rect; });
    const auto lines = text::wrap_lines_weighted(para, 14, std::max(1, r.width), false);
    ASSERT_GE(lines.size(), 2u);
    ASSERT_EQ(s.runs.size(), lines.size());
    ASSERT_EQ(s.run_index.at(t), (std::pair<size_t, size_t>{0, lines.size()}));
    size_t at = 0;
    for (size_t i = 0; i < lines.size(); i++) {
        const sel::Run& run = s.runs[i];
        at = para.find(lines[i], at);
        EXPECT_EQ(run.stops.front().offset, at);
        EXPECT_EQ(run.stops.back().offset, at + lines[i].size());
        EXPECT_EQ(run.stops.size(), lines[i].size() + 1);
        // Stops sit at the measured prefix widths (scale 1).
        for (size_t k = 0; k < run.stops.size(); k++)
            EXPECT_EQ(run.stops[k].x, font::measure_text_weighted(lines[i].substr(0, k), 14, false).first);
        EXPECT_EQ(run.height, 20);  // round(1.45 x 14)
        if (i > 0) {
            // Lines follow each other one line height apart; the blank at the
            // break belongs to no run but stays in the text.
            EXPECT_EQ(run.y, s.runs[i - 1].y + 20);
            const uint64_t gap = s.runs[i - 1].stops.back().offset;
            EXPECT_EQ(run.stops.front().offset, gap + 1);
            EXPECT_EQ(para[gap], ' ');
        }
        at += lines[i].size();
    }
    // A selection across the first break holds the blank.
    TextSelection across = s;
    across.anchor = s.runs[0].stops.back().offset - 1;
    across.focus = s.runs[1].stops[1].offset;
    EXPECT_EQ(across.selected_text(), para.substr(across.anchor, across.focus - across.anchor));
    EXPECT_NE(across.selected_text().find(' '), std::string::npos);
}

TEST(TextSelection, RepeatedWordsMapInOrder) {
    WidgetId r = make(WidgetKind::Row);
    WidgetId a = text(r, "same");
    WidgetId b = text(r, "same");
    window_of(r);
    TextSelection s = collect(r);
    ASSERT_EQ(s.plain_text, "samesame");
    ASSERT_EQ(s.runs.size(), 2u);
    EXPECT_EQ(s.runs[0].widget, a);
    EXPECT_EQ(s.runs[0].stops.front().offset, 0u);
    EXPECT_EQ(s.runs[1].widget, b);
    EXPECT_EQ(s.runs[1].stops.front().offset, 4u);
}

// Two runs of known geometry on two widgets: A at widget (10, 20) with its
// run at +5, stops 0/10/20/30 for offsets 0..3; B at widget (10, 50) with
// stops 0/8/16 for offsets 3..5 (B starts where A ends).
struct Geometry {
    WidgetId wa = 0, wb = 0;
    std::vector<sel::Run> runs;
    Geometry() {
        wa = make(WidgetKind::Text, [](WidgetNode& n) { n.rect = {10, 20, 100, 20}; });
        wb = make(WidgetKind::Text, [](WidgetNode& n) { n.rect = {10, 50, 100, 20}; });
        runs.push_back(sel::Run{{{0, 0}, {1, 10}, {2, 20}, {3, 30}}, wa, 5, 0, 20});
        runs.push_back(sel::Run{{{3, 0}, {4, 8}, {5, 16}}, wb, 0, 0, 20});
    }
};

TEST(TextSelection, HitTests) {
    Geometry g;
    // A run whose widget is gone lies right under one of the points: ignored.
    std::vector<sel::Run> runs = g.runs;
    runs.push_back(sel::Run{{{9, 0}, {10, 50}}, 987654321, 0, 0, 400});
    struct Case {
        int32_t x, y;
        std::optional<uint64_t> want;
    };
    const Case cases[] = {
        {15, 25, 0},   // on A's first boundary
        {19, 25, 0},   // left half of the first character
        {20, 25, 1},   // exactly between two boundaries: the later one
        {21, 25, 1},
        {34, 30, 2},
        {15, 0, 0},    // above every run: the nearest line, clamped left
        {500, 25, 3},  // far right: the last boundary
        {0, 25, 0},    // far left
        {12, 55, 3},   // on B
        {27, 55, 5},
        {12, 45, 3},   // between the lines, nearer B (dy 5 against 6)
        {12, 44, 0},   // nearer A (dy 5 against 6)
        {12, 200, 3},  // below every run
    };
    with_context([&](UiContext& ctx) {
        for (const Case& c : cases) EXPECT_EQ(sel::hit_test(runs, ctx, c.x, c.y), c.want) << c.x << "," << c.y;
        EXPECT_EQ(sel::hit_test({}, ctx, 10, 10), std::nullopt);
    });
}

TEST(TextSelection, PointsOfOffsets) {
    Geometry g;
    with_context([&](UiContext& ctx) {
        using P = std::optional<std::pair<int32_t, int32_t>>;
        EXPECT_EQ(sel::point_of(g.runs, ctx, 1, false), P({25, 40}));
        EXPECT_EQ(sel::point_of(g.runs, ctx, 3, false), P({45, 40}));  // end of A
        EXPECT_EQ(sel::point_of(g.runs, ctx, 3, true), P({10, 70}));   // start of B
        EXPECT_EQ(sel::point_of(g.runs, ctx, 5, true), P({26, 70}));   // B's end, nothing later
        EXPECT_EQ(sel::point_of(g.runs, ctx, 99, false), std::nullopt);
        // A moved widget carries its runs along.
        ctx.find(g.wb)->rect.x = 110;
        EXPECT_EQ(sel::point_of(g.runs, ctx, 4, false), P({118, 70}));
        EXPECT_EQ(sel::hit_test(g.runs, ctx, 118, 55), std::optional<uint64_t>(4));
        // The first run with the offset belongs to a widget that is gone.
        std::vector<sel::Run> gone = g.runs;
        gone[0].widget = 987654321;
        EXPECT_EQ(sel::point_of(gone, ctx, 1, false), std::nullopt);
    });
}

TEST(TextSelection, BeginDragAndRevalidate) {
    font::use_fonts("none");
    WidgetId c = make(WidgetKind::Column, [](WidgetNode& n) { n.text_selection_enabled = true; });
    text(c, "Hello world");
    WidgetId second = text(c, "Second");
    WidgetId win = window_of(c);
    WidgetId nothing = make(WidgetKind::Column);
    with_context([&](UiContext& ctx) {
        const Rect r2 = ctx.find(second)->rect;
        TextSelection s;
        s.owner = c;
        s.window = win;
        ASSERT_TRUE(sel::begin_at(s, ctx, r2.x, r2.y + r2.height / 2));
        EXPECT_EQ(s.plain_text, "Hello world\nSecond");
        EXPECT_EQ(s.anchor, 12u);  // the start of "Second"
        EXPECT_EQ(s.layout_revision, refresh::window_layout_revision(win));
        // Dragging up to the start of the first line selects backwards.
        const auto p0 = sel::point_of(s.runs, ctx, 0, false);
        ASSERT_TRUE(p0);
        s.focus = *sel::hit_test(s.runs, ctx, p0->first, p0->second - 5);
        EXPECT_EQ(s.selected_text(), "Hello world\n");
        ctx.selection = s;

        // An owner without text maps no point: false, the ends unchanged.
        TextSelection empty;
        empty.owner = nothing;
        empty.anchor = empty.focus = 7;
        EXPECT_FALSE(sel::begin_at(empty, ctx, 10, 10));
        EXPECT_EQ(empty.anchor, 7u);
    });
    // Same text after a layout change: kept with fresh runs.
    refresh::invalidate_window_layout(win);
    with_context([&](UiContext& ctx) {
        ctx.compute_layout(win, 0, 0, 300, 200);
        sel::revalidate(ctx);
        ASSERT_TRUE(ctx.selection);
        EXPECT_EQ(ctx.selection->selected_text(), "Hello world\n");
        EXPECT_EQ(ctx.selection->layout_revision, refresh::window_layout_revision(win));
    });
    // Changed text: dropped.
    with_context([&](UiContext& ctx) { std::get<kinds::Text>(ctx.find(second)->kind).text = "Other"; });
    refresh::invalidate_window_layout(win);
    with_context([&](UiContext& ctx) {
        sel::revalidate(ctx);
        EXPECT_FALSE(ctx.selection);
    });
}

}  // namespace

namespace {

TEST(TextSelection, HighlightCoversTheSelectedStops) {
    WidgetId t = make(WidgetKind::Text, [](WidgetNode& n) { n.rect = {10, 10, 80, 20}; });
    with_context([&](UiContext& ctx) {
        TextSelection s;
        s.runs.push_back(sel::Run{{{0, 0}, {1, 10}, {2, 20}, {3, 30}}, t, 2, 0, 20});
        s.run_index[t] = {0, 1};
        s.anchor = 3;
        s.focus = 1;  // backwards: the bytes 1..3
        ctx.selection = s;
        for (float opacity : {1.0f, 0.5f}) {
            auto fb = canvas::Framebuffer::create(100, 40).take();
            render::Painter p(fb, 1.0f);
            p.opacity = opacity;
            render::paint_selection_highlight(ctx, p, *ctx.find(t));
            const uint32_t a = opacity < 1 ? 44 : 88;
            const uint32_t hl = canvas::Framebuffer::blend(0xFFFFFFFFu, 0x4884FFu, a);
            for (int y = 0; y < 40; y++)
                for (int x = 0; x < 100; x++) {
                    const bool in = x >= 22 && x < 42 && y >= 10 && y < 30;
                    ASSERT_EQ(fb.pixels[size_t(y) * 100 + size_t(x)], in ? hl : 0xFFFFFFFFu) << x << "," << y;
                }
        }
        // Equal ends: nothing.
        ctx.selection->focus = 3;
        auto fb = canvas::Framebuffer::create(100, 40).take();
        render::Painter p(fb, 1.0f);
        render::paint_selection_highlight(ctx, p, *ctx.find(t));
        EXPECT_EQ(fb.pixels, std::vector<uint32_t>(4000, 0xFFFFFFFFu));
        ctx.selection.reset();
    });
}

}  // namespace

namespace {

TEST(TextSelection, HighlightOnceOverTheWidgetThatShowsTheRun) {
    // The scope's own index entry spans its children's runs; painting the
    // scope must not draw them again at the scope's position.
    WidgetId col = make(WidgetKind::Column, [](WidgetNode& n) { n.rect = {0, 0, 100, 40}; });
    WidgetId t = under(col, WidgetKind::Text, [](WidgetNode& n) { n.rect = {10, 10, 80, 20}; });
    with_context([&](UiContext& ctx) {
        TextSelection s;
        s.runs.push_back(sel::Run{{{0, 0}, {1, 10}, {2, 20}}, t, 0, 0, 20});
        s.run_index[t] = {0, 1};
        s.run_index[col] = {0, 1};
        s.anchor = 0;
        s.focus = 2;
        ctx.selection = s;
        auto fb = canvas::Framebuffer::create(100, 40).take();
        render::Painter p(fb, 1.0f);
        render::paint_selection_highlight(ctx, p, *ctx.find(col));
        EXPECT_EQ(fb.pixels, std::vector<uint32_t>(4000, 0xFFFFFFFFu));
        render::paint_selection_highlight(ctx, p, *ctx.find(t));
        EXPECT_NE(viewstest::at(fb, 15, 15), 0xFFFFFFFFu);
        EXPECT_EQ(viewstest::at(fb, 5, 5), 0xFFFFFFFFu);
        ctx.selection.reset();
    });
}

}  // namespace
