#include "output/output.h"
#include "support/carried_state.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "callable/callable.h"
#include "errors/errors.h"
#include "gc/pin_frame.h"
#include "gc/roots.h"
#include "value/convert.h"
#include "support/fatal.h"
#include "value/array.h"
#include "support/write_all.h"

namespace tavun::output {

namespace {

struct Level {
    bool has_handler;
    Pval handler;
    std::string bytes;
};

// The thread's output levels and response sink, reached through the pointer
// that fiber hand-offs exchange (support/carried_state.h).
struct ThreadOutput {
    std::vector<Level> levels;
    ResponseSink sink = nullptr;
    void* context = nullptr;
};
using OutputState = support::CarriedState<ThreadOutput, support::CARRIED_SLOT_OUTPUT>;
ThreadOutput& output_state() { return OutputState::get(); }

std::atomic<HandlerInvoker> g_invoker{nullptr};

// Process-wide standard output: bytes not yet passed to the system, behind
// one lock. Leaked on purpose so that it outlives every static destructor.
struct StdoutStream {
    std::mutex lock;
    std::string pending;
    bool exit_hook = false;
};
StdoutStream& stdout_stream() {
    static StdoutStream* s = new StdoutStream;
    return *s;
}

// 0, or the errno of a write the system refused.
int write_all(const char* p, size_t n) { return n == 0 ? 0 : support::write_all(1, p, n); }

void flush_at_exit() { (void)flush_stdout(); }

void hook_exit(StdoutStream& s) {
    if (!s.exit_hook) {
        s.exit_hook = true;
        std::atexit(flush_at_exit);
    }
}

// The handler's result as output bytes: false keeps the level's bytes,
// strings are taken as they are, other values by their string form.
std::string handler_output(Pval result, std::string&& bytes) {
    if (type_code(result) == TAVUN_T_BOOL && result.payload == 0) return std::move(bytes);
    return value::string_arg(result);
}

}  // namespace

int write_stdout(std::string_view bytes) {
    StdoutStream& s = stdout_stream();
    std::lock_guard<std::mutex> g(s.lock);
    hook_exit(s);
    size_t nl = bytes.rfind('\n');
    if (nl == std::string_view::npos) {
        s.pending.append(bytes);
        return 0;
    }
    // Everything up to the last line feed goes out now, the rest waits.
    int e;
    if (!s.pending.empty()) {
        s.pending.append(bytes.substr(0, nl + 1));
        e = write_all(s.pending.data(), s.pending.size());
        s.pending.clear();
    } else {
        e = write_all(bytes.data(), nl + 1);
    }
    s.pending.append(bytes.substr(nl + 1));
    return e;
}

int write_stdout_through(std::string_view bytes) {
    StdoutStream& s = stdout_stream();
    std::lock_guard<std::mutex> g(s.lock);
    hook_exit(s);
    // What earlier echoes left waiting goes first, so the order stays.
    int e = 0;
    if (!s.pending.empty()) {
        s.pending.append(bytes);
        e = write_all(s.pending.data(), s.pending.size());
        s.pending.clear();
    } else {
        e = write_all(bytes.data(), bytes.size());
    }
    return e;
}

int flush_stdout() {
    StdoutStream& s = stdout_stream();
    std::lock_guard<std::mutex> g(s.lock);
    int e = write_all(s.pending.data(), s.pending.size());
    s.pending.clear();
    return e;
}

void echo_bytes(std::string_view bytes) {
    if (ob_capture(bytes)) return;
    if (output_state().sink) {
        output_state().sink(output_state().context, bytes);
        return;
    }
    write_stdout(bytes);
}

bool ob_capture(std::string_view bytes) {
    if (output_state().levels.empty()) return false;
    output_state().levels.back().bytes.append(bytes);
    return true;
}

size_t ob_level() { return output_state().levels.size(); }

bool ob_contents(std::string& out) {
    if (output_state().levels.empty()) return false;
    out = output_state().levels.back().bytes;
    return true;
}

bool ob_clean() {
    if (output_state().levels.empty()) return false;
    output_state().levels.back().bytes.clear();
    return true;
}

std::vector<bool> ob_handler_flags() {
    std::vector<bool> flags;
    for (const Level& l : output_state().levels) flags.push_back(l.has_handler);
    return flags;
}

void exchange_thread_state(void** box) { OutputState::exchange(box); }
void discard_thread_state(void* box) { OutputState::discard(box); }

void ob_start(Pval handler) {
    bool has = type_code(handler) != TAVUN_T_ABSENT && type_code(handler) != TAVUN_T_NULL;
    output_state().levels.push_back(Level{has, has ? handler : value::null(), std::string()});
}

std::string ob_take_and_run(int phase) {
    Level level = std::move(output_state().levels.back());
    output_state().levels.pop_back();
    if (!level.has_handler) return std::move(level.bytes);
    HandlerInvoker invoker = g_invoker.load(std::memory_order_acquire);
    Pval args[2] = {value::from_str(level.bytes), value::integer(phase)};
    callable::Outcome result;
    {
        // Off the stack, the handler and its bytes are held only here while
        // the handler runs (and passes safepoints): pinned for the call.
        // The frame is dropped on the way out, also when a C++ exception
        // (a refused callable) unwinds the call.
        gc::PinFrame pins{level.handler, args[0]};
        if (invoker) {
            bool threw = false;
            Pval v = invoker(level.handler, args, 2, &threw);
            result = threw ? callable::Outcome::thrown(v) : callable::Outcome::of(v);
        } else {
            result = callable::invoke_guarded(level.handler, args, 2);
        }
    }
    if (result.threw()) callable::throw_script(result.value);
    return handler_output(result.value, std::move(level.bytes));
}

void ob_flush_top() {
    bool has = output_state().levels.back().has_handler;
    Pval handler = output_state().levels.back().handler;
    std::string out = ob_take_and_run(PHASE_FLUSH);
    echo_bytes(out);
    ob_start(has ? handler : value::null());
}

std::string ob_end_all() {
    std::string collected;
    while (!output_state().levels.empty()) {
        std::string out = ob_take_and_run(PHASE_FINAL);
        if (!ob_capture(out)) collected.append(out);
    }
    return collected;
}

void ob_reset() { std::vector<Level>().swap(output_state().levels); }

void set_handler_invoker(HandlerInvoker invoker) { g_invoker.store(invoker, std::memory_order_release); }

void set_response_sink(ResponseSink sink, void* context) {
    output_state().sink = sink;
    output_state().context = sink ? context : nullptr;
}

void visit_handlers(void (*visit)(Pval, void*), void* context) {
    for (const Level& l : output_state().levels)
        if (l.has_handler) visit(l.handler, context);
}

void publish_handlers(gc::PublishedRoots& out) {
    for (const Level& l : output_state().levels)
        if (l.has_handler) out.pin(l.handler);
}

}  // namespace tavun::output
