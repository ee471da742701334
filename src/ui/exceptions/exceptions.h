// ui/exceptions: how exceptions thrown by script callbacks inside native UI
// work reach the script.
//
// Per thread: the native-call depth (native UI frames open), the
// script-guard depth (guarded script calls made from such a frame), the
// capture slot (one exception waiting to be rethrown, with its native-root
// lease) and the nested-capture flag. Capture is active while the
// native-call depth is above 0 and the script-guard depth is 0: a callback
// run then goes through invoke_guarded, and what it throws is kept in the
// slot instead of unwinding through native frames. The first exception
// wins; while one waits, later callbacks of the frame are skipped (they
// yield false). Whoever ends the native work takes the slot and rethrows
// the value from its own boundary.
//
// The guards are plain records; their release puts back what they saved.
// No PHP throw may leave a frame that holds one.
#pragma once

#include <cstdint>
#include <optional>

#include "tavun.h"

namespace tavun::ui::exceptions {

int64_t native_depth();
int64_t guard_depth();
bool capture_active();
// True while the slot holds an exception.
bool pending();

// A native UI frame: native-call depth + 1, script-guard depth 0.
class Scope {
public:
    Scope();
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    int64_t native_, guard_;
};

// A guarded script call from a native frame: script-guard depth + 1.
class PhpGuard {
public:
    PhpGuard();
    ~PhpGuard();
    PhpGuard(const PhpGuard&) = delete;
    PhpGuard& operator=(const PhpGuard&) = delete;

private:
    int64_t guard_;
};

// A nested capture scope of a native operation that runs callbacks of its
// own: the slot's contents move aside (the slot is empty inside) and the
// nested flag is set; on release a leased value captured inside and not
// taken is released, then the saved contents come back.
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

private:
    struct Saved;
    Saved* saved_;
};

// Runs a callback while capture is active: false without calling it when an
// exception waits; false when it threw (the exception is captured); else
// its value.
Pval invoke_guarded(Pval callable, const Pval* args, size_t count);
// Keeps `exception` in the slot unless one waits already: persisted when a
// request scope is active outside a nested capture, enrolled as a native
// root; the thread's thrown-value slot is cleared when it holds it.
void capture_thrown(Pval exception);
// The compiled call while capture is active (the UI record's capture call,
// run by callable::call_compiled): skipped while an exception waits, else
// run through the native call guard with the script-guard depth raised; an
// exception it throws is captured. False, and nothing done, when capture is
// not active.
bool capture_call(const void* entry, uint32_t arity, const Pval* args, size_t count, Pval* result);
// The waiting exception when capture is not active (its lease released).
std::optional<Pval> take_pending();
// The waiting exception when no native frame is open.
std::optional<Pval> take_outside_frames();
// Runs the end of a request (`end`) as a native UI frame of its own, under a
// native borrow of the mutator, with the slot moved aside and the nested
// flag set: the exception a callback threw during it, if any, is handed
// back (its lease released) and whatever waited before is put back.
std::optional<Pval> end_request_captured(void (*end)());

}  // namespace tavun::ui::exceptions
