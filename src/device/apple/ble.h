// device/apple/ble: Bluetooth LE as a GATT central through CoreBluetooth.
//
// One central manager per process, made on first need with its serial
// queue "tavun.ble" and the one `TavunBleDelegate`, which is the delegate of
// the manager and of every connected peripheral. Every CoreBluetooth
// command is posted to that queue and every event arrives there; the state
// (running scan, known peripherals, links of connected device objects) is
// guarded by one mutex that is never held while a message is sent or a
// callback posted. Outcomes travel as posted callbacks: (true, null) or
// (false, message) for connects, writes and notification switches, (value,
// null) or (null, message) for reads, and (value, error or null) for
// notified values (the error of a value update is passed on with the value).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "device/apple/rt.h"
#include "device/ble.h"
#include "device/events.h"

namespace tavun::device::apple::ble {

inline constexpr int64_t MANAGER_WAIT_MS = 3000;
inline constexpr int64_t AUTHORIZATION_WAIT_MS = 600000;

std::string norm_uuid(std::string_view text);
// The normalised UUID of a service or characteristic.
std::string uuid_of(rt::id attribute);

// "unsupported", "prompt", "granted" or "denied".
std::string authorization();
// Creating the manager makes the system ask; answers on a thread of its own.
void request_authorization(std::function<void(bool)> done);
// "unsupported", "unauthorized", "off", "on" or "unknown" (never creates the
// manager while the user has not been asked).
std::string state();

// Starts a scan (replacing a running one); its generation, or the error.
std::variant<uint64_t, std::string> start_scan(std::vector<std::string> services, std::string name_prefix,
                                               double seconds, Callback found, std::optional<Callback> done);
void stop_scan();

void connect(uint64_t object, const std::string& identifier, std::optional<Callback> on_connect,
             std::optional<Callback> on_disconnect);
void disconnect(uint64_t object);
void set_on_disconnect(uint64_t object, std::optional<Callback> callback);
void discover(uint64_t object, std::optional<Callback> callback);
void read(uint64_t object, std::string_view service, std::string_view characteristic, std::optional<Callback> callback);
void write(uint64_t object, std::string_view service, std::string_view characteristic, const std::string& bytes,
           bool with_response, std::optional<Callback> callback);
void subscribe(uint64_t object, std::string_view service, std::string_view characteristic, Callback on_value,
               std::optional<Callback> on_result);
void unsubscribe(uint64_t object, std::string_view service, std::string_view characteristic);

// Where advertisements go on the script thread (device::ble::on_advertisement
// unless a test says otherwise).
using AdvertisementSink = void (*)(const device::ble::Advertisement&, const Callback&, const std::vector<std::string>&,
                                   const std::string&);
void set_advertisement_sink(AdvertisementSink sink);

// For tests: the manager (nil before it is made), known peripherals, links,
// and a reset of the scan, the known peripherals and the links.
rt::id manager();
size_t known_count();
size_t link_count();
void reset_for_tests();

}  // namespace tavun::device::apple::ble
