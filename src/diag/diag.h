// diag: notices, warnings and deprecations, the user error handlers, the
// error-reporting mask, the @ silence depth and the last error.
//
// One pipeline per thread:
//   report (runtime built-ins)  -> queue (when enabled and a handler would
//                                  take the level) or the default output;
//   dispatch (trigger_error, the PHP library's labelled warnings)
//                               -> handle: the top handler when its mask
//                                  shares a bit with the level, else the
//                                  default output;
//   default output              -> "{label}: {message}" on standard error
//                                  unless silenced or masked out; always
//                                  becomes the last error.
// With the queue off (the client never switches it on) runtime reports never
// call script code; only dispatch does, through the program's call guard.
//
// Levels are PHP's bit values: 2 E_WARNING, 8 E_NOTICE, 256 E_USER_ERROR,
// 512 E_USER_WARNING, 1024 E_USER_NOTICE, 8192 E_DEPRECATED, 16384
// E_USER_DEPRECATED; 32767 is every level.
//
// All state is per thread except the queue switch and the release flag
// (errors::is_release), process-wide bytes set once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/outcome.h"
#include "tavun.h"

namespace tavun::diag {

inline constexpr int E_WARNING = 2;
inline constexpr int E_NOTICE = 8;
inline constexpr int E_USER_ERROR = 256;
inline constexpr int E_USER_WARNING = 512;
inline constexpr int E_USER_NOTICE = 1024;
inline constexpr int E_DEPRECATED = 8192;
inline constexpr int E_USER_DEPRECATED = 16384;
inline constexpr int64_t E_ALL = 32767;
// What error_reporting() answers under @: the mask AND this.
inline constexpr int64_t SILENCED_MASK = 4437;

// The text that replaces runtime diagnostics' messages in release mode.
inline constexpr std::string_view RELEASE_TEXT = "运行时操作未完成。";

// One diagnostic: file and line are the thread's position when raised.
struct Diag {
    std::string message;
    std::string file;
    uint64_t level;
    uint32_t line;
};

// Runtime diagnostics (built-ins): queued or given the default output; never
// calls script code with the queue off. In release mode the message becomes
// RELEASE_TEXT.
void report(int level, std::string_view message);
inline void warning(std::string_view message) { report(E_WARNING, message); }
inline void notice(std::string_view message) { report(E_NOTICE, message); }
inline void deprecated(std::string_view message) { report(E_DEPRECATED, message); }

// The result of handling a diagnostic: a value (true when a handler took
// it, false when the default output did), or the value a handler threw, for
// the caller to raise (errors::raise) once its own C++ state is gone.
using support::Outcome;
bool handled(const Outcome& o);

// Handles a diagnostic now (bypassing the queue), the message unchanged. May
// run script code; a handler that throws comes back in the outcome, for the
// caller to raise once its own C++ state is gone.
Outcome dispatch_outcome(uint64_t level, std::string_view message);
// Labelled report of the PHP library: "Fatal error" 256, "Deprecated" 8192,
// "Notice" 8, any other label 2; the message replaced in release mode; then
// dispatch_outcome.
Outcome report_labeled_outcome(std::string_view label, std::string_view message);
// The handling step of dispatch_outcome and of the queue flush.
Outcome handle_outcome(const Diag& d, bool silenced);
// The default output.
void emit_default(const Diag& d, bool silenced);
// Handles every queued diagnostic in order.
void flush();
void enable_queue();

// The label of a level: "Warning" (2, 512), "Fatal error" (256),
// "Deprecated" (8192, 16384), "Notice" for every other value.
const char* label(uint64_t level);

// Silence depth of the @ operator.
void silence_begin();
void silence_end();
uint32_t silence_depth();
void silence_restore(uint32_t depth);
bool silenced();

// Error-reporting mask.
int64_t error_reporting_mask();
void set_error_reporting_mask(int64_t mask);

// Handler stack. push_handler returns the previous top entry's callable
// (none when the stack was empty or the entry had none).
std::optional<Pval> push_handler(std::optional<Pval> handler, int64_t mask);
void pop_handler();
// Reports every handler value on the stack to a root visitor.
void visit_handler_roots(void (*visit)(Pval* slot, void* context), void* context);

// The last error.
std::optional<Diag> last_error();
void clear_last_error();

// The thread's whole diagnostics state (mask, @ depth, handler stack, queue,
// last error, test sink) exchanged with a box (module::ThreadCarry's
// exchange form): a fiber runs on a thread of its own with the state of the
// thread that handed it control, so the state travels with control at every
// hand-off.
void exchange_thread_state(void** box);
void discard_thread_state(void* box);

// The program's call guard: calls `callable` with the arguments inside a try
// frame of compiled code; a throw comes back as the result with *threw = 1.
using CallGuard = Pval (*)(Pval callable, const Pval* args, uint32_t count, uint32_t* threw);
// The direct call of a callable used when no call guard is registered:
// callable::invoke unless a test installs its own.
using Invoker = Pval (*)(Pval callable, const Pval* args, uint32_t count);
// The call guard is set by its registration; tests set their own of both.
void set_call_guard(CallGuard guard);
CallGuard call_guard();
void set_invoker(Invoker invoker);
// Calls `callable` with the arguments through the call guard when one is
// registered; without one, through the test invoker when one is set (a
// stand-in for compiled code), else callable::invoke_guarded. A thrown value
// comes back in the outcome.
Outcome call_guarded(Pval callable, const Pval* args, uint32_t count);

// Tests: route this thread's default output to `sink` instead of standard
// error (null restores the default). The sink sees exactly what would be
// printed (not silenced, not masked out); the last error is still recorded.
using Sink = void (*)(int level, std::string_view message, void* context);
void set_test_sink(Sink sink, void* context);

}  // namespace tavun::diag
