// ui/widgets: the widget handle registry, widget id -> the address of the
// widget's collector proxy (ui/gc/retained.h). A widget handle is an int
// value with the widget mark (aux bit 1); the UI module's resource kind
// makes its edge the widget's proxy, looked up here. Process-wide, behind
// one mutex taken for each call only (never nested with another lock).
#pragma once

#include <cstdint>

namespace tavun::ui {

// Enters the proxy of a new widget; an id already present is a fatal
// internal error (ids are never reused).
void set_widget_proxy(uint64_t handle, uint64_t proxy);
void remove_widget_proxy(uint64_t handle);
// Removes the entry only while it still names `proxy` (a freed proxy's
// release).
void remove_widget_proxy_if(uint64_t handle, uint64_t proxy);
uint64_t widget_proxy(uint64_t handle);  // 0 when absent

}  // namespace tavun::ui
