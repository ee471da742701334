// arena: allocation for threads without a collector heap.
//
// While a request scope is active on such a thread, blocks come from its
// request arena (one Arena per thread, bump allocation in 1 MiB blocks) and
// live until the outermost scope ends; otherwise they come from system
// memory, are counted in HEAP_ALLOCATED and are never freed by the runtime.
//
// Request scopes nest; the end of the outermost one runs the end-of-request
// registered end-of-request hooks in key order (the database layer's, the
// XML layer's, the strtr cache clean-up) and then resets the arena. The switch TAVUN_REQUEST_ARENA
// ("0", "false" or "off" turn it off) decides only whether scopes use the
// arena (and so whether the depth that allocation reads moves) and whether
// the arena is reset: with the switch off, scopes are still counted
// separately so that the outermost end runs the hooks all the same.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "module/module.h"

namespace tavun::arena {

// Bytes taken from system memory by allocations outside any heap or arena,
// over every thread of the process. Only ever grows (saturating). Each
// thread adds to a count of its own, with no locked instruction on the
// allocation path; a read sums the counts (under a lock: for reports and
// tests, not for the allocation path).
class SystemByteCount {
public:
    uint64_t load(std::memory_order order = std::memory_order_seq_cst) const;
};
extern SystemByteCount HEAP_ALLOCATED;

// 1 MiB: the request arena's usual block; larger requests get a block of their own size.
inline constexpr uint64_t BLOCK_SIZE = 1048576;
inline constexpr uint64_t BLOCK_ALIGNMENT = 16;
inline constexpr size_t KEPT_BLOCKS = 4;

struct Block {
    unsigned char* start;
    uint64_t size;
};

struct Destructor {
    void* data;
    void (*release)(void*);
};

// The per-thread request arena. Plain bump allocation: nothing is freed
// until reset, which runs the registered destructors newest first and keeps
// up to four 1 MiB blocks for the next request.
class Arena {
public:
    Arena() = default;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena();  // runs the destructors newest first, frees every block

    // A zero size takes 1 byte. `alignment` must be a power of two. The
    // memory is zeroed unless `zero` is false.
    void* alloc(uint64_t size, uint64_t alignment, bool zero = true);
    void register_dtor(void* data, void (*release)(void*));
    void reset();

    uint64_t reserved_bytes() const;
    bool contains(const void* address) const;
    uint64_t used_bytes() const { return used_; }
    uint64_t peak_used_bytes() const { return peak_; }
    const std::vector<Block>& blocks() const { return blocks_; }
    size_t destructor_count() const { return dtors_.size(); }

private:
    void* place(size_t index, uint64_t size, uint64_t alignment, bool zero);
    // alloc's way when the current block has no room: a later block or a new one.
    [[gnu::noinline]] void* alloc_elsewhere(uint64_t size, uint64_t alignment, bool zero);
    // Runs the registered destructors newest first and forgets them.
    void run_dtors();

    std::vector<Block> blocks_;
    std::vector<Destructor> dtors_;
    size_t current_ = 0;
    uint64_t offset_ = 0;
    uint64_t used_ = 0;
    uint64_t peak_ = 0;
};

// The calling thread's arena (created empty on first use). A nested access
// while the arena is in use (a destructor run by reset allocating in it) ends
// the process.
Arena& current_arena();

// The arena switch, read once per process from TAVUN_REQUEST_ARENA.
bool arena_enabled();
// Parses a value of TAVUN_REQUEST_ARENA (null: unset).
bool arena_switch_from(const char* value);

// The runtime's allocation outside a collector heap: the request arena when
// a request scope is active, counted system memory otherwise. Zeroed.
void* alloc_bytes(size_t alignment, size_t size);
// The same, not zeroed in the arena: the caller writes every byte before
// anything reads them.
void* alloc_bytes_for_overwrite(size_t alignment, size_t size);

// Counted system memory alone (never freed): adds max(size,1) to
// HEAP_ALLOCATED when `counted`.
void* system_bytes(size_t alignment, size_t size, bool counted);

// Array storage (entries, index slots, hashes) of up to STORAGE_MAX bytes
// from counted system memory, for a thread with neither a heap nor a
// request scope, whose arrays are never freed: it comes from 1 MiB storage
// chunks bumped through like the blocks' chunks (so an array's block and its
// entries are fresh memory side by side, without malloc's bookkeeping),
// and storage given back (a grown array's old entries, a temporary's) goes
// on the releasing thread's free list of its size for the next one.
// Sanitizer builds take malloc's storage, which the sanitizer checks.
inline constexpr size_t STORAGE_MAX = 512;
// Null when the thread allocates elsewhere, the size is above STORAGE_MAX or
// the storage chunks are used up: the caller takes malloc's.
void* system_storage(size_t bytes);
// Whether `p` is storage system_storage gave out.
bool is_system_storage(const void* p);
// Takes back storage of `bytes` (the size it was asked for) that
// is_system_storage recognises.
void release_system_storage(void* p, size_t bytes);

// True while a request scope with the arena is active on the calling thread.
bool request_scope_active();
uint32_t request_scope_depth();
// True while the script thread (the caller's own, or inside a fiber the
// thread that runs it) is inside a request scope, whether or not this
// thread's arena is: what a request tracks for its end (connections opened
// inside a fiber included) asks this.
bool script_request_active();

// Registers a destructor that the arena runs at its next reset. Only valid
// while a request scope is active.
void add_destructor(void (*fn)(void*), void* object);

// False when no request scope is active, else whether the thread's arena
// holds the address.
bool in_current_arena(const void* address);

void begin_request_scope();
void end_request_scope();

// End-of-request hooks (module::RequestHook), run in key order at the end of
// the outermost request scope, before the arena reset. The owning modules
// register them through their records (the keys are in module/order.h);
// registering a hook under a name already present replaces it, a null
// function removes it. The list is copy-on-write: registration may run at
// any time, the end of a request reads it without a lock.
void register_request_hook(const module::RequestHook& hook);
std::vector<module::RequestHook> request_hooks();

// Resets the calling thread's arena at once, whatever the scope depth.
void reset_current();

// While alive, the calling thread's request scope depth reads as 0, so that
// allocations take counted system memory instead of the arena (values copied
// out of the arena to outlive the request); the depth is restored when it
// ends. Keep it around the allocation alone: request_scope_active and
// in_current_arena read false meanwhile. No scope may begin or end inside it.
class ScopeSuspension {
public:
    ScopeSuspension();
    ~ScopeSuspension();
    ScopeSuspension(const ScopeSuspension&) = delete;
    ScopeSuspension& operator=(const ScopeSuspension&) = delete;

private:
    uint32_t saved_;
};

}  // namespace tavun::arena
