// Location against the fake CoreLocation: statuses, Location Services, the
// authorization request and one-shot fixes with their handler's states.
#include <atomic>
#include <cmath>
#include <thread>

#include "apple/backend_support.h"
#include "device/apple/geo.h"

namespace appletest {
namespace {

namespace geo = tavun::device::apple::geo;
using Position = tavun::device::location::Position;

// Status 3 counts as granted, so a test that does not set another status goes straight to the fix
// without a permission question.
class Location : public Backend {
protected:
    void SetUp() override {
        Backend::SetUp();
        fake::set("cl.status", 3);
    }
    // The arguments are in the opposite order to geo::current(), so that a test can shorten the
    // timeout alone, as fix(100) does.
    static std::variant<Position, std::string> fix(int64_t timeout_ms = 2000, bool high = true) {
        return geo::current(high, timeout_ms);
    }
    // Alternative 1 holds the error text. A position becomes the word "fix", which lets success
    // and failure be compared in the same way.
    static std::string error_of(const std::variant<Position, std::string>& r) {
        return r.index() == 1 ? std::get<1>(r) : "fix";
    }
};

TEST_F(Location, StatusesAndServices) {
    // A status outside the known ones, here 7, is treated as a refusal and not as an open
    // question.
    const std::pair<int, const char*> table[] = {{0, "prompt"}, {1, "denied"}, {2, "denied"}, {3, "granted"}, {4, "granted"}, {7, "denied"}};
    for (auto [status, text] : table) {
        fake::set("cl.status", status);
        EXPECT_EQ(geo::authorization(), text) << status;
    }
    EXPECT_TRUE(geo::services_enabled());
    fake::set("cl.off", 1);
    EXPECT_FALSE(geo::services_enabled());
    // The loop left the status at 7, which reads as denied, yet the error speaks of Location
    // Services: the system-wide switch is reported ahead of the app's own permission.
    EXPECT_EQ(error_of(fix()), "Location Services are turned off");
    fake::remove_symbol("CoreLocation", "CLLocationManager");
    EXPECT_EQ(geo::authorization(), "unsupported");
    EXPECT_FALSE(geo::services_enabled());
    EXPECT_FALSE(geo::sensor_available());
}

TEST_F(Location, AFixFromTheLastLocationOfAnUpdate) {
    // One update with two locations, separated by a semicolon. The fields are latitude, longitude,
    // horizontal accuracy, vertical accuracy, altitude, speed, heading and seconds since 1970. The
    // second location has to win, and its altitude of 99 must be dropped.
    fake::set_list("cl.events", {"fix 1,2,5,3,40,1,90,1700000000.1239;52.5,13.4,-1,0,99,-1,-1,1700000001.9999"});
    const size_t waiting = geo::pending_requests();  // timed-out requests of earlier tests stay
    mark();
    auto r = fix();
    ASSERT_EQ(r.index(), 0u) << std::get<1>(r);
    const Position& p = std::get<0>(r);
    EXPECT_EQ(p.latitude, 52.5);
    EXPECT_EQ(p.longitude, 13.4);
    EXPECT_EQ(p.accuracy, 0);  // negative horizontal accuracy
    EXPECT_FALSE(p.altitude);  // vertical accuracy 0
    EXPECT_FALSE(p.speed);
    EXPECT_FALSE(p.heading);
    // Seconds become whole milliseconds by truncation: 1700000001.9999 gives 1700000001999, where
    // rounding would give 1700000002000.
    EXPECT_EQ(p.timestamp, 1700000001999);
    EXPECT_EQ(recent(), (std::vector<std::string>{"CLLocationManager init on main", "setDesiredAccuracy: -1",
                                                  "startUpdatingLocation", "stopUpdatingLocation"}));
    EXPECT_EQ(geo::pending_requests(), waiting);
    // The same fields with usable values, so each optional one is now filled. The false in the
    // call below asks for the lower accuracy, which sets 100 instead of -1.
    fake::set_list("cl.events", {"fix 1,2,5,3,40,1.5,90,10"});
    mark();
    r = fix(2000, false);
    ASSERT_EQ(r.index(), 0u);
    EXPECT_EQ(std::get<0>(r).accuracy, 5);
    EXPECT_EQ(std::get<0>(r).altitude, 40);
    EXPECT_EQ(std::get<0>(r).speed, 1.5);
    EXPECT_EQ(std::get<0>(r).heading, 90);
    EXPECT_EQ(calls_with("setDesiredAccuracy:"), (std::vector<std::string>{"setDesiredAccuracy: 100"}));
}

TEST_F(Location, ErrorsCodeZeroAndTimeOuts) {
    // Events are played in order. Had the code 0 error ended the request, the result would be an
    // error text and the fix behind it would never be seen.
    fake::set_list("cl.events", {"error 0 still looking", "fix 1,2,5,3,40,1,90,10"});
    EXPECT_EQ(error_of(fix()), "fix");  // code 0 does not end the request
    fake::set_list("cl.events", {"error 1 The operation couldn't be completed."});
    EXPECT_EQ(error_of(fix()), "location unavailable: The operation couldn't be completed.");
    // With no events the manager never reports, so only the timeout can end the call; 100 ms keeps
    // the wait short.
    fake::set_list("cl.events", {});
    const size_t waiting = geo::pending_requests();
    EXPECT_EQ(error_of(fix(100)), "location unavailable (timed out)");
    EXPECT_EQ(geo::pending_requests(), waiting + 1);  // the request stays until its manager reports
}

TEST_F(Location, AnUndeterminedStatusAsksAndAnswers) {
    // Status 0 is undetermined and cl.grant is the status the user's answer leads to. It is set
    // back to 0 before each further request so that each one begins with the question open.
    fake::set("cl.status", 0);
    fake::set("cl.grant", 2);
    mark();
    EXPECT_EQ(error_of(fix()), "Permission denied: location");
    EXPECT_EQ(calls_with("requestWhenInUseAuthorization").size(), 1u);
    EXPECT_EQ(calls_with("startUpdatingLocation").size(), 1u);  // started at once in every case
    fake::set("cl.status", 0);
    fake::set("cl.grant", 4);
    fake::set_list("cl.events", {"fix 1,2,5,3,40,1,90,10"});
    EXPECT_EQ(error_of(fix()), "fix");
    // The authorization request on its own.
    fake::set("cl.status", 0);
    fake::set("cl.grant", 3);
    std::optional<bool> granted;
    // The answer arrives through the main run loop, not before this call returns. The callback
    // writes to a local by reference, so the test has to wait for it before leaving the scope.
    geo::request_authorization([&](bool yes) { granted = yes; });
    EXPECT_TRUE(run_main_until([&] { return granted.has_value(); }));
    EXPECT_EQ(granted, true);
    fake::set("cl.status", 0);
    fake::set("cl.grant", 1);
    granted.reset();
    geo::request_authorization([&](bool yes) { granted = yes; });
    EXPECT_TRUE(run_main_until([&] { return granted.has_value(); }));
    EXPECT_EQ(granted, false);
}

TEST_F(Location, AWorkerThreadWaitsWhileTheMainThreadRunsTheManager) {
    fake::set_list("cl.events", {"fix 7,8,5,3,40,1,90,10"});
    std::optional<std::variant<Position, std::string>> result;
    std::atomic<bool> done{false};
    // The worker blocks in current() while the manager lives on the main thread. Joining at once
    // would keep the main thread from running it, so the loop is run until the worker sets done,
    // and only then is it joined.
    std::thread worker([&] {
        result = geo::current(true, 3000);
        done = true;
    });
    EXPECT_TRUE(run_main_until([&] { return done.load(); }));
    worker.join();
    ASSERT_EQ(result->index(), 0u);
    EXPECT_EQ(std::get<0>(*result).latitude, 7);
}

}  // namespace
}  // namespace appletest
