// device: the device hub as the rest of the runtime sees it.
//
// What the UI loop uses: every tick calls `advance` with the frame's elapsed
// milliseconds and then `drain` (device/events.h, device/virtual.h); the
// loop polls `wake_fd` (readable after a device event was posted, cleared by
// `consume_wake`) and a host running its own loop sets a wake hook. What the
// UI context lends the hub: its redraw request and its headless flag
// (`set_ui_hooks`). The router of built-in calls reaches the hub through the
// device module's record (its static classes and method hook), so the hub
// itself is in device/hub.h.
#pragma once

#include "device/events.h"
#include "device/hub.h"
#include "device/platform.h"
#include "device/values.h"
#include "device/virtual.h"

namespace tavun::device {

// The UI loop's wake: an eventfd made on first use, readable once a wake
// happened; `consume_wake` reads it empty (true when it was signalled).
int wake_fd();
bool consume_wake();
// A plain function run by every wake (after the signal and the descriptor);
// null removes it. Replaced under its own lock.
void set_wake_hook(void (*hook)());

// The UI context's part, handed over from the UI's module record:
// `redraw` raises the UI redraw request (after a drain delivered events,
// and after a device call gave a value); `headless` is the calling
// thread's headless flag. Null (tests): no redraw, not headless.
struct UiHooks {
    void (*redraw)() = nullptr;
    bool (*headless)() = nullptr;
};
void set_ui_hooks(UiHooks hooks);
void request_redraw();
bool ui_headless();

}  // namespace tavun::device
