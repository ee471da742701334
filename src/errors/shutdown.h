// errors/shutdown: the per-thread shutdown queue
// (register_shutdown_function) and the exception-handler slot
// (set_exception_handler), which the orderly end (tavun_shutdown) and the
// uncaught-exception path run.
#pragma once

#include <optional>
#include <vector>

#include "tavun.h"

namespace tavun::gc {
class PublishedRoots;
}  // namespace tavun::gc

namespace tavun::errors {

struct ShutdownEntry {
    Pval callable;
    std::vector<Pval> args;
};

void push_shutdown_function(Pval callable, std::vector<Pval>&& args);
// Takes the first entry off the queue.
std::optional<ShutdownEntry> pop_shutdown_function();

// Runs the queue until it is empty, entries queued meanwhile included. A
// function that throws stops the run at that entry (the rest stay queued) and
// its exception is raised again with errors::raise, so callers hold no C++
// state across it.
void run_shutdown_functions();

// The exception-handler slot.
std::optional<Pval> set_exception_handler(std::optional<Pval> handler);
std::optional<Pval> take_exception_handler();

// The errors record's root sources: the exception handler when set; every queued
// shutdown function's callable, then its bound arguments.
void publish_exception_handler(gc::PublishedRoots& out);
void publish_shutdown_functions(gc::PublishedRoots& out);

}  // namespace tavun::errors
