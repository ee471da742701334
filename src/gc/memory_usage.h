// gc/memory_usage: heap snapshots taken in a stop of the world, and the
// figures behind memory_get_usage and memory_get_peak_usage.
#pragma once

#include <cstdint>
#include <optional>

#include "gc/heap_core.h"
#include "value/pval.h"

namespace tavun::gc::allocation {

// A heap snapshot taken with the world stopped (the thread publishes its
// roots, parks, stops the world); none without a heap binding, inside a
// native borrow, or when the stop is refused or cancelled.
std::optional<HeapSnapshot> stopped_snapshot();

// Word 6 (peak) or word 1 (usage) of a stopped snapshot; without one, the
// block table's peak or live bytes read under the heap lock. None without a
// heap binding.
std::optional<uint64_t> memory_usage(bool peak);

// memory_get_usage (peak false) and memory_get_peak_usage (peak true): with
// a heap binding the figure of `memory_usage`, whatever `real_usage` says;
// without one the system-memory counter plus the thread's request arena, its
// reserved bytes when `real_usage` holds, else its used (or peak used) bytes.
// The caller has taken the argument's truth (an object's through its cast
// hook, which is script code); it need not when `has_heap` answers true.
Pval usage_value(bool peak, bool real_usage);

}  // namespace tavun::gc::allocation
