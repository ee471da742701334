// Serial ports, HID devices and USB listing, and their port object.
#include "device/serial.h"
#include "value/utf8.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "device/virtual.h"
#include "sandbox/sandbox.h"
#include "stdlib_str/encoding.h"
#include "value/convert.h"
#include "value/pval.h"

namespace tavun::device::serial {

bool set_custom_rate(int fd, uint32_t baud);  // serial_rate.cpp

std::optional<std::string> Io::control(std::string_view, bool) { return std::nullopt; }
IoResult Io::feature(const std::optional<std::string>&, uint8_t, size_t) {
    return IoResult::fail("feature reports are not supported here");
}

namespace {

std::atomic<bool> g_fail_reader{false};

std::string lossy(std::string_view bytes) { return DVal(std::string(bytes)).str().value_or(""); }

// The text of a debug string literal without its quotes.
std::string escaped(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') out += '\\', out += static_cast<char>(c);
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u{%x}", c);
            out += buf;
        } else out += static_cast<char>(c);
    }
    return out;
}

// The in-memory port of virtual-device mode.
class Loopback final : public Io {
public:
    IoResult write(std::string_view data, int64_t) override {
        std::optional<std::string> reply;
        if (std::optional<DVal> map = sim("serial.reply"); map && map->kind() == DVal::MAP) {
            // The written text without Unicode white space at its ends.
            const std::string text = lossy(data);
            const std::string_view trimmed = value::utf8::trim_white_space(text);
            for (const auto& [k, v] : *map->as<DMap>())
                if (k == trimmed && v.kind() == DVal::STRING) {
                    reply = *v.as<std::string>();
                    break;
                }
        }
        std::lock_guard lock(mu_);
        const std::string& add = reply ? *reply : std::string(data);
        queue_.insert(queue_.end(), add.begin(), add.end());
        return {{}, data.size(), std::nullopt};
    }
    IoResult read(size_t max, int64_t) override {
        std::lock_guard lock(mu_);
        size_t n = std::min(max, queue_.size());
        IoResult r;
        r.bytes.assign(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
        r.count = n;
        return r;
    }

private:
    std::mutex mu_;
    std::deque<char> queue_;
};

// Waits for the descriptor within the time; false on time-out.
bool wait_fd(int fd, short events, int64_t timeout_ms, std::string& error) {
    pollfd p{fd, events, 0};
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<int64_t>(timeout_ms, 0));
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        int rc = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left, 0, 1 << 30)));
        if (rc > 0) {
            if ((p.revents & (POLLERR | POLLNVAL)) && !(p.revents & events)) {
                error = "device error";
                return false;
            }
            return true;
        }
        if (rc == 0) return false;
        if (errno != EINTR) {
            error = std::strerror(errno);
            return false;
        }
    }
}

// A file descriptor transport (serial devices, hidraw nodes).
class FdIo : public Io {
public:
    explicit FdIo(int fd) : fd_(fd) {}
    ~FdIo() override { ::close(fd_); }
    IoResult write(std::string_view data, int64_t timeout_ms) override {
        std::lock_guard lock(write_mu_);
        size_t done = 0;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (done < data.size()) {
            ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN) return IoResult::fail(std::string("write failed: ") + std::strerror(errno));
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            std::string error;
            if (left <= 0 || !wait_fd(fd_, POLLOUT, left, error)) {
                if (!error.empty()) return IoResult::fail("write failed: " + error);
                if (done == 0) return IoResult::fail("write timed out");
                break;
            }
        }
        return {{}, done, std::nullopt};
    }
    IoResult read(size_t max, int64_t timeout_ms) override {
        std::string error;
        if (!wait_fd(fd_, POLLIN, timeout_ms, error)) {
            if (!error.empty()) return IoResult::fail("read failed: " + error);
            return {};
        }
        IoResult r;
        r.bytes.resize(max);
        ssize_t n;
        do n = ::read(fd_, r.bytes.data(), max);
        while (n < 0 && errno == EINTR);
        if (n < 0 && errno == EAGAIN) n = 0;
        if (n < 0) return IoResult::fail(std::string("read failed: ") + std::strerror(errno));
        r.bytes.resize(static_cast<size_t>(n));
        r.count = r.bytes.size();
        return r;
    }

protected:
    int fd_;
    std::mutex write_mu_;
};

class SerialIo final : public FdIo {
public:
    using FdIo::FdIo;
    std::optional<std::string> control(std::string_view line, bool on) override {
        int rc;
        if (line == "break") rc = ::ioctl(fd_, on ? TIOCSBRK : TIOCCBRK);
        else {
            int bits = line == "dtr" ? TIOCM_DTR : TIOCM_RTS;
            rc = ::ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bits);
        }
        if (rc != 0) return std::string(line) + ": " + std::strerror(errno);
        return std::nullopt;
    }
};

// A hidraw node: a reader thread moves each input report into the store;
// writes and feature reports carry the report id as their first byte.
class HidIo final : public Io {
public:
    explicit HidIo(int fd) : fd_(fd) {
        thread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "tavun-hid");
            std::string buf(4096, '\0');
            while (!stop_.load()) {
                pollfd p{fd_, POLLIN, 0};
                int rc = ::poll(&p, 1, 100);
                if (rc < 0 && errno == EINTR) continue;
                if (rc < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) break;
                if (rc == 0) continue;
                ssize_t n = ::read(fd_, buf.data(), buf.size());
                if (n > 0) store_.push(buf.substr(0, static_cast<size_t>(n)));
                else if (n < 0 && errno != EAGAIN && errno != EINTR) break;
            }
        });
    }
    ~HidIo() override {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    IoResult write(std::string_view data, int64_t) override {
        if (data.empty()) return {};
        ssize_t n = ::write(fd_, data.data(), data.size());
        if (n < 0) return IoResult::fail(std::string("write failed: ") + std::strerror(errno));
        return {{}, static_cast<size_t>(n), std::nullopt};
    }
    IoResult read(size_t, int64_t timeout_ms) override {
        IoResult r;
        r.bytes = store_.pop(timeout_ms);
        r.count = r.bytes.size();
        return r;
    }
    IoResult feature(const std::optional<std::string>& data, uint8_t report_id, size_t length) override {
        if (data) {
            std::string d = data->empty() ? std::string(1, '\0') : *data;
            if (::ioctl(fd_, HIDIOCSFEATURE(d.size()), d.data()) < 0)
                return IoResult::fail(std::string("set feature report: ") + std::strerror(errno));
            return {};
        }
        std::string buf(std::max<size_t>(length, 1), '\0');
        buf[0] = static_cast<char>(report_id);
        int n = ::ioctl(fd_, HIDIOCGFEATURE(buf.size()), buf.data());
        if (n < 0) return IoResult::fail(std::string("get feature report: ") + std::strerror(errno));
        buf.resize(std::min(static_cast<size_t>(n), length));
        return {buf, buf.size(), std::nullopt};
    }

private:
    int fd_;
    ReportStore store_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct RateRow {
    uint32_t baud;
    speed_t code;
};
constexpr RateRow RATES[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::string s;
    std::getline(in, s);
    return s;
}
std::optional<uint16_t> hex16(const std::string& s) {
    if (s.empty() || s.size() > 4) return std::nullopt;
    char* end = nullptr;
    unsigned long v = std::strtoul(s.c_str(), &end, 16);
    if (*end) return std::nullopt;
    return static_cast<uint16_t>(v);
}
std::vector<std::string> dir_names(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') out.emplace_back(e->d_name);
        ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}
// The USB device directory at or above a sysfs device (the one with
// idVendor), or empty.
std::string usb_ancestor(const std::string& sys_device) {
    char buf[4096];
    if (!::realpath(sys_device.c_str(), buf)) return {};
    std::string p = buf;
    while (p.size() > 4) {
        if (::access((p + "/idVendor").c_str(), F_OK) == 0) return p;
        p = p.substr(0, p.rfind('/'));
    }
    return {};
}

uint16_t low16(Pval v) { return static_cast<uint16_t>(value::to_int(v)); }
std::optional<uint16_t> filter_arg(Args args, size_t i) {
    if (i >= args.size() || value::is_nullish(args[i])) return std::nullopt;
    return low16(args[i]);
}
std::string hex4(uint16_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04x", v);
    return buf;
}

DVal opt16(std::optional<uint16_t> v) { return v ? DVal(static_cast<int64_t>(*v)) : DVal(); }
DVal port_map(const PortInfo& p) {
    return DVal::map({{"path", DVal(p.path)}, {"name", DVal(p.name)}, {"vid", opt16(p.vid)}, {"pid", opt16(p.pid)}});
}
DVal usb_map(const UsbInfo& u, bool hid) {
    DMap m = {{"path", DVal(u.path)},       {"vid", DVal(static_cast<int64_t>(u.vid))},
              {"pid", DVal(static_cast<int64_t>(u.pid))}, {"product", DVal(u.product)},
              {"manufacturer", DVal(u.manufacturer)}, {"serial", DVal(u.serial)}};
    if (hid) {
        m.emplace_back("usagePage", DVal(static_cast<int64_t>(u.usage_page)));
        m.emplace_back("usage", DVal(static_cast<int64_t>(u.usage)));
    }
    return DVal::map(std::move(m));
}

std::vector<UsbInfo> virtual_usb() {
    std::optional<DVal> v = sim("usb");
    if (!v) return {{"virtual-hid", "Virtual HID", "Tavun", "0001", 0x1209, 0x0001, 0xFF00, 1}};
    std::vector<UsbInfo> out;
    auto num = [](const DVal& m, const char* k, uint16_t d) {
        const DVal* e = m.get(k);
        std::optional<double> f = e ? e->f64() : std::nullopt;
        if (!f || std::isnan(*f)) return d;
        return static_cast<uint16_t>(std::clamp(*f, 0.0, 65535.0));
    };
    auto text = [](const DVal& m, const char* k) {
        const DVal* e = m.get(k);
        return e ? e->str().value_or("") : std::string();
    };
    for (const DVal& e : v->list()) {
        UsbInfo u{"virtual-hid", "", "", "", 0, 0, 0xFF00, 1};
        if (e.kind() == DVal::MAP) {
            if (const DVal* p = e.get("path"); p && p->str()) u.path = *p->str();
            u.vid = num(e, "vid", 0);
            u.pid = num(e, "pid", 0);
            u.usage_page = num(e, "usagePage", 0xFF00);
            u.usage = num(e, "usage", 1);
            u.product = text(e, "product");
            u.manufacturer = text(e, "manufacturer");
            u.serial = text(e, "serial");
        }
        out.push_back(std::move(u));
    }
    return out;
}

Settings read_settings(const Opts& o, bool given, int64_t& timeout) {
    Settings s;
    auto num = [&](const char* key) -> std::optional<double> {
        for (const auto& [k, v] : o.entries()) {
            if (k.size() != std::strlen(key)) continue;
            bool eq = true;
            for (size_t i = 0; i < k.size(); ++i) eq &= std::tolower(static_cast<unsigned char>(k[i])) == key[i];
            if (eq) return v.f64();
        }
        return std::nullopt;
    };
    auto trunc = [](double d) -> int64_t {
        if (std::isnan(d)) return 0;
        if (d >= 9.2e18) return INT64_MAX;
        if (d <= -9.2e18) return INT64_MIN;
        return static_cast<int64_t>(d);
    };
    int64_t baud = 9600;
    if (auto b = num("baud")) baud = trunc(*b);
    if (auto b = num("baudrate")) baud = trunc(*b);
    s.baud = static_cast<uint32_t>(std::clamp<int64_t>(baud, 50, UINT32_MAX));
    if (auto d = num("databits")) s.data_bits = static_cast<uint8_t>(std::clamp<int64_t>(trunc(*d), 5, 8));
    double stop = num("stopbits").value_or(1);
    s.stop_bits = stop >= 2 ? 2 : (stop > 1 && stop < 2) ? 15 : 1;
    auto lower_opt = [&](const char* key) {
        std::string v = "none";
        for (const auto& [k, val] : o.entries()) {
            std::string lk;
            for (char c : k) lk += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string want;
            for (const char* p = key; *p; ++p) want += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
            if (lk == want) {
                v = val.str().value_or("none");
                break;
            }
        }
        for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return v;
    };
    s.parity = lower_opt("parity");
    s.flow_control = lower_opt("flowControl");
    if (given)
        if (auto t = num("timeout")) timeout = std::max<int64_t>(trunc(*t), 0);
    return s;
}

// The reader thread of a port's data callback.
void read_loop(std::shared_ptr<Io> io, std::shared_ptr<std::atomic<bool>> stop, Callback cb, size_t chunk) {
    while (!stop->load()) {
        IoResult r = io->read(chunk, 100);
        if (r.error) break;
        if (!r.bytes.empty()) post_callback(cb, {DVal(std::move(r.bytes))});
    }
}

}  // namespace

void fail_next_reader_start() { g_fail_reader = true; }

std::optional<unsigned> baud_constant(uint32_t baud) {
    for (const RateRow& r : RATES)
        if (r.baud == baud) return r.code;
    return std::nullopt;
}

void apply_settings(termios& t, const Settings& s) {
    ::cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS);
    t.c_cflag |= s.data_bits == 5 ? CS5 : s.data_bits == 6 ? CS6 : s.data_bits == 7 ? CS7 : CS8;
    // Two stop bits; with five data bits the same flag gives one and a half.
    if (s.stop_bits != 1) t.c_cflag |= CSTOPB;
    if (s.parity == "even") t.c_cflag |= PARENB;
    else if (s.parity == "odd") t.c_cflag |= PARENB | PARODD;
    else if (s.parity == "mark") t.c_cflag |= PARENB | CMSPAR | PARODD;
    else if (s.parity == "space") t.c_cflag |= PARENB | CMSPAR;
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    if (s.flow_control == "hardware" || s.flow_control == "rtscts") t.c_cflag |= CRTSCTS;
    else if (s.flow_control == "xonxoff" || s.flow_control == "software") t.c_iflag |= IXON | IXOFF;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
}

namespace {
std::atomic<const PlatformSerial*> g_platform{nullptr};
// The platform's devices outside virtual-device mode, or null.
const PlatformSerial* platform() { return is_virtual() ? nullptr : g_platform.load(); }
}  // namespace

void set_platform(const PlatformSerial* p) { g_platform.store(p); }

std::variant<std::shared_ptr<Io>, std::string> open_serial(const std::string& path, const Settings& s) {
    if (const PlatformSerial* p = platform()) return p->open_port(path, s);
    if (auto refused = sandbox::check_access(path, sandbox::Access::Write)) return *refused;
    // Through the place the sandbox walks: a link swapped in after the
    // check is never followed.
    int fd = sandbox::open_path(path, sandbox::Access::Write, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        if (e == EACCES || e == EPERM) return path + ": permission denied";
        if (e == EBUSY) return path + ": in use by another program";
        if (e == ENOENT || e == ENXIO || e == ENODEV) return path + ": no such device";
        return path + ": " + std::strerror(e);
    }
    auto io = std::make_shared<SerialIo>(fd);  // closes fd from here on
    termios t{};
    if (::tcgetattr(fd, &t) != 0) return path + ": not a serial port (" + std::strerror(errno) + ")";
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::ioctl(fd, TIOCEXCL) != 0) return path + ": in use by another program";
    apply_settings(t, s);
    std::optional<unsigned> code = baud_constant(s.baud);
    if (code) {
        ::cfsetispeed(&t, *code);
        ::cfsetospeed(&t, *code);
    }
    if (::tcsetattr(fd, TCSANOW, &t) != 0) return path + ": cannot apply the settings (" + std::strerror(errno) + ")";
    if (!code && !set_custom_rate(fd, s.baud)) return path + ": unsupported baud rate " + std::to_string(s.baud);
    ::tcflush(fd, TCIOFLUSH);
    return std::shared_ptr<Io>(io);
}

void ReportStore::push(std::string report) {
    {
        std::lock_guard lock(mu_);
        if (reports_.size() >= REPORT_STORE_MAX) reports_.pop_front();
        reports_.push_back(std::move(report));
    }
    cv_.notify_all();
}

std::string ReportStore::pop(int64_t timeout_ms) {
    std::unique_lock lock(mu_);
    if (reports_.empty()) cv_.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(timeout_ms, 0)));
    if (reports_.empty()) return {};
    std::string r = std::move(reports_.front());
    reports_.pop_front();
    return r;
}

size_t ReportStore::size() const {
    std::lock_guard lock(mu_);
    return reports_.size();
}

std::variant<std::shared_ptr<Io>, std::string> open_hid(const std::string& path) {
    if (!path.starts_with("/dev/hidraw")) return path + ": not a HID device path (use Hid::list())";
    if (auto refused = sandbox::check_access(path, sandbox::Access::Write)) return *refused;
    int fd = sandbox::open_path(path, sandbox::Access::Write, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        if (e == EACCES || e == EPERM) return path + ": permission denied";
        if (e == ENOENT || e == ENXIO || e == ENODEV) return path + ": no such device";
        return path + ": cannot open the device";
    }
    try {
        return std::shared_ptr<Io>(std::make_shared<HidIo>(fd));
    } catch (const std::system_error& e) {
        ::close(fd);
        return path + ": cannot start the HID reader (" + e.code().message() + ")";
    }
}

std::vector<PortInfo> list_ports() {
    if (const PlatformSerial* p = platform()) return p->list_ports();
    std::vector<PortInfo> out;
    if (is_virtual()) {
        std::optional<DVal> v = sim("serial");
        if (!v) return {{"VCOM1", "Virtual serial port (loopback)", std::nullopt, std::nullopt}};
        for (const DVal& e : v->list()) {
            PortInfo p;
            const DVal* path = e.kind() == DVal::MAP ? e.get("path") : nullptr;
            p.path = path && path->str() ? *path->str() : e.str().value_or("");
            const DVal* name = e.kind() == DVal::MAP ? e.get("name") : nullptr;
            p.name = name && name->str() ? *name->str() : "Virtual serial port";
            out.push_back(std::move(p));
        }
        return out;
    }
    for (const std::string& n : dir_names("/sys/class/tty")) {
        std::string base = "/sys/class/tty/" + n;
        if (::access((base + "/device").c_str(), F_OK) != 0) continue;  // virtual consoles, ptys
        // Legacy 8250 slots without a UART behind them report type 0.
        if (::access((base + "/type").c_str(), F_OK) == 0 && read_text(base + "/type") == "0") continue;
        PortInfo p{"/dev/" + n, n, std::nullopt, std::nullopt};
        if (std::string usb = usb_ancestor(base + "/device"); !usb.empty()) {
            p.vid = hex16(read_text(usb + "/idVendor"));
            p.pid = hex16(read_text(usb + "/idProduct"));
            std::string product = read_text(usb + "/product");
            if (!product.empty()) p.name = product + " (" + n + ")";
        }
        out.push_back(std::move(p));
    }
    return out;
}

namespace {

// One short item of a HID report descriptor: its prefix without the size
// bits, its data size in bytes and its data (little-endian).
struct HidItem {
    uint8_t tag;
    size_t size;
    uint32_t data;
};

// Calls `visit` with each short item in order, stepping over long items,
// until the descriptor ends, an item is cut off or `visit` answers false.
template <class Visit>
void for_each_hid_item(std::string_view d, Visit&& visit) {
    size_t i = 0;
    while (i < d.size()) {
        auto prefix = static_cast<uint8_t>(d[i]);
        if (prefix == 0xFE) {  // long item: size byte, tag byte, data
            if (i + 1 >= d.size()) break;
            i += 3 + static_cast<uint8_t>(d[i + 1]);
            continue;
        }
        size_t size = (prefix & 3) == 3 ? 4 : (prefix & 3);
        if (i + 1 + size > d.size()) break;
        uint32_t data = 0;
        for (size_t k = 0; k < size; ++k) data |= static_cast<uint32_t>(static_cast<uint8_t>(d[i + 1 + k])) << (8 * k);
        if (!visit(HidItem{static_cast<uint8_t>(prefix & 0xFC), size, data})) return;
        i += 1 + size;
    }
}

}  // namespace

std::pair<uint16_t, uint16_t> primary_usage(std::string_view d) {
    uint16_t page = 0, usage = 0;
    for_each_hid_item(d, [&](const HidItem& item) {
        if (item.tag == 0x04) page = static_cast<uint16_t>(item.data);  // Usage Page (global)
        else if (item.tag == 0x08 && usage == 0) {                       // Usage (local)
            if (item.size == 4) page = static_cast<uint16_t>(item.data >> 16);
            usage = static_cast<uint16_t>(item.data);
        } else if (item.tag == 0xA0) return false;  // the first collection
        return true;
    });
    return {page, usage};
}

ReportSizes report_sizes(std::string_view d) {
    struct Globals {
        uint32_t size = 0, count = 0, id = 0;
    };
    Globals g;
    std::vector<Globals> stack;  // Push and Pop; bounded so a hostile descriptor cannot grow it
    bool numbered = false;
    // Bits of each report, by kind (0 input, 1 output) and report id.
    std::map<uint32_t, uint64_t> bits[2];
    for_each_hid_item(d, [&](const HidItem& item) {
        switch (item.tag) {
        case 0x74: g.size = item.data; break;   // Report Size
        case 0x94: g.count = item.data; break;  // Report Count
        case 0x84:                              // Report ID
            g.id = item.data;
            numbered = true;
            break;
        case 0xA4:  // Push
            if (stack.size() < 64) stack.push_back(g);
            break;
        case 0xB4:  // Pop
            if (!stack.empty()) {
                g = stack.back();
                stack.pop_back();
            }
            break;
        case 0x80:  // Input
        case 0x90: {  // Output
            uint64_t& b = bits[item.tag == 0x90][g.id];
            b = std::min<uint64_t>(b + uint64_t(g.size) * g.count, uint64_t(1) << 40);
            break;
        }
        default: break;
        }
        return true;
    });
    auto largest = [&](const std::map<uint32_t, uint64_t>& m) {
        size_t most = 0;
        for (const auto& [id, b] : m) most = std::max(most, static_cast<size_t>((b + 7) / 8) + (numbered ? 1 : 0));
        return most;
    };
    return {largest(bits[0]), largest(bits[1])};
}

std::vector<UsbInfo> hid_devices() {
    if (is_virtual()) return virtual_usb();
    if (const PlatformSerial* p = platform()) return p->hid_devices();
    std::vector<UsbInfo> out;
    for (const std::string& n : dir_names("/sys/class/hidraw")) {
        std::string dev = "/sys/class/hidraw/" + n + "/device";
        UsbInfo u;
        u.path = "/dev/" + n;
        std::ifstream ev(dev + "/uevent");
        for (std::string line; std::getline(ev, line);) {
            if (line.starts_with("HID_ID=")) {
                unsigned bus = 0, vid = 0, pid = 0;
                if (std::sscanf(line.c_str() + 7, "%x:%x:%x", &bus, &vid, &pid) == 3)
                    u.vid = static_cast<uint16_t>(vid), u.pid = static_cast<uint16_t>(pid);
            } else if (line.starts_with("HID_NAME=")) u.product = line.substr(9);
            else if (line.starts_with("HID_UNIQ=")) u.serial = line.substr(9);
        }
        if (std::string usb = usb_ancestor(dev); !usb.empty()) {
            u.manufacturer = read_text(usb + "/manufacturer");
            if (std::string p = read_text(usb + "/product"); !p.empty()) u.product = p;
        }
        std::ifstream rd(dev + "/report_descriptor", std::ios::binary);
        std::stringstream desc;
        desc << rd.rdbuf();
        std::tie(u.usage_page, u.usage) = primary_usage(desc.str());
        out.push_back(std::move(u));
    }
    return out;
}

std::vector<UsbInfo> usb_devices() {
    if (is_virtual()) return virtual_usb();
    if (const PlatformSerial* p = platform()) return p->usb_devices();
    std::vector<UsbInfo> out;
    for (const std::string& n : dir_names("/sys/bus/usb/devices")) {
        std::string base = "/sys/bus/usb/devices/" + n;
        std::optional<uint16_t> vid = hex16(read_text(base + "/idVendor")), pid = hex16(read_text(base + "/idProduct"));
        if (!vid || !pid) continue;  // interfaces
        out.push_back({n, read_text(base + "/product"), read_text(base + "/manufacturer"), read_text(base + "/serial"),
                       *vid, *pid, 0, 0});
    }
    return out;
}

// The port object.

Port::Port(std::string device_class, std::string path, std::shared_ptr<Io> io, int64_t timeout_ms)
    : device_class_(std::move(device_class)), path_(std::move(path)), io_(std::move(io)), timeout_ms_(timeout_ms) {}

Port::~Port() { shutdown(); }

std::variant<std::shared_ptr<Io>, std::string> Port::io_or_closed() const {
    if (!io_) return device_class_ + " is closed";
    return io_;
}

void Port::stop_reader() {
    if (reader_stop_) reader_stop_->store(true);
    reader_stop_.reset();
}

void Port::shutdown() {
    stop_reader();
    if (!io_) return;
    io_.reset();
    if (is_virtual()) push_log(std::string(device_class_ == "SerialPort" ? "serial" : "hid") + ": close " + path_);
}

Answer Port::readline(int64_t timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (size_t lf = pending_.find('\n'); lf != std::string::npos) {
            std::string line = lossy(std::string_view(pending_).substr(0, lf + 1));
            pending_.erase(0, lf + 1);
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            return Answer::of(value::from_str(line));
        }
        // A line longer than the cap is refused rather than buffered without
        // bound; its bytes stay for read.
        if (pending_.size() >= LINE_CAP)
            return Answer::fail(device_class_ + ": no line end within " + std::to_string(LINE_CAP) + " bytes");
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        int64_t remaining = std::max<int64_t>(left, 0);
        auto io = io_or_closed();
        if (auto* e = std::get_if<std::string>(&io)) return Answer::fail(*e);
        IoResult r = std::get<0>(io)->read(std::min<size_t>(4096, LINE_CAP - pending_.size()), std::min<int64_t>(remaining, 100));
        if (r.error) return Answer::fail(*r.error);
        pending_ += r.bytes;
        if (remaining == 0) return Answer::of(value::null());
        if (is_virtual() && pending_.find('\n') == std::string::npos) return Answer::of(value::null());
    }
}

Answer Port::ondata(Pval self, Args args) {
    stop_reader();
    std::optional<Callback> cb = cb_arg(args, 0);
    if (!cb) return Answer::of(self);
    if (is_virtual()) {
        virtual_cb_ = std::move(cb);
        return Answer::of(self);
    }
    auto io = io_or_closed();
    if (auto* e = std::get_if<std::string>(&io)) return Answer::fail(*e);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    try {
        if (g_fail_reader.exchange(false)) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        std::thread(read_loop, std::get<0>(io), stop, *cb, std::max<size_t>(input_report_len, 4096)).detach();
    } catch (const std::system_error& e) {
        // A reader that cannot start is the script's error, not the process's end.
        return Answer::fail(device_class_ + ": failed to start the reader thread: " + e.code().message());
    }
    reader_stop_ = std::move(stop);
    return Answer::of(self);
}

void Port::advance(uint64_t, uint64_t) {
    if (!virtual_cb_ || !io_) return;
    IoResult r = io_->read(4096, 0);
    if (!r.error && !r.bytes.empty()) post_callback(*virtual_cb_, {DVal(std::move(r.bytes))});
}

Answer Port::call(uint64_t id, std::string_view m, Args args) {
    const Pval self = handle_value(id);
    auto with_io = [&]() -> std::variant<std::shared_ptr<Io>, std::string> { return io_or_closed(); };
    if (m == "path") return Answer::of(value::from_str(path_));
    if (m == "flush") return Answer::of(self);
    if (m == "close") {
        shutdown();
        return Answer::of(value::null());
    }
    if (m == "isopen") return Answer::of(value::boolean(io_ != nullptr));
    if (m == "settimeout") {
        timeout_ms_ = std::max<int64_t>(i_arg(args, 0, 1000), 0);
        return Answer::of(self);
    }
    if (m == "write" || m == "send") {
        std::string data = bytes_arg(args, 0);
        if (device_class_ == "HidDevice" && output_report_len > 0 && data.size() < output_report_len)
            data.resize(output_report_len, '\0');
        if (is_virtual())
            push_log(std::string(device_class_ == "SerialPort" ? "serial" : "hid") + ": write " + escaped(lossy(data)));
        auto io = with_io();
        if (auto* e = std::get_if<std::string>(&io)) return Answer::fail(*e);
        IoResult r = std::get<0>(io)->write(data, std::max<int64_t>(timeout_ms_, 1000));
        if (r.error) return Answer::fail(*r.error);
        return Answer::of(value::integer(static_cast<int64_t>(r.count)));
    }
    if (m == "read" || m == "receive") {
        auto n = static_cast<size_t>(std::clamp<int64_t>(i_arg(args, 0, 4096), 1, 1 << 20));
        int64_t t = std::max<int64_t>(i_arg(args, 1, timeout_ms_), 0);
        if (!pending_.empty()) {
            size_t k = std::min(n, pending_.size());
            std::string out = pending_.substr(0, k);
            pending_.erase(0, k);
            return Answer::of(value::from_str(out));
        }
        if (device_class_ == "HidDevice" && input_report_len > n) n = input_report_len;
        auto io = with_io();
        if (auto* e = std::get_if<std::string>(&io)) return Answer::fail(*e);
        IoResult r = std::get<0>(io)->read(n, t);
        if (r.error) return Answer::fail(*r.error);
        return Answer::of(value::from_str(r.bytes));
    }
    if (m == "readline") return readline(std::max<int64_t>(i_arg(args, 0, timeout_ms_), 0));
    if (m == "setdtr" || m == "setrts" || m == "setbreak") {
        auto io = with_io();
        if (auto* e = std::get_if<std::string>(&io)) return Answer::fail(*e);
        if (auto err = std::get<0>(io)->control(m.substr(3), b_arg(args, 0, true))) return Answer::fail(*err);
        return Answer::of(self);
    }
    if (m == "ondata") return ondata(self, args);
    if (m == "setfeature" || m == "sendfeature") {
        auto io = with_io();
        if (auto* e = std::get_if<std::string>(&io)) return Answer::fail(*e);
        IoResult r = std::get<0>(io)->feature(bytes_arg(args, 0), 0, 0);
        if (r.error) return Answer::fail(*r.error);
        return Answer::of(self);
    }
    if (m == "getfeature") {
        auto io = with_io();
        if (auto* e = std::get_if<std::string>(&io)) return Answer::fail(*e);
        auto rid = static_cast<uint8_t>(i_arg(args, 0, 0));
        auto len = static_cast<size_t>(std::clamp<int64_t>(i_arg(args, 1, 64), 1, 4096));
        IoResult r = std::get<0>(io)->feature(std::nullopt, rid, len);
        if (r.error) return Answer::fail(*r.error);
        return Answer::of(value::from_str(r.bytes));
    }
    return Answer::declined();
}

// The static classes and the constructors.

namespace {
Answer serial_available(std::string_view, Args) { return Answer::of(value::boolean(capability("serial"))); }
Answer serial_ports(std::string_view, Args) {
    DList l;
    for (const PortInfo& p : list_ports()) l.push_back(port_map(p));
    return Answer::of(DVal(std::move(l)).to_pval());
}
const module::StaticMethod<StaticRun> SERIAL_ROWS[] = {
    {"isavailable", serial_available},
    {"ports", serial_ports},
    {"list", serial_ports},
};
constexpr StaticRows SERIAL_METHODS{SERIAL_ROWS};

Answer hid_available(std::string_view, Args) { return Answer::of(value::boolean(capability("hid"))); }
Answer hid_list(std::string_view, Args args) {
    std::optional<uint16_t> vid = filter_arg(args, 0), pid = filter_arg(args, 1);
    DList l;
    for (const UsbInfo& u : hid_devices())
        if ((!vid || u.vid == *vid) && (!pid || u.pid == *pid)) l.push_back(usb_map(u, true));
    return Answer::of(DVal(std::move(l)).to_pval());
}
const module::StaticMethod<StaticRun> HID_ROWS[] = {
    {"isavailable", hid_available},
    {"devices", hid_list},
    {"list", hid_list},
};
constexpr StaticRows HID_METHODS{HID_ROWS};

Answer usb_available(std::string_view, Args) { return Answer::of(value::boolean(capability("usb"))); }
Answer usb_list(std::string_view, Args) {
    DList l;
    for (const UsbInfo& u : usb_devices()) l.push_back(usb_map(u, false));
    return Answer::of(DVal(std::move(l)).to_pval());
}
const module::StaticMethod<StaticRun> USB_ROWS[] = {
    {"isavailable", usb_available},
    {"devices", usb_list},
    {"list", usb_list},
};
constexpr StaticRows USB_METHODS{USB_ROWS};
}  // namespace

Answer call_static(std::string_view, std::string_view m, Args args) { return dispatch(SERIAL_METHODS, m, args); }
Answer hid_static(std::string_view, std::string_view m, Args args) { return dispatch(HID_METHODS, m, args); }
Answer usb_static(std::string_view, std::string_view m, Args args) { return dispatch(USB_METHODS, m, args); }
const char* static_method_at(std::string_view, size_t index) { return SERIAL_METHODS.name_at(index); }
const char* hid_method_at(std::string_view, size_t index) { return HID_METHODS.name_at(index); }
const char* usb_method_at(std::string_view, size_t index) { return USB_METHODS.name_at(index); }

Answer new_port(Args args) {
    std::string path = args.empty() || value::is_nullish(args[0]) ? std::string() : value::to_string_lossy(args[0]);
    bool given = args.size() > 1 && tavun::type_code(args[1]) == TAVUN_T_ARRAY;
    Opts o = given ? opts_arg(args, 1) : Opts();
    int64_t timeout = 1000;
    Settings s = read_settings(o, given, timeout);
    std::shared_ptr<Io> io;
    if (is_virtual()) {
        std::vector<PortInfo> ports = list_ports();
        if (std::none_of(ports.begin(), ports.end(), [&](const PortInfo& p) { return p.path == path; }))
            return Answer::fail("SerialPort: no port " + path);
        push_log("serial: open " + path + " " + std::to_string(s.baud) + " baud");
        io = std::make_shared<Loopback>();
    } else {
        auto opened = open_serial(path, s);
        if (auto* e = std::get_if<std::string>(&opened)) return Answer::fail(*e);
        io = std::get<0>(opened);
    }
    uint64_t id = next_obj_id();
    return Answer::of(insert_obj(id, std::make_shared<Port>("SerialPort", path, std::move(io), timeout)));
}

Answer new_hid(Args args) {
    UsbInfo desc;
    if (!args.empty() && value::is_string(args[0])) {
        desc.path = value::to_string_lossy(args[0]);
        desc.usage_page = desc.usage = 0;
        for (const UsbInfo& u : hid_devices())
            if (u.path == desc.path) {
                desc = u;
                break;
            }
    } else {
        uint16_t vid = args.empty() ? 0 : low16(args[0]);
        auto pid = static_cast<uint16_t>(i_arg(args, 1, 0));
        std::vector<UsbInfo> matches;
        for (const UsbInfo& u : hid_devices())
            if (u.vid == vid && (pid == 0 || u.pid == pid)) matches.push_back(u);
        if (matches.empty()) return Answer::fail("HidDevice: no device " + hex4(vid) + ":" + hex4(pid));
        auto vendor = std::find_if(matches.begin(), matches.end(), [](const UsbInfo& u) { return u.usage_page >= 0xFF00; });
        desc = vendor != matches.end() ? *vendor : matches[0];
    }
    std::shared_ptr<Io> io;
    if (const PlatformSerial* p = platform()) {
        auto opened = p->open_hid(desc.path);
        if (auto* e = std::get_if<std::string>(&opened)) return Answer::fail(*e);
        PlatformHid& hid = std::get<PlatformHid>(opened);
        uint64_t id = next_obj_id();
        auto port = std::make_shared<Port>("HidDevice", desc.path, std::move(hid.io), 1000);
        port->input_report_len = hid.input_report_len;
        port->output_report_len = hid.output_report_len;
        return Answer::of(insert_obj(id, std::move(port)));
    }
    if (is_virtual()) {
        push_log("hid: open " + hex4(desc.vid) + ":" + hex4(desc.pid));
        io = std::make_shared<Loopback>();
    } else {
        auto opened = open_hid(desc.path);
        if (auto* e = std::get_if<std::string>(&opened)) return Answer::fail(*e);
        io = std::get<0>(opened);
    }
    uint64_t id = next_obj_id();
    auto port = std::make_shared<Port>("HidDevice", desc.path, std::move(io), 1000);
    if (!is_virtual()) {
        // The report sizes the device's descriptor declares; a device whose
        // descriptor cannot be read keeps the usual 64-byte reports.
        std::string name = desc.path.substr(desc.path.rfind('/') + 1);
        std::ifstream rd("/sys/class/hidraw/" + name + "/device/report_descriptor", std::ios::binary);
        std::stringstream bytes;
        bytes << rd.rdbuf();
        ReportSizes sizes = report_sizes(bytes.str());
        port->input_report_len = sizes.input ? sizes.input : 64;
        port->output_report_len = sizes.output;
    }
    return Answer::of(insert_obj(id, std::move(port)));
}

}  // namespace tavun::device::serial
