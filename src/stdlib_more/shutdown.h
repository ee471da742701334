// stdlib_more/shutdown: the per-thread shutdown queue
// (register_shutdown_function) and the exception-handler slot
// (set_exception_handler), which the orderly end (tavun_shutdown) and the
// uncaught-exception path run.
#pragma once

#include <optional>
#include <vector>

#include "tavun.h"

namespace tavun::stdlib_more {

struct ShutdownEntry {
    Pval callable;
    std::vector<Pval> args;
};

void push_shutdown_function(Pval callable, std::vector<Pval>&& args);
// Takes the first entry off the queue.
std::optional<ShutdownEntry> pop_shutdown_function();
size_t shutdown_queue_size();

// Runs the queue until it is empty, entries queued meanwhile included. A
// function that throws stops the run at that entry (the rest stay queued) and
// its exception is raised again with errors::raise, so callers hold no C++
// state across it.
void run_shutdown_functions();

// The exception-handler slot.
std::optional<Pval> set_exception_handler(std::optional<Pval> handler);
std::optional<Pval> take_exception_handler();

// Root sources: the handler slot, and every queued callable with its
// arguments.
void visit_exception_handler_root(void (*visit)(Pval* slot, void* context), void* context);
void visit_shutdown_roots(void (*visit)(Pval* slot, void* context), void* context);

// The thread's error-reporting mask (error_reporting()).
int64_t error_reporting_level();

}  // namespace tavun::stdlib_more
