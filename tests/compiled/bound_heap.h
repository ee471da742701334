// A thread bound to a collector heap of its own, with its own mutator and the
// program binding: the fixture of the compiled-code tests that collect while
// compiled frames hold values. Replacing the mutator the thread had makes its
// next root frame take the entry point.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "compiled.h"
#include "gc/binding.h"
#include "gc/schedule.h"
#include "gc/shared_heap.h"
#include "gc/world.h"

namespace compiled_test {

class BoundHeap : public ::testing::Test {
protected:
    void SetUp() override {
        register_program();
        world_ = tavun::gc::world::World::create(nullptr);
        tavun::gc::COMPILER_MUTATOR.emplace(world_->register_mutator());
        tavun::gc::allocation::bind_heap(tavun::gc::shared::SharedHeap::create(world_).heap);
        tavun::gc::shared::SharedHeap& heap = *tavun::gc::allocation::active_heap_core();
        auto g = heap.lock();
        heap.schedule().enable(heap.core().live_bytes());
    }
    void TearDown() override {
        tavun::gc::allocation::set_collect_at_every_safepoint(false);
        tavun::gc::allocation::take_heap();
        tavun::gc::COMPILER_MUTATOR.reset();
        world_.reset();
    }
    static uint64_t collections() {
        uint64_t c[3] = {};
        tavun_gc_counters(TAVUN_GC_COUNTERS_VERSION, c, 3);
        return c[0];
    }
    std::shared_ptr<tavun::gc::world::World> world_;
};

}  // namespace compiled_test
