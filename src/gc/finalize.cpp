/*
 * Collects finalizers under a mutex and hands them over as one batch, which run() then finalizes
 * in key order without holding that mutex.
 */
#include "gc/finalize.h"

#include <algorithm>

#include "support/saturating.h"

namespace tavun::gc::finalize {

void run(Batch batch) {
    std::stable_sort(batch.begin(), batch.end(),
                     [](const auto& a, const auto& b) { return a->order_key() < b->order_key(); });
    for (auto& f : batch) {
        f->finalize();
        // Destroys each finalizer before the next one is finalized.
        f.reset();
    }
}

Queue::~Queue() { run(take_all()); }

void Queue::push(std::unique_ptr<NativeFinalizer> f) {
    std::lock_guard<std::mutex> g(lock_);
    items_.push_back(std::move(f));
}

Batch Queue::take_all() {
    std::lock_guard<std::mutex> g(lock_);
    Batch out;
    out.swap(items_);
    return out;
}

size_t Queue::pending_count() {
    std::lock_guard<std::mutex> g(lock_);
    return items_.size();
}

uint64_t Queue::pending_bytes() {
    std::lock_guard<std::mutex> g(lock_);
    // Counts capacity, not size: three finalizers in a vector of capacity 4 add 64 bytes before
    // their own accounts.
    uint64_t total = 16 * static_cast<uint64_t>(items_.capacity());
    for (const auto& f : items_) {
        uint64_t a = f->gc_account();
        total = sat_add(total, a);
    }
    return total;
}

}  // namespace tavun::gc::finalize
