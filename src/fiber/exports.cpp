// Exported fiber entry points. Each body does its work in a helper whose C++
// state is gone when it returns with an Outcome; only then does the tail
// (finish) raise: a FiberError for a failure, the exception itself for a
// thrown value, the fiber-cancel marker for a delivered cancellation.
#include "diag/diag.h"
#include "errors/errors.h"
#include "fiber/fiber.h"
#include "gc/binding.h"
#include "gc/fibers/fibers.h"
#include "support/script_local.h"
#include "value/array.h"
#include "value/pval.h"

using namespace tavun;
namespace fibers = tavun::gc::fibers;

namespace {

using support::Outcome;

[[noreturn]] void raise_fiber_error(const char* message) {
    errors::raise_error("FiberError", message);
}

// The tail of every entry point: a failure is thrown as FiberError, the
// fiber-cancel marker is delivered through the program's cancellation
// thrower, any other thrown value is raised; a value is returned.
Pval finish(Outcome o) {
    if (o.failed()) raise_fiber_error(o.reason);
    if (o.threw()) {
        if (errors::is_fiber_cancel_marker(o.value)) fibers::deliver_cancel();
        errors::raise(o.value);
    }
    return o.value;
}

// A value handed to or from a fiber outlives the call it may have been lent
// to (the other side keeps running with it).
Outcome start_impl(Pval f, Pval arg) {
    value::keep_lent_shared(arg);
    if (fiber::uses_managed_path(f)) return fibers::start(f, arg);
    return fiber::start_unmanaged(f, arg);
}

Outcome resume_impl(Pval f, Pval v, uint8_t mode) {
    value::keep_lent_shared(v);
    if (fiber::uses_managed_path(f)) return fibers::resume(f, v, mode);
    return fiber::resume_unmanaged(f, v, mode);
}

// The status byte through the path of the value; 255 for a non-fiber.
Outcome status_impl(Pval f, uint8_t* status) {
    if (fiber::uses_managed_path(f)) {
        fibers::StatusLookup s = fibers::status_of(f);
        if (s.error) return Outcome::failure(s.error);
        *status = s.status;
        return {};
    }
    *status = fiber::unmanaged_status(f);
    return {};
}

Pval status_query(Pval f, bool (*test)(uint8_t)) {
    uint8_t status = 255;
    Outcome o = status_impl(f, &status);
    if (!o.returned()) return finish(o);
    return value::boolean(status != 255 && test(status));
}

}  // namespace

bool fiber::close_domains_at_shutdown(Pval* thrown) {
    Outcome r = fibers::shutdown_domains();
    if (r.failed()) diag::warning(r.reason);
    if (!r.threw()) return false;
    *thrown = r.value;
    return true;
}

extern "C" {

TAVUN_API void* tavun_script_local(const void* key, void* (*make)(void), void (*drop)(void*)) {
    return errors::boundary([&]() -> void* {
        void* v = support::script_local(key, make, drop);
        if (!v) errors::throw_error("Error", "out of memory for the script thread's state");
        return v;
    });
}

TAVUN_API Pval tavun_fiber_create(Pval callable) {
    if (!gc::allocation::has_heap()) return fiber::create_unmanaged(callable);
    return errors::boundary([&] { return fibers::create(callable); });
}

TAVUN_API Pval tavun_fiber_start(Pval fiber, Pval argument) { return finish(start_impl(fiber, argument)); }

// Resume and suspend end in a call of the collector side's entry form when
// the fiber is managed, so that their frames are gone before its switch
// (gc::fibers::switch_entry).
TAVUN_API Pval tavun_fiber_resume(Pval fiber, Pval value) {
    value::keep_lent_shared(value);
    // A heap-bound thread always takes the managed path (uses_managed_path's first test).
    if (gc::allocation::active_heap_fast() || fiber::uses_managed_path(fiber))
        return fibers::switch_entry(fiber, value, fibers::CMD_RESUME);
    return finish(fiber::resume_unmanaged(fiber, value, fibers::CMD_RESUME));
}

TAVUN_API Pval tavun_fiber_throw(Pval fiber, Pval exception) {
    return finish(resume_impl(fiber, exception, fibers::CMD_THROW));
}

TAVUN_API Pval tavun_fiber_suspend(Pval value) {
    value::keep_lent_shared(value);
    if (gc::allocation::active_heap_fast()) return fibers::switch_entry(Pval{0, TAVUN_T_NULL}, value, fibers::SWITCH_SUSPEND);
    return finish(fiber::suspend_unmanaged(value));
}

TAVUN_API Pval tavun_fiber_get_return(Pval fiber) {
    const char* error = nullptr;
    Pval v = fiber::uses_managed_path(fiber) ? fibers::get_return(fiber, &error)
                                             : fiber::unmanaged_return(fiber, &error);
    if (error) raise_fiber_error(error);
    return v;
}

TAVUN_API Pval tavun_fiber_is_started(Pval fiber) {
    return status_query(fiber, [](uint8_t s) { return s >= 1 && s <= 3; });
}
TAVUN_API Pval tavun_fiber_is_running(Pval fiber) {
    return status_query(fiber, [](uint8_t s) { return s == 1; });
}
TAVUN_API Pval tavun_fiber_is_suspended(Pval fiber) {
    return status_query(fiber, [](uint8_t s) { return s == 2; });
}
TAVUN_API Pval tavun_fiber_is_terminated(Pval fiber) {
    return status_query(fiber, [](uint8_t s) { return s == 3; });
}

TAVUN_API const char* tavun_fiber_shutdown_domains(void) {
    Outcome r = fibers::shutdown_domains();
    return r.failed() ? r.reason : nullptr;
}

}  // extern "C"
