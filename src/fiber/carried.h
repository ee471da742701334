// fiber/carried: the per-thread script state that travels with control
// between a fiber's thread and the thread that drives it.
//
// A fiber runs on an operating-system thread of its own, but to the script it
// is a coroutine of its owner: error handlers, the error-reporting mask, the @
// depth, the last error and the output buffers must be the owner's while the
// fiber body runs. Each module that keeps such state per thread registers a
// pair of operations: `take` moves the calling thread's state out into an
// opaque box (leaving a fresh state behind), `put` moves a box back in. At
// every hand-off the side that gives control takes its state into the fiber's
// Carried slot and the side that receives control puts it in. Exactly one of
// the two threads runs at a time, so the state is never touched by two threads
// at once; it is moved only while the giving side has published its roots.
#pragma once

#include <cstddef>

namespace tavun::fiber {

struct CarrierOps {
    void* (*take)();
    void (*put)(void* box);
};

// Adds a module's carrier (at most MAX_CARRIERS; registering the same pair
// twice is harmless). The carriers of the diagnostics state and of the output
// buffers are built in.
inline constexpr size_t MAX_CARRIERS = 8;
void register_carrier(CarrierOps ops);

// The boxes of one hand-off. Plain data: full while a side has given its state
// and the other has not yet taken it.
struct Carried {
    void* boxes[MAX_CARRIERS] = {};
    size_t count = 0;
    bool full = false;
};

// Moves the calling thread's state into `c` (c must be empty).
void take_into(Carried& c);
// Moves `c`'s state into the calling thread, when full; empties c.
void put_from(Carried& c);

}  // namespace tavun::fiber
