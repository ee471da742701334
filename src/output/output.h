// output: script output and the output buffers (output::ob_start,
// ob_end_all, ob_reset ...). Its state is the thread's output-buffer stack,
// carried with the thread, published as roots and ended at shutdown; it sits
// in the core layer because the uncaught-exception path and the orderly end
// flush it.
//
// Where script output goes, and the per-thread output-buffer stack.
//
// Every byte a script prints passes echo_bytes (tavun_echo): into the
// innermost output buffer of the calling thread when one is open, else into
// the HTTP response body of the request the thread serves, else to the
// process's standard output. Standard output is one process-wide,
// line-buffered stream behind a lock: each echo's bytes stay contiguous, a
// completed line reaches the system at its line feed, the rest waits for
// flush_stdout() or the end of the process.
//
// Output buffers (ob_start and friends) are a per-thread stack of levels, each
// with optional handler and its bytes. A level is always taken off the stack
// before its handler runs and nothing of the stack is held while a handler or
// echo runs, so handlers may print (their output lands one level down) and may
// call any ob_ function.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "value/pval.h"

namespace tavun::gc {
class PublishedRoots;
}  // namespace tavun::gc

namespace tavun::output {

// The handler phases PHP passes as a handler's second argument.
inline constexpr int PHASE_FLUSH = 4;        // ob_flush
inline constexpr int PHASE_FINAL = 8;        // ob_end_flush, shutdown
inline constexpr int PHASE_FINAL_CLEAN = 10; // ob_end_clean (final | clean)

// Writes bytes to the current output (buffer, response, standard output).
void echo_bytes(std::string_view bytes);

// Appends to the innermost level when there is one; false otherwise.
bool ob_capture(std::string_view bytes);
// Number of open levels on this thread.
size_t ob_level();
// Opens a level; `handler` absent or null means no handler.
void ob_start(Pval handler);
// The innermost level's bytes; false without a level.
bool ob_contents(std::string& out);
// Empties the innermost level without calling its handler; false without a
// level.
bool ob_clean();
// Whether each level has a handler, bottom level first.
std::vector<bool> ob_handler_flags();
// The thread's output levels and response sink exchanged with a box
// (module::ThreadCarry's exchange form): a fiber's body writes into the
// buffers of the thread driving it.
void exchange_thread_state(void** box);
void discard_thread_state(void* box);
// Closes every level innermost first, each through its handler with phase 8,
// passing each result to the level below; returns the final output for the
// caller to write (shutdown, uncaught exception, end of an HTTP request).
std::string ob_end_all();
// Drops every level and its bytes without running a handler.
void ob_reset();

// Closes the innermost level and returns its output after its handler ran with
// `phase` (its bytes as they are without a handler, or when the handler
// returns false). Requires a level.
std::string ob_take_and_run(int phase);

// ob_flush: the innermost level through its handler with phase 4, the result
// echoed, then a level with the same handler reopened. Requires a level.
void ob_flush_top();

// Handlers are called through the program's call guard (callable::
// invoke_guarded); a PHP exception a handler throws travels on as
// callable::ScriptThrow, which the exported entry points raise again after
// their frames are gone (callable::boundary). A native stand-in for the call
// may be installed instead (null restores the guard); it returns the result,
// or sets *threw and returns the exception.
using HandlerInvoker = Pval (*)(Pval callable, const Pval* args, size_t count, bool* threw);
void set_handler_invoker(HandlerInvoker invoker);

// The HTTP request context of this thread: while set, unbuffered output is
// appended through `sink` to the response body instead of standard output.
using ResponseSink = void (*)(void* context, std::string_view bytes);
void set_response_sink(ResponseSink sink, void* context);

// Standard output. Each answers 0, or the errno of a write the system
// refused (the bytes of that write are dropped). write_stdout keeps the
// bytes after the last line feed waiting; write_stdout_through writes what
// waits and all of `bytes` now (fwrite on STDOUT, unbuffered as php-cli's
// php://stdout, so a refused write is seen by the call that made it).
int write_stdout(std::string_view bytes);
int write_stdout_through(std::string_view bytes);
int flush_stdout();

// Root publication: reports every handler value held by this thread's levels.
void visit_handlers(void (*visit)(Pval handler, void* context), void* context);
// The module's root source: every handler, pinned.
void publish_handlers(gc::PublishedRoots& out);

}  // namespace tavun::output
