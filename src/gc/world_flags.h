// gc/world_flags: the two checks of the allocation path that concern the
// world, read without the world lock: whether it is closed (an atomic
// written under the lock), and whether the caller's mutator is parked (park
// and unpark run on the mutator's own thread, which also allocates).
#pragma once

#include "gc/world.h"

namespace tavun::gc::flags {

inline bool world_closed(const world::World& w) { return w.closed_hint(); }
inline bool mutator_parked(const world::Mutator& m) { return m.parked_hint(); }

}  // namespace tavun::gc::flags
