/*
 * Keeps one value and its root lease together in thread-local storage: store fills only an empty
 * slot, take and move_out empty it, and put_back overwrites it.
 */
#include "errors/capture_slot.h"

#include <utility>

namespace tavun::errors::capture_slot {

namespace {
thread_local Contents t_slot;
}  // namespace

bool holds() { return t_slot.value.has_value(); }
bool leased() { return t_slot.lease.has_value(); }
std::optional<Pval> peek() { return t_slot.value; }

bool store(Pval value) {
    if (t_slot.value) return false;
    t_slot.value = value;
    t_slot.lease = gc::native_roots::enroll(&value, 1);
    return true;
}

std::optional<Pval> take() {
    std::optional<Pval> out = t_slot.value;
    t_slot = Contents{};
    return out;
}

Contents move_out() {
    Contents out = std::move(t_slot);
    // A moved-from optional stays engaged, so without this reset holds() would still return true.
    t_slot = Contents{};
    return out;
}

void put_back(Contents contents) { t_slot = std::move(contents); }

}  // namespace tavun::errors::capture_slot
