// Layout of a widget tree and markdown parsing. Goals (bench/README.md):
// a relayout of a 1240 by 840 window holding about 2000 widgets in under
// 2 ms; markdown parse of 50 KB.
#include <benchmark/benchmark.h>

#include <string>

#include "ui/layout/layout.h"
#include "ui/markdown/markdown.h"
#include "ui/mod/frame.h"
#include "ui/widgets/ops.h"

namespace {

using namespace tavun::ui;

// A window whose root Column holds 100 Rows of a Text, a Button, a
// Checkbox and 8 Columns of one Text each: 1902 widgets.
WidgetId build_window(UiContext& c) {
    WidgetId win = c.insert(make_kind(WidgetKind::Window));
    // w is last used before the next insert, so nothing here depends on the reference outliving a
    // change to the widget store.
    auto& w = std::get<kinds::Window>(c.find(win)->kind);
    w.width = 1240;
    w.height = 840;
    WidgetId root = c.insert(make_kind(WidgetKind::Column));
    widgets::add_child_in(c, win, root);
    // Each pass adds 19 widgets: the Row, its Text and Button, and 8 Columns with a Text each. 100
    // * 19 plus the window and the root Column gives 1902.
    for (int r = 0; r < 100; r++) {
        WidgetId row = c.insert(make_kind(WidgetKind::Row));
        widgets::add_child_in(c, root, row);
        WidgetId text = c.insert(make_kind(WidgetKind::Text));
        std::get<kinds::Text>(c.find(text)->kind).text = "Row label " + std::to_string(r);
        widgets::add_child_in(c, row, text);
        widgets::add_child_in(c, row, c.insert(make_kind(WidgetKind::Button)));
        for (int k = 0; k < 8; k++) {
            WidgetId col = c.insert(make_kind(WidgetKind::Column));
            widgets::add_child_in(c, row, col);
            WidgetId t = c.insert(make_kind(WidgetKind::Text));
            std::get<kinds::Text>(c.find(t)->kind).text = "cell text that wraps at its width";
            widgets::add_child_in(c, col, t);
        }
    }
    return win;
}

void BM_RelayoutWindow(benchmark::State& state) {
    with_context([&](UiContext& c) {
        // The context may already hold widgets, so the counter reports the difference, not the
        // total.
        size_t before = c.widgets.size();
        WidgetId win = build_window(c);
        state.counters["widgets"] = static_cast<double>(c.widgets.size() - before);
        // The tree is built once, outside the timing, and the size passed equals the one set on
        // the window. Every iteration lays out the same unchanged tree.
        for (auto _ : state) layout::layout_root(c, win, 0, 0, 1240, 840);
        // Checked once after the loop: the window's content is the root Column, and it must fill
        // the window exactly. The dereference relies on add_child_in having set content.
        WidgetId root = *std::get<kinds::Window>(c.find(win)->kind).content;
        if (!(c.find(root)->rect == Rect{0, 0, 1240, 840})) state.SkipWithError("root not at the window");
    });
}
BENCHMARK(BM_RelayoutWindow)->Unit(benchmark::kMillisecond);

void BM_MarkdownParse50K(benchmark::State& state) {
    std::string text;
    // Whole copies of the sample are appended until the size reaches 50000, so the text can end
    // somewhat above that and never stops inside a construct.
    while (text.size() < 50000)
        text += "# Heading\n\nA paragraph with *emphasis*, **strong** text, `code` and a [link](https://example.com).\n"
                "- item one\n- [x] task item\n  - nested item\n1. ordered\n\n> a quote\n\n```\ncode line\n```\n\n";
    size_t blocks = 0;
    for (auto _ : state) {
        auto parsed = markdown::parse(text);
        // Only the last iteration's count survives; the check for zero waits until after the loop,
        // outside the timing.
        blocks = parsed.size();
        benchmark::DoNotOptimize(parsed);
    }
    if (blocks == 0) state.SkipWithError("nothing parsed");
    // Throughput uses the real text size, not the nominal 50000.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_MarkdownParse50K)->Unit(benchmark::kMillisecond);

}  // namespace
