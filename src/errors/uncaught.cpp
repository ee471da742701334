// How a script ends: the orderly end (tavun_shutdown), the end by an
// exception no try frame caught (tavun_uncaught_exception), the shutdown
// functions and the user exception handler both run, and assert().
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "callframes/callframes.h"
#include "diag/diag.h"
#include "errors/errors.h"
#include "fiber/fiber.h"
#include "gc/fibers/fibers.h"
#include "objects/object.h"
#include "value/convert.h"
#include "output/output.h"
#include "persist/persist.h"
#include "errors/shutdown.h"
#include "value/array.h"
#include "value/pval.h"
#include "support/write_all.h"

namespace tavun::errors {

void write_fd(int fd, std::string_view text) { (void)support::write_all(fd, text); }  // errors on the end paths are ignored

void write_stderr_text(std::string_view text) { write_fd(2, text); }

void end_process_now(int status) {
    output::flush_stdout();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

namespace {

bool only_white_space(std::string_view s) {
    for (char c : s)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
    return true;
}

}  // namespace

std::string uncaught_report(Pval v) {
    Pval message = value::null();
    if (value::is_string(v))
        message = v;
    else if (has_slot(v, 0))
        message = exception_slot(v, 0);
    std::string class_name = objects::is_object(v) ? objects::class_name_of(v) : std::string();
    if (class_name.empty()) class_name = "Exception";
    std::string file;
    Pval file_slot = exception_slot(v, 2);
    if (has_slot(v, 2) && value::is_string(file_slot))
        file = std::string(value::string_bytes(file_slot));
    else
        file = callframes::current_file();
    int64_t line;
    Pval line_slot = exception_slot(v, 3);
    if (has_slot(v, 3) && type_code(line_slot) == TAVUN_T_INT)
        line = value::int_of(line_slot);
    else
        line = callframes::current_line();

    std::string out = "PHP Fatal error:  Uncaught " + class_name + ": " + value::to_string_lossy(message) + " in " +
                      file + ":" + std::to_string(line) + "\nStack trace:\n";
    std::string trace = exception_trace_text(v);
    if (only_white_space(trace)) trace = callframes::live_trace_text();
    if (trace.empty()) trace = "#0 {main}\n";
    out += trace;
    return out;
}

void finish_output() {
    // Every open output level ends through its handler (phase 8), innermost
    // first; the final bytes and what standard output still holds are
    // written out. A handler's exception reaches the caller as a PHP throw.
    boundary([] {
        std::string out = output::ob_end_all();
        output::write_stdout(out);
        return 0;
    });
    output::flush_stdout();
    std::fflush(stdout);
}

}  // namespace tavun::errors

namespace errors = tavun::errors;
namespace diag = tavun::diag;
namespace value = tavun::value;
using tavun::type_code;

extern "C" {

TAVUN_API void tavun_uncaught_exception(Pval exception) {
    if (!errors::serving_request()) {
        if (std::optional<Pval> handler = errors::take_exception_handler()) {
            Pval h = *handler;
            tavun::support::Outcome o;
            {
                tavun::gc::fibers::SuspendBarrier barrier;
                o = diag::call_guarded(h, &exception, 1);
            }
            if (!o.threw()) {
                tavun_shutdown();
                errors::end_process_now(255);
            }
            // As in PHP, an exception the handler throws is the one reported
            // uncaught, after the shutdown functions.
            exception = o.value;
        }
        errors::run_shutdown_functions();
        errors::finish_output();
    }
    if (errors::is_release()) {
        errors::write_stderr_text(errors::RELEASE_UNCAUGHT_LINE);
        errors::end_process_now(255);
    }
    {
        std::string report = errors::uncaught_report(exception);
        tavun::output::flush_stdout();
        std::fflush(stdout);
        errors::write_stderr_text(report);
    }
    errors::end_process_now(255);
}

TAVUN_API void tavun_shutdown(void) {
    errors::run_shutdown_functions();
    Pval thrown = value::null();
    bool threw = tavun::fiber::close_domains_at_shutdown(&thrown);
    errors::finish_output();
    if (threw) errors::raise(thrown);
}

TAVUN_API Pval tavun_fn_register_shutdown_function(const Pval* args, uint32_t count) {
    if (args == nullptr || count == 0)
        errors::boundary([] {
            errors::throw_error("ArgumentCountError", "register_shutdown_function() expects at least 1 argument, 0 given");
        });
    // The queue outlives the request that registered the function.
    std::vector<Pval> rest;
    for (uint32_t i = 1; i < count; i++) rest.push_back(tavun::persist::persist_value(args[i]));
    errors::push_shutdown_function(tavun::persist::persist_value(args[0]), std::move(rest));
    return value::null();
}

TAVUN_API Pval tavun_fn_set_exception_handler(Pval callable) {
    std::optional<Pval> handler;
    if (type_code(callable) != TAVUN_T_ABSENT && type_code(callable) != TAVUN_T_NULL)
        handler = tavun::persist::persist_value(callable);
    return errors::set_exception_handler(handler).value_or(value::null());
}

TAVUN_API Pval tavun_fn_restore_exception_handler(void) {
    errors::set_exception_handler(std::nullopt);
    return value::boolean(true);
}

TAVUN_API Pval tavun_assert(Pval condition, Pval description) {
    // The truth rule of every other condition; a cast hook that throws
    // reaches the script as that exception.
    const bool holds = errors::boundary([&] { return value::is_truthy(condition); });
    if (holds) return value::boolean(true);
    std::string text = type_code(description) == TAVUN_T_ABSENT || type_code(description) == TAVUN_T_NULL
                           ? std::string("Assertion failed")
                           : errors::boundary([&] { return value::to_string_lossy(description); });
    errors::write_stderr_text("AssertionError: " + text + "\n");
    errors::end_process_now(1);
}

}  // extern "C"
