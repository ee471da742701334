// Runs a case in a forked child and collects what it wrote and how it ended.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "support/php_cli.h"

struct ChildResult {
    std::string out;
    std::string err;
    int exit_status = -1;  // -1 when the child did not exit normally
};

inline std::string read_all(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
}

// The child runs `body`; returning from it exits with status 0.
inline ChildResult run_child(const std::function<void()>& body) {
    int out_pipe[2], err_pipe[2];
    if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) std::abort();
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        body();
        std::fflush(stdout);
        ::_exit(0);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    ChildResult r;
    std::thread out_reader([&] { r.out = read_all(out_pipe[0]); });
    r.err = read_all(err_pipe[0]);
    out_reader.join();
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) r.exit_status = WEXITSTATUS(status);
    return r;
}

// php-cli as an oracle, when it is installed: the script's standard output.
using tavun_test::php_available;
using tavun_test::php_oracle;

// Runs a PHP script with php-cli and returns its standard output.
inline std::string php_output(const std::string& script, const std::string& options = "") {
    return tavun_test::php_file_output("<?php\n" + script, options).value_or(std::string());
}
