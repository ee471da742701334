// Shared helpers of the ZIP suite: temporary directories, whole files,
// commands, little-endian fields and the oracle requirement.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace ziptest {

namespace fs = std::filesystem;

inline bool ci() {
    const char* c = std::getenv("CI");
    return c && *c && std::strcmp(c, "0") != 0;
}

// Without the tool the test skips, or fails under CI (setup.sh installs it).
#define ZIP_REQUIRE_TOOL(probe, name)                                          \
    do {                                                                       \
        if (std::system(probe " >/dev/null 2>&1") != 0) {                      \
            if (::ziptest::ci()) FAIL() << name " is not installed";          \
            GTEST_SKIP() << name " is not installed";                          \
        }                                                                      \
    } while (0)

inline std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
inline void spit(const std::string& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Standard output of a shell command, and its exit status.
inline std::string run(const std::string& cmd, int* status = nullptr) {
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    if (!p) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = pclose(p);
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/tavun-zip-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

inline uint32_t u16(const std::string& b, size_t at) {
    return static_cast<uint8_t>(b[at]) | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8;
}
inline uint32_t u32(const std::string& b, size_t at) { return u16(b, at) | u16(b, at + 2) << 16; }
inline void set16(std::string& b, size_t at, uint32_t v) {
    b[at] = static_cast<char>(v & 0xFF);
    b[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
inline void set32(std::string& b, size_t at, uint32_t v) {
    set16(b, at, v & 0xFFFF);
    set16(b, at + 2, v >> 16);
}
// Offset of the end record and of the central directory of an archive we wrote.
inline size_t end_record(const std::string& b) { return b.size() - 22; }
inline size_t central(const std::string& b) { return u32(b, end_record(b) + 16); }

}  // namespace ziptest
