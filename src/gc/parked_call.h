// gc/parked_call: blocking calls made while the thread is parked.
//
// A thread bound to a collector heap that is about to block (socket and pipe
// I/O, connecting, file locks, running processes, sleeping, joining) first
// publishes its roots and parks, so that other threads can collect while it
// waits; it unparks afterwards (waiting out a stop in progress). A thread
// that holds a native borrow cannot park: its call runs unparked.
#pragma once

#include <sys/socket.h>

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

// Runs `call` under the parked-call rule and returns its result.
template <class F>
decltype(auto) parked_call(F&& call) {
    if (!has_heap() || in_parked_call()) return std::forward<F>(call)();
    world::Mutator* m = &required_mutator();
    if (m->native_depth() > 0) return std::forward<F>(call)();
    world::ParkResult p = m->park(publish_current_thread_roots());
    if (!p) {
        if (m->native_depth() == 0) protocol_failure(p.error);
        return std::forward<F>(call)();
    }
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

// A TCP connect with a timeout (milliseconds; 0 or less: no timeout), under
// the parked-call rule when `park` is set. Returns connect's result (0, or -1
// with errno set; ETIMEDOUT after the timeout).
int connect_parked(bool park, int fd, const sockaddr* address, socklen_t length, int timeout_ms);

// Publishes the roots and parks (without the rule's depth and flag checks),
// then joins each thread in order; the walk stops at the first thread that is
// not joinable and detaches the rest. Returns null, or the park error text
// when the thread could not park (every thread is detached then).
const char* join_parked(std::vector<std::thread>& threads);

}  // namespace tavun::gc::allocation
