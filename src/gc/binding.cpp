/*
 * Keeps the calling thread's heap binding twice: an owning reference that holds the heap, and a
 * raw mirror that the allocation paths read cheaply. Binding, unbinding and child start change
 * both together, and the start-up state beneath decides whether the thread may still enter.
 */
#include "gc/binding.h"

#include "gc/alloc.h"
#include "gc/poll.h"
#include "gc/protocol.h"
#include "gc/roots.h"

namespace tavun::gc::allocation {

constinit thread_local shared::SharedHeap* t_heap_fast TAVUN_TLS_FAST = nullptr;
constinit thread_local std::optional<world::Mutator>* t_mutator_slot TAVUN_TLS_FAST = nullptr;

namespace {
thread_local std::shared_ptr<shared::SharedHeap> t_heap;
}

std::shared_ptr<shared::SharedHeap> active_heap() { return t_heap; }
shared::SharedHeap* active_heap_core() { return t_heap.get(); }
bool has_heap() { return t_heap != nullptr; }
void bind_heap(std::shared_ptr<shared::SharedHeap> heap) {
    t_heap = std::move(heap);
    // Read from `t_heap`, because `heap` is empty after the move.
    t_heap_fast = t_heap.get();
    poll::request_self();  // the schedule of the new heap starts at the next safepoint
}
std::shared_ptr<shared::SharedHeap> take_heap() {
    t_heap_fast = nullptr;
    // The explicit move empties the binding; returning a thread-local by name would copy it and
    // leave the heap bound.
    return std::move(t_heap);
}

// Both refusals come before the adoption, so a refused thread leaves the reservation untouched.
void install_child(std::shared_ptr<shared::SharedHeap> heap, world::Reservation& reservation) {
    if (t_heap) protocol_failure("child GC allocator already installed");
    if (COMPILER_MUTATOR) protocol_failure("child GC mutator already installed");
    COMPILER_MUTATOR.emplace(reservation.adopt());
    t_heap = std::move(heap);
    t_heap_fast = t_heap.get();
    poll::request_self();
}

}  // namespace tavun::gc::allocation

namespace tavun::gc::startup::session {

constinit thread_local bool t_parent_shutdown TAVUN_TLS_FAST = false;

namespace {
thread_local std::optional<ParentIdentity> t_parent;
}  // namespace

// The check comes first, so a refused call leaves no mark.
void note(uint32_t mark) {
    check_not_shut_down();
    mark_prestart_activity(mark);
}

uint32_t marks() { return prestart_activity(); }
void set_parent_shutdown() {
    t_parent_shutdown = true;
    shadow_stack::mark_unready();  // the next root frame refuses
}
const std::optional<ParentIdentity>& parent_identity() { return t_parent; }
void set_parent_identity(std::optional<ParentIdentity> id) { t_parent = id; }

}  // namespace tavun::gc::startup::session
