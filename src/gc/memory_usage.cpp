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
    parked.parked.reset();
    return result;
}

std::optional<uint64_t> memory_usage(bool peak) {
    shared::SharedHeap* heap = active_heap_core();
    if (!heap) return std::nullopt;
    if (std::optional<HeapSnapshot> s = stopped_snapshot()) return peak ? (*s)[6] : (*s)[1];
    auto g = heap->lock();
    return peak ? heap->core().peak_bytes() : heap->core().live_bytes();
}

namespace {

// PHP's truth of the real-usage argument.
bool truth(Pval v) {
    switch (type_code(v)) {
        case TAVUN_T_ABSENT:
        case TAVUN_T_NULL:
            return false;
        case TAVUN_T_BOOL:
        case TAVUN_T_INT:
            return v.payload != 0;
        case TAVUN_T_FLOAT: {
            double d = value::float_of(v);
            return d != 0.0;
        }
        case TAVUN_T_STRING: {
            std::string_view s = value::string_bytes(v);
            return !(s.empty() || s == "0");
        }
        case TAVUN_T_ARRAY:
            return v.payload && value::array_block(v)->count() != 0;
        default:
            // Objects without their own cast, and every resource type.
            return true;
    }
}

Pval usage_value(bool peak, Pval real_usage) {
    if (active_heap_core()) {
        uint64_t u = memory_usage(peak).value_or(0);
        return value::integer(static_cast<int64_t>(std::min<uint64_t>(u, INT64_MAX)));
    }
    uint64_t counted = arena::HEAP_ALLOCATED.load(std::memory_order_relaxed);
    arena::Arena& a = arena::current_arena();
    uint64_t own = truth(real_usage) ? a.reserved_bytes() : peak ? a.peak_used_bytes() : a.used_bytes();
    return value::integer(static_cast<int64_t>(std::min<uint64_t>(sat_add(counted, own), INT64_MAX)));
}

}  // namespace

}  // namespace tavun::gc::allocation

using namespace tavun;

extern "C" {

TAVUN_API Pval tavun_memory_get_usage(Pval real_usage) { return gc::allocation::usage_value(false, real_usage); }
TAVUN_API Pval tavun_memory_get_peak_usage(Pval real_usage) { return gc::allocation::usage_value(true, real_usage); }

}  // extern "C"
