// gc/finalize: deferred releases of native resources.
//
// A NativeFinalizer releases a native resource (a database statement, a ZIP
// archive) that must not be released while the heap or the world is locked.
// Resource proxies queue them in their world's Queue when the collector frees
// the proxy; the world runs them after the stop has ended, with no lock held,
// smaller order keys first (stable: equal keys in queue order).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tavun::gc::finalize {

class NativeFinalizer {
public:
    virtual ~NativeFinalizer() = default;
    // Bytes the pending finalizer accounts for in heap snapshots.
    virtual uint64_t gc_account() const = 0;
    virtual uint64_t order_key() const = 0;
    // Releases the resource. Called once; the finalizer is destroyed right
    // after.
    virtual void finalize() = 0;
};

using Batch = std::vector<std::unique_ptr<NativeFinalizer>>;

// Sorts the batch stably by order key and finalizes every entry in that order.
void run(Batch batch);

// The world's queue. Shared (the world and every resource proxy hold it), so
// finalizers can still be queued after the world is gone; what is left when
// the last holder lets go is finalized then.
class Queue {
public:
    Queue() = default;
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;
    ~Queue();

    void push(std::unique_ptr<NativeFinalizer> f);
    // Takes the whole content, leaving the queue empty.
    Batch take_all();
    // Under the queue lock: the number waiting, and 16 bytes per slot of the
    // queue's capacity plus every waiting finalizer's gc_account.
    size_t pending_count();
    uint64_t pending_bytes();

private:
    std::mutex lock_;
    Batch items_;
};

}  // namespace tavun::gc::finalize
