// ui/widgets/overlays: showing Dialogs and Popovers above a window's tree.
// Showing one puts an entry for it on a window's overlay list (oldest
// first, later entries drawn above); layout and painting place and draw
// the list. All four run with the context borrowed and call no script
// code: close_popover hands back the close callback for the caller to run
// after the borrow ends.
//
// Where an overlay goes: a dialog to the main window (`current_window`); a
// popover to the window its anchor lies in, else the main window; without
// a main window, the list of id 0, which names no widget.
#pragma once

#include <optional>

#include "tavun.h"
#include "ui/mod/tree.h"

namespace tavun::ui::widgets {

// Opens the dialog: its open flag set, its parent the main window, every
// other kind of entry of that window dropped, one entry for it (a dialog
// already listed keeps its place) with the keyboard on its first button,
// keyboard focus cleared.
void open_dialog(UiContext& ctx, WidgetId id);
// Clears the open flag and removes its entries from every window.
void close_dialog(UiContext& ctx, WidgetId id);
// Opens a Popover (other kinds: nothing) on top, with the anchor when one
// is given; menus, dropdowns, tooltips and its own earlier entry go.
void open_popover(UiContext& ctx, WidgetId id, OptId anchor);
// Removes its entries; the close callback when it was shown and has one.
std::optional<Pval> close_popover(UiContext& ctx, WidgetId id);
// Whether any window lists a popover entry for the id.
bool popover_shown(const UiContext& ctx, WidgetId id);

}  // namespace tavun::ui::widgets
