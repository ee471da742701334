// device/events: script callbacks captured for later, the one process-wide
// event queue, its delivery on the script thread, the wake of the UI loop
// and the callback-capture scope of a thread.
//
// A callback given to a device call is captured once, on its script thread,
// into a `Callback` that any thread may copy and post. Posted calls and
// native tasks wait in the process-wide queue, each for the target (collector
// heap and thread) it was made for; a script thread takes only its own
// entries out and runs them in `drain` (the UI tick every frame, and
// `poll`). Lock order: the queue's lock, then separately the signal lock,
// then the wake-hook lock; only `poll` takes the queue's lock while it holds
// the signal lock, and nothing takes them the other way round.
//
// Script code runs only under the registered guards (gc::fibers::call_guarded):
// a callback's throw comes back as a value, and drain raises it to its caller
// as callable::ScriptThrow, or keeps it in the thread's capture slot while a
// capture scope (a native task, a virtual step) owns it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "device/values.h"
#include "tavun.h"

namespace tavun::device {

// The identity of a script context: its collector heap and its script
// thread (a fiber's is the thread that runs it, support/script_local.h). A
// thread without a current heap has no target; two absent targets match.
struct Target {
    const void* heap = nullptr;
    std::thread::id thread;
    bool operator==(const Target&) const = default;
    // The calling script thread's target, or none.
    static std::optional<Target> current();
};

class Receiver;
struct Pin;

// A script callable captured for later delivery. Copies share the live flag,
// the receiver reference and the pin (the native root that keeps the
// callable alive); the last copy releases the pin.
class Callback {
public:
    // On the script thread: captures `callable` (already kept past the
    // request, see cb_arg). Ends the process with "device callback IDs
    // exhausted" when the id counter is spent, and with "device receiver
    // changed GC heap" when the thread's receiver was made for another heap.
    static Callback capture(Pval callable);
    // The conversion of a script value: captures it, except that a program
    // the collector runs automatically must have its heap on this thread
    // ("native producer requires a captured device callback" otherwise).
    static Callback from(Pval callable);
    // "DeviceCallback { accepting: true, .. }" (or false).
    std::string debug_text() const;

    // Live, and either without a receiver or with its receiver still open.
    bool accepting() const;
    // The callable, on the callback's own target only; anything else ends the
    // process ("device callback on a foreign or closed receiver").
    Pval resolve() const;
    // On the callback's own target: clears the live flag and releases the pin
    // at once; from another target the process ends ("device callback
    // cancelled on a foreign receiver").
    void cancel() const;
    // On the script thread: when accepting, calls the callable at once under
    // the call guard and gives its result (a throw leaves as ScriptThrow, or
    // is kept in the capture slot inside a capture scope); null otherwise.
    Pval invoke_now(const DList& args) const;

    uint64_t id() const { return id_; }
    const std::optional<Target>& target() const { return target_; }

private:
    std::shared_ptr<std::atomic<bool>> live_;
    uint64_t id_ = 0;
    Pval callable_{0, TAVUN_T_NULL};
    std::optional<Target> target_;
    std::weak_ptr<std::atomic<bool>> receiver_;
    bool has_receiver_ = false;
    std::shared_ptr<Pin> pin_;
};

// The optional callback of argument `index`: present, not null and callable;
// kept past the request and captured. Anything else gives none, silently.
std::optional<Callback> cb_arg(Args args, size_t index);

// From any thread. Queues a call of the callback with the arguments for the
// callback's target and wakes; false (nothing queued) when not accepting.
bool post_callback(const Callback& callback, DList args);
// Posts a copy of the callback when there is one; drops the arguments
// otherwise.
void post_opt(const std::optional<Callback>& callback, DList args);
// From any thread. Queues a one-shot native task for the callback's target,
// run on that thread's drain while the callback is still accepting; dropped
// otherwise.
void post_native(const Callback& callback, std::function<void()> task);

// Native completions of the calling thread (the web-view URL scheme handler's
// pending work): `add_completion` keeps `run` under the next process-wide
// number ("native completion IDs exhausted" at the end); `post_completion`
// queues the native task that runs and removes it on the callback's thread
// (a missing number does nothing).
uint64_t add_completion(std::function<void()> run);
void post_completion(const Callback& callback, uint64_t completion_id);
size_t pending_completions();
void drop_completions();

// Wakes every waiter of the signal, the UI loop (its wake descriptor) and
// runs the wake hook when one is set.
void wake();
// Wakes the waiters of the signal only (the answer slots, completions).
void notify();

// Delivers the calling thread's queued events; the number delivered. A
// callback or native task that throws ends the drain: the events of the
// batch taken with it and not yet delivered are discarded (events posted
// after the batch was taken stay queued), and the exception is raised
// (ScriptThrow) or kept for the capture scope. An exception a callback leaves
// in the capture slot stops the drain the same way, without the raise.
uint64_t drain();
// Pumps, waits and drains until an event was delivered or the time is up;
// in virtual-device mode advances the virtual clock in steps of at most
// 10 ms instead, draining after each step.
uint64_t poll(int64_t ms);

// The layer of virtual-device mode (device/virtual) as the queue sees it:
// whether the calling thread runs virtual, and the virtual step that moves
// its clock. The virtual layer registers it once at start-up; until then, or
// without it, the queue runs as outside virtual mode. Only the virtual layer
// includes the queue, never the other way round.
struct VirtualLayer {
    bool (*active)() = nullptr;
    void (*advance)(uint64_t ms) = nullptr;
};
void register_virtual_layer(VirtualLayer layer);
// Whether a queued event is for the calling thread.
bool has_pending_for_current();
// Number of queued events of every target (tests and diagnostics).
size_t queued_events();

// The thread's receiver: closing it (thread end, collector finish) clears
// its flag, removes its target's queued events and releases its pins.
void close_receiver();

// The signal the waits of this module sleep on.
struct Signal;
Signal& signal();
// Waits on the signal for at most `ms` milliseconds (the slot waits).
void wait_signal_ms(int64_t ms);

// ---- the callback-capture scope of the thread ----------------------------
//
// A native task and a virtual step run inside a capture scope: an exception a
// script callback throws there is kept in the thread's capture slot (a
// native root) for the scope's owner instead of unwinding through native
// code. A guarded script call (a delivered callback) sets the guarded depth,
// under which a throw goes straight up.
class CaptureScope {
public:
    CaptureScope();
    ~CaptureScope();
    CaptureScope(const CaptureScope&) = delete;
    CaptureScope& operator=(const CaptureScope&) = delete;

private:
    uint32_t saved_guarded_;
    bool saved_in_scope_;
};
bool in_capture_scope();
bool guarded_call_active();
// Keeps `thrown` in the slot (a later one does not replace the first).
void capture_thrown(Pval thrown);
bool has_captured();
// The captured exception when no capture scope is open or a guarded call is
// active; it leaves the slot.
std::optional<Pval> take_pending();
// Raises what take_pending gives, as ScriptThrow.
void raise_pending_capture();

}  // namespace tavun::device
