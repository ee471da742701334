// device/serial: the SerialPort/Serial and HidDevice/HID classes, the USB
// listing, and the `Port` object both constructors give.
//
// A port holds a transport (`Io`): the in-memory `Loopback` of virtual-device
// mode (an echo, or the reply the simulated "serial.reply" map names), or a
// serial device opened through termios (rates outside the B-constant table
// through BOTHER). Ports are listed from /sys/class/tty, HID devices from
// /sys/class/hidraw and USB devices from /sys/bus/usb/devices (empty where
// the machine has none). Received bytes reach the script through read,
// readline (its pending buffer capped at `LINE_CAP`) and the data callback,
// which a reader thread per port posts outside virtual-device mode.
// A platform device source, when one is set (`set_platform`), lists the
// devices and opens their transports instead.
#pragma once

#include <termios.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "device/events.h"
#include "device/hub.h"

namespace tavun::device::serial {

// The most bytes readline keeps waiting for a line feed; past it readline
// fails (the bytes stay for read).
inline constexpr size_t LINE_CAP = 1 << 20;

// Bytes, or the error text of a transport operation.
struct IoResult {
    std::string bytes;
    size_t count = 0;
    std::optional<std::string> error;
    static IoResult fail(std::string e) { return {{}, 0, std::move(e)}; }
};

// A transport, used from the script thread and a reader thread at once.
class Io {
public:
    virtual ~Io() = default;
    virtual IoResult write(std::string_view data, int64_t timeout_ms) = 0;
    virtual IoResult read(size_t max, int64_t timeout_ms) = 0;
    virtual std::optional<std::string> control(std::string_view line, bool on);
    virtual IoResult feature(const std::optional<std::string>& data, uint8_t report_id, size_t length);
};

// What a serial port is opened with (parity and flow control lower-cased;
// stop bits 1, 2 or 15 for one and a half).
struct Settings {
    uint32_t baud = 9600;
    uint8_t data_bits = 8;
    uint8_t stop_bits = 1;
    std::string parity = "none";
    std::string flow_control = "none";
};

// Raw mode with the settings' character size, stop bits, parity and flow
// control, no time-outs in the driver (reads poll); the rate is set apart.
void apply_settings(termios& t, const Settings& settings);

// Opens a serial device (non-blocking, exclusive, raw mode with the
// settings) after the sandbox allows the path as a write; the error texts
// "{path}: permission denied", "{path}: no such device", "{path}: in use by
// another program", "{path}: not a serial port ({error})", "{path}:
// unsupported baud rate {baud}", "{path}: cannot apply the settings
// ({error})".
std::variant<std::shared_ptr<Io>, std::string> open_serial(const std::string& path, const Settings& settings);
// The rate as termios would apply it: a B constant of the table, else none
// (BOTHER then).
std::optional<unsigned> baud_constant(uint32_t baud);

struct PortInfo {
    std::string path, name;
    std::optional<uint16_t> vid, pid;
};
struct UsbInfo {
    std::string path, product, manufacturer, serial;
    uint16_t vid = 0, pid = 0, usage_page = 0, usage = 0;
};
std::vector<PortInfo> list_ports();
std::vector<UsbInfo> hid_devices();
std::vector<UsbInfo> usb_devices();

// The first usage page and usage of a HID report descriptor (the top-level
// collection's), 0 when it names none.
std::pair<uint16_t, uint16_t> primary_usage(std::string_view descriptor);

// The largest input and output reports a HID report descriptor declares, in
// bytes as hidraw hands them over: the report's fields rounded up to whole
// bytes, plus the report id byte when the descriptor numbers its reports.
// Push and Pop of the global state are followed; 0 when it declares none.
struct ReportSizes {
    size_t input = 0, output = 0;
    bool operator==(const ReportSizes&) const = default;
};
ReportSizes report_sizes(std::string_view descriptor);

// The input reports of a HID device not read yet, oldest first: a report
// arriving while more than 256 wait drops the oldest (at most 257 kept), so
// an unread device cannot grow memory without bound. Reports are never split
// or merged.
class ReportStore {
public:
    void push(std::string report);
    // The oldest report, waiting up to the time for one; empty on time-out.
    std::string pop(int64_t timeout_ms);
    size_t size() const;

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> reports_;
};
inline constexpr size_t REPORT_STORE_MAX = 257;

// Opens a hidraw node (after the sandbox allows the path as a write) with a
// "tavun-hid" thread filling its report store; feature reports through the
// hidraw feature requests.
std::variant<std::shared_ptr<Io>, std::string> open_hid(const std::string& path);

// The port object of both classes.
class Port final : public DevObj {
public:
    Port(std::string device_class, std::string path, std::shared_ptr<Io> io, int64_t timeout_ms);
    ~Port() override;
    std::string_view class_name() const override { return device_class_; }
    Answer call(uint64_t id, std::string_view method, Args args) override;
    void advance(uint64_t id, uint64_t now_ms) override;
    void shutdown();
    size_t pending_size() const { return pending_.size(); }

    size_t input_report_len = 0;
    size_t output_report_len = 0;

private:
    std::variant<std::shared_ptr<Io>, std::string> io_or_closed() const;
    Answer readline(int64_t timeout_ms);
    Answer ondata(Pval self, Args args);
    void stop_reader();

    std::string device_class_, path_, pending_;
    std::shared_ptr<Io> io_;
    std::shared_ptr<std::atomic<bool>> reader_stop_;
    int64_t timeout_ms_;
    std::optional<Callback> virtual_cb_;
};

// Test hook: the next reader thread fails to start (as a spawn failure of
// the system would).
void fail_next_reader_start();

// The platform's own devices (the Apple bridge's I/O Registry when its
// platform is present): listings and opened transports; null goes back to
// /sys, termios and hidraw.
struct PlatformHid {
    std::shared_ptr<Io> io;
    size_t input_report_len, output_report_len;
};
struct PlatformSerial {
    std::vector<PortInfo> (*list_ports)();
    std::vector<UsbInfo> (*hid_devices)();
    std::vector<UsbInfo> (*usb_devices)();
    std::variant<std::shared_ptr<Io>, std::string> (*open_port)(const std::string& path, const Settings& settings);
    std::variant<PlatformHid, std::string> (*open_hid)(const std::string& path);
};
// The pointer must outlive its use.
void set_platform(const PlatformSerial* platform);

Answer call_static(std::string_view cls, std::string_view method, Args args);
Answer hid_static(std::string_view cls, std::string_view method, Args args);
Answer usb_static(std::string_view cls, std::string_view method, Args args);
// The static methods call_static, hid_static and usb_static take, lower
// case: the one at `index`, null past the last.
const char* static_method_at(std::string_view cls, size_t index);
const char* hid_method_at(std::string_view cls, size_t index);
const char* usb_method_at(std::string_view cls, size_t index);
Answer new_port(Args args);
Answer new_hid(Args args);

}  // namespace tavun::device::serial
