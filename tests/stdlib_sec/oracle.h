// Test support of the digest tests: hex text, deterministic random inputs,
// and Python's hashlib and zlib (which call OpenSSL and zlib) as an
// independent oracle.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "crypto/crypto.h"
#include "support/php_cli.h"

namespace sec_test {

inline std::string hex(const std::string& bytes) { return tavun::crypto::hex_encode(bytes); }

inline bool python_available() {
    static const bool ok = std::system("python3 -c 'import hashlib, zlib' >/dev/null 2>&1") == 0;
    return ok;
}

// Random byte strings of the given lengths from a fixed seed.
inline std::vector<std::string> random_inputs(const std::vector<size_t>& lengths, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<std::string> out;
    for (size_t n : lengths) {
        std::string s(n, '\0');
        for (char& c : s) c = static_cast<char>(gen() & 0xFF);
        out.push_back(std::move(s));
    }
    return out;
}

// Runs `expr` (a Python expression over the bytes `d`, giving a str) for each
// input; one output line per input. The inputs travel in a temporary file.
inline std::vector<std::string> python_each(const std::vector<std::string>& inputs, const std::string& expr) {
    char path[] = "/tmp/tavun_sec_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return {};
    std::string blob;
    for (const std::string& s : inputs) blob += std::to_string(s.size()) + "\n" + s;
    bool ok = write(fd, blob.data(), blob.size()) == static_cast<ssize_t>(blob.size());
    close(fd);
    std::vector<std::string> out;
    if (ok) {
        std::string script = "import hashlib, zlib, sys\nf = open('" + std::string(path) +
                             "', 'rb')\nwhile True:\n    l = f.readline()\n    if not l: break\n"
                             "    d = f.read(int(l))\n    print(" + expr + ")\n";
        char spath[] = "/tmp/tavun_sec_py_XXXXXX";
        int sfd = mkstemp(spath);
        if (sfd >= 0 && write(sfd, script.data(), script.size()) == static_cast<ssize_t>(script.size())) {
            close(sfd);
            std::string cmd = std::string("python3 ") + spath;
            FILE* p = popen(cmd.c_str(), "r");
            std::string text;
            if (p) {
                char buf[65536];
                size_t n;
                while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
                pclose(p);
            }
            out = tavun_test::lines(text);
        }
        unlink(spath);
    }
    unlink(path);
    return out;
}

// Runs the test body once with the accelerated paths allowed and once with
// the portable code alone.
template <class F>
void on_both_paths(F&& f) {
    for (bool accel : {true, false}) {
        tavun::crypto::set_acceleration(accel);
        f(accel);
    }
    tavun::crypto::set_acceleration(true);
}

}  // namespace sec_test
