// The hub's SerialPort, HidDevice and Usb classes on the I/O Registry when
// the bridge's platform is selected: listings, a port on a real
// pseudo-terminal, and a HID device with its report sizes.
#include <pty.h>
#include <unistd.h>

#include "apple/backend_support.h"
#include "device/apple/backends.h"
#include "device/apple/permissions.h"
#include "device/hub.h"
#include "device/serial.h"

namespace appletest {
namespace {

namespace hub = tavun::device;

// Tests fill the fake registry with entries, then list and open them through the hub. The serial
// port behind its entry is a real terminal, while the HID device is observed through recorded
// calls.
class HubSerial : public Backend {
protected:
    void SetUp() override {
        Backend::SetUp();
        saved_ = apple::families();
        // The registry is emptied before the platform is selected and again in TearDown, so a
        // listing holds only entries the test itself added.
        fake::iokit_clear();
        tavun::device::apple::select_platform(true);
    }
    void TearDown() override {
        tavun::device::apple::select_platform(false);
        apple::families() = saved_;
        fake::iokit_clear();
        Backend::TearDown();
    }
    static hub::Answer method(Pval object, const char* name, std::vector<Pval> args = {}) {
        return hub::call_method(object, name, hub::Args(args.data(), args.size()));
    }
    apple::Families saved_;
};

TEST_F(HubSerial, ListingsPortsAndHidDevices) {
    int master = -1, slave = -1;
    char name[256];
    // openpty writes the slave's path into name. The hub opens that path as its port, and the test
    // plays the attached device on the master end.
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    // Each property is a key with either a string or a number; the other slot stays nullopt.
    fake::iokit_entry("IOSerialBSDClient", {{"IOCalloutDevice", std::string(name), std::nullopt},
                                            {"IOTTYBaseName", std::string("pts"), std::nullopt}});
    fake::iokit_entry("IOHIDDevice", {{"VendorID", std::nullopt, 0x1234}, {"ProductID", std::nullopt, 0x5678},
                                      {"MaxOutputReportSize", std::nullopt, 8}},
                      0, 21);
    std::vector<Pval> none;
    auto listed = hub::serial::call_static("SerialPort", "list", hub::Args(none.data(), 0));
    ASSERT_EQ(listed.kind, hub::Answer::VALUE) << listed.message;
    // The path differs from run to run, so the listing is searched for it instead of being
    // compared whole.
    EXPECT_NE(dump(listed.value).find(std::string("path:") + name), std::string::npos) << dump(listed.value);

    std::vector<Pval> open_args = {S(name)};
    auto port = hub::serial::new_port(hub::Args(open_args.data(), open_args.size()));
    ASSERT_EQ(port.kind, hub::Answer::VALUE) << port.message;
    auto w = method(port.value, "write", {S("ping")});
    ASSERT_EQ(w.kind, hub::Answer::VALUE) << w.message;
    char buf[8] = {};
    // What the port writes to the slave comes out here. The read blocks until bytes arrive, and
    // the buffer is larger than 4, so extra bytes would show up in the count.
    ASSERT_EQ(::read(master, buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    method(port.value, "close");

    // The 21 is the id given to the fake IOHIDDevice entry above.
    std::vector<Pval> hid_args = {S("hid:21")};
    auto hid = hub::serial::new_hid(hub::Args(hid_args.data(), hid_args.size()));
    ASSERT_EQ(hid.kind, hub::Answer::VALUE) << hid.message;
    mark();
    // The first byte is the report id and also stays in the data: 02 01 is sent as id 2, followed
    // by six zero bytes to reach MaxOutputReportSize, 8.
    w = method(hid.value, "write", {S(std::string("\x02\x01", 2))});
    ASSERT_EQ(w.kind, hub::Answer::VALUE) << w.message;
    // The port pads an output report to the device's size (8 bytes).
    EXPECT_EQ(calls_with("IOHIDDeviceSetReport"),
              (std::vector<std::string>{"IOHIDDeviceSetReport type 1 id 2 data 0201000000000000"}));
    method(hid.value, "close");
    ::close(master);
    ::close(slave);
}

}  // namespace
}  // namespace appletest
