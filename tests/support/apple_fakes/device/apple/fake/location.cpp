// Fake CoreLocation: location managers whose authorization requests and
// updates answer on the main queue as scripted (see device_fakes.h).
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>

#include "device/apple/fake/device_fakes.h"
#include "device/apple/fake/fakes.h"

namespace tavun::device::apple::fake {
namespace {

using rt::BOOL;
using rt::id;
using rt::SEL;

// Plays scripted location events to a manager's delegate. Requests and starts read the script when
// called, then answer later through on_main, so callers see the same asynchronous order as with
// CoreLocation. State<Manager> holds the delegate, while the authorization status lives in the
// shared script value "cl.status", common to all managers. Fixes become CLLocation objects whose
// getters read one array of eight numbers.
struct Coordinate {
    double latitude, longitude;
};
struct Location : State {
    double v[8] = {};  // lat, lon, hacc, vacc, alt, speed, course, seconds
};
// The delegate is not retained, so its owner must keep it alive or clear it before it goes away.
struct Manager : State {
    id delegate = nullptr;
};

// dispatch_async_f carries just one pointer, so the closure is moved to the heap and deleted once
// it has run. The pool frees the autoreleased objects made by the work.
void on_main(std::function<void()> work) {
    auto* box = new std::function<void()>(std::move(work));
    rt::dispatch_async_f(rt::dispatch_get_main_queue(), box, [](void* p) {
        auto* f = static_cast<std::function<void()>*>(p);
        void* pool = rt::objc_autoreleasePoolPush();
        (*f)();
        rt::objc_autoreleasePoolPop(pool);
        delete f;
    });
}

int class_status(id, SEL) { return static_cast<int>(number("cl.status")); }
BOOL services(id, SEL) { return number("cl.off") ? rt::NO : rt::YES; }
// Attaches the Manager that the other methods read, so init must come before setDelegate: or a
// request. The thread is logged because CoreLocation delivers events on the thread that set the
// manager up.
id manager_init(id self, SEL) {
    attach(self, new Manager);
    record(std::string("CLLocationManager init") + (rt::on_main_thread() ? " on main" : " off main"));
    return self;
}
void manager_delegate(id self, SEL, id d) { state<Manager>(self)->delegate = d; }
void manager_accuracy(id, SEL, double a) { record("setDesiredAccuracy: " + std::to_string(static_cast<int>(a))); }
int manager_status(id, SEL) { return static_cast<int>(number("cl.status")); }
void manager_request(id self, SEL) {
    record("requestWhenInUseAuthorization");
    // Read now but applied on the main queue, so the status stays at its old value until the block
    // runs.
    int64_t grant = number("cl.grant");
    // Keeps the manager alive until the block has finished, even if the caller drops its last
    // reference meanwhile; the block releases it.
    rt::objc_retain(self);
    on_main([self, grant] {
        set("cl.status", grant);
        if (id d = state<Manager>(self)->delegate) send<void>(d, "locationManagerDidChangeAuthorization:", self);
        rt::objc_release(self);
    });
}
void manager_start(id self, SEL) {
    record("startUpdatingLocation");
    rt::objc_retain(self);
    // Copied at the start, so changing the script afterwards does not affect events already
    // queued.
    std::vector<std::string> events = list("cl.events");
    on_main([self, events] {
        for (const std::string& e : events) {
            // Fetched anew for each event, since a callback may clear or replace the delegate.
            // Clearing it ends the playback, and break rather than return makes sure the release
            // below still happens.
            id d = state<Manager>(self)->delegate;
            if (!d) break;
            // One event may carry several fixes: "fix 1,2;3,4" sends a single callback with two
            // locations, at latitudes 1 and 3. Fields left out stay 0.
            if (e.rfind("fix ", 0) == 0) {
                std::vector<id> locations;
                std::stringstream all(e.substr(4));
                for (std::string one; std::getline(all, one, ';');) {
                    auto* l = new Location;
                    std::stringstream fields(one);
                    std::string f;
                    for (int i = 0; i < 8 && std::getline(fields, f, ','); ++i) l->v[i] = std::strtod(f.c_str(), nullptr);
                    locations.push_back(rt::objc_autorelease(make("CLLocation", l)));
                }
                send<void>(d, "locationManager:didUpdateLocations:", self, ns_array(locations));
            } else if (e.rfind("error ", 0) == 0) {
                // Position 6 follows "error ". For "error 1 denied", sp is 7, the code is the text
                // from 6 to 7, "1", and the message starts at 8, "denied".
                size_t sp = e.find(' ', 6);
                send<void>(d, "locationManager:didFailWithError:", self,
                           coded_error(std::strtol(e.substr(6, sp - 6).c_str(), nullptr, 10), e.substr(sp + 1)));
            }
        }
        rt::objc_release(self);
    });
}
// Events already queued by manager_start are still delivered, as long as a delegate is set.
void manager_stop(id, SEL) { record("stopUpdatingLocation"); }

Coordinate loc_coordinate(id self, SEL) { return {state<Location>(self)->v[0], state<Location>(self)->v[1]}; }
// One function serves five selectors and tells them apart by name. Course is the fallback, so
// another selector bound here needs a test of its own above the last line.
double loc_field(id self, SEL cmd) {
    std::string s = rt::sel_getName(cmd);
    const auto* v = state<Location>(self)->v;
    if (s == "horizontalAccuracy") return v[2];
    if (s == "verticalAccuracy") return v[3];
    if (s == "altitude") return v[4];
    if (s == "speed") return v[5];
    return v[6];
}
// The date reuses Location as its State with only the seconds filled in, which is the one field
// date_seconds reads.
id loc_timestamp(id self, SEL) {
    auto* t = new Location;
    t->v[7] = state<Location>(self)->v[7];
    return rt::objc_autorelease(make("FakeDate", t));
}
double date_seconds(id self, SEL) { return state<Location>(self)->v[7]; }

}  // namespace

void install_core_location(Symbols& s) {
    make_class(s, "CLLocationManager", "NSObject",
               {method("init", manager_init, "@@:"), method("setDelegate:", manager_delegate, "v@:@"),
                method("setDesiredAccuracy:", manager_accuracy, "v@:d"),
                method("authorizationStatus", manager_status, "i@:"),
                method("requestWhenInUseAuthorization", manager_request, "v@:"),
                method("startUpdatingLocation", manager_start, "v@:"),
                method("stopUpdatingLocation", manager_stop, "v@:")},
               {method("authorizationStatus", class_status, "i@:"), method("locationServicesEnabled", services, "c@:")});
    make_class(s, "CLLocation", "NSObject",
               {method("coordinate", loc_coordinate, "{CLLocationCoordinate2D=dd}@:"),
                method("horizontalAccuracy", loc_field, "d@:"), method("verticalAccuracy", loc_field, "d@:"),
                method("altitude", loc_field, "d@:"), method("speed", loc_field, "d@:"), method("course", loc_field, "d@:"),
                method("timestamp", loc_timestamp, "@@:")});
    make_class(s, "FakeDate", "NSObject", {method("timeIntervalSince1970", date_seconds, "d@:")});
}

}  // namespace tavun::device::apple::fake
