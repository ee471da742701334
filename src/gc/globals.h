// gc/globals: the compiled program's globals area as the runtime sees it.
//
// The program keeps its global variables in one globals area per thread
// (count value slots of 16 bytes, then 8 bytes that are not a slot) and
// exposes it through the hooks it registered. The runtime never addresses a
// global by name: it keeps the slots alive as roots, moves the parent's area
// into the collector heap at start, and gives other threads a copy or a fresh
// area. With a heap the thread's attachment record answers for the program.
#pragma once

#include <cstdint>

#include "tavun.h"

namespace tavun::gc::hooks {

struct Area {
    bool found;
    void* area;
};

// With a heap and an attachment to it: the recorded area; otherwise the
// program's `current` hook (found when it returns non-null).
Area current_globals();
// The thread's attachment record when it is attached to the thread's heap.
Area attached_globals();
// Records the attachment (with a heap), then calls the program's `attach`.
void attach_globals(void* area);
// A new area of the layout (on the heap: n = ceil(size/16) null slots with the
// first count slots absent; without a heap: the program's `fresh` hook) made
// the thread's current area.
void attach_fresh_globals();
// A copy of `source`'s global slots (heap) or the program's clone; found is
// false without a clone hook.
// Marks every array the globals hold shared, as clone_globals does first;
// a thread that hands one source to several cloning threads marks it before
// they start, so their clones only read it.
void share_globals(void* source);
Area clone_globals(void* source);
// The program's `visit` hook; false when none is registered.
bool visit_globals(void* area, TavunGlobalSlotFn fn);

// Forgets the thread's attachment record (collector shutdown).
void clear_attachment();

}  // namespace tavun::gc::hooks

#include <memory>
#include <optional>
#include <vector>

#include "gc/world.h"

namespace tavun::gc::shared {
class SharedHeap;
}

namespace tavun::gc::allocation {

// What a parent hands to a worker thread it starts: a parked mutator
// reservation whose root snapshot keeps the cloned globals and the given
// values alive until the worker adopts it (install_child), the copy itself,
// the values and the heap. `heap` is null when the parent has none.
struct WorkerStart {
    std::shared_ptr<shared::SharedHeap> heap;
    std::optional<world::Reservation> reservation;
    bool cloned = false;
    void* area = nullptr;
    std::vector<Pval> values;
};

// "GC HTTP worker requires compiler globals cloning" when cloning is asked
// for and fails.
WorkerStart reserve_worker(bool clone, void* source, const Pval* values, size_t count);

}  // namespace tavun::gc::allocation
