// Exported fiber entry points. Each body does its work in a helper whose C++
// state is gone when it returns; only then does the tail raise (a FiberError
// for an error message, the exception itself for a thrown value, the
// fiber-cancel marker for a delivered cancellation).
#include "diag/diag.h"
#include "errors/errors.h"
#include "fiber/fiber.h"
#include "gc/binding.h"
#include "gc/fibers/fibers.h"
#include "value/pval.h"

using namespace tavun;
namespace fibers = tavun::gc::fibers;

namespace {

constexpr Pval NUL{0, TAVUN_T_NULL};

[[noreturn]] void raise_fiber_error(const char* message) {
    errors::Pending p;
    try {
        errors::throw_error("FiberError", message);
    } catch (const errors::Raise& r) {
        p = errors::pending_from(r);
    }
    errors::raise_pending(p);
}

struct Tail {
    enum Kind { VALUE, ERROR, THREW } kind = VALUE;
    Pval value = NUL;
    const char* error = nullptr;
};

Tail from(const fibers::Result& r) {
    return Tail{static_cast<Tail::Kind>(r.kind), r.value, r.error};
}
Tail from(const fiber::Outcome& o) { return Tail{static_cast<Tail::Kind>(o.kind), o.value, o.error}; }

Pval finish(Tail t) {
    if (t.kind == Tail::ERROR) raise_fiber_error(t.error);
    if (t.kind == Tail::THREW) errors::raise(t.value);
    return t.value;
}

Tail start_impl(Pval f, Pval arg) {
    if (fiber::uses_managed_path(f)) return from(fibers::start(f, arg));
    return from(fiber::start_unmanaged(f, arg));
}

Tail resume_impl(Pval f, Pval v, uint8_t mode) {
    if (fiber::uses_managed_path(f)) return from(fibers::resume(f, v, mode));
    return from(fiber::resume_unmanaged(f, v, mode));
}

// The status byte through the path of the value; 255 for a non-fiber.
Tail status_impl(Pval f, uint8_t* status) {
    if (fiber::uses_managed_path(f)) {
        fibers::StatusLookup s = fibers::status_of(f);
        if (s.error) return Tail{Tail::ERROR, NUL, s.error};
        *status = s.status;
        return {};
    }
    *status = fiber::unmanaged_status(f);
    return {};
}

Pval status_query(Pval f, bool (*test)(uint8_t)) {
    uint8_t status = 255;
    Tail t = status_impl(f, &status);
    if (t.kind != Tail::VALUE) return finish(t);
    return value::boolean(status != 255 && test(status));
}

enum class SuspendTail { RETURN, RAISE, CANCEL, ERROR };

SuspendTail suspend_impl(Pval v, Pval* out, const char** error) {
    if (!gc::allocation::has_heap()) {
        fiber::Outcome o = fiber::suspend_unmanaged(v);
        *out = o.value;
        *error = o.error;
        return o.kind == fiber::Outcome::ERROR   ? SuspendTail::ERROR
               : o.kind == fiber::Outcome::THREW ? SuspendTail::RAISE
                                                 : SuspendTail::RETURN;
    }
    fibers::SuspendOutcome s = fibers::suspend(v);
    *out = s.value;
    *error = s.error;
    switch (s.kind) {
    case fibers::SuspendOutcome::RAISE: return SuspendTail::RAISE;
    case fibers::SuspendOutcome::CANCEL: return SuspendTail::CANCEL;
    case fibers::SuspendOutcome::ERROR: return SuspendTail::ERROR;
    default: return SuspendTail::RETURN;
    }
}

}  // namespace

bool fiber::close_domains_at_shutdown(Pval* thrown) {
    fibers::Result r = fibers::shutdown_domains();
    if (r.kind == fibers::Result::ERROR) diag::warning(r.error);
    if (r.kind != fibers::Result::THREW) return false;
    *thrown = r.value;
    return true;
}

extern "C" {

TAVUN_API Pval tavun_fiber_create(Pval callable) {
    if (!gc::allocation::has_heap()) return fiber::create_unmanaged(callable);
    return errors::boundary([&] { return fibers::create(callable); });
}

TAVUN_API Pval tavun_fiber_start(Pval fiber, Pval argument) { return finish(start_impl(fiber, argument)); }

TAVUN_API Pval tavun_fiber_resume(Pval fiber, Pval value) {
    return finish(resume_impl(fiber, value, fibers::CMD_RESUME));
}

TAVUN_API Pval tavun_fiber_throw(Pval fiber, Pval exception) {
    return finish(resume_impl(fiber, exception, fibers::CMD_THROW));
}

TAVUN_API Pval tavun_fiber_suspend(Pval value) {
    Pval out = NUL;
    const char* error = nullptr;
    switch (suspend_impl(value, &out, &error)) {
    case SuspendTail::ERROR: raise_fiber_error(error);
    case SuspendTail::RAISE: errors::raise(out);
    case SuspendTail::CANCEL: fibers::deliver_cancel();
    default: return out;
    }
}

TAVUN_API Pval tavun_fiber_get_return(Pval fiber) {
    if (!fiber::uses_managed_path(fiber)) return fiber::unmanaged_return(fiber);
    const char* error = nullptr;
    Pval v = fibers::get_return(fiber, &error);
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
    fibers::Result r = fibers::shutdown_domains();
    if (r.kind == fibers::Result::ERROR) return r.error;
    return nullptr;
}

}  // extern "C"
