#include "fiber/carried.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "support/carried_state.h"
#include "support/fatal.h"
#include "support/ordered_list.h"

namespace tavun::fiber {

namespace {

using Carriers = support::OrderedList<module::ThreadCarry>;
using List = std::vector<module::ThreadCarry>;

// Never destroyed: a fiber may hand off during process exit.
Carriers& registry() {
    static auto* c = new Carriers;
    return *c;
}

const List& current() {
    return registry().entries();
}

// A carrier that moves state with fibers: by exchange, or by take and put.
bool exchanges(const module::ThreadCarry& e) { return e.exchange && e.discard; }
bool carries(const module::ThreadCarry& e) { return exchanges(e) || (e.take && e.put); }

}  // namespace

void register_carrier(const module::ThreadCarry& carry) {
    registry().add(carry, [](const module::ThreadCarry& e) { return !carries(e) && (!e.capture || !e.install); });
    size_t with_take = 0;
    for (const module::ThreadCarry& e : registry().entries())
        if (carries(e)) with_take++;
    if (with_take > MAX_CARRIERS) fatal("too many fiber state carriers");
}

std::vector<module::ThreadCarry> carriers() { return current(); }

void release(Carried& c) {
    if (c.full || !c.list) return;
    const List& list = *static_cast<const List*>(c.list);
    size_t i = 0;
    for (const module::ThreadCarry& e : list) {
        if (!carries(e)) continue;
        if (exchanges(e) && c.boxes[i]) e.discard(c.boxes[i]);
        c.boxes[i++] = nullptr;
    }
    c.list = nullptr;
    c.plan = nullptr;
}

namespace {

// The carriers of one list in box order, so that a hand-off walks only
// them. One plan per list, made when the list is first used (lists change
// only when a carrier registers); kept for the life of the process, as the
// lists are.
// `slots[i]` is the carrier's slot in support::t_carried_slots, or -1 for a
// carrier that is not a CarriedState (or moves by take and put).
struct Plan {
    const List* list;
    size_t count = 0;
    const module::ThreadCarry* carriers[MAX_CARRIERS] = {};
    int32_t slots[MAX_CARRIERS] = {};
    bool slotted_only = true;
    // Every slot in use, each once: a slot hand-off copies the used part of
    // the slot array whole.
    bool whole = false;
};

const Plan& plan_of(const List& list) {
    static std::atomic<const Plan*> latest{nullptr};
    const Plan* p = latest.load(std::memory_order_acquire);
    if (p && p->list == &list) return *p;
    static std::mutex mu;
    static auto* plans = new std::vector<std::unique_ptr<Plan>>;
    std::lock_guard<std::mutex> g(mu);
    for (const auto& q : *plans)
        if (q->list == &list) {
            latest.store(q.get(), std::memory_order_release);
            return *q;
        }
    auto made = std::make_unique<Plan>(Plan{&list});
    for (const module::ThreadCarry& e : list) {
        if (!carries(e)) continue;
        bool slotted = exchanges(e) && e.slot >= 0 && static_cast<size_t>(e.slot) < support::CARRIED_SLOTS;
        made->slots[made->count] = slotted ? e.slot : -1;
        if (!slotted) made->slotted_only = false;
        made->carriers[made->count++] = &e;
    }
    if (made->slotted_only && made->count == support::CARRIED_SLOTS_USED) {
        bool seen[support::CARRIED_SLOTS] = {};
        size_t distinct = 0;
        for (size_t i = 0; i < made->count; i++) {
            auto s = static_cast<size_t>(made->slots[i]);
            if (s < support::CARRIED_SLOTS_USED && !seen[s]) {
                seen[s] = true;
                distinct++;
            }
        }
        made->whole = distinct == support::CARRIED_SLOTS_USED;
    }
    plans->push_back(std::move(made));
    latest.store(plans->back().get(), std::memory_order_release);
    return *plans->back();
}

// A plan whose carriers all exchange through slots (the modules' own): a
// hand-off swaps each slot with its box once both hold a record (what
// `exchange` does then), else calls the carrier's `exchange`.
void exchange_slots(const Plan& plan, void** boxes) {
    void** slots = support::t_carried_slots;
    for (size_t i = 0; i < plan.count; i++) {
        void*& current = slots[plan.slots[i]];
        void* box = boxes[i];
        if (current && box) [[likely]] {
            boxes[i] = current;
            current = box;
        } else {
            plan.carriers[i]->exchange(&boxes[i]);
        }
    }
}

// The part of the slot array a slot hand-off copies.
constexpr size_t SLOT_BYTES = support::CARRIED_SLOTS_USED * sizeof(void*);
static_assert(support::CARRIED_SLOTS_USED <= MAX_CARRIERS);

// Gives every slot of the plan a record on the calling thread (its own), so
// that a receiver never finds an empty slot of the giver's: a slot still
// empty is filled by an exchange with an empty box and back.
void ready_slots(const Plan& plan, void** slots) {
    for (size_t i = 0; i < plan.count; i++) {
        if (slots[plan.slots[i]]) [[likely]]
            continue;
        const module::ThreadCarry& e = *plan.carriers[i];
        void* box = nullptr;
        e.exchange(&box);
        e.exchange(&box);
        e.discard(box);
    }
}

}  // namespace

void take_into(Carried& c) {
    if (c.full) fatal("fiber state carried twice");
    void** mine = support::t_carried_slots;
    // The receiver of a slot hand-off gives the state back: its own records
    // return to its slots; the giver's slots never changed.
    if (c.borrowed) {
        std::memcpy(mine, c.saved, SLOT_BYTES);
        c.borrowed = false;
        c.full = true;
        return;
    }
    const List& list = current();
    // Boxes kept from another carrier list are not this list's.
    if (c.list != &list) {
        release(c);
        c.plan = nullptr;
    }
    if (!c.plan) c.plan = &plan_of(list);
    const Plan& plan = *static_cast<const Plan*>(c.plan);
    c.list = &list;
    c.full = true;
    if (plan.whole && c.keep) {
        ready_slots(plan, mine);
        c.direct = true;
        c.source = mine;
        return;
    }
    c.direct = false;
    if (plan.slotted_only) {
        exchange_slots(plan, c.boxes);
        return;
    }
    for (size_t i = 0; i < plan.count; i++) {
        const module::ThreadCarry& e = *plan.carriers[i];
        if (exchanges(e))
            e.exchange(&c.boxes[i]);
        else
            c.boxes[i] = e.take();
    }
}

void put_from(Carried& c) {
    if (!c.full) return;
    if (c.direct) {
        c.full = false;
        void** mine = support::t_carried_slots;
        // The state came back (or never left): the slots hold it already.
        if (c.source == mine) return;
        std::memcpy(c.saved, mine, SLOT_BYTES);
        std::memcpy(mine, c.source, SLOT_BYTES);
        c.borrowed = true;
        return;
    }
    const Plan& plan = *static_cast<const Plan*>(c.plan);
    for (size_t i = 0; i < plan.count; i++) {
        const module::ThreadCarry& e = *plan.carriers[i];
        if (exchanges(e)) {
            e.exchange(&c.boxes[i]);
            if (!c.keep) {
                e.discard(c.boxes[i]);
                c.boxes[i] = nullptr;
            }
        } else {
            e.put(c.boxes[i]);
            c.boxes[i] = nullptr;
        }
    }
    if (!c.keep) {
        c.list = nullptr;
        c.plan = nullptr;
    }
    c.full = false;
}

Captured capture_for_thread() {
    const List& list = current();
    Captured c;
    c.list = &list;
    for (const module::ThreadCarry& e : list)
        if (e.capture && e.install) c.copies.push_back(e.capture());
    return c;
}

namespace {
template <class Apply>
void each_copy(Captured& c, Apply apply) {
    if (!c.list) return;
    const List& list = *static_cast<const List*>(c.list);
    size_t i = 0;
    for (const module::ThreadCarry& e : list)
        if (e.capture && e.install) apply(e, c.copies[i++]);
    c.copies.clear();
    c.list = nullptr;
}
}  // namespace

void install_captured(Captured& c) {
    each_copy(c, [](const module::ThreadCarry& e, void* copy) { e.install(copy); });
}

void drop_captured(Captured& c) {
    each_copy(c, [](const module::ThreadCarry& e, void* copy) {
        if (e.drop) e.drop(copy);
    });
}

}  // namespace tavun::fiber
