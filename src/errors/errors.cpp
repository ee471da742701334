/*
 * Carries failures from C++ frames to the script throw and keeps the state that throw needs.
 * throw_error and FrameworkFailure::raise start a Raise; pending_from flattens it into malloc'd
 * storage, and raise hands the finished exception value to the registered throw routine. The
 * routines and the release flag are process-wide atomics, while the thrown value belongs to each
 * thread. A C++ exception that is not a script failure ends in foreign_exception_fatal, reached
 * from a boundary or from the terminate handler.
 */
#include "errors/errors.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "objects/object.h"
#include "value/convert.h"
#include "support/stack_guard.h"
#include "support/ascii.h"
#include "support/fatal.h"
#include "support/names.h"
#include "support/script_local.h"
#include "value/array.h"
#include "value/pval.h"

namespace tavun::errors {

namespace {

std::atomic<ThrowRoutine> g_throw_routine{nullptr};
std::atomic<TryReset> g_try_reset{nullptr};
std::atomic<bool> g_release{false};

thread_local Pval t_thrown = {0, TAVUN_T_NULL};
// The script thread's: a fiber runs inside the request its thread serves.
const support::ScriptLocal<bool> g_serving_request;

// The copy keeps embedded zero bytes and adds a terminator, so "abc" takes 4 bytes. It comes from
// malloc and must be released with free.
char* dup_bytes(std::string_view s) {
    char* p = static_cast<char*>(std::malloc(s.size() + 1));
    std::memcpy(p, s.data(), s.size());
    p[s.size()] = 0;
    return p;
}

struct HierarchyEntry {
    const char* lower;
    const char* parent;
};

// Keys are lower case without a leading backslash. Each parent except Throwable has its own row,
// and the chains must stay free of cycles, or builtin_class_is_a would never return.
constexpr HierarchyEntry HIERARCHY[] = {
    {"exception", "Throwable"},
    {"error", "Throwable"},
    {"errorexception", "Exception"},
    {"typeerror", "Error"},
    {"valueerror", "Error"},
    {"arithmeticerror", "Error"},
    {"divisionbyzeroerror", "ArithmeticError"},
    {"argumentcounterror", "TypeError"},
    {"assertionerror", "Error"},
    {"unhandledmatcherror", "Error"},
    {"fibererror", "Error"},
    {"jsonexception", "Exception"},
    {"logicexception", "Exception"},
    {"badfunctioncallexception", "LogicException"},
    {"badmethodcallexception", "BadFunctionCallException"},
    {"domainexception", "LogicException"},
    {"invalidargumentexception", "LogicException"},
    {"lengthexception", "LogicException"},
    {"outofrangeexception", "LogicException"},
    {"runtimeexception", "Exception"},
    {"outofboundsexception", "RuntimeException"},
    {"overflowexception", "RuntimeException"},
    {"rangeexception", "RuntimeException"},
    {"underflowexception", "RuntimeException"},
    {"unexpectedvalueexception", "RuntimeException"},
    {"pdoexception", "RuntimeException"},
};

}  // namespace

void foreign_exception_fatal(const std::exception* e, bool allocation) {
    // Out of memory nothing may be allocated: the texts are fixed or copied
    // into a buffer on the stack.
    if (allocation) fatal("memory allocation failed");
    char text[256] = "internal error: a C++ exception left the runtime";
    if (e) {
        const char* what = e->what();
        // snprintf cuts a long what() to fit the 256 bytes and still terminates the text.
        std::snprintf(text, sizeof text, "internal error: a C++ exception left the runtime: %s", what ? what : "");
    }
    fatal(text);
}

namespace {

// The last net under the exported entry points that run without a boundary:
// a C++ exception that reaches std::terminate ends the process with the same
// texts as at a boundary instead of the C++ library's abort message.
[[noreturn]] void on_terminate() {
    // The pointer is null when terminate was called with no exception in flight; control then
    // falls to the generic report at the end.
    if (std::exception_ptr p = std::current_exception()) {
        try {
            // Rethrowing is how the handler learns the exception's type. The two allocation types
            // derive from std::exception, so their catch clauses must come before the general one.
            std::rethrow_exception(p);
        } catch (const std::bad_alloc& e) {
            foreign_exception_fatal(&e, true);
        } catch (const std::length_error& e) {
            foreign_exception_fatal(&e, true);
        } catch (const std::exception& e) {
            foreign_exception_fatal(&e, false);
        } catch (...) {
        }
    }
    foreign_exception_fatal(nullptr, false);
}

// Initializing this constant installs the handler, so no separate setup call is needed.
const std::terminate_handler g_previous_terminate = std::set_terminate(on_terminate);

}  // namespace

void throw_error(std::string_view class_name, std::string_view message) { throw Raise(class_name, message); }

void FrameworkFailure::raise() const { throw Raise("RuntimeException", detail, error_id, user_text); }

Pending pending_from(const Raise& r) {
    Pending p;
    p.class_name = dup_bytes(r.class_name());
    p.rethrow = r.has_thrown();
    p.thrown = r.thrown();
    // The length is kept apart because the message may contain zero bytes, where strlen would stop
    // early.
    p.message_len = r.message().size();
    p.message = dup_bytes(r.message());
    // For any other Raise both pointers stay null, which is how a Pending shows that it is no
    // framework failure.
    if (r.is_framework_failure()) {
        p.error_id = dup_bytes(r.error_id());
        p.user_text = dup_bytes(r.user_text());
    }
    return p;
}

// The release store pairs with the acquire load in throw_routine: a thread that sees the pointer
// also sees what was written before it was registered.
void set_throw_routine(ThrowRoutine routine) { g_throw_routine.store(routine, std::memory_order_release); }
void set_try_reset(TryReset routine) { g_try_reset.store(routine, std::memory_order_release); }
ThrowRoutine throw_routine() { return g_throw_routine.load(std::memory_order_acquire); }
TryReset try_reset() { return g_try_reset.load(std::memory_order_acquire); }

void raise(Pval exception) {
    if (ThrowRoutine routine = throw_routine()) routine(exception);
    // Reached when no routine is registered, and also if a routine returns, so raise itself never
    // returns.
    tavun_uncaught_exception(exception);
}

Pval thrown_value() { return t_thrown; }
void set_thrown_value(Pval v) { t_thrown = v; }
// The visitor gets the slot's address, not a copy, so it can update the value in place. Only the
// calling thread's slot is reported.
void visit_thrown_root(void (*visit)(Pval* slot, void* context), void* context) { visit(&t_thrown, context); }

bool is_release() { return g_release.load(std::memory_order_relaxed); }
void enable_release() {
    g_release.store(true, std::memory_order_relaxed);
    // A recursion that ends the process at its stack's guard page shows the
    // same line as any uncaught exception.
    support::stack::set_fault_text(RELEASE_UNCAUGHT_LINE);
}

std::optional<std::string_view> builtin_parent(std::string_view class_name) {
    std::string_view name = support::bare_class_name(class_name);
    if (name.empty()) return std::nullopt;
    for (const HierarchyEntry& e : HIERARCHY)
        if (support::ascii_iequals(name, e.lower)) return std::string_view(e.parent);
    return std::nullopt;
}

// Compares first and climbs afterwards, so a name outside the table still matches itself.
// DivisionByZeroError against Error goes through ArithmeticError to Error and is true; against
// Exception it climbs on to Throwable, finds no parent and is false.
bool builtin_class_is_a(std::string_view class_name, std::string_view ancestor) {
    std::string_view current = support::bare_class_name(class_name);
    std::string_view target = support::bare_class_name(ancestor);
    for (;;) {
        if (support::ascii_iequals(current, target)) return true;
        std::optional<std::string_view> parent = builtin_parent(current);
        if (!parent) return false;
        current = *parent;
    }
}

bool serving_request() {
    // A null result, like a stored false, counts as not serving.
    const bool* serving = g_serving_request.find();
    return serving && *serving;
}
void set_serving_request(bool serving) { *g_serving_request = serving; }

int64_t int_form(Pval v) { return value::to_int(v); }

}  // namespace tavun::errors
