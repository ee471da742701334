// device/apple/serial: serial ports, HID devices and USB devices from the
// I/O Registry; serial devices opened as raw termios ports, HID devices
// through IOKit with a "tavun-hid" reader thread per device filling the
// hub's report store. The two transports implement device::serial::Io.
#pragma once

#include <termios.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "device/serial.h"

namespace tavun::device::apple::serial {

using device::serial::Io;
using device::serial::PortInfo;
using device::serial::Settings;
using device::serial::UsbInfo;

std::vector<PortInfo> list_ports();
std::vector<UsbInfo> hid_devices();
std::vector<UsbInfo> usb_devices();

// The standard rates set with cfsetspeed; any other goes through IOSSIOSPEED.
bool standard_rate(uint32_t baud);
// Raw mode with the settings' speed (9600 for a rate set apart), size, stop
// bits, parity and flow control, no time-outs in the driver; the text of a
// parity this platform refuses ("mark", "space").
std::optional<std::string> configure(termios& t, const Settings& settings);
std::variant<std::shared_ptr<Io>, std::string> open_port(const std::string& path, const Settings& settings);

// The registry entry identifier of a "hid:{number}" path.
std::optional<uint64_t> hid_entry_id(std::string_view path);
struct HidOpened {
    std::shared_ptr<Io> io;
    size_t input_report_size, output_report_size;
};
std::variant<HidOpened, std::string> open_hid(const std::string& path);

}  // namespace tavun::device::apple::serial
