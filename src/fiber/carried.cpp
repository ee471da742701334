#include "fiber/carried.h"

#include <atomic>
#include <memory>
#include <mutex>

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
struct Plan {
    const List* list;
    size_t count = 0;
    const module::ThreadCarry* carriers[MAX_CARRIERS] = {};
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
    for (const module::ThreadCarry& e : list)
        if (carries(e)) made->carriers[made->count++] = &e;
    plans->push_back(std::move(made));
    latest.store(plans->back().get(), std::memory_order_release);
    return *plans->back();
}

}  // namespace

void take_into(Carried& c) {
    if (c.full) fatal("fiber state carried twice");
    const List& list = current();
    // Boxes kept from another carrier list are not this list's.
    if (c.list != &list) {
        release(c);
        c.plan = nullptr;
    }
    if (!c.plan) c.plan = &plan_of(list);
    const Plan& plan = *static_cast<const Plan*>(c.plan);
    for (size_t i = 0; i < plan.count; i++) {
        const module::ThreadCarry& e = *plan.carriers[i];
        if (exchanges(e))
            e.exchange(&c.boxes[i]);
        else
            c.boxes[i] = e.take();
    }
    c.list = &list;
    c.full = true;
}

void put_from(Carried& c) {
    if (!c.full) return;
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
