#include "arena/arena.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "gc/alloc.h"
#include "support/fatal.h"

namespace tavun::arena {

std::atomic<uint64_t> HEAP_ALLOCATED{0};

namespace {

// Counted system memory is handed out from chunks that stay linked into one
// process-wide list for the life of the process: the blocks are never freed,
// and everything they point to stays reachable (leak checkers see that too).
// Each thread bumps through its own chunk, so only taking a new chunk locks.
constexpr size_t CHUNK_SIZE = size_t{1} << 20;
constexpr size_t LARGE_BLOCK = CHUNK_SIZE / 4;

struct Chunk {
    Chunk* next;
    size_t size;
    size_t used;
    alignas(16) unsigned char bytes[1];
};

std::mutex g_chunks_lock;
Chunk* g_chunks = nullptr;

Chunk* new_chunk(size_t payload) {
    size_t total = offsetof(Chunk, bytes) + payload;
    auto* c = static_cast<Chunk*>(std::calloc(1, total));
    if (!c) fatal("memory allocation failed");
    c->size = payload;
    std::lock_guard<std::mutex> g(g_chunks_lock);
    c->next = g_chunks;
    g_chunks = c;
    return c;
}

thread_local Chunk* t_chunk = nullptr;

void* system_alloc(size_t alignment, size_t size) {
    if (size == 0) size = 1;
    if (alignment > CHUNK_SIZE / 2 || size > SIZE_MAX - 2 * alignment)
        fatal("memory allocation of an oversized block failed");
    if (size + alignment > LARGE_BLOCK) {
        Chunk* c = new_chunk(size + alignment);
        uintptr_t p = (reinterpret_cast<uintptr_t>(c->bytes) + alignment - 1) & ~(uintptr_t{alignment} - 1);
        c->used = c->size;
        return reinterpret_cast<void*>(p);
    }
    for (;;) {
        if (Chunk* c = t_chunk) {
            uintptr_t base = reinterpret_cast<uintptr_t>(c->bytes);
            uintptr_t p = (base + c->used + alignment - 1) & ~(uintptr_t{alignment} - 1);
            if (p + size <= base + c->size) {
                c->used = p + size - base;
                return reinterpret_cast<void*>(p);  // calloc'd: already zero
            }
        }
        t_chunk = new_chunk(CHUNK_SIZE);
    }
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
