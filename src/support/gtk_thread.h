// support/gtk_thread: the one thread of the process that may use GTK.
//
// GTK is not thread-safe: whichever layer opens it first (the web views on
// WebKitGTK, the file dialogs' GTK chooser) makes its thread the GTK thread,
// and every other layer uses GTK only on that thread.
#pragma once

namespace tavun::support {

// Whether the calling thread is the process's GTK thread; the first caller
// becomes it.
bool claim_gtk_thread();

}  // namespace tavun::support
