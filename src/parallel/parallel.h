// parallel: copies of values for other PHP threads, parallel map and run, and
// the PHP thread entry points.
//
// Nothing a PHP thread is handed is ever written in place by two threads at
// once: every value that crosses to another thread is copied by
// tavun_pval_deep_clone - strings get fresh storage (inline up to 7 bytes),
// arrays are rebuilt entry by entry, and objects and reference cells are
// copied too (a new object of the same class with copied slots and dynamic
// properties; a new cell holding a copy), because an object block has no lock
// and two threads writing one would corrupt it. Within one copy an object or
// cell met twice is copied once, so cycles terminate and sharing inside the
// copied graph is kept. Fibers and threads are shared (their records are
// locked, and a fiber refuses every thread but its owner); other resources
// are shared as numbered handles. What a thread returns to its joiner is not
// copied: the thread has ended, so only the joiner touches it.
#pragma once

#include <cstdint>

#include "tavun.h"

namespace tavun::parallel {

Pval tavun_pval_deep_clone(Pval v);

// The next PHP thread id (first 100).
int64_t next_thread_id();
// Chunk size for n entries over w workers: ceil(n / min(w, n)).
uint64_t chunk_size(uint64_t n, uint64_t w);

Pval map_managed(Pval items, Pval callable);
Pval run_managed(Pval tasks);
Pval map_plain(Pval items, Pval callable);
Pval run_plain(Pval tasks);

Pval spawn(Pval callable, Pval argument);
// Threads started by spawn (with or without a heap) whose bodies have not
// returned yet; test harnesses wait on it before moving their clock on.
int64_t running_threads();
Pval join(Pval thread);  // throws errors::Raise carrying a thrown value

// Runs callable() inside a request scope with the fiber barrier raised. When
// the scope is the thread's outermost, the compiled globals and the result
// (or the thrown exception) are persisted before the scope ends and the
// arena is reset. Throws errors::Raise carrying what the callable threw.
Pval thread_scope(Pval callable);
// Set by thread_scope when it persisted an outermost scope; the database
// layer's end-of-request step reads and clears it.
bool take_persisted_scope();

}  // namespace tavun::parallel
