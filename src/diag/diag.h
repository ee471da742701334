// diag: notices, warnings and deprecations raised by runtime code.
//
// Levels are PHP's: 2 E_WARNING, 8 E_NOTICE, 256 E_USER_ERROR ("Fatal
// error"), 8192 E_DEPRECATED. A diagnostic without a user handler is written
// to standard error as its label, ": " and the message.
#pragma once

#include <string_view>

namespace tavun::diag {

inline constexpr int E_WARNING = 2;
inline constexpr int E_NOTICE = 8;
inline constexpr int E_USER_ERROR = 256;
inline constexpr int E_DEPRECATED = 8192;

void report(int level, std::string_view message);
inline void warning(std::string_view message) { report(E_WARNING, message); }
inline void notice(std::string_view message) { report(E_NOTICE, message); }
inline void deprecated(std::string_view message) { report(E_DEPRECATED, message); }

// The label of a level: "Warning", "Notice", "Deprecated", "Fatal error" ...
const char* label(int level);

// Tests: route this thread's diagnostics to `sink` instead of standard error
// (null restores the default).
using Sink = void (*)(int level, std::string_view message, void* context);
void set_test_sink(Sink sink, void* context);

}  // namespace tavun::diag
