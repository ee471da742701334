// gc: the collector. The allocation interface (this header), the trace
// interface (trace.h), the world of mutators and safepoints, the shadow
// stack and root publication, registration and start-up, native roots,
// resource kinds and handle proxies (handles.h), the heap, collection and
// its schedule, shutdown; fibers (gc/fibers) and PHP threads (gc/threads).
//
// gc/alloc: the one allocation interface for script values.
//
// Every block a script value points to (string blocks and headers, append
// buffers, array blocks, reference cells, object slots, objects, resources)
// comes from here. The interface chooses one of three paths per call:
//   1. the collector heap, when the calling thread is bound to a heap: the
//      block is registered with its BlockOps and lives until a collection finds
//      it unreachable;
//   2. the request arena, when the thread has no heap and a request scope is
//      active: the block lives until the end of the request;
//   3. counted system memory otherwise: added to arena::HEAP_ALLOCATED and
//      never freed by the runtime.
// Callers never know which path served them. Blocks never move.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "gc/trace.h"
#include "tavun.h"

namespace tavun {
class TavunArray;
}

namespace tavun::gc::shared {
class SharedHeap;
}
namespace tavun::gc::allocation {
// The thread's heap (gc/binding.h), read by the storage test below.
extern constinit thread_local shared::SharedHeap* t_heap_fast __attribute__((tls_model("initial-exec")));
}  // namespace tavun::gc::allocation
namespace tavun::arena::detail {
// The thread's request scope depth and the count of storage chunks (arena.cpp).
extern constinit thread_local uint32_t t_scope_depth;
extern constinit std::atomic<size_t> g_storage_chunks;
}  // namespace tavun::arena::detail

namespace tavun::gc {

// Raw bytes (string blocks, append buffers, other data): no edges, no release.
// A zero size gives a 1-byte block. `alignment` must be a power of two.
void* alloc_bytes(size_t alignment, size_t size);
// The same, not zeroed: for bytes the caller writes whole before anything
// reads them (a string block made from a copy).
void* alloc_bytes_for_overwrite(size_t alignment, size_t size);

// Array storage (entries, index slots, hashes) of a thread with neither a
// heap nor a request scope: counted system memory, as the array blocks of
// such a thread are (arena::system_storage). Null when the thread allocates
// elsewhere or the size is larger: the caller takes malloc's. Inline, with
// the out-of-line parts below: every array growth and release asks, and on a
// heap the answer is one thread-local read (one shared read for a release).
inline void* alloc_storage_outside_heap(size_t bytes);
// Whether `p` is such storage.
inline bool is_storage_outside_heap(const void* p);
// Takes back storage of `bytes` when it is such storage (true), else leaves
// it to the caller (false).
inline bool release_storage_outside_heap(void* p, size_t bytes);

// Array storage of `bytes` more was made or grown (no block of its own): on
// a thread bound to a heap, noted for the scheduler's bounded check (one
// thread-local read otherwise).
inline void note_storage_growth(uint64_t bytes);

namespace detail {
void storage_growth(uint64_t bytes);
void* storage_outside_heap(size_t bytes);
bool listed_storage(const void* p);
void release_listed_storage(void* p, size_t bytes);
}  // namespace detail

// n consecutive 16-byte values, each null; zero gives one null slot. The
// collector traces the slots itself.
Pval* alloc_value_slots(size_t n);

// A 72-byte array block holding `contents`; the block takes over the entry and
// index storage of `contents`, which the caller must no longer use.
TavunArray* alloc_array(const TavunArray& contents);

// A managed block of the caller's own type, with its own operations. The
// memory is zeroed.
void* alloc_managed(const BlockOps& ops, size_t alignment, size_t size);
// The same, not zeroed: for a block the caller writes whole before it can be
// traced (no safepoint in between), such as a new object and its slots.
void* alloc_managed_for_overwrite(const BlockOps& ops, size_t alignment, size_t size);
// A zeroed managed block that charges `charge` bytes to the collection
// schedule instead of its own size: for a small block that owns large
// storage outside the heap (an image's pixels), so that making many of them
// brings the collector round as their memory grows.
void* alloc_managed_charged(const BlockOps& ops, size_t alignment, size_t size, uint64_t charge);

// Whether this thread's allocations go to a collector heap (so a block
// lives until a collection finds it unreachable) rather than to the request
// arena or system memory.
bool allocates_on_heap();
// The heap this thread allocates on (an identity only), or null.
const void* allocation_heap();

// Collections every heap of the process has made so far, and heaps ended.
// A block address remembered while the count had one value may name another
// block once it has changed (a sweep or a heap's end frees blocks and their
// addresses are reused).
namespace detail {
extern constinit std::atomic<uint64_t> g_collections;
}
inline uint64_t collections_so_far() { return detail::g_collections.load(std::memory_order_acquire); }

// Pre-start activity marks: bit 1 is set on a thread by every allocation made
// outside a collector heap. Collector start-up refuses a thread that carries
// any mark.
inline constexpr uint32_t ACTIVITY_ALLOCATED_OUTSIDE_HEAP = 1;
namespace detail {
extern constinit thread_local uint32_t t_prestart_activity;
}
inline uint32_t prestart_activity() { return detail::t_prestart_activity; }
// Inline: the allocation paths outside a heap mark every allocation.
inline void mark_prestart_activity(uint32_t bits) { detail::t_prestart_activity |= bits; }

inline void* alloc_storage_outside_heap(size_t bytes) {
    if (allocation::t_heap_fast || arena::detail::t_scope_depth != 0) return nullptr;
    return detail::storage_outside_heap(bytes);
}
inline void note_storage_growth(uint64_t bytes) {
    if (allocation::t_heap_fast) detail::storage_growth(bytes);
}
inline bool is_storage_outside_heap(const void* p) {
    return arena::detail::g_storage_chunks.load(std::memory_order_relaxed) != 0 && detail::listed_storage(p);
}
inline bool release_storage_outside_heap(void* p, size_t bytes) {
    if (!is_storage_outside_heap(p)) return false;
    detail::release_listed_storage(p, bytes);
    return true;
}

}  // namespace tavun::gc
