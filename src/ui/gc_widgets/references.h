// ui/gc_widgets/references: every script value and widget handle one node
// refers to, in a fixed order: parent and children as handle values, the
// menu and the popover anchor, the common slots and drag payload, then the
// kind's callbacks and stored values (spans, tree-node values, menu items,
// list builders). Root publication copies these into the node's retained
// record (or pins them directly for a node without one).
#pragma once

#include <vector>

#include "tavun.h"
#include "ui/mod/tree.h"

namespace tavun::ui::gc_widgets {

void node_references(const WidgetNode& node, std::vector<Pval>& out);
// What the context itself keeps: the open windows, overlay widgets and menu
// callbacks, the widget-valued map and the UI state values.
void context_references(const UiContext& ctx, std::vector<Pval>& out);

}  // namespace tavun::ui::gc_widgets
