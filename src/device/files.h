// device/files: the FileDialog and FilePicker classes.
//
// A dialog asks for one file to open, several files, a folder or a place to
// save, and a save with a "source" option copies that file to the chosen
// place before the call returns: through a temporary file beside it that
// is renamed over it, so a failed copy leaves the old file as it was, and
// nothing at all when the place is the source file itself. The answer is returned and posted to the
// optional callback (null when the user cancelled). In virtual-device mode
// the answer is the next one a test queued (`queue_answer`), else the
// simulated value "filedialog", else null (cancelled); each dialog writes one
// log line. Outside virtual-device mode the platform's dialogs answer when
// they are set (`set_platform`: the Apple bridge's open and save panels);
// otherwise the desktop's own chooser does (device/files_ui.h): the desktop
// portal's, else GTK's, else the toolkit draws the dialog in a window of its
// own (ui/file_dialog). The call returns once the dialog has closed; a
// dialog that cannot be shown or whose loop ends without an answer fails
// with the dialog's coded failure.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "device/hub.h"
#include "ui/file_dialog/file_dialog.h"

namespace tavun::device::files {

// Queues the answer of the next virtual dialog (null: the user cancels);
// answers are taken in the order queued, by any thread's dialog.
void queue_answer(DVal answer);
void clear_answers();
size_t queued_answers();
// The default name ("defaultname" or "name" option) the last virtual dialog
// of any thread offered; empty when it offered none.
std::string last_default_name();

Answer call_static(std::string_view cls, std::string_view method, Args args);
// The static methods call_static takes on the class, lower case: the one
// at `index`, null past the last.
const char* static_method_at(std::string_view cls, size_t index);

// The platform's own dialogs: the answer (null when cancelled, a path, or
// a list of paths in OpenMultiple) or the failure text. Null goes back to
// the desktop's choosers; the pointer must outlive its use.
struct PlatformDialogs {
    std::variant<DVal, std::string> (*show)(const ui::file_dialog::Request& request);
};
void set_platform(const PlatformDialogs* dialogs);

}  // namespace tavun::device::files
