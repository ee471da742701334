// Call frames at every compiled call, a runtime raise caught by a try frame,
// and a silenced runtime warning. Each benchmark checks its result.
#include <benchmark/benchmark.h>

#include <csetjmp>

#include "diag/diag.h"
#include "errors/errors.h"
#include "value/pval.h"

using namespace tavun;

static void BM_PushPopCallFrame(benchmark::State& state) {
    static const char name[] = "Cart::total";
    static const char file[] = "/srv/cart.php";
    tavun_restore_call_stack_depth(0);
    tavun_push_call_frame(nullptr, 0, file, sizeof file - 1, 1);
    for (auto _ : state) {
        tavun_push_call_frame(name, sizeof name - 1, file, sizeof file - 1, 10);
        tavun_update_current_line(11);
        tavun_pop_call_frame();
    }
    if (tavun_get_call_stack_depth() != 1) state.SkipWithError("unbalanced frames");
    tavun_restore_call_stack_depth(0);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PushPopCallFrame);

namespace {
thread_local jmp_buf* t_target = nullptr;
void bench_throw(Pval v) {
    tavun_set_thrown_val(v);
    longjmp(*t_target, 1);
}
Pval failing_builtin() {
    return errors::boundary([]() -> Pval { errors::throw_error("ValueError", "Argument #1 must be positive"); });
}
}  // namespace

// The whole path of a runtime failure: Raise, boundary, the exception object
// with its trace, the throw routine, the catch.
static void BM_RuntimeRaiseCaught(benchmark::State& state) {
    tavun_register_throw_handler(bench_throw);
    tavun_restore_call_stack_depth(0);
    tavun_push_call_frame(nullptr, 0, "/srv/index.php", 14, 1);
    tavun_push_call_frame("f", 1, "/srv/f.php", 10, 3);
    int64_t caught = 0;
    for (auto _ : state) {
        jmp_buf target;
        t_target = &target;
        if (setjmp(target) == 0)
            failing_builtin();
        else
            caught++;
    }
    if (caught != static_cast<int64_t>(state.iterations())) state.SkipWithError("missed a throw");
    tavun_restore_call_stack_depth(0);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RuntimeRaiseCaught);

static void BM_SilencedWarning(benchmark::State& state) {
    tavun_silence_begin();
    for (auto _ : state) diag::warning("Undefined array key \"x\"");
    tavun_silence_end(value::null());
    if (!diag::last_error()) state.SkipWithError("no last error");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SilencedWarning);
