// gc/safepoint: what compiled code's safepoint does, and the hook through
// which the UI layer takes part in it.
//
// tavun_gc_safepoint, in order: parks for a pending stop of the world, runs
// the collection schedule (allocation::collect_if_due), lets the UI layer
// drain the objects it retained, and cleans up abandoned fibers of the
// thread; a cleanup failure becomes a warning, a cleanup exception a PHP
// throw. The parking and the drain hook are gc/safepoint.cpp; the fiber
// cleanup and the exported safepoint are gc/fibers/safepoint.cpp, above the
// fibers, errors and diagnostics they use.
#pragma once

#include "support/outcome.h"
#include "tavun.h"

namespace tavun::gc::safepoint {

using support::Outcome;
// The UI layer's drain, which its record fills (module::Module::ui_drain)
// and module::register_record hands here; null until then.
using UiDrainFn = void (*)();

void set_ui_drain(UiDrainFn fn);
UiDrainFn ui_drain_hook();
// Whether the calling thread's safepoints must each make the full pass for
// the drain: only a thread that holds a UI context has anything to drain,
// so every other thread keeps the poll word's countdown. The UI layer marks
// its thread when it makes the thread's context; the next safepoint of the
// thread makes the full pass.
void want_ui_drain_here();
bool ui_drain_wanted_here();

// Step 1 of the safepoint alone: park while a stop of the world is pending.
void park_if_stop_pending();

// The safepoint fiber cleanup: only with a heap binding and no native
// borrow (the fiber module checks its own barrier depth). Its outcome is a
// value (nothing to report), a failure reason, or an exception to throw.
Outcome fiber_cleanup();
// The pass at the end of a thread body: every active fiber the thread owns.
Outcome forced_fiber_cleanup();

}  // namespace tavun::gc::safepoint

namespace tavun::gc::allocation {

// The fiber cleanup at the end of a request (force off) or of a thread body
// (force on), with the outcome's value kept rooted meanwhile. A failure is
// a protocol failure; an exception replaces an outcome that did not throw.
support::Outcome fiber_cleanup_rooted(support::Outcome outcome, bool force);

}  // namespace tavun::gc::allocation
