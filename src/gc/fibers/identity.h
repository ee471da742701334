// gc/fibers/identity: calls made under the script thread's identity.
//
// A fiber's code runs with its own thread's thread-local storage, and that
// is how GLib, GTK and WebKit tell threads apart: to them a fiber is a
// second thread, and a library bound to the thread that opened it (the web
// engine) aborts the process when a fiber calls it. Such a library is
// called through as_script_thread: from a fiber whose context runs on its
// driver's thread (host_switch.h), the call runs in the driver's context,
// on the driver's stack below where it waits and with its thread pointer,
// and comes back when it returns (from a fiber of a fiber, up to the thread
// that runs no fiber). What the library calls back into the script goes
// through as_caller, which runs it in the fiber that made the call, so the
// script's callbacks run where they would have run without the detour. A
// driver lent to its fiber parks before its stack is used (nothing can
// then switch into it until the fiber gives control back). A fiber on its
// own thread (where no switch is built, or unwinding once cancelled) hands
// the call to its driver, which runs it while it waits in the fiber's
// start, resume or cancellation and hands back the calls into the fiber
// the same way, each side serving the other's while it waits for its own.
// The plain fibers of a thread without a heap (fiber/unmanaged.cpp), each
// on its own thread, take the calls across their own channel (a Relay) the
// same way: the driver runs them while it waits in the fiber's start or
// resume. Without a fiber both run the call as it is.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace tavun::gc::fibers {

using IdentityFn = void (*)(void*);
void run_as_script_thread(IdentityFn fn, void* arg);
void run_as_caller(IdentityFn fn, void* arg);

// The channel between a fiber on its own thread and its driver, for a kind
// of fiber whose driver waits for its reports in a channel of its own.
class Relay {
public:
    // On the fiber's thread: hands fn(arg) to the driver waiting for the
    // fiber and returns once it has run (it runs through serve_relayed),
    // running meanwhile what the driver hands back (through run_as_caller).
    virtual void to_driver(IdentityFn fn, void* arg) = 0;
    // On the driver, while it serves a call of the fiber: hands fn(arg) to
    // the fiber and returns once it has run, serving meanwhile the calls the
    // fiber makes from it.
    virtual void to_fiber(IdentityFn fn, void* arg) = 0;

protected:
    ~Relay() = default;
};
// Sets the relay of the fiber whose thread calls (null: none); returns the
// one it replaces.
Relay* set_thread_relay(Relay* relay);
// On the driver: runs a call its fiber handed it through `relay` as the
// script thread (a driver that is a fiber itself passes it on), the calls
// back into the script made meanwhile going to the fiber through `relay`.
void serve_relayed(Relay& relay, IdentityFn fn, void* arg);

namespace detail {
template <class F>
struct IdentityBox {
    using R = std::invoke_result_t<F&>;
    F* f;
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
    std::exception_ptr error{};
    static void run(void* p) {
        auto* b = static_cast<IdentityBox*>(p);
        try {
            if constexpr (std::is_void_v<R>)
                (*b->f)();
            else
                b->result.emplace((*b->f)());
        } catch (...) {
            b->error = std::current_exception();
        }
    }
    R take() {
        if (error) std::rethrow_exception(error);
        if constexpr (!std::is_void_v<R>) return std::move(*result);
    }
};
}  // namespace detail

// Runs f() under the script thread's identity and returns what it returns
// (an exception it throws is thrown here).
template <class F>
decltype(auto) as_script_thread(F&& f) {
    detail::IdentityBox<std::remove_reference_t<F>> box{&f};
    run_as_script_thread(&decltype(box)::run, &box);
    return box.take();
}

// Runs f() in the fiber whose call the running code serves, or here.
template <class F>
decltype(auto) as_caller(F&& f) {
    detail::IdentityBox<std::remove_reference_t<F>> box{&f};
    run_as_caller(&decltype(box)::run, &box);
    return box.take();
}

}  // namespace tavun::gc::fibers
