// ui/input/focus: what the pointer and keyboard handlers share: moving the
// keyboard focus (blur and focus callbacks), the Tab traversal, scrolling a
// focused widget into view, keeping a text widget's caret inside its
// visible area, the click activation that completes a click (or an Enter
// or Space key) on a widget, and the selection of a TreeView row.
//
// Every operation runs on the UI thread with the context borrowed, inside
// an input entry; script callbacks are appended as actions (input.h), never
// called here. Ids that name no widget any more make a step do nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "ui/input/input.h"
#include "ui/input/pointer.h"
#include "ui/mod/tree.h"

namespace tavun::ui::input {

// Rows of a TreeView are this high; the expander of a row at depth d ends
// at 18 d + 6.
inline constexpr int32_t TREE_ROW_HEIGHT = 28;
// Table rows and the header are this high.
inline constexpr int32_t TABLE_ROW_HEIGHT = 38;

// With take: the focus moves to `widget` (blur of the old, focus of the
// new, in that order); without: the focus is cleared.
void set_focus(UiContext& ctx, bool take, WidgetId widget, Actions& out);
// The focusable widgets under root (root included) in traversal order.
void focus_order(const UiContext& ctx, WidgetId root, std::vector<WidgetId>& out);
// Tab (forwards) or Shift+Tab (backwards) within the window's dialog,
// popover or content. A dialog's order is its content's focusable widgets,
// then its buttons: the keyboard never leaves a dialog for the page behind.
void focus_traverse(UiContext& ctx, WidgetId window, bool backwards, Actions& out);
// The window's modal dialog: its topmost Dialog or Popover overlay (menus,
// picker lists and tooltips above it pass) when that is a Dialog, else
// null.
Overlay* modal_dialog(UiContext& ctx, WidgetId window);
// The window's open sheet: the last widget in tree order with the role
// "dialog" (ASCII case ignored) that shows, it and every ancestor visible,
// else null. A sheet keeps the keyboard as a dialog does: Tab goes round
// its focusable widgets and no key reaches the page behind it.
OptId modal_sheet(const UiContext& ctx, WidgetId window);
// Whether a later child of one of the widget's Stack ancestors, shown,
// lies over the widget's whole box, so that none of it is in view. Tab
// passes such a widget by and no key or typed character reaches it; a
// widget left partly in view takes both as anywhere.
bool covered(const UiContext& ctx, WidgetId widget);
// Whether keys may reach the widget: always while the window shows no
// dialog; with one, only a widget inside the topmost dialog's content or
// inside a popover opened above it.
bool keyboard_reaches(UiContext& ctx, WidgetId window, WidgetId widget);
// Scrolls the vertical ScrollView ancestors so that the widget shows.
void scroll_into_view(UiContext& ctx, WidgetId widget);
// The scroll offset of a TextField or TextArea follows its caret.
void keep_caret_visible(WidgetNode& node);
// The click at a window point completed on the widget. closed_menu: for a
// MenuBar, the title whose menu the click's own press closed (the click
// leaves it closed).
void activate_at(UiContext& ctx, WidgetId window, WidgetId widget, int32_t x, int32_t y, Actions& out,
                 std::optional<size_t> closed_menu = std::nullopt);
// Selects the node on a visible row of a TreeView; x_offset is the point's
// distance from the tree's left edge (the expander and reselection rules).
void tree_select_row(UiContext& ctx, WidgetId tree, size_t row, int32_t x_offset, Actions& out);
std::optional<std::vector<size_t>> tree_path_of_row(const std::vector<TreeNode>& nodes, size_t row);
// The node a path names, or null.
TreeNode* tree_node_at(std::vector<TreeNode>& nodes, const std::vector<size_t>& path);
std::optional<size_t> tree_row_of_path(const std::vector<TreeNode>& nodes, const std::vector<size_t>& path);

}  // namespace tavun::ui::input
