#include "arena/arena.h"

#include <cstdlib>
#include <cstring>

#include "gc/alloc.h"
#include "support/fatal.h"

namespace tavun::arena {

std::atomic<uint64_t> HEAP_ALLOCATED{0};

namespace {

void* system_alloc(size_t alignment, size_t size) {
    if (size == 0) size = 1;
    if (alignment < alignof(void*)) alignment = alignof(void*);
    // aligned_alloc wants the size to be a multiple of the alignment.
    size_t rounded = (size + alignment - 1) & ~(alignment - 1);
    if (rounded < size) fatal("memory allocation of an oversized block failed");
    void* p = std::aligned_alloc(alignment, rounded);
    if (!p) fatal("memory allocation failed");
    std::memset(p, 0, rounded);
    return p;
}

}  // namespace

bool request_scope_active() { return false; }

void add_destructor(void (*)(void*), void*) {}

void* alloc_bytes(size_t alignment, size_t size) {
    gc::mark_prestart_activity(gc::ACTIVITY_ALLOCATED_OUTSIDE_HEAP);
    // Counted system memory: a real allocation path, used by every thread
    // that has neither a collector heap nor an active request scope. The
    // counter saturates instead of wrapping.
    uint64_t add = size == 0 ? 1 : size;
    uint64_t old = HEAP_ALLOCATED.load(std::memory_order_relaxed);
    while (!HEAP_ALLOCATED.compare_exchange_weak(
        old, old > UINT64_MAX - add ? UINT64_MAX : old + add, std::memory_order_relaxed)) {
    }
    return system_alloc(alignment, size);
}

}  // namespace tavun::arena
