// support/stack_guard: how deep a thread's stack lets script code recurse.
//
// Every thread the runtime starts gets the same stack size
// (thread_stack_bytes: 2 MiB, or TAVUN_MIN_STACK bytes when that is a valid
// decimal; read once per process). A thread that runs script code is armed
// (arm_thread): its stack's bounds are kept in thread-local storage, and it
// gets an alternate signal stack, so that a fault on the guard page below
// its stack can still be handled.
//
// Two ends, so that recursion never ends the process by a bare signal:
// - The calls that enter script code dynamically (callables, callbacks,
//   dynamic method calls) ask near_end() first and throw an Error with
//   overflow_message() when less than the reserve is left: a script can
//   catch it, and uncaught it ends the request or thread like any Error.
// - Code that recurses without passing such a check (a compiled function
//   calling itself directly) eventually faults on the guard page. The fault
//   handler writes the same message as an uncaught Error's first line (or
//   the fixed release text) to standard error and ends the process with
//   status 255. It takes only faults on an armed thread's guard page (a
//   fiber's context carries its own thread's bounds, so a fiber that runs
//   on its driver's processor thread is covered too); every other fault
//   goes to the handler installed before it.
//
// The bounds follow the thread pointer: a managed fiber's context switch
// changes thread-local storage with the stack, so near_end() always
// measures the stack the code runs on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavun::support::stack {

// The environment setting that sets every runtime thread's stack size.
inline constexpr const char* STACK_SETTING = "TAVUN_MIN_STACK";
// The stack size when the setting is unset or not a valid decimal.
inline constexpr size_t DEFAULT_THREAD_STACK_BYTES = size_t{2} << 20;

// The stack size of every thread the runtime starts, read once per process.
size_t thread_stack_bytes();

// Arms the calling thread (idempotent): its stack's bounds, an alternate
// signal stack unless it has one, and, once per process, the fault handler.
// Call it first thing on a thread that runs script code.
void arm_thread();

// The bytes kept free below the deepest script frame for the throw of the
// overflow Error and its handling.
size_t reserve_bytes();

// True when the calling frame is within the reserve of its stack's end (the
// thread is armed on the way when it was not).
bool near_end();

// "Maximum call stack size of {N} bytes reached. Infinite recursion?", N the
// calling thread's stack size less the reserve.
std::string overflow_message();

// The text the fault handler writes instead of its own when set (release
// mode's fixed line); the bytes must stay valid for the process's life.
void set_fault_text(std::string_view text);

}  // namespace tavun::support::stack
