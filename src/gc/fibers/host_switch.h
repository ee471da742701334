// gc/fibers: running a fiber's thread context on the thread that drives it.
//
// A managed fiber keeps a thread of its own (its stack, with the guard page
// the thread library puts below it, and its thread-local storage: mutator
// record, shadow stack, call frames, diagnostics, every module's per-thread
// state), but a resume and a suspend need not wake that thread. Once started,
// the fiber's thread gives its user-mode context away ("donates" it): it
// saves its registers and stack pointer, blocks every signal, moves to a
// small side stack and sleeps there on a futex word without touching its
// thread-local storage again. From then on the driver switches into the
// fiber's context on its own processor thread: the switch saves the
// callee-saved registers, the stack pointer and the thread pointer (the
// x86-64 FS base, which addresses all thread-local storage) and loads the
// other context's, so the fiber body runs with its own thread's stack and
// thread-local state, exactly as on its own thread, and a resume + suspend
// costs two such switches instead of two thread switches. The sanitizers
// keep their per-thread state in thread-local storage too, so they follow
// the switch: each context is the thread it always was, on its own stack.
//
// The context goes back to its own thread (the sleeping side wakes and
// loads it) when the fiber has finished (the final switch) or when its
// owner cancels it (the cleanup pass then joins the thread as before), so
// a fiber's thread always ends on its own.
//
// Only a context switch of our own is used (no swapcontext, which makes a
// signal-mask system call each switch). Where none is built (processors
// other than x86-64) or the thread pointer cannot be set, a fiber runs on
// its thread and hand-offs wake threads (host_switch_available).
#pragma once

#include <signal.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "gc/world.h"

namespace tavun::gc::fibers {

// A saved context: the stack pointer (the callee-saved registers and the
// floating-point control words are pushed below the return address) and
// the thread pointer.
struct SwitchContext {
    void* sp = nullptr;
    void* tls = nullptr;
};

// What a fiber's thread and its driver share while the thread lends its
// context. `word` (a futex word) and `resume` are read by the side stack's
// code, which knows their offsets.
struct HostSwitch {
    // HOST_RUNNING until the thread sleeps on the side stack (HOST_DONATED);
    // the driver then sets `resume` and HOST_WAKE.
    std::atomic<uint32_t> word{0};
    uint32_t pad = 0;
    const SwitchContext* resume = nullptr;
    SwitchContext fiber;   // the fiber's context while it does not run
    SwitchContext driver;  // the driver's context while the fiber runs
    SwitchContext end;     // the fiber's context after its final switch
    SwitchContext side;    // the side stack's entry
    sigset_t mask{};       // the thread's signal mask before it lent its context

    // The hand-off on one thread (gc/fibers/state.cpp). A side may switch
    // without parking its record: it is then "lent" (world::LentNode) until
    // it is switched to again or settled. `op` is what the switching side
    // asks of the context it switches to (HOST_OP_RUN, or HOST_OP_SETTLE:
    // park and switch back). Both sides write these only before a switch and
    // read them after one; `handoff` is stored (release) before every switch
    // and loaded (acquire) after it, which orders them for a thread
    // sanitizer as the switch itself does.
    uint32_t op = 0;
    bool driver_lent = false;  // the driver switched into the fiber unparked
    bool fiber_lent = false;   // the fiber switched out unparked
    std::atomic<uint32_t> handoff{0};
    world::LentNode driver_node;  // on the fiber's list while the driver is lent
    world::LentNode fiber_node;   // on the driver's list while the fiber is lent

    alignas(64) std::byte side_stack[8192];
};

inline constexpr uint32_t HOST_OP_RUN = 0;
inline constexpr uint32_t HOST_OP_SETTLE = 1;

inline constexpr uint32_t HOST_RUNNING = 0;
inline constexpr uint32_t HOST_DONATED = 1;
inline constexpr uint32_t HOST_WAKE = 2;

// Whether a fiber's context may run on its driver's thread (decided once).
bool host_switch_available();
// Tests: every fiber started after this call runs (false) or may run (true)
// on its own thread.
void set_host_switch_enabled(bool enabled);

// On the fiber's own thread: lends its context and returns when a driver
// switches into it (on the driver's thread then).
void host_donate(HostSwitch& h);
// On the driver: waits until the fiber's thread has lent its context.
void host_wait_donated(HostSwitch& h);
// Saves the running context into `save` and runs `load`.
void host_switch(SwitchContext& save, const SwitchContext& load);
// On the driver: wakes the fiber's thread, which runs `ctx` on itself.
void host_give_back(HostSwitch& h, const SwitchContext& ctx);
// On the fiber's own thread again: its signal mask back.
void host_restore_signals(HostSwitch& h);
// Runs fn(arg, caller) in `at`, a context of this processor thread that
// waits (its stack below at.sp is free while it does), with that context's
// thread pointer and on its stack, and comes back here once fn has
// returned; `caller` is where the calling context waits meanwhile. fn must
// not throw, and must not switch away for good.
void host_call_in(const SwitchContext& at, void (*fn)(void*, const SwitchContext*), void* arg);

}  // namespace tavun::gc::fibers
