// php-cli as a test oracle: runs a PHP script and returns its standard
// output. php_available() is false when `php -v` does not work.
//
// Every oracle test asks through TAVUN_REQUIRE_PHP() (a test that needs
// php-cli throughout) or php_oracle() (a test whose php-cli comparison is one
// part among others). Without php-cli they skip locally, but when the
// environment variable CI is set they fail: the CI command installs php-cli,
// so a missing one there is a broken environment, not a reason to pass.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tavun_test {

inline bool php_available() {
    static const bool ok = std::system("php -v >/dev/null 2>&1") == 0;
    return ok;
}

// Whether the environment requires php-cli: CI set to anything but "" or "0".
inline bool php_required() {
    const char* ci = std::getenv("CI");
    return ci && *ci && std::strcmp(ci, "0") != 0;
}

inline const char* PHP_MISSING_UNDER_CI =
    "php-cli is not installed but CI is set: the CI command installs it (scripts/setup.sh)";

// True when the php-cli comparison can run. Otherwise false, and under CI a
// failure of the calling test.
inline bool php_oracle() {
    if (php_available()) return true;
    if (php_required()) ADD_FAILURE() << PHP_MISSING_UNDER_CI;
    return false;
}

}  // namespace tavun_test

// The first statement of a test that needs php-cli: without it the test skips,
// or fails under CI.
#define TAVUN_REQUIRE_PHP()                                                   \
    do {                                                                      \
        if (!::tavun_test::php_available()) {                                 \
            if (::tavun_test::php_required()) FAIL() << ::tavun_test::PHP_MISSING_UNDER_CI; \
            GTEST_SKIP() << "php-cli not installed";                          \
        }                                                                     \
    } while (0)

namespace tavun_test {

// What a php-cli run printed, and the signal that ended it (0 when it exited).
struct PhpRun {
    std::string out;
    int signal = 0;
};

// How a step lost to a php-cli crash is reported: the runners mark it like a
// departure with this reason and compare every other step.
inline std::string php_crash_reason(int signal) {
    return "php-cli crashed (signal " + std::to_string(signal) + ")";
}

// Runs the PHP file text `script` (opening tag included) as
// `php <options> FILE <redirect>`; its standard output and how it ended, or
// nothing when the file could not be written. The shell execs php-cli, so a
// crash shows as php-cli's own signal. php-cli writes each echo as it runs,
// so the output of a crashed run holds everything before the crash.
// `shell` runs in the shell before php-cli starts (a ulimit, say).
inline std::optional<PhpRun> php_file_run(const std::string& script, const std::string& options,
                                          const std::string& redirect = "2>/dev/null",
                                          const std::string& shell = "") {
    char path[] = "/tmp/tavun_php_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return std::nullopt;
    bool written = write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
    close(fd);
    if (!written) {
        unlink(path);
        return std::nullopt;
    }
    std::string cmd = (shell.empty() ? "" : shell + "; ") + "exec php " + options + " " + path + " " + redirect;
    FILE* p = popen(cmd.c_str(), "r");
    PhpRun run;
    if (p) {
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) run.out.append(buf, n);
        int status = pclose(p);
        if (status != -1 && WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    }
    unlink(path);
    return run;
}

// The standard output of php_file_run.
inline std::optional<std::string> php_file_output(const std::string& script, const std::string& options,
                                                  const std::string& redirect = "2>/dev/null") {
    std::optional<PhpRun> run = php_file_run(script, options, redirect);
    if (!run) return std::nullopt;
    return std::move(run->out);
}

// Runs `code` (without the opening tag) with php-cli; its stdout.
inline std::string php_run(const std::string& code) {
    return php_file_output("<?php\n" + code, "-d display_errors=stderr -n").value_or("<mkstemp failed>");
}

// The lines of `text`, without their newlines (a last line without one
// counts too).
inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

// A PHP double-quoted literal of arbitrary bytes (every byte as \xNN).
inline std::string php_quote(std::string_view bytes) {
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
