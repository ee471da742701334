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
//   the installed stages           web views (inside a native borrow of the
//                                  thread's mutator), then the device state;
//                                  "device callback cancelled on a foreign
//                                  receiver" when a stage reports one
//   the thread's device objects    each gets its class's method (device_method)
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
// The modules that own web views, devices and the UI main queue do not live
// in the collector; they install their parts here (stages, the device-object
// source, the main-queue hook) the first time they hold such state.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "gc/native_roots.h"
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

// The UI main queue's part: `take` runs under the set's lock right after the
// heap joined the set; it takes the queue's lock, removes every queued task
// bound to `heap` (the others keep their order) and returns them as one
// opaque bundle (null when none). `drop` runs after both locks are released
// and drops the removed tasks with their values; they are never called.
using TakeTasksFn = void* (*)(const void* heap);
using DropTasksFn = void (*)(void* taken);
void set_main_queue_hook(TakeTasksFn take, DropTasksFn drop);

// ---- stages ------------------------------------------------------------------------

// The native state of the parent thread that holds script values, closed by
// the shutdown in this order.
enum class Stage : unsigned {
    WEB_VIEWS,           // shut the thread's web views down
    DEVICE_CALLBACKS,    // destroy the thread's device-callback registry
    NATIVE_COMPLETIONS,  // drop the pending native completions
    DEVICE_TIMERS,       // drop the device timers
    BLE_SCAN,            // stop Bluetooth LE scanning
    BLE_STATE,           // clear the Bluetooth LE state
    GLOBAL_SHORTCUTS,    // remove and cancel the shortcuts of the thread's device
                         // target (callback closed, native root set released)
    COUNT
};

// A stage that meets a shortcut of another target among those it removes
// cancels it too and reports FOREIGN_RECEIVER; the shutdown then ends the
// process with "device callback cancelled on a foreign receiver".
enum class StageResult { DONE, FOREIGN_RECEIVER };
using StageFn = StageResult (*)();
// A null function removes the stage.
void set_stage(Stage stage, StageFn fn);

// ---- device objects ------------------------------------------------------------------

// One of the thread's device objects and the device class it was made as.
struct DeviceObject {
    Pval object;
    std::string class_name;
};

// The method the shutdown calls on a device object of this class before it
// drops it ("stop", "remove", "disconnect", "close"), or null for a class
// outside the table. Class names compare without regard to ASCII case.
const char* device_method(std::string_view class_name);

// `take` hands over the thread's device objects (the device module no longer
// holds them); `call` calls one method of an object with no arguments and
// drops the result. `call` must not let a PHP throw leave it (it calls
// through the program's call guard and drops what was thrown).
using TakeDeviceObjectsFn = std::vector<DeviceObject> (*)();
using CallMethodFn = void (*)(Pval object, const char* method);
void set_device_objects(TakeDeviceObjectsFn take, CallMethodFn call);

// ---- heap release ----------------------------------------------------------------------

// The release of a SharedHeap first drops the heap's runtime constants: the
// objects module installs its drop the first time it stores a constant for a
// heap.
using ConstantsReleaseFn = void (*)(const void* heap);
void set_constants_release(ConstantsReleaseFn fn);
ConstantsReleaseFn constants_release();

// Removes a released heap from the closed-heap set.
void forget_closed_heap(const void* heap);

}  // namespace tavun::gc::shutdown
