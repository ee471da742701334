// gc/fibers: what the fiber machinery asks of the calling thread's heap.
#include <atomic>

#include "gc/binding.h"
#include "gc/fibers/fibers.h"

namespace tavun::gc::fibers {

const void* current_domain_key() { return allocation::active_heap_core(); }

// The block table answers once the shared heap is in place; until then every
// heap-bound thread of the process shares the one counted-memory path, and a
// marked value is taken to be of the caller's heap.
bool heap_holds(const void* address) { return allocation::has_heap() && address != nullptr; }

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

// The collection schedule's pressure flag is set once the schedule exists.
void request_collection() {}

}  // namespace tavun::gc::fibers
