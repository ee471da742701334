// Helpers of the run suite: compiled entries registered as callables that
// record their calls, and a fresh UI thread per test (the context, the
// timers and the queue's heap-less share are per thread or drained whole).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "callable/callable.h"
#include "gc/binding.h"
#include "gc/finalize.h"
#include "gc/schedule.h"
#include "gc/shared_heap.h"
#include "gc/world.h"
#include "support/test_guards.h"
#include "tavun.h"
#include "ui/mod/frame.h"
#include "ui/mod/tree.h"
#include "value/pval.h"

namespace runtest {

using namespace tavun;
using namespace tavun::ui;

// What the recording entries saw, on the thread that ran them.
struct Seen {
    std::string who;
    int64_t arg = -1;  // -1: called without an argument
    uint32_t type = 0;
};
inline thread_local std::vector<Seen> t_seen;

template <int N>
Pval record0() {
    t_seen.push_back({"r" + std::to_string(N), -1, 0});
    return value::integer(N);
}
template <int N>
Pval record1(Pval a) {
    t_seen.push_back({"r" + std::to_string(N), type_code(a) == TAVUN_T_ABSENT ? -1 : value::int_of(a), type_code(a)});
    return value::integer(N);
}
inline Pval throws0() {
    t_seen.push_back({"throw", -1, 0});
    testsupport::test_throw_routine(value::from_str("thrown by a task"));
}

template <class F>
Pval entry(F* f, uint32_t arity) {
    callable::register_entry(reinterpret_cast<const void*>(f), arity, 0);
    return value::integer(static_cast<int64_t>(reinterpret_cast<uintptr_t>(f)));
}

inline void on_fresh_thread(const std::function<void()>& body) {
    testsupport::install_test_guards();
    std::thread t([&] {
        t_seen.clear();
        body();
    });
    t.join();
}

inline std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const Seen& s : t_seen) out.push_back(s.who);
    return out;
}

inline WidgetId make(WidgetKind k) { return insert_widget(make_kind(k)); }

// The calling thread bound to a fresh heap, until the scope ends.
class BoundHeap {
public:
    BoundHeap() {
        world_ = tavun::gc::world::World::create(std::make_shared<tavun::gc::finalize::Queue>());
        heap_ = tavun::gc::shared::SharedHeap::create(world_).heap;
        tavun::gc::COMPILER_MUTATOR.emplace(world_->register_mutator());
        tavun::gc::allocation::bind_heap(heap_);
        auto g = heap_->lock();
        heap_->schedule().enable(heap_->core().live_bytes());
    }
    ~BoundHeap() {
        tavun::gc::allocation::set_collect_at_every_safepoint(false);
        tavun::gc::allocation::take_heap();
        tavun::gc::COMPILER_MUTATOR.reset();
        heap_.reset();
        world_.reset();
    }
    uint64_t collect_and_measure() {
        tavun::gc::allocation::set_collect_at_every_safepoint(true);
        tavun_gc_safepoint();
        tavun::gc::allocation::set_collect_at_every_safepoint(false);
        auto g = heap_->lock();
        return heap_->core().live_bytes();
    }
    const void* id() const { return heap_.get(); }
    const std::shared_ptr<tavun::gc::world::World>& world() const { return world_; }
    const std::shared_ptr<tavun::gc::shared::SharedHeap>& heap() const { return heap_; }
    // The collections the heap's schedule has run.
    uint64_t collections() { return heap_->schedule().collections(); }

private:
    std::shared_ptr<tavun::gc::world::World> world_;
    std::shared_ptr<tavun::gc::shared::SharedHeap> heap_;
};

}  // namespace runtest
