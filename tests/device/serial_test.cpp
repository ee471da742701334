// Serial ports and HID devices: the virtual lists and opens with their log
// lines, the option reading, the loopback echo and replies, readline and
// read over the pending buffer, the closed port; a real port on an openpty
// pair (termios flags read back from the other side, a BOTHER rate, readline
// with time-outs, the readline cap, the data callback's reader thread and
// its start failure); the HID report store's bound; the report descriptor's
// primary usage.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <tuple>

#include "device/serial.h"
#include "device/virtual.h"
#include "family_support.h"
#include "support/eventually.h"

using namespace tavun;
using namespace devtest;
using device::DVal;
namespace serial = tavun::device::serial;

namespace {

class DeviceSerial : public ::testing::Test {
protected:
    static void SetUpTestSuite() { register_json_callbacks(); }
    void SetUp() override {
        t_json.clear();
        device::clear_simulated();
    }
    ThreadHeap heap;
};

device::Answer st(const char* cls, const char* method, std::vector<Pval> args = {}) {
    return device::call_static(cls, method, device::Args(args.data(), args.size()));
}
device::Answer make(const char* cls, std::vector<Pval> args) {
    return device::construct(cls, device::Args(args.data(), args.size()));
}
device::Answer on(Pval obj, const char* method, std::vector<Pval> args = {}) {
    return device::call_method(obj, method, device::Args(args.data(), args.size()));
}
std::string text(Pval obj, const char* method, std::vector<Pval> args = {}) {
    return answer_text(on(obj, method, std::move(args)));
}
Pval opened(const char* cls, std::vector<Pval> args) {
    device::Answer a = make(cls, std::move(args));
    EXPECT_EQ(a.kind, device::Answer::VALUE) << a.message;
    return a.value;
}

TEST_F(DeviceSerial, VirtualListsAndOpens) {
    EXPECT_EQ(answer_text(st("Serial", "ports")),
              "[{\"path\":\"VCOM1\",\"name\":\"Virtual serial port (loopback)\",\"vid\":null,\"pid\":null}]");
    const std::string hid =
        "{\"path\":\"virtual-hid\",\"vid\":4617,\"pid\":1,\"product\":\"Virtual HID\",\"manufacturer\":\"Tavun\","
        "\"serial\":\"0001\",\"usagePage\":65280,\"usage\":1}";
    EXPECT_EQ(answer_text(st("HID", "devices")), "[" + hid + "]");
    EXPECT_EQ(answer_text(st("HID", "list", {i(0x1209), i(2)})), "[]");
    EXPECT_EQ(answer_text(st("HID", "list", {value::null(), i(1)})), "[" + hid + "]");
    EXPECT_EQ(answer_text(st("USB", "devices")),
              "[{\"path\":\"virtual-hid\",\"vid\":4617,\"pid\":1,\"product\":\"Virtual HID\",\"manufacturer\":\"Tavun\","
              "\"serial\":\"0001\"}]");
    for (const char* cls : {"Serial", "HidDevice", "Usb"}) EXPECT_EQ(answer_text(st(cls, "isavailable")), "true");

    opened("SerialPort", {s("VCOM1")});
    opened("SerialPort", {s("VCOM1"), map({{"baud", DVal(10)}})});
    opened("SerialPort", {s("VCOM1"), map({{"baud", DVal(9600)}, {"BAUDRATE", DVal("115200")}})});
    EXPECT_EQ(answer_text(make("SerialPort", {s("COM9")})), "failure: SerialPort: no port COM9");
    EXPECT_EQ(answer_text(make("HidDevice", {i(0x1234)})), "failure: HidDevice: no device 1234:0000");
    opened("HidDevice", {s("virtual-hid")});
    opened("HidDevice", {s("other")});
    EXPECT_EQ(device::get_log(),
              (std::vector<std::string>{"serial: open VCOM1 9600 baud", "serial: open VCOM1 50 baud",
                                        "serial: open VCOM1 115200 baud", "hid: open 1209:0001", "hid: open 0000:0000"}));
    device::simulate("serial", device::DVal(device::DList{DVal("A"), DVal::map({{"path", DVal("B")}, {"name", DVal("b")}})}));
    EXPECT_EQ(answer_text(st("Serial", "list")),
              "[{\"path\":\"A\",\"name\":\"Virtual serial port\",\"vid\":null,\"pid\":null},"
              "{\"path\":\"B\",\"name\":\"b\",\"vid\":null,\"pid\":null}]");
}

TEST_F(DeviceSerial, VirtualPortEchoesRepliesAndReadsLines) {
    Pval p = opened("SerialPort", {s("VCOM1")});
    EXPECT_EQ(text(p, "write", {s("ping")}), "4");
    EXPECT_EQ(text(p, "read"), "\"ping\"");
    EXPECT_EQ(text(p, "readline"), "null");  // no line feed: null at once
    device::simulate("serial.reply", DVal::map({{"ping", DVal("pong")}}));
    EXPECT_EQ(text(p, "send", {s(" ping\n")}), "6");
    EXPECT_EQ(text(p, "read"), "\"pong\"");
    // Unicode white space is trimmed too: an ideographic space (U+3000) and
    // a no-break space (U+00A0) around the text.
    EXPECT_EQ(text(p, "write", {s("\xE3\x80\x80ping\xC2\xA0")}), "9");
    EXPECT_EQ(text(p, "read"), "\"pong\"");
    device::clear_simulated();
    EXPECT_EQ(text(p, "write", {s("OK\r\n\r\nrest")}), "10");
    EXPECT_EQ(text(p, "readline"), "\"OK\"");
    EXPECT_EQ(text(p, "readline"), "\"\"");
    EXPECT_EQ(text(p, "readline"), "null");
    EXPECT_EQ(text(p, "read", {i(2)}), "\"re\"");  // pending bytes first
    EXPECT_EQ(text(p, "read"), "\"st\"");
    EXPECT_EQ(text(p, "getfeature"), "failure: feature reports are not supported here");
    EXPECT_EQ(on(p, "setdtr", {value::boolean(false)}).kind, device::Answer::VALUE);
    // The data callback in virtual mode: the port's tick delivers.
    on(p, "ondata", {s("dev_json1")});
    on(p, "write", {s("tick")});
    device::advance(20);
    device::drain();
    EXPECT_EQ(t_json, std::vector<std::string>{"\"tick\""});
    EXPECT_EQ(text(p, "close"), "null");
    EXPECT_EQ(text(p, "close"), "null");
    EXPECT_EQ(text(p, "isopen"), "false");
    EXPECT_EQ(text(p, "write", {s("x")}), "failure: SerialPort is closed");
    EXPECT_EQ(text(p, "path"), "\"VCOM1\"");
    std::vector<std::string> log = device::get_log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "serial: close VCOM1"), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), "serial: write  ping\\n"), 1);
}

// An openpty pair: the port opens the slave's path, the test holds the master.
struct PtyPair {
    int master = -1, slave = -1;
    std::string path;
    PtyPair() {
        char name[256];
        if (::openpty(&master, &slave, name, nullptr, nullptr) == 0) path = name;
    }
    ~PtyPair() {
        if (master >= 0) ::close(master);
        if (slave >= 0) ::close(slave);
    }
    termios attrs() const {
        termios t{};
        ::tcgetattr(slave, &t);
        return t;
    }
    void send(const std::string& bytes) const { ASSERT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
    std::string take() const {
        char buf[256];
        ssize_t n = ::read(master, buf, sizeof buf);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
};

TEST_F(DeviceSerial, TermiosSettingsOnARealPort) {
    device::set_virtual(false);
    struct Row {
        DVal options;
        tcflag_t set, clear;
        speed_t speed;
    };
    const std::vector<Row> rows = {
        {DVal::map({}), CS8 | CLOCAL | CREAD, CSTOPB | PARENB | CRTSCTS, B9600},
        {DVal::map({{"baud", DVal(115200)}, {"databits", DVal(9)}, {"parity", DVal("EVEN")}, {"stopbits", DVal(2)}}),
         CS8 | PARENB | CSTOPB, PARODD | CRTSCTS, B115200},
        {DVal::map({{"databits", DVal(3)}, {"parity", DVal("odd")}, {"stopbits", DVal(1.5)}, {"flowControl", DVal("RTSCTS")}}),
         CS5 | PARENB | PARODD | CSTOPB | CRTSCTS, 0, B9600},
        {DVal::map({{"databits", DVal(7)}, {"parity", DVal("space")}}), CS7 | PARENB | CMSPAR, PARODD, B9600},
    };
    for (const Row& r : rows) {
        PtyPair pty;
        ASSERT_FALSE(pty.path.empty());
        Pval p = opened("SerialPort", {s(pty.path.c_str()), r.options.to_pval()});
        // A pseudo-terminal keeps every flag but the character size and
        // the parity enable (always CS8 without PARENB there).
        termios t = pty.attrs();
        const tcflag_t kept = ~static_cast<tcflag_t>(CSIZE | PARENB);
        EXPECT_EQ(t.c_cflag & r.set & kept, r.set & kept) << json_of(r.options.to_pval());
        EXPECT_EQ(t.c_cflag & r.clear & kept, 0u) << json_of(r.options.to_pval());
        EXPECT_EQ(cfgetospeed(&t), r.speed);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);  // raw
        on(p, "close");
    }
    // The character size and parity as a real UART gets them.
    const std::vector<std::tuple<serial::Settings, tcflag_t, tcflag_t>> sizes = {
        {{9600, 5, 15, "odd", "none"}, CS5 | CSTOPB | PARENB | PARODD, CMSPAR},
        {{9600, 7, 1, "even", "xonxoff"}, CS7 | PARENB, CSTOPB | PARODD},
        {{9600, 8, 1, "mark", "none"}, CS8 | PARENB | PARODD | CMSPAR, CSTOPB},
        {{9600, 6, 2, "bogus", "bogus"}, CS6 | CSTOPB, PARENB | CRTSCTS},
    };
    for (const auto& [settings, set, clear] : sizes) {
        termios t{};
        t.c_cflag = CS8 | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;
        serial::apply_settings(t, settings);
        EXPECT_EQ(t.c_cflag & CSIZE, set & CSIZE) << settings.parity;
        EXPECT_EQ(t.c_cflag & set, set) << settings.parity;
        EXPECT_EQ(t.c_cflag & clear, 0u) << settings.parity;
        EXPECT_EQ((t.c_iflag & (IXON | IXOFF)) != 0, settings.flow_control == "xonxoff");
    }
    // A rate outside the table goes through BOTHER (<asm/termbits.h>'s
    // value; that header clashes with <termios.h>).
    constexpr tcflag_t KERNEL_BOTHER = 0010000;
    EXPECT_FALSE(serial::baud_constant(250000));
    PtyPair pty;
    Pval p = opened("SerialPort", {s(pty.path.c_str()), map({{"baud", DVal(250000)}})});
    termios t = pty.attrs();
    EXPECT_EQ(t.c_cflag & CBAUD, KERNEL_BOTHER);
    // The port is ours alone while open.
    EXPECT_EQ(answer_text(make("SerialPort", {s(pty.path.c_str())})), "failure: " + pty.path + ": in use by another program");
    on(p, "close");
    EXPECT_EQ(answer_text(make("SerialPort", {s("/dev/null")})).find("failure: /dev/null: not a serial port ("), 0u);
    EXPECT_EQ(answer_text(make("SerialPort", {s("/dev/ttyNOSUCH")})), "failure: /dev/ttyNOSUCH: no such device");
}

TEST_F(DeviceSerial, RealPortReadsLinesWithTimeOuts) {
    device::set_virtual(false);
    PtyPair pty;
    Pval p = opened("SerialPort", {s(pty.path.c_str()), map({{"timeout", DVal(-5)}})});
    EXPECT_EQ(text(p, "write", {s("AT\r\n")}), "4");
    EXPECT_EQ(pty.take(), "AT\r\n");
    // Time-out 0: one non-blocking read, null even when it completes a line.
    pty.send("OK\r\nnext");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(text(p, "readline", {i(0)}), "null");
    EXPECT_EQ(text(p, "readline", {i(0)}), "\"OK\"");
    EXPECT_EQ(text(p, "read"), "\"next\"");
    // A line that arrives in pieces within the time.
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        pty.send("par");
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        pty.send("tial\n");
    });
    EXPECT_EQ(text(p, "readline", {i(2000)}), "\"partial\"");
    later.join();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(text(p, "readline", {i(250)}), "null");
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(240));
    EXPECT_LT(took, std::chrono::seconds(15));  // a hang check
    EXPECT_EQ(text(p, "read", {i(10), i(0)}), "\"\"");
}

TEST_F(DeviceSerial, ReadlineStopsAtItsCap) {
    device::set_virtual(false);
    PtyPair pty;
    Pval p = opened("SerialPort", {s(pty.path.c_str())});
    // More than the cap without a line feed, written while readline reads.
    // The writer never blocks: once readline gives up nobody reads, and what
    // is still to write may not fit the terminal's small input queue.
    std::atomic<bool> done{false};
    const int flags = ::fcntl(pty.master, F_GETFL);
    ::fcntl(pty.master, F_SETFL, flags | O_NONBLOCK);
    std::thread writer([&] {
        const std::string chunk(4096, 'x');
        size_t sent = 0;
        while (sent <= serial::LINE_CAP + 4096 && !done) {
            pollfd w{pty.master, POLLOUT, 0};
            if (::poll(&w, 1, 20) <= 0) continue;
            const ssize_t n = ::write(pty.master, chunk.data(), chunk.size() - sent % chunk.size());
            if (n > 0) sent += static_cast<size_t>(n);
            else if (errno != EAGAIN && errno != EINTR) break;
        }
    });
    device::Answer a = on(p, "readline", {i(20000)});
    done = true;
    writer.join();
    ::fcntl(pty.master, F_SETFL, flags);
    EXPECT_EQ(answer_text(a), "failure: SerialPort: no line end within " + std::to_string(serial::LINE_CAP) + " bytes");
    // The bytes stay for read.
    device::Answer first = on(p, "read", {i(1 << 20)});
    EXPECT_EQ(value::to_string_lossy(first.value).size(), serial::LINE_CAP);
}

TEST_F(DeviceSerial, DataCallbackReaderAndItsStartFailure) {
    device::set_virtual(false);
    PtyPair pty;
    Pval p = opened("SerialPort", {s(pty.path.c_str())});
    serial::fail_next_reader_start();
    device::Answer failed = on(p, "ondata", {s("dev_json1")});
    EXPECT_EQ(failed.kind, device::Answer::FAILURE);
    EXPECT_EQ(failed.message.find("SerialPort: failed to start the reader thread: "), 0u) << failed.message;
    EXPECT_EQ(on(p, "ondata", {s("dev_json1")}).kind, device::Answer::VALUE);
    pty.send("hello");
    tavun_test::eventually([&] {
        device::poll(20);
        return !t_json.empty();
    }, std::chrono::milliseconds(0));
    EXPECT_EQ(t_json, std::vector<std::string>{"\"hello\""});
    on(p, "ondata", {value::null()});  // stops delivery
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    pty.send("later");
    for (int k = 0; k < 10; ++k) device::poll(20);
    EXPECT_EQ(t_json.size(), 1u);
    EXPECT_EQ(text(p, "read"), "\"later\"");
    on(p, "close");
}

TEST(DeviceSerialHid, ReportStoreKeepsTheNewest257) {
    serial::ReportStore store;
    for (int n = 1; n <= 300; ++n) store.push(std::string(1, static_cast<char>(n & 0xff)) + "#" + std::to_string(n));
    EXPECT_EQ(store.size(), serial::REPORT_STORE_MAX);
    for (int n = 44; n <= 300; ++n) {
        std::string r = store.pop(0);
        ASSERT_EQ(r, std::string(1, static_cast<char>(n & 0xff)) + "#" + std::to_string(n));  // report id first, whole
    }
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(store.pop(50), "");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
    // A report that arrives while a read waits is handed over.
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        store.push("\x02late");
    });
    EXPECT_EQ(store.pop(2000), "\x02late");
    later.join();
}

TEST(DeviceSerialHid, PrimaryUsageOfReportDescriptors) {
    const std::vector<std::pair<std::string, std::pair<uint16_t, uint16_t>>> table = {
        // Generic desktop, mouse: 05 01 09 02 a1 01
        {std::string("\x05\x01\x09\x02\xa1\x01\x09\x01", 8), {1, 2}},
        // Vendor page 0xff00 (two-byte data), usage 1
        {std::string("\x06\x00\xff\x09\x01\xa1\x01", 7), {0xff00, 1}},
        // An extended usage carries its page in the high half
        {std::string("\x0b\x01\x00\x0c\x00\xa1\x01", 7), {0x0c, 1}},
        // A long item is skipped whole; truncated input ends the walk
        {std::string("\xfe\x02\x10\xaa\xbb\x05\x0d\x09\x04\xa1", 10), {0x0d, 4}},
        {std::string("\x06\x00", 2), {0, 0}},
        {"", {0, 0}},
    };
    for (const auto& [desc, want] : table) EXPECT_EQ(serial::primary_usage(desc), want);
}

TEST(DeviceSerialHid, ReportSizesOfReportDescriptors) {
    auto bytes = [](std::initializer_list<int> b) {
        std::string s;
        for (int c : b) s += static_cast<char>(c);
        return s;
    };
    const std::vector<std::pair<std::string, serial::ReportSizes>> table = {
        // The boot keyboard: 8 modifier bits, a reserved byte and six key
        // bytes in; five LED bits and three of padding out.
        {bytes({0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x05, 0x07, 0x19, 0xe0, 0x29, 0xe7, 0x15, 0x00, 0x25, 0x01,
                0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
                0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
                0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xc0}),
         {8, 1}},
        // Numbered reports: the largest (id 2, three bytes) plus its id byte.
        {bytes({0x85, 0x01, 0x75, 0x10, 0x95, 0x01, 0x81, 0x02, 0x85, 0x02, 0x75, 0x08, 0x95, 0x03, 0x81, 0x02}),
         {4, 0}},
        // Pop restores the count Push saved: 16 bytes, then 2 more.
        {bytes({0x75, 0x08, 0x95, 0x02, 0xa4, 0x95, 0x10, 0x81, 0x02, 0xb4, 0x81, 0x02}), {18, 0}},
        // Fields round up to whole bytes; feature reports are neither.
        {bytes({0x75, 0x01, 0x95, 0x03, 0x81, 0x02, 0x95, 0x04, 0xb1, 0x02, 0x75, 0x08, 0x95, 0x02, 0x91, 0x02}),
         {1, 2}},
        // A long item is skipped; a truncated item ends the walk.
        {bytes({0xfe, 0x01, 0x10, 0xaa, 0x75, 0x08, 0x95, 0x40, 0x81, 0x02, 0x95}), {64, 0}},
        {"", {0, 0}},
    };
    for (const auto& [desc, want] : table) {
        const serial::ReportSizes got = serial::report_sizes(desc);
        EXPECT_EQ(got.input, want.input);
        EXPECT_EQ(got.output, want.output);
    }
}

}  // namespace
