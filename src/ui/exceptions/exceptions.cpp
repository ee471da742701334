#include "ui/exceptions/exceptions.h"

#include <utility>

#include "arena/arena.h"
#include "callable/callable.h"
#include "errors/errors.h"
#include "gc/native_roots.h"
#include "gc/protocol.h"
#include "persist/persist.h"
#include "value/pval.h"

namespace tavun::ui::exceptions {

namespace {

enum class SlotState : uint8_t { Empty, Plain, Leased };

struct Slot {
    SlotState state = SlotState::Empty;
    std::optional<tavun::gc::native_roots::Lease> lease;
    Pval value = Pval{0, TAVUN_T_NULL};
};

thread_local int64_t t_native = 0;
thread_local int64_t t_guard = 0;
thread_local Slot t_slot;
thread_local bool t_nested = false;

std::optional<Pval> take_slot() {
    if (t_slot.state == SlotState::Empty) return std::nullopt;
    Pval v = t_slot.value;
    t_slot = Slot{};  // releases the lease
    return v;
}

}  // namespace

int64_t native_depth() { return t_native; }
int64_t guard_depth() { return t_guard; }
bool capture_active() { return t_native > 0 && t_guard == 0; }
bool pending() { return t_slot.state != SlotState::Empty; }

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
    Slot slot;
    bool nested;
};

Capture::Capture() : saved_(new Saved{std::move(t_slot), t_nested}) {
    t_slot = Slot{};
    t_nested = true;
}

Capture::~Capture() {
    t_slot = Slot{};  // a leased value captured inside and not taken is released here
    t_slot = std::move(saved_->slot);
    t_nested = saved_->nested;
    delete saved_;
}

void capture_thrown(Pval exception) {
    if (t_slot.state == SlotState::Empty) {
        Pval kept = exception;
        if (arena::request_scope_active() && !t_nested) kept = persist::persist_value(exception);
        t_slot.value = kept;
        t_slot.lease = tavun::gc::native_roots::enroll(&t_slot.value, 1);
        t_slot.state = t_slot.lease ? SlotState::Leased : SlotState::Plain;
    }
    if (t_slot.state == SlotState::Leased) {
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

}  // namespace tavun::ui::exceptions
