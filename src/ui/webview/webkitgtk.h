// ui/webview/webkitgtk: the desktop's web engine, WebKitGTK 4.1 over GTK 3.
//
// The libraries are opened at run time (nothing of them is linked, every
// prototype is this module's own). One web context per process keeps its
// website data under the client's own data directory, never the user's
// default profile, and carries the "tavun-applet" scheme. Each host is a
// WebKitWebView in a GTK popup window whose X11 window is reparented into
// the client's window and covers the part of the widget's rectangle inside
// its clip (the view inside keeps its whole size), so it moves with the
// window and stays above its frame. GLib's main context is iterated
// without blocking from the UI tick (`Engine::pump`), so completions and
// page events arrive on the UI thread.
//
// The bridge's messages carry a per-view secret that only the main frame's
// base script knows (the user scripts go into the top frame only): a frame
// that posts to the handler by itself is not the main frame.
#pragma once

#include <string>

#include "ui/webview/host.h"

namespace tavun::ui::webview::webkitgtk {

// The process's engine, opened on first use on the calling (UI) thread;
// null with the reason in `why` when GTK or WebKitGTK cannot be opened or
// there is no display.
Engine* open(std::string& why);

// The directory of the web context's data: $TAVUN_WEBVIEW_DATA_DIR when
// set, else the data home's tavun/webview/<program name>.
std::string data_directory();

}  // namespace tavun::ui::webview::webkitgtk
