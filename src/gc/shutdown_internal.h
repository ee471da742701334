// gc/shutdown: what the shutdown sequence reads from the registrations of
// shutdown.cpp. Internal to the shutdown files.
#pragma once

#include "gc/shutdown.h"

namespace tavun::gc::shutdown::detail {

// Adds the heap to the closed-heap set and, under the set's lock, takes its
// tasks out of the UI main queue; drops them after the lock is released.
void close_heap(const void* heap);
// The installed function of a stage, or null.
StageFn stage(Stage s);
// The installed device-object source and method caller (either may be null).
void device_hooks_of(TakeDeviceObjectsFn& take, CallMethodFn& call);

}  // namespace tavun::gc::shutdown::detail
