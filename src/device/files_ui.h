// device/files_ui: FileDialog's requests shown by the toolkit's own file
// dialog (ui/file_dialog) outside virtual-device mode.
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
// Shows the dialog and waits for it (a nested loop of the UI on this thread).
Shown show_dialog(const ui::file_dialog::Request& request);

}  // namespace tavun::device::files
