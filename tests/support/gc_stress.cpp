// Collector stress for the suites of TAVUN_GC_STRESS_SUITES. With
// TAVUN_GC_STRESS set, the test process runs bound to a collector heap (a
// world, a registered mutator, the schedule enabled), so the values the
// tests make live in that heap, and the heap's stress mode collects at every
// safepoint and verifies every edge afterwards. The tests hold the values
// they keep across calls in rooted slots (support/rooted.h), which pass a
// safepoint after each store, so collections run inside the test bodies;
// one more safepoint comes after each test, once its locals are gone: what
// must survive then is what the runtime keeps itself (registries,
// constants, native root sets), and every edge from it must still reach a
// live block. Without TAVUN_GC_STRESS this file does nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "gc/binding.h"
#include "gc/finalize.h"
#include "gc/shared_heap.h"
#include "gc/world.h"
#include "tavun.h"

namespace {

using namespace tavun;

class StressHeap final : public testing::Environment {
public:
    void SetUp() override {
        world_ = gc::world::World::create(std::make_shared<gc::finalize::Queue>());
        heap_ = gc::shared::SharedHeap::create(world_).heap;
        gc::COMPILER_MUTATOR.emplace(world_->register_mutator());
        gc::allocation::bind_heap(heap_);
        auto g = heap_->lock();
        heap_->schedule().enable(heap_->core().live_bytes());
    }
    void TearDown() override {
        tavun_gc_safepoint();
        gc::allocation::take_heap();
        gc::COMPILER_MUTATOR.reset();
        heap_.reset();
        world_.reset();
    }

private:
    std::shared_ptr<gc::world::World> world_;
    std::shared_ptr<gc::shared::SharedHeap> heap_;
};

// A test that ends inside a native borrow (a throw that skipped the frame
// restoring it) would leave every later safepoint without a collection, so
// the run ends there, naming the test.
class SafepointAfterEachTest final : public testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo& t) override {
        if (uint64_t depth = tavun_gc_native_depth()) {
            std::fprintf(stderr, "gc stress: %s.%s ended inside a native borrow (depth %llu)\n", t.test_suite_name(),
                         t.name(), static_cast<unsigned long long>(depth));
            std::abort();
        }
        tavun_gc_safepoint();
    }
};

const bool registered = [] {
    const char* v = std::getenv("TAVUN_GC_STRESS");
    if (!v || !*v || std::strcmp(v, "0") == 0) return false;
    testing::AddGlobalTestEnvironment(new StressHeap);
    testing::UnitTest::GetInstance()->listeners().Append(new SafepointAfterEachTest);
    return true;
}();

}  // namespace
