// python3 as an independent oracle of the WebRTC codecs: a script run with
// arguments, its standard output (hex text, one value per line) read back.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace webrtc_test {

// The distribution's python3, whose modules (python3-aiortc,
// python3-aiohttp) setup.sh installs; "python3" on the PATH may be another.
inline constexpr const char* kSystemPython = "/usr/bin/python3";

inline bool have_python(const char* module, const char* python = "python3") {
    const std::string cmd = std::string(python) + " -c 'import " + module + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Fails under CI (setup.sh installs python3 and its modules), skips elsewhere.
#define PY_REQUIRE_IN(python, module)                                                              \
    do {                                                                                           \
        if (!webrtc_test::have_python(module, python)) {                                           \
            if (std::getenv("CI")) FAIL() << python << " lacks the module " << module;             \
            GTEST_SKIP() << python << " lacks the module " << module;                              \
        }                                                                                          \
    } while (0)
#define PY_REQUIRE(module) PY_REQUIRE_IN("python3", module)
// The modules of the distribution's python3 (aiortc, aiohttp).
#define SYSTEM_PY_REQUIRE(module) PY_REQUIRE_IN(webrtc_test::kSystemPython, module)

inline std::string hex(std::string_view b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) s += d[c >> 4], s += d[c & 15];
    return s;
}

inline std::string unhex(std::string_view h) {
    std::string b;
    for (size_t i = 0; i + 1 < h.size(); i += 2) b += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
    return b;
}

// Runs the script with the arguments; one output line per element.
inline std::vector<std::string> run_python(const std::string& script, const std::vector<std::string>& args) {
    char path[] = "/tmp/webrtc_oracle_XXXXXX";
    const int fd = ::mkstemp(path);
    EXPECT_GE(fd, 0);
    ::close(fd);
    std::ofstream(path) << script;
    std::string cmd = std::string("python3 ") + path;
    for (const std::string& a : args) cmd += " '" + a + "'";
    std::vector<std::string> lines;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        std::string cur;
        for (int c; (c = std::fgetc(p)) != EOF;) {
            if (c == '\n') lines.push_back(cur), cur.clear();
            else cur += static_cast<char>(c);
        }
        EXPECT_EQ(::pclose(p), 0) << cmd;
    }
    ::unlink(path);
    return lines;
}

// coturn on loopback for `port` (turnserver takes no port 0: the caller
// runs it through net_test::ServerProgram), with long-term credentials
// u:p, relaying to loopback peers over UDP only.
inline std::vector<std::string> coturn_command(int port) {
    return {"turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
            "--listening-port=" + std::to_string(port), "--lt-cred-mech", "--user=u:p", "--realm=tavun.test",
            "--allow-loopback-peers", "--no-cli", "--no-tls", "--no-dtls", "--no-tcp", "--pidfile=/dev/null"};
}

}  // namespace webrtc_test
