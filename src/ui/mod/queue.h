// ui/mod/queue: work other threads hand to a UI thread, and async work.
//
// One process-wide queue of posted tasks (callable, argument, the posting
// thread's collector heap). A UI thread takes out only the tasks of its own
// heap (or, having none, the tasks posted without one) at its next drain and
// runs them in posting order with no lock held; the others stay queued in
// their order. Posting refuses a heap whose collector has finished.
//
// Lock order: the closed-heap set's lock (gc/shutdown.h), then the queue's
// lock, both when posting and when a heap finishes; the drain and the
// collector's root scan take the queue's lock alone, for one pass over the
// list.
//
// Values: a task's callable and argument are made persistent when they are
// stored (persist/persist.h: unchanged on a heap, copied out of the request
// arena without one); while they wait, every collection of their heap marks
// them. A task that throws ends its drain, and so does an exception waiting
// in the capture slot: the tasks taken with it that had not run yet are
// dropped, never put back.
//
// ui_async: the work runs on a thread of its own (with a heap: a mutator of
// the caller's heap with a copy of its globals; without: a plain thread
// whose result is deep-copied). Its result is posted to the UI thread with
// the done callable; an exception the work throws posts nothing and is
// raised on the worker itself, as an uncaught one (no try frame of the
// script is open there), once everything the worker held is gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "tavun.h"

namespace tavun::gc::shared {
class SharedHeap;
}

namespace tavun::ui::queue {

// Queues callable(argument) for the UI thread of the caller's heap; false
// when that heap has finished (nothing queued). A null argument calls the
// callable with no argument.
bool post(Pval callable, Pval argument);

struct Drained {
    uint64_t count = 0;           // device events + tasks taken
    std::optional<Pval> thrown;   // the exception that ended the drain
};
// The drain body: the thread's device events, then its tasks. Never raises;
// an exception thrown by a task (or kept in the capture slot meanwhile)
// ends it.
Drained drain_body();
// ui_drain_main_queue: the body under the entry point's capture rules.
int64_t drain();

// Starts `work` on a worker thread; `done` gets its result on the UI thread.
void async(Pval work, Pval done);
// Workers started and not yet ended (tests).
size_t running_workers();

// For the collector and the heap shutdown (the UI record's hooks).
void heap_roots(tavun::gc::shared::SharedHeap& heap, std::vector<uintptr_t>& out);
void* take_heap_tasks(const void* heap);
void drop_taken(void* taken);

// Tasks queued for any thread (tests).
size_t queued();

}  // namespace tavun::ui::queue
