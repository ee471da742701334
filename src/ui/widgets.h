// ui/widgets: the widget handle registry, widget handle id -> the widget's
// collector proxy. A widget handle is an int value with the widget mark
// (aux bit 1); its edge is its widget's proxy. Process-wide, behind one
// mutex taken for each call only (never nested with another registry).
//
// The widget tree is not built yet; the registry is, so that widget handles
// already keep their proxies.
#pragma once

#include <cstdint>

namespace tavun::ui {

void set_widget_proxy(uint64_t handle, uint64_t proxy);
void remove_widget_proxy(uint64_t handle);
uint64_t widget_proxy(uint64_t handle);  // 0 when absent

}  // namespace tavun::ui
