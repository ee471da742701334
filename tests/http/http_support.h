// A server run on a thread of the test and a raw loopback client.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <strings.h>
#include <string>
#include <thread>
#include <vector>

#include "http/http.h"
#include "support/ports.h"

namespace http_test {

// How long a probe waits for its answer beside clients that read nothing:
// a worker held by such a client waits out the 30 s write time-out, while a
// slow (sanitizer) build may take seconds to make the 16 MiB answers.
constexpr int PROBE_WAIT_MS = 10000;

inline uint16_t port_of(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Serves `handler` on 127.0.0.1 (a free port) until stop().
class Server {
public:
    explicit Server(tavun::http::RequestHandler handler, std::shared_ptr<tavun::http::ServerConfig> config = nullptr)
        : config_(config ? config : make_config()) {
        listener_ = tavun::http::bind_tcp("127.0.0.1", 0);
        port_ = port_of(listener_);
        config_->port = port_;
        thread_ = std::thread([this, handler] { tavun::http::serve(listener_, handler, config_, nullptr, 0); });
        while (!config_->control->running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Server() { stop(); }
    static std::shared_ptr<tavun::http::ServerConfig> make_config() {
        auto c = std::make_shared<tavun::http::ServerConfig>();
        c->workers = 4;
        c->read_timeout_ms = 1000;
        c->head_deadline_ms = 2000;
        c->body_deadline_ms = 2000;
        return c;
    }
    void stop() {
        if (!thread_.joinable()) return;
        config_->control->request_stop();
        thread_.join();
    }
    uint16_t port() const { return port_; }
    tavun::http::ServerConfig& config() { return *config_; }

private:
    std::shared_ptr<tavun::http::ServerConfig> config_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

// A connected loopback socket with a receive time-out.
class Client {
public:
    explicit Client(uint16_t port, int timeout_ms = 5000) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return ok_; }
    int fd() const { return fd_; }
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }
    void shut_write() { ::shutdown(fd_, SHUT_WR); }
    // Everything until the server closes (or the time-out).
    std::string read_all() {
        std::string out = std::move(pending_);
        pending_.clear();
        char buf[65536];
        for (;;) {
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
    // Whether the server closed (EOF) within the time-out, without bytes.
    bool closed_silently() {
        char c;
        return ::recv(fd_, &c, 1, 0) == 0;
    }
    // One response: the head and Content-Length bytes of body; empty on
    // a close or time-out first.
    std::string read_response() {
        for (;;) {
            size_t end = pending_.find("\r\n\r\n");
            if (end != std::string::npos) {
                size_t cl = pending_.find("Content-Length: ");
                size_t length = cl != std::string::npos && cl < end ? std::stoul(pending_.substr(cl + 16)) : 0;
                if (pending_.size() >= end + 4 + length) {
                    std::string r = pending_.substr(0, end + 4 + length);
                    pending_.erase(0, end + 4 + length);
                    return r;
                }
            }
            char buf[65536];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return "";
            pending_.append(buf, static_cast<size_t>(n));
        }
    }

private:
    int fd_ = -1;
    bool ok_ = false;
    std::string pending_;
};

inline std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }
inline std::string body_of(const std::string& response) {
    size_t e = response.find("\r\n\r\n");
    return e == std::string::npos ? "" : response.substr(e + 4);
}
inline bool has_header(const std::string& response, const std::string& line) {
    return response.find("\r\n" + line + "\r\n") != std::string::npos;
}

// The headers of a response named `name` (ASCII case ignored), values in
// order.
inline std::vector<std::string> header_values(const std::string& response, std::string_view name) {
    std::vector<std::string> out;
    size_t end = response.find("\r\n\r\n");
    size_t pos = response.find("\r\n");
    while (pos != std::string::npos && pos < end) {
        size_t next = response.find("\r\n", pos + 2);
        std::string line = response.substr(pos + 2, next - pos - 2);
        size_t colon = line.find(':');
        if (colon != std::string::npos && colon == name.size() &&
            strncasecmp(line.data(), name.data(), name.size()) == 0) {
            size_t v = colon + 1;
            while (v < line.size() && line[v] == ' ') v++;
            out.push_back(line.substr(v));
        }
        pos = next;
    }
    return out;
}

// php-cli's built-in server (php -S) running one script, with extra -d
// settings, on a port the system gives it (read from the socket its process
// holds); stopped when the object goes.
class PhpServer {
public:
    PhpServer(const std::string& script_path, const std::vector<std::string>& settings = {}) {
        pid_ = ::fork();
        if (pid_ == 0) {
            int null_fd = ::open("/dev/null", O_WRONLY);
            ::dup2(null_fd, 1);
            ::dup2(null_fd, 2);
            std::string addr = "127.0.0.1:0";
            std::vector<std::string> args = {"php", "-d", "expose_php=0"};
            for (const std::string& d : settings) {
                args.push_back("-d");
                args.push_back(d);
            }
            args.insert(args.end(), {"-S", addr, script_path});
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execvp("php", argv.data());
            ::_exit(127);
        }
        port_ = static_cast<uint16_t>(net_test::held_port(pid_));
    }
    ~PhpServer() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    uint16_t port() const { return port_; }

private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

// One request on a new connection; the whole answer until the close.
inline std::string ask(uint16_t port, const std::string& request) {
    Client c(port);
    if (!c.ok()) return "no answer";
    c.send(request);
    return c.read_all();
}

}  // namespace http_test
