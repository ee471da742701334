// support/result: a value or a module's error, the result type of native
// operations that can fail (network and TLS streams, pipes, the image codecs,
// the HTTP client). Each module keeps its own error type E (net::IoError,
// pipe::PipeError, httpc::HttpError; support::TextError for the decoders
// whose failure is a text); the template is this one. Nothing here throws: a failure is a value the caller inspects.
//
// TAVUN_TRY(expr) passes a failure up: it evaluates `expr` (a Result), and
// when that holds an error returns the error from the enclosing function
// (whose return type must be constructible from E: a Result with the same
// error type, E itself, or std::optional<E>); otherwise the expression's
// value is the moved-out value. A value that is not wanted may be dropped:
// `TAVUN_TRY(stream.set_timeout(t));`.
//
// Script calls do not use this: their one outcome is support::Outcome.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tavun::support {

template <class T, class E>
class Result {
    static_assert(!std::is_same_v<std::remove_cv_t<T>, std::remove_cv_t<E>>,
                  "a Result's value and error types differ (wrap the error)");

public:
    using value_type = T;
    using error_type = E;

    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    T& operator*() { return std::get<0>(v_); }
    const T& operator*() const { return std::get<0>(v_); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    // Moves the value out.
    T take() { return std::move(std::get<0>(v_)); }

    E& error() { return std::get<1>(v_); }
    const E& error() const { return std::get<1>(v_); }
    // Moves the error out.
    E take_error() { return std::move(std::get<1>(v_)); }

private:
    std::variant<T, E> v_;
};

// The error of operations whose failure is a text and nothing more (the
// DEFLATE and image decoders, the image module's checked constructors): the
// text itself, a string of its own type so that a Result of a string still
// tells its value from its error.
struct TextError : std::string {
    TextError() = default;
    TextError(std::string text) : std::string(std::move(text)) {}
    TextError(const char* text) : std::string(text) {}
};

template <class T>
using TextResult = Result<T, TextError>;

inline TextError fail(std::string text) { return TextError{std::move(text)}; }

}  // namespace tavun::support

// A GCC/clang statement expression: the result is held in a local of the
// macro's own, so `expr` is evaluated once.
#define TAVUN_TRY(expr)                                                         \
    ({                                                                          \
        auto tavun_try_result_ = (expr);                                        \
        if (!tavun_try_result_.ok()) return tavun_try_result_.take_error();     \
        tavun_try_result_.take();                                               \
    })
