// gc/parked_call: blocking calls made while the thread is parked.
//
// A thread bound to a collector heap that is about to block (socket and pipe
// I/O, connecting, file locks, running processes, sleeping, joining a thread,
// waiting for a fiber's hand-off, a suspended fiber waiting for its resumer)
// first publishes its roots and parks, so that other threads can collect
// while it waits; it unparks afterwards (waiting out a stop in progress).
// parked_call is the one way to do this, with one failure rule:
//   - no heap binding, or already inside a parked call: the call runs as is;
//   - a native borrow is held (native depth above 0): the thread cannot park,
//     and the call runs unparked (a borrow also refuses every stop, so no
//     collection waits for it meanwhile);
//   - otherwise a refused park is a protocol failure with the refusal's text:
//     a thread that may not park at depth 0 (a closed world, a record already
//     parked) has broken the protocol, and going on unparked would let a
//     collection wait on it or run under it.
#pragma once

#include <initializer_list>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "gc/binding.h"
#include "gc/protocol.h"
#include "gc/roots.h"
#include "gc/world.h"

namespace tavun::gc::allocation {

// The thread-local flag set while a parked call runs (a nested blocking call
// then runs directly).
bool in_parked_call();
void set_in_parked_call(bool on);

// Runs `call` under the parked-call rule and returns its result. `roots`
// makes the root set the thread parks with (publish_current_thread_roots(),
// perhaps with more values pinned, or an empty set for a suspended fiber,
// whose roots its fiber object reports); it is called only when the thread
// parks.
template <class R, class F>
decltype(auto) parked_call_with(R&& roots, F&& call) {
    if (!has_heap() || in_parked_call()) return std::forward<F>(call)();
    world::Mutator* m = &required_mutator();
    if (m->native_depth() > 0) return std::forward<F>(call)();
    world::ParkResult p = m->park(std::forward<R>(roots)());
    if (!p) protocol_failure(p.error);
    struct Flag {
        Flag() { set_in_parked_call(true); }
        ~Flag() { set_in_parked_call(false); }
    };
    // The flag is cleared before the Parked guard unparks.
    std::optional<world::Parked> parked = std::move(p.parked);
    Flag flag;
    if constexpr (std::is_void_v<decltype(call())>) {
        std::forward<F>(call)();
    } else {
        return std::forward<F>(call)();
    }
}

template <class F>
decltype(auto) parked_call(F&& call) {
    return parked_call_with([] { return publish_current_thread_roots(); }, std::forward<F>(call));
}

// parked_call with the given values pinned beside the thread's roots: the
// arguments of an entry point that the call reads while the thread is parked
// (a collection meanwhile must neither free nor move them).
template <class F>
decltype(auto) parked_call_pinning(std::initializer_list<Pval> pinned, F&& call) {
    auto roots = [&] {
        PublishedRoots r = publish_current_thread_roots();
        for (Pval v : pinned) r.pin(v);
        return r;
    };
    return parked_call_with(roots, std::forward<F>(call));
}

// Joins each thread (a std::thread or a support::Thread) in order under the
// parked-call rule; the walk stops at the first thread that is not joinable
// and detaches the rest.
template <class Thread>
void join_parked(std::vector<Thread>& threads) {
    parked_call([&] {
        size_t i = 0;
        for (; i < threads.size() && threads[i].joinable(); i++) threads[i].join();
        for (; i < threads.size(); i++)
            if (threads[i].joinable()) threads[i].detach();
    });
}

}  // namespace tavun::gc::allocation
