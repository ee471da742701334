// Exported entry points of the diagnostics pipeline: the @ operator,
// trigger_error, the error handlers, error_reporting, the last error and the
// runtime warnings of compiled code.
#include <cstdlib>
#include <unistd.h>

#include "callframes/callframes.h"
#include "diag/diag.h"
#include "errors/errors.h"
#include "value/utf8.h"
#include "ops/arguments.h"
#include "persist/persist.h"
#include "value/array.h"
#include "value/pval.h"

namespace diag = tavun::diag;
namespace errors = tavun::errors;
namespace value = tavun::value;
using tavun::type_code;

namespace {

std::string trigger_level_message() {
    return tavun::ops::argument_value_error_text(
        "trigger_error", 2, "error_level", "one of E_USER_ERROR, E_USER_WARNING, E_USER_NOTICE, or E_USER_DEPRECATED");
}

bool is_absent_or_null(Pval v) { return type_code(v) == TAVUN_T_ABSENT || type_code(v) == TAVUN_T_NULL; }

// Level arguments: null 0, otherwise the int form. An object's int form and
// a message's string form may run script code (its cast hook or string
// conversion), so both are taken under the boundary.
int64_t level_arg(Pval v) {
    return errors::boundary([&] { return errors::int_form(v); });
}
std::string message_text(Pval v) {
    return errors::boundary([&] { return value::to_string_lossy(v); });
}

// An E_USER_ERROR that no handler took, on a thread serving an HTTP request:
// the request ends as if the script had thrown an uncaught Error carrying the
// message, so the server answers this request with its error response and
// the worker goes on serving. Built without release-mode replacement, like
// the diagnostic itself.
[[noreturn]] void end_request_for_user_error(Pval message) {
    Pval exception = value::null();
    {
        std::string text = value::to_string_lossy(message);
        exception = errors::new_exception_of_class("Error", value::from_str(text), value::integer(0));
    }
    errors::raise(exception);
}

}  // namespace

extern "C" {

TAVUN_API void tavun_silence_begin(void) { diag::silence_begin(); }

TAVUN_API Pval tavun_silence_end(Pval v) {
    diag::silence_end();
    return v;
}

TAVUN_API uint32_t tavun_silence_depth(void) { return diag::silence_depth(); }

TAVUN_API void tavun_silence_restore(uint32_t depth) { diag::silence_restore(depth); }

TAVUN_API Pval tavun_fn_trigger_error(Pval message, Pval level) {
    int64_t lv = 1024;
    if (type_code(level) != TAVUN_T_ABSENT) {
        lv = level_arg(level);
        if (lv != 256 && lv != 512 && lv != 1024 && lv != 16384)
            errors::boundary([] { errors::throw_error("ValueError", trigger_level_message()); });
    }
    diag::Outcome outcome = [&] {
        std::string text = message_text(message);
        return diag::dispatch_outcome(static_cast<uint64_t>(lv), text);
    }();
    if (outcome.threw()) errors::raise(outcome.value);
    if (lv == 256 && !diag::handled(outcome)) {
        if (errors::serving_request()) end_request_for_user_error(message);
        tavun_shutdown();
        std::_Exit(255);
    }
    return value::boolean(true);
}

TAVUN_API Pval tavun_fn_set_error_handler(Pval callable, Pval levels) {
    std::optional<Pval> handler;
    // The handler stays registered after the request that set it.
    if (!is_absent_or_null(callable)) handler = tavun::persist::persist_value(callable);
    int64_t mask = is_absent_or_null(levels) ? diag::E_ALL : level_arg(levels);
    std::optional<Pval> previous = diag::push_handler(handler, mask);
    return previous.value_or(value::null());
}

TAVUN_API Pval tavun_fn_restore_error_handler(void) {
    diag::pop_handler();
    return value::boolean(true);
}

TAVUN_API Pval tavun_fn_error_reporting(Pval level) {
    int64_t previous = diag::error_reporting_mask();
    bool silenced = diag::silenced();
    if (!is_absent_or_null(level)) diag::set_error_reporting_mask(level_arg(level));
    return value::integer(silenced ? (previous & diag::SILENCED_MASK) : previous);
}

TAVUN_API Pval tavun_fn_error_get_last(void) {
    std::optional<diag::Diag> last = diag::last_error();
    if (!last) return value::null();
    tavun::TavunArray a = tavun::TavunArray::with_capacity(4);
    a.set(value::from_str("type"), value::integer(static_cast<int64_t>(last->level)));
    a.set(value::from_str("message"), value::from_str(last->message));
    a.set(value::from_str("file"), value::from_str(last->file));
    a.set(value::from_str("line"), value::integer(last->line));
    return value::from_array(a);
}

TAVUN_API Pval tavun_fn_error_clear_last(void) {
    diag::clear_last_error();
    return value::null();
}

TAVUN_API void tavun_diag_warning(const char* message, size_t len) {
    if (message == nullptr || len == 0) return;
    std::string text = tavun::value::utf8::lossy(std::string_view(message, len));
    diag::warning(text);
}

TAVUN_API Pval tavun_fn___tavun_warning(Pval message, Pval label) {
    // The message first: a throw of its string conversion leaves before any
    // string of this call (or the outcome) exists.
    diag::Outcome outcome = [&] {
        std::string text = message_text(message);
        std::string label_text =
            type_code(label) == TAVUN_T_STRING ? std::string(value::string_bytes(label)) : std::string("Warning");
        return diag::report_labeled_outcome(label_text, text);
    }();
    if (outcome.threw()) errors::raise(outcome.value);
    return value::null();
}

TAVUN_API void tavun_diag_enable_queue(void) { diag::enable_queue(); }

TAVUN_API void tavun_diag_flush(void) { diag::flush(); }

}  // extern "C"
