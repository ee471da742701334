// device/hub: the device object model and the dispatch of device calls.
//
// Scripts reach devices three ways: static calls on the device classes
// (routed by exact class name, the part after the last backslash, to the
// family that handles it), `new` on the six constructible classes, and method
// calls on the device objects those hand back. A device object lives in its
// script thread's table under an id from a process-wide counter starting at
// 2^40, and the script holds it as a device handle (an int with the handle
// mark, device/values.h); a handle of another thread is unknown here.
//
// The `Device` and `Permission`/`Permissions` classes are answered by the hub
// itself; every other family fills its handler when it is built (a family
// without one declines, and the router reports the method as undefined).
// Every entry runs on its script thread under a native borrow of the
// thread's mutator; failures reach the script as a RuntimeException with the
// error id "device.failed" and the user text "设备操作未完成，请重试。".
#pragma once

#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "device/values.h"
#include "module/module.h"
#include "tavun.h"

namespace tavun::device {

// The outcome of a device call: declined (the router goes on), a script
// value, or a failure message. A failure with a code of its own carries its
// user text too (else the router's generic pair applies).
struct Answer {
    enum Kind : uint8_t { DECLINED, VALUE, FAILURE };
    Kind kind = DECLINED;
    Pval value{0, TAVUN_T_NULL};
    std::string message;
    std::string code;
    std::string user_text;
    static Answer declined() { return {}; }
    static Answer of(Pval v) { return {VALUE, v, {}, {}, {}}; }
    static Answer fail(std::string m) { return {FAILURE, {0, TAVUN_T_NULL}, std::move(m), {}, {}}; }
    static Answer fail_coded(std::string m, std::string code, std::string user_text) {
        return {FAILURE, {0, TAVUN_T_NULL}, std::move(m), std::move(code), std::move(user_text)};
    }
};

inline constexpr std::string_view FAILURE_CODE = "device.failed";
inline constexpr std::string_view FAILURE_USER_TEXT = "设备操作未完成，请重试。";

// A device object. `call` answers a method (lower-case name) with DECLINED
// for no such method; `advance` moves a simulated object on the virtual
// clock (now_ms after the step). A family reaches its own type from a table
// entry with dynamic_cast.
class DevObj {
public:
    virtual ~DevObj() = default;
    virtual std::string_view class_name() const = 0;
    virtual Answer call(uint64_t id, std::string_view method, Args args) = 0;
    virtual void advance(uint64_t id, uint64_t now_ms) {
        (void)id;
        (void)now_ms;
    }

private:
    friend struct ObjectTable;
    bool in_call_ = false;
};

// The next object id (fetch-and-add on the process-wide counter).
uint64_t next_obj_id();
// Enters the object into this thread's table under the id (an entry already
// there is dropped) and gives its handle.
Pval insert_obj(uint64_t id, std::shared_ptr<DevObj> object);
bool is_obj(Pval v);
std::shared_ptr<DevObj> get_obj(uint64_t id);
std::optional<std::string> class_of(uint64_t id);
void remove_obj(uint64_t id);
size_t object_count();
// Whether the object is in one of its own calls at this moment (a callback
// run from inside it); families leave such an object alone.
bool obj_in_call(uint64_t id);
// Ticks every object of the thread not in a call at that moment (a snapshot
// of the ids; objects removed meanwhile are skipped).
void advance_objects(uint64_t now_ms);
// Collector shutdown: calls each object's closing method (stop, remove,
// disconnect, close by class), dropping results and failures, then empties
// the table.
void close_thread_objects();

// The families behind the device class names.
enum class Family : uint8_t {
    DEVICE, PERMISSION, FILES, INPUT, AUDIO, SERIAL, HID, USB, MISC, PTY, BLE, SHORTCUT,
    SOUND, PRINT, TRAY, CAMERA, SPEECH, LOCATION, SENSORS, MULTICAST, SERVICE, BARCODE,
};
inline constexpr size_t FAMILY_COUNT = static_cast<size_t>(Family::BARCODE) + 1;

// What a family's handler receives of a call (the rest is left empty).
enum class Receives : uint8_t { METHOD, METHOD_ARGS, CLASS_METHOD_ARGS };

struct Route {
    const char* name;  // exact class name
    Family family;
    Receives receives;
};
// The 47 class names, each with its family (compared byte for byte).
inline constexpr Route ROUTES[] = {
    {"Device", Family::DEVICE, Receives::METHOD_ARGS},
    {"Permission", Family::PERMISSION, Receives::METHOD_ARGS},
    {"Permissions", Family::PERMISSION, Receives::METHOD_ARGS},
    {"FileDialog", Family::FILES, Receives::METHOD_ARGS},
    {"FilePicker", Family::FILES, Receives::METHOD_ARGS},
    {"Input", Family::INPUT, Receives::METHOD_ARGS},
    {"Device\\Input", Family::INPUT, Receives::METHOD_ARGS},
    {"Microphone", Family::AUDIO, Receives::METHOD},
    {"AudioRecorder", Family::AUDIO, Receives::METHOD},
    {"SerialPort", Family::SERIAL, Receives::METHOD},
    {"Serial", Family::SERIAL, Receives::METHOD},
    {"HidDevice", Family::HID, Receives::METHOD_ARGS},
    {"HID", Family::HID, Receives::METHOD_ARGS},
    {"Usb", Family::USB, Receives::CLASS_METHOD_ARGS},
    {"USB", Family::USB, Receives::CLASS_METHOD_ARGS},
    {"Share", Family::MISC, Receives::CLASS_METHOD_ARGS},
    {"Vibration", Family::MISC, Receives::CLASS_METHOD_ARGS},
    {"Haptics", Family::MISC, Receives::CLASS_METHOD_ARGS},
    {"Biometric", Family::MISC, Receives::CLASS_METHOD_ARGS},
    {"Notification", Family::MISC, Receives::CLASS_METHOD_ARGS},
    {"Notifications", Family::MISC, Receives::CLASS_METHOD_ARGS},
    {"Device\\Pty", Family::PTY, Receives::METHOD_ARGS},
    {"Pty", Family::PTY, Receives::METHOD_ARGS},
    {"BLE", Family::BLE, Receives::METHOD_ARGS},
    {"Bluetooth", Family::BLE, Receives::METHOD_ARGS},
    {"GlobalShortcut", Family::SHORTCUT, Receives::METHOD_ARGS},
    {"GlobalShortcuts", Family::SHORTCUT, Receives::METHOD_ARGS},
    {"Shortcut", Family::SHORTCUT, Receives::METHOD_ARGS},
    {"Sound", Family::SOUND, Receives::METHOD_ARGS},
    {"Audio", Family::SOUND, Receives::METHOD_ARGS},
    {"Print", Family::PRINT, Receives::METHOD_ARGS},
    {"Printer", Family::PRINT, Receives::METHOD_ARGS},
    {"TrayIcon", Family::TRAY, Receives::METHOD},
    {"Tray", Family::TRAY, Receives::METHOD},
    {"Camera", Family::CAMERA, Receives::METHOD},
    {"Speech", Family::SPEECH, Receives::METHOD_ARGS},
    {"TextToSpeech", Family::SPEECH, Receives::METHOD_ARGS},
    {"Location", Family::LOCATION, Receives::METHOD_ARGS},
    {"Geolocation", Family::LOCATION, Receives::METHOD_ARGS},
    {"Sensor", Family::SENSORS, Receives::METHOD_ARGS},
    {"Sensors", Family::SENSORS, Receives::METHOD_ARGS},
    {"Multicast", Family::MULTICAST, Receives::METHOD_ARGS},
    {"Net\\Multicast", Family::MULTICAST, Receives::METHOD_ARGS},
    {"Service", Family::SERVICE, Receives::METHOD_ARGS},
    {"Device\\Service", Family::SERVICE, Receives::METHOD_ARGS},
    {"QRCode", Family::BARCODE, Receives::METHOD_ARGS},
    {"Barcode", Family::BARCODE, Receives::METHOD_ARGS},
};
inline constexpr size_t ROUTE_COUNT = std::size(ROUTES);
static_assert(ROUTE_COUNT == 47);
std::span<const Route> routes();
const Route* find_route(std::string_view class_name);

// A family's static handler and constructor. A family fills its entries when
// it is built; tests put their own in to see what the hub hands over.
using FamilyHandler = Answer (*)(std::string_view class_name, std::string_view method, Args args);
using Constructor = Answer (*)(Args args);
void set_family_handler(Family f, FamilyHandler h);
void set_constructor(Family f, Constructor c);

// A static class's methods as a table (module::StaticMethods): each family
// dispatches its static calls through its table, and the router lists the
// same table for is_callable. `method` is the name the row matched.
using StaticRun = Answer (*)(std::string_view method, Args args);
using StaticRows = module::StaticMethods<StaticRun>;
inline Answer dispatch(const StaticRows& rows, std::string_view method, Args args) {
    const module::StaticMethod<StaticRun>* row = rows.find(method);
    return row ? row->run(method, args) : Answer::declined();
}

// A family's listing of the methods its handler takes on a class: the
// lower-case name at `index`, null past the last. A family fills it beside
// its handler.
using FamilyMethods = const char* (*)(std::string_view class_name, size_t index);
void set_family_methods(Family f, FamilyMethods m);
// The static methods the router takes on the class (its family's listing),
// lower case: the one at `index`, null past the last.
const char* static_method_at(std::string_view class_name, size_t index);

// The three entries. `method` of call_static is lower case already (the
// router lowers it); call_method takes the name as the script wrote it.
Answer call_static(std::string_view class_name, std::string_view method, Args args);
Answer construct(std::string_view class_name, Args args);
Answer call_method(Pval receiver, std::string_view method, Args args);

// Whether a capability is present: always in virtual-device mode, else the
// platform's answer for the lower-cased name.
bool capability(std::string_view name);

// Raises a failure as the router does: a RuntimeException with the device
// error id and user text.
[[noreturn]] void raise_failure(const std::string& message);
// Raises a failure answer: with its own code and user text when it has them.
[[noreturn]] void raise_answer(const Answer& failure);

}  // namespace tavun::device
