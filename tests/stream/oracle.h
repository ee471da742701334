// ffmpeg and ffprobe as independent oracles of the streaming code: commands
// run through the shell, their standard output read back.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/scratch.h"

namespace stream_test {

inline bool have_tool(const char* name) {
    const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Fails under CI (setup.sh installs ffmpeg), skips elsewhere.
#define REQUIRE_TOOL(name)                                                          \
    do {                                                                            \
        if (!stream_test::have_tool(name)) {                                        \
            if (std::getenv("CI")) FAIL() << name << " is missing";                 \
            GTEST_SKIP() << name << " is missing";                                  \
        }                                                                           \
    } while (0)

inline std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

inline std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary);
    f << bytes;
}

// A fresh folder under the build's scratch folder, gone when the process ends.
inline std::string temp_dir() { return tavun_test::fresh_scratch_dir("stream_test"); }

inline std::string hex(const std::vector<uint8_t>& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) s += d[c >> 4], s += d[c & 15], s += ' ';
    if (!s.empty()) s.pop_back();
    return s;
}

inline std::vector<uint8_t> bytes(std::initializer_list<int> v) {
    std::vector<uint8_t> out;
    for (int x : v) out.push_back(static_cast<uint8_t>(x));
    return out;
}

}  // namespace stream_test
