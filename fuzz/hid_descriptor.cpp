// The HID report descriptor walks (the primary usage and the report sizes)
// over arbitrary bytes: they end (long items, truncated items and four-byte
// data included) without reading past the input (the sanitizers watch), and
// the same bytes give the same answers.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "device/serial.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly the input's size, so a read past it is caught.
    std::string copy(reinterpret_cast<const char*>(data), size);
    auto first = tavun::device::serial::primary_usage(std::string_view(copy.data(), copy.size()));
    auto second = tavun::device::serial::primary_usage(std::string_view(reinterpret_cast<const char*>(data), size));
    if (first != second) std::abort();
    const auto sizes = tavun::device::serial::report_sizes(std::string_view(copy.data(), copy.size()));
    if (!(sizes == tavun::device::serial::report_sizes(std::string_view(copy.data(), copy.size())))) std::abort();
    return 0;
}
