/*
 * Keeps one record per script thread: a first-in, first-out queue of callables with their bound
 * arguments, and one optional handler. The run loop takes an entry off the queue before calling
 * it, so a function can queue more while it runs and the same loop reaches them. The publishers
 * give the collector the addresses of the held values.
 */
#include "errors/shutdown.h"

#include <deque>

#include "diag/diag.h"
#include "errors/errors.h"
#include "gc/fibers/fibers.h"
#include "gc/roots.h"
#include "support/script_local.h"
#include "value/pval.h"

namespace tavun::errors {

namespace {

struct ThreadShutdown {
    std::deque<ShutdownEntry> queue;
    bool has_handler = false;
    Pval handler = {0, TAVUN_T_NULL};
};

// The script thread's: a shutdown function or exception handler a fiber
// registers is its thread's.
const support::ScriptLocal<ThreadShutdown> t_shutdown;

// The publishers find the state but never make it: a publication may run
// while the thread ends.
void publish_handler(gc::PublishedRoots& out) {
    ThreadShutdown* s = t_shutdown.find();
    if (s && s->has_handler) out.slot(&s->handler);
}

void publish_queue(gc::PublishedRoots& out) {
    ThreadShutdown* s = t_shutdown.find();
    if (!s) return;
    for (ShutdownEntry& e : s->queue) {
        out.slot(&e.callable);
        for (Pval& a : e.args) out.slot(&a);
    }
}

}  // namespace

void publish_exception_handler(gc::PublishedRoots& out) { publish_handler(out); }
void publish_shutdown_functions(gc::PublishedRoots& out) { publish_queue(out); }

void push_shutdown_function(Pval callable, std::vector<Pval>&& args) {
    t_shutdown->queue.push_back(ShutdownEntry{callable, std::move(args)});
}

std::optional<ShutdownEntry> pop_shutdown_function() {
    ThreadShutdown& s = *t_shutdown;
    if (s.queue.empty()) return std::nullopt;
    // The entry is moved out first, since pop_front destroys the element that front refers to.
    ShutdownEntry e = std::move(s.queue.front());
    s.queue.pop_front();
    return e;
}

void run_shutdown_functions() {
    for (;;) {
        // Declared outside the inner block so that the entry, its arguments and the barrier are
        // destroyed before raise below.
        support::Outcome result;
        {
            std::optional<ShutdownEntry> e = pop_shutdown_function();
            if (!e) return;
            gc::fibers::SuspendBarrier barrier;
            result = diag::call_guarded(e->callable, e->args.data(), static_cast<uint32_t>(e->args.size()));
        }
        if (result.threw()) errors::raise(result.value);
    }
}

std::optional<Pval> set_exception_handler(std::optional<Pval> handler) {
    ThreadShutdown& s = *t_shutdown;
    std::optional<Pval> previous;
    // Read before the slot is overwritten; no value means that no handler was set.
    if (s.has_handler) previous = s.handler;
    s.has_handler = handler.has_value();
    s.handler = handler.value_or(value::null());
    return previous;
}

// Emptying the slot while reading it means an exception raised during the handler does not find
// that handler again.
std::optional<Pval> take_exception_handler() { return set_exception_handler(std::nullopt); }

}  // namespace tavun::errors
