// ui/a11y: the accessibility tree of a window, built fresh on every call
// from the widget tree after a layout pass: one ordered PHP array per
// visible widget ("role", "label", "value", "focused", "enabled",
// "focusable", "checked", "x", "y", "width", "height", "id", "children"),
// nested through "children". A script-set role replaces the derived one;
// the roles "presentation" and "none" (exact bytes) flatten a widget into
// its parent. Hidden widgets and their subtrees are left out.
//
// A password field's value is never its text: assistive tools read one
// bullet per character.
//
// UI thread only; the arrays are ordinary collector-managed values that
// belong to the caller.
#pragma once

#include <optional>
#include <vector>

#include "tavun.h"
#include "ui/mod/tree.h"

namespace tavun::ui::a11y {

// The node of the widget's window after laying the window out at its size
// (400 by 300 when unset), in the UI call frame; null when the widget is
// unknown or hidden.
Pval tree(WidgetId id);
// The node of one widget, or none for an unknown or invisible one.
std::optional<Pval> node(UiContext& ctx, WidgetId id);
// Appends the nodes of `ids` to the list `target` (flattening presentation
// widgets); answers the array, which may have moved.
Pval append_children(UiContext& ctx, const std::vector<WidgetId>& ids, Pval target);

}  // namespace tavun::ui::a11y
