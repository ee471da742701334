// process_run: starting and waiting for `true`, and capturing 16 MiB of
// standard output (the largest output limit). bench/compare_php_process.sh
// times the same runs with php-cli's proc_open.
//
// Every iteration runs in a request scope of its own, so its results live in
// the request arena and are released at the scope's end.
#include <benchmark/benchmark.h>

#include "arena/arena.h"
#include "tavun.h"
#include "value/array.h"
#include "value/pval.h"

using namespace tavun;

namespace {

Pval list_of(std::initializer_list<Pval> items) {
    TavunArray a = TavunArray::with_capacity(items.size());
    for (Pval v : items) a.push(v);
    return value::from_array(a);
}

void BM_ProcessRunTrue(benchmark::State& state) {
    for (auto _ : state) {
        arena::begin_request_scope();
        Pval r = tavun_fn_process_run(value::from_str("true"), value::null(), value::null());
        if (value::array_block(r)->get(value::from_str("ok")).payload != 1) state.SkipWithError("run failed");
        arena::end_request_scope();
    }
    state.SetItemsProcessed(state.iterations());  // one item: one run
}

void BM_ProcessRunCapture16MiB(benchmark::State& state) {
    for (auto _ : state) {
        arena::begin_request_scope();
        Pval args = list_of({value::from_str("-c"), value::integer(16777216), value::from_str("/dev/zero")});
        TavunArray o = TavunArray::with_capacity(1);
        o.set(value::from_str("output_limit"), value::integer(16777216));
        Pval r = tavun_fn_process_run(value::from_str("head"), args, value::from_array(o));
        Pval out = value::array_block(r)->get(value::from_str("stdout"));
        if (value::string_bytes(out).size() != 16777216) state.SkipWithError("short capture");
        arena::end_request_scope();
    }
    state.SetItemsProcessed(state.iterations());  // one item: one run
}

}  // namespace

BENCHMARK(BM_ProcessRunTrue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessRunCapture16MiB)->Unit(benchmark::kMillisecond);
