// gc/shared_heap: the collector heap shared by the threads of one world.
//
// A SharedHeap couples a World (the mutators that may allocate here) with
// a block table (HeapCore), the collection schedule (Scheduler) and the idle
// collector's activity record. Threads bound to it allocate through their own
// allocation context in the block table: an allocation checks the caller's
// mutator (same world, world open, not parked) from flags that need no lock,
// and takes the heap lock only to refill a page. A stopped world is still a
// world in which nobody allocates: every mutator is parked, and a parked
// mutator is refused.
//
// Lock order: world lock, then heap lock, then the idle state's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "gc/heap_core.h"
#include "gc/heap_page.h"
#include "gc/idle_state.h"
#include "gc/schedule.h"
#include "gc/world.h"
#include "gc/world_flags.h"
#include "module/module.h"

namespace tavun::gc::shared {

class SharedHeap;

namespace detail {
// The calling thread's allocation context, for the one heap it allocated in
// last: plain static TLS (gc/shared_heap.cpp keeps the holder that hands the
// context back at thread exit).
struct FastContext {
    uint64_t heap_id;
    HeapCore::Context* ctx;
};
extern constinit thread_local FastContext t_fast TAVUN_TLS_FAST;
}  // namespace detail

struct NewHeap {
    std::shared_ptr<SharedHeap> heap;
    const char* error = nullptr;  // "GC world already owns an allocation table"
};

struct SnapshotResult {
    HeapSnapshot words{};
    const char* error = nullptr;  // "GC stop guard belongs to another world"
};

struct AllocResult {
    void* block = nullptr;
    const char* error = nullptr;
};

class SharedHeap {
public:
    // SharedHeap::new: fails when the world already owns a heap.
    static NewHeap create(std::shared_ptr<world::World> world);
    ~SharedHeap();  // releases every block, then drains the world's finalizers
    SharedHeap(const SharedHeap&) = delete;
    SharedHeap& operator=(const SharedHeap&) = delete;

    std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(core_->mutex()); }

    // The checked heap path: the mutator must be of this heap's world, the
    // world open, the mutator not parked. `schedule_bytes` is what the block
    // charges to the schedule. `zero` false leaves a reused block's old
    // bytes (for a caller that writes every byte before anything reads).
    // Inline (below): the common block takes the context's current page
    // with no call.
    inline AllocResult allocate(world::Mutator& m, size_t alignment, size_t size, BlockKind kind,
                                uint64_t schedule_bytes, bool zero = true);
    AllocResult allocate_value_slots(world::Mutator& m, size_t n);

    SnapshotResult snapshot(world::StoppedWorld& guard);
    // snapshot with word 1 an upper bound of its total (HeapCore::bounded_snapshot),
    // for the scheduler's check between spent budgets.
    SnapshotResult bounded_snapshot(world::StoppedWorld& guard);
    // Array storage of `bytes` more made on the calling thread, which is bound
    // to this heap: counted for bounded_snapshot, not charged to the schedule.
    inline void note_storage_growth(uint64_t bytes);
    // Snapshot total >= threshold (error as snapshot).
    bool collection_due(world::StoppedWorld& guard, const char** error = nullptr);
    bool holds_block(const void* address) { return core_->holds_block(address); }

    // One collection with the world stopped. `before`, when given, is this
    // heap's snapshot taken under the same stop (nothing allocated since):
    // the collection takes it as its starting figures instead of walking
    // the heap's arrays for their external bytes once more. A `bounded`
    // one (bounded_snapshot's) leaves the peak to the collection, which
    // knows the exact total it started from once it has swept: what is
    // left and what it freed.
    SnapshotResult collect(world::StoppedWorld& guard, const HeapSnapshot* before = nullptr, bool bounded = false);
    // Hands what the collections freed and the heap kept back to the
    // system: the block table's empty pages (HeapCore::release_free_pages)
    // and malloc's free memory (support::return_freed_memory). Any thread
    // bound to the heap, the world running; takes the heap lock for the
    // pages. Returns the bytes of pages given back.
    uint64_t release_free_memory();

    world::World& world() const { return *world_; }
    const std::shared_ptr<world::World>& world_ptr() const { return world_; }
    scheduler::Scheduler& schedule() { return schedule_; }
    HeapCore& core() { return *core_; }
    const std::shared_ptr<idle::State>& idle_state() const { return idle_; }
    uint64_t id() const { return schedule_.id(); }

    // The thread's charges not yet added to the schedule's counter.
    void flush_schedule_charges();
    // The allocation path's flush of the thread's charges (see
    // HeapCore::Context::schedule_flush_at).
    void flush_and_check(HeapCore::Context& ctx);
    // With the world stopped: forget every thread's unflushed charges (the
    // measurement and the collection reset the allocated bytes to 0).
    void drop_schedule_charges();

    // Fills words 3 to 5 of `s`, adds them to word 1 and raises the peak
    // with it (`raise` false: word 1 is a bound, which the peak never takes).
    // Caller holds the heap lock.
    void native_accounting(HeapSnapshot& s, bool raise = true);

private:
    // snapshot or bounded_snapshot, checked against the guard, native bytes added.
    SnapshotResult measured(world::StoppedWorld& guard, bool bounded);
    struct Life;
    SharedHeap(std::shared_ptr<world::World> world, uint64_t id);
    inline HeapCore::Context* context();
    HeapCore::Context* attach_thread();

    std::shared_ptr<world::World> world_;
    std::shared_ptr<idle::State> idle_;
    std::unique_ptr<HeapCore> core_;
    scheduler::Scheduler schedule_;
    std::shared_ptr<Life> life_;
};

inline HeapCore::Context* SharedHeap::context() {
    if (detail::t_fast.heap_id == id()) [[likely]]
        return detail::t_fast.ctx;
    return attach_thread();
}

inline void SharedHeap::note_storage_growth(uint64_t bytes) {
    // Never attaches (the caller may hold the heap lock): a thread that has
    // not allocated here yet has no array of this heap to grow in place.
    if (detail::t_fast.heap_id != id() || !detail::t_fast.ctx) return;
    HeapCore::Context* ctx = detail::t_fast.ctx;
    ctx->grown.store(sat_add(ctx->grown.load(std::memory_order_relaxed), bytes), std::memory_order_relaxed);
}

inline AllocResult SharedHeap::allocate(world::Mutator& m, size_t alignment, size_t size, BlockKind kind,
                                        uint64_t schedule_bytes, bool zero) {
    if (&m.world() != world_.get()) [[unlikely]]
        return {nullptr, "GC allocator/mutator world mismatch"};
    if (flags::world_closed(*world_)) [[unlikely]]
        return {nullptr, "GC world is closed"};
    if (flags::mutator_parked(m)) [[unlikely]]
        return {nullptr, "parked GC mutator cannot allocate"};
    HeapCore::Context* ctx = context();
    void* block = core_->allocate_small(*ctx, alignment, size, kind, zero);
    if (!block) [[unlikely]]
        block = core_->allocate(*ctx, alignment, size, kind, zero);
    if (schedule_.enabled()) {
        ctx->schedule_pending = sat_add(ctx->schedule_pending, schedule_bytes);
        if (ctx->schedule_pending >= ctx->schedule_flush_at) [[unlikely]]
            flush_and_check(*ctx);
    }
    return {block, nullptr};
}

}  // namespace tavun::gc::shared

namespace tavun::gc::collect {

// Root sources of whole heaps (module::HeapRootSource), read by every
// collection after the published roots of the mutators, in key order; then
// the native root sets, which the collector reads itself (gc::native_roots).
// Registered by the owning modules' records (by name; a null function
// removes one); lists are copy-on-write, read without a lock.
void register_heap_roots(const module::HeapRootSource& source);
std::vector<module::HeapRootSource> heap_root_sources();

// Native bytes held by registries for a heap: word 3 of a snapshot, the sum
// of the registered sources (module::NativeBytesSource), in key order.
struct Tally;
void register_native_bytes(const module::NativeBytesSource& source);

// The accounting tally: (type identity, address) pairs already counted.
struct Tally {
    // True the first time a pair is seen in this tally.
    bool first(const void* type_identity, const void* address) {
        return seen.insert({type_identity, address}).second;
    }
    std::set<std::pair<const void*, const void*>> seen;
};

}  // namespace tavun::gc::collect
