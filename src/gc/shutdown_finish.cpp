// tavun_gc_finish: the parent thread's collector shutdown, after the opening
// checks. Every failure is a protocol failure (an abort), so nothing here
// needs undoing; no step lets a PHP throw pass (the installed parts catch
// their own).
#include <optional>
#include <utility>

#include "gc/binding.h"
#include "gc/globals.h"
#include "gc/pin_frame.h"
#include "gc/protocol.h"
#include "gc/roots.h"
#include "gc/shared_heap.h"
#include "gc/shutdown.h"
#include "gc/shutdown_internal.h"
#include "gc/startup.h"
#include "gc/world.h"
#include "module/module.h"

namespace tavun::gc::shutdown {

namespace {

void run_stage(const module::ShutdownStage& stage) {
    if (stage.run() == StageResult::FOREIGN_RECEIVER)
        protocol_failure("device callback cancelled on a foreign receiver");
}

// The registered stages in key order. A stage that hands values back to
// script state while it runs (the web views) does so inside a native borrow,
// so that no collection runs meanwhile.
void close_native_state() {
    for (const module::ShutdownStage& stage : detail::stage_list()) {
        world::Mutator* m = stage.native_borrow ? current_mutator() : nullptr;
        if (m) {
            world::NativeBorrow borrow = m->native_borrow();
            run_stage(stage);
        } else {
            run_stage(stage);
        }
    }
}

// Under the world lock: only this thread's running, unborrowed mutator is
// left; then the world is closed. A failed check lets the lock go first.
void close_world(world::World& w, const world::Mutator& m) {
    world::Locked locked = w.lock();
    world::WorldState& st = locked.state();
    auto fail = [&](const char* message) {
        locked.lock().unlock();
        protocol_failure(message);
    };
    if (st.closed.load(std::memory_order_relaxed)) fail("GC world is already closed");
    if (st.active_request || st.finalizers_running) fail("GC shutdown requires a quiescent world");
    if (st.mutators.size() != 1) fail("GC shutdown requires all child mutators and reservations to end");
    const auto& [id, record] = *st.mutators.begin();
    if (id != m.id()) fail("unregistered GC shutdown owner");
    if (record.parked || record.depth() != 0) fail("GC shutdown requires an unborrowed running parent");
    st.closed.store(true, std::memory_order_release);
    locked.notify_all();
}

// The program's static globals area becomes the thread's globals again.
void hand_back_globals(const void* storage) {
    startup::Registry& r = startup::registry();
    TavunGlobalsAttachFn attach = r.globals_attach.load(std::memory_order_acquire);
    if (!attach) protocol_failure("missing compiler detach hook");
    attach(const_cast<void*>(storage));
    hooks::clear_attachment();
    TavunGlobalsCurrentFn current = r.globals_current.load(std::memory_order_acquire);
    void* now = current ? current() : nullptr;
    if (!now || now != storage) protocol_failure("compiler globals detach was not applied");
}

}  // namespace

void finish(int32_t protocol) {
    native_roots::HeapRef ref = check_finish(protocol);
    // The checks made sure the parent identity names this heap: the binding's.
    shared::SharedHeap* heap = allocation::active_heap_core();
    if (static_cast<void*>(heap) != ref.get()) protocol_failure("parent GC shutdown identity mismatch");

    if (const module::FiberDomains* fibers = fiber_domains(); fibers && fibers->close_all && !fibers->close_all())
        protocol_failure("parent GC shutdown could not close fibers");

    detail::close_heap(heap);
    close_native_state();

    // Only the thread's binding and `ref` may hold the heap now.
    if (ref.use_count() != 2) protocol_failure("parent GC shutdown still has native heap owners");

    world::Mutator* m = &required_mutator();
    if (&m->world() != &heap->world()) protocol_failure("GC shutdown/mutator world mismatch");
    close_world(heap->world(), *m);

    hand_back_globals(startup::program()->storage_identity);
    clear_persistent_roots();

    startup::session::set_parent_shutdown();
    startup::session::set_parent_identity(std::nullopt);
    std::shared_ptr<shared::SharedHeap> bound = allocation::take_heap();
    bound.reset();
    // The last holder: the heap is released here, on this thread.
    ref.reset();
}

}  // namespace tavun::gc::shutdown
