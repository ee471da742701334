// libFuzzer target of the device layer's number text: DVal::f64 on any bytes
// (the decimal reading of options); a finite reading's text form
// (DVal::str, no exponent) reads back to the same number; and the text form
// of any string is valid UTF-8.
#include <cmath>
#include <cstdint>
#include <string>

#include "common.h"
#include "device/values.h"
#include "value/utf8.h"

using namespace tavun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input input;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const device::DVal s(bytes);
    std::optional<std::string> text = s.str();
    fuzz::check(text.has_value() && value::utf8::is_valid(*text));
    if (std::optional<double> d = s.f64(); d && std::isfinite(*d)) {
        std::optional<std::string> shown = device::DVal(*d).str();
        fuzz::check(shown.has_value() && shown->find_first_of("eE") == std::string::npos);
        std::optional<double> back = device::DVal(*shown).f64();
        fuzz::check(back.has_value() && *back == *d);
    }
    return 0;
}
