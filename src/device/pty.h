// device/pty: the Device\Pty and Pty classes: interactive programs run inside
// a pseudo-terminal, named to scripts by integer ids in one process-wide
// table (ids from 1, never reused). In virtual-device mode no process starts:
// a virtual terminal greets with a banner, echoes what is written and answers
// each line with "[ok]" and a new prompt. Outside it the program is started
// through posix_openpt after the sandbox's rule for external commands allows
// it, in a session of its own with the terminal as its controlling terminal.
#pragma once

#include <cstddef>
#include <string_view>

#include "device/hub.h"

namespace tavun::device::pty {

// spawn/open, read, write, resize, close, isavailable/issupported.
Answer call_static(std::string_view cls, std::string_view method, Args args);
// The static methods call_static takes on the class, lower case: the one
// at `index`, null past the last.
const char* static_method_at(std::string_view cls, size_t index);

// The terminals open at this moment (all threads).
size_t open_count();
// Closes every terminal (children killed and reaped); the tests' clean-up.
void close_all();

}  // namespace tavun::device::pty
