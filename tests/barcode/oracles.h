// Oracles of the barcode tests: Debian's Python (qrcodegen, segno), qrencode,
// zint, zbarimg and ZXingReader, ImageMagick, run as child processes over
// temporary files. A missing tool makes its test skip (under CI: fail).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/barcode/qr.h"
#include "image_codec/tools.h"

namespace barcode_test {

using image_test::read_file;
using image_test::run;
using image_test::TempDir;
using image_test::write_file;

// Debian's own interpreter: the Python packages the oracles come in are
// installed for it.
inline constexpr const char* DEBIAN_PYTHON = "/usr/bin/python3";

#define BARCODE_REQUIRE(cmd)                                                               \
    do {                                                                                   \
        if (!::image_test::have(cmd)) {                                                    \
            if (::image_test::ci()) FAIL() << (cmd) << " missing (scripts/setup.sh)";      \
            GTEST_SKIP() << (cmd) << " not installed";                                     \
        }                                                                                  \
    } while (0)

inline std::optional<std::string> debian_python(const TempDir& dir, const std::string& program) {
    std::string script = dir.file("oracle.py");
    write_file(script, program);
    return run(std::string(DEBIAN_PYTHON) + " '" + script + "'");
}

// Rows of "0"/"1" characters joined by ","  -> module rows.
inline tavun::device::barcode::qr::Rows parse_rows(std::string_view text) {
    tavun::device::barcode::qr::Rows rows;
    rows.emplace_back();
    for (char c : text) {
        if (c == ',') {
            rows.emplace_back();
        } else if (c == '0' || c == '1') {
            rows.back().push_back(c == '1');
        }
    }
    return rows;
}

inline std::string hex(std::string_view bytes) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

inline std::string unhex(std::string_view h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
    return out;
}

inline std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i <= s.size(); ++i)
        if (i == s.size() || s[i] == sep) {
            out.emplace_back(s.substr(start, i - start));
            start = i + 1;
        }
    return out;
}

}  // namespace barcode_test
