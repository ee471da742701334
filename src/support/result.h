// support::Result: a value or an error text, the outcome of the DEFLATE and
// image decoders and of the image module's checked constructors.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace tavun::support {

struct Error {
    std::string text;
};

template <class T>
class Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error e) : v_(std::in_place_index<1>, std::move(e.text)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    const std::string& error() const { return std::get<1>(v_); }
    T take() { return std::move(std::get<0>(v_)); }

private:
    std::variant<T, std::string> v_;
};

inline Error fail(std::string text) { return Error{std::move(text)}; }

}  // namespace tavun::support
