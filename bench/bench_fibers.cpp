// A fiber switch (resume into the fiber and suspend back out: two hand-offs)
// and a PHP thread's spawn and join, on a heap-bound thread with its mutator.
// bench/compare_php_fibers.sh times php-cli's Fiber beside them.
#include <benchmark/benchmark.h>

#include <memory>

#include "gc/binding.h"
#include "gc/finalize.h"
#include "gc/fibers/fibers.h"
#include "gc/shared_heap.h"
#include "gc/world.h"
#include "compiled.h"

using namespace tavun::compiled;

namespace {

// function () { while (true) Fiber::suspend(1); }
Pval suspend_forever(Pval) {
    for (;;) tavun_fiber_suspend(integer(1));
}
Pval identity(Pval x) { return x; }

// A collector heap of its own, bound to the benchmark's thread.
struct Bound {
    std::shared_ptr<tavun::gc::world::World> world =
        tavun::gc::world::World::create(std::make_shared<tavun::gc::finalize::Queue>());
    Bound() {
        register_program();
        register_function("suspend_forever", suspend_forever, 1);
        register_function("identity", identity, 1);
        tavun::gc::COMPILER_MUTATOR.emplace(world->register_mutator());
        tavun::gc::allocation::bind_heap(tavun::gc::shared::SharedHeap::create(world).heap);
    }
    ~Bound() {
        tavun::gc::fibers::shutdown_domains();
        tavun::gc::fibers::remove_domain(tavun::gc::fibers::current_domain_key());
        tavun::gc::allocation::take_heap();
        tavun::gc::COMPILER_MUTATOR.reset();
    }
};

void BM_FiberSwitch(benchmark::State& state) {
    Bound b;
    Pval f = tavun_fiber_create(str("suspend_forever"));
    if (tavun_fiber_start(f, null()).payload != 1) state.SkipWithError("start did not suspend with 1");
    int64_t sum = 0;
    for (auto _ : state) sum += static_cast<int64_t>(tavun_fiber_resume(f, null()).payload);
    if (sum != static_cast<int64_t>(state.iterations())) state.SkipWithError("wrong suspended values");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FiberSwitch);

void BM_ThreadSpawnJoin(benchmark::State& state) {
    Bound b;
    int64_t i = 0, sum = 0, want = 0;
    for (auto _ : state) {
        Pval t = tavun_thread_spawn(str("identity"), integer(i));
        sum += static_cast<int64_t>(tavun_thread_join(t).payload);
        want += i++;
    }
    if (sum != want) state.SkipWithError("wrong thread results");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ThreadSpawnJoin);

}  // namespace
