// An X server of a test's own: Xvfb on a display number of its own, without
// TCP, ended with the object.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tavun_test {

class Xvfb {
public:
    Xvfb() = default;
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    // Starts the server; false when it cannot (not installed, no display
    // within 10 s). The display number is drawn at random from a wide range
    // rather than the lowest free one: a display that a test of another
    // process has just ended would otherwise come straight back, and a
    // program still holding that number (a DISPLAY left in an environment,
    // a helper process started later) would open its windows on this
    // server, over the window under test.
    bool start(const std::string& screen = "640x480x24") {
        std::random_device seed;
        std::uniform_int_distribution<int> pick(1000, 29999);
        for (int attempt = 0; attempt < 20; attempt++)
            if (start_on(pick(seed), screen)) return true;
        return false;
    }
    ~Xvfb() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    const std::string& display() const { return display_; }

private:
    // One try at display `number`: the server writes the number to the
    // pipe once it accepts connections, and ends at once when the number is
    // taken.
    bool start_on(int number, const std::string& screen) {
        int fds[2];
        if (::pipe(fds) != 0) return false;
        std::vector<std::string> args = {"Xvfb", ":" + std::to_string(number), "-displayfd", std::to_string(fds[1]),
                                         "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t quiet;  // "server already running" is no news here
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        if (::posix_spawnp(&pid, argv[0], &quiet, nullptr, argv.data(), ::environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&quiet);
        ::close(fds[1]);
        if (pid < 0) {
            ::close(fds[0]);
            return false;
        }
        std::string written;
        pollfd p{fds[0], POLLIN, 0};
        char c = 0;
        while (::poll(&p, 1, 10000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') written += c;
        ::close(fds[0]);
        if (written.empty()) {
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
            return false;
        }
        pid_ = pid;
        display_ = ":" + written;
        return true;
    }

    pid_t pid_ = -1;
    std::string display_;
};

// DISPLAY set to a server for as long as the object lives, then put back as
// it was: a later test of the same process must not reach a server that is
// gone, or another test's server that took its number.
class UseDisplay {
public:
    explicit UseDisplay(const std::string& display) {
        if (const char* v = ::getenv("DISPLAY")) saved_ = v;
        ::setenv("DISPLAY", display.c_str(), 1);
    }
    UseDisplay(const UseDisplay&) = delete;
    UseDisplay& operator=(const UseDisplay&) = delete;
    ~UseDisplay() {
        if (saved_) ::setenv("DISPLAY", saved_->c_str(), 1);
        else ::unsetenv("DISPLAY");
    }

private:
    std::optional<std::string> saved_;
};

}  // namespace tavun_test
