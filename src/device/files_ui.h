// device/files_ui: FileDialog's requests shown outside virtual-device mode
// by the desktop's own chooser: the desktop portal's over the session bus
// (device/portal_files.h), else GTK 3's (device/gtk_files.h), else, with
// neither there (no session bus with a portal, no display, no GTK) or in a
// UI asked to be headless, the toolkit's own file dialog (ui/file_dialog).
#pragma once

#include <optional>
#include <string>

#include "device/values.h"
#include "ui/file_dialog/file_dialog.h"

namespace tavun::device::files {

// The dialog request of a call's options: title, filters ("filters", else
// "filter": a list is one filter, a map one per entry), start folder
// ("directory", else "dir") and default name ("defaultname", else "name").
ui::file_dialog::Request dialog_request(ui::file_dialog::Mode mode, const Opts& options);

struct Shown {
    std::optional<DVal> answer;  // null when cancelled, a path, or a list in OpenMultiple
    std::string error;           // when there is no answer
};
// Shows the dialog and waits for it (the toolkit's: a nested loop of the UI
// on this thread). The paths a desktop chooser answers are asked of the
// sandbox (read, or write for Save); one it refuses fails the dialog with
// the refusal.
Shown show_dialog(const ui::file_dialog::Request& request);

}  // namespace tavun::device::files
