// Runs one test case of this binary in a child process (re-exec with a gtest
// filter), for cases that must observe the process ending or that need a
// fresh process setting (the arena switch is read once per process).
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace childproc {

struct Result {
    int status = 0;  // raw wait status
    std::string err;
    bool exited_ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
    bool aborted() const { return WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT; }
};

// True inside the child started by run(); the case then does its work.
inline bool in_child() { return std::getenv("TAVUN_CHILD_CASE") != nullptr; }

// Runs the gtest case `filter` in a child with the extra environment entries
// ("NAME=value"); collects its standard error.
inline Result run(const std::string& filter, const std::vector<std::string>& env = {}) {
    int pipefd[2];
    if (pipe(pipefd) != 0) std::abort();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], 2);
        int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) dup2(devnull, 1);
        close(pipefd[0]);
        close(pipefd[1]);
        setenv("TAVUN_CHILD_CASE", "1", 1);
        for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
        // Sanitizer reports of the intended abort are noise here.
        setenv("ASAN_OPTIONS", "detect_leaks=0:handle_abort=0", 1);
        std::string f = "--gtest_filter=" + filter;
        execl(TAVUN_TEST_BINARY, TAVUN_TEST_BINARY, f.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipefd[1]);
    Result r;
    std::array<char, 4096> buf;
    ssize_t n;
    while ((n = read(pipefd[0], buf.data(), buf.size())) > 0) r.err.append(buf.data(), static_cast<size_t>(n));
    close(pipefd[0]);
    waitpid(pid, &r.status, 0);
    return r;
}

}  // namespace childproc
