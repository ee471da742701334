// device/apple/geo: location through CoreLocation: the authorization
// status and its request, whether Location Services are on, and one-shot
// fixes with a time-out. Every location manager is made, driven and
// released on the main thread; its `TavunLocationDelegate` hands fixes,
// errors and authorization changes to the request that waits for them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include "device/apple/rt.h"
#include "device/location.h"

namespace tavun::device::apple::geo {

// "unsupported", "prompt", "granted" or "denied".
std::string authorization();
bool services_enabled();
inline bool sensor_available() { return false; }
// Answers on the main thread once the user has decided.
void request_authorization(std::function<void(bool)> completion);
// Blocks the calling (worker) thread until a fix, an error or the time-out.
std::variant<device::location::Position, std::string> current(bool high_accuracy, int64_t timeout_ms);

// The delegate methods (the main thread).
void did_update_locations(rt::id self, rt::SEL cmd, rt::id manager, rt::id locations);
void did_fail(rt::id self, rt::SEL cmd, rt::id manager, rt::id error);
void did_change_authorization(rt::id self, rt::SEL cmd, rt::id manager);
// Requests waiting for their manager (tests).
size_t pending_requests();

}  // namespace tavun::device::apple::geo
