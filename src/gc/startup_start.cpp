// Collector start on the parent thread, globals preparation on the heap, and
// the counter and status queries.
#include <cstring>
#include <thread>

#include "arena/arena.h"
#include "gc/binding.h"
#include "gc/globals.h"
#include "gc/heap_core.h"
#include "gc/protocol.h"
#include "gc/roots.h"
#include "gc/shared_heap.h"
#include "gc/startup.h"
#include "gc/world.h"
#include "module/module.h"
#include "support/fatal.h"
#include "support/malloc_tuning.h"
#include "tavun.h"

namespace tavun::gc::startup {

namespace {

// Takes slots of 16 bytes and wants every byte zero, payload and tag alike, which is how an absent
// Pval with a zero payload is stored. With count 2 it reads bytes 0 to 31; with count 0 it reads
// nothing and returns true.
bool all_absent(const void* area, uint64_t count) {
    const unsigned char* p = static_cast<const unsigned char*>(area);
    for (uint64_t i = 0; i < count * 16; i++)
        if (p[i] != 0) return false;
    return true;
}

bool hooks_complete() {
    Registry& r = registry();
    return r.globals_current.load() && r.globals_attach.load() && r.globals_fresh.load() && r.globals_visit.load() &&
           r.globals_clone.load();
}

}  // namespace

// Returns 1 when it moved the globals into a new heap block, and 0 when they already lived in one
// and were only attached.
uint32_t prepare_heap_globals() {
    shared::SharedHeap* heap = allocation::active_heap_core();
    if (!hooks_complete()) protocol_failure("incomplete compiler globals hooks");
    auto layout = globals_layout();
    if (!layout) protocol_failure("GC globals require a registered layout; recompile the program");
    TavunGlobalsCurrentFn current = registry().globals_current.load();
    void* area = current ? current() : nullptr;
    if (!area) protocol_failure("null compiler globals");
    hooks::Area attached = hooks::attached_globals();
    if (attached.found && attached.area != area) protocol_failure("compiled and runtime globals attachments disagree");
    // A layout without slots skips the alignment test, but its address must still be non-null.
    if (layout->count != 0 && reinterpret_cast<uintptr_t>(area) % 8 != 0)
        protocol_failure("invalid compiler globals storage");
    world::Mutator* m = &required_mutator();
    world::World& w = heap->world();
    if (&m->world() != &w) protocol_failure("GC entry/mutator world mismatch");
    {
        // This lock is let go before the heap is asked about the area, so its answers may be stale
        // by then; the moving branch below checks the closed flag and the mutator again under its
        // own lock.
        auto locked = w.lock();
        if (locked.state().closed) protocol_failure("GC world is closed");
        auto it = locked.state().mutators.find(m->id());
        if (it == locked.state().mutators.end()) protocol_failure("unregistered GC entry");
        if (it->second.parked) protocol_failure("parked GC mutator cannot enter compiled PHP");
    }
    // Rounds the byte size up to whole 16-byte slots: size 40 gives 55 / 16 = 3, and size 48 gives
    // 63 / 16 = 3 too.
    const uint64_t n = (layout->size + 15) / 16;
    uint32_t result = 0;
    if (heap->holds_block(area)) {
        HeapCore::EntryInfo info{};
        bool found;
        {
            auto g = heap->lock();
            found = heap->core().entry(reinterpret_cast<uintptr_t>(area), info);
        }
        // A block already in the heap is accepted only as value slots of exactly the rounded size;
        // one that differs by a single slot is refused.
        if (!found || info.kind != KIND_VALUE_SLOTS || info.size != 16 * n)
            protocol_failure("incompatible managed compiler globals storage");
        hooks::attach_globals(area);
    } else {
        // The whole move happens under the world lock, with this thread the
        // world's only, running mutator: nothing can register, reserve or
        // stop meanwhile.
        auto locked = w.lock();
        world::WorldState& st = locked.state();
        if (st.closed) protocol_failure("GC world is closed");
        auto it = st.mutators.find(m->id());
        if (it == st.mutators.end()) protocol_failure("unregistered GC initializer");
        if (st.active_request || st.finalizers_running)
            protocol_failure("GC globals preparation requires a quiescent world");
        if (st.mutators.size() != 1) protocol_failure("GC globals must be prepared before starting other mutators");
        if (it->second.parked || it->second.depth() != 0)
            protocol_failure("GC globals preparation requires an unborrowed running mutator");
        {
            auto g = heap->lock();
            if (heap->core().peak_bytes() != 0) protocol_failure("GC globals must be prepared before PHP allocations");
        }
        if (arena::request_scope_active()) protocol_failure("GC globals must be prepared before request scopes");
        if (!all_absent(area, layout->count))
            protocol_failure("GC globals must be prepared before PHP initializes native globals");
        // Below 2^59 slots, the byte size 16 * n stays below 2^63 and cannot wrap.
        if (n >= (uint64_t{1} << 59)) fatal("too many GC value slots");
        shared::AllocResult r = heap->allocate_value_slots(*m, n);
        if (!r.block) protocol_failure(r.error);
        Pval* slots = static_cast<Pval*>(r.block);
        // Nothing is copied from the old area: all_absent has just shown its slots to be zero, so
        // absent values give the same contents.
        for (uint64_t i = 0; i < layout->count; i++) slots[i] = Pval{0, TAVUN_T_ABSENT};
        hooks::attach_globals(slots);
        result = 1;
    }
    // Reads the area back through the program's own hook and compares it with the runtime's
    // record, so an attachment seen by only one side stops here.
    void* now = current();
    if (!now || hooks::current_globals().area != now) protocol_failure("compiler globals attachment was not applied");
    return result;
}

}  // namespace tavun::gc::startup

using namespace tavun;
using namespace tavun::gc;

extern "C" {

// Returns 1 after building the world, the heap and this thread's mutator, and 0 when a heap is
// already active and only the globals were prepared.
TAVUN_API uint32_t tavun_gc_start(uint32_t protocol) {
    if (protocol != TAVUN_GC_PROTOCOL) protocol_failure("parent startup call ABI mismatch");
    auto program = startup::program();
    if (!program) protocol_failure("parent startup requires a program contract");
    if (program->allocation_mode == 0) protocol_failure("program did not request managed allocation");
    if (program->allocation_mode != TAVUN_ALLOCATION_AUTOMATIC) protocol_failure("automatic startup requires a compiled automatic program");
    startup::session::check_not_shut_down();
    // Every module's roots, stages and resource kinds are registered before
    // the world exists, so before any thread can publish.
    module::register_all();
    const uint64_t image = reinterpret_cast<uint64_t>(program->image_identity);
    if (shared::SharedHeap* heap = allocation::active_heap_core()) {
        if (heap->core().program_identity() != image) protocol_failure("inherited heap/program identity mismatch");
        tavun_prepare_globals(program->root_version);
        return 0;
    }
    if (startup::session::marks() != 0)
        protocol_failure("parent GC startup must precede runtime initialization, requests and legacy allocations");
    if (arena::request_scope_active() || shadow_stack::depth() != 0 || persistent_root_count() != 0)
        protocol_failure("parent GC startup requires pristine compiler roots and request state");
    if (COMPILER_MUTATOR) protocol_failure("parent GC startup must precede compiler mutator registration");
    auto& r = startup::registry();
    if (!r.native_call_guard.load() || !r.entry_guard.load() || !r.fiber_guard.load() || !r.cancel_raise.load())
        protocol_failure("parent startup requires all compiler entry guards");
    if (!startup::hooks_complete()) protocol_failure("incomplete compiler globals hooks at startup");
    auto layout = startup::globals_layout();
    if (!layout) protocol_failure("missing compiler globals layout at startup");
    if (layout->size != program->globals_size || layout->count != program->globals_count)
        protocol_failure("program/compiler globals layout mismatch");
    void* area = r.globals_current.load()();
    if (!area) protocol_failure("null compiler globals at startup");
    if (area != program->storage_identity) protocol_failure("parent startup requires the original compiler globals");
    if (layout->count != 0) {
        if (reinterpret_cast<uintptr_t>(area) % 8 != 0) protocol_failure("unaligned compiler globals at startup");
        // prepare_heap_globals makes the same test, but here it fails before a world or heap
        // exists.
        if (!startup::all_absent(area, layout->count))
            protocol_failure("parent startup must precede initialized compiler globals");
    }
    // The program's values keep their native storage in malloc's heap: let
    // it keep what they free instead of handing it back page by page.
    support::keep_freed_memory();
    auto world = world::World::create(std::make_shared<finalize::Queue>());
    shared::NewHeap made = shared::SharedHeap::create(world);
    if (!made.heap) protocol_failure(made.error);
    if (!made.heap->core().install_program_identity(image)) protocol_failure("heap program identity already installed");
    if (allocation::has_heap()) protocol_failure("parent GC allocator already installed");
    if (COMPILER_MUTATOR) protocol_failure("parent GC startup must precede compiler mutator registration");
    // The mutator must exist before the globals are prepared, since prepare_heap_globals requires
    // one that belongs to the heap's world.
    COMPILER_MUTATOR.emplace(world->register_mutator());
    // Taken before the move below, which leaves made.heap empty; the steps after it still need the
    // heap.
    shared::SharedHeap* heap = made.heap.get();
    allocation::bind_heap(std::move(made.heap));
    if (tavun_prepare_globals(program->root_version) == 0) protocol_failure("parent globals were not prepared");
    {
        auto g = heap->lock();
        // Enabled only once the globals are in place, so the live byte count handed over is read
        // after their preparation.
        heap->schedule().enable(heap->core().live_bytes());
    }
    startup::session::set_parent_identity(startup::session::ParentIdentity{std::this_thread::get_id(), heap, image});
    return 1;
}

// The size is given in 64-bit words and must be exactly 3. The output is zeroed before the heap is
// looked up, so a return of 0 leaves zeros and not old contents.
TAVUN_API uint32_t tavun_gc_counters(uint32_t version, uint64_t* out, uint64_t words) {
    if (!out || reinterpret_cast<uintptr_t>(out) % 8 != 0 || version != TAVUN_GC_COUNTERS_VERSION || words != 3)
        protocol_failure("invalid GC counter storage");
    out[0] = out[1] = out[2] = 0;
    shared::SharedHeap* heap = allocation::active_heap_core();
    if (!heap) return 0;
    out[0] = heap->schedule().collections();
    out[1] = heap->schedule().stops();
    out[2] = heap->schedule().declined();
    return 1;
}

// Here the size is in bytes, unlike the counters call: 7 words of 8 bytes make 56. A return of 0
// means no snapshot was taken, and the words are then all zero.
TAVUN_API uint32_t tavun_gc_status(uint32_t version, uint64_t* out, uint64_t size) {
    if (!out || reinterpret_cast<uintptr_t>(out) % 8 != 0 || version != TAVUN_GC_STATUS_VERSION || size != 56)
        protocol_failure("invalid GC status storage");
    for (int i = 0; i < 7; i++) out[i] = 0;
    shared::SharedHeap* heap = allocation::active_heap_core();
    if (!heap) return 0;
    world::Mutator* m = &required_mutator();
    // Parking with a native borrow held gives an error, which would become a protocol failure
    // below; a caller inside a borrow gets 0 instead.
    if (m->native_depth() > 0) return 0;
    HeapSnapshot snap{};
    bool taken = false;
    {
        // This thread parks first because wait_stop needs every mutator parked, the caller's
        // included. The nesting matters on the way out: the stopped world lets go of its lock,
        // then the request is cancelled, and only then does the parked state end. Its destructor
        // waits while a request is active, so ending it before the request would block this thread
        // on itself.
        world::ParkResult p = m->park(publish_current_thread_roots());
        if (!p) protocol_failure(p.error);
        if (auto req = heap->world().request()) {
            if (auto stopped = req->wait_stop()) {
                shared::SnapshotResult s = heap->snapshot(*stopped);
                if (s.error) protocol_failure(s.error);
                snap = s.words;
                taken = true;
            }
        }
    }
    // No request is granted while another one, a finalizer run or a native borrow is active, and a
    // borrow taken during the wait cancels it. Neither is an error: the caller gets 0 and may ask
    // again.
    if (!taken) return 0;
    out[0] = heap->schedule().collections();
    out[1] = heap->schedule().stops();
    out[2] = heap->schedule().declined();
    out[3] = snap[0];
    out[4] = snap[1];
    // The last two words are not in snapshot order: word 5 comes from index 6 and word 6 from
    // index 4.
    out[5] = snap[6];
    out[6] = snap[4];
    return 1;
}

}  // extern "C"
