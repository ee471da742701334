// A world with a shared heap bound to the calling thread, a registered
// mutator, and helpers to collect and to keep values rooted.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "gc/binding.h"
#include "gc/finalize.h"
#include "gc/roots.h"
#include "gc/shared_heap.h"
#include "gc/world.h"
#include "value/pval.h"

namespace heapfix {

using namespace tavun;
using gc::shared::SharedHeap;

// Binds a fresh heap (and a mutator of its world) to the calling thread.
struct Bound {
    std::shared_ptr<gc::world::World> world;
    std::shared_ptr<SharedHeap> heap;

    explicit Bound(bool enable_schedule = false) {
        world = gc::world::World::create(std::make_shared<gc::finalize::Queue>());
        gc::shared::NewHeap made = SharedHeap::create(world);
        heap = made.heap;
        gc::COMPILER_MUTATOR.emplace(world->register_mutator());
        gc::allocation::bind_heap(heap);
        if (enable_schedule) {
            auto g = heap->lock();
            heap->schedule().enable(heap->core().live_bytes());
        }
    }
    ~Bound() {
        gc::allocation::take_heap();
        gc::COMPILER_MUTATOR.reset();
        heap.reset();
    }

    // Publishes this thread's roots, parks, stops the world, collects.
    gc::HeapSnapshot collect() {
        gc::HeapSnapshot result{};
        gc::world::Mutator& m = *gc::current_mutator();
        gc::world::ParkResult parked = m.park(gc::publish_current_thread_roots());
        EXPECT_TRUE(parked) << (parked.error ? parked.error : "");
        {
            auto request = world->request();
            EXPECT_TRUE(request.has_value());
            if (request) {
                auto stopped = request->wait_stop();
                EXPECT_TRUE(stopped.has_value());
                if (stopped) {
                    auto r = heap->collect(*stopped);
                    EXPECT_EQ(r.error, nullptr);
                    result = r.words;
                }
            }
        }
        parked.parked.reset();
        return result;
    }

    gc::HeapSnapshot snapshot() {
        gc::HeapSnapshot result{};
        gc::world::Mutator& m = *gc::current_mutator();
        gc::world::ParkResult parked = m.park(gc::publish_current_thread_roots());
        {
            auto request = world->request();
            if (request) {
                auto stopped = request->wait_stop();
                if (stopped) result = heap->snapshot(*stopped).words;
            }
        }
        parked.parked.reset();
        return result;
    }
};

// Value slots on the shadow stack for the life of the scope.
struct Rooted {
    uint64_t depth;
    std::vector<Pval> slots;
    explicit Rooted(size_t n) : slots(n, Pval{0, TAVUN_T_NULL}) {
        depth = gc::shadow_stack::enter();
        for (Pval& p : slots) gc::shadow_stack::slot(&p);
    }
    ~Rooted() { gc::shadow_stack::restore(depth); }
    Pval& operator[](size_t i) { return slots[i]; }
};

}  // namespace heapfix
