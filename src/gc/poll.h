// gc/poll: the one word a safepoint tests. Each thread has a poll word: the
// safepoints it may still pass on the fast path (a load, a compare, a store
// of the word less one) before the next one makes the full pass (stop of
// the world, collection schedule, UI drain, fiber cleanup; see
// gc/fibers/safepoint.cpp). Whatever makes the full pass due sooner asks for
// it: a stop request, a fiber cleanup request, the schedule's pressure flag
// and stress switch, a spent budget found by the allocation path, the end of
// a native borrow that deferred a pass, a new heap binding. Asking sets the word's sign bit,
// keeping the count below it, so the full pass knows how many safepoints
// went by on the fast path. Every word a thread's full pass has seen is in a
// registry, so that a request can reach every thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace tavun::gc::poll {

// The calling thread's poll word; 0 before its first safepoint.
extern constinit thread_local std::atomic<int64_t> t_word __attribute__((tls_model("initial-exec")));

inline constexpr int64_t REQUESTED = INT64_MIN;

// The full pass at the calling thread's next safepoint.
inline void request_self() { t_word.fetch_or(REQUESTED, std::memory_order_acq_rel); }
// The full pass at every registered thread's next safepoint (and the calling
// thread's).
void request_all();
// A full pass inside a native borrow leaves the schedule, the parking and the
// fiber cleanup alone and marks them deferred; the borrow's end asks for the
// pass again when one was.
extern constinit thread_local bool t_deferred __attribute__((tls_model("initial-exec")));
inline void defer() { t_deferred = true; }
inline void resume_deferred() {
    if (t_deferred) [[unlikely]] {
        t_deferred = false;
        request_self();
    }
}
// Adds the calling thread's word to the registry (once per thread; the word
// leaves it at thread exit).
void register_thread();

}  // namespace tavun::gc::poll
