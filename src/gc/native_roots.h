// gc/native_roots: script values held by native code the collector cannot see.
//
// Two mechanisms:
//  * Native root sets: values a native callback needs later (a device
//    callback, a web-view completion, a captured UI exception) are copied into
//    a process-wide registry under a fresh root id, together with a counted
//    reference to the heap they belong to. They stay roots of that heap while
//    the Lease that enrolled them lives; a set that is never released keeps
//    its heap alive, which makes the parent's collector shutdown fail.
//  * Request root frames (gc::http): values pinned on the calling thread's
//    shadow stack for one unit of work (an HTTP request, a UI worker task, a
//    curl transfer); releasing the lease restores the stack to the depth it
//    had, unless an exception unwind already did.
//
// The "current heap" of a thread is the heap its allocation binding holds
// (set_heap_source replaces that lookup, for tests); a thread without a heap
// enrols nothing. A fiber's thread is bound to the heap of the thread that
// runs it, so a stand-in source gives it that thread's heap too (keep the
// stand-in in a support::ScriptLocal). The collector reads the sets of the
// heap it collects through append_roots.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "tavun.h"

namespace tavun::gc::native_roots {

// A counted reference to a heap; its address is the heap's identity.
using HeapRef = std::shared_ptr<void>;
// The calling thread's current heap, or an empty reference when it has none.
// A null source restores the allocation binding's heap.
using HeapSource = HeapRef (*)();
void set_heap_source(HeapSource source);
HeapRef current_heap();

// Removes the set with this id if present; an unknown id is ignored.
void release(uint64_t id);

// Owns one enrolled set: destroying (or resetting) the lease releases it.
// Callbacks share a lease through a shared_ptr.
class Lease {
public:
    Lease(uint64_t id, const void* heap) : id_(id), heap_(heap) {}
    Lease(Lease&& o) noexcept : id_(o.id_), heap_(o.heap_) { o.id_ = 0; }
    Lease& operator=(Lease&& o) noexcept {
        if (this != &o) {
            if (id_) release(id_);
            id_ = o.id_;
            heap_ = o.heap_;
            o.id_ = 0;
        }
        return *this;
    }
    Lease(const Lease&) = delete;
    ~Lease() {
        if (id_) release(id_);
    }
    uint64_t id() const { return id_; }
    const void* heap() const { return heap_; }
    // Returns when the calling thread's current heap is the lease's heap;
    // otherwise the protocol failure "native callback outside its enrolled
    // GC heap".
    void assert_current() const;

private:
    uint64_t id_;
    const void* heap_;  // identity only; the registry holds the counted reference
};

// Copies `count` values into a new set of the current heap. None when the
// thread has no current heap. "native root IDs exhausted" at the last id.
std::optional<Lease> enroll(const Pval* values, uint64_t count);

// The collector's view: appends the object addresses named by the values of
// every set enrolled for `heap`.
void append_roots(const void* heap, std::vector<uint64_t>& edges);
// Number of live sets (all heaps); for tests and diagnostics.
size_t live_sets();

// For tests: the next id the counter hands out is `next`.
void set_next_id_for_test(uint64_t next);

}  // namespace tavun::gc::native_roots

namespace tavun::gc::http {

// One pinned frame on the shadow stack of the thread that opened it.
class Lease {
public:
    Lease(uint64_t checkpoint, uint64_t frame_id) : checkpoint_(checkpoint), frame_id_(frame_id) {}
    Lease(Lease&& o) noexcept : checkpoint_(o.checkpoint_), frame_id_(o.frame_id_), live_(o.live_) { o.live_ = false; }
    Lease& operator=(Lease&& o) noexcept {
        if (this != &o) {
            release();
            checkpoint_ = o.checkpoint_;
            frame_id_ = o.frame_id_;
            live_ = o.live_;
            o.live_ = false;
        }
        return *this;
    }
    Lease(const Lease&) = delete;
    ~Lease() { release(); }
    // Drops the frame and every frame above it when the frame is still the
    // one at the checkpoint; nothing when an unwind already removed it.
    void release();
    uint64_t checkpoint() const { return checkpoint_; }
    uint64_t frame_id() const { return frame_id_; }

private:
    uint64_t checkpoint_;
    uint64_t frame_id_;
    bool live_ = true;
};

// Pushes a frame pinning `count` values, in order. None when the thread has
// no current heap.
std::optional<Lease> enter_request_roots(const Pval* values, uint64_t count);

// Marks the calling thread as waiting in a blocking call with its mutator
// already parked (a serve loop's accept, a worker's wait for its next
// request), so that blocking calls made inside run directly instead of
// parking again; releasing it clears the thread's blocking-wait flag.
class Waiting {
public:
    Waiting();
    ~Waiting();
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
};

}  // namespace tavun::gc::http
