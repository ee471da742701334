// errors: script exceptions raised by runtime code, and the throw protocol.
//
// Runtime code reports a script-visible failure with errors::throw_error
// (class name and message) or errors::FrameworkFailure::raise. Inside the
// runtime that is an ordinary C++ exception, errors::Raise, so every native
// frame between the failure and the exported entry point unwinds normally
// (strings freed, locks released). The exported entry point converts it with
// errors::boundary: the caught Raise is copied into plain errors::Pending
// storage, the try scope closes, and only then is the PHP exception object
// built and thrown through the program's throw routine (errors::raise), which
// longjmps to compiled code's innermost try frame.
//
//   extern "C" TAVUN_API Pval tavun_fn_x(Pval a) {
//       return errors::boundary([&] { return x_impl(a); });
//   }
//
// errors::raise itself is the PHP throw: call it only where no live C++
// object with a destructor and no held lock sits between it and compiled
// code (the tail of an exported entry point).
//
// Release mode (errors::is_release, switched on once by
// tavun_enable_release_diagnostics) replaces the messages of runtime-raised
// exceptions by a fixed user text and writes a short code to standard error.
#pragma once

#include <exception>
#include <new>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tavun.h"

namespace tavun::errors {

// The fixed texts of release mode.
inline constexpr std::string_view RELEASE_ERROR_TEXT = "应用操作未完成，请重试。";
inline constexpr std::string_view RELEASE_UNCAUGHT_LINE = "应用运行出错，请重新打开。（runtime.uncaught）\n";

// A PHP exception on its way out of runtime code. A framework failure also
// carries its error id (stored in slot 5 of the RuntimeException) and the
// user text shown in release mode.
class Raise : public std::exception {
public:
    Raise(std::string_view class_name, std::string_view message) : class_name_(class_name), message_(message) {}
    Raise(std::string_view class_name, std::string_view message, std::string_view error_id,
          std::string_view user_text)
        : class_name_(class_name), message_(message), error_id_(error_id), user_text_(user_text),
          framework_(true) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& class_name() const { return class_name_; }
    const std::string& message() const { return message_; }
    bool is_framework_failure() const { return framework_; }
    const std::string& error_id() const { return error_id_; }
    const std::string& user_text() const { return user_text_; }

    // A script exception that compiled code threw and a guard caught on the
    // native side: it travels through runtime frames like any Raise and is
    // raised again as the same value (not rebuilt from class and message).
    Raise(Pval thrown, std::string_view class_name, std::string_view message)
        : thrown_(thrown), has_thrown_(true), class_name_(class_name), message_(message) {}
    bool has_thrown() const { return has_thrown_; }
    Pval thrown() const { return thrown_; }

private:
    Pval thrown_{0, TAVUN_T_NULL};
    bool has_thrown_ = false;
    std::string class_name_;
    std::string message_;
    std::string error_id_;
    std::string user_text_;
    bool framework_ = false;
};

// Throws Raise. Use inside the runtime; the exported boundary converts it.
[[noreturn]] void throw_error(std::string_view class_name, std::string_view message);
[[noreturn]] inline void throw_error(std::string_view class_name, const std::string& message) {
    throw_error(class_name, std::string_view(message));
}
[[noreturn]] inline void throw_error(std::string_view class_name, const char* message) {
    throw_error(class_name, std::string_view(message));
}

// A runtime failure with an error id ("device.failed") and the text users see
// in release mode; raised as a RuntimeException.
struct FrameworkFailure {
    std::string detail;
    std::string error_id;
    std::string user_text;
    [[noreturn]] void raise() const;
};

// Class name, message and (for a framework failure) error id in plain malloc'd
// storage that survives the C++ scope; trivially destructible, so it may sit
// in a frame a longjmp crosses.
struct Pending {
    char* class_name = nullptr;
    char* message = nullptr;
    size_t message_len = 0;
    char* error_id = nullptr;   // set for a framework failure
    char* user_text = nullptr;  // set for a framework failure
    bool rethrow = false;       // raise `thrown` itself
    Pval thrown = {0, TAVUN_T_NULL};
    bool set() const { return class_name != nullptr; }
};
Pending pending_from(const Raise& r);

// Applies release mode, builds the PHP exception of `p`, frees p's storage
// and throws it with errors::raise. Never returns.
[[noreturn]] void raise_pending(Pending p);
// The same for a runtime error of `class_name` with `message` that a tail
// raises directly, with no Pending storage: call it only where nothing a
// throw may not pass is held (the texts are copied before the throw).
[[noreturn]] void raise_error(std::string_view class_name, std::string_view message);

// The PHP throw (below).
[[noreturn]] void raise(Pval exception);

// Ends the process for a C++ exception that is no script failure and would
// otherwise leave an exported entry point (std::terminate): an allocation
// failure (std::bad_alloc, std::length_error) is the runtime's memory fatal
// error "memory allocation failed"; anything else a fatal internal error
// naming it.
[[noreturn]] void foreign_exception_fatal(const std::exception* e, bool allocation);

// Runs `f` and converts an escaping Raise into a PHP throw after f's frames
// are gone; a Raise carrying a thrown value raises that value again. No other
// C++ exception leaves: those end the process (foreign_exception_fatal).
template <class F>
auto boundary(F&& f) -> decltype(f()) {
    Pending pending;
    Pval thrown{0, 0};
    bool rethrow = false;
    try {
        return std::forward<F>(f)();
    } catch (const Raise& r) {
        if (r.has_thrown()) {
            thrown = r.thrown();
            rethrow = true;
        } else {
            pending = pending_from(r);
        }
    } catch (const std::bad_alloc& e) {
        foreign_exception_fatal(&e, true);
    } catch (const std::length_error& e) {
        foreign_exception_fatal(&e, true);
    } catch (const std::exception& e) {
        foreign_exception_fatal(&e, false);
    } catch (...) {
        foreign_exception_fatal(nullptr, false);
    }
    if (rethrow) raise(thrown);
    raise_pending(pending);
}

// A new exception object of class id 0 named `class_name`, with 6 slots for
// exactly "RuntimeException" and "PDOException" and 5 otherwise: slot 0 the
// message and slot 1 the code as given, slot 2 the current file, slot 3 the
// current line, slot 4 the debug_backtrace array.
Pval new_exception_of_class(std::string_view class_name, Pval message, Pval code);

// The exception object's slots: 0 message, 1 code, 2 file, 3 line, 4 trace,
// 5 severity (ErrorException) or error id (RuntimeException, PDOException).
// Reads and writes touch a slot only when the object has it.
bool has_slot(Pval v, uint32_t index);
Pval exception_slot(Pval v, uint32_t index);  // null when missing
void set_exception_slot(Pval v, uint32_t index, Pval x);
// tavun_exception_init and tavun_error_exception_init.
Pval exception_init(Pval obj, Pval message, Pval code);
Pval error_exception_init(Pval obj, Pval message, Pval code, Pval severity, Pval filename, Pval line);
// The trace text of the exception's trace array (empty without one).
std::string exception_trace_text(Pval v);
// "Unhandled match case ..." for the unmatched value.
std::string unhandled_match_message(Pval v);

// The uncaught-exception report of normal mode: the "PHP Fatal error:
// Uncaught ..." line, "Stack trace:" and the trace lines.
std::string uncaught_report(Pval v);
// Ends every output buffer and flushes standard output.
void finish_output();
// Writes to standard error (errors ignored); ends the process after flushing
// the standard streams.
void write_fd(int fd, std::string_view text);
void write_stderr_text(std::string_view text);
[[noreturn]] void end_process_now(int status);

// The PHP throw: hands the value to the program's throw routine (which jumps
// to the innermost try frame, or ends in tavun_uncaught_exception when there
// is none); without a registered routine, tavun_uncaught_exception directly.
[[noreturn]] void raise(Pval exception);

// The program's throw routine (tavun_register_throw_handler) and try reset
// (tavun_register_try_reset); null until registered.
using ThrowRoutine = void (*)(Pval exception);
using TryReset = void (*)(void);
ThrowRoutine throw_routine();
TryReset try_reset();
void set_throw_routine(ThrowRoutine routine);
void set_try_reset(TryReset routine);

// The calling thread's thrown-value slot (null until the first throw).
Pval thrown_value();
void set_thrown_value(Pval v);
// Reports the slot to a root visitor.
void visit_thrown_root(void (*visit)(Pval* slot, void* context), void* context);

// Release mode.
bool is_release();
void enable_release();

// The built-in exception hierarchy: the parent of a built-in class name
// (leading backslashes dropped, ASCII case ignored) in its usual spelling, or
// none (Throwable and every other name).
std::optional<std::string_view> builtin_parent(std::string_view class_name);
// True when the class name or one of its built-in parents equals `ancestor`.
bool builtin_class_is_a(std::string_view class_name, std::string_view ancestor);

// The fiber-cancel marker: the value thrown through every catch block of a
// cancelled fiber up to its fiber guard.
inline constexpr uint64_t FIBER_CANCEL_PAYLOAD = 0x0000554E57494E44ull;  // "UNWIND"
inline constexpr uint64_t FIBER_CANCEL_TAG = 0x5156464300000000ull;      // aux "QVFC", type 0
inline constexpr Pval fiber_cancel_marker() { return Pval{FIBER_CANCEL_PAYLOAD, FIBER_CANCEL_TAG}; }
inline constexpr bool is_fiber_cancel_marker(Pval v) {
    return v.payload == FIBER_CANCEL_PAYLOAD && v.tag == FIBER_CANCEL_TAG;
}

// Whether the calling script thread (inside a fiber, the thread that runs it)
// is serving an HTTP request: set by the HTTP server around each request
// (its response context's active flag). An E_USER_ERROR that no handler takes then ends the request, not the process,
// and the uncaught-exception path skips the exception handler and the
// shutdown functions.
bool serving_request();
void set_serving_request(bool serving);

// Int form of a value for level, severity and line arguments: the
// conversions module's int cast (value::to_int).
int64_t int_form(Pval v);

}  // namespace tavun::errors
