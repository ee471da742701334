// support: process-ending failures.
//
// A broken internal invariant (a string too large to store, an allocation on a
// thread that may not allocate) ends the process at once with one line on
// standard error; nothing unwinds and nothing relies on recovering from it.
#pragma once

#include <string_view>

namespace tavun {

// Writes `message` and a line feed to standard error, then aborts.
[[noreturn]] void fatal(std::string_view message);

}  // namespace tavun
