// Serial ports, HID and USB devices against the fake I/O Registry: the
// listings, raw termios ports on a real pseudo-terminal (with the custom
// rate's stand-in), and HID devices with their reader thread.
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <thread>

#include "apple/backend_support.h"
#include "device/apple/serial.h"
#include "device/apple/serial_speed.h"

namespace appletest {
namespace {

namespace ser = tavun::device::apple::serial;
using fake::Property;

// Each property holds either a text or a number and leaves the other empty, so a test can give a
// key the wrong kind of value, as the port listing does with a numeric IOCalloutDevice.
Property text(const char* key, const std::string& value) { return {key, value, std::nullopt}; }
Property num(const char* key, int64_t value) { return {key, std::nullopt, value}; }

class Serial : public Backend {
protected:
    // The registry starts empty for each test, so the exact list sizes checked below count only
    // that test's own entries.
    void SetUp() override {
        Backend::SetUp();
        fake::iokit_clear();
    }
    // The count of unreleased registry objects is read before the clear, so a reference the
    // backend forgot to release fails the test that caused it.
    void TearDown() override {
        EXPECT_EQ(fake::iokit_unreleased(), 0);
        fake::iokit_clear();
        Backend::TearDown();
    }
};

// A pseudo-terminal pair for the test's life: the backend opens the slave.
struct Pty {
    // Both stay -1 until openpty fills them; closing -1 merely fails and touches no other
    // descriptor.
    int master = -1, slave = -1;
    std::string path;
    Pty() {
        char name[256];
        EXPECT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
        path = name;
    }
    ~Pty() {
        ::close(master);
        ::close(slave);
    }
    // Terminal settings belong to the terminal, not to one descriptor, so reading through the
    // slave held here shows what the backend set through its own. It works even after the
    // backend's port is gone, as with a port dropped in the statement that opened it.
    termios settings() const {
        termios t{};
        EXPECT_EQ(::tcgetattr(slave, &t), 0);
        return t;
    }
};

// Six serial clients are entered and three come back: the Bluetooth port, the debug console and
// the client without a text path are left out.
TEST_F(Serial, PortsSortedByPathWithNamesFromParents) {
    uint32_t usb = fake::iokit_entry("IOUSBHostDevice", {text("USB Product Name", "CP2102 USB to UART"), num("idVendor", 0x10c4),
                                                         num("idProduct", 0xea60)});
    uint32_t iface = fake::iokit_entry("IOUSBHostInterface", {}, usb);
    // The client's direct parent, the interface, has no properties, so the product name and ids
    // can only come from the device two levels up. They win over the client's own IOTTYBaseName.
    fake::iokit_entry("IOSerialBSDClient", {text("IOCalloutDevice", "/dev/cu.usbserial-2"), text("IOTTYBaseName", "usbserial")},
                      iface);
    fake::iokit_entry("IOSerialBSDClient", {text("IOCalloutDevice", "/dev/cu.usbserial-10"), text("IOTTYBaseName", "usbserial")},
                      iface);
    fake::iokit_entry("IOSerialBSDClient", {text("IOCalloutDevice", "/dev/cu.Bluetooth-Incoming-Port")});
    fake::iokit_entry("IOSerialBSDClient", {text("IOCalloutDevice", "/dev/cu.debug-console")});
    fake::iokit_entry("IOSerialBSDClient", {text("IOCalloutDevice", "/dev/cu.serial1"), text("IOTTYBaseName", "serial")});
    fake::iokit_entry("IOSerialBSDClient", {num("IOCalloutDevice", 5)});  // not a text: no path
    std::vector<ser::PortInfo> ports = ser::list_ports();
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports[0].path, "/dev/cu.serial1");
    // Without a USB ancestor the name falls back to IOTTYBaseName, and the vendor id stays unset
    // rather than zero.
    EXPECT_EQ(ports[0].name, "serial");
    EXPECT_FALSE(ports[0].vid);
    // Paths are ordered as text, not by number: "usbserial-10" comes before "usbserial-2" because
    // '1' sorts before '2'.
    EXPECT_EQ(ports[1].path, "/dev/cu.usbserial-10");
    EXPECT_EQ(ports[2].path, "/dev/cu.usbserial-2");
    EXPECT_EQ(ports[2].name, "CP2102 USB to UART");
    EXPECT_EQ(ports[2].vid, 0x10c4);
    EXPECT_EQ(ports[2].pid, 0xea60);
}

TEST_F(Serial, HidAndUsbListings) {
    // The entry id, 4294968305, is 2^32 + 1009, so the path is right only if the id stays 64 bits
    // wide; cut to 32 bits it would read "hid:1009".
    fake::iokit_entry("IOHIDDevice", {num("VendorID", 0x046d), num("ProductID", 0xc52b), num("PrimaryUsagePage", 1),
                                      num("PrimaryUsage", 6), text("Product", "Keyboard"), text("Manufacturer", "Logitech"),
                                      text("SerialNumber", "ABC")},
                      0, 4294968305);
    // A device without any properties is still listed, with empty strings, since its path needs
    // only the entry id.
    fake::iokit_entry("IOHIDDevice", {}, 0, 7);
    fake::iokit_entry("IOUSBHostDevice", {num("locationID", 255), num("idVendor", 0x05ac), text("USB Product Name", "Hub"),
                                          text("USB Vendor Name", "Apple"), text("USB Serial Number", "S1")});
    fake::iokit_entry("IOUSBHostDevice", {num("locationID", 0x14200000)});
    std::vector<ser::UsbInfo> hid = ser::hid_devices();
    ASSERT_EQ(hid.size(), 2u);
    EXPECT_EQ(hid[0].path, "hid:4294968305");
    EXPECT_EQ(hid[0].vid, 0x046d);
    EXPECT_EQ(hid[0].usage_page, 1);
    EXPECT_EQ(hid[0].usage, 6);
    EXPECT_EQ(hid[0].product, "Keyboard");
    EXPECT_EQ(hid[0].manufacturer, "Logitech");
    EXPECT_EQ(hid[0].serial, "ABC");
    EXPECT_EQ(hid[1].path, "hid:7");
    EXPECT_EQ(hid[1].product, "");
    std::vector<ser::UsbInfo> usb = ser::usb_devices();
    ASSERT_EQ(usb.size(), 2u);
    // The location is written as eight hex digits with leading zeros: 255 becomes 000000ff, while
    // 0x14200000 already fills all eight.
    EXPECT_EQ(usb[0].path, "usb:000000ff");
    EXPECT_EQ(usb[0].product, "Hub");
    EXPECT_EQ(usb[0].manufacturer, "Apple");
    EXPECT_EQ(usb[1].path, "usb:14200000");
    EXPECT_EQ(usb[1].usage_page, 0);
}

TEST_F(Serial, TermiosFlagsFromTheSettings) {
    // The size and iset fields must match exactly, all bits in set must be on, and all bits in
    // clear must be off. Bits a row doesn't name are left unchecked.
    struct Case {
        ser::Settings s;
        tcflag_t size, set, clear;
        tcflag_t iset;
    };
    // The rows also cover values outside the plain set: 15 stop bits leaves CSTOPB off like 1, and
    // 9 data bits gives CS8. "hardware" acts as "rtscts", and "software" as "xonxoff".
    const Case cases[] = {
        {{9600, 8, 1, "none", "none"}, CS8, CREAD | CLOCAL, PARENB | CSTOPB | CRTSCTS, 0},
        {{115200, 7, 2, "even", "rtscts"}, CS7, CSTOPB | PARENB | CRTSCTS, PARODD, 0},
        {{19200, 5, 1, "odd", "xonxoff"}, CS5, PARENB | PARODD, CSTOPB | CRTSCTS, IXON | IXOFF},
        {{300, 6, 15, "none", "hardware"}, CS6, CRTSCTS, PARENB | CSTOPB, 0},
        {{9600, 9, 1, "none", "software"}, CS8, 0, CRTSCTS, IXON | IXOFF},
    };
    for (const Case& c : cases) {
        // The flags start switched on, so configure must actively clear what a setting doesn't
        // want. From a zeroed struct the clear checks would pass without any work being done.
        termios t{};
        t.c_cflag = CSTOPB | PARENB | PARODD | CRTSCTS | CS5;
        t.c_iflag = IXON | IXOFF;
        // configure returns an optional error text, so false means success.
        ASSERT_FALSE(ser::configure(t, c.s));
        EXPECT_EQ(t.c_cflag & CSIZE, c.size) << c.s.baud;
        EXPECT_EQ(t.c_cflag & c.set, c.set) << c.s.baud;
        EXPECT_EQ(t.c_cflag & c.clear, 0u) << c.s.baud;
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF), c.iset) << c.s.baud;
        // With VMIN and VTIME both 0 a read on the descriptor returns at once with whatever is
        // there, so the time-out of Io::read can't come from termios and has to be kept by the
        // port itself.
        EXPECT_EQ(t.c_cc[VMIN], 0);
        EXPECT_EQ(t.c_cc[VTIME], 0);
        EXPECT_EQ(t.c_lflag & ICANON, 0u);  // raw
    }
    termios t{};
    ASSERT_FALSE(ser::configure(t, {250000, 8, 1, "none", "none"}));
    EXPECT_EQ(::cfgetospeed(&t), B9600);  // the real rate is set apart
    // The message has no path here; open_port puts the path and a colon in front of it.
    EXPECT_EQ(ser::configure(t, {9600, 8, 1, "mark", "none"}), "mark parity is not supported on macOS");
}

TEST_F(Serial, ThePseudoTerminalKeepsTheSettingsItCan) {
    // A Linux pseudo-terminal keeps stop bits, odd parity's flag, flow control
    // and the speed (it forces 8 bits without parity).
    Pty pty;
    auto r = ser::open_port(pty.path, {115200, 7, 2, "odd", "rtscts"});
    // The result is a variant: index 0 holds the port, index 1 the error text. The streamed
    // std::get<1> is evaluated only when the check fails, so it doesn't throw on success.
    ASSERT_EQ(r.index(), 0u) << std::get<1>(r);
    termios t = pty.settings();
    EXPECT_EQ(t.c_cflag & (CSTOPB | PARODD | CRTSCTS | CREAD | CLOCAL), CSTOPB | PARODD | CRTSCTS | CREAD | CLOCAL);
    EXPECT_EQ(::cfgetospeed(&t), B115200);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
    Pty other;
    ASSERT_EQ(ser::open_port(other.path, {9600, 8, 1, "none", "software"}).index(), 0u);
    EXPECT_EQ(other.settings().c_iflag & (IXON | IXOFF), static_cast<tcflag_t>(IXON | IXOFF));
}

TEST_F(Serial, CustomRatesGoThroughTheSpeedRequest) {
    Pty pty;
    // The last requested rate is compared with its own earlier value, so the check holds whatever
    // an earlier test left there.
    const unsigned long before = tavun::device::apple::rt::last_iossiospeed();
    ASSERT_EQ(ser::open_port(pty.path, {9600, 8, 1, "none", "none"}).index(), 0u);
    EXPECT_EQ(tavun::device::apple::rt::last_iossiospeed(), before);  // a standard rate never asks
    auto r = ser::open_port(pty.path, {250000, 8, 1, "none", "none"});
    ASSERT_EQ(r.index(), 0u) << std::get<1>(r);
    EXPECT_EQ(tavun::device::apple::rt::last_iossiospeed(), 250000u);
    // 230400 is the highest rate tested as standard. 460800 counts as custom, although Linux's own
    // termios has a constant for it.
    EXPECT_TRUE(ser::standard_rate(230400));
    EXPECT_FALSE(ser::standard_rate(460800));
}

TEST_F(Serial, OpenErrors) {
    EXPECT_EQ(std::get<1>(ser::open_port("/nonexistent/tty", {})), "/nonexistent/tty: no such device");
    // A name without a leading slash is looked up under /dev, and the message shows the full path.
    EXPECT_EQ(std::get<1>(ser::open_port("tavun-no-such-tty", {})), "/dev/tavun-no-such-tty: no such device");
    // The length is passed because a plain literal would end at its nul. The ten bytes are eight
    // of "/dev/tty", the nul at index 8 and the 'x', hence position 8 in the message.
    std::string nul("/dev/tty\0x", 10);
    EXPECT_EQ(std::get<1>(ser::open_port(nul, {})), "nul byte found in provided data at position: 8");
    // /dev/null exists and opens, so this reaches the terminal check. Error 25 is ENOTTY on Linux;
    // only the start and end of the message are compared, which leaves the system's own wording
    // free.
    auto r = ser::open_port("/dev/null", {});
    ASSERT_EQ(r.index(), 1u);
    EXPECT_EQ(std::get<1>(r).rfind("/dev/null: not a serial port (", 0), 0u) << std::get<1>(r);
    EXPECT_NE(std::get<1>(r).find("(os error 25))"), std::string::npos) << std::get<1>(r);
    Pty pty;
    EXPECT_EQ(std::get<1>(ser::open_port(pty.path, {9600, 8, 1, "mark", "none"})),
              pty.path + ": mark parity is not supported on macOS");
    EXPECT_EQ(std::get<1>(ser::open_port(pty.path, {9600, 8, 1, "space", "none"})),
              pty.path + ": space parity is not supported on macOS");
}

TEST_F(Serial, ReadsAndWritesThroughThePort) {
    Pty pty;
    auto r = ser::open_port(pty.path, {});
    ASSERT_EQ(r.index(), 0u);
    std::shared_ptr<ser::Io> io = std::get<0>(r);
    EXPECT_TRUE(io->read(16, 20).bytes.empty());  // nothing yet: empty after the time-out
    // No newline is sent: in canonical mode the terminal would hold these bytes back, so the read
    // below also shows that the port is raw.
    ASSERT_EQ(::write(pty.master, "hello", 5), 5);
    auto got = io->read(3, 1000);
    EXPECT_EQ(got.bytes, "hel");  // the count is honoured
    // The two bytes beyond the first read's limit of 3 are kept for the next one, not dropped.
    EXPECT_EQ(io->read(16, 1000).bytes, "lo");
    auto w = io->write("ping", 1000);
    EXPECT_FALSE(w.error);
    EXPECT_EQ(w.count, 4u);
    char buf[8] = {};
    ASSERT_EQ(::read(pty.master, buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    // Modem lines on a pseudo-terminal are refused with ENOTTY/EINVAL: no error.
    EXPECT_FALSE(io->control("dtr", true));
    EXPECT_FALSE(io->control("rts", false));
    EXPECT_FALSE(io->control("break", false));
    EXPECT_EQ(io->feature(std::nullopt, 0, 1).error, "feature reports are not supported here");
}

TEST_F(Serial, HidPathsAndOpenErrors) {
    // Refused are a missing number, a bare sign, a negative number, a trailing letter, another
    // prefix, a space, and 2^64, which is one more than 64 bits can hold.
    for (const char* bad : {"hid:", "hid:+", "hid:-5", "hid:12a", "usb:000000ff", "hid: 5", "hid:18446744073709551616"}) {
        auto r = ser::open_hid(bad);
        ASSERT_EQ(r.index(), 1u) << bad;
        EXPECT_EQ(std::get<1>(r), std::string(bad) + ": not a HID device path (use Hid::list())");
    }
    // A plus sign before digits is accepted, though alone it isn't, and the largest 64-bit value
    // still parses.
    EXPECT_EQ(ser::hid_entry_id("hid:+42"), 42u);
    EXPECT_EQ(ser::hid_entry_id("hid:18446744073709551615"), UINT64_MAX);
    // The path is well formed but no entry has this id. Entry 9 is added next so that the later
    // failures come from creating and opening the device, not from finding it.
    EXPECT_EQ(std::get<1>(ser::open_hid("hid:9")), "hid:9: no such device");
    fake::iokit_entry("IOHIDDevice", {}, 0, 9);
    fake::set("hid.create.fail", 1);
    EXPECT_EQ(std::get<1>(ser::open_hid("hid:9")), "hid:9: cannot open the device");
    // Creation has to work again, or the open status set next would never be reached.
    fake::set("hid.create.fail", 0);
    fake::set("hid.open.status", static_cast<int64_t>(0xe00002e2));
    EXPECT_EQ(std::get<1>(ser::open_hid("hid:9")),
              "hid:9: cannot open the device (0xe00002e2; Input Monitoring permission?)");
}

TEST_F(Serial, HidReportsWritesAndFeatures) {
    fake::iokit_entry("IOHIDDevice", {num("MaxInputReportSize", 8), num("MaxOutputReportSize", 32)}, 0, 12);
    mark();
    auto r = ser::open_hid("hid:12");
    ASSERT_EQ(r.index(), 0u) << std::get<1>(r);
    // Moving the result out leaves no hold on the device in r, so the reset at the end of the test
    // drops the last one and closes it.
    ser::HidOpened opened = std::move(std::get<0>(r));
    EXPECT_EQ(opened.input_report_size, 8u);
    EXPECT_EQ(opened.output_report_size, 32u);
    // The device states 8 bytes for input reports, yet the callback's buffer is registered with
    // 64: small sizes are raised to that floor.
    EXPECT_EQ(calls_with("IOHIDDeviceRegisterInputReportCallback"),
              (std::vector<std::string>{"IOHIDDeviceRegisterInputReportCallback size 64"}));
    EXPECT_TRUE(opened.io->read(0, 10).bytes.empty());
    // With 300 reports arriving unread, the oldest are dropped: 44 .. 300 stay.
    for (int i = 1; i <= 300; ++i) ASSERT_TRUE(fake::hid_input(std::string(1, static_cast<char>(i & 0xff)) + "r"));
    ASSERT_TRUE(fake::hid_settle());
    std::vector<std::string> reports;
    // An empty read after the time-out means the queue is drained; the loop's bound matches the
    // number of reports sent.
    for (int i = 0; i < 300; ++i) {
        auto got = opened.io->read(0, 20);
        if (got.bytes.empty()) break;
        reports.push_back(got.bytes);
    }
    // 43 of the 300 reports are dropped. Since 300 & 0xff is 44 too, the first and last reports
    // look the same, and only the count shows that the whole range between them was kept.
    ASSERT_EQ(reports.size(), 257u);
    EXPECT_EQ(reports.front(), std::string(1, static_cast<char>(44)) + "r");
    EXPECT_EQ(reports.back(), std::string(1, static_cast<char>(300 & 0xff)) + "r");

    mark();
    // The first byte is the report id. Id 0 is stripped from the data sent, any other id stays in
    // front, and the returned count includes the id byte in both cases.
    auto w = opened.io->write(std::string("\x00\x01\x02", 3), 0);
    EXPECT_EQ(w.count, 3u);
    w = opened.io->write(std::string("\x05\x01\x02", 3), 0);
    EXPECT_EQ(w.count, 3u);
    EXPECT_EQ(calls_with("IOHIDDeviceSetReport"), (std::vector<std::string>{
                                                      "IOHIDDeviceSetReport type 1 id 0 data 0102",
                                                      "IOHIDDeviceSetReport type 1 id 5 data 050102"}));
    fake::set("hid.set.status", static_cast<int64_t>(0xe000404f));
    EXPECT_EQ(opened.io->write("\x01", 0).error, "IOHIDDeviceSetReport: error 0xe000404f");
    // With data, feature sets a report; with nullopt it gets one, so each direction has its own
    // error text.
    EXPECT_EQ(opened.io->feature(std::string("\x00\x07", 2), 0, 0).error, "set feature report: error 0xe000404f");
    fake::set("hid.set.status", 0);
    EXPECT_FALSE(opened.io->control("dtr", true));

    mark();
    fake::set_text("hid.feature", "\x03\xaa\xbb");
    auto f = opened.io->feature(std::nullopt, 3, 0);  // length 0 asks for one byte
    EXPECT_EQ(f.bytes, "\x03");
    // The reply starts with the report id. The length limits it: the call above got one byte, this
    // one has room for all three. "first 3" in the log shows that the id is put in the buffer
    // before the request.
    f = opened.io->feature(std::nullopt, 3, 8);
    EXPECT_EQ(f.bytes, "\x03\xaa\xbb");
    EXPECT_EQ(calls_with("IOHIDDeviceGetReport"), (std::vector<std::string>{
                                                      "IOHIDDeviceGetReport type 2 id 3 length 1 first 3",
                                                      "IOHIDDeviceGetReport type 2 id 3 length 8 first 3"}));
    fake::set("hid.get.status", 1);
    EXPECT_EQ(opened.io->feature(std::nullopt, 3, 8).error, "get feature report: error 0x1");
    mark();
    opened.io.reset();
    EXPECT_EQ(calls_with("IOHIDDeviceClose"), (std::vector<std::string>{"IOHIDDeviceClose device 0"}));
}

}  // namespace
}  // namespace appletest
