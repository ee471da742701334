// device/gtk_files: FileDialog's requests shown by GTK 3's file chooser
// (GtkFileChooserDialog), opened at run time, when no desktop portal
// answers.
//
// GTK is used only on the process's GTK thread (support/gtk_thread.h) and
// is initialised without a display. The dialogs share the process's default
// display when another layer opened one (the web views'); otherwise the
// first dialog opens a connection (DISPLAY or WAYLAND_DISPLAY) that later
// dialogs reuse until those variables name another server. The filters are the
// portal's (device/portal_files.h): one GtkFileFilter per filter with its
// "*.ext" patterns. Save asks before it replaces a file.
#pragma once

#include <optional>

#include "ui/file_dialog/file_dialog.h"

namespace tavun::device::files::gtk {

// The dialog's ending (blocks until it closes); none when GTK 3 cannot be
// opened, no display answers, or GTK belongs to another thread.
std::optional<ui::file_dialog::Ending> choose(const ui::file_dialog::Request& request);

// Closes the display connection the dialogs opened, if any (before its
// server goes, so that nothing of GTK's waits on a server that has gone).
void release();

}  // namespace tavun::device::files::gtk
