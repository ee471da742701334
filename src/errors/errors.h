// errors: script exceptions raised by runtime code.
//
// Runtime code reports a script-visible failure with errors::throw_error
// (class name and message). Inside the runtime that is an ordinary C++
// exception, errors::Raise, so every native frame between the failure and
// the exported entry point unwinds normally (strings freed, locks released).
// The exported entry point converts it with errors::boundary: the caught
// Raise is copied into plain errors::Pending storage, the try scope closes,
// and only then is the PHP exception built and thrown through the program's
// throw routine, which longjmps to compiled code's try frame.
//
//   extern "C" TAVUN_API Pval tavun_fn_x(Pval a) {
//       return errors::boundary([&] { return x_impl(a); });
//   }
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "tavun.h"

namespace tavun::errors {

// A PHP exception on its way out of runtime code.
class Raise : public std::exception {
public:
    Raise(std::string_view class_name, std::string_view message)
        : class_name_(class_name), message_(message) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& class_name() const { return class_name_; }
    const std::string& message() const { return message_; }

private:
    std::string class_name_;
    std::string message_;
};

// Throws Raise. Use inside the runtime; the exported boundary converts it.
[[noreturn]] void throw_error(std::string_view class_name, std::string_view message);

// Class name and message in plain malloc'd storage that survives the C++
// scope; trivially destructible, so it may sit in a frame a longjmp crosses.
struct Pending {
    char* class_name = nullptr;
    char* message = nullptr;
    size_t message_len = 0;
    bool set() const { return class_name != nullptr; }
};
Pending pending_from(const Raise& r);

// Builds the PHP exception of `p`, frees p's storage and throws it through
// the program's throw routine. Never returns.
[[noreturn]] void raise_pending(Pending p);

// Runs `f` and converts an escaping Raise into a PHP throw after f's frames
// are gone.
template <class F>
auto boundary(F&& f) -> decltype(f()) {
    Pending pending;
    try {
        return std::forward<F>(f)();
    } catch (const Raise& r) {
        pending = pending_from(r);
    }
    raise_pending(pending);
}

}  // namespace tavun::errors
