// gc/protocol: the one fatal report of the collector protocol.
//
// A broken contract between compiled code, native code and the collector (a
// wrong interface version, an unbalanced root frame, a native borrow held
// across a park, ...) is never reported back to the caller: the process ends
// with one line on standard error,
//   "[Tavun GC] root protocol error: " + message + "\n",
// written in a single call, followed by abort(). Nothing unwinds, no cleanup
// runs, no exit status of the program's choosing is used.
#pragma once

#include <string_view>

namespace tavun::gc {

[[noreturn]] void protocol_failure(std::string_view message);

}  // namespace tavun::gc
