// ui/wkwebview: the platform's web engine, WKWebView, over the object
// bridge (device/apple/bridge.h). It serves the same host contract as the
// WebKitGTK engine (ui/webview/host.h), which stays the Linux layer.
//
// Each host is one WKWebView inside a flipped clip view (TavunWebClipView)
// added to the window's view; a TavunScriptHandler takes the page's
// messages to the handler "tavun", a TavunNavigationDelegate the
// navigation decisions and results, a TavunAppletSchemeHandler the
// "tavun-applet" scheme. The four classes are built once per process
// through the bridge's class builder and have no instance variables: a
// delegate call finds its host in the UI thread's HOST_OWNERS table by the
// object that received it (the handler, the delegate or the web view), so a
// closed host's objects find nothing and their calls are ignored. HOSTS
// lists the open hosts in creation order; `poll_titles` walks a copy of it
// once per UI tick, since titles are polled, not observed.
//
// Folder mappings follow ui/webview/folder: isolated ones through the
// scheme, the others as file URLs with read access to their folder (this
// engine holds a file page to the folder it was given). A proxied scheme
// request ("__http") is answered from a worker through the main queue,
// never when WebKit stopped the task meanwhile (STOPPED_TASKS) or the host
// is gone or closed.
//
// Everything runs on the UI thread, the main thread of the platform's
// event loop; completion blocks end the process when called on another.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <variant>

#include "device/apple/rt.h"
#include "ui/webview/host.h"

namespace tavun::ui::wkwebview {

// Whether WebKit.framework opens and has the class WKWebView.
bool available();

// A host inside the parent view, or "WebKit.framework is not available"
// (no parent, or no WebKit) or "could not create a WKWebView". Media pages
// (`allow_autoplay`) play without a user gesture.
std::variant<std::shared_ptr<webview::Host>, std::string> create_now(device::apple::rt::id parent, bool allow_autoplay,
                                                                      const webview::EngineOptions& o = {});

// Runs the title check of every open host (the UI tick calls it).
void poll_titles();

// The PNG bytes of an NSImage, or the error text ("snapshot encoding
// failed", "snapshot is empty").
struct Png {
    bool ok = false;
    std::string bytes_or_error;
};
Png png(device::apple::rt::id image);

// The engine of this layer: hosts go into the view told for their window
// (`set_parent_view`); `pump` runs one pass of the platform's event loop and
// then polls the titles.
class Engine : public webview::Engine {
public:
    bool available() const override;
    std::variant<std::shared_ptr<webview::Host>, std::string> create(WidgetId id, WidgetId window,
                                                                     const webview::EngineOptions& o) override;
    void pump() override;
    void set_parent_view(WidgetId window, device::apple::rt::id view);
    // The UI's backing scale factor: device pixels per point.
    void set_scale(double s);
    // Told by the placement pass of every drawn window (`native` is its
    // content view): sets that window's parent view and the scale from the
    // UI context.
    void set_native_window(WidgetId window, uint64_t native) override;
};
Engine& engine();

// For tests: the entries of the thread's tables, and the stopped tasks not
// yet consumed by an answer.
size_t host_owner_count();
size_t host_count();
size_t stopped_task_count();

}  // namespace tavun::ui::wkwebview
