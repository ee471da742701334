// arena: allocation for threads without a collector heap.
//
// While a request scope is active on such a thread, blocks come from its
// request arena and live until the scope ends; otherwise they come from system
// memory, are counted in HEAP_ALLOCATED and are never freed by the runtime.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tavun::arena {

// Bytes taken from system memory by allocations outside any heap or arena.
// Only ever grows.
extern std::atomic<uint64_t> HEAP_ALLOCATED;

// Bytes for a thread without a collector heap: the request arena when a
// request scope is active, counted system memory otherwise. Zeroed.
void* alloc_bytes(size_t alignment, size_t size);

// True while a request scope is active on the calling thread.
bool request_scope_active();

// Registers a destructor that the arena runs when the request scope ends.
// Only meaningful while a request scope is active.
void add_destructor(void (*fn)(void*), void* object);

}  // namespace tavun::arena
