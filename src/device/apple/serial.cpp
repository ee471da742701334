// Serial ports, HID and USB devices through IOKit (see serial.h).
#include "device/apple/serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "device/apple/bridge.h"
#include "device/apple/loader.h"
#include "device/apple/pool.h"
#include "device/apple/serial_speed.h"
#include "sandbox/sandbox.h"

namespace tavun::device::apple::serial {
namespace {

using device::serial::IoResult;
using device::serial::ReportStore;

// ---- registry reads ----
using Matching = void* (*)(const char*);
using GetServices = int32_t (*)(uint32_t, void*, uint32_t*);
using Next = uint32_t (*)(uint32_t);
using Release = int32_t (*)(uint32_t);
using CreateProperty = const void* (*)(uint32_t, const void*, const void*, uint32_t);
using SearchProperty = const void* (*)(uint32_t, const char*, const void*, const void*, uint32_t);
using EntryId = int32_t (*)(uint32_t, uint64_t*);
using IdMatching = void* (*)(uint64_t);
using GetService = uint32_t (*)(uint32_t, void*);
using HidCreate = void* (*)(const void*, uint32_t);
using HidOpen = int32_t (*)(void*, uint32_t);
using HidSetReport = int32_t (*)(void*, int32_t, long, const uint8_t*, long);
using HidGetReport = int32_t (*)(void*, int32_t, long, uint8_t*, long*);
using ReportCallback = void (*)(void*, int32_t, void*, int32_t, uint32_t, uint8_t*, long);
using RegisterCallback = void (*)(void*, uint8_t*, long, ReportCallback, void*);
using Schedule = void (*)(void*, rt::CFRunLoopRef, rt::CFStringRef);

template <class F>
F fn(void* p) {
    return reinterpret_cast<F>(p);
}

id owned_property(const ServiceApi& api, uint32_t entry, const char* key) {
    const void* v = fn<CreateProperty>(api.IORegistryEntryCreateCFProperty)(entry, nsstring(key), nullptr, 0);
    return v ? rt::objc_autorelease(static_cast<id>(const_cast<void*>(v))) : nullptr;
}
id searched_property(const ServiceApi& api, uint32_t entry, const char* key) {
    const void* v = fn<SearchProperty>(api.IORegistryEntrySearchCFProperty)(entry, "IOService", nsstring(key), nullptr, 3);
    return v ? rt::objc_autorelease(static_cast<id>(const_cast<void*>(v))) : nullptr;
}
bool is_kind(id object, const char* class_name) {
    Class c = cls(class_name);
    return object && c && send<BOOL>(object, "isKindOfClass:", c) != rt::NO;
}
std::string text_of(id v) { return is_kind(v, "NSString") ? string(v) : std::string(); }
std::optional<uint16_t> number_of(id v) {
    if (!is_kind(v, "NSNumber")) return std::nullopt;
    return static_cast<uint16_t>(i64_of(v));
}
std::optional<int64_t> wide_number_of(id v) {
    if (!is_kind(v, "NSNumber")) return std::nullopt;
    return i64_of(v);
}

// Calls `each` for every registry entry of the class, each in its own pool.
template <class F>
void walk(const char* class_name, F each) {
    const ServiceApi* api = service_api();
    if (!api) return;
    void* matching = fn<Matching>(api->IOServiceMatching)(class_name);
    uint32_t iterator = 0;
    if (fn<GetServices>(api->IOServiceGetMatchingServices)(0, matching, &iterator) != 0) return;
    while (uint32_t entry = fn<Next>(api->IOIteratorNext)(iterator)) {
        {
            Pool pool;
            each(*api, entry);
        }
        fn<Release>(api->IOObjectRelease)(entry);
    }
    fn<Release>(api->IOObjectRelease)(iterator);
}

bool ends_with(const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string os_error(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

std::string hex(uint32_t r) {
    char b[16];
    std::snprintf(b, sizeof b, "%x", r);
    return b;
}

// ---- the serial transport ----
class SerialIo final : public Io {
public:
    explicit SerialIo(int fd) : fd_(fd) {}
    ~SerialIo() override { ::close(fd_); }

    IoResult read(size_t max, int64_t timeout_ms) override {
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(timeout_ms, 0, INT32_MAX)));
        if (r < 0) return IoResult::fail(os_error(errno));
        if (r == 0) return {};
        std::string buf(std::max<size_t>(max, 1), '\0');
        ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n < 0) return errno == EAGAIN ? IoResult{} : IoResult::fail(os_error(errno));
        buf.resize(static_cast<size_t>(n));
        return {buf, buf.size(), std::nullopt};
    }

    IoResult write(std::string_view data, int64_t timeout_ms) override {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<int64_t>(timeout_ms, 0));
        size_t written = 0;
        while (written < data.size()) {
            ssize_t n = ::write(fd_, data.data() + written, data.size() - written);
            if (n >= 0) {
                written += static_cast<size_t>(n);
                continue;
            }
            const int e = errno;
            if (e == EINTR) continue;
            if (e == EAGAIN && std::chrono::steady_clock::now() < deadline) {
                pollfd p{fd_, POLLOUT, 0};
                ::poll(&p, 1, 50);
                continue;
            }
            if (written > 0) break;
            return IoResult::fail(os_error(e));
        }
        return {{}, written, std::nullopt};
    }

    std::optional<std::string> control(std::string_view line, bool on) override {
        int r;
        if (line == "break") {
            r = ::ioctl(fd_, on ? TIOCSBRK : TIOCCBRK);
        } else {
            int bit = line == "dtr" ? TIOCM_DTR : TIOCM_RTS;
            r = ::ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bit);
        }
        if (r == 0 || errno == ENOTTY || errno == EINVAL) return std::nullopt;
        return std::string(line) + ": " + os_error(errno);
    }

private:
    int fd_;
};

// ---- the HID transport ----
struct Reader {
    std::mutex lock;
    std::condition_variable cv;
    bool done = false;
    rt::CFRunLoopRef loop = nullptr;
};

void input_report(void* context, int32_t, void*, int32_t, uint32_t, uint8_t* report, long length) {
    static_cast<ReportStore*>(context)->push(
        length > 0 ? std::string(reinterpret_cast<const char*>(report), static_cast<size_t>(length)) : std::string());
}

class HidIo final : public Io {
public:
    HidIo(std::shared_ptr<ReportStore> reports, void* device, rt::CFRunLoopRef loop)
        : reports_(reports), device_(device), guard_(reports, device, loop) {}

    IoResult read(size_t, int64_t timeout_ms) override {
        std::string r = reports_->pop(timeout_ms);
        return {r, r.size(), std::nullopt};
    }

    IoResult write(std::string_view data, int64_t) override {
        const HidApi* api = hid_api();
        if (!api) return IoResult::fail("IOKit is unavailable");
        if (data.empty()) return {};
        const auto report_id = static_cast<uint8_t>(data[0]);
        std::string_view body = report_id == 0 ? data.substr(1) : data;
        int32_t r = fn<HidSetReport>(api->IOHIDDeviceSetReport)(device_, 1, report_id,
                                                                reinterpret_cast<const uint8_t*>(body.data()),
                                                                static_cast<long>(body.size()));
        if (r != 0) return IoResult::fail("IOHIDDeviceSetReport: error 0x" + hex(static_cast<uint32_t>(r)));
        return {{}, data.size(), std::nullopt};
    }

    std::optional<std::string> control(std::string_view, bool) override { return std::nullopt; }

    IoResult feature(const std::optional<std::string>& data, uint8_t report_id, size_t length) override {
        const HidApi* api = hid_api();
        if (!api) return IoResult::fail("IOKit is unavailable");
        if (!data) {
            length = std::max<size_t>(length, 1);
            std::string buf(length, '\0');
            buf[0] = static_cast<char>(report_id);
            long got = static_cast<long>(length);
            int32_t r = fn<HidGetReport>(api->IOHIDDeviceGetReport)(device_, 2, report_id,
                                                                    reinterpret_cast<uint8_t*>(buf.data()), &got);
            if (r != 0) return IoResult::fail("get feature report: error 0x" + hex(static_cast<uint32_t>(r)));
            buf.resize(std::min(static_cast<size_t>(std::max<long>(got, 0)), length));
            return {buf, buf.size(), std::nullopt};
        }
        const uint8_t id = data->empty() ? 0 : static_cast<uint8_t>((*data)[0]);
        std::string_view body = *data;
        if (!body.empty() && id == 0) body.remove_prefix(1);
        int32_t r = fn<HidSetReport>(api->IOHIDDeviceSetReport)(device_, 2, id, reinterpret_cast<const uint8_t*>(body.data()),
                                                                static_cast<long>(body.size()));
        if (r != 0) return IoResult::fail("set feature report: error 0x" + hex(static_cast<uint32_t>(r)));
        return {};
    }

private:
    std::shared_ptr<ReportStore> reports_;
    void* device_;
    HidReaderGuard guard_;  // stops the reader's loop and closes the device when dropped
};

}  // namespace

std::vector<PortInfo> list_ports() {
    std::vector<PortInfo> out;
    walk("IOSerialBSDClient", [&](const ServiceApi& api, uint32_t entry) {
        PortInfo p;
        p.path = text_of(owned_property(api, entry, "IOCalloutDevice"));
        if (p.path.empty() || ends_with(p.path, "Bluetooth-Incoming-Port") || ends_with(p.path, "debug-console")) return;
        p.vid = number_of(searched_property(api, entry, "idVendor"));
        p.pid = number_of(searched_property(api, entry, "idProduct"));
        p.name = text_of(searched_property(api, entry, "USB Product Name"));
        if (p.name.empty()) p.name = text_of(owned_property(api, entry, "IOTTYBaseName"));
        out.push_back(std::move(p));
    });
    std::stable_sort(out.begin(), out.end(), [](const PortInfo& a, const PortInfo& b) { return a.path < b.path; });
    return out;
}

std::vector<UsbInfo> hid_devices() {
    std::vector<UsbInfo> out;
    walk("IOHIDDevice", [&](const ServiceApi& api, uint32_t entry) {
        UsbInfo u;
        uint64_t ident = 0;
        fn<EntryId>(api.IORegistryEntryGetRegistryEntryID)(entry, &ident);
        u.path = "hid:" + std::to_string(ident);
        u.vid = number_of(owned_property(api, entry, "VendorID")).value_or(0);
        u.pid = number_of(owned_property(api, entry, "ProductID")).value_or(0);
        u.usage_page = number_of(owned_property(api, entry, "PrimaryUsagePage")).value_or(0);
        u.usage = number_of(owned_property(api, entry, "PrimaryUsage")).value_or(0);
        u.product = text_of(owned_property(api, entry, "Product"));
        u.manufacturer = text_of(owned_property(api, entry, "Manufacturer"));
        u.serial = text_of(owned_property(api, entry, "SerialNumber"));
        out.push_back(std::move(u));
    });
    return out;
}

std::vector<UsbInfo> usb_devices() {
    std::vector<UsbInfo> out;
    walk("IOUSBHostDevice", [&](const ServiceApi& api, uint32_t entry) {
        UsbInfo u;
        char b[24];
        std::snprintf(b, sizeof b, "%08llx",
                      static_cast<unsigned long long>(
                          static_cast<uint64_t>(wide_number_of(owned_property(api, entry, "locationID")).value_or(0))));
        u.path = std::string("usb:") + b;
        u.vid = number_of(owned_property(api, entry, "idVendor")).value_or(0);
        u.pid = number_of(owned_property(api, entry, "idProduct")).value_or(0);
        u.product = text_of(owned_property(api, entry, "USB Product Name"));
        u.manufacturer = text_of(owned_property(api, entry, "USB Vendor Name"));
        u.serial = text_of(owned_property(api, entry, "USB Serial Number"));
        out.push_back(std::move(u));
    });
    return out;
}

bool standard_rate(uint32_t baud) {
    constexpr uint32_t RATES[] = {50,   75,   110,  134,  150,   200,   300,   600,    1200,
                                  1800, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
    return std::find(std::begin(RATES), std::end(RATES), baud) != std::end(RATES);
}

std::optional<std::string> configure(termios& t, const Settings& s) {
    ::cfmakeraw(&t);
    speed_t speed = B9600;
    const std::pair<uint32_t, speed_t> table[] = {
        {50, B50},     {75, B75},       {110, B110},     {134, B134},     {150, B150},       {200, B200},
        {300, B300},   {600, B600},     {1200, B1200},   {1800, B1800},   {2400, B2400},     {4800, B4800},
        {9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400}};
    for (auto [rate, constant] : table)
        if (rate == s.baud) speed = constant;
    ::cfsetspeed(&t, speed);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD | CRTSCTS);
    t.c_cflag |= s.data_bits == 5 ? CS5 : s.data_bits == 6 ? CS6 : s.data_bits == 7 ? CS7 : CS8;
    t.c_cflag |= CREAD | CLOCAL;
    if (s.stop_bits == 2) t.c_cflag |= CSTOPB;
    if (s.parity == "even") t.c_cflag |= PARENB;
    else if (s.parity == "odd") t.c_cflag |= PARENB | PARODD;
    else if (s.parity == "mark" || s.parity == "space") return s.parity + " parity is not supported on macOS";
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF);
    if (s.flow_control == "rtscts" || s.flow_control == "hardware") t.c_cflag |= CRTSCTS;
    else if (s.flow_control == "xonxoff" || s.flow_control == "software") t.c_iflag |= IXON | IXOFF;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    return std::nullopt;
}

std::variant<std::shared_ptr<Io>, std::string> open_port(const std::string& given, const Settings& s) {
    const std::string path = !given.empty() && given[0] == '/' ? given : "/dev/" + given;
    if (size_t nul = path.find('\0'); nul != std::string::npos)
        return "nul byte found in provided data at position: " + std::to_string(nul);
    if (auto refused = sandbox::check_access(path, sandbox::Access::Write)) return *refused;
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        if (e == EPERM || e == EACCES) return path + ": permission denied";
        if (e == ENOENT) return path + ": no such device";
        if (e == EBUSY) return path + ": in use by another program";
        return path + ": " + os_error(e);
    }
    auto fail = [fd](std::string text) {
        ::close(fd);
        return std::variant<std::shared_ptr<Io>, std::string>(std::move(text));
    };
    termios t{};
    if (::tcgetattr(fd, &t) != 0) return fail(path + ": not a serial port (" + os_error(errno) + ")");
    if (auto refused = configure(t, s)) return fail(path + ": " + *refused);
    const bool standard = standard_rate(s.baud);
    if (::tcsetattr(fd, TCSANOW, &t) != 0) return fail(path + ": cannot apply the settings (" + os_error(errno) + ")");
    if (!standard && rt::ioctl_iossiospeed(fd, s.baud) != 0)
        return fail(path + ": unsupported baud rate " + std::to_string(s.baud));
    ::tcflush(fd, TCIOFLUSH);
    return std::shared_ptr<Io>(std::make_shared<SerialIo>(fd));
}

std::optional<uint64_t> hid_entry_id(std::string_view path) {
    if (path.substr(0, 4) != "hid:") return std::nullopt;
    std::string_view digits = path.substr(4);
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::variant<HidOpened, std::string> open_hid(const std::string& path) {
    std::optional<uint64_t> ident = hid_entry_id(path);
    if (!ident) return path + ": not a HID device path (use Hid::list())";
    const ServiceApi* sapi = service_api();
    const HidApi* hapi = hid_api();
    if (!sapi || !hapi) return std::string("IOKit is unavailable");
    uint32_t service =
        fn<GetService>(sapi->IOServiceGetMatchingService)(0, fn<IdMatching>(sapi->IORegistryEntryIDMatching)(*ident));
    if (!service) return path + ": no such device";
    size_t in_size = 64, out_size = 64;
    {
        Pool pool;
        if (auto v = wide_number_of(owned_property(*sapi, service, "MaxInputReportSize"))) in_size = static_cast<size_t>(*v);
        if (auto v = wide_number_of(owned_property(*sapi, service, "MaxOutputReportSize"))) out_size = static_cast<size_t>(*v);
    }
    void* device = fn<HidCreate>(hapi->IOHIDDeviceCreate)(nullptr, service);
    fn<Release>(sapi->IOObjectRelease)(service);
    if (!device) return path + ": cannot open the device";
    if (int32_t r = fn<HidOpen>(hapi->IOHIDDeviceOpen)(device, 0))
        return path + ": cannot open the device (0x" + hex(static_cast<uint32_t>(r)) + "; Input Monitoring permission?)";
    auto reports = std::make_shared<ReportStore>();
    auto reader = std::make_shared<Reader>();
    const size_t buffer_size = std::max<size_t>(in_size, 64);
    try {
        std::thread([device, reports, reader, buffer_size, hapi] {
            pthread_setname_np(pthread_self(), "tavun-hid");
            std::vector<uint8_t> buffer(buffer_size, 0);
            fn<RegisterCallback>(hapi->IOHIDDeviceRegisterInputReportCallback)(
                device, buffer.data(), static_cast<long>(buffer.size()), input_report, reports.get());
            rt::CFRunLoopRef loop = rt::CFRunLoopGetCurrent();
            fn<Schedule>(hapi->IOHIDDeviceScheduleWithRunLoop)(device, loop, rt::kCFRunLoopDefaultMode);
            {
                std::lock_guard<std::mutex> g(reader->lock);
                reader->loop = loop;
            }
            reader->cv.notify_all();
            rt::CFRunLoopRun();
            std::lock_guard<std::mutex> g(reader->lock);
            reader->done = true;
            reader->cv.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        return std::string(e.what());
    }
    rt::CFRunLoopRef loop;
    {
        std::unique_lock<std::mutex> g(reader->lock);
        reader->cv.wait(g, [&] { return reader->loop || reader->done; });
        if (!reader->loop) return std::string("the HID thread failed");
        loop = reader->loop;
    }
    return HidOpened{std::make_shared<HidIo>(reports, device, loop), in_size, out_size};
}

}  // namespace tavun::device::apple::serial
