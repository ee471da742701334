// applet_host.h - Tavun\Applet\Applet, the program's host of one applet: a
// web application the runtime's applet server installs from a package and
// serves into a WebView, in a window of its own or embedded in a page.
//
// Two phases. Preparation (static, no widgets, may run on a worker
// thread): installation, prepareOpen and prepareUpdate hand the package
// source and the options to __tavun_applet_serve and give back its
// installation record (prepareUpdate only stages). Opening (UI thread):
// openPrepared makes the WebView, maps the installation's directory to its
// host name, takes the applet's storage, navigates and returns the host
// object, which relays messages both ways, turns the page's ready and error
// messages into callbacks, and on close releases the storage and runs its
// close callback once. Tavun\Applet\AppletException (a RuntimeException)
// carries every refusal, with a message and code 0.
//
// Hand-compiled code on the support layer; reaches the runtime only through
// tavun.h.
#pragma once

#include <cstdint>

#include "compiled.h"

namespace tavun::applet_host {

// The ten private properties, in order.
enum AppletSlot : uint32_t {
    A_VIEW = 0,
    A_WINDOW = 1,
    A_INFO = 2,
    A_ON_CLOSE = 3,
    A_ON_MESSAGE = 4,
    A_ON_ERROR = 5,
    A_ON_READY = 6,
    A_READY = 7,
    A_LAST_ERROR = 8,
    A_IS_CLOSED = 9,
    APPLET_SLOTS = 10
};

// Registers Tavun\Applet\Applet under `applet_id` (its 18 methods and the
// closures it hands its view and window) and Tavun\Applet\AppletException
// under `exception_id`.
void register_applet(uint32_t applet_id, uint32_t exception_id);

// Direct entries (the static methods take the options as given; a missing
// option arrives absent).
Pval applet_installation(Pval source, Pval options, Pval mode);
Pval applet_prepare_open(Pval source, Pval options);
Pval applet_prepare_update(Pval source, Pval options);
Pval applet_open_prepared(Pval installation, Pval options);
Pval applet_open(Pval source, Pval options);
Pval applet_view(Pval self);
Pval applet_info(Pval self);
Pval applet_on_message(Pval self, Pval callback);
Pval applet_on_ready(Pval self, Pval callback);
Pval applet_on_error(Pval self, Pval callback);
Pval applet_on_close(Pval self, Pval callback);
Pval applet_post_message(Pval self, Pval message);
Pval applet_received(Pval self, Pval message);
Pval applet_failed(Pval self, Pval error);
Pval applet_close(Pval self);
Pval applet_closed(Pval self);

}  // namespace tavun::applet_host
