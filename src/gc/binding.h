// gc/binding: the calling thread's link to its collector heap, the start of
// child threads, and the per-thread start-up state of the collector protocol.
//
// A thread allocates on a collector heap exactly when it has a heap binding:
// the parent thread gets one from tavun_gc_start, a child thread from
// install_child with the reservation its parent made for it.
#pragma once

#include <memory>
#include <thread>

#include "gc/protocol.h"
#include "gc/world.h"

namespace tavun::gc::shared {
class SharedHeap;
}

namespace tavun::gc::allocation {

// Mirror of the binding's raw pointer, kept by bind_heap, take_heap and
// install_child.
extern constinit thread_local shared::SharedHeap* t_heap_fast TAVUN_TLS_FAST;
inline shared::SharedHeap* active_heap_fast() { return t_heap_fast; }

// compiler_mutator_slot() (gc/world.h) is the fast way to the thread's mutator.

// A new reference to the calling thread's heap, or null.
std::shared_ptr<shared::SharedHeap> active_heap();
// The calling thread's heap without taking a reference (valid while the
// binding lasts), or null.
shared::SharedHeap* active_heap_core();
bool has_heap();
// Binds / unbinds the calling thread's heap.
void bind_heap(std::shared_ptr<shared::SharedHeap> heap);
std::shared_ptr<shared::SharedHeap> take_heap();

// The start of every child thread: the thread must not have a heap binding
// ("child GC allocator already installed") nor a mutator ("child GC mutator
// already installed"); adopts the reservation, stores the mutator as the
// thread's COMPILER_MUTATOR and binds the heap.
void install_child(std::shared_ptr<shared::SharedHeap> heap, world::Reservation& reservation);

}  // namespace tavun::gc::allocation

namespace tavun::gc::startup::session {

// Pre-start activity marks (bits): 1 allocation outside a collector heap,
// 2 runtime initialised on this thread, 4 a request or thread scope ran.
inline constexpr uint32_t ALLOCATED_OUTSIDE_HEAP = 1;
inline constexpr uint32_t RUNTIME_INITIALISED = 2;
inline constexpr uint32_t SCOPE_RAN = 4;

// Sets a mark; refuses with "PHP entry after parent GC shutdown" once the
// thread's parent-shutdown flag is set.
void note(uint32_t mark);
uint32_t marks();

// The parent-shutdown flag: set by tavun_gc_finish; every later compiled
// entry on the thread refuses.
extern constinit thread_local bool t_parent_shutdown TAVUN_TLS_FAST;
inline bool parent_shutdown() { return t_parent_shutdown; }
void set_parent_shutdown();
// Refuses with "PHP entry after parent GC shutdown" when the flag is set.
inline void check_not_shut_down() {
    if (t_parent_shutdown) [[unlikely]]
        protocol_failure("PHP entry after parent GC shutdown");
}

// The parent identity recorded by tavun_gc_start on the parent thread.
struct ParentIdentity {
    std::thread::id thread;
    shared::SharedHeap* heap = nullptr;
    uint64_t image = 0;
};
const std::optional<ParentIdentity>& parent_identity();
void set_parent_identity(std::optional<ParentIdentity> id);

}  // namespace tavun::gc::startup::session
