// Test support for the network suites: oracle programs (socat, openssl,
// redis-server) run as child processes that end with the test, on ports of
// support/ports.h.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/ports.h"

namespace net_test {

inline bool have_program(const char* name) {
    std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Fails under CI (where setup.sh installs the program), skips elsewhere.
#define NET_REQUIRE(program)                                                  \
    do {                                                                      \
        if (!net_test::have_program(program)) {                               \
            if (std::getenv("CI")) FAIL() << program << " is not installed";  \
            GTEST_SKIP() << program << " is not installed";                   \
        }                                                                     \
    } while (0)

// How long the waits below give a program to start listening by default:
// the hang bound, since a loaded machine can take seconds to start one.
inline constexpr int LISTEN_WAIT_MS = static_cast<int>(
    std::chrono::duration_cast<std::chrono::milliseconds>(tavun_test::HANG_BOUND).count());

// True once something accepts TCP connections on the loopback port (within
// `ms`, a hang bound).
inline bool wait_listening(int port, int ms = LISTEN_WAIT_MS) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// True once something accepts connections on the Unix socket at `path`
// (the file appears at bind, before the server listens, so its presence
// alone is not enough), within `ms`, a hang bound.
inline bool wait_unix_listening(const std::string& path, int ms = LISTEN_WAIT_MS) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        if (path.size() >= sizeof a.sun_path) {
            ::close(fd);
            return false;
        }
        path.copy(a.sun_path, path.size());
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A child process running argv, its output sent to /dev/null unless `quiet`
// is false; ended (SIGKILL) and reaped when the object goes.
class Child {
public:
    explicit Child(std::vector<std::string> argv, bool quiet = true) {
        pid_ = ::fork();
        if (pid_ == 0) {
            if (quiet) {
                FILE* null = std::fopen("/dev/null", "w");
                if (null) {
                    ::dup2(fileno(null), 1);
                    ::dup2(fileno(null), 2);
                }
            }
            std::vector<char*> args;
            for (std::string& s : argv) args.push_back(s.data());
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
    }
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    int pid() const { return pid_; }

private:
    int pid_ = -1;
};

// A server program as a child process on a port of its own: one it was
// given (port 0, read back from what it holds) or, for a program that
// cannot take port 0, one it came to hold itself after as many tries on
// other ports as its bind failed (start_on_free_port). `argv` makes the
// command line for a port. port() is 0 when it did not start.
class ServerProgram {
public:
    enum Port { ZERO, TOLD };
    ServerProgram(const std::function<std::vector<std::string>(int port)>& argv, Port how, int type = SOCK_STREAM,
                  bool quiet = true) {
        if (how == ZERO) {
            child_ = std::make_unique<Child>(argv(0), quiet);
            port_ = held_port(child_->pid(), 0, type);
            return;
        }
        port_ = start_on_free_port(
            [&](int port) {
                child_ = std::make_unique<Child>(argv(port), quiet);
                return child_->pid();
            },
            [&](int) { child_.reset(); }, type);
        if (!port_) child_.reset();
    }
    int port() const { return port_; }
    int pid() const { return child_ ? child_->pid() : -1; }
    void stop() {
        if (child_) child_->stop();
    }

private:
    std::unique_ptr<Child> child_;
    int port_ = 0;
};

}  // namespace net_test
