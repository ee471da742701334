// fiber: PHP's Fiber class behind the tavun_fiber_* entry points.
//
// Two modes, chosen per call by uses_managed_path: on a thread bound to a
// collector heap every fiber is managed by gc::fibers (a mutator thread per
// fiber, collector-aware cancellation); on a thread without a heap a fiber is
// a plain record driven through two blocking queues ("tavun-fiber" threads,
// never joined, no collector integration). In both, a fiber body runs with
// the script state of the thread that drives it (fiber/carried.h).
#pragma once

#include "support/outcome.h"
#include "tavun.h"

namespace tavun::fiber {

// True when the calling thread has a heap binding; without one, true only for
// a marked fiber value with a non-null payload (which the managed lookup then
// refuses as belonging to a managed allocation context).
bool uses_managed_path(Pval v);

// The fiber step of the runtime's orderly end: closes the calling heap's fiber
// domain (every fiber of this thread cancelled and joined). A failure becomes
// a warning; an exception escaping a fiber's unwinding is stored in *thrown
// and true is returned, for the caller to raise once its own state is gone.
bool close_domains_at_shutdown(Pval* thrown);

// ---- unmanaged mode ----
using support::Outcome;
Pval create_unmanaged(Pval callable);
Outcome start_unmanaged(Pval fiber, Pval argument);
// mode 0 resume, 1 throw
Outcome resume_unmanaged(Pval fiber, Pval value, int mode);
Outcome suspend_unmanaged(Pval value);
bool is_unmanaged_fiber(Pval v);
// The status byte of a plain record, 255 for any other value.
uint8_t unmanaged_status(Pval v);
// The return value of a plain fiber that returned, else *error is set (as
// gc::fibers::get_return); null for any other value.
Pval unmanaged_return(Pval v, const char** error);

}  // namespace tavun::fiber
