// Location through CoreLocation (see geo.h).
#include "device/apple/geo.h"

#include <cmath>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "device/apple/bridge.h"
#include "device/apple/loader.h"
#include "device/apple/pool.h"
#include "device/values.h"
#include "device/wait.h"

namespace tavun::device::apple::geo {
namespace {

using device::location::Position;

struct Event {
    std::optional<Position> fix;
    std::optional<std::string> error;
    std::optional<long> status;
};
enum class Next { KEEP, DONE };
using Handler = std::function<Next(const Event&)>;

struct Waiting {
    id manager;
    Handler handler;
};
struct Table {
    std::mutex lock;
    std::unordered_map<id, Waiting> entries;  // delegate -> request
};
Table& pending() {
    static Table* t = new Table;  // for the process
    return *t;
}

Class delegate_class() {
    return make_class("TavunLocationDelegate", "NSObject",
                      {method("locationManager:didUpdateLocations:", did_update_locations, "v@:@@"),
                       method("locationManager:didFailWithError:", did_fail, "v@:@@"),
                       method("locationManagerDidChangeAuthorization:", did_change_authorization, "v@:@")},
                      {"CLLocationManagerDelegate"});
}

void deliver(id delegate, const Event& e) {
    std::optional<Waiting> entry;
    {
        std::lock_guard<std::mutex> g(pending().lock);
        auto it = pending().entries.find(delegate);
        if (it == pending().entries.end()) return;
        entry = std::move(it->second);
        pending().entries.erase(it);
    }
    if (entry->handler(e) == Next::KEEP) {
        std::lock_guard<std::mutex> g(pending().lock);
        pending().entries.insert_or_assign(delegate, std::move(*entry));
        return;
    }
    send<void>(entry->manager, "stopUpdatingLocation");
    send<void>(entry->manager, "setDelegate:", static_cast<id>(nullptr));
    release(entry->manager);
    release(delegate);
}

// Makes a manager and its delegate on the main thread and enters the request.
id start_request(Handler handler) {
    Class manager_class = fcls("CoreLocation", "CLLocationManager");
    if (!manager_class) return nullptr;
    id manager = alloc_init(manager_class);
    id delegate = alloc_init(delegate_class());
    {
        std::lock_guard<std::mutex> g(pending().lock);
        pending().entries.insert_or_assign(delegate, Waiting{manager, std::move(handler)});
    }
    send<void>(manager, "setDelegate:", delegate);
    return manager;
}

int64_t timestamp_ms(double seconds) {
    double ms = std::trunc(seconds * 1000);
    if (std::isnan(ms)) return 0;
    if (ms >= 9223372036854775807.0) return INT64_MAX;
    if (ms <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(ms);
}

struct Coordinate {
    double latitude, longitude;
};

}  // namespace

std::string authorization() {
    Class c = fcls("CoreLocation", "CLLocationManager");
    if (!c) return "unsupported";
    long s = send<int>(c, "authorizationStatus");
    if (s == 0) return "prompt";
    return s == 3 || s == 4 ? "granted" : "denied";
}

bool services_enabled() {
    Class c = fcls("CoreLocation", "CLLocationManager");
    return c && send<BOOL>(c, "locationServicesEnabled") != rt::NO;
}

void request_authorization(std::function<void(bool)> completion) {
    auto done = std::make_shared<std::function<void(bool)>>(std::move(completion));
    on_queue(main_queue(), [done] {
        Pool pool;
        id manager = start_request([done](const Event& e) {
            if (!e.status || *e.status == 0) return Next::KEEP;
            (*done)(*e.status == 3 || *e.status == 4);
            return Next::DONE;
        });
        if (!manager) {
            (*done)(false);
            return;
        }
        send<void>(manager, "requestWhenInUseAuthorization");
    });
}

std::variant<Position, std::string> current(bool high, int64_t timeout_ms) {
    if (!services_enabled()) return std::string("Location Services are turned off");
    auto slot = std::make_shared<ResultSlot<Position>>();
    on_queue(main_queue(), [slot, high] {
        Pool pool;
        id manager = start_request([slot](const Event& e) {
            if (e.fix) put_result<Position>(*slot, *e.fix);
            else if (e.error) put_result<Position>(*slot, "location unavailable: " + *e.error);
            else if (e.status && (*e.status == 1 || *e.status == 2))
                put_result<Position>(*slot, std::string("Permission denied: location"));
            else return Next::KEEP;
            return Next::DONE;
        });
        if (!manager) return;
        send<void>(manager, "setDesiredAccuracy:", high ? -1.0 : 100.0);
        if (send<int>(manager, "authorizationStatus") == 0) send<void>(manager, "requestWhenInUseAuthorization");
        send<void>(manager, "startUpdatingLocation");
    });
    wait_until(timeout_ms, [&] { return slot->answered(); });
    std::optional<std::variant<Position, std::string>> outcome = take_result(*slot);
    if (!outcome) return std::string("location unavailable (timed out)");
    return *outcome;
}

void did_update_locations(id self, SEL, id, id locations) {
    std::vector<id> items = array_items(locations);
    if (items.empty()) return;
    id last = items.back();
    Position p;
    Coordinate c = send<Coordinate>(last, "coordinate");
    p.latitude = c.latitude;
    p.longitude = c.longitude;
    double horizontal = send<double>(last, "horizontalAccuracy");
    p.accuracy = horizontal > 0 ? horizontal : 0;
    double vertical = send<double>(last, "verticalAccuracy");
    double speed = send<double>(last, "speed");
    if (speed >= 0) p.speed = speed;
    double course = send<double>(last, "course");
    if (course >= 0) p.heading = course;
    p.timestamp = timestamp_ms(send<double>(send(last, "timestamp"), "timeIntervalSince1970"));
    if (vertical > 0) p.altitude = send<double>(last, "altitude");
    deliver(self, Event{p, std::nullopt, std::nullopt});
}

void did_fail(id self, SEL, id, id error) {
    if (error && send<long>(error, "code") == 0) return;
    deliver(self, Event{std::nullopt, error_text(error), std::nullopt});
}

void did_change_authorization(id self, SEL, id manager) {
    deliver(self, Event{std::nullopt, std::nullopt, static_cast<long>(send<int>(manager, "authorizationStatus"))});
}

size_t pending_requests() {
    std::lock_guard<std::mutex> g(pending().lock);
    return pending().entries.size();
}

}  // namespace tavun::device::apple::geo
