// php-cli as a test oracle: runs a PHP script and returns its standard
// output. php_available() is false when `php -v` does not work; tests then
// skip their comparison.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace tavun_test {

inline bool php_available() {
    static const bool ok = std::system("php -v >/dev/null 2>&1") == 0;
    return ok;
}

// Runs `code` (without the opening tag) with php-cli; its stdout.
inline std::string php_run(const std::string& code) {
    char path[] = "/tmp/tavun_php_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return "<mkstemp failed>";
    std::string script = "<?php\n" + code;
    (void)!write(fd, script.data(), script.size());
    close(fd);
    std::string cmd = std::string("php -d display_errors=stderr -n ") + path + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    if (p) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    unlink(path);
    return out;
}

// A PHP double-quoted literal of arbitrary bytes (every byte as \xNN).
inline std::string php_quote(const std::string& bytes) {
    std::string out = "\"";
    static const char hex[] = "0123456789abcdef";
    for (unsigned char c : bytes) {
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out + "\"";
}

}  // namespace tavun_test
