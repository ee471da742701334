// The opening checks of the parent's collector shutdown, the closed-heap set,
// and the parts other modules install for the shutdown and the heap release.
#include "gc/shutdown.h"
#include "gc/shutdown_internal.h"

#include <atomic>
#include <thread>
#include <unordered_set>

#include "arena/arena.h"
#include "gc/binding.h"
#include "gc/native_roots.h"
#include "gc/protocol.h"
#include "gc/roots.h"
#include "gc/startup.h"
#include "gc/world.h"
#include "support/ordered_list.h"

namespace tavun::gc::shutdown {

namespace {

std::atomic<RequestDepthFn> g_request_depth{nullptr};

struct ClosedHeaps {
    std::mutex lock;
    std::unordered_set<const void*> heaps;
    // The UI main queue's hook; read and written under `lock`.
    TakeTasksFn take = nullptr;
    DropTasksFn drop = nullptr;
};

// Never destroyed: a heap may be released during process exit.
ClosedHeaps& closed_heaps() {
    static auto* c = new ClosedHeaps;
    return *c;
}

std::atomic<ConstantsReleaseFn> g_constants_release{nullptr};

using Stages = support::OrderedList<module::ShutdownStage>;
// Never destroyed, like the closed-heap set.
Stages& stage_registry() {
    static auto* s = new Stages;
    return *s;
}

}  // namespace

// ---- the opening checks ----

void set_request_depth_source(RequestDepthFn fn) { g_request_depth.store(fn, std::memory_order_release); }

native_roots::HeapRef check_finish(int32_t protocol) {
    if (protocol != TAVUN_GC_PROTOCOL) protocol_failure("parent startup call ABI mismatch");
    auto program = startup::program();
    if (!program) protocol_failure("parent startup requires a program contract");
    if (program->allocation_mode == 0) protocol_failure("program did not request managed allocation");
    if (program->allocation_mode != TAVUN_ALLOCATION_AUTOMATIC) protocol_failure("automatic finish requires a compiled automatic program");
    startup::session::check_not_shut_down();
    native_roots::HeapRef heap = native_roots::current_heap();
    if (!heap) protocol_failure("parent GC shutdown without an active heap");
    const auto& parent = startup::session::parent_identity();
    if (!parent) protocol_failure("only the parent thread can finish GC");
    if (parent->thread != std::this_thread::get_id() || static_cast<const void*>(parent->heap) != heap.get() ||
        parent->image != reinterpret_cast<uint64_t>(program->image_identity))
        protocol_failure("parent GC shutdown identity mismatch");
    world::Mutator* m = current_mutator();
    RequestDepthFn requests = g_request_depth.load(std::memory_order_acquire);
    bool request_open = requests ? requests() != 0 : arena::request_scope_depth() != 0;
    if (shadow_stack::depth() != 0 || (m && m->native_depth() != 0) || request_open)
        protocol_failure("parent GC shutdown requires all PHP frames and requests to end");
    return heap;
}

// ---- closed heaps ----

bool is_closed(const void* heap) {
    ClosedHeaps& c = closed_heaps();
    std::lock_guard<std::mutex> g(c.lock);
    return c.heaps.count(heap) != 0;
}

ClosedHeapsLock::ClosedHeapsLock() : lock_(closed_heaps().lock) {}
bool ClosedHeapsLock::closed(const void* heap) const { return closed_heaps().heaps.count(heap) != 0; }

void set_main_queue_hook(TakeTasksFn take, DropTasksFn drop) {
    ClosedHeaps& c = closed_heaps();
    std::lock_guard<std::mutex> g(c.lock);
    c.take = take;
    c.drop = drop;
}

void forget_closed_heap(const void* heap) {
    ClosedHeaps& c = closed_heaps();
    std::lock_guard<std::mutex> g(c.lock);
    c.heaps.erase(heap);
}

namespace detail {

// Adds the heap to the set and, under the same lock, takes its queued tasks
// out of the UI main queue; the tasks are dropped after the lock is gone.
void close_heap(const void* heap) {
    ClosedHeaps& c = closed_heaps();
    void* taken = nullptr;
    DropTasksFn drop = nullptr;
    {
        std::lock_guard<std::mutex> g(c.lock);
        c.heaps.insert(heap);
        if (c.take) taken = c.take(heap);
        drop = c.drop;
    }
    if (taken && drop) drop(taken);
}

const std::vector<module::ShutdownStage>& stage_list() { return stage_registry().entries(); }

}  // namespace detail

// ---- stages ----

void register_stage(const module::ShutdownStage& stage) {
    stage_registry().add(stage, [](const module::ShutdownStage& e) { return e.run == nullptr; });
}

std::vector<module::ShutdownStage> stages() {
    return stage_registry().entries();
}

// ---- heap release ----

namespace {
std::atomic<const module::FiberDomains*> g_fiber_domains{nullptr};
}  // namespace
void set_fiber_domains(const module::FiberDomains* domains) {
    g_fiber_domains.store(domains, std::memory_order_release);
}
const module::FiberDomains* fiber_domains() { return g_fiber_domains.load(std::memory_order_acquire); }

void set_constants_release(ConstantsReleaseFn fn) { g_constants_release.store(fn, std::memory_order_release); }
ConstantsReleaseFn constants_release() { return g_constants_release.load(std::memory_order_acquire); }

}  // namespace tavun::gc::shutdown
