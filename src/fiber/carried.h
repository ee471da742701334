// fiber/carried: the per-thread script state that travels with control
// between a fiber's thread and the thread that drives it, and the copy of it
// a PHP thread takes along when it starts.
//
// A fiber runs on an operating-system thread of its own, but to the script it
// is a coroutine of its owner: error handlers, the error-reporting mask, the @
// depth, the last error and the output buffers must be the owner's while the
// fiber body runs. Each module that keeps such state per thread lists a
// carrier in its module record (module::ThreadCarry, key order): `take`
// moves the calling thread's state out into an opaque box (leaving a fresh
// state behind), `put` moves a box back in. At every hand-off the side that
// gives control takes its state into the fiber's Carried slot and the side
// that receives control puts it in. Exactly one of the two threads runs at a
// time, so the state is never touched by two threads at once; it is moved
// only while the giving side has published its roots.
//
// A PHP thread starts with the copies that the carriers' `capture` make on
// the spawning thread, installed on the new thread before its body. No
// registered carrier captures anything today: the diagnostics state and the
// output levels stay with their thread (a PHP thread starts with PHP's
// defaults), as the PHP thread start is described.
#pragma once

#include <cstddef>
#include <vector>

#include "module/module.h"

namespace tavun::fiber {

// Adds a carrier (by name; a carrier with neither pair removes one). The
// module records register theirs at start-up; tests may add their own.
void register_carrier(const module::ThreadCarry& carry);
// The registered carriers, in key order.
std::vector<module::ThreadCarry> carriers();

// The boxes of one hand-off. Plain data: full while a side has given its state
// and the other has not yet taken it. The boxes belong to the carrier list
// they were taken with (`list`), so a registration between the two sides
// cannot mismatch them.
// The modules register fewer carriers; a fixed array keeps the fiber switch free of allocation.
// With `keep`, the boxes of exchanging carriers stay after a put (holding the
// state the receiving side left), so the next hand-off allocates nothing;
// release() frees them. Without it a put frees them, as a `put` does.
//
// With `keep` and carriers that all keep their state in slots
// (support/carried_state.h), a hand-off moves no box: the giving side only
// names its slots (`source`); the receiving side saves its own slots'
// records (`saved`) and points them at the giver's, so both work on the
// giver's records while the receiver runs (the giver waits meanwhile); when
// the receiver gives control back it puts its saved records back, and the
// giver's own slots never changed. The receiving side reads the giver's
// slots only between the two hand-offs, which the hand-off itself orders.
inline constexpr size_t MAX_CARRIERS = 8;
struct Carried {
    void* boxes[MAX_CARRIERS] = {};
    const void* list = nullptr;
    const void* plan = nullptr;  // the walk of `list`'s carriers (carried.cpp)
    bool full = false;
    bool keep = false;
    // The slot hand-off: the giver's slots, and the receiver's own records
    // while it holds the giver's (`borrowed`).
    bool direct = false;
    bool borrowed = false;
    void** source = nullptr;
    void* saved[MAX_CARRIERS] = {};
};

// Moves the calling thread's state into `c` (c must be empty).
void take_into(Carried& c);
// Moves `c`'s state into the calling thread, when full; empties c.
void put_from(Carried& c);
// Frees the boxes a `keep` Carried still holds.
void release(Carried& c);

// What a starting PHP thread takes along: the copies the carriers captured.
struct Captured {
    const void* list = nullptr;
    std::vector<void*> copies;
};
// On the spawning thread.
Captured capture_for_thread();
// On the new thread, before its body; the copies are the thread's then.
void install_captured(Captured& c);
// A thread that never started: its copies are dropped.
void drop_captured(Captured& c);

}  // namespace tavun::fiber
