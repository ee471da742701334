// The hub's Bluetooth class and BleDevice objects on CoreBluetooth when the
// bridge's platform is selected, driven as a script drives them: the state,
// scans with their filter, end and stop, connects with 0 or 2 services,
// discovery, reads in order, writes, notifications and disconnects. With
// virtual devices the central is never asked.
#include <chrono>
#include <iterator>
#include <thread>

#include "apple/backend_support.h"
#include "device/apple/backends.h"
#include "device/apple/ble.h"
#include "device/apple/permissions.h"
#include "device/ble.h"
#include "device/hub.h"
#include "device/virtual.h"

namespace appletest {
namespace {

namespace hub = tavun::device;
namespace ble = tavun::device::apple::ble;

const std::string HR = "0000180d-0000-1000-8000-00805f9b34fb";
const std::string HRM = "00002a37-0000-1000-8000-00805f9b34fb";
const std::string BAT = "0000180f-0000-1000-8000-00805f9b34fb";
const std::string LEVEL = "00002a19-0000-1000-8000-00805f9b34fb";

thread_local Pval t_device = tavun::value::null();

hub::Answer method(Pval object, const char* name, std::vector<Pval> args = {}) {
    return hub::call_method(object, name, hub::Args(args.data(), args.size()));
}
hub::Answer bluetooth(const char* name, std::vector<Pval> args = {}) {
    return hub::call_static("Bluetooth", name, hub::Args(args.data(), args.size()));
}
std::string text(const hub::Answer& a) {
    return a.kind == hub::Answer::VALUE ? tavun::value::to_string_lossy(a.value) : "fail " + a.message;
}

// The scan callback: keeps the device and records its name and RSSI.
Pval found(Pval dev) {
    t_device = dev;
    t_calls.push_back("found " + text(method(dev, "name")) + " " + text(method(dev, "rssi")));
    return tavun::value::null();
}

class HubBle : public Backend {
protected:
    static void SetUpTestSuite() {
        Backend::SetUpTestSuite();
        tavun_register_function("hub_ble_found", 13, reinterpret_cast<const void*>(&found), 1);
    }
    void SetUp() override {
        Backend::SetUp();
        saved_ = apple::families();
        ble::reset_for_tests();
        t_device = tavun::value::null();
        tavun::device::apple::select_platform(true);
        ASSERT_EQ(text(bluetooth("state")), "on");
    }
    void TearDown() override {
        tavun::device::ble::clear_scan();
        tavun::device::apple::select_platform(false);
        apple::families() = saved_;
        ble::reset_for_tests();
        Backend::TearDown();
    }
    static std::string next_identifier() {
        static int n = 0;
        char b[40];
        std::snprintf(b, sizeof b, "6E400002-B5A3-F393-E0A9-%012d", ++n);
        return b;
    }
    // The BleDevice a scan makes of an advertised peripheral with the services.
    rt::id scanned(std::vector<fake::GattService> services, Pval* device) {
        rt::id p = fake::ble_peripheral(next_identifier(), "Sensor", std::move(services));
        EXPECT_EQ(text(bluetooth("scan", {S("hub_ble_found"), M({{S("seconds"), tavun::value::integer(60)}})})), "");
        fake::ble_settle();
        fake::ble_advertise(p, std::nullopt, {}, "", -50);
        fake::ble_settle();
        EXPECT_EQ(delivered(1), (std::vector<std::string>{"found Sensor -50"}));
        EXPECT_EQ(text(bluetooth("stopscan")), "");
        *device = t_device;
        return p;
    }
    static void connect(Pval device) {
        EXPECT_EQ(text(method(device, "isConnected")), "");  // false
        ASSERT_EQ(method(device, "connect", {S("dev_record2")}).kind, hub::Answer::VALUE);
        EXPECT_EQ(text(method(device, "isconnected")), "1");  // at once, before any answer
        fake::ble_settle();
        EXPECT_EQ(delivered(1), (std::vector<std::string>{"1,"}));
    }
    // What was delivered once `want` calls have come, waiting longer than
    // `delivered` does (for a scan's timer thread).
    static std::vector<std::string> awaited(size_t want) {
        std::vector<std::string> got;
        for (int i = 0; i < 10 && got.size() < want; ++i) {
            std::vector<std::string> more = delivered(want - got.size());
            got.insert(got.end(), more.begin(), more.end());
        }
        return got;
    }
    static std::vector<fake::GattService> heart_and_battery() {
        return {{HR, {{HRM, 0x10 | 0x02, "hr"}}}, {BAT, {{LEVEL, 0x02 | 0x08 | 0x04, "\x5a"}}}};
    }
    apple::Families saved_;
};

TEST_F(HubBle, StateAndScanErrorsComeFromTheManager) {
    EXPECT_EQ(text(bluetooth("isavailable")), "1");
    const std::pair<int, const char*> table[] = {{4, "off"}, {3, "unauthorized"}, {1, "unknown"}};
    const char* const errors[] = {"Bluetooth is turned off", "Permission denied: bluetooth", "Bluetooth is not available"};
    for (size_t i = 0; i < std::size(table); ++i) {
        fake::set("cb.state", table[i].first);
        fake::ble_state_changed();
        fake::ble_settle();
        EXPECT_EQ(text(bluetooth("state")), table[i].second);
        EXPECT_EQ(text(bluetooth("isavailable")), "");
        EXPECT_EQ(text(bluetooth("scan", {S("hub_ble_found"), M({}), S("apple_a")})), std::string("fail ") + errors[i]);
        EXPECT_EQ(text(bluetooth("isscanning")), "");
    }
    fake::set("cb.state", 5);
    fake::ble_state_changed();
    fake::ble_settle();
    EXPECT_EQ(text(bluetooth("state")), "on");
}

TEST_F(HubBle, AScanMakesBleDevicesUntilItsTimerEndsIt) {
    std::string a = next_identifier(), b = next_identifier();
    rt::id pa = fake::ble_peripheral(a, "Peripheral A", {});
    rt::id pb = fake::ble_peripheral(b, "Peripheral B", {});
    mark();
    Pval opts = M({{S("services"), L({S("180D")})}, {S("name"), S("Periph")}, {S("seconds"), tavun::value::integer(1)}});
    ASSERT_EQ(text(bluetooth("scan", {S("hub_ble_found"), opts, S("apple_a")})), "");
    EXPECT_EQ(text(bluetooth("isscanning")), "1");
    fake::ble_settle();
    EXPECT_EQ(calls_with("scanForPeripheralsWithServices:"),
              (std::vector<std::string>{"scanForPeripheralsWithServices: nil allowDuplicates YES"}));
    fake::ble_advertise(pa, std::nullopt, {"180D", "FEE0"}, "\x01\x02", -41);
    fake::ble_advertise(pb, std::nullopt, {"180F"}, "", -60);           // not the service
    fake::ble_advertise(pb, std::string("Other"), {"180d"}, "", -61);  // not the name
    fake::ble_advertise(pa, std::string("Peripheral A2"), {"180d"}, "", -42);
    fake::ble_settle();
    // One BleDevice per peripheral, reported once per scan; later
    // advertisements update it.
    EXPECT_EQ(delivered(1), (std::vector<std::string>{"found Peripheral A -41"}));
    Pval dev = t_device;
    EXPECT_EQ(text(method(dev, "id")), a);
    EXPECT_EQ(text(method(dev, "name")), "Peripheral A2");
    EXPECT_EQ(text(method(dev, "rssi")), "-42");
    EXPECT_EQ(text(method(dev, "manufacturerData")), "\x01\x02");
    EXPECT_EQ(dump(method(dev, "serviceUuids").value), "[" + HR + ",0000fee0-0000-1000-8000-00805f9b34fb]");
    // The timer ends the scan: the done callback, then no scan.
    EXPECT_EQ(awaited(1), (std::vector<std::string>{"A"}));
    EXPECT_EQ(text(bluetooth("isscanning")), "");
    fake::ble_settle();
    EXPECT_EQ(calls_with("stopScan"), (std::vector<std::string>{"stopScan"}));
}

TEST_F(HubBle, ANewScanOrStopScanEndsTheRunningOne) {
    rt::id p = fake::ble_peripheral(next_identifier(), "Peripheral", {});
    mark();
    ASSERT_EQ(text(bluetooth("scan", {S("hub_ble_found"), M({{S("seconds"), tavun::value::integer(2)}}), S("apple_a")})), "");
    // The second scan stops the first before it starts: the first's done
    // callback never runs.
    ASSERT_EQ(text(bluetooth("startscan", {S("hub_ble_found"), M({{S("seconds"), tavun::value::integer(3)}}),
                                           S("apple_b")})),
              "");
    fake::ble_settle();
    std::vector<std::string> order;
    for (const std::string& c : recent())
        if (c == "stopScan" || c.rfind("scanForPeripheralsWithServices:", 0) == 0) order.push_back(c.substr(0, 8));
    EXPECT_EQ(order, (std::vector<std::string>{"scanForP", "stopScan", "scanForP"}));
    fake::ble_advertise(p, std::nullopt, {}, "", -70);
    fake::ble_settle();
    EXPECT_EQ(delivered(1), (std::vector<std::string>{"found Peripheral -70"}));
    mark();
    EXPECT_EQ(text(bluetooth("stopscan")), "");
    EXPECT_EQ(text(bluetooth("isscanning")), "");
    fake::ble_settle();
    EXPECT_EQ(calls_with("stopScan"), (std::vector<std::string>{"stopScan"}));
    fake::ble_advertise(p, std::nullopt, {}, "", -71);
    fake::ble_settle();
    // Past the first scan's end: neither done callback runs.
    for (int i = 0; i < 25; ++i) {
        fake::ble_settle();
        EXPECT_TRUE(delivered().empty());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

TEST_F(HubBle, APeripheralWithoutServicesAndADeviceNeverConnected) {
    Pval dev = tavun::value::null();
    scanned({}, &dev);
    // Before connect the central has no link for the object.
    method(dev, "read", {S("180f"), S("2a19"), S("dev_record2")});
    method(dev, "write", {S("180f"), S("2a19"), S("x"), S("dev_record2")});
    method(dev, "discover", {S("dev_record2")});
    EXPECT_EQ(delivered(3), (std::vector<std::string>{"not connected", "not connected", "not connected"}));
    mark();
    connect(dev);
    EXPECT_EQ(calls_with("connectPeripheral:").size(), 1u);
    EXPECT_TRUE(calls_with("discoverCharacteristics:").empty());
    method(dev, "services", {S("apple_dump")});
    EXPECT_EQ(delivered(1), (std::vector<std::string>{"[]"}));
}

TEST_F(HubBle, DiscoveryReadsWritesNotificationsAndDisconnects) {
    Pval dev = tavun::value::null();
    rt::id p = scanned(heart_and_battery(), &dev);
    mark();
    connect(dev);
    EXPECT_EQ(calls_with("discoverCharacteristics:").size(), 2u);
    method(dev, "discoverServices", {S("apple_dump")});
    EXPECT_EQ(delivered(1), (std::vector<std::string>{"[[uuid:" + HR + ",characteristics:[[uuid:" + HRM +
                                                      ",properties:[read,notify]]]],[uuid:" + BAT +
                                                      ",characteristics:[[uuid:" + LEVEL +
                                                      ",properties:[read,write,writeWithoutResponse]]]]]"}));

    // Reads: an unknown characteristic, two in flight answered in order.
    method(dev, "read", {S("180D"), S("2A99"), S("dev_record2")});
    EXPECT_EQ(delivered(1), (std::vector<std::string>{"characteristic 00002a99-0000-1000-8000-00805f9b34fb not found in "
                                                      "service " + HR}));
    method(dev, "read", {S("180f"), S("2a19"), S("apple_a")});
    method(dev, "READ", {S("0x180F"), S("2A19"), S("apple_b")});
    fake::ble_settle();
    EXPECT_EQ(delivered(2), (std::vector<std::string>{"A", "B"}));
    method(dev, "read", {S("180f"), S("2a19"), S("dev_record2")});
    fake::ble_settle();
    EXPECT_EQ(delivered(1), (std::vector<std::string>{"Z,"}));

    // Writes with and without response; each answers exactly once.
    method(dev, "write", {S("180f"), S("2a19"), S(std::string("\x01\x02", 2)), S("dev_record2")});
    method(dev, "write", {S("180f"), S("2a19"), S("B"), S("dev_record2"), tavun::value::boolean(false)});
    fake::ble_settle();
    EXPECT_EQ(delivered(2), (std::vector<std::string>{"1,", "1,"}));
    fake::ble_settle();
    EXPECT_TRUE(delivered().empty());
    EXPECT_EQ(calls_with("writeValue:"), (std::vector<std::string>{
                                             "writeValue: 0102 forCharacteristic: " + LEVEL + " type: 0",
                                             "writeValue: 42 forCharacteristic: " + LEVEL + " type: 1"}));

    // Notifications: the switch's outcome, then the values.
    EXPECT_EQ(method(dev, "subscribe", {S("180d"), S("2a37")}).message, "subscribe() needs a callback");
    method(dev, "startNotifications", {S("180d"), S("2a37"), S("dev_record2"), S("apple_a")});
    fake::ble_settle();
    EXPECT_EQ(delivered(1), (std::vector<std::string>{"A"}));
    fake::ble_value(p, HRM, "72", std::nullopt);
    fake::ble_value(p, HRM, "73", std::nullopt);
    fake::ble_settle();
    EXPECT_EQ(delivered(2), (std::vector<std::string>{"72,", "73,"}));
    method(dev, "unsubscribe", {S("180d"), S("2a37")});
    fake::ble_settle();
    EXPECT_EQ(calls_with("setNotifyValue:"), (std::vector<std::string>{"setNotifyValue: YES forCharacteristic: " + HRM,
                                                                       "setNotifyValue: NO forCharacteristic: " + HRM}));
    fake::ble_value(p, HRM, "74", std::nullopt);
    fake::ble_settle();
    EXPECT_TRUE(delivered().empty());

    // The disconnect callback set after connecting fires on every drop.
    method(dev, "onDisconnect", {S("apple_b")});
    ASSERT_EQ(method(dev, "disconnect").kind, hub::Answer::VALUE);
    EXPECT_EQ(text(method(dev, "isconnected")), "");
    fake::ble_settle();
    EXPECT_EQ(calls_with("cancelPeripheralConnection:").size(), 1u);
    fake::ble_disconnected(p);
    fake::ble_settle();
    EXPECT_EQ(delivered(2), (std::vector<std::string>{"B", "B"}));
}

TEST_F(HubBle, VirtualDevicesNeverReachTheCentral) {
    tavun::device::set_virtual(true);
    fake::set("cb.state", 4);
    fake::ble_state_changed();
    fake::ble_settle();
    mark();
    EXPECT_EQ(text(bluetooth("state")), "on");
    EXPECT_EQ(text(bluetooth("scan", {S("hub_ble_found")})), "");
    EXPECT_EQ(tavun::device::get_log().back(), "bluetooth: scan 10 s");
    tavun::device::ble::clear_scan();
    fake::ble_settle();
    EXPECT_TRUE(calls_with("scanForPeripheralsWithServices:").empty());
    EXPECT_TRUE(calls_with("stopScan").empty());
    tavun::device::set_virtual(false);
    fake::set("cb.state", 5);
    fake::ble_state_changed();
    fake::ble_settle();
}

}  // namespace
}  // namespace appletest
