// errors/capture_slot: the one per-thread slot for an exception a script
// callback threw while native code was calling it (UI work, device tasks).
//
// The slot holds at most one value; the first stored wins until it is
// taken. A stored value is enrolled as a native root (gc/native_roots.h) so
// collections keep it alive; a thread without a collector heap keeps it
// without a root. The UI (ui/exceptions) and the device hub
// (device/events.h) decide when to store and when to take; both go through
// this slot, so an exception captured by one is seen by the other.
#pragma once

#include <optional>

#include "gc/native_roots.h"
#include "tavun.h"

namespace tavun::errors::capture_slot {

bool holds();
// True when the held value is enrolled as a native root.
bool leased();
// The held value, left in the slot.
std::optional<Pval> peek();
// Stores `value` unless the slot holds one already; true when stored.
bool store(Pval value);
// Empties the slot (its root released); the value it held.
std::optional<Pval> take();

// The slot's whole contents, for a nested capture that needs an empty slot
// and puts the outer contents back afterwards.
struct Contents {
    std::optional<Pval> value;
    std::optional<gc::native_roots::Lease> lease;
};
Contents move_out();
// Replaces the contents (what was held is released).
void put_back(Contents contents);

}  // namespace tavun::errors::capture_slot
