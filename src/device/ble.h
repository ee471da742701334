// device/ble: Bluetooth LE: UUID normalisation, scans, GATT records, the
// simulated peripherals of virtual-device mode and the BleDevice object.
//
// A scan turns each peripheral it sees into a BleDevice device object,
// reported to the scan callback once per scan. Real peripherals come from
// BlueZ on the system bus (org.bluez, spoken with device/dbus.h, no D-Bus
// library): each scan and each device operation runs on a worker thread
// with a connection of its own and reaches the script thread only through
// the event queue (native tasks and posted callbacks). A platform central,
// when one is set (`set_platform`), takes BlueZ's place for real devices:
// the scans, the state and every BleDevice operation go to it instead. In
// virtual-device mode the simulated value "bluetooth" (or a built-in
// heart-rate peripheral) answers on the virtual clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "device/events.h"
#include "device/hub.h"

namespace tavun::device::ble {

std::string uuid(std::string_view text);

struct Advertisement {
    std::string id, name;
    std::vector<std::string> services;
    std::string data;
    int64_t rssi = 0;
    std::string path;  // BlueZ object path of a real peripheral
};

struct GattCharacteristic {
    std::string uuid;
    std::vector<std::string> properties;
};
struct GattService {
    std::string uuid;
    std::vector<GattCharacteristic> characteristics;
};

std::vector<GattService> virtual_services(const DVal& description);
DVal services_dval(const std::vector<GattService>& services);
DList virtual_devices();
std::variant<DVal, std::string> virtual_device(std::string_view id);
std::optional<DVal> virtual_characteristic(const DVal& description, std::string_view service, std::string_view characteristic);
std::variant<DVal, std::string> require_virtual_characteristic(const DVal& description, std::string_view service,
                                                               std::string_view characteristic);
std::optional<DVal> notify_source(const DVal& characteristic);
std::vector<std::string> byte_strings(const DVal& v);

// On the script thread: one advertisement of the scan with this callback.
void on_advertisement(const Advertisement& ad, const Callback& scan, const std::vector<std::string>& services,
                      const std::string& name_prefix);
void scan_finished(const Callback& scan);
void clear_scan();
std::string current_state();

Answer call_static(std::string_view cls, std::string_view method, Args args);
// The static methods call_static takes on the class, lower case: the one
// at `index`, null past the last.
const char* static_method_at(std::string_view cls, size_t index);

// A platform Bluetooth LE central. It knows a BleDevice by its device object
// id and answers only through posted callbacks, with the argument lists of
// the BlueZ path: (true, null) or (false, message) for connects, writes and
// notification switches, (value, null) or (null, message) for reads,
// (services, null) or (null, message) for discovery, the value for a
// notification, nothing for a disconnection or the end of a scan. A scan's
// advertisements reach `on_advertisement` and its end `scan_finished` on the
// script thread; a failed start answers the error and keeps no callback.
struct PlatformBle {
    std::variant<uint64_t, std::string> (*start_scan)(std::vector<std::string> services, std::string name_prefix,
                                                      double seconds, Callback found, std::optional<Callback> done);
    void (*stop_scan)();
    // "unsupported", "unauthorized", "off", "on" or "unknown".
    std::string (*state)();
    void (*connect)(uint64_t object, const std::string& identifier, std::optional<Callback> on_connect,
                    std::optional<Callback> on_disconnect);
    void (*disconnect)(uint64_t object);
    void (*set_on_disconnect)(uint64_t object, std::optional<Callback> callback);
    void (*discover)(uint64_t object, std::optional<Callback> callback);
    void (*read)(uint64_t object, std::string_view service, std::string_view characteristic,
                 std::optional<Callback> callback);
    void (*write)(uint64_t object, std::string_view service, std::string_view characteristic, const std::string& bytes,
                  bool with_response, std::optional<Callback> callback);
    void (*subscribe)(uint64_t object, std::string_view service, std::string_view characteristic, Callback on_value,
                      std::optional<Callback> on_result);
    void (*unsubscribe)(uint64_t object, std::string_view service, std::string_view characteristic);
};
// Null returns real devices to BlueZ. Virtual-device mode never uses it.
void set_platform(const PlatformBle* platform);

}  // namespace tavun::device::ble
