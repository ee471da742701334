// support: the bottom layer, depending on nothing but the C interface:
// process-ending failures (this header), ASCII folding (ascii.h), the name
// normaliser (names.h), the outcome of guarded work (outcome.h), the
// copy-on-write list of registered entries (ordered_list.h), saturating
// arithmetic and the AddressSanitizer hooks.
//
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
