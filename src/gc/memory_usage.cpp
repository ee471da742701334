/*
 * Parks the calling thread and stops the world to read heap figures from a snapshot. usage_value
 * goes through memory_usage, which tries stopped_snapshot and then the heap's own counters;
 * without a heap, arena figures answer instead. A stop that is not granted gives an empty result,
 * but a refused park or a snapshot error reaches protocol_failure.
 */
#include "gc/memory_usage.h"

#include <algorithm>

#include "arena/arena.h"
#include "gc/binding.h"
#include "gc/protocol.h"
#include "gc/roots.h"
#include "gc/shared_heap.h"
#include "gc/world.h"
#include "tavun.h"
#include "value/array.h"
#include "value/pval.h"

namespace tavun::gc::allocation {

namespace {

std::optional<HeapSnapshot> snapshot_in_stop(shared::SharedHeap& heap, world::Request& request) {
    std::optional<world::StoppedWorld> stopped = request.wait_stop();
    if (!stopped) return std::nullopt;
    shared::SnapshotResult s = heap.snapshot(*stopped);
    if (s.error) protocol_failure(s.error);
    return s.words;
}

}  // namespace

std::optional<HeapSnapshot> stopped_snapshot() {
    shared::SharedHeap* heap = active_heap_core();
    if (!heap) return std::nullopt;
    world::Mutator* m = current_mutator();
    if (m && m->native_depth() > 0) return std::nullopt;
    if (!m) protocol_failure("GC operation without mutator");
    std::optional<HeapSnapshot> result;
    world::ParkResult parked = m->park(publish_current_thread_roots());
    if (!parked) protocol_failure(parked.error);
    if (std::optional<world::Request> request = heap->world().request()) result = snapshot_in_stop(*heap, *request);
    // The request and the stopped world are destroyed by now, so the thread stays parked
    // throughout its own stop.
    parked.parked.reset();
    return result;
}

std::optional<uint64_t> memory_usage(bool peak) {
    shared::SharedHeap* heap = active_heap_core();
    if (!heap) return std::nullopt;
    if (std::optional<HeapSnapshot> s = stopped_snapshot()) return peak ? (*s)[6] : (*s)[1];
    // Taken only after the snapshot attempt, so the lock is not held while parking.
    auto g = heap->lock();
    return peak ? heap->core().peak_bytes() : heap->core().live_bytes();
}

Pval usage_value(bool peak, bool real_usage) {
    if (active_heap_core()) {
        uint64_t u = memory_usage(peak).value_or(0);
        // Clamped first: 2^63 would turn negative in the cast.
        return value::integer(static_cast<int64_t>(std::min<uint64_t>(u, INT64_MAX)));
    }
    uint64_t counted = arena::HEAP_ALLOCATED.load(std::memory_order_relaxed);
    arena::Arena& a = arena::current_arena();
    // real_usage is tested first, so with both flags set the reserved bytes win over the peak.
    uint64_t own = real_usage ? a.reserved_bytes() : peak ? a.peak_used_bytes() : a.used_bytes();
    return value::integer(static_cast<int64_t>(std::min<uint64_t>(sat_add(counted, own), INT64_MAX)));
}

}  // namespace tavun::gc::allocation
