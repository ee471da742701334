// ui/print_panel: the desktop's print panel, GTK 3's print dialog
// (GtkPrintUnixDialog), for a print job that asks for one.
//
// GTK is opened at run time (libgtk-3, which the web engine's layer opens
// too; nothing of it is linked, every prototype is this module's own) on
// the calling thread, which must be the UI thread with the X11 window
// system. The panel opens with the job's title, printer and copies preset;
// while it is up the window system's own loop runs nested (window events,
// the UI's ticks, painting), and each tick iterates GLib's main context
// without blocking, as it does for the web views, so the panel and the
// client's windows both stay live. The user's choice prints the job's PDF
// through GTK's print backend: a GtkPrintJob with the chosen printer,
// settings and page setup, sent and waited for in the same loop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavun::ui::print_panel {

struct Request {
    std::string title;                 // the panel's title and the job's
    std::optional<std::string> printer;  // preselected when the panel lists it
    uint32_t copies = 1;
    std::string pdf;                   // the job's PDF, read once the user chose
    float width = 595, height = 842;   // the page size in points
};

struct Ending {
    enum Kind : uint8_t {
        Printed,      // the job went to the chosen printer
        Cancelled,    // the user closed the panel without printing
        Unavailable,  // no panel can be shown (`message` says why)
        Failed,       // the chosen printer refused the job (`message`)
    } kind = Unavailable;
    std::string message;
};

// Shows the panel and waits for the user's answer and, after a choice, for
// the job's hand-over. Unavailable, with nothing shown, when there is no
// X11 display on this thread, GTK cannot be opened, or GTK runs on another
// thread or display.
Ending run(const Request& request);

}  // namespace tavun::ui::print_panel
