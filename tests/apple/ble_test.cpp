// Bluetooth LE against the fake CoreBluetooth: UUIDs, the manager's state,
// scans and advertisements, connects with 0 or 2 services, discovery,
// reads in order, writes, notifications and disconnects.
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "apple/backend_support.h"
#include "device/apple/ble.h"
#include "device/device.h"
#include "support/child.h"

namespace appletest {
namespace {

namespace ble = tavun::device::apple::ble;
using tavun::device::ble::Advertisement;

// Exercises the Bluetooth LE backend from UUID handling through scans, connects, reads, writes and
// notifications to disconnects. Work passes through threads other than the test's:
// fake::ble_settle() lets the fake's events finish, and delivered() then drains the posted
// callbacks on the test thread and returns what they recorded. Advertisements go to a recording
// sink that appends to the same t_calls list as the script callbacks, so one list shows their
// order. The backend keeps its state for the process, so the fixture resets it before and after
// each test.
void record_ad(const Advertisement& ad, const tavun::device::Callback&, const std::vector<std::string>& services,
               const std::string& prefix) {
    std::string s = "ad " + ad.id + " name " + ad.name + " services";
    for (const std::string& u : ad.services) s += " " + u;
    // The service filter is recorded as a count and the prefix as text; the sink records them
    // without applying either.
    s += " data " + ad.data + " rssi " + std::to_string(ad.rssi) + " filter " + std::to_string(services.size()) +
         " prefix " + prefix;
    t_calls.push_back(s);
}

// A 16-bit UUID takes the second half of the first group of the Bluetooth base UUID, so 180D
// becomes 0000180d followed by the fixed tail.
const std::string HR = "0000180d-0000-1000-8000-00805f9b34fb";
const std::string HRM = "00002a37-0000-1000-8000-00805f9b34fb";
const std::string BAT = "0000180f-0000-1000-8000-00805f9b34fb";
const std::string LEVEL = "00002a19-0000-1000-8000-00805f9b34fb";

class Ble : public Backend {
protected:
    void SetUp() override {
        Backend::SetUp();
        ble::reset_for_tests();
        ble::set_advertisement_sink(record_ad);
    }
    void TearDown() override {
        ble::reset_for_tests();
        ble::set_advertisement_sink(nullptr);
        Backend::TearDown();
    }
    static std::string next_identifier() {
        // The counter runs on across tests, so a peripheral known from an earlier test never
        // shares an identifier with a new one.
        static int n = 0;
        char b[40];
        // The number fills the last group, twelve digits with leading zeros. The text is 36
        // characters plus the NUL, which fits the 40 bytes.
        std::snprintf(b, sizeof b, "6E400001-B5A3-F393-E0A9-%012d", ++n);
        return b;
    }
    // A connected device object of a peripheral with the services.
    static uint64_t connected(std::vector<fake::GattService> services, rt::id* peripheral = nullptr) {
        // Object numbers count up from 2^45, well away from the small ones the tests pass by hand,
        // such as 7 and 99.
        static uint64_t object = 1ull << 45;
        std::string ident = next_identifier();
        rt::id p = fake::ble_peripheral(ident, "Sensor", std::move(services));
        // Listing the identifier as retrievable lets connect() find the peripheral without a scan
        // having seen it.
        fake::set_list("cb.retrievable", {ident});
        // The first callback gets the connect's outcome; the second is the disconnect handler,
        // which is why a later "B" means a disconnection.
        ble::connect(++object, ident, devtest::capture("dev_record2"), devtest::capture("apple_b"));
        fake::ble_settle();
        std::vector<std::string> got = delivered(1);
        // "1," is true followed by a null error. Waiting for it here means that callers get an
        // object whose services are already discovered.
        EXPECT_EQ(got, (std::vector<std::string>{"1,"}));
        if (peripheral) *peripheral = p;
        return object;
    }
    static std::vector<fake::GattService> heart_and_battery() {
        // The numbers are CoreBluetooth's property bits: 0x02 read, 0x04 write without response,
        // 0x08 write, 0x10 notify, 0x20 indicate. The value byte 0x5a is the "Z" a later read
        // expects.
        return {{HR, {{HRM, 0x10 | 0x02, "hr"}}}, {BAT, {{LEVEL, 0x02 | 0x08 | 0x04 | 0x20 | 0x40, "\x5a"}}}};
    }
};

TEST_F(Ble, UuidNormalisation) {
    // Four and eight hex digits are widened to the full form, and a full UUID is put in lower
    // case. Text in another shape, such as "0x180d" or nothing at all, comes back as it is.
    const std::pair<const char*, std::string> table[] = {
        {"180D", HR}, {"180d", HR}, {"0000180D", HR},
        {"6E400001-B5A3-F393-E0A9-E50E24DCCA9E", "6e400001-b5a3-f393-e0a9-e50e24dcca9e"},
        {"0x180d", "0x180d"}, {"", ""}};
    for (auto& [in, out] : table) EXPECT_EQ(ble::norm_uuid(in), out) << in;
}

TEST_F(Ble, StateAndAuthorization) {
    fake::set("cb.auth", 0);
    EXPECT_EQ(ble::authorization(), "prompt");
    // An earlier test in the same process may already have made the manager, so these checks run
    // only while there is none.
    if (!ble::manager()) {
        EXPECT_EQ(ble::state(), "unknown");  // asking never makes the system prompt
        EXPECT_FALSE(ble::manager());
    }
    fake::set("cb.auth", 3);
    EXPECT_EQ(ble::authorization(), "granted");
    EXPECT_EQ(ble::state(), "on");
    // The state 5 stands last so that the loop leaves the manager switched on.
    const std::pair<int, const char*> states[] = {{4, "off"}, {3, "unauthorized"}, {2, "unsupported"}, {1, "unknown"}, {5, "on"}};
    for (auto [value, text] : states) {
        fake::set("cb.state", value);
        // Setting the script changes just the value to be read; this call makes the fake announce
        // the change to the manager's delegate.
        fake::ble_state_changed();
        fake::ble_settle();
        EXPECT_EQ(ble::state(), text) << value;
    }
    fake::set("cb.auth", 2);
    EXPECT_EQ(ble::authorization(), "denied");
    // The scripted status is still the denied one, so "unsupported" shows that a missing class is
    // noticed first.
    fake::remove_symbol("CoreBluetooth", "CBManager");
    EXPECT_EQ(ble::authorization(), "unsupported");
}

TEST_F(Ble, AuthorizationRequestWaitsForTheUsersAnswer) {
    fake::set("cb.auth", 0);
    // Atomic because the callback runs on another thread while this one sleeps. -1 means no answer
    // yet, 0 refused and 1 granted.
    std::atomic<int> answer{-1};
    ble::request_authorization([&](bool yes) { answer = yes ? 1 : 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(answer.load(), -1);  // still asking
    EXPECT_TRUE(ble::manager());   // making the manager is what asks
    fake::set("cb.auth", 3);
    // Waits at most 5 s, in 500 steps of 10 ms, and leaves early once an answer is in.
    for (int i = 0; i < 500 && answer.load() < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(answer.load(), 1);
    fake::set("cb.auth", 0);
    // Cleared before the second request, since the 1 left from the first would end the wait at
    // once.
    answer = -1;
    ble::request_authorization([&](bool yes) { answer = yes ? 1 : 0; });
    fake::set("cb.auth", 2);
    for (int i = 0; i < 500 && answer.load() < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(answer.load(), 0);
    fake::set("cb.auth", 3);
}

TEST_F(Ble, ScanErrorsByManagerState) {
    ASSERT_EQ(ble::state(), "on");
    const std::pair<int, const char*> table[] = {
        {3, "Permission denied: bluetooth"}, {4, "Bluetooth is turned off"}, {1, "Bluetooth is not available"}};
    for (auto [value, text] : table) {
        fake::set("cb.state", value);
        fake::ble_state_changed();
        fake::ble_settle();
        // A refused scan is told through the return value, alternative 1 being the error text, and
        // not through a callback.
        auto r = ble::start_scan({}, "", 5, devtest::capture("dev_record1"), std::nullopt);
        ASSERT_EQ(r.index(), 1u);
        EXPECT_EQ(std::get<1>(r), text);
    }
    fake::set("cb.state", 5);
    fake::ble_state_changed();
    fake::ble_settle();
}

TEST_F(Ble, AdvertisementsReachTheScanWithItsFilter) {
    ASSERT_EQ(ble::state(), "on");
    std::string a = next_identifier(), b = next_identifier();
    rt::id pa = fake::ble_peripheral(a, "Peripheral A", {});
    rt::id pb = fake::ble_peripheral(b, "", {});
    // Without a scan a peripheral only becomes known.
    fake::ble_advertise(pa, std::nullopt, {}, "", -40);
    fake::ble_settle();
    EXPECT_EQ(ble::known_count(), 1u);
    EXPECT_TRUE(delivered().empty());
    mark();
    auto r = ble::start_scan({"180D"}, "Pe", 30, devtest::capture("dev_record1"), devtest::capture("apple_a"));
    ASSERT_EQ(r.index(), 0u);
    fake::ble_settle();
    // The scan's service filter is not handed to the system, which gets nil; it travels to the
    // sink with each advertisement instead.
    EXPECT_EQ(calls_with("scanForPeripheralsWithServices:"),
              (std::vector<std::string>{"scanForPeripheralsWithServices: nil allowDuplicates YES"}));
    fake::ble_advertise(pa, std::nullopt, {"180D", "FEE0"}, "\x01\x02", -41);
    // This peripheral has no name of its own, so the advertised "Local" is used. It reaches the
    // sink although it lacks the prefix "Pe", because the scan passes the prefix on and does not
    // judge by it.
    fake::ble_advertise(pb, std::string("Local"), {}, "", -70);
    fake::ble_advertise(pa, std::nullopt, {}, "", -42);  // duplicates are reported again
    fake::ble_settle();
    EXPECT_EQ(delivered(3), (std::vector<std::string>{
                                "ad " + a + " name Peripheral A services " + HR +
                                    " 0000fee0-0000-1000-8000-00805f9b34fb data \x01\x02 rssi -41 filter 1 prefix Pe",
                                "ad " + b + " name Local services data  rssi -70 filter 1 prefix Pe",
                                "ad " + a + " name Peripheral A services data  rssi -42 filter 1 prefix Pe"}));
    EXPECT_EQ(ble::known_count(), 2u);  // each peripheral kept once
    // A stopped scan reports nothing more and never runs its done callback.
    mark();
    // The scan was started for 30 s, so its timer cannot be what ends it here.
    ble::stop_scan();
    fake::ble_settle();
    EXPECT_EQ(recent(), (std::vector<std::string>{"stopScan"}));
    fake::ble_advertise(pa, std::nullopt, {}, "", -43);
    fake::ble_settle();
    EXPECT_TRUE(delivered().empty());
}

TEST_F(Ble, TheTimerEndsOnlyTheLatestScan) {
    ASSERT_EQ(ble::state(), "on");
    ASSERT_EQ(ble::start_scan({}, "", 0.5, devtest::capture("dev_record1"), devtest::capture("apple_a")).index(), 0u);
    // Replaced at once: the first scan's done callback never fires.
    ASSERT_EQ(ble::start_scan({}, "", 0.5, devtest::capture("dev_record1"), devtest::capture("apple_b")).index(), 0u);
    // A duration that is not a number is held to the shortest.
    EXPECT_EQ(delivered(1), (std::vector<std::string>{"B"}));
    fake::ble_settle();
    // Two scans were started but one stop was sent: replacing the first scan sends none, and its
    // timer does not stop the second.
    EXPECT_EQ(calls_with("stopScan").size(), 1u);
    ASSERT_EQ(ble::start_scan({}, "", std::nan(""), devtest::capture("dev_record1"), devtest::capture("apple_a")).index(),
              0u);
    // delivered() waits about 2 s at most, so the scan without a usable duration has to end within
    // that time.
    EXPECT_EQ(delivered(1), (std::vector<std::string>{"A"}));
}

TEST_F(Ble, ConnectWithNoServicesOrTwoAndDiscover) {
    ASSERT_EQ(ble::state(), "on");
    // With no services there is no characteristic discovery to wait for, and the connect still has
    // to report success.
    uint64_t empty = connected({});
    ble::discover(empty, devtest::capture("dev_record2"));
    EXPECT_EQ(delivered(1), (std::vector<std::string>{"Array,"}));  // an empty list, null
    mark();
    uint64_t two = connected(heart_and_battery());
    // One discovery is sent per service, yet connected() accepts a single outcome, so the connect
    // reports after both have finished.
    EXPECT_EQ(calls_with("discoverCharacteristics:").size(), 2u);
    EXPECT_EQ(calls_with("peripheral setDelegate:").size(), 1u);
    ble::discover(two, devtest::capture("apple_dump"));
    // Property names come out in a fixed order whatever the order of the bits. The 0x40 bit set on
    // the second characteristic has no name in the list.
    EXPECT_EQ(delivered(1),
              (std::vector<std::string>{"[[uuid:" + HR + ",characteristics:[[uuid:" + HRM +
                                        ",properties:[read,notify]]]],[uuid:" + BAT + ",characteristics:[[uuid:" + LEVEL +
                                        ",properties:[read,write,writeWithoutResponse,indicate]]]]]"}));
}

TEST_F(Ble, UnknownDevicesFailedConnectsAndDisconnects) {
    ASSERT_EQ(ble::state(), "on");
    std::string ident = next_identifier();
    ble::connect(7, ident, devtest::capture("dev_record2"), std::nullopt);
    // The identifier has been neither advertised nor listed as retrievable, so the connect fails
    // before the system is asked.
    EXPECT_EQ(delivered(1), (std::vector<std::string>{"unknown device " + ident + " (scan first)"}));
    fake::ble_peripheral(ident, "X", {});
    fake::set_list("cb.retrievable", {ident});
    fake::set_text("cb.connect.error", "Peer removed pairing information");
    ble::connect(7, ident, devtest::capture("dev_record2"), std::nullopt);
    fake::ble_settle();
    EXPECT_EQ(delivered(1), (std::vector<std::string>{"cannot connect: Peer removed pairing information"}));
    // An empty text clears the scripted error, so the next connect gets as far as the service
    // discovery, which then fails in its turn.
    fake::set_text("cb.connect.error", "");
    fake::set_text("cb.services.error", "Discovery failed");
    ble::connect(7, ident, devtest::capture("dev_record2"), std::nullopt);  // the same object again
    fake::ble_settle();
    EXPECT_EQ(delivered(1), (std::vector<std::string>{"Discovery failed"}));
    fake::set_text("cb.services.error", "");
    rt::id p = nullptr;
    uint64_t object = connected({}, &p);
    ble::disconnect(object);
    fake::ble_settle();
    // A second disconnection, this time raised by the peripheral's side. The handler runs for it
    // as well, so the first one did not use it up.
    fake::ble_disconnected(p);
    fake::ble_settle();
    EXPECT_EQ(delivered(2), (std::vector<std::string>{"B", "B"}));  // every disconnection
    EXPECT_EQ(calls_with("cancelPeripheralConnection:").size(), 1u);
    // Operations on an object that never connected.
    ble::read(99, "180d", "2a37", devtest::capture("dev_record2"));
    ble::write(99, "180d", "2a37", "x", true, devtest::capture("dev_record2"));
    ble::discover(99, devtest::capture("dev_record2"));
    EXPECT_EQ(delivered(3), (std::vector<std::string>{"not connected", "not connected", "not connected"}));
}

// Every callback is posted with the Bluetooth state unlocked: the wake a
// post makes runs a hook on the posting thread, and a hook that asks the
// Bluetooth state again finds it free (with it still held the thread would
// wait on itself, and the child end by its alarm).
TEST_F(Ble, CallbacksArePostedWithTheStateUnlocked) {
    tavun_test::ChildEnd end = tavun_test::run_in_child([] {
        // If the thread locks itself out, SIGALRM ends the child after 10 s; end.exited is then
        // false and the test run itself goes on.
        alarm(10);
        tavun::device::set_wake_hook([] { ble::set_on_disconnect(12345, std::nullopt); });
        // Object 99 was never connected, so this call and the two after it post their error at
        // once on this thread, running the hook without Bluetooth traffic.
        ble::discover(99, devtest::capture("dev_record2"));
        ble::read(99, "180d", "2a37", devtest::capture("dev_record2"));
        ble::write(99, "180d", "2a37", "x", true, devtest::capture("dev_record2"));
        tavun::device::set_wake_hook(nullptr);
        (void)!::write(2, "posted\n", 7);
        // _exit runs no exit handlers and flushes no streams, which is why the line before it
        // writes straight to the descriptor.
        _exit(0);
    });
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.err, "posted\n");
}

TEST_F(Ble, ReadsInOrderWritesAndNotifications) {
    ASSERT_EQ(ble::state(), "on");
    rt::id p = nullptr;
    uint64_t object = connected(heart_and_battery(), &p);
    // The service exists but the characteristic does not. The error gives both UUIDs in their full
    // form, however the caller spelled them.
    ble::read(object, "180D", "2A99", devtest::capture("dev_record2"));
    EXPECT_EQ(delivered(1), (std::vector<std::string>{"characteristic 00002a99-0000-1000-8000-00805f9b34fb not found in "
                                                      "service " + HR}));
    // Two reads in flight are answered in the order they were issued.
    ble::read(object, "180f", "2a19", devtest::capture("apple_a"));
    // Spelled differently from the read before it, yet it names the same characteristic, so both
    // wait in one queue.
    ble::read(object, "180F", "2A19", devtest::capture("apple_b"));
    fake::ble_settle();
    EXPECT_EQ(delivered(2), (std::vector<std::string>{"A", "B"}));
    ble::read(object, "180f", "2a19", devtest::capture("dev_record2"));
    fake::ble_settle();
    EXPECT_EQ(delivered(1), (std::vector<std::string>{"Z,"}));
    fake::set_text("cb.read.error", "Reading is not permitted.");
    ble::read(object, "180f", "2a19", devtest::capture("dev_record2"));
    fake::ble_settle();
    EXPECT_EQ(delivered(1), (std::vector<std::string>{"Reading is not permitted."}));
    fake::set_text("cb.read.error", "");

    mark();
    ble::write(object, "180f", "2a19", std::string("\x01\x02", 2), true, devtest::capture("dev_record2"));
    fake::ble_settle();
    EXPECT_EQ(delivered(1), (std::vector<std::string>{"1,"}));
    fake::set_text("cb.write.error", "Writing is not permitted.");
    // "A" and "B" are the bytes 41 and 42 in the log below, where type 0 is a write with response
    // and type 1 one without.
    ble::write(object, "180f", "2a19", "A", true, devtest::capture("dev_record2"));
    ble::write(object, "180f", "2a19", "B", false, devtest::capture("apple_a"));
    fake::ble_settle();
    std::vector<std::string> answers = delivered(2);  // the write without response answers at once
    // The two answers come by different ways and may arrive in either order, so they are sorted
    // before the comparison.
    std::sort(answers.begin(), answers.end());
    EXPECT_EQ(answers, (std::vector<std::string>{"A", "Writing is not permitted."}));
    EXPECT_EQ(calls_with("writeValue:"), (std::vector<std::string>{
                                             "writeValue: 0102 forCharacteristic: " + LEVEL + " type: 0",
                                             "writeValue: 41 forCharacteristic: " + LEVEL + " type: 0",
                                             "writeValue: 42 forCharacteristic: " + LEVEL + " type: 1"}));

    // Notifications: the switch's outcome, then each value alone (an
    // update's error does not reach the handler, which gets the value).
    ble::subscribe(object, "180d", "2a37", devtest::capture("dev_record2"), devtest::capture("apple_a"));
    fake::ble_settle();
    EXPECT_EQ(delivered(1), (std::vector<std::string>{"A"}));
    fake::ble_value(p, HRM, "72", std::nullopt);
    fake::ble_value(p, HRM, "73", std::string("The value is stale."));
    fake::ble_settle();
    EXPECT_EQ(delivered(2), (std::vector<std::string>{"72,", "73,"}));
    // A read in flight takes the next update; the handler does not see it.
    ble::read(object, "180d", "2a37", devtest::capture("apple_b"));
    fake::ble_settle();
    EXPECT_EQ(delivered(1), (std::vector<std::string>{"B"}));
    mark();
    ble::unsubscribe(object, "180d", "2a37");
    fake::ble_settle();
    EXPECT_EQ(calls_with("setNotifyValue:"), (std::vector<std::string>{"setNotifyValue: NO forCharacteristic: " + HRM}));
    // The fake sends an update even after the switch-off, so the empty result shows that the
    // handler itself was dropped.
    fake::ble_value(p, HRM, "74", std::nullopt);
    fake::ble_settle();
    EXPECT_TRUE(delivered().empty());
    fake::set_text("cb.notify.error", "Not allowed");
    // Both callbacks use the same recorder, so the single entry shows that a refused switch is
    // reported once and not to both.
    ble::subscribe(object, "180d", "2a37", devtest::capture("dev_record2"), devtest::capture("dev_record2"));
    fake::ble_settle();
    EXPECT_EQ(delivered(1), (std::vector<std::string>{"Not allowed"}));
}

}  // namespace
}  // namespace appletest
