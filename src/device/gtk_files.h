// device/gtk_files: FileDialog's requests shown by GTK 3's file chooser
// (GtkFileChooserDialog), opened at run time, when no desktop portal
// answers.
//
// GTK is used only on the process's GTK thread (support/gtk_thread.h) and
// is initialised without a display; each dialog opens a display connection
// of its own (DISPLAY or WAYLAND_DISPLAY as they are then) and closes it
// when the dialog has gone, unless the process already has a default
// display (the web views'), which it then shares. The filters are the
// portal's (device/portal_files.h): one GtkFileFilter per filter with its
// "*.ext" patterns. Save asks before it replaces a file.
#pragma once

#include <optional>

#include "ui/file_dialog/file_dialog.h"

namespace tavun::device::files::gtk {

// The dialog's ending (blocks until it closes); none when GTK 3 cannot be
// opened, no display answers, or GTK belongs to another thread.
std::optional<ui::file_dialog::Ending> choose(const ui::file_dialog::Request& request);

}  // namespace tavun::device::files::gtk
