#include "arena/arena.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <sys/mman.h>

#include "gc/alloc.h"
#include "gc/binding.h"
#include "gc/protocol.h"
#include "support/asan.h"
#include "support/ordered_list.h"
#include "support/fatal.h"
#include "support/memory_relief.h"
#include "support/saturating.h"
#include "support/script_local.h"

namespace tavun::arena {

SystemByteCount HEAP_ALLOCATED;

constinit thread_local uint32_t detail::t_scope_depth = 0;
constinit std::atomic<size_t> detail::g_storage_chunks{0};

namespace {

// ---- the count of system bytes ------------------------------------------------
//
// One count a thread, written only by its thread (a plain add, not a locked
// read-modify-write: this runs once for every block made outside a heap),
// on a process-wide list while the thread lives; a thread's end moves its
// count into the retired total. A thread that allocates after its end's
// hand-over (another thread-local's destructor) adds to the retired total
// under the lock.
struct ThreadBytes {
    std::atomic<uint64_t> bytes{0};
    ThreadBytes* prev = nullptr;
    ThreadBytes* next = nullptr;
    enum : uint8_t { UNLISTED, LISTED, ENDED } state = UNLISTED;
};

struct ByteCounts {
    std::mutex lock;
    ThreadBytes* threads = nullptr;
    uint64_t retired = 0;
};
// Never destroyed: threads may end, and counts be read, during process exit.
ByteCounts& byte_counts() {
    static auto* c = new ByteCounts;
    return *c;
}

constinit thread_local ThreadBytes t_bytes;

// Hands the thread's count over at its end.
struct ThreadBytesEnd {
    bool armed = false;
    ~ThreadBytesEnd() {
        if (!armed) return;
        ByteCounts& c = byte_counts();
        std::lock_guard<std::mutex> g(c.lock);
        c.retired = sat_add(c.retired, t_bytes.bytes.load(std::memory_order_relaxed));
        if (t_bytes.prev) t_bytes.prev->next = t_bytes.next;
        else c.threads = t_bytes.next;
        if (t_bytes.next) t_bytes.next->prev = t_bytes.prev;
        t_bytes.state = ThreadBytes::ENDED;
    }
};
thread_local ThreadBytesEnd t_bytes_end;

[[gnu::noinline]] void count_unlisted(uint64_t add) {
    ByteCounts& c = byte_counts();
    if (t_bytes.state == ThreadBytes::UNLISTED) {
        t_bytes_end.armed = true;  // registers the hand-over at the thread's end
        std::lock_guard<std::mutex> g(c.lock);
        t_bytes.next = c.threads;
        if (c.threads) c.threads->prev = &t_bytes;
        c.threads = &t_bytes;
        t_bytes.state = ThreadBytes::LISTED;
        t_bytes.bytes.store(sat_add(t_bytes.bytes.load(std::memory_order_relaxed), add), std::memory_order_relaxed);
        return;
    }
    std::lock_guard<std::mutex> g(c.lock);
    c.retired = sat_add(c.retired, add);
}

inline void count_system_bytes(uint64_t add) {
    ThreadBytes& t = t_bytes;
    if (t.state != ThreadBytes::LISTED) [[unlikely]]
        return count_unlisted(add);
    t.bytes.store(sat_add(t.bytes.load(std::memory_order_relaxed), add), std::memory_order_relaxed);
}

bool is_power_of_two(uint64_t a) { return a != 0 && (a & (a - 1)) == 0; }

// Counted system memory is handed out from chunks that stay linked into one
// process-wide list for the life of the process: the blocks are never freed,
// and everything they point to stays reachable (leak checkers see that too).
// Each thread bumps through its own chunk, so only taking a new chunk locks.
// 1 MiB: few chunks on the process-wide list, little left unused per thread.
constexpr size_t CHUNK_SIZE = size_t{1} << 20;
// A request above a quarter chunk gets its own block, so a chunk wastes at most a quarter.
constexpr size_t LARGE_BLOCK = CHUNK_SIZE / 4;

struct Chunk {
    Chunk* next;
    size_t size;
    size_t used;
    alignas(16) unsigned char bytes[1];
};

std::mutex g_chunks_lock;
Chunk* g_chunks = nullptr;

// Chunks the calling thread has taken for its bump allocation.
thread_local uint64_t t_chunks_taken = 0;

// Maps the pages of a fresh chunk in one call rather than one fault per
// 4 KiB page at first touch (a thread that fills chunk after chunk, such as
// a loop fetching rows that are never freed, writes every page of them).
// Where the system cannot, the pages fault in as before.
void populate(void* start, size_t bytes) {
#ifdef MADV_POPULATE_WRITE
    const uintptr_t page = 4096;
    const uintptr_t lo = (reinterpret_cast<uintptr_t>(start) + page - 1) & ~(page - 1);
    const uintptr_t hi = (reinterpret_cast<uintptr_t>(start) + bytes) & ~(page - 1);
    if (hi > lo) (void)madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_POPULATE_WRITE);
#else
    (void)start;
    (void)bytes;
#endif
}

Chunk* new_chunk(size_t payload, bool bump) {
    size_t total = offsetof(Chunk, bytes) + payload;
    auto* c = static_cast<Chunk*>(std::calloc(1, total));
    // (Out of memory, what the process holds and can let go of gives way
    // first: the HTTP server's buffers.)
    if (!c) c = static_cast<Chunk*>(support::retry_after_relief(total, [&] { return std::calloc(1, total); }));
    if (!c) fatal("memory allocation failed");
    c->size = payload;
    // A thread's first chunk faults in as it is used (most threads never
    // fill one); from its second on, the thread is filling chunks.
    if (bump && t_chunks_taken++ > 0) populate(c, total);
    std::lock_guard<std::mutex> g(g_chunks_lock);
    c->next = g_chunks;
    g_chunks = c;
    return c;
}

thread_local Chunk* t_chunk = nullptr;

void* chunk_alloc(size_t alignment, size_t size) {
    if (alignment > CHUNK_SIZE / 2 || size > SIZE_MAX - 2 * alignment)
        fatal("memory allocation of an oversized block failed");
    if (size + alignment > LARGE_BLOCK) {
        Chunk* c = new_chunk(size + alignment, false);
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
        t_chunk = new_chunk(CHUNK_SIZE, true);
    }
}

// ---- array storage from counted system memory ----------------------------------
//
// Storage chunks are aligned to their size, so the chunk of an address is
// its high bits; the chunks are listed in a fixed open-addressed table that
// is read without a lock (a chunk, once listed, stays for the life of the
// process). At most half the table is filled; after that, storage comes
// from malloc again.
constexpr uintptr_t STORAGE_CHUNK = uintptr_t{1} << 20;
constexpr size_t STORAGE_TABLE = 4096;
constexpr size_t STORAGE_CLASSES = STORAGE_MAX / 16;

std::atomic<uintptr_t> g_storage_table[STORAGE_TABLE];
using detail::g_storage_chunks;

inline size_t storage_slot(uintptr_t base) {
    return static_cast<size_t>(((base >> 20) * 0x9E3779B97F4A7C15ull) >> 52) & (STORAGE_TABLE - 1);
}

struct FreeStorage {
    FreeStorage* next;
};

// The calling thread's storage chunk and free lists (by size class, 16
// bytes apart).
struct ThreadStorage {
    unsigned char* next = nullptr;
    unsigned char* end = nullptr;
    FreeStorage* free[STORAGE_CLASSES] = {};
};
constinit thread_local ThreadStorage t_storage;

inline size_t storage_class(size_t bytes) { return (bytes + 15) / 16 - 1; }

#if !defined(TAVUN_ASAN)
constexpr size_t STORAGE_CHUNKS_MAX = STORAGE_TABLE / 2;
std::mutex g_storage_lock;

// A new storage chunk for the thread, listed; false when none can be had
// (not under AddressSanitizer, where system_storage gives none).
[[gnu::noinline]] bool new_storage_chunk(ThreadStorage& t) {
    if (g_storage_chunks.load(std::memory_order_relaxed) >= STORAGE_CHUNKS_MAX) return false;
    auto* mem = static_cast<unsigned char*>(std::aligned_alloc(STORAGE_CHUNK, STORAGE_CHUNK));
    if (!mem) return false;
    const uintptr_t base = reinterpret_cast<uintptr_t>(mem);
    {
        std::lock_guard<std::mutex> g(g_storage_lock);
        if (g_storage_chunks.load(std::memory_order_relaxed) >= STORAGE_CHUNKS_MAX) {
            std::free(mem);
            return false;
        }
        size_t i = storage_slot(base);
        while (g_storage_table[i].load(std::memory_order_relaxed) != 0) i = (i + 1) & (STORAGE_TABLE - 1);
        g_storage_table[i].store(base, std::memory_order_release);
        g_storage_chunks.fetch_add(1, std::memory_order_relaxed);
    }
    // As with the blocks' chunks: the thread's first faults in as it is used.
    if (t.end) populate(mem, STORAGE_CHUNK);
    t.next = mem;
    t.end = mem + STORAGE_CHUNK;
    return true;
}
#endif

// The thread's arena and its exclusive-access mark.
struct ArenaSlot {
    Arena* arena = nullptr;
    bool in_use = false;
    ~ArenaSlot() {
        in_use = true;
        delete arena;
        arena = nullptr;
    }
};
thread_local ArenaSlot t_arena;
using detail::t_scope_depth;
// The request's nesting as the script sees it, the arena switch on or off: a
// fiber (on a thread of its own, whose arena depth stays its own) works
// inside the request its thread serves, and only the end of that request's
// outermost scope runs the end-of-request hooks.
const support::ScriptLocal<uint32_t> g_request_depth;

// Exclusive use of the thread's arena for one operation.
class ArenaUse {
public:
    ArenaUse() {
        if (t_arena.in_use) fatal("request arena already in use");
        t_arena.in_use = true;
        if (!t_arena.arena) t_arena.arena = new Arena();
    }
    ~ArenaUse() { t_arena.in_use = false; }
    Arena& arena() { return *t_arena.arena; }
};

using Hooks = support::OrderedList<module::RequestHook>;
// Never destroyed: a request may end during process exit.
Hooks& hooks() {
    static auto* h = new Hooks;
    return *h;
}

void run_end_request_hooks() {
    for (const module::RequestHook& hook : hooks().entries()) hook.run();
}

}  // namespace

void* system_storage(size_t bytes) {
#if defined(TAVUN_ASAN)
    (void)bytes;
    return nullptr;
#else
    if (bytes == 0 || bytes > STORAGE_MAX || t_scope_depth != 0 || gc::allocation::active_heap_fast()) return nullptr;
    ThreadStorage& t = t_storage;
    const size_t cls = storage_class(bytes);
    if (FreeStorage* f = t.free[cls]) {
        t.free[cls] = f->next;
        return f;
    }
    const size_t size = (cls + 1) * 16;
    if (static_cast<size_t>(t.end - t.next) < size && !new_storage_chunk(t)) return nullptr;
    void* p = t.next;
    t.next += size;
    gc::mark_prestart_activity(gc::ACTIVITY_ALLOCATED_OUTSIDE_HEAP);
    count_system_bytes(size);
    return p;
#endif
}

bool is_system_storage(const void* p) {
    if (g_storage_chunks.load(std::memory_order_relaxed) == 0) return false;
    const uintptr_t base = reinterpret_cast<uintptr_t>(p) & ~(STORAGE_CHUNK - 1);
    for (size_t i = storage_slot(base);; i = (i + 1) & (STORAGE_TABLE - 1)) {
        const uintptr_t listed = g_storage_table[i].load(std::memory_order_acquire);
        if (listed == base) return true;
        if (listed == 0) return false;
    }
}

void release_system_storage(void* p, size_t bytes) {
    ThreadStorage& t = t_storage;
    const size_t cls = storage_class(bytes);
    auto* f = static_cast<FreeStorage*>(p);
    f->next = t.free[cls];
    t.free[cls] = f;
}

uint64_t SystemByteCount::load(std::memory_order order) const {
    ByteCounts& c = byte_counts();
    std::lock_guard<std::mutex> g(c.lock);
    uint64_t total = c.retired;
    for (const ThreadBytes* t = c.threads; t; t = t->next) total = sat_add(total, t->bytes.load(order));
    return total;
}

// ---- Arena ----------------------------------------------------------------

void Arena::run_dtors() {
    std::vector<Destructor> dtors;
    dtors.swap(dtors_);
    for (size_t i = dtors.size(); i-- > 0;) dtors[i].release(dtors[i].data);
}

Arena::~Arena() {
    run_dtors();
    for (Block& b : blocks_) {
        TAVUN_UNPOISON(b.start, b.size);
        std::free(b.start);
    }
}

void* Arena::place(size_t index, uint64_t size, uint64_t alignment, bool zero) {
    Block& b = blocks_[index];
    uintptr_t start = reinterpret_cast<uintptr_t>(b.start);
    uintptr_t at = (start + offset_ + alignment - 1) & ~(uintptr_t{alignment} - 1);
    if (at < start + offset_ || at - start > b.size || b.size - (at - start) < size) return nullptr;
    offset_ = at + size - start;
    void* p = reinterpret_cast<void*>(at);
    TAVUN_UNPOISON(p, size);
    if (zero) std::memset(p, 0, size);
    return p;
}

void* Arena::alloc(uint64_t size, uint64_t alignment, bool zero) {
    if (!is_power_of_two(alignment)) fatal("arena alignment is not a power of two");
    if (size == 0) size = 1;
    used_ = sat_add(used_, size);
    if (used_ > peak_) peak_ = used_;
    // Most requests fit in the current block.
    if (current_ < blocks_.size()) [[likely]] {
        const Block& b = blocks_[current_];
        const uintptr_t start = reinterpret_cast<uintptr_t>(b.start);
        const uintptr_t at = (start + offset_ + alignment - 1) & ~(uintptr_t{alignment} - 1);
        if (at >= start + offset_ && at - start <= b.size && b.size - (at - start) >= size) [[likely]] {
            offset_ = at + size - start;
            void* p = reinterpret_cast<void*>(at);
            TAVUN_UNPOISON(p, size);
            if (zero) std::memset(p, 0, size);
            return p;
        }
    }
    return alloc_elsewhere(size, alignment, zero);
}

void* Arena::alloc_elsewhere(uint64_t size, uint64_t alignment, bool zero) {
    // The current block first, then the following ones from their start;
    // space skipped in earlier blocks stays empty until the next reset.
    for (size_t i = current_; i < blocks_.size(); i++) {
        if (i != current_) {
            current_ = i;
            offset_ = 0;
        }
        if (void* p = place(i, size, alignment, zero)) return p;
    }
    if (size > (uint64_t{1} << 63) - 16 - alignment) fatal("arena block layout");
    uint64_t block_size = size + alignment > BLOCK_SIZE ? size + alignment : BLOCK_SIZE;
    // aligned_alloc wants a multiple of the alignment; the block's recorded
    // size stays the one the layout asked for.
    uint64_t rounded = (block_size + BLOCK_ALIGNMENT - 1) & ~(BLOCK_ALIGNMENT - 1);
    auto* mem = static_cast<unsigned char*>(std::aligned_alloc(BLOCK_ALIGNMENT, rounded));
    if (!mem)
        mem = static_cast<unsigned char*>(
            support::retry_after_relief(rounded, [&] { return std::aligned_alloc(BLOCK_ALIGNMENT, rounded); }));
    if (!mem) fatal("memory allocation failed");
    // As with counted chunks: a request that needs a second block is filling blocks.
    if (!blocks_.empty()) populate(mem, rounded);
    TAVUN_POISON(mem, block_size);
    blocks_.push_back(Block{mem, block_size});
    current_ = blocks_.size() - 1;
    offset_ = 0;
    void* p = place(current_, size, alignment, zero);
    if (!p) fatal("arena block layout");
    return p;
}

void Arena::register_dtor(void* data, void (*release)(void*)) { dtors_.push_back(Destructor{data, release}); }

void Arena::reset() {
    run_dtors();
    used_ = 0;
    current_ = 0;
    offset_ = 0;
    std::vector<Block> kept;
    for (Block& b : blocks_) {
        if (b.size == BLOCK_SIZE && kept.size() < KEPT_BLOCKS) {
            TAVUN_POISON(b.start, b.size);
            kept.push_back(b);
        } else {
            TAVUN_UNPOISON(b.start, b.size);
            std::free(b.start);
        }
    }
    blocks_.swap(kept);
}

uint64_t Arena::reserved_bytes() const {
    uint64_t total = 0;
    for (const Block& b : blocks_) total = sat_add(total, b.size);
    return total;
}

bool Arena::contains(const void* address) const {
    auto a = reinterpret_cast<uintptr_t>(address);
    for (const Block& b : blocks_) {
        auto s = reinterpret_cast<uintptr_t>(b.start);
        if (a >= s && a - s < b.size) return true;
    }
    return false;
}

// ---- thread access ----------------------------------------------------------

Arena& current_arena() {
    if (!t_arena.arena) t_arena.arena = new Arena();
    return *t_arena.arena;
}

bool arena_switch_from(const char* value) {
    if (!value) return true;
    return std::strcmp(value, "0") != 0 && std::strcmp(value, "false") != 0 && std::strcmp(value, "off") != 0;
}

bool arena_enabled() {
    static const bool enabled = arena_switch_from(std::getenv("TAVUN_REQUEST_ARENA"));
    return enabled;
}

void* system_bytes(size_t alignment, size_t size, bool counted) {
    if (!is_power_of_two(alignment)) fatal("allocation alignment is not a power of two");
    if (size == 0) size = 1;
    if (counted) count_system_bytes(size);
    return chunk_alloc(alignment, size);
}

namespace {
void* arena_bytes(size_t alignment, size_t size, bool zero) {
    gc::startup::session::check_not_shut_down();
    gc::mark_prestart_activity(gc::ACTIVITY_ALLOCATED_OUTSIDE_HEAP);
    if (t_scope_depth == 0) return system_bytes(alignment, size, true);  // calloc'd chunks: zero
    // ArenaUse's checks without its guard object: Arena::alloc calls
    // nothing that could reach the arena again.
    ArenaSlot& slot = t_arena;
    if (slot.in_use) fatal("request arena already in use");
    if (!slot.arena) slot.arena = new Arena();
    return slot.arena->alloc(size, alignment, zero);
}
}  // namespace

void* alloc_bytes(size_t alignment, size_t size) { return arena_bytes(alignment, size, true); }
void* alloc_bytes_for_overwrite(size_t alignment, size_t size) { return arena_bytes(alignment, size, false); }

bool request_scope_active() { return t_scope_depth != 0; }
uint32_t request_scope_depth() { return t_scope_depth; }

bool script_request_active() {
    const uint32_t* depth = g_request_depth.find();
    return depth && *depth != 0;
}

void add_destructor(void (*fn)(void*), void* object) {
    ArenaUse use;
    use.arena().register_dtor(object, fn);
}

bool in_current_arena(const void* address) {
    if (t_scope_depth == 0) return false;
    ArenaUse use;
    return use.arena().contains(address);
}

void begin_request_scope() {
    gc::startup::session::check_not_shut_down();
    gc::mark_prestart_activity(gc::startup::session::SCOPE_RAN);
    uint32_t& depth = *g_request_depth;
    if (arena_enabled()) {
        if (t_scope_depth == UINT32_MAX) fatal("request scope depth overflow");
        t_scope_depth++;
    }
    if (depth < UINT32_MAX) depth++;
}

void end_request_scope() {
    // The outermost end of the script thread's request (or an unmatched one)
    // runs the end-of-request hooks; the outermost end of this thread's own
    // arena scopes resets its arena.
    uint32_t& depth = *g_request_depth;
    const uint32_t request_before = depth;
    if (request_before > 0) depth--;
    if (!arena_enabled()) {
        if (request_before <= 1) run_end_request_hooks();
        return;
    }
    uint32_t before = t_scope_depth;
    if (before > 0) t_scope_depth--;
    if (request_before <= 1) run_end_request_hooks();
    if (before <= 1) reset_current();
}

void register_request_hook(const module::RequestHook& hook) {
    hooks().add(hook, [](const module::RequestHook& e) { return e.run == nullptr; });
}

std::vector<module::RequestHook> request_hooks() {
    return hooks().entries();
}

void reset_current() {
    ArenaUse use;
    use.arena().reset();
}

ScopeSuspension::ScopeSuspension() : saved_(t_scope_depth) { t_scope_depth = 0; }
ScopeSuspension::~ScopeSuspension() { t_scope_depth = saved_; }

}  // namespace tavun::arena
