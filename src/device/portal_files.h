// device/portal_files: FileDialog's requests shown by the desktop's own file
// chooser through the XDG desktop portal (org.freedesktop.portal.FileChooser
// on the session bus, spoken with the project's D-Bus codec).
//
// Open, several files and folders are OpenFile (options "multiple" and
// "directory"), Save is SaveFile with the suggested "current_name"; the
// start folder goes as "current_folder", the filters as "filters" (below).
// The call gives a Request object; its Response signal carries the answer
// (0: the "uris" chosen, anything else: cancelled). The signal is matched
// before the call on the path the portal derives from our unique name and
// the handle token (random, so no other program can know the path), and on
// the path it gives back as well; it counts only when the connection that
// answered the call sent it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/dbus.h"
#include "ui/file_dialog/file_dialog.h"

namespace tavun::device::files::portal {

// The dialog's ending; none when no portal answers (no session bus, no
// portal on it, or one without a file chooser), so another chooser may be
// tried. Blocks until the user has closed the chooser.
std::optional<ui::file_dialog::Ending> choose(const ui::file_dialog::Request& request);

// The "filters" option: one (name, [(0, "*.ext")]) per filter, leaving out
// the extension "*" and empty ones, and filters left without any; a filter
// without a name is named by its patterns ("*.png, *.jpg"). Nothing for
// Folder, and nothing when no pattern remains (the chooser is then
// unrestricted).
std::optional<dbus::Value> filters(const ui::file_dialog::Request& request);

// The local path of a "file://" URI (an empty host or "localhost",
// percent-escapes decoded); none for any other URI or a path holding NUL.
std::optional<std::string> path_of_uri(std::string_view uri);

// The Request object's path for a unique bus name and a handle token.
std::string request_path(std::string_view unique_name, std::string_view token);

}  // namespace tavun::device::files::portal
