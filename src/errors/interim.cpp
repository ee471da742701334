// Until the object module lands: exceptions are reported by class name and
// message only.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "callframes/callframes.h"
#include "errors/errors.h"
#include "value/pval.h"

namespace tavun::errors {

// The message itself stands in for the exception object, so the value thrown is a string, which is
// what the two functions below test for.
Pval new_exception_of_class(std::string_view, Pval message, Pval) { return message; }

// The string value is made while p.message still exists, and all four buffers are freed before
// raise, because control leaves through it.
void raise_pending(Pending p) {
    Pval v = value::from_str(std::string_view(p.message, p.message_len));
    std::free(p.class_name);
    std::free(p.message);
    std::free(p.error_id);
    std::free(p.user_text);
    raise(v);
}

}  // namespace tavun::errors

extern "C" {

TAVUN_API void tavun_uncaught_exception(Pval exception) {
    using namespace tavun;
    // std::_Exit does not flush stdio buffers, so output still held in stdout would be lost
    // without this.
    std::fflush(stdout);
    // A value that is not a string gives an empty message; the report is still written.
    std::string msg = value::is_string(exception) ? std::string(value::string_bytes(exception)) : std::string();
    std::string out = "PHP Fatal error:  Uncaught Exception: " + msg + " in " + callframes::current_file() + ":" +
                      std::to_string(callframes::current_line()) + "\nStack trace:\n";
    std::string t = callframes::live_trace_text();
    out += t.empty() ? "#0 {main}\n" : t;
    (void)!::write(2, out.data(), out.size());
    std::_Exit(255);
}

TAVUN_API void tavun_shutdown(void) { std::fflush(stdout); }

}  // extern "C"

extern "C" TAVUN_API Pval tavun_exception_get_message(Pval v) {
    return tavun::value::is_string(v) ? v : tavun::value::null();
}
