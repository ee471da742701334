// device/ble: Bluetooth LE: UUID normalisation, scans, GATT records, the
// simulated peripherals of virtual-device mode and the BleDevice object.
//
// A scan turns each peripheral it sees into a BleDevice device object,
// reported to the scan callback once per scan. Real peripherals come from
// BlueZ on the system bus (org.bluez, spoken with device/dbus.h, no D-Bus
// library): each scan and each device operation runs on a worker thread
// with a connection of its own and reaches the script thread only through
// the event queue (native tasks and posted callbacks). In virtual-device
// mode the simulated value "bluetooth" (or a built-in heart-rate
// peripheral) answers on the virtual clock.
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

}  // namespace tavun::device::ble
