// client_program.h - the whole client as one program: the registration of
// every module (apps, backend calls, widget kits, the desktop controller with
// the pages, connectors, launcher, account centre and market it builds) for
// the top-level script, and the start of the controller in run-once mode.
#pragma once

#include "compiled.h"

namespace halvex::program {

// Every module's functions, closures and class rows (the rows go to the top
// level's class collection, which registers them in id order).
void register_client_modules();

// The client's start with the configuration: the phone controller when the
// configuration's `mobile` is true, else the desktop one, constructed with
// the configuration and stored in the `$app` slot only after its
// constructor has returned; then its `run`, which returns when the UI loop
// ends.
void start_client(Pval config);

// Installs both in the top-level script and asks it for a window in run-once
// mode: what the executable does before handing over to client_main.
void install();

}  // namespace halvex::program
