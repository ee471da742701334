// image_codec::Result: a value or an error text, the outcome of every
// decoder and of the checked constructors of this module. The error is the
// text itself (a string of its own type, so that a Result of a string still
// tells its value from its error).
#pragma once

#include <string>
#include <utility>

#include "support/result.h"

namespace tavun::image_codec {

struct Error : std::string {
    Error() = default;
    Error(std::string text) : std::string(std::move(text)) {}
    Error(const char* text) : std::string(text) {}
};

template <class T>
using Result = support::Result<T, Error>;

inline Error fail(std::string text) { return Error{std::move(text)}; }

}  // namespace tavun::image_codec
