#include "gc/shared_heap.h"

#include <algorithm>
#include <utility>

#include "gc/binding.h"
#include "gc/native_roots.h"
#include "gc/protocol.h"
#include "gc/shutdown.h"
#include "gc/world_flags.h"
#include "support/malloc_tuning.h"
#include "support/ordered_list.h"
#include "value/array.h"

namespace tavun::gc::collect {
// The registered lists, read by the collection and the accounting.
const std::vector<module::HeapRootSource>& heap_source_list();
const std::vector<module::NativeBytesSource>& byte_source_list();
}  // namespace tavun::gc::collect

namespace tavun::gc::shared {

constinit thread_local detail::FastContext detail::t_fast TAVUN_TLS_FAST = {0, nullptr};
using detail::t_fast;

// What outlives the heap for the threads that allocated in it: a thread
// that ends after the heap is gone finds `alive` false and leaves its
// (already freed) context alone.
struct SharedHeap::Life {
    std::mutex lock;
    HeapCore* core = nullptr;
    bool alive = true;
};

namespace {

// The holder of the thread's context (with the destructor that hands it
// back at thread exit) is touched only on attach; the fast part is
// detail::t_fast.
struct ContextHolder {
    std::shared_ptr<void> life;  // SharedHeap::Life, type-erased
    void (*detach_fn)(void* life, HeapCore::Context* ctx) = nullptr;

    void detach() {
        if (life && detach_fn) detach_fn(life.get(), t_fast.ctx);
        life.reset();
        t_fast = {0, nullptr};
    }
    ~ContextHolder() { detach(); }
};
thread_local ContextHolder t_holder;

}  // namespace

SharedHeap::SharedHeap(std::shared_ptr<world::World> world, uint64_t id)
    : world_(std::move(world)),
      idle_(std::make_shared<idle::State>()),
      core_(std::make_unique<HeapCore>()),
      schedule_(id),
      life_(std::make_shared<Life>()) {
    life_->core = core_.get();
}

NewHeap SharedHeap::create(std::shared_ptr<world::World> world) {
    if (!world->attach_heap()) return {nullptr, "GC world already owns an allocation table"};
    uint64_t id = scheduler::implementation::next_scheduler_id();
    return {std::shared_ptr<SharedHeap>(new SharedHeap(std::move(world), id)), nullptr};
}

// The release of a heap, on the thread that dropped its last holder. Threads
// that allocated here leave their contexts alone from now on.
SharedHeap::~SharedHeap() {
    {
        std::lock_guard<std::mutex> g(life_->lock);
        life_->alive = false;
        life_->core = nullptr;
    }
    // 1. The heap's runtime constants (their values are blocks of this heap).
    if (shutdown::ConstantsReleaseFn drop = shutdown::constants_release()) drop(this);
    // 2. The heap leaves the closed-heap set.
    shutdown::forget_closed_heap(this);
    // 3. The block table is taken out, leaving an empty one (threshold back to
    //    its initial value) for anything that still asks, and released: every
    //    block left goes in ascending address order, untraced. (The heap lock
    //    is a std::mutex, which a dying holder cannot leave poisoned.)
    std::unique_ptr<HeapCore> table = std::exchange(core_, std::make_unique<HeapCore>());
    table.reset();
    // 4. The heap's fiber domain.
    if (const module::FiberDomains* fibers = shutdown::fiber_domains(); fibers && fibers->remove) fibers->remove(this);
    // 5. The finalizers the releases queued run now, on this thread.
    world_->run_finalizers();
}

HeapCore::Context* SharedHeap::attach_thread() {
    t_holder.detach();
    HeapCore::Context* ctx = core_->attach_context();
    t_fast = {id(), ctx};
    t_holder.life = life_;
    t_holder.detach_fn = [](void* l, HeapCore::Context* c) {
        auto* life = static_cast<Life*>(l);
        std::lock_guard<std::mutex> g(life->lock);
        if (life->alive) life->core->detach_context(c);
    };
    return ctx;
}

AllocResult SharedHeap::allocate_value_slots(world::Mutator& m, size_t n) {
    size_t count = n == 0 ? 1 : n;
    AllocResult r = allocate(m, 8, 16 * count, KIND_VALUE_SLOTS, 16 * count);
    if (r.block) {
        auto* slots = static_cast<Pval*>(r.block);
        for (size_t i = 0; i < count; i++) slots[i] = Pval{0, TAVUN_T_NULL};
    }
    return r;
}

void SharedHeap::flush_and_check(HeapCore::Context& ctx) {
    schedule_.allocated(ctx.schedule_pending);
    ctx.schedule_pending = 0;
    // Safepoints do not read the budget: a spent one asks for the full pass.
    const uint64_t spent = schedule_.allocated_bytes(), budget = schedule_.budget();
    if (spent >= budget || schedule_.pressure()) poll::request_self();
    const uint64_t left = spent < budget ? budget - spent : 1;
    ctx.schedule_flush_at = std::min<uint64_t>(left, scheduler::implementation::SCHEDULE_FLUSH_BYTES);
}

void SharedHeap::flush_schedule_charges() {
    if (t_fast.heap_id != id() || !t_fast.ctx || !t_fast.ctx->schedule_pending) return;
    schedule_.allocated(t_fast.ctx->schedule_pending);
    t_fast.ctx->schedule_pending = 0;
}

void SharedHeap::drop_schedule_charges() { core_->clear_schedule_pending(); }

// ---- snapshots and accounting ----------------------------------------------

void SharedHeap::native_accounting(HeapSnapshot& s, bool raise) {
    collect::Tally tally;
    uint64_t native = 0;
    for (const module::NativeBytesSource& source : collect::byte_source_list())
        native = sat_add(native, source.bytes(*this, tally));
    s[3] = native;
    const auto& queue = world_->finalizer_queue();
    s[4] = queue ? queue->pending_bytes() : 0;
    s[5] = queue ? queue->pending_count() : 0;
    s[1] = sat_add(sat_add(s[1], s[3]), s[4]);
    if (raise) core_->raise_peak(s[1]);
    s[6] = core_->peak_bytes();
}

SnapshotResult SharedHeap::snapshot(world::StoppedWorld& guard) { return measured(guard, false); }

SnapshotResult SharedHeap::bounded_snapshot(world::StoppedWorld& guard) { return measured(guard, true); }

SnapshotResult SharedHeap::measured(world::StoppedWorld& guard, bool bounded) {
    if (&guard.world() != world_.get()) return {{}, "GC stop guard belongs to another world"};
    auto g = lock();
    HeapSnapshot s = bounded ? core_->bounded_snapshot() : core_->snapshot();
    native_accounting(s, !bounded);
    return {s, nullptr};
}

bool SharedHeap::collection_due(world::StoppedWorld& guard, const char** error) {
    SnapshotResult r = snapshot(guard);
    if (error) *error = r.error;
    return !r.error && r.words[1] >= r.words[10];
}

// ---- the collection ------------------------------------------------------------

SnapshotResult SharedHeap::collect(world::StoppedWorld& guard, const HeapSnapshot* taken, bool bounded) {
    if (&guard.world() != world_.get()) return {{}, "GC stop guard belongs to another world"};

    // Registries of other modules, each under its own lock, before the heap
    // lock is taken.
    std::vector<uintptr_t> extra;
    for (const module::HeapRootSource& source : collect::heap_source_list()) source.collect(*this, extra);
    // Last, the native root sets (this module's own registry).
    std::vector<uint64_t> native;
    native_roots::append_roots(this, native);
    extra.insert(extra.end(), native.begin(), native.end());

    auto g = lock();
    // The peak covers the native bytes present before the collection
    // (a snapshot taken under this stop has raised it already).
    HeapSnapshot before;
    if (taken) {
        before = *taken;
    } else {
        before = core_->snapshot();
        native_accounting(before);
        bounded = false;
    }

    std::vector<uintptr_t> work;
    for (auto& [id, record] : guard.state().mutators) {
        for (uint64_t a : record.published.addresses()) work.push_back(static_cast<uintptr_t>(a));
    }
    work.insert(work.end(), extra.begin(), extra.end());
    core_->mark_and_sweep(std::move(work));

    HeapSnapshot s = core_->snapshot();
    // Started from a bound: the exact total before is what is left and what
    // was freed (blocks and their external bytes), with the native bytes
    // measured then.
    if (bounded) core_->raise_peak(sat_add(sat_add(s[1], sat_sub(s[9], before[9])), sat_add(before[3], before[4])));
    native_accounting(s);
    uint64_t live = sat_sub(s[1], s[4]);
    uint64_t doubled = live > UINT64_MAX / 2 ? UINT64_MAX : 2 * live;
    uint64_t threshold = std::max(INITIAL_THRESHOLD, doubled);
    core_->set_threshold(threshold);
    s[10] = threshold;
    if (schedule_.enabled()) {
        schedule_.reset_after_collection(threshold, live);
        core_->clear_schedule_pending();
    }
    {
        std::lock_guard<std::mutex> ig(idle_->lock);
        idle_->allocations_at_last_collection = core_->allocation_count();
        if (s[8] > before[8] || s[5] != 0) {
            idle_->release_pending = true;
            idle_->productive_collections = sat_add(idle_->productive_collections, 1);
        }
    }
    return {s, nullptr};
}

uint64_t SharedHeap::release_free_memory() {
    uint64_t released;
    {
        auto g = lock();
        // The calling thread allocates nothing while it gives memory back.
        released = core_->release_free_pages(t_fast.heap_id == id() ? t_fast.ctx : nullptr);
    }
    // The array storage the thread kept from its sweeps goes back with it.
    release_kept_storage();
    support::return_freed_memory();
    return released;
}

}  // namespace tavun::gc::shared

namespace tavun::gc::collect {

namespace {
using HeapSources = support::OrderedList<module::HeapRootSource>;
using ByteSources = support::OrderedList<module::NativeBytesSource>;
// Never destroyed: a heap may be collected or measured during process exit.
HeapSources& heap_sources() {
    static auto* s = new HeapSources;
    return *s;
}
ByteSources& byte_sources() {
    static auto* s = new ByteSources;
    return *s;
}
}  // namespace

void register_heap_roots(const module::HeapRootSource& source) {
    heap_sources().add(source, [](const module::HeapRootSource& e) { return e.collect == nullptr; });
}
std::vector<module::HeapRootSource> heap_root_sources() {
    return heap_sources().entries();
}
const std::vector<module::HeapRootSource>& heap_source_list() { return heap_sources().entries(); }

void register_native_bytes(const module::NativeBytesSource& source) {
    byte_sources().add(source, [](const module::NativeBytesSource& e) { return e.bytes == nullptr; });
}
const std::vector<module::NativeBytesSource>& byte_source_list() { return byte_sources().entries(); }

}  // namespace tavun::gc::collect
