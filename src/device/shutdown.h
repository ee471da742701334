// device/shutdown: what the parent's collector shutdown closes of the
// thread's device state, as the device module's shutdown stages.
//
// In key order (module/order.h), after the web views: destroy the thread's
// device-callback registry; drop the pending native completions; drop the
// device timers; stop Bluetooth LE scanning; clear the Bluetooth LE state;
// remove and cancel the shortcuts of the thread's device target (callback
// closed, native root set released; one of another target ends the process
// with "device callback cancelled on a foreign receiver"); last, the
// thread's device objects, each called with its class's method
// (device_method) and then dropped.
//
// The device objects come from the hub's table of the thread
// (device/hub.h, close_thread_objects) unless a source is installed
// (set_device_objects, for tests of the stage order). Bluetooth LE and the
// shortcuts hold nothing until those families exist.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "module/module.h"
#include "tavun.h"

namespace tavun::device {

// One of the thread's device objects and the device class it was made as.
struct DeviceObject {
    Pval object;
    std::string class_name;
};

// The method the shutdown calls on a device object of this class before it
// drops it ("stop", "remove", "disconnect", "close"), or null for a class
// outside the table. Class names compare without regard to ASCII case; one
// leading backslash is ignored.
const char* device_method(std::string_view class_name);

// `take` hands over the thread's device objects (the device module no longer
// holds them); `call` calls one method of an object with no arguments and
// drops the result. `call` must not let a PHP throw leave it (it calls
// through the program's call guard and drops what was thrown).
using TakeDeviceObjectsFn = std::vector<DeviceObject> (*)();
using CallMethodFn = void (*)(Pval object, const char* method);
void set_device_objects(TakeDeviceObjectsFn take, CallMethodFn call);

// The device-objects stage: each object handed over gets its class's method,
// in the order handed over, pinned in a frame of its own while script
// methods run (a collection may happen at a safepoint inside one).
module::StageResult close_device_objects();

}  // namespace tavun::device
