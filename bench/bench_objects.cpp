// Objects and calls as compiled code reaches them: a method called by name
// (the dynamic-call entry, without and with a call site's cache), a property read by name, a read through a
// per-call-site slot table, a callable by function name and an instanceof of a
// class named at run time. Each benchmark checks its result.
// bench/compare_php_objects.sh runs the same loops in php-cli.
#include <benchmark/benchmark.h>

#include <cstring>

#include "compiled.h"
#include "objects/object.h"
#include "tavun.h"
#include "value/pval.h"

using namespace tavun;

namespace {

constexpr uint32_t POINT = 1, POINT3 = 2;

Pval get_x(Pval self) { return tavun_object_get_prop(self.payload, self.tag, 0); }
Pval add(Pval a, Pval b) { return value::integer(value::int_of(a) + value::int_of(b)); }

void register_once() {
    static bool done = false;
    if (done) return;
    done = true;
    // The program binding's guards: the runtime calls compiled entries only
    // through the native call guard.
    register_program();
    tavun_register_class(POINT, "Point", 5, 0, "+x\n+y", 5, "", 0, 0);
    tavun_register_class(POINT3, "Point3", 6, static_cast<int32_t>(POINT), "+x\tPoint\n+y\tPoint\n+z", 16, "", 0, 0);
    for (uint32_t id : {POINT, POINT3})
        tavun_register_method_gc(id, "getX", 4, reinterpret_cast<const void*>(&get_x), 1, 0, TAVUN_FUNCTION_GC_ABI);
    tavun_register_function_gc("add", 3, reinterpret_cast<const void*>(&add), 2, TAVUN_FUNCTION_GC_ABI);
}

Pval point(int64_t x) {
    Pval p = tavun_new_object(POINT3, 3, "Point3", 6);
    tavun_object_set_prop(p.payload, p.tag, 0, value::integer(x));
    return p;
}

void BM_MethodCallByName(benchmark::State& state) {
    register_once();
    Pval p = point(3);
    int64_t sum = 0;
    for (auto _ : state) sum += value::int_of(tavun_call_method_dynamic(p, "getX", 4, nullptr, 0));
    if (sum != 3 * static_cast<int64_t>(state.iterations())) state.SkipWithError("wrong sum");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MethodCallByName);

// The same call through the call site's own cache (a literal name).
void BM_MethodCallByNameSite(benchmark::State& state) {
    register_once();
    Pval p = point(3);
    static TavunMethodSite site;
    int64_t sum = 0;
    for (auto _ : state) sum += value::int_of(tavun_call_method_dynamic_site(&site, p, "getX", 4, nullptr, 0));
    if (sum != 3 * static_cast<int64_t>(state.iterations())) state.SkipWithError("wrong sum");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MethodCallByNameSite);

// The same as compiled code makes it (compiled.h's method_call_named): the
// cached method called directly once the site holds it.
void BM_MethodCallByNameDirect(benchmark::State& state) {
    register_once();
    Pval p = point(3);
    static TavunMethodSite site;
    int64_t sum = 0;
    for (auto _ : state) sum += value::int_of(tavun::compiled::method_call_named(site, p, "getX"));
    if (sum != 3 * static_cast<int64_t>(state.iterations())) state.SkipWithError("wrong sum");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MethodCallByNameDirect);

void BM_PropertyReadByName(benchmark::State& state) {
    register_once();
    Pval p = point(5);
    int64_t sum = 0;
    for (auto _ : state) sum += value::int_of(tavun_object_get_named(p, "x", 1));
    if (sum != 5 * static_cast<int64_t>(state.iterations())) state.SkipWithError("wrong sum");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PropertyReadByName);

void BM_PropertyReadByCallSite(benchmark::State& state) {
    register_once();
    static const uint32_t site[] = {0xFFFFFFFFu, 0, 0};
    Pval p = point(7);
    int64_t sum = 0;
    for (auto _ : state) sum += value::int_of(tavun_object_get_prop_slot(p, site, 3, "x", 1));
    if (sum != 7 * static_cast<int64_t>(state.iterations())) state.SkipWithError("wrong sum");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PropertyReadByCallSite);

void BM_CallUserFuncByName(benchmark::State& state) {
    register_once();
    Pval name = value::from_str("add");
    Pval args[2] = {value::integer(1), value::integer(2)};
    int64_t sum = 0;
    for (auto _ : state) sum += value::int_of(tavun_call_callable(name, args, 2));
    if (sum != 3 * static_cast<int64_t>(state.iterations())) state.SkipWithError("wrong sum");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CallUserFuncByName);

void BM_InstanceofByName(benchmark::State& state) {
    register_once();
    Pval p = point(1);
    int64_t hits = 0;
    for (auto _ : state) hits += tavun_object_is_a(p, "Point", 5);
    if (hits != static_cast<int64_t>(state.iterations())) state.SkipWithError("wrong answer");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InstanceofByName);

}  // namespace
