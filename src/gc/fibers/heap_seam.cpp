// gc/fibers: what the fiber machinery asks of the calling thread's heap.
#include <atomic>

#include "gc/binding.h"
#include "gc/fibers/fibers.h"
#include "gc/shared_heap.h"

namespace tavun::gc::fibers {

const void* current_domain_key() { return allocation::active_heap_core(); }

// Whether a fiber or thread handle is a block of the caller's heap.
bool heap_holds(const void* address) {
    shared::SharedHeap* heap = allocation::active_heap_core();
    return heap && address && heap->holds_block(address);
}

namespace {
std::atomic<int> g_refusals{0};
}

void refuse_thread_creations(int n) { g_refusals.store(n, std::memory_order_release); }

bool thread_creation_refused() {
    int n = g_refusals.load(std::memory_order_acquire);
    while (n > 0)
        if (g_refusals.compare_exchange_weak(n, n - 1)) return true;
    return false;
}

// Asks for a collection at the next safepoint (the schedule's pressure flag).
void request_collection() {
    shared::SharedHeap* heap = allocation::active_heap_core();
    if (heap && heap->schedule().enabled()) heap->schedule().set_pressure(true);
}

}  // namespace tavun::gc::fibers
