// ui/widgets/ops: the one place where existing widgets are read and changed
// by kind: children, text, checked state, click and change callbacks, style
// keys, and destruction with everything a widget owns.
//
// Each operation comes in a context form (`_in`, or `destroy` and
// `remove_child_ref`) on the borrowed context, and a public form that runs
// it in the UI call frame (ui/mod/frame.h). Unknown ids change nothing and
// answer a neutral value. None of these repaints or notifies: callers mark
// the widget changed afterwards. Values stored as callbacks are made
// persistent first, so they outlive the request that made them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavun.h"
#include "ui/mod/tree.h"

namespace tavun::ui::widgets {

// ---- children ----
// Places `child` under `parent`: false (and nothing changes) for a widget as
// its own child, an unknown child or parent, a parent kind without children,
// or a child that is an ancestor of the parent (no cycles). Window,
// Container, ScrollView, Dialog and Popover take it as their single content
// (a content it replaces loses its parent); Column, Row, Stack, Grid and
// Wrap append it unless it is listed already.
bool add_child_in(UiContext& ctx, WidgetId parent, WidgetId child);
bool add_child(WidgetId parent, WidgetId child);
// Takes `child` out of the parent's child slots (every occurrence in a
// list; a single content or a pane when it is that id).
void remove_child_ref(KindData& parent, WidgetId child);
// Removes the widget and its subtree from the context with everything they
// own (registry entries, records, layout and revision records, focus and
// hover). Does not unlink the widget from its parent.
void destroy(UiContext& ctx, WidgetId id);
// Detaches every child of the widget: the child storage of every kind that
// has children is emptied (a Window's content and menu bar, a Dialog's or
// Popover's content, both panes of a SplitView included) and each former
// child loses its parent; the children stay in the context.
void clear_children_in(UiContext& ctx, WidgetId id);
void clear_children(WidgetId id);

// ---- text, checked state, callbacks ----
std::optional<std::string> get_text_in(UiContext& ctx, WidgetId id);
std::optional<std::string> get_text(WidgetId id);
void set_text_in(UiContext& ctx, WidgetId id, std::string_view text);
void set_text(WidgetId id, std::string_view text);
bool get_checked(WidgetId id);
std::optional<Pval> click_callback_in(UiContext& ctx, WidgetId id);
std::optional<Pval> click_callback(WidgetId id);
// The widget's current value as the script reads it: a text input's text,
// a toggle's state, a Radio's value, a Picker's index, a Slider's value, a
// determinate Spinner's progress, a SplitView's ratio; null otherwise.
Pval get_value_in(UiContext& ctx, WidgetId id);
void set_click_callback(WidgetId id, Pval callback);
void set_change_callback(WidgetId id, Pval callback);

// ---- style keys ----
// Applies one style key (matched exactly, byte for byte); unknown keys and
// ids change nothing. The value is converted before the context is borrowed.
void apply_style_key(WidgetId id, std::string_view key, Pval value);

// The spans of RichText markup (plain text for now: one span).
std::vector<RichSpan> parse_markup(std::string_view text);

}  // namespace tavun::ui::widgets
