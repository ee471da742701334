/*
 * Routes each diagnostic to the thread's top error handler or to the default output, which alone
 * records it as the last error. Runtime reports are queued or printed and run no script code
 * themselves; direct dispatch and the queue flush share one handling step, which may. The mask,
 * silence depth, handlers and queue sit in one per-thread record that moves with control at fiber
 * hand-offs, while the queue switch, call guard and invoker are process-wide atomics.
 */
#include "diag/diag.h"
#include "support/carried_state.h"


#include <atomic>
#include <deque>
#include <utility>
#include <vector>

#include "callable/callable.h"
#include "callframes/callframes.h"
#include "errors/errors.h"
#include "gc/fibers/fibers.h"
#include "support/fatal.h"
#include "value/pval.h"

namespace tavun::diag {

namespace {

// An entry without a callable still takes a place on the stack, so it hides the handler beneath it
// until popped.
struct HandlerEntry {
    bool has_callable;
    Pval callable;
    int64_t mask;
};

struct ThreadDiag {
    int64_t mask = E_ALL;
    uint32_t silence = 0;
    // Set while a handler runs; a diagnostic raised meanwhile then goes to the default output
    // instead of entering the handler again.
    bool in_handler = false;
    std::vector<HandlerEntry> handlers;
    // The flag is the silence state at the time of the report, since the @ depth may differ by the
    // flush.
    std::deque<std::pair<Diag, bool>> queue;
    std::optional<Diag> last;
    Sink sink = nullptr;
    void* sink_context = nullptr;
};

// The thread's record, reached through the pointer that fiber hand-offs
// exchange (support/carried_state.h).
using DiagState = support::CarriedState<ThreadDiag, support::CARRIED_SLOT_DIAGNOSTICS>;
ThreadDiag& diag_state() { return DiagState::get(); }

std::atomic<bool> g_queue_enabled{false};
std::atomic<CallGuard> g_call_guard{nullptr};
std::atomic<Invoker> g_invoker{nullptr};

// Reads the position now, so a queued diagnostic keeps the place where it was raised.
Diag make_diag(uint64_t level, std::string_view message) {
    return Diag{std::string(message), callframes::current_file(), level, callframes::current_line()};
}

// Whether the top handler entry would take a diagnostic of `level` now.
bool handler_takes(const ThreadDiag& s, uint64_t level) {
    if (s.in_handler || s.handlers.empty()) return false;
    const HandlerEntry& top = s.handlers.back();
    // Only the top entry counts: with mask 2 it takes level 2, while level 8 goes to the default
    // output even if a lower entry would accept it.
    return top.has_callable && (static_cast<uint64_t>(top.mask) & level) != 0;
}

}  // namespace

bool handled(const Outcome& o) { return o.returned() && type_code(o.value) == TAVUN_T_BOOL && o.value.payload; }

Outcome handle_outcome(const Diag& d, bool silenced) {
    ThreadDiag& s = diag_state();
    if (handler_takes(s, d.level)) {
        // Copied, because the handler may itself push or pop entries and so move or remove this
        // one.
        Pval callable = s.handlers.back().callable;
        uint32_t saved_silence = s.silence;
        // A queued diagnostic can be handled after its @ has ended; depth 1 lets the handler still
        // see the silenced state. A depth already above 0 is kept.
        if (silenced && s.silence == 0) s.silence = 1;
        s.in_handler = true;
        Pval args[4] = {value::integer(static_cast<int64_t>(d.level)), value::from_str(d.message),
                        value::from_str(d.file), value::integer(d.line)};
        Outcome r;
        {
            // No fiber switch happens inside a handler (the barrier), and
            // native callbacks made meanwhile raise into it (the guarded-call
            // depth).
            gc::fibers::SuspendBarrier barrier;
            r = call_guarded(callable, args, 4);
        }
        // A throw comes back as an outcome, so these two resets also run when the handler threw.
        s.in_handler = false;
        s.silence = saved_silence;
        if (r.threw()) return r;
        // Only a boolean false passes the diagnostic on to the default output; null or integer 0
        // counts as handled.
        if (!(type_code(r.value) == TAVUN_T_BOOL && r.value.payload == 0)) return Outcome::of(value::boolean(true));
    }
    emit_default(d, silenced);
    return Outcome::of(value::boolean(false));
}

const char* label(uint64_t level) {
    switch (level) {
        case 2:
        case 512: return "Warning";
        case 256: return "Fatal error";
        case 8192:
        case 16384: return "Deprecated";
        default: return "Notice";
    }
}

void set_call_guard(CallGuard guard) { g_call_guard.store(guard, std::memory_order_release); }
CallGuard call_guard() { return g_call_guard.load(std::memory_order_acquire); }
void set_invoker(Invoker invoker) { g_invoker.store(invoker, std::memory_order_release); }

Outcome call_guarded(Pval callable, const Pval* args, uint32_t count) {
    // The invoker is used only while no call guard is registered, and what it returns is wrapped
    // as an ordinary value.
    if (!call_guard())
        if (Invoker invoke = g_invoker.load(std::memory_order_acquire)) return Outcome::of(invoke(callable, args, count));
    return callable::invoke_guarded(callable, args, count);
}

void set_test_sink(Sink sink, void* context) {
    diag_state().sink = sink;
    diag_state().sink_context = context;
}

void emit_default(const Diag& d, bool silenced) {
    ThreadDiag& s = diag_state();
    if (!silenced && (static_cast<uint64_t>(s.mask) & d.level) != 0) {
        if (s.sink) {
            s.sink(static_cast<int>(d.level), d.message, s.sink_context);
        } else {
            std::string line = label(d.level);
            line += ": ";
            line += d.message;
            line += '\n';
            errors::write_stderr_text(line);
        }
    }
    s.last = d;
}

void report(int level, std::string_view message) {
    if (errors::is_release()) message = RELEASE_TEXT;
    ThreadDiag& s = diag_state();
    uint64_t lv = static_cast<uint64_t>(static_cast<int64_t>(level));
    bool silenced = s.silence > 0;
    // Queued only if a handler would take it now. The flush decides again, so if that handler was
    // popped meanwhile, the entry goes to the new top handler or the default output.
    if (g_queue_enabled.load(std::memory_order_acquire) && handler_takes(s, lv)) {
        s.queue.emplace_back(make_diag(lv, message), silenced);
        return;
    }
    emit_default(make_diag(lv, message), silenced);
}

Outcome dispatch_outcome(uint64_t level, std::string_view message) {
    Diag d = make_diag(level, message);
    return handle_outcome(d, diag_state().silence > 0);
}

Outcome report_labeled_outcome(std::string_view label_text, std::string_view message) {
    uint64_t level = 2;
    if (label_text == "Fatal error")
        level = 256;
    else if (label_text == "Deprecated")
        level = 8192;
    else if (label_text == "Notice")
        level = 8;
    if (errors::is_release()) message = RELEASE_TEXT;
    return dispatch_outcome(level, message);
}

void flush() {
    for (;;) {
        Outcome o;
        {
            ThreadDiag& s = diag_state();
            if (s.queue.empty()) return;
            std::pair<Diag, bool> item = std::move(s.queue.front());
            // Removed before handling, so a flush started from within the handler does not meet
            // the same entry again.
            s.queue.pop_front();
            o = handle_outcome(item.first, item.second);
        }
        // Raised outside the block, once the item and its strings are destroyed. Later entries
        // stay queued for another flush.
        if (o.threw()) errors::raise(o.value);
    }
}

void enable_queue() { g_queue_enabled.store(true, std::memory_order_release); }

void silence_begin() { diag_state().silence++; }
void silence_end() {
    // An unmatched end changes nothing; going below 0 would wrap the unsigned depth and silence
    // everything.
    if (diag_state().silence > 0) diag_state().silence--;
}
uint32_t silence_depth() { return diag_state().silence; }
void silence_restore(uint32_t depth) { diag_state().silence = depth; }
bool silenced() { return diag_state().silence > 0; }

int64_t error_reporting_mask() { return diag_state().mask; }
void set_error_reporting_mask(int64_t mask) { diag_state().mask = mask; }

// Pushing A onto an empty stack returns none, then pushing none returns A, then pushing B returns
// none, because the entry below B has no callable.
std::optional<Pval> push_handler(std::optional<Pval> handler, int64_t mask) {
    ThreadDiag& s = diag_state();
    std::optional<Pval> previous;
    if (!s.handlers.empty() && s.handlers.back().has_callable) previous = s.handlers.back().callable;
    s.handlers.push_back(HandlerEntry{handler.has_value(), handler.value_or(value::null()), mask});
    return previous;
}

void pop_handler() {
    if (!diag_state().handlers.empty()) diag_state().handlers.pop_back();
}

void visit_handler_roots(void (*visit)(Pval* slot, void* context), void* context) {
    // Passes the address of each slot, so the visitor can update the value in place. Queued
    // diagnostics and the last error hold only strings and numbers and need no visit.
    for (HandlerEntry& e : diag_state().handlers)
        if (e.has_callable) visit(&e.callable, context);
}

std::optional<Diag> last_error() { return diag_state().last; }
void clear_last_error() { diag_state().last.reset(); }

void exchange_thread_state(void** box) { DiagState::exchange(box); }
void discard_thread_state(void* box) { DiagState::discard(box); }

}  // namespace tavun::diag
