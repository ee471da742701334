// device/location: the Location and Sensors classes, their records and the
// Ticker device object that drives watches and simulated subscriptions.
//
// Location answers from GeoClue on the system bus when it runs (each fix on
// a worker thread of its own, results posted or handed over in a result
// slot), and in virtual-device mode from the simulated value "location" on
// the virtual clock. Sensors exist only in virtual-device mode (simulated
// values "sensors.<kind>"); this platform has no motion sensors.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "device/hub.h"

namespace tavun::device::location {

struct Position {
    double latitude = 0, longitude = 0, accuracy = 10;
    std::optional<double> altitude, speed, heading;
    int64_t timestamp = 0;

    // "latitude", "longitude", "accuracy", "altitude", "speed", "heading",
    // "timestamp"; absent or non-finite optional values null.
    DVal to_dval() const;
    static std::optional<Position> from_dval(const DVal& v);
};

// Wall clock in milliseconds since 1970 (0 before).
int64_t now_ms();
double haversine(double lat1, double lon1, double lat2, double lon2);
// The simulated position for a tick index, or an error text.
std::variant<Position, std::string> sim_position(uint64_t index);

// A fix from the platform's location service within the time (GeoClue on
// the system bus, or the platform fix when one is set), or its error text.
std::variant<Position, std::string> platform_current(bool high_accuracy, int64_t timeout_ms);
// The platform's own one-shot fix (the Apple bridge's when its platform is
// present), called on a worker thread; null goes back to GeoClue.
using PlatformFix = std::variant<Position, std::string> (*)(bool high_accuracy, int64_t timeout_ms);
void set_platform_fix(PlatformFix fix);
// Whether the location service (GeoClue) runs on the system bus.
bool service_present();
// Starts one fix on a worker thread; `done` gets its outcome there.
void native_current(bool high_accuracy, int64_t timeout_ms,
                    std::function<void(std::variant<Position, std::string>)> done);

// A device object that runs its action once per elapsed interval of the
// clock `advance` is given; interval 0 never fires. Dropping it sets the
// stop flag (when there is one) and runs the drop action.
class Ticker : public DevObj {
public:
    Ticker(std::function<void()> tick, uint64_t interval, uint64_t next_due,
           std::shared_ptr<std::atomic<bool>> stop = nullptr, std::function<void()> on_drop = nullptr)
        : tick_(std::move(tick)), interval_(interval), next_due_(next_due), stop_(std::move(stop)),
          on_drop_(std::move(on_drop)) {}
    ~Ticker() override;
    std::string_view class_name() const override { return "Watch"; }
    Answer call(uint64_t, std::string_view, Args) override { return Answer::declined(); }
    void advance(uint64_t id, uint64_t now_ms) override;

private:
    std::function<void()> tick_;
    uint64_t interval_;
    uint64_t next_due_;
    std::shared_ptr<std::atomic<bool>> stop_;
    std::function<void()> on_drop_;
};

Answer call_static(std::string_view cls, std::string_view method, Args args);
// The static methods call_static takes on the class, lower case: the one
// at `index`, null past the last.
const char* static_method_at(std::string_view cls, size_t index);

}  // namespace tavun::device::location

namespace tavun::device::sensors {

struct Reading {
    bool is_heading = false;
    double x = 0, y = 0, z = 0, heading = 0;
    DVal to_dval() const;
};

// The kind a sensor name names ("accelerometer", "gyroscope",
// "magnetometer", "compass"), or none.
std::optional<std::string> sensor_kind(std::string_view name);
Reading sim_reading(std::string_view kind, uint64_t index);

Answer call_static(std::string_view cls, std::string_view method, Args args);
// The static methods call_static takes on the class, lower case: the one
// at `index`, null past the last.
const char* static_method_at(std::string_view cls, size_t index);

}  // namespace tavun::device::sensors

namespace tavun::device::service {

Answer call_static(std::string_view cls, std::string_view method, Args args);
// The static methods call_static takes on the class, lower case: the one
// at `index`, null past the last.
const char* static_method_at(std::string_view cls, size_t index);

}  // namespace tavun::device::service
