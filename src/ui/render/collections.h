// ui/render/collections: Tables, ListViews, TreeViews and MarkdownViews.
// Each draws inside its rectangle's clip and adds a vertical scrollbar
// where its content can scroll. Table bodies are culled to the visible
// rows (the first found by division); list views draw only their realised
// rows; tree and markdown views draw everything and let the clip cut.
// Logical pixels through the painter; UI thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ui/markdown/markdown.h"
#include "ui/mod/tree.h"
#include "ui/render/painter.h"
#include "ui/theme/theme.h"

namespace tavun::ui::render {

inline constexpr int32_t TABLE_ROW = 38, TREE_ROW = 28, TREE_INDENT = 18;

// sort_direction: 0 the chevron points down, 1 up, anything else none.
void paint_table(Painter& p, const WidgetNode& n, const theme::Theme& t, const std::vector<std::string>& columns,
                 const std::vector<std::vector<std::string>>& rows, bool bordered, bool striped, bool hover_highlight,
                 std::optional<size_t> sort_column, uint8_t sort_direction, std::optional<size_t> selected_row,
                 std::optional<size_t> hovered_row, int32_t scroll);
void paint_tree_rows(Painter& p, const std::vector<TreeNode>& nodes, std::vector<size_t>& path,
                     const std::optional<std::vector<size_t>>& selected, int32_t x, int32_t top, int32_t width,
                     int64_t& row, uint32_t text, uint32_t muted, uint32_t selection);
void paint_markdown(Painter& p, const markdown::Layout& layout, const theme::Theme& t, uint32_t text);
// The whole widget of any of the four kinds (nothing for others).
void paint_collection_widget(const UiContext& ctx, Painter& p, const WidgetNode& n, const theme::Theme& t);

}  // namespace tavun::ui::render
