// gc/shutdown: what the shutdown sequence reads from the registrations of
// shutdown.cpp. Internal to the shutdown files.
#pragma once

#include "gc/shutdown.h"

namespace tavun::gc::shutdown::detail {

// Adds the heap to the closed-heap set and, under the set's lock, takes its
// tasks out of the UI main queue; drops them after the lock is released.
void close_heap(const void* heap);
// The registered stages, in key order.
const std::vector<module::ShutdownStage>& stage_list();

}  // namespace tavun::gc::shutdown::detail
