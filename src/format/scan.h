// format/scan: the sscanf walk, kept apart from values so that it can be
// tested and fuzzed on bytes alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavun::format {

struct ScanValue {
    enum Kind : uint8_t { INT, FLOAT, STRING } kind = INT;
    int64_t i = 0;
    double d = 0.0;
    std::string s;

    static ScanValue of_int(int64_t v) { return {INT, v, 0.0, {}}; }
    static ScanValue of_float(double v) { return {FLOAT, 0, v, {}}; }
    static ScanValue of_string(std::string_view v) { return {STRING, 0, 0.0, std::string(v)}; }
};

struct ScanResult {
    // One entry per conversion that is not suppressed; empty when it failed.
    std::vector<std::optional<ScanValue>> results;
    // A literal or a conversion needed input after the input had ended.
    bool exhausted = false;
};

ScanResult scan(std::string_view input, std::string_view format);

}  // namespace tavun::format
