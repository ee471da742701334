// device::barcode::linear: the linear symbologies of the barcode service:
// EAN-13, EAN-8 and UPC-A (ISO/IEC 15420) and Code 128 (ISO/IEC 15417).
//
// The encoders give the module pattern (one byte per module, 1 a bar, no
// quiet zone, no human-readable text). `decode_runs` finds and decodes
// symbols in the run widths of one scan line: index 0 is a light run, odd
// indices are dark runs, and the list ends with a light run. It never
// fails and abandons a candidate at the first element out of tolerance.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavun::device::barcode::linear {

using Modules = std::vector<uint8_t>;

struct EanPattern {
    Modules modules;
    std::string digits;  // every digit with the check digit
};

// EAN-13 / EAN-8 / UPC-A by the number of digits (7, 8, 11, 12, 13), or one
// of "EAN: digits only", "EAN: 8 or 13 digits (7 / 12 without the check
// digit)", "EAN: wrong check digit (expected {d})".
std::variant<EanPattern, std::string> encode_ean(std::string_view text);
// Code set C for a non-empty even run of digits, else set B; or "Code 128:
// ASCII 32-127 only".
std::variant<Modules, std::string> encode_code128(std::string_view text);

struct LinearHit {
    std::string text;
    const char* format;  // "ean13", "ean8", "upca", "code128"
    size_t start_run;    // first bar of the start pattern
    size_t end_run;      // just past the end or stop pattern
};
std::vector<LinearHit> decode_runs(std::span<const uint32_t> runs);

}  // namespace tavun::device::barcode::linear
