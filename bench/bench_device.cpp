// The device hub: event post-to-deliver latency on a script thread with an
// empty queue and with 10 000 events of another target queued (each drain
// walks past them), and the device JSON codec on a document of device
// values, beside php-cli's json_encode and json_decode of the same document
// (bench/compare_php_device.sh).
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "callable/callable.h"
#include "device/events.h"
#include "device/json.h"
#include "gc/native_roots.h"
#include "module/module.h"
#include "value/pval.h"

using namespace tavun;

namespace {

// One slot per thread. heap_of_thread hands out the calling thread's own, so a thread must fill
// its slot before it captures a callback, as both threads below do.
thread_local gc::native_roots::HeapRef t_heap;
gc::native_roots::HeapRef heap_of_thread() { return t_heap; }

uint64_t g_delivered = 0;
Pval count_one(Pval) {
    ++g_delivered;
    return value::null();
}

// The benchmark's callbacks never throw.
Pval plain_guard(const void* entry, Pval* slots, uint32_t arity, uint32_t* threw) {
    *threw = 0;
    return callable::call_with_arity(entry, arity, slots, arity);
}

void setup_once() {
    // The benchmark function is entered more than once, for each argument and while the library
    // looks for an iteration count. The static initialiser makes the registration run a single
    // time in the process.
    static bool done = [] {
        module::register_all();
        // 11 is the length of the name and the last 1 is the number of parameters of count_one.
        tavun_register_function("bench_count", 11, reinterpret_cast<const void*>(&count_one), 1);
        gc::native_roots::set_heap_source(heap_of_thread);
        callable::set_native_call_guard(&plain_guard);
        return true;
    }();
    (void)done;
}

void BM_EventPostToDeliver(benchmark::State& state) {
    setup_once();
    t_heap = std::make_shared<int>(0);
    device::Callback cb = device::Callback::capture(value::from_str("bench_count"));
    // Events of another script thread (another target), which stays alive
    // and never drains: they stay queued.
    std::mutex lock;
    // Serves both directions: the other thread signals that foreign is filled, and later this
    // thread signals finish. Each wait has its own predicate, so a stray wake-up does no harm.
    std::condition_variable cv;
    std::optional<device::Callback> foreign;
    bool finish = false;
    std::thread other([&] {
        t_heap = std::make_shared<int>(0);
        // Held from before the capture until the wait lets go of it, so this thread can see
        // foreign only once it is complete.
        std::unique_lock<std::mutex> g(lock);
        foreign = device::Callback::capture(value::from_str("bench_count"));
        cv.notify_all();
        cv.wait(g, [&] { return finish; });
        // Dropped on the thread that captured it, while that thread's heap slot is still filled.
        foreign.reset();
        t_heap.reset();
    });
    {
        std::unique_lock<std::mutex> g(lock);
        cv.wait(g, [&] { return foreign.has_value(); });
    }
    // With the argument 10000 this queues 10000 events for the other thread, with 0 none. Reading
    // foreign without the lock works because its owner sleeps until finish is set.
    for (int64_t i = 0; i < state.range(0); ++i) device::post_callback(*foreign, {device::DVal(i)});
    // The counter is global and keeps its value from an earlier run of this function, so it must
    // start from zero for the comparison below.
    g_delivered = 0;
    for (auto _ : state) {
        device::post_callback(cb, {device::DVal(int64_t{1})});
        benchmark::DoNotOptimize(device::drain());
    }
    if (g_delivered != static_cast<uint64_t>(state.iterations())) state.SkipWithError("events lost");
    // Exactly the foreign events must remain: fewer means drain took some that belong to the other
    // thread, more means some of this thread's own were left behind.
    if (device::queued_events() != static_cast<size_t>(state.range(0))) state.SkipWithError("foreign events lost");
    state.SetItemsProcessed(state.iterations());
    {
        // Set under the lock, so the other thread can't test the flag, find it false and then
        // sleep through the notification.
        std::lock_guard<std::mutex> g(lock);
        finish = true;
    }
    cv.notify_all();
    // The thread uses lock, cv, foreign and finish by reference, so it must have ended before they
    // go out of scope.
    other.join();
    device::close_receiver();
    t_heap.reset();
}
BENCHMARK(BM_EventPostToDeliver)->Arg(0)->Arg(10000);

// The same document as compare_php_device.sh builds: 20 000 records.
device::DVal document() {
    device::DList records;
    for (int64_t i = 0; i < 20000; ++i) {
        // Each record mixes an integer, a double, a boolean, a list and strings. The text field
        // has a two-byte UTF-8 character, quotes and a newline, so the codec's escaping is
        // exercised too.
        records.push_back(device::DVal::map({
            {"id", device::DVal(i)},
            {"name", device::DVal("sensor-" + std::to_string(i))},
            {"value", device::DVal(static_cast<double>(i) * 0.25 + 0.1)},
            {"ok", device::DVal(i % 2 == 0)},
            {"tags", device::DVal(device::DList{device::DVal("alpha"), device::DVal("beta")})},
            {"text", device::DVal(std::string("caf\xc3\xa9 \"quoted\"\n"))},
        }));
    }
    return device::DVal(std::move(records));
}

void BM_DeviceJsonEncode(benchmark::State& state) {
    device::DVal doc = document();
    size_t bytes = 0;
    for (auto _ : state) {
        std::string text = device::json::encode(doc);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    // A floor and not an exact size: 20000 records at 50 bytes each would already reach it, so
    // only a badly cut output falls below.
    if (bytes < 1000000) state.SkipWithError("document too small");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeviceJsonEncode)->Unit(benchmark::kMillisecond);

void BM_DeviceJsonDecode(benchmark::State& state) {
    // The input is this codec's own output, so a change in the encoder also changes what this
    // benchmark reads.
    std::string text = device::json::encode(document());
    for (auto _ : state) {
        auto v = device::json::decode(text);
        if (!std::holds_alternative<device::DVal>(v)) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeviceJsonDecode)->Unit(benchmark::kMillisecond);

}  // namespace
