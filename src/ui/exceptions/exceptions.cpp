#include "ui/exceptions/exceptions.h"

#include <utility>

#include "arena/arena.h"
#include "callable/callable.h"
#include "errors/capture_slot.h"
#include "errors/errors.h"
#include "gc/native_borrow.h"
#include "gc/native_roots.h"
#include "gc/protocol.h"
#include "persist/persist.h"
#include "value/pval.h"

namespace tavun::ui::exceptions {

namespace {

namespace slot = tavun::errors::capture_slot;

thread_local int64_t t_native = 0;
thread_local int64_t t_guard = 0;
thread_local bool t_nested = false;

std::optional<Pval> take_slot() { return slot::take(); }

}  // namespace

int64_t native_depth() { return t_native; }
int64_t guard_depth() { return t_guard; }
bool capture_active() { return t_native > 0 && t_guard == 0; }
bool pending() { return slot::holds(); }

Scope::Scope() : native_(t_native), guard_(t_guard) {
    t_native++;
    t_guard = 0;
}
Scope::~Scope() {
    t_native = native_;
    t_guard = guard_;
}

PhpGuard::PhpGuard() : guard_(t_guard) { t_guard++; }
PhpGuard::~PhpGuard() { t_guard = guard_; }

struct Capture::Saved {
    slot::Contents slot;
    bool nested;
};

Capture::Capture() : saved_(new Saved{slot::move_out(), t_nested}) { t_nested = true; }

Capture::~Capture() {
    // A leased value captured inside and not taken is released here.
    slot::put_back(std::move(saved_->slot));
    t_nested = saved_->nested;
    delete saved_;
}

void capture_thrown(Pval exception) {
    if (!slot::holds()) {
        Pval kept = exception;
        if (arena::request_scope_active() && !t_nested) kept = persist::persist_value(exception);
        slot::store(kept);
    }
    if (slot::leased()) {
        Pval thrown = errors::thrown_value();
        if (thrown.payload == exception.payload && thrown.tag == exception.tag)
            errors::set_thrown_value(value::null());
    }
}

Pval invoke_guarded(Pval callable, const Pval* args, size_t count) {
    if (pending()) return value::boolean(false);
    support::Outcome out;
    {
        PhpGuard g;
        out = callable::invoke_guarded(callable, args, count);
    }
    if (out.threw()) {
        capture_thrown(out.value);
        return value::boolean(false);
    }
    if (out.failed()) return value::boolean(false);
    return out.value;
}

bool capture_call(const void* entry, uint32_t arity, const Pval* args, size_t count, Pval* result) {
    if (!capture_active()) return false;
    *result = value::boolean(false);
    if (pending()) return true;
    support::Outcome out;
    {
        PhpGuard g;
        out = callable::call_native_guarded(entry, arity, args, count);
    }
    if (out.failed()) tavun::gc::protocol_failure("native call guard missing; recompile the program");
    if (out.threw())
        capture_thrown(out.value);
    else
        *result = out.value;
    return true;
}

std::optional<Pval> take_pending() {
    if (capture_active()) return std::nullopt;
    return take_slot();
}

std::optional<Pval> take_outside_frames() {
    if (t_native != 0) return std::nullopt;
    return take_slot();
}

std::optional<Pval> end_request_captured(void (*end)()) {
    Capture aside;
    {
        Scope frame;
        tavun::gc::with_native_borrow([&] { end(); });
    }
    // Taken before the capture scope ends, which would release it.
    return take_slot();
}

}  // namespace tavun::ui::exceptions
