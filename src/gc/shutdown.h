// gc/shutdown: the parent thread's collector shutdown (tavun_gc_finish) and
// what the release of a heap asks of other modules.
//
// tavun_gc_finish is the compiled program's last step before it exits. It
// checks that nothing of the script still runs on the parent thread, closes
// the native state that holds script values, closes the world, hands the
// program its static globals area back and lets go of the heap, which is
// released at once on this thread. Every failed check ends the process
// through gc::protocol_failure; the state at that moment is not repaired.
//
// The opening checks (check_finish), in their fixed order:
//   "parent startup call ABI mismatch"            protocol is not 1
//   "parent startup requires a program contract"  no program registered
//   "program did not request managed allocation"  allocation mode 0
//   "automatic finish requires a compiled automatic program"  mode 1 or 2
//   "PHP entry after parent GC shutdown"          the thread finished already
//   "parent GC shutdown without an active heap"   no current heap
//   "only the parent thread can finish GC"        no parent identity
//   "parent GC shutdown identity mismatch"        another thread, heap or image
//   "parent GC shutdown requires all PHP frames and requests to end"
//       a shadow-stack frame, a native borrow or a request scope is open
// Then finish closes, in this order:
//   the heap's fiber domains       "parent GC shutdown could not close fibers"
//   the UI main queue              the heap joins the closed-heap set; its
//                                  queued tasks are taken out and dropped
//   the registered stages          in key order, each inside a native borrow
//                                  of the thread's mutator when it asks for
//                                  one; "device callback cancelled on a
//                                  foreign receiver" when a stage reports one
//   heap holders                   "parent GC shutdown still has native heap
//                                  owners" unless only the thread's binding
//                                  and this call hold the heap
//   the mutator                    "GC operation without mutator",
//                                  "GC shutdown/mutator world mismatch"
//   the world (under its lock)     "GC world is already closed", "GC shutdown
//                                  requires a quiescent world", "GC shutdown
//                                  requires all child mutators and
//                                  reservations to end", "unregistered GC
//                                  shutdown owner", "GC shutdown requires an
//                                  unborrowed running parent"; then closed
//   the globals                    "missing compiler detach hook",
//                                  "compiler globals detach was not applied"
//   persistent roots, then the parent-shutdown flag, the parent identity and
//   the heap binding (the heap is released here).
//
// The modules that own native state do not live in the collector: they
// register their stages through their module records, and the UI main
// queue installs its hook here.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "gc/native_roots.h"
#include "module/module.h"
#include "tavun.h"

namespace tavun::gc::shutdown {

// ---- the opening checks ------------------------------------------------------

// Open request scopes; without a source the request arena's scope depth.
using RequestDepthFn = uint64_t (*)();
void set_request_depth_source(RequestDepthFn fn);

// The opening checks; returns the reference to the current heap taken by the
// heap check (one of the two holders the heap-owner check expects).
native_roots::HeapRef check_finish(int32_t protocol);

// The whole of tavun_gc_finish. Returns only when the shutdown succeeded.
void finish(int32_t protocol);

// ---- the set of closed heaps ---------------------------------------------------
//
// A heap joins the set when its parent's shutdown begins and leaves it when
// the heap is released; no UI main-queue task may be queued for a heap in
// the set. Lock order: the set's lock, then the UI main queue's lock.

bool is_closed(const void* heap);

// Holds the set's lock, so that a heap cannot close between the test and
// what the holder does next (queueing a main-queue task under the queue's
// own lock, taken after this one).
class ClosedHeapsLock {
public:
    ClosedHeapsLock();
    bool closed(const void* heap) const;

private:
    std::unique_lock<std::mutex> lock_;
};

// The UI main queue's part (module::MainQueue, which the UI record fills as
// module::Module::main_queue; module::register_record hands it here): `take`
// runs under the set's lock right after the heap joined the set; `drop`
// after both locks are released.
using TakeTasksFn = void* (*)(const void* heap);
using DropTasksFn = void (*)(void* taken);
void set_main_queue_hook(TakeTasksFn take, DropTasksFn drop);

// ---- stages ------------------------------------------------------------------------

// The native state of the parent thread that holds script values is closed
// by registered stages (module::ShutdownStage), run in key order after the
// UI main queue; the modules that own the state register them through their
// module records (the keys of the fixed order are in module/order.h).
// Registering a stage under a name already present replaces it; a null
// function removes it. A stage that reports FOREIGN_RECEIVER ends the
// process with "device callback cancelled on a foreign receiver".
using StageResult = module::StageResult;
using StageFn = StageResult (*)();
void register_stage(const module::ShutdownStage& stage);
// The registered stages, in the order the shutdown runs them.
std::vector<module::ShutdownStage> stages();

// ---- heap release ----------------------------------------------------------------------

// The release of a SharedHeap first drops the heap's runtime constants: the
// objects record fills the drop (module::Module::constants_release) and
// module::register_record hands it here.
using ConstantsReleaseFn = void (*)(const void* heap);
void set_constants_release(ConstantsReleaseFn fn);
ConstantsReleaseFn constants_release();

// The fiber domains' part (module::FiberDomains, which the fibers record
// fills; module::register_record hands it here), or null.
void set_fiber_domains(const module::FiberDomains* domains);
const module::FiberDomains* fiber_domains();

// Removes a released heap from the closed-heap set.
void forget_closed_heap(const void* heap);

}  // namespace tavun::gc::shutdown
