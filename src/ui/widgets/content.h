// ui/widgets/content: the structured content widgets hold, read from the
// loose script values scripts hand over (tree nodes, rich-text spans and
// markup, menu items, string lists), and the row cache of ListViews whose
// rows a script builder makes as they come into view.
//
// The parsers only build their result; callers store it. Reading a value
// may run an object's cast hook, so they run before the UI context is
// borrowed. Values a record keeps (tree-node values of labelled nodes, span
// and menu actions) are made persistent first.
//
// The row cache: a ListView maps row indexes to the widgets built for them.
// `build_list_rows` is the one pass that fills it: it finds the visible rows
// without a widget, calls each builder once per row (after the borrow ends)
// and stores what it returns only when that names a live widget; a builder
// that answers null or a non-widget leaves the row empty until the next
// pass, so a pass always ends. Rows far from the view are trimmed once the
// cache is large, never one in the visible range.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavun.h"
#include "ui/mod/tree.h"

namespace tavun::ui::widgets {

std::vector<TreeNode> parse_tree(Pval v);
std::vector<RichSpan> parse_spans(Pval v);
// "**" bold, "*" italic, "__" underline, toggled; no escapes.
std::vector<RichSpan> parse_markup(std::string_view text);
std::vector<MenuItem> parse_menu_items(Pval v);
// A string split at commas (pieces trimmed, empty ones dropped); an
// array's values in their string forms; anything else nothing.
std::vector<std::string> parse_string_list(Pval v);

// ---- the ListView row cache ----
inline constexpr size_t LIST_CACHE_LIMIT = 400;
inline constexpr uint64_t LIST_KEEP_DISTANCE = 150;

struct PendingRow {
    WidgetId list;
    uint64_t row;
    Pval builder;
};
// The visible rows without a cached widget, of every ListView with a
// builder and a laid-out height above 0 (the first row is at least 0 even
// while the stored offset is negative).
std::vector<PendingRow> pending_list_items(const UiContext& ctx);
// Caches `widget` as the list's row: the widget's parent becomes the list.
// Nothing for an unknown widget, or one that is the list or an ancestor of
// it (that would close a cycle). A widget cached before for that row loses
// its place (it stays in the context without a parent).
void store_list_item(UiContext& ctx, WidgetId list, uint64_t row, WidgetId widget);
// Empties the list's cache, destroying the cached widgets.
void invalidate_list(UiContext& ctx, WidgetId list);
// One building pass: lays `window` out first when given, then calls each
// pending row's builder once with the row index and caches the widgets
// they return. The number of rows cached. A builder's exception travels
// (or is captured, inside a native UI frame, which ends the pass) as every
// UI callback's does.
size_t build_list_rows(std::optional<WidgetId> window);

}  // namespace tavun::ui::widgets
