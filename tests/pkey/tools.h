// Test support of the public-key tests: the openssl command and Python's
// cryptography package as independent oracles, a scratch directory, hex
// text, and a sink that collects the warnings a call reports.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "diag/diag.h"
#include "support/php_cli.h"
#include "support/scratch.h"

namespace pkey_test {

inline bool tool_ok(const char* probe) { return std::system(probe) == 0; }

inline bool openssl_available() {
    static const bool ok = tool_ok("openssl version >/dev/null 2>&1");
    return ok;
}
inline bool cryptography_available() {
    static const bool ok = tool_ok("python3 -c 'import cryptography' >/dev/null 2>&1");
    return ok;
}

// The first statement of a test that needs the tool: without it the test
// skips, or fails under CI.
#define PKEY_REQUIRE(available, what)                                            \
    do {                                                                         \
        if (!(available)) {                                                      \
            if (::tavun_test::php_required()) FAIL() << what " is not installed but CI is set"; \
            GTEST_SKIP() << what " not installed";                               \
        }                                                                        \
    } while (0)
#define REQUIRE_OPENSSL() PKEY_REQUIRE(::pkey_test::openssl_available(), "the openssl command")
#define REQUIRE_CRYPTOGRAPHY() PKEY_REQUIRE(::pkey_test::cryptography_available(), "python3-cryptography")

// A fresh folder under the build's scratch folder, made once per process
// and gone when it ends.
inline const std::string& scratch() {
    static const std::string dir = tavun_test::fresh_scratch_dir("tavun_pkey");
    return dir;
}
inline std::string path(const std::string& name) { return scratch() + "/" + name; }

inline std::string read_file(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
inline void write_file(const std::string& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

// Runs a shell command in the scratch directory; its standard output.
inline std::string run(const std::string& command) {
    const std::string full = "cd '" + scratch() + "' && " + command;
    FILE* p = popen(full.c_str(), "r");
    std::string out;
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}
inline bool run_ok(const std::string& command) {
    return std::system(("cd '" + scratch() + "' && " + command + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::string hex(std::string_view bytes) {
    static const char* D = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(D[c >> 4]);
        out.push_back(D[c & 15]);
    }
    return out;
}
inline std::string unhex(std::string_view h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}
inline std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}
inline std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

// Collects the warnings reported while it lives.
class Warnings {
public:
    Warnings() {
        tavun::diag::set_test_sink([](int, std::string_view m, void* ctx) { static_cast<std::vector<std::string>*>(ctx)->emplace_back(m); },
                                   &seen_);
    }
    ~Warnings() { tavun::diag::set_test_sink(nullptr, nullptr); }
    const std::vector<std::string>& seen() const { return seen_; }
    std::string joined() const {
        std::string out;
        for (const std::string& s : seen_) out += (out.empty() ? "" : " | ") + s;
        return out;
    }

private:
    std::vector<std::string> seen_;
};

}  // namespace pkey_test
