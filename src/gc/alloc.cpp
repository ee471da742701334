// The allocation entry points: the collector heap when the thread is bound
// to one, the request arena or counted system memory otherwise.
#include "gc/alloc.h"

#include <algorithm>
#include <cstring>

#include "arena/arena.h"
#include "gc/binding.h"
#include "gc/heap_core.h"
#include "gc/protocol.h"
#include "gc/shared_heap.h"
#include "support/fatal.h"
#include "value/array.h"

namespace tavun::gc {

constinit thread_local uint32_t detail::t_prestart_activity = 0;
constinit std::atomic<uint64_t> detail::g_collections{0};

namespace {

// The slot count times 16 bytes, with the header, stays below 2^63.
constexpr size_t MAX_VALUE_SLOTS = (size_t{1} << 59) - 1;

using startup::session::check_not_shut_down;

// The pointer aims into the thread's own optional, so it holds only while that slot stays filled;
// an empty slot gives null.
inline world::Mutator* fast_mutator() {
    std::optional<world::Mutator>& slot = allocation::compiler_mutator_slot();
    return slot.has_value() ? &*slot : nullptr;
}

// Runs with a heap already found and turns both failures, no mutator and no block, into a protocol
// failure, so callers use the result without a null test. `schedule_bytes` is passed apart from
// `size` because a small block may own much more storage than it occupies.
inline void* heap_path(shared::SharedHeap& heap, const char* without_mutator, size_t alignment, size_t size,
                       BlockKind kind, uint64_t schedule_bytes, bool zero = true) {
    world::Mutator* m = fast_mutator();
    if (!m) [[unlikely]]
        protocol_failure(without_mutator);
    shared::AllocResult r = heap.allocate(*m, alignment, size, kind, schedule_bytes, zero);
    if (!r.block) [[unlikely]]
        protocol_failure(r.error);
    return r.block;
}

// Adds up the block and the storage it owns: 32 bytes per entry, 4 per slot word, 8 per hash. With
// a 72-byte block, entries.cap 6, head 2, 8 slot words and no hashes, that is 72 + 256 + 32 = 360.
// A product that would overflow becomes UINT64_MAX, so a huge array cannot wrap round to a small
// charge.
uint64_t array_charge(const TavunArray& a) {
    const uint64_t entry_cap = a.entries.cap + a.head;  // the storage from its start
    uint64_t c = sat_add(sizeof(TavunArray), entry_cap > UINT64_MAX / 32 ? UINT64_MAX : 32 * entry_cap);
    const uint64_t slot_words = a.slot_words_charged();
    c = sat_add(c, slot_words > UINT64_MAX / 4 ? UINT64_MAX : 4 * slot_words);
    return sat_add(c, a.hash_cap > UINT64_MAX / 8 ? UINT64_MAX : 8 * a.hash_cap);
}

// Frees the storage the array owns, not the block itself, which belongs to the arena.
void release_array(void* p) { static_cast<TavunArray*>(p)->free_storage(); }

}  // namespace

// A zero size is still charged as 1 byte to the schedule.
void* alloc_bytes(size_t alignment, size_t size) {
    check_not_shut_down();
    if (shared::SharedHeap* heap = allocation::active_heap_fast()) [[likely]]
        return heap_path(*heap, "GC byte allocation without mutator", alignment, size, KIND_BYTES,
                         size == 0 ? 1 : size);
    return arena::alloc_bytes(alignment, size);
}

void* alloc_bytes_for_overwrite(size_t alignment, size_t size) {
    check_not_shut_down();
    if (shared::SharedHeap* heap = allocation::active_heap_fast()) [[likely]]
        return heap_path(*heap, "GC byte allocation without mutator", alignment, size, KIND_BYTES,
                         size == 0 ? 1 : size, false);
    return arena::alloc_bytes_for_overwrite(alignment, size);
}

Pval* alloc_value_slots(size_t n) {
    check_not_shut_down();
    size_t count = n == 0 ? 1 : n;
    Pval* slots;
    if (shared::SharedHeap* heap = allocation::active_heap_fast()) [[likely]] {
        // Tested before the size, so a thread without a mutator gets the protocol failure even
        // when `n` is too large as well.
        if (!fast_mutator()) protocol_failure("GC slot allocation without mutator");
        // Keeps 16 * count from wrapping: n = 2^60 would multiply to 0, and the loop below would
        // then write far past the block.
        if (n > MAX_VALUE_SLOTS) fatal("too many GC value slots");
        slots = static_cast<Pval*>(heap_path(*heap, "GC slot allocation without mutator", 8, 16 * count,
                                             KIND_VALUE_SLOTS, 16 * count));
    } else {
        if (n > MAX_VALUE_SLOTS) fatal("too many value slots");
        slots = static_cast<Pval*>(arena::alloc_bytes(8, 16 * count));
    }
    // Runs to `count`, not `n`, so the single slot handed out for n == 0 is null too.
    for (size_t i = 0; i < count; i++) slots[i] = Pval{0, TAVUN_T_NULL};
    return slots;
}

// The copy is shallow: the block ends up with the same storage pointers as `contents`, so exactly
// one of the two may go on to free them.
TavunArray* alloc_array(const TavunArray& contents) {
    void* block;
    if (shared::SharedHeap* heap = allocation::active_heap_fast()) [[likely]] {
        // Not cleared first: the copy writes every byte of the block.
        block = heap_path(*heap, "GC allocation without mutator", 8, sizeof(TavunArray), KIND_ARRAY,
                          array_charge(contents), false);
        std::memcpy(block, &contents, sizeof(TavunArray));
        return static_cast<TavunArray*>(block);
    }
    block = arena::alloc_bytes(8, sizeof(TavunArray));
    std::memcpy(block, &contents, sizeof(TavunArray));
    // Registered once the block is filled, since the release reads the storage pointers from it.
    // Without a request scope there is no end of request to run it.
    if (arena::request_scope_active()) arena::add_destructor(release_array, block);
    return static_cast<TavunArray*>(block);
}

namespace {

// On a heap the operations travel with the block as its kind; in a request scope only
// `ops.release` matters, run as an arena destructor. The charge counts on the heap path alone.
inline void* managed_path(const BlockOps& ops, size_t alignment, size_t size, bool zero, uint64_t charge) {
    if (shared::SharedHeap* heap = allocation::active_heap_fast()) [[likely]] {
        check_not_shut_down();
        return heap_path(*heap, "GC allocation without mutator", alignment, size, managed_kind(ops),
                         charge == 0 ? 1 : charge, zero);
    }
    void* block = zero ? arena::alloc_bytes(alignment, size) : arena::alloc_bytes_for_overwrite(alignment, size);
    // The release is registered before the caller has written anything, so a block taken for
    // overwrite must be filled before the scope ends.
    if (ops.release && arena::request_scope_active()) arena::add_destructor(ops.release, block);
    return block;
}

}  // namespace

void* alloc_managed(const BlockOps& ops, size_t alignment, size_t size) {
    return managed_path(ops, alignment, size, true, size);
}

void* alloc_managed_for_overwrite(const BlockOps& ops, size_t alignment, size_t size) {
    return managed_path(ops, alignment, size, false, size);
}

// The block's own size is the floor of the charge: size 64 with charge 4000 counts 4000, with
// charge 10 it counts 64.
void* alloc_managed_charged(const BlockOps& ops, size_t alignment, size_t size, uint64_t charge) {
    return managed_path(ops, alignment, size, true, std::max<uint64_t>(charge, size));
}

// The inline caller has already seen a heap; on an unbound thread a direct call does nothing.
void detail::storage_growth(uint64_t bytes) {
    if (shared::SharedHeap* heap = allocation::active_heap_fast()) heap->note_storage_growth(bytes);
}
void* detail::storage_outside_heap(size_t bytes) { return arena::system_storage(bytes); }
bool detail::listed_storage(const void* p) { return arena::is_system_storage(p); }
void detail::release_listed_storage(void* p, size_t bytes) { arena::release_system_storage(p, bytes); }

bool allocates_on_heap() { return allocation::active_heap_fast() != nullptr; }
const void* allocation_heap() { return allocation::active_heap_fast(); }

}  // namespace tavun::gc
