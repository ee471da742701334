#include "gc/globals.h"

#include <cstring>

#include "gc/alloc.h"
#include "gc/binding.h"
#include "gc/protocol.h"
#include "gc/roots.h"
#include "gc/shared_heap.h"
#include "gc/startup.h"
#include "value/array.h"

namespace tavun::gc::hooks {

namespace {

struct Attachment {
    bool attached = false;
    shared::SharedHeap* heap = nullptr;
    void* area = nullptr;
};
thread_local Attachment t_attachment;

startup::GlobalsLayout required_layout() {
    auto layout = startup::globals_layout();
    if (!layout) protocol_failure("GC globals require a registered layout; recompile the program");
    return *layout;
}

// A heap area of n = ceil(size / 16) slots: every slot null, then the first
// count slots absent.
void* heap_area(const startup::GlobalsLayout& layout) {
    uint64_t n = (layout.size + 15) / 16;
    Pval* slots = alloc_value_slots(n);
    for (uint64_t i = 0; i < layout.count; i++) slots[i] = Pval{0, TAVUN_T_ABSENT};
    return slots;
}

// Marks an array held in a global slot shared (the copy-on-write flag), so a
// write through another holder separates first.
// Only an unmarked block is written: threads that copy the same source
// after it was marked (share_globals) then only read it.
void share_slot(Pval* slot) {
    if (type_code(*slot) == TAVUN_T_ARRAY && slot->payload && !value::array_block(*slot)->shared)
        value::array_block(*slot)->shared = 1;
}

}  // namespace

Area current_globals() {
    if (Area attached = attached_globals(); attached.found) return attached;
    auto current = startup::registry().globals_current.load(std::memory_order_acquire);
    if (!current) return {false, nullptr};
    void* area = current();
    return {area != nullptr, area};
}

Area attached_globals() {
    shared::SharedHeap* heap = allocation::active_heap_core();
    if (heap && t_attachment.attached && t_attachment.heap == heap) return {true, t_attachment.area};
    return {false, nullptr};
}

void attach_globals(void* area) {
    if (shared::SharedHeap* heap = allocation::active_heap_core()) t_attachment = {true, heap, area};
    if (auto attach = startup::registry().globals_attach.load(std::memory_order_acquire)) attach(area);
}

void attach_fresh_globals() {
    if (allocation::has_heap()) {
        if (!startup::registry().globals_current.load(std::memory_order_acquire)) return;
        attach_globals(heap_area(required_layout()));
        return;
    }
    auto fresh = startup::registry().globals_fresh.load(std::memory_order_acquire);
    if (!fresh) return;
    attach_globals(fresh());
}

void share_globals(void* source) {
    if (allocation::has_heap()) {
        Pval* slots = static_cast<Pval*>(source);
        for (uint64_t i = 0, n = required_layout().count; i < n; i++) share_slot(&slots[i]);
        return;
    }
    visit_globals(source, share_slot);
}

Area clone_globals(void* source) {
    // Every array in the source is marked shared before its slots are copied:
    // the copy and the original then hold the same blocks, and a write on
    // either thread must separate instead of changing the block in place.
    if (allocation::has_heap()) {
        startup::GlobalsLayout layout = required_layout();
        Pval* slots = static_cast<Pval*>(source);
        for (uint64_t i = 0; i < layout.count; i++) share_slot(&slots[i]);
        void* copy = heap_area(layout);
        std::memcpy(copy, source, layout.count * 16);
        return {true, copy};
    }
    auto clone = startup::registry().globals_clone.load(std::memory_order_acquire);
    if (!clone) return {false, nullptr};
    visit_globals(source, share_slot);
    return {true, clone(source)};
}

bool visit_globals(void* area, TavunGlobalSlotFn fn) {
    auto visit = startup::registry().globals_visit.load(std::memory_order_acquire);
    if (!visit) return false;
    visit(area, fn);
    return true;
}

void clear_attachment() { t_attachment = {}; }

}  // namespace tavun::gc::hooks

namespace tavun::gc::allocation {

WorkerStart reserve_worker(bool clone, void* source, const Pval* values, size_t count) {
    WorkerStart w;
    std::shared_ptr<shared::SharedHeap> heap = active_heap();
    if (!heap) return w;
    PublishedRoots snapshot;
    if (clone) {
        hooks::Area copy = hooks::clone_globals(source);
        if (!copy.found) protocol_failure("GC HTTP worker requires compiler globals cloning");
        w.cloned = true;
        w.area = copy.area;
        snapshot = global_roots(copy.area);
    }
    for (size_t i = 0; i < count; i++) snapshot.pin(values[i]);
    w.reservation.emplace(heap->world_ptr()->reserve_mutator(std::move(snapshot)));
    w.values.assign(values, values + count);
    w.heap = std::move(heap);
    return w;
}

}  // namespace tavun::gc::allocation
