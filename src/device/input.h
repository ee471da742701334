// device/input: the Input (Device\Input) class, keyboard and mouse injection
// and the secure attention sequence.
//
// This platform injects input only in virtual-device mode, where each
// request writes one log line ("input: mouse_move x=10.0000 ...") and
// answers true; outside it every injecting method fails with
// `NO_INJECTION` and sendsas with `NO_SAS`. The input-blocking flag is one
// process-wide atomic set by setblocked and read by isblocked in every mode;
// nothing else here acts on it.
#pragma once

#include <string_view>

#include "device/hub.h"

namespace tavun::device::input {

inline constexpr std::string_view NO_INJECTION = "Input simulation is not available on this platform";
inline constexpr std::string_view NO_SAS = "SAS is not available on this platform";

// keyevent, typetext, mousemove, mousewheel, mousebutton, sendsas,
// setblocked, isblocked, isavailable/issupported; any other name declines.
Answer call_static(std::string_view cls, std::string_view method, Args args);
// The static methods call_static takes on the class, lower case: the one
// at `index`, null past the last.
const char* static_method_at(std::string_view cls, size_t index);

// Whether input can be injected: only while devices are simulated.
bool is_supported();

// The input-blocking flag (false at start); any thread.
bool blocked();

}  // namespace tavun::device::input
