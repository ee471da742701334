/*
 * Closes the calling thread's device objects when the collector shuts down. close_device_objects
 * copies the installed hooks under their lock and, with no source installed, leaves the work to
 * the hub. Otherwise it takes the objects, pins them all and then calls on each the method that
 * device_method gives for its class.
 */
#include "device/shutdown.h"

#include <mutex>

#include "device/hub.h"
#include "gc/pin_frame.h"
#include "gc/roots.h"
#include "support/ascii.h"

namespace tavun::device {

namespace {

struct DeviceHooks {
    std::mutex lock;
    TakeDeviceObjectsFn take = nullptr;
    CallMethodFn call = nullptr;
};
DeviceHooks& device_hooks() {
    // Allocated once and not deleted, so the mutex and hooks stay usable while static objects are
    // being destroyed.
    static auto* d = new DeviceHooks;
    return *d;
}

}  // namespace

const char* device_method(std::string_view class_name) {
    static constexpr struct {
        const char* class_name;
        const char* method;
    } TABLE[] = {
        {"Sound", "stop"},      {"AudioRecorder", "stop"}, {"Camera", "stop"},     {"TrayIcon", "remove"},
        {"BleDevice", "disconnect"}, {"HidDevice", "close"}, {"SerialPort", "close"},
    };
    if (!class_name.empty() && class_name.front() == '\\') class_name.remove_prefix(1);
    for (const auto& row : TABLE)
        if (support::ascii_iequals(class_name, row.class_name)) return row.method;
    return nullptr;
}

void set_device_objects(TakeDeviceObjectsFn take, CallMethodFn call) {
    DeviceHooks& d = device_hooks();
    std::lock_guard<std::mutex> g(d.lock);
    d.take = take;
    d.call = call;
}

module::StageResult close_device_objects() {
    // Local copies let the lock go before script methods run; one that reached set_device_objects
    // would otherwise block on it.
    TakeDeviceObjectsFn take = nullptr;
    CallMethodFn call = nullptr;
    {
        DeviceHooks& d = device_hooks();
        std::lock_guard<std::mutex> g(d.lock);
        take = d.take;
        call = d.call;
    }
    if (!take) {
        // The hub's own table of the thread's objects.
        close_thread_objects();
        return module::StageResult::DONE;
    }
    std::vector<DeviceObject> objects = take();
    if (objects.empty()) return module::StageResult::DONE;
    // The objects stay pinned while their script methods run (a collection
    // may happen at a safepoint inside one).
    gc::PinFrame pins;
    for (const DeviceObject& o : objects) pins.pin(o.object);
    for (const DeviceObject& o : objects) {
        const char* method = device_method(o.class_name);
        // An object whose class has no row gets no call and is just dropped.
        if (method && call) call(o.object, method);
    }
    return module::StageResult::DONE;
}

}  // namespace tavun::device
