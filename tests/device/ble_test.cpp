// Bluetooth LE: UUID normalisation, virtual scans with their timings, log
// lines and filters, the GATT records of simulated peripherals, the
// BleDevice object in virtual mode, and scans, connect, discovery, reads,
// writes and notifications through BlueZ's interfaces, served by
// python3-dbusmock's bluez5 template on a private bus.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "device/ble.h"
#include "family_support.h"
#include "private_bus.h"

using namespace tavun;
using namespace devtest;
using device::DList;
using device::DMap;
using device::DVal;

namespace {

// The scan callback: the device's name and rssi.
Pval found(Pval dev) {
    // Both answers go through json_of, so the name is quoted and the rssi is bare: the built-in
    // device gives the line found "Tavun HR" -58, which the tests compare whole.
    device::Answer n = device::call_method(dev, "name", {});
    device::Answer r = device::call_method(dev, "rssi", {});
    t_json.push_back("found " + json_of(n.value) + " " + json_of(r.value));
    return value::null();
}
// Lets a test call methods on the reported device after the scan callback has returned. It is per
// thread, so the callback has to run on the thread that reads it.
thread_local Pval t_last_device = value::null();
Pval keep_device(Pval dev) {
    // The device is stored first and then logged through found(), so a scan with ble_keep leaves
    // the same lines in t_json as one with ble_found.
    t_last_device = dev;
    return found(dev);
}

// Calls a static method and turns its answer into text: JSON for a value, "failure: ..." for an
// error. One string comparison therefore covers both outcomes. args is held by value, so the array
// behind Args lives until the call returns.
std::string ble(const char* method, std::vector<Pval> args = {}) {
    return answer_text(device::call_static("Bluetooth", method, device::Args(args.data(), args.size())));
}
// The same for a method of a device object. The tests spell method names in mixed case on purpose
// ("ID", "serviceUuids", "Read"), since lookup ignores case.
std::string on(Pval dev, const char* method, std::vector<Pval> args = {}) {
    return answer_text(device::call_method(dev, method, device::Args(args.data(), args.size())));
}

// Each test gets a new heap, an empty t_json and the built-in simulated peripheral. Tests that
// leave virtual mode switch it off themselves.
class Ble : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        register_json_callbacks();
        // The number after each name is its length, 9 for ble_found and 8 for ble_keep, and must
        // change with the name.
        tavun_register_function("ble_found", 9, reinterpret_cast<const void*>(&found), 1);
        tavun_register_function("ble_keep", 8, reinterpret_cast<const void*>(&keep_device), 1);
    }
    void SetUp() override {
        // The tests compare t_json whole or by index, so a line left from an earlier test would
        // shift their expectations.
        t_json.clear();
        t_last_device = value::null();
        device::clear_simulated();
    }
    // As the collector's shutdown stage does: the scan of this thread ends
    // with its heap.
    void TearDown() override { device::ble::clear_scan(); }
    // As a member, the heap is destroyed after TearDown() has run, so clear_scan() still finds it
    // alive.
    ThreadHeap heap;
};

// Needs no fixture, since uuid() works on plain strings. The table shows an order of steps: blanks
// around the text go (the bytes e2 80 83 are a Unicode space), and the length is tested before
// braces are removed. So "2A37" has four bytes and is expanded, while "{180d}" has six, loses only
// its braces and stays short.
TEST(BleUuid, Normalisation) {
    const std::vector<std::pair<const char*, const char*>> table = {
        {"", ""},
        {"2A37", "00002a37-0000-1000-8000-00805f9b34fb"},
        {" \t0x0000180D\xe2\x80\x83", "0000180d-0000-1000-8000-00805f9b34fb"},
        {"{6E400001-B5A3-F393-E0A9-E50E24DCCA9E}", "6e400001-b5a3-f393-e0a9-e50e24dcca9e"},
        {"{180d}", "180d"},
        {"0X0x180d", "0x180d"},
        {"0x0x0X0X180f", "0000180f-0000-1000-8000-00805f9b34fb"},
        {"{{}}", "0000{{}}-0000-1000-8000-00805f9b34fb"},  // four bytes: expanded before the braces go
        {"{{{}}}", ""},
    };
    for (const auto& [in, out] : table) EXPECT_EQ(device::ble::uuid(in), out) << in;
}

TEST_F(Ble, GattRecordsOfSimulatedPeripherals) {
    // SetUp() has cleared the simulation, so entry 0 is the built-in peripheral that the later
    // virtual tests also meet in their scans.
    DVal builtin = device::ble::virtual_devices().at(0);
    EXPECT_EQ(device::json::encode(device::ble::services_dval(device::ble::virtual_services(builtin))),
              "[{\"uuid\":\"0000180d-0000-1000-8000-00805f9b34fb\",\"characteristics\":[{\"uuid\":"
              "\"00002a37-0000-1000-8000-00805f9b34fb\",\"properties\":[\"notify\"]}]},{\"uuid\":"
              "\"0000180f-0000-1000-8000-00805f9b34fb\",\"characteristics\":[{\"uuid\":"
              "\"00002a19-0000-1000-8000-00805f9b34fb\",\"properties\":[\"read\",\"notify\"]}]}]");
    // The result is either the characteristic or an error text. The UUIDs are given in other
    // spellings than the stored ones, so a match depends on both sides being normalised.
    auto hr = device::ble::require_virtual_characteristic(builtin, "0x180D", "2A37");
    ASSERT_TRUE(std::holds_alternative<DVal>(hr));
    // These three values are the ones that the subscription in VirtualBleDeviceMethods cycles
    // through.
    EXPECT_EQ(device::ble::byte_strings(*device::ble::notify_source(std::get<DVal>(hr))).size(), 3u);
    auto battery = device::ble::virtual_characteristic(builtin, "180f", "2a19");
    ASSERT_TRUE(battery);
    EXPECT_EQ(device::ble::byte_strings(*device::ble::notify_source(*battery)), std::vector<std::string>{"\x5a"});
    // 2a37 exists, but under 180d; the lookup stays within the named service.
    EXPECT_EQ(std::get<std::string>(device::ble::require_virtual_characteristic(builtin, "180f", "2a37")),
              "no such characteristic");
    // Property names are matched exactly and filtered: "Read" with a capital and "broadcast" are
    // dropped, while the repeated "notify" is kept twice. A service whose value is text instead of
    // a map is still listed, with no characteristics.
    DVal odd = DVal::map({{"services", DVal::map({{"aaaa", DVal::map({{"bbbb", DVal::map({{"properties",
        DVal(DList{DVal("Read"), DVal("notify"), DVal("broadcast"), DVal("notify")})}})}})}, {"cccc", DVal("text")}})}});
    auto svcs = device::ble::virtual_services(odd);
    ASSERT_EQ(svcs.size(), 2u);
    EXPECT_EQ(svcs[0].characteristics.at(0).properties, (std::vector<std::string>{"notify", "notify"}));
    EXPECT_TRUE(svcs[1].characteristics.empty());
    EXPECT_TRUE(device::ble::virtual_services(DVal::map({{"id", DVal("x")}})).empty());
    EXPECT_EQ(std::get<std::string>(device::ble::virtual_device("nope")), "device is out of range");
}

TEST_F(Ble, VirtualScanTimingsFiltersAndLog) {
    // The filter is the short form, while the device lists full UUIDs, so this also covers
    // normalising the filter. Without a seconds option the scan lasts 10 s.
    EXPECT_EQ(ble("scan", {s("ble_found"), map({{"services", DVal("180d")}}), s("dev_json0")}), "null");
    EXPECT_EQ(device::get_log().back(), "bluetooth: scan 10 s");
    EXPECT_EQ(ble("isscanning"), "true");
    // The first advertisement is due 100 ms into the scan; 99 ms and then 1 ms pin that edge.
    device::advance(99);
    EXPECT_TRUE(t_json.empty());
    device::advance(1);
    EXPECT_EQ(t_json, std::vector<std::string>{"found \"Tavun HR\" -58"});
    // 99 + 1 + 9899 = 9999 ms, one short of the end of the scan. The drain lets a done callback
    // that came too early show up in the size check.
    device::advance(9899);
    device::drain();
    EXPECT_EQ(t_json.size(), 1u);
    device::advance(1);
    device::drain();
    EXPECT_EQ(t_json.back(), "done");
    EXPECT_EQ(ble("isscanning"), "false");

    // Filters that match nothing: only the done callback.
    for (DMap opts : {DMap{{"services", DVal("180a")}}, DMap{{"NAME", DVal("tavun")}}}) {
        // No listed service is 180a, and "tavun" does not match "Tavun HR" because the name filter
        // minds case. The option key does not: "NAME" is still read as the name filter, or the
        // device would be reported.
        t_json.clear();
        ble("scan", {s("ble_found"), map(opts), s("dev_json0")});
        device::advance(10000);
        device::drain();
        EXPECT_EQ(t_json, std::vector<std::string>{"done"});
    }
    // Seconds: clamped, and text that is no number gives 10.
    const std::vector<std::pair<DVal, const char*>> seconds = {
        {DVal(0), "0.5"}, {DVal(-3), "0.5"}, {DVal(0.2), "0.5"}, {DVal(1000), "600"}, {DVal("abc"), "10"}, {DVal(2.5), "2.5"}};
    // The length is held between 0.5 and 600 seconds. It is logged when the scan starts, so the
    // clock need not move; each scan simply replaces the one before.
    for (const auto& [given, logged] : seconds) {
        ble("scan", {s("ble_found"), map({{"seconds", given}})});
        EXPECT_EQ(device::get_log().back(), std::string("bluetooth: scan ") + logged + " s");
    }
    // A plain list is no options.
    ble("scan", {s("ble_found"), DVal(DList{DVal(1), DVal(2)}).to_pval()});
    EXPECT_EQ(device::get_log().back(), "bluetooth: scan 10 s");
    EXPECT_EQ(ble("scan", {value::null()}), "failure: Bluetooth::scan() needs a callback");
    // A name that is not a registered function counts as no callback, just like null. startscan is
    // another name for scan, and its message says scan().
    EXPECT_EQ(ble("startscan", {s("no_such_function")}), "failure: Bluetooth::scan() needs a callback");
}

TEST_F(Ble, ReportedOncePerScanAndStopScanIsSilent) {
    // One peripheral listed ten times advertises ten times in a scan.
    DList many;
    // Entry 0 has an empty name and rssi -40, entry 9 is "Last" with -49, so the values tell which
    // advertisement an answer came from.
    for (int k = 0; k < 10; ++k)
        many.push_back(DVal::map({{"id", DVal("P1")}, {"name", DVal(k == 9 ? "Last" : "")}, {"rssi", DVal(-40 - k)}}));
    device::simulate("bluetooth", DVal(many));
    ble("scan", {s("ble_keep"), map({{"seconds", DVal(2)}})});
    device::advance(2000);
    // Only the first advertisement reaches the callback. The later ones update the object already
    // handed out, so its name and rssi are now those of entry 9.
    EXPECT_EQ(t_json, std::vector<std::string>{"found \"\" -40"});
    EXPECT_EQ(on(t_last_device, "name"), "\"Last\"");
    EXPECT_EQ(on(t_last_device, "rssi"), "-49");
    // Kept to show that the object belongs to the peripheral's id and not to one scan.
    Pval first = t_last_device;
    ble("scan", {s("ble_keep"), map({{"seconds", DVal(2)}}), s("dev_json0")});
    device::advance(150);
    // One line is from the first scan and one from this scan, which has more advertisements
    // pending when it is stopped.
    ASSERT_EQ(t_json.size(), 2u);
    EXPECT_EQ(t_last_device.payload, first.payload);  // the same object again
    // stopscan: no done callback, the pending advertisements do nothing.
    device::clear_log();
    EXPECT_EQ(ble("stopscan"), "null");
    EXPECT_EQ(device::get_log(), std::vector<std::string>{"bluetooth: stop scan"});
    device::advance(5000);
    device::drain();
    // The 5 s go well past the scan's 2 s end, so both a pending advertisement and the done
    // callback would have been seen by now.
    EXPECT_EQ(t_json.size(), 2u);
    EXPECT_EQ(ble("stopscan"), "null");
    // Stopping when no scan runs answers null as well but logs nothing, so the log still holds the
    // one line.
    EXPECT_EQ(device::get_log().size(), 1u);
    // A new scan during a scan ends the old one silently.
    ble("scan", {s("ble_keep"), map({{"seconds", DVal(1)}}), s("dev_json0")});
    ble("scan", {s("ble_keep"), map({{"seconds", DVal(1)}}), s("dev_json0")});
    device::advance(1000);
    device::drain();
    // The scan stopped earlier left no "done" and t_json was not cleared, so the one counted here
    // is from the last scan alone.
    EXPECT_EQ(std::count(t_json.begin(), t_json.end(), "done"), 1);

    // The simulated state is given back as it stands, and "prompt" does not count as available.
    device::simulate("bluetooth.state", DVal("prompt"));
    EXPECT_EQ(ble("isavailable"), "false");
    EXPECT_EQ(ble("state"), "\"prompt\"");
    device::simulate("permission.bluetooth", DVal("denied"));
    // The state is still "prompt" here, yet the answer names the permission.
    EXPECT_EQ(ble("scan", {s("ble_found")}),
              "failure: Permission denied: bluetooth (Permissions::request(['bluetooth'], ...))");
    // Normalising a UUID needs no permission, so it works while Bluetooth is denied.
    EXPECT_EQ(ble("uuid", {s("2A37")}), "\"00002a37-0000-1000-8000-00805f9b34fb\"");
}

TEST_F(Ble, VirtualBleDeviceMethods) {
    ble("scan", {s("ble_keep")});
    device::advance(100);
    Pval dev = t_last_device;
    // Everything below calls methods on this object, so the test ends here if the scan reported
    // none.
    ASSERT_TRUE(device::is_obj(dev));
    EXPECT_EQ(on(dev, "ID"), "\"AA:BB:CC:00:00:01\"");
    EXPECT_EQ(on(dev, "serviceUuids"),
              "[\"0000180d-0000-1000-8000-00805f9b34fb\",\"0000180f-0000-1000-8000-00805f9b34fb\"]");
    EXPECT_EQ(on(dev, "manufacturerdata"), "\"\"");
    t_json.clear();
    // connect() answers the device itself, so calls can be chained. In virtual mode isconnected()
    // is true at once, while the callback follows 200 ms later.
    EXPECT_EQ(on(dev, "connect", {s("dev_json2")}), json_of(dev));
    EXPECT_EQ(on(dev, "isconnected"), "true");
    EXPECT_EQ(device::get_log().back(), "bluetooth: connect Tavun HR -> true");
    device::advance(199);
    device::drain();
    EXPECT_TRUE(t_json.empty());
    device::advance(1);
    device::drain();
    // The callback gets the outcome and then the error, null when there is none; dev_json2 writes
    // both on one line.
    EXPECT_EQ(t_json, std::vector<std::string>{"true null"});
    // These five calls are issued together. The reads and the write answer in the order they were
    // made, but the discovery, issued first, answers last and ends up at index 5.
    on(dev, "discover", {s("dev_json2")});
    on(dev, "Read", {s("180F"), s("0x2a19"), s("dev_json2")});
    on(dev, "read", {s("180f"), s("2a37"), s("dev_json2")});
    on(dev, "read", {s("180d"), s("2a37"), s("dev_json2")});
    // The built-in peripheral lists no 2a39, yet the write succeeds: a virtual write does not look
    // the characteristic up. The log keeps the UUIDs as the caller wrote them and shows the data
    // in hex.
    on(dev, "write", {s("180d"), s("2a39"), s("\x01\xab"), s("dev_json2")});
    EXPECT_EQ(device::get_log().back(), "bluetooth: write 180d 2a39 [01 ab]");
    on(dev, "write", {s("abc"), s("2a39"), s("")});  // no short form: the whole text, and no failure
    EXPECT_EQ(device::get_log().back(), "bluetooth: write abc 2a39 []");
    device::advance(100);
    device::drain();
    // Five answers plus the "true null" of connect(), which was not cleared.
    ASSERT_EQ(t_json.size(), 6u);
    EXPECT_EQ(t_json[1], "\"Z\" null");
    EXPECT_EQ(t_json[2], "null \"no such characteristic\"");
    EXPECT_EQ(t_json[3], "\"\" null");  // the heart-rate characteristic has no value
    EXPECT_EQ(t_json[4], "true null");
    // Only the start is compared; GattRecordsOfSimulatedPeripherals pins the full text of the
    // records.
    EXPECT_EQ(t_json[5].substr(0, 10), "[{\"uuid\":\"");

    // Notifications: one value a second, cycling; disconnect stops them.
    EXPECT_EQ(on(dev, "subscribe", {s("180d"), s("2a37")}), "failure: subscribe() needs a callback");
    t_json.clear();
    on(dev, "subscribe", {s("180d"), s("2a37"), s("dev_json1")});
    EXPECT_EQ(device::get_log().back(), "bluetooth: subscribe 180d 2a37");
    // The first value comes a full second after subscribing, not at once.
    device::advance(999);
    device::drain();
    EXPECT_TRUE(t_json.empty());
    // 999 + 3001 = 4000 ms, so four values are due: the three of the cycle and then the first
    // again.
    device::advance(3001);  // late: catches up once per second
    device::drain();
    EXPECT_EQ(t_json, (std::vector<std::string>{"\"\\u0000H\"", "\"\\u0000I\"", "\"\\u0000K\"", "\"\\u0000H\""}));
    on(dev, "disconnect");
    EXPECT_EQ(on(dev, "isconnected"), "false");
    EXPECT_EQ(device::get_log().back(), "bluetooth: disconnect Tavun HR");
    device::advance(5000);
    device::drain();
    // Still the four from before the disconnect; 5 s more would have brought five.
    EXPECT_EQ(t_json.size(), 4u);
    on(dev, "subscribe", {s("180d"), s("2a37"), s("dev_json1")});
    // The UUIDs are spelled differently from those given to subscribe() but normalise to the same
    // pair, which is how a subscription is found.
    on(dev, "unsubscribe", {s("0x180D"), s("2A37")});
    device::advance(5000);
    device::drain();
    EXPECT_EQ(t_json.size(), 4u);
    // Out of range once the simulation no longer lists it.
    device::simulate("bluetooth", DVal(DList{}));
    t_json.clear();
    on(dev, "connect", {s("dev_json2")});
    EXPECT_EQ(on(dev, "isconnected"), "false");
    on(dev, "discover", {s("dev_json2")});
    device::advance(200);
    device::drain();
    // connect() was called first, but its answer takes longer, so the discovery's error is logged
    // ahead of it. A failed discovery gives null as its result, a failed connect gives false.
    EXPECT_EQ(t_json, (std::vector<std::string>{"null \"device is out of range\"", "false \"device is out of range\""}));
    EXPECT_EQ(on(dev, "frob"), "failure: Call to undefined method BleDevice::frob()");
}

// ---- BlueZ, mocked ----------------------------------------------------------

// BlueZ as python3-dbusmock's bluez5 template serves it; `m` in a step is
// its org.bluez.Mock interface.
struct MockBluez : MockService {
    // The last argument is Python that defines m, which is why the steps below can use m straight
    // away.
    MockBluez() : MockService("bluez", {"--template", "bluez5"}, "org.bluez", "/",
                              "m = obj('/', 'org.bluez.Mock')\n") {}
};

// BlueZ builds a device's path from its adapter and its address with underscores for colons, so
// this must keep to the hci0 and AA:BB:CC:00:00:02 used in AddDevice.
const char* const DEV = "/org/bluez/hci0/dev_AA_BB_CC_00_00_02";

// Drives the device layer in real time until done() holds. ms is counted in slices of 20
// requested, not measured, so the default allows at most 250 polls. done() is asked again after
// the loop, so what the last poll brought still counts; it must be harmless to call repeatedly.
template <class P>
bool poll_until(P done, int ms = 5000) {
    for (int waited = 0; waited < ms && !done(); waited += 20) device::poll(20);
    return done();
}

// A python step's lines that send a signal from the step's own connection,
// not BlueZ's, to every other connection on the bus, addressed to each (a
// signal addressed to a connection reaches it whatever its match rules say).
std::string forged(const std::string& path, const std::string& interface, const std::string& member,
                   const std::string& signature, const std::string& args) {
    // Names starting with ':' are the unique names of connections. BlueZ's owner and the sender
    // itself are left out, so the code under test gets a signal that differs from a true one in
    // its sender. args is pasted in as Python source, and the flush sends the messages before the
    // step ends.
    return "owner = bus.get_name_owner('org.bluez')\n"
           "for n in bus.list_names():\n"
           "    if n.startswith(':') and n not in (owner, bus.get_unique_name()):\n"
           "        msg = dbus.lowlevel.SignalMessage('" + path + "', '" + interface + "', '" + member + "')\n"
           "        msg.set_destination(n)\n"
           "        msg.append(" + args + ", signature='" + signature + "')\n"
           "        bus.send_message(msg)\n"
           "bus.flush()\n";
}

TEST_F(Ble, BluezScanConnectDiscoverReadWriteNotify) {
    NET_REQUIRE("dbus-daemon");
    REQUIRE_PY("dbusmock");
    // From here calls go to the bus, and time is real: the test waits with poll_until() instead of
    // advancing a clock.
    device::set_virtual(false);
    MockBluez m;
    // The parents come first: adapter, device, service, characteristic, each path built on the one
    // before. ReadValue returns 5a 00 while the stored Value is only 5a, so the read below shows
    // that the method was called and not the property taken. StartNotify sends a change of Value
    // itself, which gives the subscription its first notification.
    ASSERT_TRUE(m.py(
        "m.AddAdapter('hci0', 'tavun')\n"
        "p = m.AddDevice('hci0', 'AA:BB:CC:00:00:02', 'Mock HR')\n"
        "obj(p).UpdateProperties('org.bluez.Device1', {'UUIDs': dbus.Array(['0000180f-0000-1000-8000-00805f9b34fb'], signature='s'),"
        " 'ServicesResolved': True})\n"
        "obj(p, 'org.freedesktop.DBus.Properties').Set('org.bluez.Device1', 'ManufacturerData',"
        " dbus.Dictionary({dbus.UInt16(76): dbus.ByteArray(b'\\x01\\x02')}, signature='qv'))\n"
        "s = p + '/service0001'\n"
        "obj('/').AddObject(s, 'org.bluez.GattService1', {'UUID': '0000180f-0000-1000-8000-00805f9b34fb', 'Device': dbus.ObjectPath(p), 'Primary': True}, [])\n"
        "c = s + '/char0002'\n"
        "obj('/').AddObject(c, 'org.bluez.GattCharacteristic1', {'UUID': '00002a19-0000-1000-8000-00805f9b34fb', 'Service': dbus.ObjectPath(s),"
        " 'Flags': dbus.Array(['read', 'write-without-response', 'notify'], signature='s'), 'Value': dbus.ByteArray(b'\\x5a')}, ["
        "('ReadValue', 'a{sv}', 'ay', 'ret = dbus.ByteArray(b\"\\\\x5a\\\\x00\")'),"
        "('WriteValue', 'aya{sv}', '', 'self.props[\"org.bluez.GattCharacteristic1\"][\"Value\"] = dbus.Array(args[0], signature=\"y\")'),"
        "('StartNotify', '', '', 'self.EmitSignal(\"org.freedesktop.DBus.Properties\", \"PropertiesChanged\", \"sa{sv}as\","
        " [\"org.bluez.GattCharacteristic1\", {\"Value\": dbus.ByteArray(b\"\\\\x00\\\\x48\")}, []])'),"
        "('StopNotify', '', '', '')])\n"));
    EXPECT_EQ(ble("state"), "\"on\"");
    EXPECT_EQ(ble("isavailable"), "true");
    EXPECT_EQ(ble("scan", {s("ble_keep"), map({{"seconds", DVal(0.5)}}), s("dev_json0")}), "null");
    ASSERT_TRUE(poll_until([] { return !t_json.empty(); })) << "no advertisement";
    EXPECT_EQ(t_json[0], "found \"Mock HR\" -79");
    // A device that appears during the scan is reported too; one that
    // another program says appeared is not.
    ASSERT_TRUE(m.py(forged("/", "org.freedesktop.DBus.ObjectManager", "InterfacesAdded", "oa{sa{sv}}",
                            "dbus.ObjectPath('/org/bluez/hci0/dev_AA_BB_CC_00_00_66'), {'org.bluez.Device1':"
                            " {'Address': 'AA:BB:CC:00:00:66', 'Name': 'Forged', 'RSSI': dbus.Int16(-20)}}")));
    // Added after the forged signal, so once this device has been reported, the forged one has had
    // its chance to appear.
    ASSERT_TRUE(m.py("m.AddDevice('hci0', 'AA:BB:CC:00:00:03', 'Second')\n"));
    // Waits for the end of the scan and not for a number of lines, so the checks that follow see
    // all it reported.
    ASSERT_TRUE(poll_until([] { return std::count(t_json.begin(), t_json.end(), "done") == 1; }));
    EXPECT_NE(std::find(t_json.begin(), t_json.end(), "found \"Second\" -79"), t_json.end());
    for (const std::string& line : t_json) EXPECT_EQ(line.find("Forged"), std::string::npos) << line;
    EXPECT_EQ(ble("isscanning"), "false");
    // The first device (cached, reported first).
    Pval dev = value::null();
    // t_last_device may now be the second device, so the first is looked up by its id among the
    // objects created so far. is_obj() is asked first because a number in the range need not name
    // an object.
    for (uint64_t id = device::FIRST_OBJECT_ID, end = device::next_obj_id(); id < end; ++id)
        if (device::is_obj(device::handle_value(id)) && on(device::handle_value(id), "id") == "\"AA:BB:CC:00:00:02\"")
            dev = device::handle_value(id);
    ASSERT_TRUE(device::is_obj(dev));
    EXPECT_EQ(on(dev, "serviceuuids"), "[\"0000180f-0000-1000-8000-00805f9b34fb\"]");
    // Only the bytes are given; the key 76 they were stored under does not appear.
    EXPECT_EQ(on(dev, "manufacturerdata"), "\"\\u0001\\u0002\"");

    t_json.clear();
    on(dev, "connect", {s("dev_json2")});
    EXPECT_EQ(on(dev, "isconnected"), "true");
    ASSERT_TRUE(poll_until([] { return t_json.size() == 1; }));
    EXPECT_EQ(t_json[0], "true null");
    // The disconnect callback, set after the connection, fires when the
    // link drops (here: the mock disconnects it) and on every later drop.
    on(dev, "ondisconnect", {s("dev_json0")});
    // Another program's word that the link dropped is no drop.
    ASSERT_TRUE(m.py(forged(DEV, "org.freedesktop.DBus.Properties", "PropertiesChanged", "sa{sv}as",
                            "'org.bluez.Device1', {'Connected': False}, dbus.Array([], signature='s')")));
    // Two drops, each followed by a connect, so the callback must fire twice. The last connect
    // leaves the link up for the discovery, read, write and subscription below.
    ASSERT_TRUE(m.py(std::string("obj('") + DEV + "', 'org.bluez.Device1').Disconnect()\n"
                     "obj('" + DEV + "', 'org.bluez.Device1').Connect()\n"
                     "obj('" + DEV + "', 'org.bluez.Device1').Disconnect()\n"
                     "obj('" + DEV + "', 'org.bluez.Device1').Connect()\n"));
    ASSERT_TRUE(poll_until([] { return t_json.size() == 3; }));
    // Exactly two "done" lines: the forged drop before them would have added a third.
    EXPECT_EQ(t_json, (std::vector<std::string>{"true null", "done", "done"}));
    t_json.clear();
    // Puts the connect answer back as the only line, so the answers below have the indices 1 to 7.
    t_json.push_back("true null");
    on(dev, "discover", {s("dev_json2")});
    ASSERT_TRUE(poll_until([] { return t_json.size() == 2; }));
    // BlueZ's flag write-without-response is given as writeWithoutResponse; the order of the flags
    // is kept.
    EXPECT_EQ(t_json[1],
              "[{\"uuid\":\"0000180f-0000-1000-8000-00805f9b34fb\",\"characteristics\":[{\"uuid\":"
              "\"00002a19-0000-1000-8000-00805f9b34fb\",\"properties\":[\"read\",\"writeWithoutResponse\",\"notify\"]}]}] null");
    on(dev, "read", {s("180f"), s("2a19"), s("dev_json2")});
    ASSERT_TRUE(poll_until([] { return t_json.size() == 3; }));
    EXPECT_EQ(t_json[2], "\"Z\\u0000\" null");
    on(dev, "read", {s("180f"), s("2a37"), s("dev_json2")});
    ASSERT_TRUE(poll_until([] { return t_json.size() == 4; }));
    EXPECT_EQ(t_json[3], "null \"no such characteristic\"");
    on(dev, "write", {s("180f"), s("2a19"), s("hi"), s("dev_json2")});
    ASSERT_TRUE(poll_until([] { return t_json.size() == 5; }));
    EXPECT_EQ(t_json[4], "true null");
    // The third argument receives the values and the fourth the outcome of subscribing. The
    // outcome is logged before the first value.
    on(dev, "subscribe", {s("180f"), s("2a19"), s("dev_json1"), s("dev_json2")});
    ASSERT_TRUE(poll_until([] { return t_json.size() >= 7; }));
    EXPECT_EQ(t_json[5], "true null");
    EXPECT_EQ(t_json[6], "\"\\u0000H\"");
    // A later change of the value is the next notification; a value
    // another program sends is none.
    ASSERT_TRUE(m.py(forged(std::string(DEV) + "/service0001/char0002", "org.freedesktop.DBus.Properties",
                            "PropertiesChanged", "sa{sv}as",
                            "'org.bluez.GattCharacteristic1', {'Value': dbus.ByteArray(b'ff')},"
                            " dbus.Array([], signature='s')")));
    ASSERT_TRUE(m.py(std::string("obj('") + DEV + "/service0001/char0002').EmitSignal('org.freedesktop.DBus.Properties',"
                     " 'PropertiesChanged', 'sa{sv}as', ['org.bluez.GattCharacteristic1', dbus.Dictionary({'Value':"
                     " dbus.ByteArray(b'\\x00\\x49')}, signature='sv'), dbus.Array([], signature='s')])\n"));
    // Had the forged value ff been accepted, it would stand at index 7 in place of this one.
    ASSERT_TRUE(poll_until([] { return t_json.size() >= 8; }));
    EXPECT_EQ(t_json[7], "\"\\u0000I\"");
    on(dev, "unsubscribe", {s("180f"), s("2a19")});
    on(dev, "disconnect");
    EXPECT_EQ(on(dev, "isconnected"), "false");
    // The callback set by ondisconnect() also fires for a disconnect the program asked for itself,
    // and it arrives after isconnected() has turned false.
    ASSERT_TRUE(poll_until([] { return t_json.back() == "done"; }));
}

TEST_F(Ble, WithoutBluezTheStateIsUnsupported) {
    device::set_virtual(false);
    // D-Bus clients take the system bus address from this variable. No socket exists at the path,
    // so connecting fails, which must read as "unsupported" and not as an error.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    EXPECT_EQ(ble("state"), "\"unsupported\"");
    EXPECT_EQ(ble("isavailable"), "false");
    EXPECT_EQ(ble("scan", {s("ble_found")}), "failure: Bluetooth is not available");
    // The refused scan leaves nothing running behind it.
    EXPECT_EQ(ble("isscanning"), "false");
    // The environment belongs to the whole process, so the address is removed before other tests
    // run.
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
