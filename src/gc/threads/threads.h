// gc/threads: managed PHP threads, mutators of the spawning thread's heap.
//
// A PHP thread runs callable(argument) (or a body function given by the
// parallel module) on an operating-system thread of its own that adopts a
// parked mutator reserved by its spawner, so that the callable, the argument
// and the copied globals stay rooted until it runs. Its result goes into a
// shared record; every join returns the same value or raises the same
// exception. Joining parks the joiner, so collections run while it waits.
//
// Locks: the record's result lock (with its condition variable) and its
// handle lock are never held together, and neither while parking or joining.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "gc/fibers/fibers.h"
#include "tavun.h"

namespace tavun::gc::threads {

inline constexpr uint8_t RESULT_RETURNED = 0;
inline constexpr uint8_t RESULT_THREW = 1;
inline constexpr uint8_t RESULT_NONE = 2;

struct State {
    std::condition_variable cv;
    std::mutex mu;
    uint8_t result = RESULT_NONE;
    Pval value{0, TAVUN_T_NULL};
    bool finished = false;
    std::mutex handle_mu;
    std::optional<fibers::JoinHandle> handle;
};

struct Header {
    std::shared_ptr<State> state;
    int64_t id;
};

// Optional body: called with the callable and the argument instead of the
// callable itself; returns (threw, value).
using BodyFn = fibers::Outcome (*)(Pval callable, Pval argument);

struct Spawned {
    Pval value{0, TAVUN_T_NULL};
    std::string error;  // the system's text when the thread was refused
    bool ok = false;
};
// `globals`: the copied area, or null for a fresh zeroed one.
Spawned spawn_impl(int64_t id, Pval callable, Pval argument, void* globals, BodyFn body);

// The thread's result: a value, or an exception to raise in the caller.
fibers::Outcome join_parked(Pval thread);
std::shared_ptr<State> check_context(Pval thread);
bool is_alive(Pval thread);
// Spawned threads whose bodies have not returned yet.
int64_t running();
int64_t thread_id_of(Pval thread);

bool is_managed_thread(Pval v);

}  // namespace tavun::gc::threads
