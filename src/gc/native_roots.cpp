#include "gc/native_roots.h"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

#include "gc/binding.h"
#include "gc/parked_call.h"
#include "gc/protocol.h"
#include "gc/roots.h"
#include "support/fatal.h"

namespace tavun::gc::native_roots {

namespace {

struct Record {
    std::vector<Pval> values;
    HeapRef heap;  // keeps the heap alive while the set is enrolled
};

struct Registry {
    std::mutex lock;
    std::map<uint64_t, Record> sets;
};

// Never destroyed: callbacks may release their sets during process exit.
Registry& registry() {
    static auto* r = new Registry;
    return *r;
}

std::atomic<uint64_t> g_next_id{1};
std::atomic<HeapSource> g_heap_source{nullptr};

}  // namespace

void set_heap_source(HeapSource source) { g_heap_source.store(source, std::memory_order_release); }

HeapRef current_heap() {
    HeapSource s = g_heap_source.load(std::memory_order_acquire);
    if (s) return s();
    return allocation::active_heap();
}

std::optional<Lease> enroll(const Pval* values, uint64_t count) {
    HeapRef heap = current_heap();
    if (!heap) return std::nullopt;
    uint64_t id = g_next_id.fetch_add(1, std::memory_order_relaxed);
    if (id == UINT64_MAX) protocol_failure("native root IDs exhausted");
    Record rec{std::vector<Pval>(values, values + count), heap};
    const void* identity = heap.get();
    {
        std::lock_guard<std::mutex> g(registry().lock);
        registry().sets.emplace(id, std::move(rec));
    }
    return std::optional<Lease>(std::in_place, id, identity);
}

void release(uint64_t id) {
    Record removed;
    {
        std::lock_guard<std::mutex> g(registry().lock);
        auto& sets = registry().sets;
        auto it = sets.find(id);
        if (it == sets.end()) return;
        removed = std::move(it->second);
        sets.erase(it);
    }
    // `removed` drops its values and its heap reference here, unlocked: the
    // last heap reference may release the heap.
}

void Lease::assert_current() const {
    HeapRef heap = current_heap();
    if (!heap || heap.get() != heap_) protocol_failure("native callback outside its enrolled GC heap");
}

void append_roots(const void* heap, std::vector<uint64_t>& edges) {
    std::lock_guard<std::mutex> g(registry().lock);
    for (const auto& [id, rec] : registry().sets) {
        if (rec.heap.get() != heap) continue;
        for (Pval v : rec.values) value_edge(v, edges);
    }
}

size_t live_sets() {
    std::lock_guard<std::mutex> g(registry().lock);
    return registry().sets.size();
}

void set_next_id_for_test(uint64_t next) { g_next_id.store(next, std::memory_order_relaxed); }

}  // namespace tavun::gc::native_roots

namespace tavun::gc::http {

std::optional<Lease> enter_request_roots(const Pval* values, uint64_t count) {
    if (!native_roots::current_heap()) return std::nullopt;
    uint64_t checkpoint = shadow_stack::enter();
    for (uint64_t i = 0; i < count; i++) shadow_stack::pin(values[i]);
    return std::optional<Lease>(std::in_place, checkpoint, shadow_stack::frame_id(checkpoint));
}

void Lease::release() {
    if (!live_) return;
    live_ = false;
    // An unwind may have restored the stack below the frame already, and a
    // later frame may sit at the same index: only our own id counts.
    if (shadow_stack::frame_id(checkpoint_) != frame_id_ || shadow_stack::depth() <= checkpoint_) return;
    if (const char* err = shadow_stack::restore(checkpoint_)) fatal(err);
}

Waiting::Waiting() { allocation::set_in_parked_call(true); }
Waiting::~Waiting() { allocation::set_in_parked_call(false); }

}  // namespace tavun::gc::http
