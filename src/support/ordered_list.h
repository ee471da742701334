// support/ordered_list: a process-wide list of registered entries (root
// sources, shutdown stages, end-of-request hooks) kept sorted by their
// `order` key, readable without a lock.
//
// Entries are plain records with `order` and `name` members. Registration
// (rare: once per entry at start-up, and in tests) takes the list's mutex,
// builds a new sorted copy and publishes it with one atomic store; a reader
// loads the current copy and walks it, so a registration may run at any
// time without disturbing a walk in progress. Replaced copies are kept for
// the life of the process (a reader may still hold one); the list itself is
// never destroyed (threads may read it during process exit).
//
// An entry registered under a name already present replaces that entry (it
// takes the new entry's place in the order); an entry whose `is_null` test
// holds removes it. Entries with equal keys stay in registration order.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <vector>

namespace tavun::support {

template <class Entry>
class OrderedList {
public:
    OrderedList(std::initializer_list<Entry> initial = {}) : current_(new std::vector<Entry>(initial)) {}
    OrderedList(const OrderedList&) = delete;
    OrderedList& operator=(const OrderedList&) = delete;

    // The current entries, in key order.
    const std::vector<Entry>& entries() const { return *current_.load(std::memory_order_acquire); }

    // Inserts (or, with a null entry, only removes) by name.
    template <class IsNull>
    void add(const Entry& entry, IsNull is_null) {
        std::lock_guard<std::mutex> g(lock_);
        const std::vector<Entry>* old = current_.load(std::memory_order_relaxed);
        auto next = std::make_unique<std::vector<Entry>>();
        next->reserve(old->size() + 1);
        for (const Entry& e : *old)
            if (std::strcmp(e.name, entry.name) != 0) next->push_back(e);
        if (!is_null(entry)) {
            auto at = std::upper_bound(next->begin(), next->end(), entry.order,
                                       [](uint32_t order, const Entry& e) { return order < e.order; });
            next->insert(at, entry);
        }
        replaced_.push_back(old);
        current_.store(next.release(), std::memory_order_release);
    }

private:
    std::mutex lock_;
    std::atomic<const std::vector<Entry>*> current_;
    std::vector<const std::vector<Entry>*> replaced_;
};

}  // namespace tavun::support
