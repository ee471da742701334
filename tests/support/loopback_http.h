// Test support: a loopback HTTP server for tests that drive a browser engine.
// A browser opens connections ahead of need (a preconnect) and sends on them
// later or never. A server that reads one connection at a time then waits on
// such a connection while the real request queues behind it, and its
// destructor, joining that reader, waits forever (a test that passed never
// ended). Here every connection is read on a thread of its own, and the
// destructor shuts down every connection still open before joining.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "support/ports.h"

namespace tavun_test {

class LoopbackHttp {
public:
    // Given a request (its head, and the body its Content-Length announces),
    // answers the whole response; called on the connection's thread, so
    // what it shares with the test it guards itself.
    using Handler = std::function<std::string(const std::string& request)>;

    explicit LoopbackHttp(Handler handler) : handler_(std::move(handler)) {
        fd_ = net_test::bind_loopback(SOCK_STREAM, 64);
        port_ = net_test::local_port(fd_);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~LoopbackHttp() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        acceptor_.join();
        ::close(fd_);
        std::list<Connection> done;
        {
            std::lock_guard<std::mutex> g(mu_);
            for (Connection& c : connections_)
                if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
            done.splice(done.end(), connections_);
        }
        for (Connection& c : done) c.thread.join();
    }
    LoopbackHttp(const LoopbackHttp&) = delete;
    LoopbackHttp& operator=(const LoopbackHttp&) = delete;

    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // The target of a request line: "GET /a?b HTTP/1.1" gives "/a?b".
    static std::string target_of(const std::string& request) {
        const size_t sp = request.find(' ');
        if (sp == std::string::npos) return "";
        const size_t sp2 = request.find(' ', sp + 1);
        return sp2 == std::string::npos ? "" : request.substr(sp + 1, sp2 - sp - 1);
    }

private:
    struct Connection {
        int fd = -1;
        std::thread thread;
    };

    void accept_loop() {
        for (;;) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0 || stop_) {
                if (c >= 0) ::close(c);
                return;
            }
            std::lock_guard<std::mutex> g(mu_);
            connections_.emplace_back();
            Connection* conn = &connections_.back();
            conn->fd = c;
            conn->thread = std::thread([this, conn] { serve(conn); });
        }
    }

    void serve(Connection* conn) {
        const int c = conn->fd;
        std::string req;
        char buf[4096];
        bool whole = false;
        size_t want = std::string::npos;
        for (;;) {
            const size_t end = req.find("\r\n\r\n");
            if (end != std::string::npos && want == std::string::npos) {
                want = end + 4;
                if (size_t at = req.find("Content-Length: "); at != std::string::npos && at < end)
                    want += std::strtoull(req.c_str() + at + 16, nullptr, 10);
            }
            if (want != std::string::npos && req.size() >= want) {
                whole = true;
                break;
            }
            const ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            req.append(buf, static_cast<size_t>(n));
        }
        if (whole && !stop_) {
            const std::string out = handler_(req);
            size_t at = 0;
            while (at < out.size()) {
                const ssize_t n = ::send(c, out.data() + at, out.size() - at, MSG_NOSIGNAL);
                if (n <= 0) break;
                at += static_cast<size_t>(n);
            }
        }
        // The descriptor is closed under the lock, so the destructor never
        // shuts down a number the system has already given to another file.
        std::lock_guard<std::mutex> g(mu_);
        ::close(c);
        conn->fd = -1;
    }

    Handler handler_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::mutex mu_;
    std::list<Connection> connections_;
};

}  // namespace tavun_test
