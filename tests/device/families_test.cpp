// The Location, Sensors, Service and Multicast classes: virtual timings and
// log lines, the option and alias tables, the Ticker's catch-up, and real
// multicast over loopback sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "device/location.h"
#include "device/multicast.h"
#include "family_support.h"
#include "private_bus.h"
#include "support/oracle_process.h"
#include "support/eventually.h"

using namespace tavun;
using namespace devtest;
using device::DList;
using device::DMap;
using device::DVal;

namespace {

// Fixture for the family tests. Each test starts with empty callback records and no simulated
// values; a test that needs the real device code switches virtual mode off in its own body.
class DeviceFamilies : public ::testing::Test {
protected:
    // Registered once for the suite, so every test can name a callback by its string, such as
    // "dev_json2".
    static void SetUpTestSuite() {
        register_json_callbacks();
    }
    // The records are thread-local globals, not members, so they outlive a test. Without the
    // clearing, the size checks would also count callbacks of the test before.
    void SetUp() override {
        t_json.clear();
        t_calls.clear();
        device::clear_simulated();
    }
    // gtest builds a new fixture object for each test, so the heap exists before SetUp runs and
    // until the test body has ended.
    ThreadHeap heap;
};

// Delivers the thread's events until `done` holds (a hang is the only
// bound).
template <class F>
void poll_until(F done) {
    // Each round polls first and checks afterwards. The polling has to happen on the test's own
    // thread: t_json is thread-local, so a callback run elsewhere would fill another vector and
    // `done` would never see it.
    tavun_test::eventually([&] {
        device::poll(20);
        return done();
    }, std::chrono::milliseconds(0));
}

// Goes straight to the family and past the router, so `method` must already be in lower case. Args
// is built from the pointer and size of `args`, which lives until the call returns.
device::Answer call(const char* cls, const char* method, std::vector<Pval> args = {}) {
    return device::call_static(cls, method, device::Args(args.data(), args.size()));
}
// Puts the three kinds of answer into one string for comparing. A string value keeps its JSON
// quotes, so it cannot be mistaken for "declined" or a failure.
std::string answer(const char* cls, const char* method, std::vector<Pval> args = {}) {
    return answer_text(call(cls, method, std::move(args)));
}

// A position without its timestamp (which follows the clock).
std::string place(const std::string& position_json) {
    // Relies on the timestamp being the last field: everything from its comma on is cut and the
    // brace put back, so {"latitude":1,"timestamp":7} becomes {"latitude":1}. Text without a
    // timestamp, such as "null", comes back as it is.
    size_t at = position_json.find(",\"timestamp\"");
    return at == std::string::npos ? position_json : position_json.substr(0, at) + "}";
}

TEST_F(DeviceFamilies, ScriptsReachTheFamiliesThroughTheRouter) {
    // The router drops the namespace and takes the method in any case, so \App\Sensors::LIST ends
    // at the same code as Sensors::list. The 12 and the 4 are the name lengths in bytes.
    Pval kinds = tavun_call_static_dynamic("\\App\\Sensors", 12, "LIST", 4, nullptr, 0);
    EXPECT_EQ(json_of(kinds), "[\"accelerometer\",\"gyroscope\",\"magnetometer\",\"compass\"]");
    Pval group = value::from_str("127.0.0.1");
    std::string cls;
    // Only the group is given, so the callback is missing. Through the router the failure arrives
    // as a raised exception with the bare message, where answer() would show it behind "failure:
    // ".
    EXPECT_EQ(testsupport::raised([&] { tavun_call_static_dynamic("Multicast", 9, "listen", 6, &group, 1); }, &cls),
              "Multicast::listen requires a callable callback");
    EXPECT_EQ(cls, "RuntimeException");
    // The count is 0, so the family gets no argument although a pointer is passed.
    EXPECT_EQ(json_of(tavun_call_static_dynamic("Bluetooth", 9, "uuid", 4, &group, 0)), "\"\"");
}

TEST_F(DeviceFamilies, LocationInVirtualMode) {
    device::Answer a = call("Location", "get");
    ASSERT_EQ(a.kind, device::Answer::VALUE);
    DVal p = DVal::from_pval(a.value);
    EXPECT_EQ(place(device::json::encode(p)),
              "{\"latitude\":39.9087,\"longitude\":116.3975,\"accuracy\":10,\"altitude\":44,\"speed\":null,"
              "\"heading\":null}");
    // In virtual mode the timestamp is a fixed base plus the virtual clock. The two can be
    // compared exactly because that clock is moved by advance(), not by time passing.
    EXPECT_EQ(*p.get("timestamp")->as<int64_t>(), static_cast<int64_t>(device::vnow()) + 1700000000000);
    EXPECT_EQ(device::get_log(), std::vector<std::string>{"location: current -> 39.9087,116.3975"});

    // Null simulated: the callback gets the error later, the call null.
    device::simulate("location", DVal());
    // With a callback the call itself answers null at once; the result is only queued. The empty
    // record before poll() and the filled one after it show that the callback never runs inside
    // the call.
    EXPECT_EQ(answer("Geolocation", "current", {s("dev_json2")}), "null");
    EXPECT_TRUE(t_json.empty());
    device::poll(1);
    EXPECT_EQ(t_json, std::vector<std::string>{"null \"location unavailable\""});
    EXPECT_EQ(device::get_log().back(), "location: current -> location unavailable");
    // "latitude" wins over its short form "lat" even when its value is no number: the valid 1
    // beside it is not used as a fallback, and the whole position is refused.
    device::simulate("location", DVal::map({{"latitude", DVal("abc")}, {"lat", DVal(1)}, {"lon", DVal(2)}}));
    EXPECT_EQ(answer("Location", "get"), "null");
    EXPECT_EQ(device::get_log().back(),
              "location: current -> Device::simulate('location'): latitude and longitude required");

    // A first argument that is not callable: options from it alone.
    device::simulate("location", DVal::map({{"lat", DVal("1.5")}, {"lng", DVal(2)}, {"timestamp", DVal(7)}}));
    // Numeric text counts as a number, "lng" works like "lon", and a simulated timestamp is kept
    // instead of the clock's. Of the fields not given, accuracy falls back to 10 and the others to
    // null.
    EXPECT_EQ(answer("Location", "get", {value::null(), s("dev_json2")}),
              "{\"latitude\":1.5,\"longitude\":2,\"accuracy\":10,\"altitude\":null,\"speed\":null,\"heading\":null,"
              "\"timestamp\":7}");

    device::simulate("permission.location", DVal("denied"));
    // A denied permission is a failure of the call itself and is not handed to the callback, for
    // every method that yields positions. The availability query below is not affected by it.
    for (const char* m : {"get", "current", "watch"})
        EXPECT_EQ(answer("Location", m, {s("dev_json1")}),
                  "failure: Permission denied: location (Permissions::request(['location'], ...))")
            << m;
    EXPECT_EQ(answer("Location", "isavailable"), "true");
    // An unknown method is declined, which is a different answer from a failure.
    EXPECT_EQ(answer("Location", "frobnicate"), "declined");
}

TEST_F(DeviceFamilies, LocationWatchesCycleAndCatchUp) {
    DList three;
    // The latitudes are single digits on purpose: the check below reads exactly one character of
    // each record.
    for (int k = 1; k <= 3; ++k) three.push_back(DVal::map({{"lat", DVal(k)}, {"lng", DVal(0)}}));
    device::simulate("location", DVal(three));
    // The key is in upper case to show that option names match in any case.
    device::Answer w = call("Location", "watch", {s("dev_json1"), map({{"INTERVAL", DVal(1000)}})});
    ASSERT_EQ(w.kind, device::Answer::VALUE) << w.message;
    EXPECT_EQ(device::get_log().back(), "location: watch every 1000 ms");
    // 3500 ms in one step: due at 0, 1000, 2000 and 3000.
    device::advance(3500);
    // advance() moves the clock and drain() delivers what became due, so the records are complete
    // only after both.
    device::drain();
    ASSERT_EQ(t_json.size(), 4u);
    std::vector<std::string> lats;
    // {"latitude": is 12 characters long, so index 12 is the digit of the latitude.
    for (const std::string& j : t_json) lats.push_back(j.substr(12, 1));
    EXPECT_EQ(lats, (std::vector<std::string>{"1", "2", "3", "1"}));
    EXPECT_EQ(answer("Location", "stop", {w.value}), "null");
    // Five more intervals would fit into this step; the count staying at 4 shows that the watch is
    // really gone.
    device::advance(5000);
    device::drain();
    EXPECT_EQ(t_json.size(), 4u);
    // Text that is no id is ignored and answered with null, like any other stop.
    EXPECT_EQ(answer("Location", "clearwatch", {s("abc")}), "null");
    EXPECT_EQ(answer("Location", "watch", {value::null()}), "failure: Location::watch() needs a callback");
    // Intervals: below 100 raised, absent 1000.
    call("Location", "watch", {s("dev_json1"), map({{"interval", DVal(20)}})});
    EXPECT_EQ(device::get_log().back(), "location: watch every 100 ms");
    // A value that is no number counts as absent and gives 1000; it is not read as 0 and raised to
    // 100.
    call("Location", "watch", {s("dev_json1"), map({{"interval", DVal("x")}})});
    EXPECT_EQ(device::get_log().back(), "location: watch every 1000 ms");
}

TEST_F(DeviceFamilies, LocationDistanceAndStopLeavesOtherObjects) {
    // A position may be a list of latitude and longitude or a map with names. One degree along the
    // equator is 6371000 m * pi / 180, about 111195 m.
    std::string d = answer("Location", "distance", {list({DVal(0), DVal(0)}), map({{"lat", DVal(0)}, {"lon", DVal(1)}})});
    EXPECT_NEAR(std::stod(d), 111195.0, 1.0);
    EXPECT_EQ(answer("Location", "distance", {list({DVal(1)}), list({DVal(0), DVal(0)})}),
              "failure: Location::distance(): two positions expected");
    EXPECT_NEAR(device::location::haversine(39.9087, 116.3975, 31.2304, 121.4737), 1067000, 2000);
    // Stopping with another object's id leaves that object alone.
    device::Answer scan = call("Bluetooth", "scan", {s("dev_record1")});
    ASSERT_EQ(scan.kind, device::Answer::VALUE);
    device::advance(150);
    ASSERT_EQ(device::object_count(), 1u);
    EXPECT_EQ(answer("Location", "stop", {i(static_cast<int64_t>(device::FIRST_OBJECT_ID))}), "null");
    uint64_t ble = 0;
    // Ids are handed out upwards, so the range from the first id up to, but not including, the
    // next one covers every object made so far. The loop picks the BleDevice that the scan
    // produced.
    for (uint64_t id = device::FIRST_OBJECT_ID, end = device::next_obj_id(); id < end; ++id)
        if (device::class_of(id) == std::string("BleDevice")) ble = id;
    ASSERT_NE(ble, 0u);
    // Stop answers null whether or not it removed something, so the answer proves nothing here;
    // the check of the object's class afterwards does.
    EXPECT_EQ(answer("Location", "stop", {i(static_cast<int64_t>(ble))}), "null");
    EXPECT_TRUE(device::class_of(ble));
}

TEST_F(DeviceFamilies, LocationOutsideVirtualModeWithoutAService) {
    device::set_virtual(false);
    // No location service answers here (no GeoClue on a bus that is not
    // there): the wait gives null and a callback gets the error text.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    // Without a callback the call waits for the result itself, so the time-out limits how long the
    // test can stand here.
    EXPECT_EQ(answer("Location", "get", {map({{"timeout", DVal(1000)}})}), "null");
    EXPECT_EQ(answer("Location", "get", {s("dev_json2")}), "null");
    // The error now comes in real time instead of virtual time, so the test polls for it and does
    // not use advance().
    poll_until([] { return !t_json.empty(); });
    ASSERT_EQ(t_json.size(), 1u);
    // Only the first 30 characters are compared, because the text after them gives the reason for
    // the failed connection.
    EXPECT_EQ(t_json[0].substr(0, 30), "null \"location unavailable: ca");
    EXPECT_EQ(answer("Location", "isavailable"), "false");
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST_F(DeviceFamilies, LocationFromGeoClue) {
    NET_REQUIRE("dbus-daemon");
    REQUIRE_PY("dbusmock");
    device::set_virtual(false);
    // GeoClue's manager, a client whose Start reports a location, and that
    // location, on a private system bus.
    MockService geo("geoclue", {"org.freedesktop.GeoClue2", "/org/freedesktop/GeoClue2/Manager",
                                "org.freedesktop.GeoClue2.Manager"},
                    "org.freedesktop.GeoClue2", "/org/freedesktop/GeoClue2/Manager",
                    "M = '/org/freedesktop/GeoClue2/Manager'\nC = '/org/freedesktop/GeoClue2/Client/1'\n");
    // Start answers by emitting LocationUpdated with the old and the new location path, "/"
    // meaning that there was none before. The location carries GeoClue's marks for unknown values:
    // the lowest double as altitude and -1 as speed. Both must come out as null. Its time is a
    // pair of seconds and microseconds: 1700000000 s and 500000 us make 1700000000500 ms.
    ASSERT_TRUE(geo.py(
        "obj(M).AddMethod('org.freedesktop.GeoClue2.Manager', 'GetClient', '', 'o', 'ret = dbus.ObjectPath(\"" 
        "/org/freedesktop/GeoClue2/Client/1\")')\n"
        "obj(M).AddObject(C, 'org.freedesktop.GeoClue2.Client', {'DesktopId': '', 'RequestedAccuracyLevel': dbus.UInt32(0)}, ["
        "('Start', '', '', 'self.EmitSignal(\"org.freedesktop.GeoClue2.Client\", \"LocationUpdated\", \"oo\","
        " [dbus.ObjectPath(\"/\"), dbus.ObjectPath(\"/org/freedesktop/GeoClue2/Location/1\")])'),"
        "('Stop', '', '', '')])\n"
        "obj(M).AddObject('/org/freedesktop/GeoClue2/Location/1', 'org.freedesktop.GeoClue2.Location', {'Latitude': 51.5,"
        " 'Longitude': -0.125, 'Accuracy': 25.0, 'Altitude': -1.7976931348623157e308, 'Speed': -1.0, 'Heading': 90.0,"
        " 'Timestamp': dbus.Struct((dbus.UInt64(1700000000), dbus.UInt64(500000)), signature='tt')}, [])\n"));
    EXPECT_EQ(answer("Location", "isavailable"), "true");
    const std::string fix =
        "{\"latitude\":51.5,\"longitude\":-0.125,\"accuracy\":25,\"altitude\":null,\"speed\":null,\"heading\":90,"
        "\"timestamp\":1700000000500}";
    EXPECT_EQ(answer("Location", "get", {map({{"timeout", DVal(5000)}})}), fix);
    // Reads back what the client object was told. Without an accuracy option the requested level
    // is 8; the call with "low" below must change it to 4.
    EXPECT_TRUE(geo.py("p = obj(C, 'org.freedesktop.DBus.Properties')\n"
                       "assert p.Get('org.freedesktop.GeoClue2.Client', 'DesktopId') == 'tavun'\n"
                       "assert p.Get('org.freedesktop.GeoClue2.Client', 'RequestedAccuracyLevel') == 8\n"));
    EXPECT_EQ(answer("Location", "get", {s("dev_json2"), map({{"accuracy", DVal("low")}})}), "null");
    poll_until([] { return !t_json.empty(); });
    EXPECT_EQ(t_json, std::vector<std::string>{fix + " null"});
    EXPECT_TRUE(geo.py("p = obj(C, 'org.freedesktop.DBus.Properties')\n"
                       "assert p.Get('org.freedesktop.GeoClue2.Client', 'RequestedAccuracyLevel') == 4\n"));
}

TEST_F(DeviceFamilies, SensorsAliasesReadingsAndSubscriptions) {
    EXPECT_EQ(answer("Sensors", "list"), "[\"accelerometer\",\"gyroscope\",\"magnetometer\",\"compass\"]");
    EXPECT_EQ(answer("Sensor", "has", {s("Heading")}), "true");
    EXPECT_EQ(answer("Sensors", "has", {s("barometer")}), "false");
    // Cuts the reading before its timestamp and does not put the brace back, which is why the
    // expected texts end open.
    auto reading = [](const char* name) {
        std::string j = answer("Sensors", "read", {s(name)});
        return j.substr(0, j.find(",\"timestamp\""));
    };
    EXPECT_EQ(reading("compass"), "{\"heading\":0");
    EXPECT_EQ(reading("motion"), "{\"x\":0,\"y\":0,\"z\":-1");
    EXPECT_EQ(reading("magnetic"), "{\"x\":22,\"y\":5,\"z\":-41");
    EXPECT_EQ(reading("gyro"), "{\"x\":0,\"y\":0,\"z\":0");
    // A list of plain numbers is a single sample, read by position as x, y, z, with 0 for a
    // missing axis. A list of maps, further down, is a series of samples instead.
    device::simulate("sensors.magnetometer", DVal(DList{DVal(1), DVal(2)}));
    EXPECT_EQ(reading("magnetometer"), "{\"x\":1,\"y\":2,\"z\":0");
    EXPECT_EQ(answer("Sensors", "read", {s("nothing")}), "null");

    // No callback is given here either, so the message also shows that the sensor name is checked
    // before the callback.
    EXPECT_EQ(answer("Sensors", "start", {s("baro")}),
              "failure: Sensors::start(): unknown sensor 'baro' (accelerometer, gyroscope, magnetometer, compass)");
    EXPECT_EQ(answer("Sensors", "start", {s("compass")}), "failure: Sensors::start() needs a callback");
    device::Answer sub = call("Sensors", "subscribe", {s("compass"), s("dev_json1"), i(1000)});
    ASSERT_EQ(sub.kind, device::Answer::VALUE);
    EXPECT_EQ(device::get_log().back(), "sensors: compass every 1000 ms");
    device::advance(999);
    device::drain();
    EXPECT_TRUE(t_json.empty());  // the first reading one interval after the start
    // Together with the 999 ms before, the clock is now 3000 ms past the start, so readings were
    // due at 1000, 2000 and 3000.
    device::advance(2001);
    device::drain();
    ASSERT_EQ(t_json.size(), 3u);
    // The simulated compass turns: read() gave 0 earlier and the third reading gives 10. The comma
    // in the compared text rules out a longer number such as 100.
    EXPECT_EQ(t_json[2].substr(0, 14), "{\"heading\":10,");
    call("Sensors", "stop", {sub.value});
    // Intervals are kept between 10 and 60000 ms, and an absent one is 100: 5 is raised to 10 and
    // 100000 lowered to 60000.
    for (auto [given, logged] : std::vector<std::pair<Pval, const char*>>{
             {i(5), "10"}, {i(100000), "60000"}, {value::absent(), "100"}}) {
        call("Sensors", "start", {s("gyro"), s("dev_json1"), given});
        EXPECT_EQ(device::get_log().back(), std::string("sensors: gyroscope every ") + logged + " ms");
    }
    // A list of samples is cycled, one per interval; a map without an axis
    // gives 0 for it (not the value of the next axis by position).
    device::simulate("sensors.accelerometer",
                     DVal(DList{DVal::map({{"x", DVal(1)}}), DVal::map({{"x", DVal(2)}, {"z", DVal(3)}})}));
    // The gyroscope subscriptions of the loop above are still running. They have to go, or their
    // readings would mix with the samples counted below.
    for (uint64_t id = device::FIRST_OBJECT_ID, end = device::next_obj_id(); id < end; ++id) device::remove_obj(id);
    t_json.clear();
    call("Sensors", "start", {s("accelerometer"), s("dev_json1"), i(10)});
    // Three readings fall due, at 10, 20 and 30 ms, so the third one takes the first sample again.
    device::advance(30);
    device::drain();
    std::vector<std::string> samples;
    for (const std::string& j : t_json) samples.push_back(j.substr(0, j.find(",\"timestamp\"")));
    EXPECT_EQ(samples, (std::vector<std::string>{"{\"x\":1,\"y\":0,\"z\":0", "{\"x\":2,\"y\":0,\"z\":3",
                                                 "{\"x\":1,\"y\":0,\"z\":0"}));

    device::set_virtual(false);
    EXPECT_EQ(answer("Sensors", "has", {s("compass")}), "false");
    EXPECT_EQ(answer("Sensors", "read", {s("compass")}), "null");
    // A known sensor that the device lacks gets its own message, different from the one for an
    // unknown name.
    EXPECT_EQ(answer("Sensors", "start", {s("compass"), s("dev_json1")}), "failure: Sensors: this device has no compass");
}

TEST_F(DeviceFamilies, ServiceQueriesInBothModes) {
    EXPECT_EQ(answer("Service", "install"), "true");
    EXPECT_EQ(device::get_log().back(), "service: install TavunService \"TavunService\"");
    EXPECT_EQ(answer("Device\\Service", "IsElevated"), "declined");  // the router lowers the name first
    EXPECT_EQ(answer("Service", "iselevated"), "true");
    EXPECT_EQ(answer("Service", "reboot", {value::boolean(true)}), "true");
    EXPECT_EQ(device::get_log().back(), "service: reboot safe_mode=true");
    EXPECT_EQ(answer("Service", "uninstall", {s("X")}), "true");
    EXPECT_EQ(device::get_log().back(), "service: uninstall X");
    EXPECT_EQ(answer("Service", "islocked"), "false");
    EXPECT_EQ(answer("Service", "attachdesktop"), "true");
    device::set_virtual(false);
    // Emptied so that the last check of the test can show that none of the calls outside virtual
    // mode writes a log line.
    device::clear_log();
    EXPECT_EQ(answer("Service", "isavailable"), "false");
    EXPECT_EQ(answer("Service", "iselevated"), "false");
    EXPECT_EQ(answer("Service", "attachtoactivedesktop"), "true");
    EXPECT_EQ(answer("Service", "issecuredesktopactive"), "false");
    EXPECT_EQ(answer("Service", "reboot", {value::boolean(true)}), "failure: Reboot is not supported on this platform");
    EXPECT_EQ(answer("Service", "install"), "failure: Service installation is only supported on Windows currently");
    EXPECT_EQ(answer("Service", "uninstall"), "failure: Service uninstallation is only supported on Windows currently");
    EXPECT_TRUE(device::get_log().empty());
}

TEST_F(DeviceFamilies, VirtualMulticast) {
    device::Answer l = call("Multicast", "listen", {value::absent(), value::absent(), s("dev_json2")});
    ASSERT_EQ(l.kind, device::Answer::VALUE);
    int64_t id = value::to_int(l.value);
    EXPECT_EQ(device::get_log().back(), "multicast: listen 239.255.42.99:21115 -> id " + std::to_string(id));
    EXPECT_EQ(answer("Multicast", "send", {s("239.255.42.99"), i(21115), s("hi")}), "true");
    // Nobody listens on port 21116, yet the send answers true: the answer does not tell whether a
    // listener got the datagram.
    EXPECT_EQ(answer("Net\\Multicast", "broadcast", {s("239.255.42.99"), i(21116), s("no")}), "true");
    // Virtual delivery compares the group as text, so "042" does not match the listener's "42".
    EXPECT_EQ(answer("Multicast", "send", {s("239.255.042.99"), i(21115), s("no")}), "true");
    EXPECT_EQ(device::get_log().back(), "multicast: broadcast 239.255.042.99:21115 len 2");
    device::poll(1);
    EXPECT_EQ(t_json, std::vector<std::string>{"\"hi\" \"127.0.0.1:21115\""});
    // The port is kept between 1 and 65535: 0 becomes 1 and 70000 becomes 65535. The group "g"
    // passes because virtual mode does not check it; real mode insists on an IPv4 address.
    call("Multicast", "listen", {s("g"), i(0), s("dev_json2")});
    EXPECT_EQ(device::get_log().back().substr(0, 22), "multicast: listen g:1 ");
    call("Multicast", "listen", {s("g"), i(70000), s("dev_json2")});
    EXPECT_EQ(device::get_log().back().substr(0, 26), "multicast: listen g:65535 ");
    EXPECT_EQ(answer("Multicast", "stop", {l.value}), "true");
    EXPECT_EQ(device::get_log().back(), "multicast: close id " + std::to_string(id));
    // The listener is already closed, so a second stop, here by its other name, answers false.
    EXPECT_EQ(answer("Multicast", "close", {l.value}), "false");
    EXPECT_EQ(answer("Multicast", "listen", {s("g"), i(1), value::null()}),
              "failure: Multicast::listen requires a callable callback");
}

TEST_F(DeviceFamilies, MulticastOverLoopback) {
    device::set_virtual(false);
    // Keeps joins and sends on the loopback interface, so the test does not depend on the
    // machine's network or its routes for multicast.
    setenv("TAVUN_MULTICAST_INTERFACE", "127.0.0.1", 1);
    // The listener takes no port 0: a candidate port, tried again on another
    // when another process holds it (the bind fails; the listener binds
    // without sharing, so no other process receives its datagrams).
    int port = 0;
    device::Answer l;
    for (int attempt = 0; attempt < 8; attempt++) {
        port = net_test::candidate_port(SOCK_DGRAM);
        l = call("Multicast", "listen", {s("239.255.42.99"), i(port), s("dev_json2")});
        // Only a failed bind is worth another port. Success or any other failure ends the loop at
        // once, and the assertion below then shows the message.
        if (l.kind == device::Answer::VALUE || l.message.rfind("cannot bind UDP port", 0) != 0) break;
    }
    ASSERT_EQ(l.kind, device::Answer::VALUE) << l.message;
    // A datagram to the group from an outside socket, a long one, an invalid
    // byte and an empty one.
    EXPECT_EQ(answer("Multicast", "send", {s("239.255.42.99"), i(port), s("hello")}), "true");
    // Longer than the listener's receive limit: only the first 4096 of the 5000 bytes reach the
    // callback, the rest of the datagram is dropped.
    EXPECT_EQ(answer("Multicast", "send", {s("239.255.42.99"), i(port), value::from_str(std::string(5000, 'a'))}), "true");
    EXPECT_EQ(answer("Multicast", "send", {s("239.255.42.99"), i(port), value::from_str("a\xff")}), "true");
    // The empty datagram is sent without error but gives no callback, so six datagrams make five
    // records.
    EXPECT_EQ(answer("Multicast", "send", {s("239.255.42.99"), i(port), s("")}), "true");
    // A second listener on the same port cannot bind (no address reuse).
    EXPECT_EQ(answer("Multicast", "listen", {s("239.255.42.98"), i(port), s("dev_json2")}).substr(0, 29),
              "failure: cannot bind UDP port");
    // The listener is bound to the any address: a unicast datagram to its
    // port on 127.0.0.1 reaches it too.
    int u = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // Port and address go into the structure in network byte order.
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(u, "unicast", 7, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(u);
    // Sent last as an end mark: once it has arrived, the datagrams before it have been handled
    // too, including the empty one that leaves no record.
    EXPECT_EQ(answer("Multicast", "send", {s("239.255.42.99"), i(port), s("last")}), "true");
    poll_until([] { return t_json.size() >= 5; });
    ASSERT_EQ(t_json.size(), 5u);
    // The sender's port is picked by the system, so the comparison stops after the colon.
    EXPECT_EQ(t_json[0].substr(0, 19), "\"hello\" \"127.0.0.1:");
    EXPECT_EQ(t_json[1].substr(0, 4098), "\"" + std::string(4096, 'a') + "\"");
    // The byte 0xff is no valid UTF-8; it arrives as the replacement character U+FFFD instead of
    // spoiling the whole text.
    EXPECT_EQ(t_json[2].substr(0, 10), "\"a\\ufffd\" ");
    EXPECT_EQ(t_json[3].substr(0, 10), "\"unicast\" ");
    EXPECT_EQ(t_json[4].substr(0, 7), "\"last\" ");
    // Still one: the second listen, which could not bind, has left no listener behind.
    EXPECT_EQ(device::multicast::running_listeners(), 1u);
    // The listener ends by itself within its 200 ms receive time-out; the
    // wait is a hang bound.
    EXPECT_EQ(answer("Multicast", "stop", {l.value}), "true");
    // Stop answers before the listener has ended, so the count may stay at 1 for a moment and has
    // to be waited for.
    tavun_test::eventually([] { return device::multicast::running_listeners() == 0; }, std::chrono::milliseconds(10));
    EXPECT_EQ(device::multicast::running_listeners(), 0u);
    EXPECT_EQ(answer("Multicast", "stop", {l.value}), "false");

    // A listen group is a dotted-quad IPv4 address (no host name, no IPv6);
    // one that is no multicast group is refused by the join.
    const std::vector<std::pair<const char*, const char*>> refused = {
        {"127.0.0.1", "failure: cannot join multicast group 127.0.0.1: "},
        {"0.0.0.0", "failure: cannot join multicast group 0.0.0.0: "},
        {"::1", "failure: invalid multicast group ::1: invalid IPv4 address syntax"},
        {"ff02::1", "failure: invalid multicast group ff02::1: invalid IPv4 address syntax"},
        {"localhost", "failure: invalid multicast group localhost: invalid IPv4 address syntax"},
    };
    // Compared up to the length of the expected text, since a refused join ends with the system's
    // own error message.
    for (const auto& [group, text] : refused)
        EXPECT_EQ(answer("Multicast", "listen", {s(group), i(port), s("dev_json2")}).substr(0, std::strlen(text)), text)
            << group;
    // A send goes to the first address the group text yields, whatever it is.
    EXPECT_EQ(answer("Multicast", "send", {s("127.0.0.1"), i(port), s("x")}), "true");
    // Names under .invalid are reserved and never resolve, so this fails on every network.
    EXPECT_EQ(answer("Multicast", "send", {s("no-such-host.invalid"), i(port), s("x")}).substr(0, 30),
              "failure: multicast send failed");
    EXPECT_EQ(answer("Multicast", "isavailable"), "true");
    unsetenv("TAVUN_MULTICAST_INTERFACE");
}

}  // namespace
